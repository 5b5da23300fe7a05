"""Other work on a pinned processor: the system's readings parsed, and a process of the
test's own spinning on the processor a stand-in program is pinned to, seen before
measuring and while it runs, and marked in the run's rows."""
import os
import signal
import subprocess
import sys
import time
import unittest
from unittest import mock

from results import measurements
from running import processes, processor_time, watching

SPIN = "import os, sys; os.sched_setaffinity(0, {int(sys.argv[1])})\nwhile True: pass\n"
# A stand-in program pinned to one processor that sleeps most of a second: what it does
# not run there is the other work's.
NAP = "import os, sys, time; os.sched_setaffinity(0, {int(sys.argv[1])}); time.sleep(1.2)\n"
# Busy itself on its processor, as the suite's programs are.
BUSY_NAP = ("import os, sys, time; os.sched_setaffinity(0, {int(sys.argv[1])})\n"
            "end = time.monotonic() + 1.2\nwhile time.monotonic() < end: pass\n")
# Other work on a processor at most which it is taken as idle for the spinner's cases:
# what the cases read as the spinner's or the program's stays well off their bounds.
IDLE_SHARE = watching.BUSY_SHARE / 2


class Readings(unittest.TestCase):
    def test_proc_stat_and_a_thread_line_are_read_in_seconds(self):
        text = ("cpu  100 0 50 800 50 0 0 0 0 0\n"
                "cpu0 60 5 20 300 10 2 3 100 0 0\n"
                "cpu1 40 0 30 500 40 0 0 0 0 0\n"
                "cpu2 40 0 30 500 40 0 0\nintr 1 2\n")  # a kernel that counts no steal
        # Stolen time is work the program lacked.
        self.assertEqual(processor_time.parse_proc_stat(text, 100),
                         {0: (1.9, 5.0, 1.0), 1: (0.7, 6.1, 0.0), 2: (0.7, 6.1, 0.0)})
        # A thread name with spaces and a parenthesis.
        line = "4242 (a (b) c) R 1 2 3 4 5 6 7 8 9 10 150 50 0 0 20 0 1 0 99 " + " ".join(["0"] * 16) + " 7 0 0"
        self.assertEqual(processor_time.parse_thread_stat(line, 100),
                         processor_time.ThreadTime(4242, "a (b) c", 2.0, 7))
        self.assertIsNone(processor_time.parse_thread_stat("4242 (cut) R 1", 100))

    def test_other_work_leaves_out_the_own_threads_and_is_never_below_nothing(self):
        before = {0: processor_time.ProcessorTime(10.0, 20.0), 1: processor_time.ProcessorTime(5.0, 20.0)}
        after = {0: processor_time.ProcessorTime(11.0, 21.0), 1: processor_time.ProcessorTime(5.5, 21.0)}
        # Processor 0 was busy the whole second, 0.3 s of it the program's own; 0.2 s of the
        # program's time has no known processor and is taken off each.
        self.assertEqual(watching.shares(watching.other_work(before, after, {0: 0.3}, 0.2)),
                         {0: 0.5, 1: 0.3})
        self.assertEqual(watching.other_work(before, after, {0: 2.0}, 0.0)[0], (0.0, 1.0, 0.0))

    def test_windows_records_of_each_processor(self):
        record = processor_time.ProcessorPerformance
        records = [record(IdleTime=6_000_000, KernelTime=8_000_000, UserTime=2_000_000),
                   record(IdleTime=10_000_000, KernelTime=10_000_000, UserTime=0)]
        raw = b"".join(bytes(each) for each in records)
        self.assertEqual(processor_time.parse_processor_performance(raw, len(raw)),
                         {0: (0.4, 1.0, 0.0), 1: (0.0, 1.0, 0.0)})

    def test_a_clock_far_from_its_rounds_median_is_named(self):
        def run(program, round_number, khz):
            return {"program": program, "round": round_number,
                    "watched": [{"processor": 0, "frequency_khz_before": khz, "frequency_khz_after": khz}]}
        runs = [run("Pellicot", 1, 3_000_000), run("Cascane", 1, 3_000_000), run("Quarnel", 1, 3_050_000),
                run("Cascane", 2, 2_000_000), run("Pellicot", 2, 2_100_000), run("Ballast", 2, 1_500_000)]
        self.assertEqual(watching.frequency_lines(runs),
                         ["Ballast's run in round 2: processor 0 ran at 1500 MHz before it, -25% from the "
                          "round's median of 2000 MHz; the clock moved under the figure."])
        self.assertEqual(watching.frequency_lines([{"program": "Cascane", "round": 1, "watched": [
            {"processor": 0, "frequency_khz_before": None, "frequency_khz_after": None}]}]), [])

    def test_its_rows_and_run_are_marked_with_a_note(self):
        row = measurements.Row(measurements.new_measurement("gauge", "Gauge", "ns", "lower"))
        measurements.record(row, value=1.0)
        record = {"program": "Gauge", "round": 2,
                  **watching.watched_record({3: 5}, {5: 0.47}, {}, {})}
        warnings = []
        watching.mark_run(record, [row, row], "Gauge, one reading", warnings)
        self.assertTrue(record["disturbed"])
        self.assertEqual(measurements.disturbed_runs(row.measurement), 1)
        self.assertEqual(warnings, ["Gauge's run in round 2 (Gauge, one reading) was disturbed: other work "
                                    "took processor 3 (Linux's 5) 47% of the time while it ran; its rows of "
                                    "that run are marked disturbed."])
        measurements.record(row, value=1.0)
        clean = {"program": "Gauge", "round": 3,
                 **watching.watched_record({3: 5}, {5: 0.04}, {}, {})}
        watching.mark_run(clean, [row], "Gauge, one reading", warnings)
        self.assertFalse(clean["disturbed"])
        self.assertEqual(len(warnings), 1)


