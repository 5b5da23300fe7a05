"""A repeat and its saved object: each kind the tool saves reads back to the same
record and is written again field for field, in the same order."""
import json
import unittest

from results import measurements
from results.repeats import Repeat


class SavedForm(unittest.TestCase):
    def test_each_saved_kind_is_written_again_as_it_was(self):
        made = [
            (measurements.repeat(value=41000), '{"value": 41000, "flagged": false, "error": null}'),
            (measurements.repeat(value=3, flagged=True), '{"value": 3, "flagged": true, "error": null}'),
            (measurements.repeat(error="it printed nothing"),
             '{"value": null, "flagged": false, "error": "it printed nothing"}'),
            (measurements.repeat(value=48.5, marks=["unpinned"], disturbed=True),
             '{"value": 48.5, "flagged": false, "error": null, "marks": ["unpinned"], "disturbed": true}'),
            # A difference: the program's own mark comes before its walk, the watch's after.
            (measurements.repeat(value=-2.0, disturbed=True, walk_ns=97.0),
             '{"value": -2.0, "flagged": false, "error": null, "disturbed": true, "walk_ns": 97.0}'),
            (measurements.repeat(value=-2.0, walk_ns=97.0).marked_watched(),
             '{"value": -2.0, "flagged": false, "error": null, "walk_ns": 97.0, "disturbed": true}'),
            (measurements.repeat(value=-2.0, disturbed=True, walk_ns=97.0).marked_watched(),
             '{"value": -2.0, "flagged": false, "error": null, "disturbed": true, "walk_ns": 97.0}'),
        ]
        for repeat, text in made:
            with self.subTest(text=text):
                self.assertEqual(json.dumps(repeat.to_json()), text)
                read = Repeat.from_json(json.loads(text))
                self.assertEqual(json.dumps(read.to_json()), text)
                self.assertEqual(read.is_disturbed, "disturbed" in text)

    def test_a_mark_after_the_run_is_a_new_repeat(self):
        made = measurements.Row(measurements.new_measurement("gauge", "Gauge", "ns", "lower"))
        measurements.record(made, value=5.0)
        first = made.measurement.repeats[0]
        measurements.mark_disturbed(made)
        self.assertEqual((first.is_disturbed, made.measurement.repeats[0].is_disturbed), (False, True))
        self.assertEqual(measurements.disturbed_runs(made.measurement), 1)


if __name__ == "__main__":
    unittest.main()
