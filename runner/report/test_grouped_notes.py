"""The notes of a busy machine, made as the watcher and the programs make them, shown as
one note per kind."""
import unittest

import programs
from programs import output
from report import grouped_notes, table
from results import measurements
from running import watching


def busy_run(processors=range(15), rows=16, runs=4):
    """A run whose processors were busy before and during it: the look's notes, the
    disturbed runs' notes, Ravelin's disturbed points, one other note."""
    shares = {processor: 0.2 + 0.8 * processor / 14 for processor in processors}
    found = {processor: (share, "cc1plus" if processor % 2 else "python3")
             for processor, share in shares.items()}
    warnings = watching.busy_lines(found, {processor: ["Ravelin"] for processor in processors})
    made = [measurements.Row(measurements.new_measurement(f"row_{index}", f"Row {index}", "ns", "lower"))
            for index in range(rows)]
    records = []
    for number in range(runs):
        for row in made:
            measurements.record(row, value=1.0)
        record = {"program": "Ravelin", "round": number + 1, "seconds": 1.0,
                  **watching.watched_record({p: p for p in processors}, shares, {}, {})}
        watching.mark_run(record, made[number * rows // runs:(number + 1) * rows // runs],
                          "Ravelin, bandwidth by size", warnings)
        records.append(record)
    warnings.insert(3, "Tesselot could not pin 1 of its 6 pairs.")
    warnings += [output.disturbed_note("Ravelin", f"point of read over {size} MiB per worker", share)
                 for size, share in ((64, 0.62), (128, 0.9))]
    return {"busy_before_measuring": watching.look_record(found), "runs": records,
            "measurements": [measurements.summarise(row.measurement, runs) for row in made],
            "warnings": warnings}


class GroupedNotes(unittest.TestCase):
    def test_a_busy_machine_gives_one_note_per_kind(self):
        run = busy_run()
        self.assertGreater(len(run["warnings"]), 20)
        self.assertEqual(grouped_notes.shown_notes(run), [
            "Processors 0-14 were 20-100% busy with other work (cc1plus, python3) before and "
            "during the run; 16 rows are marked disturbed.",
            "Tesselot could not pin 1 of its 6 pairs.",
            "Ravelin's 2 windows (point of read over 64 MiB per worker, point of read over 128 MiB "
            "per worker) never had their processors to themselves: their timed threads ran 62-90% "
            "of the time, so another program or the host had the rest; their rows are marked "
            "disturbed."])

    def test_one_of_a_kind_and_other_notes_stay_as_they_were(self):
        one = output.disturbed_note("Cascane", "walk of 1 GiB", 0.8)
        run = {"warnings": ["Tesselot could not pin 1 of its 6 pairs.", one], "runs": [],
               "measurements": []}
        self.assertEqual(grouped_notes.shown_notes(run), run["warnings"])
        before_only = busy_run(processors=[3], runs=0)
        self.assertEqual(grouped_notes.shown_notes(before_only)[0],
                         "Processor 3 was 37% busy with other work (cc1plus) before the run; no row "
                         "is marked disturbed.")

    def test_the_table_shows_the_grouped_notes_and_the_saved_run_keeps_each(self):
        run = busy_run()
        kept = list(run["warnings"])
        lines = [line for line in table.render_table(dict(
            run, machine={"page_bytes": 4096}, started="2027-01-04T10:00:00+00:00",
            settings={"repeat": 4}, wall_seconds=1.0), programs.ALL).splitlines() if line.startswith("Note: ")]
        self.assertEqual(len(lines), 3)
        self.assertEqual(run["warnings"], kept)


if __name__ == "__main__":
    unittest.main()
