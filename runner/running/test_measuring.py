"""The plan of program runs and what each run's output adds, with the runs stood in for."""
import unittest
from unittest import mock

from programs import cascane, pellicot, quarnel, torvane
from report.table import interruption_line
from results import measurements
from running import measuring, processes, watching
from running.measuring import Plan

TORVANE, PELLICOT, CASCANE = "Torvane", "Pellicot", "Cascane"


def default_plan(repeat, expected):
    """A round of Torvane, Pellicot and Cascane, no stride, for a topology that admits
    the `expected` pairs (None where it is unknown)."""
    return Plan([(torvane.PROGRAM, None),
                 (pellicot.PROGRAM, {"expected": expected, "processor_id": None, "not_run": None}),
                 (quarnel.PROGRAM, []),
                 (cascane.PROGRAM, cascane.new_section("small", {}))], repeat)


def outputs_in_turn(outputs):
    """A stand-in for run_program giving each program its next (status, stdout)."""
    given = {program: iter(runs) for program, runs in outputs.items()}

    def run_program(program, path, arguments, timeout, output_limit=None, processors=None, on_start=None):
        status, stdout = next(given[program])
        return processes.ProgramRun(program, path, arguments, status, stdout, b"", 1.0)
    return run_program


class PellicotRuns(unittest.TestCase):
    def measure(self, repeat, expected, pellicot_outputs):
        run_program = outputs_in_turn({TORVANE: [(0, b"38641\n40000\n")] * repeat,
                                       PELLICOT: pellicot_outputs,
                                       CASCANE: [(0, b"bytes,ns_per_load,pages\n4096,1.50,small\n")] * 2 * repeat})
        found = {TORVANE: "/bin/Torvane", PELLICOT: "/bin/Pellicot", CASCANE: "/bin/Cascane"}
        with mock.patch.object(processes, "run_program", run_program):
            measured = measuring.measure(default_plan(repeat, expected), found,
                                         lambda text: None, lambda text: None).measurements
        return {m.key: (measurements.summarise(m, repeat).status, len(m.repeats))
                for m in measured if m.key.startswith("hand_off_")}

    def test_with_the_topology_unknown_a_failed_run_is_in_every_hand_off_row(self):
        # One line, so unnamed; a failure first, between and last.
        good, bad = (0, b"41.5\n"), (1, b"")
        for outputs in ([bad, good, good], [good, bad, good], [good, good, bad]):
            with self.subTest(outputs=outputs):
                statuses = self.measure(3, None, outputs)
                self.assertEqual(statuses["hand_off_unnamed"], (measurements.FAILED, 3))
                self.assertEqual({status for status, _ in statuses.values()}, {measurements.FAILED})

    def test_rows_keep_the_table_order_whichever_a_run_names_first(self):
        # One line first, so the unnamed row is made before the two named ones.
        statuses = self.measure(2, None, [(0, b"41.5\n"), (0, b"41.5\n42.5\n")])
        self.assertEqual(list(statuses), ["hand_off_same_l3", "hand_off_other_l3",
                                          "hand_off_unnamed"])

    def test_with_the_topology_unknown_a_complete_run_is_not_interrupted(self):
        statuses = self.measure(2, None, [(0, b"41.5\n")] * 2)
        self.assertEqual(statuses, {"hand_off_unnamed": (measurements.OK, 2)})

    def test_a_pair_the_topology_lacks_is_never_missing_from_an_interrupted_run(self):
        run_program = outputs_in_turn({TORVANE: [(0, b"38641\n40000\n")]})

        def interrupted_at_pellicot(program, *arguments, **options):
            if program == PELLICOT:
                raise processes.Interrupted(15)
            return run_program(program, *arguments, **options)

        found = {TORVANE: "/bin/Torvane", PELLICOT: "/bin/Pellicot"}
        with mock.patch.object(processes, "run_program", interrupted_at_pellicot):
            given = measuring.measure(
                default_plan(2, (True, False)), found, lambda text: None, lambda text: None)
        measured = given.measurements
        self.assertEqual(given.interrupted_by, 15)
        result = {"interrupted": True, "settings": {"repeat": 2},
                  "measurements": [measurements.summarise(m, 2) for m in measured]}
        self.assertEqual(interruption_line(result, "This run"),
                         "This run was interrupted; missing or incomplete: Write bandwidth "
                         "(1 of 2 runs), Read bandwidth (1 of 2 runs), Hand-off, same L3 group "
                         "(0 of 2 runs), Latency, L1 data (0 of 2 runs), Latency, L2 (0 of 2 runs), "
                         "Latency, L3 (0 of 2 runs), Latency, memory (0 of 2 runs), "
                         "Address translation, per load (0 of 2 runs)")
        statuses = {m.key: m.status for m in result["measurements"]}
        self.assertEqual(statuses["hand_off_other_l3"], measurements.NOT_MEASURED)

    def test_a_failed_run_is_in_the_rows_of_the_pairs_the_topology_has(self):
        statuses = self.measure(2, (True, False), [(1, b""), (0, b"41.5\n")])
        self.assertEqual(statuses, {"hand_off_same_l3": (measurements.FAILED, 2),
                                    "hand_off_other_l3": (measurements.NOT_MEASURED, 0)})


