"""The suite's version as the tool reports it, in a source tree and in the Windows archive."""
import os
import shutil
import tempfile
import unittest

from commands import command_line
from programs import finding

CMAKE_LISTS = "cmake_minimum_required(VERSION 3.25)\nproject(Suite VERSION 2.3.4 LANGUAGES C CXX)\n"


class SuiteVersion(unittest.TestCase):
    def test_version_file_beside_the_tool_then_the_trees_cmake_lists(self):
        cases = [
            # (VERSION beside the tool, CMakeLists.txt above it, version)
            ("0.1.0\r\n", CMAKE_LISTS, "0.1.0"),
            ("0.1.0\n", None, "0.1.0"),
            (None, CMAKE_LISTS, "2.3.4"),
            (None, "project(Suite LANGUAGES CXX)\n", None),
            (None, None, None),
        ]
        for version_file, cmake_lists, expected in cases:
            with self.subTest(version_file=version_file, cmake_lists=cmake_lists):
                root = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, root)
                tool_dir = os.path.join(root, "runner")
                os.mkdir(tool_dir)
                for directory, name, text in ((tool_dir, "VERSION", version_file),
                                              (root, "CMakeLists.txt", cmake_lists)):
                    if text is not None:
                        with open(os.path.join(directory, name), "w", encoding="utf-8",
                                  newline="") as file:
                            file.write(text)
                self.assertEqual(command_line.suite_version(tool_dir), expected)

    def test_help_names_where_the_programs_come_from(self):
        archive = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, archive)
        with open(os.path.join(archive, finding.executable_name("Torvane")), "w"):
            pass
        for tool_dir, expected in [(archive, "the programs beside this tool, else PATH"),
                                   (command_line.RUNNER_DIR, "this tree's build")]:
            with self.subTest(tool_dir=tool_dir):
                self.assertTrue(command_line.default_programs(tool_dir).startswith(expected))


if __name__ == "__main__":
    unittest.main()
