"""A whole run read from its saved object and made into it again: every run saved by
an earlier tool gives back the same bytes, whatever fields it holds or lacks."""
import json
import unittest

import programs
from fixtures.saved_runs import saved
from results import storage
from results.result import Result, with_fields

SECTIONS = {program.section for program in programs.ALL if program.section}
SAVED_RUNS = ["earlier", "later", "settled", "meridel-reads-only", "parallel-loads-per-node"]


def saved_object(name):
    with open(saved(f"{name}.json"), encoding="utf-8") as file:
        return json.load(file)


class SavedRunsRoundTrip(unittest.TestCase):
    def test_each_saved_run_is_saved_again_byte_for_byte(self):
        for name in SAVED_RUNS:
            with self.subTest(run=name), open(saved(f"{name}.json"), encoding="utf-8") as file:
                text = file.read()
                run = storage.load_run(saved(f"{name}.json"), programs.ALL)
                self.assertEqual(storage.run_text(run), text)

    def test_each_saved_field_lands_in_its_place(self):
        run = Result.from_json(saved_object("later"), SECTIONS)
        self.assertEqual(set(run.sections), {"matrix", "working_set", "bandwidth_by_size"})
        self.assertEqual(run.unknown, ())
        self.assertEqual(run.machine, saved_object("later")["machine"])
        self.assertTrue(all(m.key for m in run.measurements))
        self.assertIsNotNone(run.comparison)
        self.assertIsNone(run.verdicts)


class UnknownAndMissingFields(unittest.TestCase):
    def test_a_field_this_tool_does_not_know_is_kept_where_it_was(self):
        fields = saved_object("settled")
        held = {}
        for name, value in fields.items():
            held[name] = value
            if name == "settings":
                held["made_by_a_later_tool"] = {"kept": [1, 2]}
        run = Result.from_json(held, SECTIONS)
        self.assertEqual(run.unknown, (("made_by_a_later_tool", {"kept": [1, 2]}),))
        self.assertEqual(list(run.to_json()), list(held))
        self.assertEqual(storage.run_text(run), json.dumps(held, indent=2) + "\n")

    def test_a_field_an_earlier_tool_did_not_save_stays_unsaved(self):
        fields = saved_object("meridel-reads-only")
        run = Result.from_json(fields, SECTIONS)
        self.assertIsNone(run.interrupted)
        self.assertNotIn("interrupted", run.to_json())
        self.assertEqual(run.get("interrupted", "absent"), "absent")

    def test_a_field_added_to_a_saved_run_is_saved_last_and_one_replaced_where_it_was(self):
        without = Result.from_json(saved_object("later"), SECTIONS)
        judged = with_fields(without, verdicts=[])
        self.assertEqual(list(judged.to_json())[-1], "verdicts")
        settled = Result.from_json(saved_object("settled"), SECTIONS)
        rejudged = with_fields(settled, verdicts=[])
        self.assertEqual(list(rejudged.to_json()), list(saved_object("settled")))


class MadeRuns(unittest.TestCase):
    def test_a_run_made_by_this_tool_saves_its_fields_in_the_saved_order(self):
        run = Result(format=storage.FORMAT, format_version=storage.FORMAT_VERSION,
                     started="2027-01-04T12:00:00+00:00", wall_seconds=1.5, interrupted=False,
                     machine={}, settings={"repeat": 1}, programs={}, warnings=[], runs=[],
                     sections={"matrix": {"runs": []}})
        run = with_fields(run, verdicts=[], comparison={"rows": []})
        self.assertEqual(list(run.to_json()),
                         ["format", "format_version", "started", "wall_seconds", "interrupted",
                          "load_average", "machine", "busy_before_measuring", "settings",
                          "programs", "measurements", "warnings", "runs", "matrix", "comparison",
                          "verdicts"])
        # Where nothing was watched before measuring, the run says so.
        self.assertIsNone(run.to_json()["busy_before_measuring"])
        self.assertEqual(run["matrix"], {"runs": []})


if __name__ == "__main__":
    unittest.main()