class RepeatingUntilSettled(unittest.TestCase):
    """--repeat auto with Torvane and Cascane stood in for: each program stops on its own
    once every row it gives has settled, or at the bound."""
    STEADY_CURVE = (0, b"bytes,ns_per_load,pages\n4096,1.50,small\n")
    # Each round's whole-set walk after its local one, as steady.
    STEADY_ROUND = [STEADY_CURVE, (0, b"bytes,ns_per_load,pages\n4096,3.00,small\n")]

    def measure(self, torvane_reads, bound=10):
        torvane_runs = [(0, f"38641\n{read}\n".encode()) for read in torvane_reads]
        run_program = outputs_in_turn({TORVANE: torvane_runs, CASCANE: self.STEADY_ROUND * bound})
        plan = Plan([(torvane.PROGRAM, None), (cascane.PROGRAM, cascane.new_section("small", {}))],
                    bound, until_settled=True)
        lines = []
        with mock.patch.object(processes, "run_program", run_program):
            given = measuring.measure(plan, {TORVANE: "/bin/Torvane", CASCANE: "/bin/Cascane"},
                                      lines.append, lambda text: None)
        rows = {m.key: measurements.summarise(m, bound) for m in given.measurements}
        made = {name: sum(1 for run in given.runs if run["program"] == name) for name in (TORVANE, CASCANE)}
        return rows, made, lines

    def test_each_program_stops_when_its_rows_settle_or_at_the_bound(self):
        noisy = [30000, 50000] * 5
        for reads, torvane_runs, settled in (
                ([40000] * 10, 6, True),  # steady: the first count with a 95% interval
                ([36000, 44000] + [40000] * 8, 9, True),  # two outliers, then steady
                (noisy, 10, False)):  # never within 3 %
            with self.subTest(reads=reads[:3]):
                rows, made, _ = self.measure(reads)
                self.assertEqual(made, {TORVANE: torvane_runs, CASCANE: 12})  # a local and a whole-set walk a round
                read = rows["read_bandwidth"]
                self.assertEqual((read.status, read.settled), (measurements.OK, settled))
                self.assertEqual(measurements.is_unstable(read), not settled)
                self.assertEqual(measurements.planned_repeats(read, 10), torvane_runs)
                self.assertTrue(rows["write_bandwidth"].settled)
                self.assertEqual(rows["memory_latency_memory"].stopped_after, 6)

    def test_an_interruption_leaves_a_program_that_had_settled_complete(self):
        steady, noisy = iter(self.STEADY_ROUND * 10), iter([(0, b"38641\n30000\n"), (0, b"38641\n50000\n")] * 5)
        made = []

        def run_program(program, path, arguments, *rest, **options):
            made.append(program)
            if made.count(TORVANE) == 8:
                raise processes.Interrupted(2)
            status, stdout = next(steady if program == CASCANE else noisy)
            return processes.ProgramRun(program, path, arguments, status, stdout, b"", 1.0)
        plan = Plan([(torvane.PROGRAM, None), (cascane.PROGRAM, cascane.new_section("small", {}))],
                    10, until_settled=True)
        with mock.patch.object(processes, "run_program", run_program):
            given = measuring.measure(
                plan, {TORVANE: "/bin/Torvane", CASCANE: "/bin/Cascane"}, lambda text: None, lambda text: None)
        statuses = {m.key: measurements.summarise(m, 10).status for m in given.measurements}
        self.assertEqual(given.interrupted_by, 2)
        self.assertEqual(statuses["memory_latency_memory"], measurements.OK)
        self.assertEqual(statuses["read_bandwidth"], measurements.INTERRUPTED)

    def test_the_progress_names_the_rows_still_open(self):
        _, _, lines = self.measure([30000, 50000] * 5)
        torvane_lines = [line for line in lines if "bandwidth" in line.lower() or "Torvane" in line]
        self.assertIn("run 1 of at most 10, still open: every row", torvane_lines[0])
        self.assertIn("still open: Read bandwidth;", torvane_lines[-1])
        self.assertNotIn("Write bandwidth", torvane_lines[-1])
        self.assertEqual(sum("Cascane" in line for line in lines), 12)

    def test_a_bound_too_small_to_settle_is_refused(self):
        from results import settling
        for text, setting in (("auto", settling.Until(10)), ("auto:6", settling.Until(6)),
                              ("auto:1000", settling.Until(1000)), ("7", 7)):
            self.assertEqual(settling.repeat_setting(text, 1000), setting)
        for text in ("auto:5", "auto:", "auto:x", "auto:1001"):
            with self.subTest(text=text), self.assertRaisesRegex(ValueError, "from 6 to 1000"):
                settling.repeat_setting(text, 1000)

class WatchedRuns(unittest.TestCase):
    def test_a_walk_the_watch_found_disturbed_stays_so_when_later_rounds_read_it_again(self):
        # Cascane's rows are read again from every walk after each one; the watch's
        # mark on the first is kept, and no later walk gets it.
        looked = []

        def watched_record(pinned, *_):
            looked.append(pinned)
            return {"watched": [{"processor": processor, "linux_processor": linux,
                                 "other_work": 0.9 if len(looked) == 1 else 0.0,
                                 "frequency_khz_before": None, "frequency_khz_after": None}
                                for processor, linux in pinned.items()]}
        run_program = outputs_in_turn({CASCANE: [(0, b"bytes,ns_per_load,pages\n4096,1.50,small\n")] * 6})
        plan = Plan([(cascane.PROGRAM, cascane.new_section("small", {}))], 3)
        with mock.patch.object(processes, "run_program", run_program), \
                mock.patch.object(watching, "watched_record", watched_record):
            given = measuring.measure(plan, {CASCANE: "/bin/Cascane"}, lambda text: None, lambda text: None)
        rows = {m.key: m for m in given.measurements}
        self.assertEqual([repeat.is_disturbed for repeat in rows["memory_latency_memory"].repeats],
                         [True, False, False])
        self.assertEqual([run["disturbed"] for run in given.runs], [True] + [False] * 5)


if __name__ == "__main__":
    unittest.main()
