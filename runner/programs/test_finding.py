"""Finding the programs: named, in a build tree, beside the tool or on PATH."""
import os
import shutil
import tempfile
import unittest
from unittest import mock

import programs
from fixtures.stand_ins import write_program
from programs import finding

TORVANE = programs.named("Torvane")


class FindingPrograms(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)

    def place(self, *parts):
        directory = os.path.join(self.root, *parts[:-1])
        os.makedirs(directory, exist_ok=True)
        return write_program(directory, parts[-1], "pass")

    def test_option_then_build_dir_then_beside_the_tool_then_own_build_then_path(self):
        for platform, name in (("linux", "Quarnel"), ("win32", "Quarnel.exe")):
            with self.subTest(platform=platform):
                top = os.path.join(self.root, platform)
                named = self.place(platform, "named", "MyQuarnel")
                given = self.place(platform, "given", "stride_latency", name)
                beside = self.place(platform, "tool", name)
                own = self.place(platform, "own", "stride_latency", name)
                on_path = self.place(platform, "path", name)

                def find(named=None, build_dir=None, tool="tool", own_dirs=("own",)):
                    return finding.find_program(
                        programs.named("Quarnel"), named, build_dir and os.path.join(top, build_dir),
                        [os.path.join(top, d) for d in own_dirs], os.path.join(top, tool), platform)

                with mock.patch.dict(os.environ, {"PATH": os.path.dirname(on_path)}):
                    self.assertEqual(find(named, "given"), (named, None))
                    self.assertEqual(find(None, "given"), (given, None))
                    self.assertEqual(find(), (beside, None))
                    self.assertEqual(find(tool="given"), (own, None))
                    self.assertEqual(find(tool="given", own_dirs=()), (on_path, None))

    def test_what_is_missing_says_where_it_was_looked_for(self):
        with mock.patch.dict(os.environ, {"PATH": self.root}):
            path, where = finding.find_program(TORVANE, None, None, [self.root])
            self.assertIsNone(path)
            self.assertIn(os.path.join(self.root, "bandwidth", "Torvane"), where)
            self.assertIn("PATH", where)
            # A build directory that was named is not silently replaced by PATH.
            self.place("path", "Torvane")
            os.environ["PATH"] = os.path.join(self.root, "path")
            path, where = finding.find_program(TORVANE, None, os.path.join(self.root, "b"), [])
            self.assertIsNone(path)
            self.assertIn("build the programs first", where)
            # A program named by its option must be a file that may be run.
            not_executable = os.path.join(self.root, "Torvane.txt")
            with open(not_executable, "w", encoding="utf-8") as file:
                file.write("38641\n40000\n")
            for named in (os.path.join(self.root, "none"), not_executable, self.root):
                self.assertEqual(finding.find_program(TORVANE, named),
                                 (None, f"{named} is not an executable file"))
            # A build's program that may not be run is an error, not a reason to look on.
            unrunnable = self.place("b", "bandwidth", "Torvane")
            os.chmod(unrunnable, 0o644)
            for build_dir, own_dirs in [(os.path.join(self.root, "b"), []),
                                        (None, [os.path.join(self.root, "b")])]:
                self.assertEqual(finding.find_program(TORVANE, None, build_dir, own_dirs),
                                 (None, f"{unrunnable} is not executable"))


if __name__ == "__main__":
    unittest.main()
