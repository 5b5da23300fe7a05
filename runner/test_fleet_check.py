"""The fleet's hosts and options as checked on the controller before any host is touched."""
import unittest

import fleet_check


def host(name, suite_dir=None, suite_options=None):
    return {"name": name, "suite_dir": suite_dir, "suite_options": suite_options}


class FleetCheck(unittest.TestCase):
    def test_host_names_are_plain_file_names(self):
        cases = [
            # (name, what is wrong with it, or None)
            ("node01", None),
            ("node01.rack1.example", None),
            ("-x", None),  # a label passed as --label=-x, a file named -x.json
            ("", "an empty host name"),
            (".", "a folder's name"),
            ("..", "a folder's name"),
            ("../evil", "holds a folder separator"),
            ("sub/dir", "holds a folder separator"),
            ("back\\slash", "holds a folder separator"),
            ("two\nlines", "holds a control character"),
            ("x" * 251, "longer than a file name may be"),
            # The bound is in bytes, as file systems count them: 125 letters of two bytes
            # fit, one byte more does not, though it is only 126 characters.
            ("x" * 250, None),
            ("é" * 125, None),
            ("é" * 125 + "x", "longer than a file name may be"),
        ]
        for name, problem in cases:
            with self.subTest(name=name):
                found = fleet_check.problems([host(name)], [])
                if problem is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(problem, found[0])

    def test_folders_and_options_the_build_or_the_tool_cannot_use(self):
        cases = [
            ([host("a", suite_dir="~/suite;old")], [], "holds ';', which CMake takes"),
            ([host("a", suite_dir="")], [], "suite_dir \"\" names no folder"),
            ([host("a", suite_dir="~/suite\nold")], [], "holds a control character"),
            ([host("a", suite_dir="~/suite\x1b[2J")], [], "holds a control character"),
            ([host("a", suite_options="--repeat 0")], [],
             "host a: with its suite_options: argument --repeat: '0' is not a whole number"),
            ([host("a", suite_options="--strides '64")], [], "are no shell words"),
            ([host("a")], ["--bogus"], "the tool's options: unrecognized arguments: --bogus"),
            ([host("a")], ["--help"], "ask for its help, not for a run"),
            ([], ["--repeat", "1"], "the inventory names no host"),
        ]
        for hosts, options, problem in cases:
            with self.subTest(hosts=hosts, options=options):
                found = fleet_check.problems(hosts, options)
                self.assertEqual(len(found), 1, found)
                self.assertIn(problem, found[0])
        self.assertEqual(fleet_check.problems(
            [host("a", "~/suite", "--strides 64,16MiB"), host("b")], ["--repeat", "5"]), [])


if __name__ == "__main__":
    unittest.main()