def times(*readings):
    """{processor: ProcessorTime} of (busy, total, stolen) seconds, processor by processor."""
    return {processor: processor_time.ProcessorTime(*reading) for processor, reading in enumerate(readings)}


HOST = "the virtual machine's host: steal time, {:.0%} of the processor's time"


class HostSteal(unittest.TestCase):
    """Other work that is mostly the host's steal time is named as the host's, from
    stand-in readings of the system."""

    def test_the_host_is_named_where_its_steal_is_most_of_the_other_work_else_the_process(self):
        spinner = (4242, "4242")
        before = {spinner: processor_time.ThreadTime(4242, "spinner", 1.0, 1)}
        after = {spinner: processor_time.ThreadTime(4242, "spinner", 1.4, 1)}
        # In one second: processor 0 busy 0.4 s, 0.38 s of it stolen; processor 1 busy
        # 0.5 s, 0.1 s stolen and 0.4 s the spinner's; processor 2 nearly idle.
        with mock.patch.object(watching, "ON_LINUX", True), \
                mock.patch.object(watching.time, "sleep"), \
                mock.patch.object(processor_time, "processor_times", side_effect=[
                    times((10, 20, 5), (10, 20, 5), (10, 20, 5)),
                    times((10.4, 21, 5.38), (10.5, 21, 5.1), (10.05, 21, 5.05))]), \
                mock.patch.object(processor_time, "linux_threads", side_effect=[before, after]), \
                mock.patch.object(processor_time, "read_text", return_value="spinner\n"):
            found = watching.look(1.0)
        self.assertEqual(found, {0: (0.4, HOST.format(0.38)), 1: (0.5, "pid 4242 (spinner)"), 2: (0.05, None)})
        self.assertEqual(watching.look_record(found)["processors"][0],
                         {"processor": 0, "other_work": 0.4, "process": HOST.format(0.38)})
        self.assertEqual(watching.busy_lines(found, {0: ["Cascane"], 1: ["Ballast", "Torvane"]}), [
            "Before measuring, processor 0 was 40% busy with other work (the virtual machine's host: "
            "steal time, 38% of the processor's time), and Cascane pins threads to it: figures measured "
            "there may be slowed; a run it disturbs is marked disturbed.",
            "Before measuring, processor 1 was 50% busy with other work (pid 4242 (spinner)), and Ballast, "
            "Torvane pin threads to it: figures measured there may be slowed; a run it disturbs is "
            "marked disturbed."])

    def test_a_run_says_where_most_of_its_other_work_was_the_hosts(self):
        watch = watching.Watch([4, 5])
        seconds = [1.0, 1.0]  # the tool's and the program's, unchanged: no own time to take off
        watch.last = (times(*[(0, 0, 0)] * 6), {}, seconds)
        # Over the whole run processor 4 lost 0.3 of 0.4 s of other work to the host, and
        # processor 5 0.2 of 0.5 s, though each had steal for most of one reading.
        watch.add((times(*[(0, 0, 0)] * 4, (0.1, 0.5, 0.0), (0.2, 0.5, 0.2)), {}, seconds))
        watch.add((times(*[(0, 0, 0)] * 4, (0.4, 1.0, 0.3), (0.5, 1.0, 0.2)), {}, seconds))
        self.assertEqual(watch.stop(), {4: 0.4, 5: 0.5})
        self.assertEqual(watch.host, {4})
        row = measurements.Row(measurements.new_measurement("gauge", "Gauge", "ns", "lower"))
        pinned = {3: 4, 6: 5}
        warnings = []
        for shares in ({4: 0.4, 5: 0.5}, {4: 0.4, 5: 0.05}):
            measurements.record(row, value=1.0)
            record = {"program": "Gauge", "round": 1, **watching.watched_record(pinned, shares, {}, {})}
            watching.mark_run(record, [row], "Gauge, one reading", warnings,
                              [processor for processor, linux in pinned.items() if linux in watch.host])
        self.assertEqual(warnings, [
            "Gauge's run in round 1 (Gauge, one reading) was disturbed: other work took processor 3 (Linux's "
            "4) 40%, processor 6 (Linux's 5) 50% of the time while it ran (on processor 3 most of it the "
            "virtual machine's host: steal time); its rows of that run are marked disturbed.",
            "Gauge's run in round 1 (Gauge, one reading) was disturbed: other work took processor 3 "
            "(Linux's 4) 40% of the time while it ran (most of it the virtual machine's host: steal "
            "time); its rows of that run are marked disturbed."])


