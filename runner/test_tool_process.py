"""The tool as a process: its progress line, its standard output, a full disk and signals."""
import json
import os
import signal
import struct
import sys
import time
import unittest

import programs
from fixtures.made_up import result_of
from fixtures.processes import (as_from_a_terminal, kill_if_running, leaving_a_child, read_pids,
                                wait_until_gone)
from fixtures.stand_ins import write_program
from fixtures.tesselot_output import RECORDED_ROWS, csv, recorded_pairs
from fixtures.whole_run import StandInRun, Terminal, pellicot_output_for_this_machine, saved_run
from results import storage


class ToolProcess(StandInRun):
    def test_progress_on_a_terminal_updates_one_line(self):
        terminal = Terminal()
        status, _, _ = self.measure(*self.stand_ins(), "--strides", "64", "--repeat", "2",
                                    stderr=terminal)
        self.assertEqual(status, 0)
        shown = terminal.getvalue()
        self.assertNotIn("\n", shown)
        self.assertIn("[9/12] Quarnel, latency at stride 64 B, run 2 of 2;", shown)
        self.assertIn("s to go", shown)
        self.assertTrue(shown.endswith("\r"), "the last progress line is wiped")

    @unittest.skipUnless(hasattr(os, "openpty"), "sizes a pseudo-terminal")
    def test_progress_is_as_wide_as_the_terminal_of_standard_error(self):
        import fcntl
        import termios
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 30, 0, 0))

        class NarrowTerminal(Terminal):
            def fileno(self):
                return slave

        terminal = NarrowTerminal()
        status, _, _ = self.measure(*self.stand_ins(), "--strides", "64", "--repeat", "1",
                                    stderr=terminal)
        self.assertEqual(status, 0)
        shown = [part for part in terminal.getvalue().split("\r") if part.strip()]
        self.assertTrue(shown)
        self.assertEqual([part for part in shown if len(part) > 29], [])

    def test_a_closed_standard_output_ends_the_tool_quietly_with_the_run_saved(self):
        saved = os.path.join(self.directory, "run.json")
        tool = self.tool(*self.stand_ins(pellicot=[pellicot_output_for_this_machine()]),
                         "--strides", "64", "--repeat", "1", "--quiet", "--json", saved)
        tool.stdout.close()
        _, errors = tool.communicate(timeout=120)
        self.assertEqual((tool.returncode, errors), (0, f"Saved the run in {saved}.\n"))
        self.assertFalse(storage.load_run(saved, programs.ALL)["interrupted"])

    def test_the_run_goes_to_standard_output_by_dash_never_by_its_device_name(self):
        log = os.path.join(self.directory, "log.txt")
        with open(log, "w", encoding="utf-8") as file:
            file.write("precious\n")
        link = os.path.join(self.directory, "out.json")
        os.symlink("/dev/stdout", link)
        # As `--json /dev/stdout >> log.txt`: the name resolves to log.txt itself.
        for name, refusal in [("/dev/stdout", "lies under /dev"), (link, "lies under /dev")]:
            with self.subTest(name=name), open(log, "a", encoding="utf-8") as appended:
                tool = self.tool(*self.stand_ins(), "--quiet", "--json", name, stdout=appended)
                _, errors = tool.communicate(timeout=120)
                self.assertEqual(tool.returncode, 2, errors)
                self.assertIn(f"--json {name}: {refusal}", errors)
                with open(log, encoding="utf-8") as file:
                    self.assertEqual(file.read(), "precious\n")
                self.assertEqual(self.logged_calls(), [])

        status, saved, table = self.measure(*self.stand_ins(), "--strides", "64", "--repeat",
                                            "1", "--quiet", "--json", "-")
        self.assertEqual(status, 0, table)
        self.assertIn("All measurements succeeded.", table)
        copy = saved_run(os.path.join(self.directory, "copy.json"), json.loads(saved))
        self.assertEqual(storage.load_run(copy, programs.ALL)["settings"]["repeat"], 1)

    @unittest.skipUnless(hasattr(os, "fork"), "sets a file size limit for the tool alone")
    def test_a_full_disk_leaves_the_earlier_run_whole(self):
        import resource
        earlier = os.path.join(self.directory, "earlier.json")
        with open(earlier, "w", encoding="utf-8") as file:
            json.dump(result_of(), file, default=storage.saved_form)
        with open(earlier, encoding="utf-8") as file:
            content = file.read()
        # Room for the earlier run, not for a new one (as with ulimit -f 1).
        limit = 1024
        self.assertLess(len(content), limit)
        tool = self.tool(*self.stand_ins(pellicot=[pellicot_output_for_this_machine()]),
                         "--strides", "64", "--repeat", "1", "--quiet",
                         "--compare", earlier, "--json", earlier,
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE,
                                                               (limit, limit)))
        table, errors = tool.communicate(timeout=120)
        self.assertEqual(tool.returncode, 2, errors)
        self.assertEqual(errors, f"suite_measure: cannot save {earlier}: File too large; "
                                 f"the file is as it was\n")
        self.assertIn(f"change of each median against {earlier}:", table)
        with open(earlier, encoding="utf-8") as file:
            self.assertEqual(file.read(), content)
        self.assertEqual([name for name in os.listdir(self.directory) if "partial" in name], [])

    @unittest.skipUnless(sys.platform.startswith("linux"), "reads /proc")
    def test_a_signal_stops_the_program_and_what_it_started_and_keeps_what_was_measured(self):
        cases = [(signal.SIGINT, 130, "to the tool's process group, as Ctrl-C"),
                 (signal.SIGTERM, 143, "to the tool, as timeout"),
                 (signal.SIGHUP, 129, "to the tool, as a closed SSH session")]
        for number, status, how in cases:
            with self.subTest(how=how):
                pid_file = os.path.join(self.directory, f"pids-{number}")
                saved = os.path.join(self.directory, f"run-{number}.json")
                arguments = self.stand_ins()
                hanging = os.path.join(self.directory, f"hanging-{number}")
                os.mkdir(hanging)
                arguments[arguments.index("--pellicot") + 1] = write_program(
                    hanging, "Pellicot", leaving_a_child(pid_file, "time.sleep(60)"))
                tool = self.tool(*arguments, "--strides", "64", "--repeat", "2", "--json", saved,
                                 start_new_session=True, preexec_fn=as_from_a_terminal)
                self.addCleanup(tool.wait)
                self.addCleanup(kill_if_running, tool.pid)
                for _ in range(600):
                    if os.path.exists(pid_file) or tool.poll() is not None:
                        break
                    time.sleep(0.1)
                pids = read_pids(pid_file)
                for pid in pids:
                    self.addCleanup(kill_if_running, pid)
                if how.startswith("to the tool's process group"):
                    os.killpg(tool.pid, number)
                else:
                    tool.send_signal(number)
                table, errors = tool.communicate(timeout=60)
                self.assertEqual(tool.returncode, status, errors)
                self.assertEqual(table, "")
                self.assertEqual(errors.splitlines()[-1],
                                 f"suite_measure: interrupted by {signal.Signals(number).name} "
                                 f"after 1 of 12 program runs; what was measured is saved in "
                                 f"{saved}, marked as interrupted")
                self.assertEqual(wait_until_gone(pids), [])
                result = storage.load_run(saved, programs.ALL)
                self.assertTrue(result["interrupted"])
                by_key = {m.key: m for m in result["measurements"]}
                self.assertEqual([r.value for r in by_key["write_bandwidth"].repeats],
                                 [38641])
                self.assertEqual((by_key["write_bandwidth"].status,
                                  by_key["latency_64"].status), ("interrupted", "interrupted"))
        status, table, _ = self.measure(*self.stand_ins(), "--strides", "64", "--repeat", "1",
                                        "--compare", saved)
        self.assertEqual(status, 0)
        self.assertIn("  The runs have different numbers of repeats", table)
        self.assertIn(f"  {saved} was interrupted; missing or incomplete: Write bandwidth "
                      "(1 of 2 runs), Read bandwidth (1 of 2 runs)", table)

    def test_the_matrix_rows_printed_before_a_signal_are_kept(self):
        saved = os.path.join(self.directory, "run.json")
        printed = os.path.join(self.directory, "printed")
        # Four whole rows, then half of the fifth, and on for as long as a big machine takes.
        body = (f"sys.stdout.write({csv(RECORDED_ROWS[:4]).decode() + RECORDED_ROWS[4][:5]!r})\n"
                f"sys.stdout.flush()\n"
                f"open({printed!r}, 'w').close()\n"
                f"time.sleep(60)")
        tesselot = write_program(self.directory, "Tesselot", body)
        tool = self.tool(*self.stand_ins(), "--tesselot", tesselot, "--matrix", "--quiet",
                         "--json", saved)
        self.addCleanup(tool.wait)
        self.addCleanup(kill_if_running, tool.pid)
        for _ in range(600):
            if os.path.exists(printed) or tool.poll() is not None:
                break
            time.sleep(0.1)
        tool.send_signal(signal.SIGTERM)
        _, errors = tool.communicate(timeout=60)
        self.assertEqual(tool.returncode, 143, errors)
        self.assertIn(f"what was measured is saved in {saved}, marked as interrupted", errors)
        result = storage.load_run(saved, programs.ALL)
        self.assertTrue(result["matrix"]["interrupted"])
        self.assertEqual(result["matrix"]["pairs"], recorded_pairs()[:4])
        summaries = [m for m in result["measurements"] if m.key.startswith("matrix_")]
        self.assertEqual({m.status for m in summaries}, {"interrupted"})


if __name__ == "__main__":
    unittest.main()
