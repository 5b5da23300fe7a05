"""The Windows archive as a user gets it: packed by CPack, unpacked into an empty folder
away from the build, its programs run from there in a Wine prefix of its own, so that
nothing of the build tree or of an older prefix can stand in for what the archive
lacks, and its measuring tool asked for the suite's version and the programs' paths.

Run as `archive_test.py CPACK CPACK_CONFIG PROJECT VERSION OBJDUMP EMULATOR...`.
"""
import importlib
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
import manifest_test

CPACK = CPACK_CONFIG = PROJECT = VERSION = OBJDUMP = None

# Every program the archive must hold, and none other, as declared: its short run and
# the check of that run, from its contract test.
PROGRAMS = {declaration["name"]: importlib.import_module(declaration["contract_test"].removesuffix(".py")).SHORT_RUN
            for declaration in contract.declarations()}
BESIDE_THE_PROGRAMS = {"README.txt", "LICENSE.txt", "VERSION", "suite_measure.py",
                       "programs/__init__.py",
                       *(f"declarations/{os.path.basename(path)}" for path in contract.declaration_files())}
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