@unittest.skipUnless(sys.platform.startswith("linux") and len(os.sched_getaffinity(0)) >= 2,
                     "reads Linux's processor times; needs two processors")
class SpinningNeighbour(unittest.TestCase):
    """A spinning process of the test's own on an idle processor the tool may use: the
    least busy one, skipped where none is idle, since other work there would be read
    as the spinner's or the stand-in program's."""

    def setUp(self):
        found = watching.look(0.5)
        usable = {processor: found[processor][0] for processor in os.sched_getaffinity(0) if processor in found}
        self.processor = min(usable, key=usable.get)
        self.spinner = None
        self.skip_unless_idle(usable[self.processor])

    def skip_unless_idle(self, share):
        if share > IDLE_SHARE:
            self.skipTest(f"needs an idle processor: the least busy one the tool may use, processor "
                          f"{self.processor}, had {share:.0%} other work")

    def spin(self):
        self.spinner = subprocess.Popen([sys.executable, "-c", SPIN, str(self.processor)])
        self.addCleanup(self.stop_spinning)
        time.sleep(0.3)

    def stop_spinning(self):
        if self.spinner and self.spinner.poll() is None:
            self.spinner.send_signal(signal.SIGKILL)
            self.spinner.wait()

    def run_watched(self, body):
        watch = watching.Watch([self.processor])
        run = processes.run_program("Stand-in", sys.executable, ["-c", body, str(self.processor)], 30,
                                    on_start=watch.start)
        self.assertEqual(run.exit_status, 0, run.stderr)
        return watch.shares[self.processor]

    def test_the_spinning_process_is_named_before_measuring(self):
        self.spin()
        found = watching.look(1.0)
        share, process = found[self.processor]
        self.assertGreater(share, 0.8)
        self.assertEqual(process, f"pid {self.spinner.pid} (python3)"
                         if os.path.basename(sys.executable).startswith("python3") else process)
        lines = watching.busy_lines({self.processor: found[self.processor]}, {self.processor: ["Cascane"]})
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], rf"^Before measuring, processor {self.processor} was (8|9|10)[0-9]?% busy "
                                   rf"with other work \(pid {self.spinner.pid} \([^)]+\)\), and Cascane pins "
                                   r"threads to it")

    def test_a_run_beside_it_is_disturbed_and_one_without_it_is_not(self):
        # A program busy on its own processor: its own time is not other work, unless
        # other work came to the processor since it was found idle.
        share = self.run_watched(BUSY_NAP)
        if share >= watching.BUSY_SHARE:
            self.skip_unless_idle(watching.look(0.5)[self.processor][0])
        self.assertLess(share, watching.BUSY_SHARE)
        self.spin()
        # Sleeping, it leaves its processor to the spinner: nearly all other work.
        self.assertGreater(self.run_watched(NAP), 0.5)
        # Busy beside the spinner, it gets about half its processor, less where the
        # scheduler favours it: what counts is that the run reads as disturbed.
        self.assertGreaterEqual(self.run_watched(BUSY_NAP), watching.BUSY_SHARE)


if __name__ == "__main__":
    unittest.main()
