"""Runs saved by an earlier tool, with what it showed of them: each loads, shows and
compares the same, with the same medians, ranges, shifts and verdicts, and is saved
again field for field. The files in fixtures/saved are two runs of the whole tool
against stand-ins, the second with other figures and compared with the first, what
the tool printed of them and the tables its page showed; and a run repeated until
settled (settled.json) on a machine whose processor 0 the tool may not use."""
import io
import json
import unittest

import programs
import suite_measure
from fixtures.libraries import needs_library
from fixtures.saved_runs import saved
from report import compare, page, stability, table
from results import storage

LABELS = ["earlier", "later"]


def text_of(name):
    with open(saved(name), encoding="utf-8") as file:
        return file.read()


def shown(run, earlier=None):
    """What the tool printed of a run it measured: the table, the comparison with the
    --compare run where there was one, the closing note and line."""
    compared = "" if earlier is None else \
        "\n" + compare.render_comparison(compare.compare_runs([earlier, run]), ["earlier.json", "this run"])
    return (table.render_table(run, programs.ALL) + compared
            + "".join(line + "\n" for line in stability.closing_note(run)) + table.closing_line(run))


# The verdicts are the rank test's, which needs scipy.
@needs_library("scipy")
class SavedRuns(unittest.TestCase):
    def setUp(self):
        self.runs = [storage.load_run(saved(f"{label}.json"), programs.ALL) for label in LABELS]

    def test_each_run_is_shown_as_it_was(self):
        # The later one was measured with --compare earlier.json.
        earlier, later = self.runs
        self.assertEqual(shown(earlier), text_of("earlier.txt"))
        self.assertEqual(shown(later, earlier), text_of("later.txt"))
        self.assertEqual(later["comparison"],
                         compare.comparison_record(compare.compare_runs([earlier, later]), ["earlier.json", "this run"]))

    def test_each_run_is_saved_again_as_it_was(self):
        for label, run in zip(LABELS, self.runs):
            with self.subTest(run=label):
                self.assertEqual(storage.run_text(run), text_of(f"{label}.json"))

    def test_a_run_repeated_until_settled_is_shown_and_saved_again_as_it_was(self):
        # Rows whose runs stopped once settled, one that never settled and rows planned
        # for no run, with why: each count and mark where the earlier tool put it.
        run = storage.load_run(saved("settled.json"), programs.ALL)
        self.assertEqual(shown(run), text_of("settled.txt"))
        self.assertEqual(storage.run_text(run), text_of("settled.json"))

    def test_the_runs_compare_as_they_did(self):
        self.assertEqual(compare.render_comparison(compare.compare_runs(self.runs), LABELS), text_of("compare.txt"))
        self.assertEqual(compare.comparison_record(compare.compare_runs(self.runs), LABELS),
                         json.loads(text_of("comparison.json")))

    def test_the_page_shows_the_same_tables(self):
        self.assertEqual(page.run_table(self.runs[1]), text_of("later-table.html"))
        self.assertEqual(page.comparison_table(compare.compare_runs(self.runs), LABELS),
                         text_of("compare-table.html"))

    def test_the_compare_command_prints_the_same(self):
        stdout, stderr = io.StringIO(), io.StringIO()
        status = suite_measure.main(
            ["compare", *(saved(f"{label}.json") for label in LABELS),
             *(option for label in LABELS for option in ("--label", label))],
            stdout=stdout, stderr=stderr)
        self.assertEqual((status, stderr.getvalue()), (0, ""))
        # Then which checks of the configuration judge the runs differently.
        self.assertEqual(stdout.getvalue(), text_of("compare.txt") + (
            "\nChecks of the configuration whose verdict changed against earlier:\n"
            "  quiet_machine was ok in earlier; look in later\n"))


if __name__ == "__main__":
    unittest.main()
