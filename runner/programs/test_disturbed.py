"""The `,disturbed,S` end that Cascane, Ballast, Tesselot, Ravelin and Meridel give a row whose window
never had its processor to itself: read by each parser, kept with the row's figure,
refused where it is not the contract's, and marking the row and a note."""
import unittest

from programs import ballast, cascane, meridel_cells, ravelin, tesselot
from fixtures.ballast_output import csv as ballast_csv
from fixtures.meridel_output import ONE_NODE, csv as meridel_csv
from fixtures.ravelin_output import KIB, csv as ravelin_csv
from fixtures.rows import FilledRows
from fixtures.tesselot_output import RECORDED_ROWS, WITH_PERCENTILES, csv as tesselot_csv
from results import measurements
from running import processes

LF = b"\n"


def take(program_take, program, output, state, step=None):
    rows, warnings = FilledRows(), []
    run = processes.ProgramRun(program, f"/bin/{program}", [], 0, output, b"", 1.0)
    error = program_take(run, step, state, rows.row, warnings)
    return error, rows.measured(), warnings


class DisturbedEnd(unittest.TestCase):
    def test_each_parser_keeps_the_share_and_refuses_what_no_program_prints(self):
        parsers = [
            (lambda end: cascane.parse_cascane(b"bytes,ns_per_load,pages\n16384,3.07,small" + end + b"\n", LF),
             lambda parsed: parsed[0]),
            (lambda end: ballast.parse_ballast(ballast_csv(["0,2,32044,207.46,1.000" + end.decode(),
                                                            "0,0,0,90.00,1.000"]), LF),
             lambda parsed: parsed[0]),
            (lambda end: tesselot.parse_tesselot(
                tesselot_csv(RECORDED_ROWS[:5] + ["2,3,1,1,412.80,388.10,yes" + end.decode()]), LF),
             lambda parsed: parsed[-1]),
            (lambda end: ravelin.parse_ravelin(ravelin_csv("read,4096,8,100" + end.decode(), "read,8192,8,90"), LF),
             lambda parsed: parsed[0]),
            (lambda end: meridel_cells.parse_meridel(meridel_csv([ONE_NODE[0] + end.decode()]), LF),
             lambda parsed: parsed[0]),
        ]
        for parse, marked in parsers:
            with self.subTest(parse=parse):
                self.assertEqual(marked(parse(b",disturbed,0.51"))["disturbed"], 0.51)
                self.assertEqual(marked(parse(b",disturbed,0.00"))["disturbed"], 0.0)
                self.assertEqual(marked(parse(b",disturbed,0.94"))["disturbed"], 0.94)
                self.assertNotIn("disturbed", marked(parse(b"")))
                # At 0.95 the window ran clean; a share is two decimals, after the row's own.
                for end in (b",disturbed,0.95", b",disturbed,1.00", b",disturbed,0.5", b",disturbed",
                            b",disturbed,0.51,", b",Disturbed,0.51", b",disturbed,-0.10"):
                    with self.assertRaises(ValueError):
                        parse(end)

    def test_the_rows_read_from_a_disturbed_window_are_marked_with_a_note(self):
        section = cascane.new_section("small", {"l1d": 32 << 10})
        error, rows, warnings = take(cascane.take_cascane, "Cascane", b"bytes,ns_per_load,pages\n"
                                     b"16384,3.07,small\n1073741824,228.40,small,disturbed,0.51\n", section)
        self.assertIsNone(error)
        self.assertEqual(rows["memory_latency_memory"].repeats, (
            measurements.repeat(value=228.4, disturbed=True),))
        self.assertEqual(section["runs"][0][-1]["disturbed"], 0.51)
        self.assertEqual(warnings[-1:], ["Cascane's walk of 1 GiB never had its processor to itself: its timed "
                                    "thread ran 51% of the time, so another program or the host had the "
                                    "rest; that row is marked disturbed."])

        # Ballast: the peak's point marks the two rows read there, not the idle one.
        error, rows, warnings = take(lambda *a: ballast.take_ballast(a[0], a[1], [], *a[3:]), "Ballast",
                                     ballast_csv(["0,2,32044,207.46,1.000,disturbed,0.50", "9,2,100,95.00,1.000",
                                                  "0,0,0,90.00,1.000"]), None)
        self.assertEqual({key: measurements.disturbed_runs(row) for key, row in rows.items()},
                         {"loaded_latency_idle": 0, "loaded_latency_at_peak": 1, "loaded_peak_bandwidth": 1})
        self.assertIn("Ballast's point of delay 0 with 2 load threads never had its processor", warnings[0])

        # Tesselot: the pair 2,3 lies within an L3 group, so every row over it is marked,
        # the across-groups rows not.
        state = {"matrix": None}
        error, rows, warnings = take(tesselot.take_tesselot, "Tesselot", tesselot_csv(
            [row + ",115.00,120.00" for row in RECORDED_ROWS[:5]]
            + ["2,3,1,1,40.00,35.00,yes,41.00,42.00,disturbed,0.48"], header=WITH_PERCENTILES), state)
        self.assertIsNone(error)
        self.assertEqual({key: measurements.disturbed_runs(row) for key, row in rows.items()},
                         {"matrix_minimum": 1, "matrix_median": 1, "matrix_maximum": 1,
                          "matrix_within_l3": 1, "matrix_across_l3": 0,
                          "matrix_p99_within_l3": 1, "matrix_p99_across_l3": 0})
        self.assertEqual(state["matrix"]["pairs"][-1]["disturbed"], 0.48)
        self.assertIn("Tesselot's pairs 2,3 (48%) never had both processors to themselves", "\n".join(warnings))

        # Ravelin: the write point the L2 cell reads and the triad point of the memory
        # row mark those rows and are named; a disturbed point no row reads is only kept.
        section = {"mixes": ["read", "write", "triad"], "cache_bytes": {"l1d": 32 * KIB, "l2": 512 * KIB},
                   "sharing_workers": {"l1d": 1, "l2": 1}, "runs": []}
        ends = {("read", 32768): ",disturbed,0.40", ("write", 262144): ",disturbed,0.51",
                ("triad", 67108864): ",disturbed,0.30"}
        error, rows, warnings = take(ravelin.take_ravelin, "Ravelin", ravelin_csv(*(
            f"{mix},{size},8,1000{ends.get((mix, size), '')}" for mix in section["mixes"]
            for size in (16384, 32768, 262144, 67108864))), section)
        self.assertIsNone(error)
        self.assertEqual({key for key, row in rows.items() if measurements.disturbed_runs(row)},
                         {"bandwidth_l2_write", "bandwidth_memory_triad"})
        self.assertEqual(rows["bandwidth_l2_write"].repeats, (
            measurements.repeat(value=1000, disturbed=True),))
        self.assertEqual(section["runs"][0][1]["disturbed"], 0.4)
        self.assertEqual(len(warnings), 2)
        self.assertIn("Ravelin's point of write over 256 KiB per worker never had its processor to itself: "
                      "its timed thread ran 51% of the time", warnings[0])
        self.assertIn("Ravelin's point of triad over 64 MiB per worker", warnings[1])


if __name__ == "__main__":
    unittest.main()
