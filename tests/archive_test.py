"""The Windows archive as a user gets it: packed by CPack, unpacked into an empty folder
away from the build, its programs run from there in a Wine prefix of its own, so that
nothing of the build tree or of an older prefix can stand in for what the archive
lacks, and its measuring tool asked for the suite's version and the programs' paths.

Run as `archive_test.py CPACK CPACK_CONFIG PROJECT VERSION OBJDUMP EMULATOR...`.
"""
import functools
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import contract
import ballast_contract_test
import manifest_test
import cascane_contract_test
import meridel_contract_test
import pellicot_contract_test
import quarnel_contract_test
import ravelin_contract_test
import tesselot_contract_test
import torvane_contract_test

CPACK = CPACK_CONFIG = PROJECT = VERSION = OBJDUMP = None

QUARNEL_ARGUMENTS, QUARNEL_CHECKSUM = quarnel_contract_test.WORKED_RUNS[0]
# Every program the archive must hold, and none other: its arguments and the check of
# that run.
PROGRAMS = {
    "Torvane": ((), torvane_contract_test.check_rate_lines),
    "Pellicot": ((), pellicot_contract_test.check_gate_and_result_lines),
    "Quarnel": (QUARNEL_ARGUMENTS, functools.partial(quarnel_contract_test.check_result_lines,
                                                     checksum=QUARNEL_CHECKSUM)),
    "Tesselot": (("--quiet",), tesselot_contract_test.check_matrix),
    "Ballast": (("--quiet",), ballast_contract_test.check_default_sweep),
    "Cascane": (("--to", "65536", "--quiet"), cascane_contract_test.sweep_rows),
    "Meridel": ((*meridel_contract_test.SMALL, "--quiet"), meridel_contract_test.matrix_rows),
    "Ravelin": (("--processors", "0", "--to", "65536", "--quiet"), ravelin_contract_test.rows_of),
}
BESIDE_THE_PROGRAMS = {"README.txt", "LICENSE.txt", "VERSION", "suite_measure.py",
                       "programs/__init__.py"}
# Windows' own DLLs, on every installation; msvcrt is the C runtime mingw-w64 links to,
# advapi32 holds the token calls that enable the lock-memory privilege for large pages.
SYSTEM_DLL = re.compile(r"kernel32\.dll|msvcrt\.dll|advapi32\.dll|api-ms-win-[a-z0-9-]+\.dll", re.IGNORECASE)
# As scripts/with-wine: quiet, a crash ends the program, no .NET or HTML engine to set up.
WINE_ENVIRONMENT = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "winedbg.exe=d;mscoree=d;mshtml=d"}


def quietly(*command):
    subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False, timeout=300)


class WindowsArchive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = tempfile.mkdtemp(prefix="suite-archive-")
        cls.addClassCleanup(shutil.rmtree, work)
        packed = os.path.join(work, "packed")
        subprocess.run([CPACK, "--config", CPACK_CONFIG, "-B", packed], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, check=True, timeout=600)
        cls.archive_name = f"{PROJECT}-{VERSION}-win64"
        unpacked = os.path.join(work, "unpacked")
        os.mkdir(unpacked)
        with zipfile.ZipFile(os.path.join(packed, cls.archive_name + ".zip")) as archive:
            cls.members = archive.namelist()
            archive.extractall(unpacked)
        cls.folder = os.path.join(unpacked, cls.archive_name)

        # The programs inherit the fresh prefix through contract.run.
        prefix = os.path.join(work, "wine-prefix")
        os.mkdir(prefix)
        os.environ.update(WINE_ENVIRONMENT, WINEPREFIX=prefix)
        quietly("wineserver", "-p")
        cls.addClassCleanup(quietly, "wineserver", "-k")
        quietly("wineboot", "-i")

    def test_holds_the_programs_the_tool_and_its_documents_in_one_folder(self):
        top = self.archive_name + "/"
        self.assertEqual([m for m in self.members if not m.startswith(top)], [])
        names = {member[len(top):] for member in self.members}
        self.assertEqual({n for n in names if n.lower().endswith(".exe")},
                         {program + ".exe" for program in PROGRAMS})
        self.assertLessEqual(BESIDE_THE_PROGRAMS, names)
        self.assertEqual([n for n in names if re.search(r"(^|/|_)test(_|\.py$)", n)], [])

    def test_the_tool_reads_the_suites_version_and_finds_the_programs_beside_it(self):
        script = ("import json, programs\n"
                  "from commands import command_line\n"
                  "from programs import finding\n"
                  f"print(json.dumps([command_line.suite_version(), [finding.find_program("
                  f"programs.named(program), platform='win32')[0] "
                  f"for program in {list(PROGRAMS)!r}]]))")
        completed = subprocess.run([sys.executable, "-B", "-c", script], cwd=self.folder,
                                   capture_output=True, text=True, check=False, timeout=60)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        version, found = json.loads(completed.stdout)
        self.assertEqual(version, VERSION)
        self.assertEqual(found, [os.path.join(self.folder, f"{program}.exe") for program in PROGRAMS])

    def test_every_program_runs_from_the_unpacked_folder_with_system_dlls_alone(self):
        for program, (arguments, check) in PROGRAMS.items():
            with self.subTest(program=program):
                path = os.path.join(self.folder, program + ".exe")
                imports = subprocess.run([OBJDUMP, "-p", path], capture_output=True, text=True,
                                         check=True, timeout=60).stdout
                dlls = re.findall(r"DLL Name: (\S+)", imports)
                self.assertTrue(dlls)
                self.assertEqual([dll for dll in dlls if not SYSTEM_DLL.fullmatch(dll)], [])
                manifest_test.check_execution_level(self, path)
                contract.PROGRAM = path
                check(self, *contract.run(*arguments))


if __name__ == "__main__":
    CPACK, CPACK_CONFIG, PROJECT, VERSION, OBJDUMP, *contract.EMULATOR = sys.argv[1:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
