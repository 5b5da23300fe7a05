"""A program that no file of the tool names: Tally, declared with its tool module and a
stand-in executable in a folder of the tests' own (fixtures/more_programs), which the
tool is pointed at by SUITE_MORE_PROGRAMS. It is run, saved, compared and drawn as
the suite's own programs are."""
import json
import os
import shutil

from fixtures.libraries import library_missing
from fixtures.whole_run import RUNNER_DIR, StandInRun, matplotlib_importable, pellicot_output_for_this_machine
from programs import declarations

MORE_PROGRAMS = os.path.join(RUNNER_DIR, "fixtures", "more_programs")
TALLY = os.path.join(MORE_PROGRAMS, "tally", "Tally")


class MorePrograms(StandInRun):
    def run_tool(self, *arguments):
        tool = self.tool(*arguments, env={**os.environ, declarations.MORE_PROGRAMS: MORE_PROGRAMS})
        out, errors = tool.communicate(timeout=300)
        return tool.returncode, out, errors

    def measured(self, name):
        saved = os.path.join(self.directory, name)
        status, table, errors = self.run_tool(
            *self.stand_ins(pellicot=[pellicot_output_for_this_machine()]), "--tally", TALLY,
            "--strides", "64", "--repeat", "2", "--quiet", "--json", saved)
        self.assertEqual(status, 0, errors)
        return saved, table

    def test_a_declared_program_is_run_saved_compared_and_drawn(self):
        first, table = self.measured("first.json")
        self.assertRegex(table, r"Tally, per count +ns +12\.50 +12\.50 +12\.50")
        with open(first, encoding="utf-8") as file:
            run = json.load(file)
        self.assertEqual(run["tally"], [12.5, 12.5])
        self.assertIn("Tally", run["programs"])
        second, _ = self.measured("second.json")

        status, shown, errors = self.run_tool("compare", first, second)
        self.assertEqual(status, 0, errors)
        self.assertIn("Tally, per count", shown)

        if not matplotlib_importable():
            self.skipTest(library_missing("matplotlib"))
        picture = os.path.join(self.directory, "runs.svg")
        status, _, errors = self.run_tool("compare", first, second, "--plot", picture)
        self.assertEqual(status, 0, errors)
        with open(picture, encoding="utf-8") as file:
            self.assertIn("Tally", file.read())

    def test_without_its_folder_the_tool_knows_no_such_program(self):
        tool = self.tool("--tally", TALLY)
        _, errors = tool.communicate(timeout=60)
        self.assertEqual(tool.returncode, 2)
        self.assertIn("unrecognized arguments: --tally", errors)

    def test_a_folder_of_programs_that_cannot_be_read_is_refused_naming_what(self):
        broken = os.path.join(self.directory, "more")
        shutil.copytree(MORE_PROGRAMS, broken)
        declared = os.path.join(broken, "tally", "tally.program.json")
        with open(declared, encoding="utf-8") as file:
            record = json.load(file)
        cases = [("no such folder", None, f"{self.directory}/absent is not a folder"),
                 ("a file that is no JSON", "{", f"{declared}: Expecting property name"),
                 ("no name", {**record, "name": 9}, f"{declared}: name is 9, not a str"),
                 ("no such module", {**record, "tool": {**record["tool"], "module": "absent"}},
                  f"{declared}: there is no tool module programs.absent"),
                 ("a name of the suite's", {**record, "name": "Cascane"}, f"{declared}: Cascane is declared in")]
        for what, content, message in cases:
            with self.subTest(what):
                folder = os.path.join(self.directory, "absent") if content is None else broken
                if content is not None:
                    with open(declared, "w", encoding="utf-8") as file:
                        file.write(content if isinstance(content, str) else json.dumps(content))
                tool = self.tool("--help", env={**os.environ, declarations.MORE_PROGRAMS: folder})
                _, errors = tool.communicate(timeout=60)
                self.assertEqual(tool.returncode, 2)
                self.assertIn("suite_measure: cannot read the programs' declarations: " + message, errors)
