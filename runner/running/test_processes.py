"""Starting a program in a process group of its own, reading it with a bound, and
leaving nothing of it running; the tool's own stop on a signal."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

from fixtures.processes import (as_from_a_terminal, kill_if_running, leaving_a_child, read_pids, running,
                                wait_until_gone)
from fixtures.stand_ins import printing, write_program
from programs import output, pellicot, quarnel, torvane
from running import processes


class RunningPrograms(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)

    def run_stand_in(self, program, body, arguments=(), timeout=60):
        path = write_program(self.directory, program, body)
        return processes.run_program(program, path, arguments, timeout)

    def test_arguments_reach_the_program_unchanged_and_without_a_shell(self):
        run = self.run_stand_in("Quarnel",
                                "print(repr(sys.argv[1:])); print(len(sys.argv))",
                                [64, "$(touch x); *", "a b"])
        self.assertEqual(run.exit_status, 0)
        self.assertEqual(run.stdout, b"['64', '$(touch x); *', 'a b']\n4\n")
        self.assertEqual(run.arguments, ["64", "$(touch x); *", "a b"])
        self.assertFalse(os.path.exists("x"))

    def test_each_way_of_failing_is_reported_with_all_it_printed(self):
        cases = [
            ("Quarnel", printing(b"Unexpected number of arguments: 1, two expected: "
                                        b"offset and cycles count", status=255),
             ["refused its number of arguments", "exit status: 255",
              "'Unexpected number of arguments: 1"]),
            ("Quarnel", printing(b"", status=1, stderr=b"invalid stoi argument\n"),
             ["it ended with exit status 1", "standard output: nothing",
              "standard error: 'invalid stoi argument\\n'"]),
            ("Torvane", printing(b"\nstd::align() error", status=1),
             ["could not get its 1 GiB buffer", "'\\nstd::align() error'"]),
            ("Torvane", "sys.stdout.write('38641\\n'); sys.stdout.flush();"
                               "os.kill(os.getpid(), 11)",
             ["it was killed by signal SIGSEGV", "exit status: none, killed by signal SIGSEGV",
              "standard output: '38641\\n'"]),
            ("Torvane", printing(b"38641\n40000\n", stderr=b"warning\n"),
             ["wrote to standard error although it succeeded", "'warning\\n'"]),
            ("Pellicot", printing(b"69.4444\nabc\n"),
             ["its line 'abc' is not a positive number", "exit status: 0"]),
        ]
        for program, body, fragments in cases:
            with self.subTest(program=program, fragments=fragments[0]):
                run = self.run_stand_in(program, body, ["7"])
                parse = {"Torvane": (torvane.parse_torvane, torvane.known_failure),
                         "Pellicot": (pellicot.parse_pellicot, output.no_known_failure),
                         "Quarnel": (lambda out, end: quarnel.parse_quarnel(out, end, 64, 8),
                                     quarnel.known_failure)}
                values, error = output.read_run(run, *parse[program])
                self.assertIsNone(values)
                self.assertIn(f"{program} failed: ", error)
                self.assertIn(f"command: {run.path} 7", error)
                for fragment in fragments:
                    self.assertIn(fragment, error)

    def test_a_program_running_far_past_its_time_is_stopped(self):
        run = self.run_stand_in("Pellicot",
                                "print('69.4444', flush=True); time.sleep(60)", timeout=1)
        self.assertIsNone(run.exit_status)
        self.assertLess(run.seconds, 30)
        values, error = output.read_run(run, pellicot.parse_pellicot)
        self.assertIsNone(values)
        self.assertIn("still running after 1 s", error)
        self.assertIn("exit status: none, it did not end by itself", error)
        self.assertIn("standard output: '69.4444\\n'", error)

    def test_a_program_that_cannot_start(self):
        path = os.path.join(self.directory, "Torvane")
        with open(path, "w", encoding="utf-8") as file:
            file.write("not a program")
        os.chmod(path, 0o644)
        run = processes.run_program("Torvane", path, [], 60)
        _, error = output.read_run(run, torvane.parse_torvane)
        self.assertIn("Torvane failed: could not be started", error)


@unittest.skipUnless(sys.platform.startswith("linux"), "reads /proc")
class NothingLeftRunning(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)
        self.pid_file = os.path.join(self.directory, "pids")

    def test_the_program_and_what_it_started_are_stopped(self):
        # (what the program does after starting its child, time limit, expected run)
        cases = [
            ("print('69.4444', flush=True)", 30,
             {"exit_status": 0, "problem": None, "stdout": b"69.4444\n"}),
            ("print('69.4444', flush=True); time.sleep(60)", 1,
             {"exit_status": None, "problem": "still running after 1 s, far past its usual "
                                             "time; stopped", "stdout": b"69.4444\n"}),
            ("while True: sys.stdout.write('x' * 65536)", 30,
             {"exit_status": None, "problem": "it printed more than 1048576 bytes on its "
                                             "standard output, far more than any result; stopped",
              "stdout": b"x" * processes.OUTPUT_LIMIT_BYTES}),
            ("while True: sys.stderr.write('x' * 65536)", 30,
             {"exit_status": None, "problem": "it printed more than 1048576 bytes on its "
                                             "standard error, far more than any result; stopped",
              "stdout": b""}),
        ]
        for then, timeout, expected in cases:
            with self.subTest(then=then):
                if os.path.exists(self.pid_file):
                    os.unlink(self.pid_file)
                path = write_program(self.directory, "Pellicot",
                                     leaving_a_child(self.pid_file, then))
                run = processes.run_program("Pellicot", path, [], timeout)
                pids = read_pids(self.pid_file)
                for pid in pids:
                    self.addCleanup(kill_if_running, pid)
                self.assertEqual({field: getattr(run, field) for field in expected}, expected)
                self.assertEqual(wait_until_gone(pids), [],
                                 "a process of the program's group outlived its run")

    def test_a_process_that_left_the_group_and_its_session_is_stopped_with_the_run(self):
        # The child leaves at once, before the program ends, and holds its pipes open.
        path = write_program(self.directory, "Pellicot", leaving_a_child(
            self.pid_file, "time.sleep(0.5); print('69.4444', flush=True)",
            child="import os, time; os.setsid(); time.sleep(60)"))
        run = processes.run_program("Pellicot", path, [], 30)
        pids = read_pids(self.pid_file)
        for pid in pids:
            self.addCleanup(kill_if_running, pid)
        self.assertEqual((run.exit_status, run.problem, run.stdout), (0, None, b"69.4444\n"))
        self.assertEqual([pid for pid in pids if running(pid)], [],
                         "a process the program started outlived its run")

    def test_a_leftover_whose_own_child_is_left_in_turn_is_stopped_too(self):
        # The child leaves the session and forks; stopping it leaves the grandchild to
        # the tool, to be found in a further round.
        grandchild_file = self.pid_file + ".grandchild"
        child = (f"import os, time\n"
                 f"os.setsid()\n"
                 f"grandchild = os.fork()\n"
                 f"if grandchild == 0:\n"
                 f"    time.sleep(60)\n"
                 f"    os._exit(0)\n"
                 f"with open({grandchild_file!r} + '.partial', 'w') as f: f.write(str(grandchild))\n"
                 f"os.rename({grandchild_file!r} + '.partial', {grandchild_file!r})\n"
                 f"time.sleep(60)\n")
        path = write_program(self.directory, "Pellicot", leaving_a_child(
            self.pid_file, f"while not os.path.exists({grandchild_file!r}): time.sleep(0.01)\n"
                           f"print('69.4444', flush=True)", child=child))
        run = processes.run_program("Pellicot", path, [], 30)
        pids = read_pids(self.pid_file) + read_pids(grandchild_file)
        for pid in pids:
            self.addCleanup(kill_if_running, pid)
        self.assertEqual((run.exit_status, run.problem, run.stdout), (0, None, b"69.4444\n"))
        self.assertEqual([pid for pid in pids if running(pid)], [],
                         "the program, its child or the child's child outlived its run")

    def test_a_leftover_started_in_the_programs_own_clock_tick_is_stopped(self):
        # A shell forks within a millisecond or two of its start, inside the 10 ms tick
        # in which the program started on most runs; the run is tried until one is.
        stats = self.pid_file
        path = os.path.join(self.directory, "Pellicot")
        with open(path, "w", encoding="ascii") as file:
            file.write(f"#!/bin/sh\n"
                       f"setsid sleep 60 &\n"
                       f"cat /proc/$$/stat /proc/$!/stat > {stats}.partial\n"
                       f"mv {stats}.partial {stats}\n"
                       f"echo 69.4444\n")
        os.chmod(path, 0o755)
        same_tick = False
        for _ in range(20):
            run = processes.run_program("Pellicot", path, [], 30)
            with open(stats, encoding="ascii") as file:
                lines = file.read().splitlines()
            os.unlink(stats)
            child = int(lines[1].split()[0])
            program_ticks, child_ticks = (int(line.rpartition(")")[2].split()[19]) for line in lines)
            self.addCleanup(kill_if_running, child)
            self.assertEqual((run.exit_status, run.problem, run.stdout), (0, None, b"69.4444\n"))
            self.assertEqual(wait_until_gone([child]), [],
                             f"the child left by the program outlived its run (started "
                             f"{child_ticks - program_ticks} ticks after the program)")
            if child_ticks == program_ticks:
                same_tick = True
                break
        self.assertTrue(same_tick, "in 20 runs the program never left its child within its "
                                   "own clock tick, so the case was not tried")

    def test_an_interruption_while_the_readers_start_still_stops_the_program(self):
        started = []

        def popen(*arguments, **options):
            started.append(real_popen(*arguments, **options))
            self.addCleanup(kill_if_running, started[-1].pid)
            return started[-1]

        def interrupted(_thread):
            raise processes.Interrupted(signal.SIGINT)

        real_popen = subprocess.Popen
        path = write_program(self.directory, "Pellicot", "time.sleep(60)")
        with mock.patch.object(subprocess, "Popen", popen), \
                mock.patch.object(threading.Thread, "start", interrupted):
            with self.assertRaises(processes.Interrupted):
                processes.run_program("Pellicot", path, [], 60)
        self.assertIsNotNone(started[0].returncode, "the program was left running")
        self.assertEqual(wait_until_gone([started[0].pid]), [])


class StoppingTheTool(unittest.TestCase):
    def test_a_signal_waits_for_a_held_part_and_then_stops_the_tool(self):
        steps = []
        before = signal.getsignal(signal.SIGINT)
        with processes.stopping_on_signals() as signals:
            with self.assertRaises(processes.Interrupted) as stop:
                with processes.held(signals):
                    os.kill(os.getpid(), signal.SIGTERM)
                    steps.append("saved")
                    # A second signal while the tool is ending changes nothing.
                    os.kill(os.getpid(), signal.SIGINT)
                    steps.append("saved whole")
        self.assertEqual(steps, ["saved", "saved whole"])
        self.assertEqual((stop.exception.name, stop.exception.exit_status()), ("SIGTERM", 143))
        self.assertIs(signal.getsignal(signal.SIGINT), before)


    @unittest.skipUnless(hasattr(signal, "SIGHUP"), "no hang-up signal here")
    def test_a_signal_once_everything_is_done_is_named_and_ends_as_signals_do(self):
        completed = subprocess.run(
            [sys.executable, "-B", "-c",
             "import os, signal, sys, time, processes\n"
             "processes.ending_quietly_after_the_end(lambda text: print(text, file=sys.stderr))\n"
             "os.kill(os.getpid(), signal.SIGTERM)\n"
             "time.sleep(30)\n"],
            cwd=os.path.dirname(os.path.abspath(__file__)), preexec_fn=as_from_a_terminal,
            capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual((completed.returncode, completed.stderr),
                         (143, "SIGTERM came once everything was done; nothing was cut short\n"))

    def test_a_signal_ignored_at_start_stays_ignored(self):
        # As under nohup: the tool goes on when the terminal closes.
        before = signal.signal(signal.SIGHUP, signal.SIG_IGN)
        self.addCleanup(signal.signal, signal.SIGHUP, before)
        with processes.stopping_on_signals():
            os.kill(os.getpid(), signal.SIGHUP)
            time.sleep(0.01)
        self.assertIs(signal.getsignal(signal.SIGHUP), signal.SIG_IGN)

if __name__ == "__main__":
    unittest.main()
