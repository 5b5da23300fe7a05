"""Every run kept in the results folder: saved by default, compared with the machine's
run before, found again by `latest`, `previous` and a host's name, listed by `history`,
and a folder that cannot take a run or holds what no run of the tool is."""
import contextlib
import datetime
import io
import json
import os
import platform
import shutil
import subprocess
import tempfile
import unittest

import suite_measure
from programs import torvane
from fixtures.libraries import needs_library
from fixtures.made_up import measurement, result_of
from fixtures.stand_ins import write_program
from fixtures.whole_run import MACHINE, StandInRun, pellicot_output_for_this_machine
from results import kept_runs

HOST = kept_runs.host_in_name(platform.node())


def folder_state(folder):
    """Every name under a folder with its kind, size and content's time, links unfollowed."""
    state = {}
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(parent, name)
            status = os.lstat(path)
            state[os.path.relpath(path, folder)] = (status.st_mode, status.st_size, status.st_mtime_ns)
    return state


def names_for_the_next_minute(host=HOST):
    """The file names a run of `host` started within the next minute may take first."""
    now = datetime.datetime.now(datetime.timezone.utc)
    return [kept_runs.file_name(host, (now + datetime.timedelta(seconds=s)).strftime("%Y%m%dT%H%M%SZ"), 1)
            for s in range(-1, 60)]


class KeptRuns(StandInRun):
    def run_tool(self, *arguments):
        stdout, stderr = io.StringIO(), io.StringIO()
        status = suite_measure.main(list(arguments), stdout=stdout, stderr=stderr)
        return status, stdout.getvalue(), stderr.getvalue()

    def test_two_runs_are_kept_compared_found_again_and_listed(self):
        arguments = (*self.stand_ins(), "--repeat", "2", "--strides", "64", "--quiet")
        status, first_table, progress = self.measure(*arguments, keep=True)
        self.assertEqual(status, 0, progress)
        first = sorted(os.listdir(self.results))
        self.assertEqual(len(first), 1)
        self.assertEqual(progress, f"Saved the run in {os.path.join(self.results, first[0])}.\n")
        self.assertNotIn("side by side", first_table)

        status, table, progress = self.measure(*arguments, machine=dict(MACHINE, os="Debian 13"),
                                               keep=True)
        self.assertEqual(status, 0, progress)
        files = sorted(os.listdir(self.results))
        self.assertEqual(len(files), 2)
        second = next(name for name in files if name not in first)
        # Both are this host's, the later one saved in the same second or after.
        self.assertRegex(second, rf"^{HOST}_\d{{8}}T\d{{6}}Z(-2)?\.json$")
        self.assertIn(f"2 runs side by side: median (min..max) of each, and the change of each "
                      f"median against {first[0]}:", table)
        self.assertIn(f"  os: Debian GNU/Linux 12 (bookworm) in {first[0]}, Debian 13 in this run", table)
        with open(os.path.join(self.results, second), encoding="utf-8") as file:
            self.assertEqual(json.load(file)["comparison"]["baseline"], first[0])

        for names, labels in ((["previous", "latest"], first + [second]),
                              ([HOST, "previous"], [second] + first)):
            with self.subTest(names=names):
                status, text, errors = self.run_tool("compare", *names)
                self.assertEqual(status, 0, errors)
                self.assertIn(f"  [1] {labels[0]}: measured", text)
                self.assertIn(f"  [2] {labels[1]}: measured", text)

        status, shown, errors = self.run_tool("show", "previous")
        self.assertEqual(status, 0, errors)
        self.assertIn("Debian GNU/Linux 12 (bookworm)", shown)

        status, listing, errors = self.run_tool("history")
        self.assertEqual(status, 0, errors)
        lines = listing.splitlines()
        self.assertEqual(lines[0], f"2 saved runs in {self.results}:")
        self.assertRegex(lines[1], r"^Saved \(UTC\)\s+Host\s+Read bandwidth \(MiB/s\)\s+Write bandwidth")
        self.assertEqual([line.split()[2] for line in lines[2:4]], [HOST, HOST])
        self.assertRegex(lines[2], r"\s40000\s+38641\s+95\.00\s+69\.44$")
        self.assertTrue(lines[3].endswith("os Debian GNU/Linux 12 (bookworm) -> Debian 13"), lines[3])

        before = folder_state(self.results)
        status, _, progress = self.measure(*arguments, "--no-save", keep=True)
        self.assertEqual((status, progress), (0, ""))
        self.assertEqual(folder_state(self.results), before)

    def test_compare_chooses_another_run_and_no_compare_none(self):
        arguments = (*self.stand_ins(), "--repeat", "1", "--strides", "64", "--quiet")
        self.assertEqual(self.measure(*arguments, keep=True)[0], 0)
        other = os.path.join(self.directory, "other.json")
        # --json writes its file besides the one kept.
        self.assertEqual(self.measure(*arguments, "--json", other, keep=True)[0], 0)
        self.assertTrue(os.path.isfile(other))
        self.assertEqual(len(os.listdir(self.results)), 2)
        cases = [(("--compare", other), "against other.json"), (("--no-compare",), None)]
        for chosen, said in cases:
            with self.subTest(chosen=chosen):
                status, table, _ = self.measure(*arguments, *chosen, keep=True)
                self.assertEqual(status, 0)
                self.assertEqual("side by side" in table, said is not None)
                if said:
                    self.assertIn(said, table.replace(self.directory + "/", ""))

    def test_an_interrupted_run_is_kept_marked_and_no_run_after_it_compares_with_it(self):
        arguments = list(self.stand_ins())
        stopping = os.path.join(self.directory, "stopping")
        os.mkdir(stopping)
        arguments[arguments.index("--pellicot") + 1] = write_program(
            stopping, "Pellicot", "import signal\nos.kill(os.getppid(), signal.SIGTERM)\ntime.sleep(30)")
        tool = self.tool(*arguments, "--strides", "64", "--repeat", "1", keep=True)
        _, errors = tool.communicate(timeout=120)
        self.assertEqual(tool.returncode, 143, errors)
        kept, = os.listdir(self.results)
        self.assertTrue(errors.endswith(f"what was measured is saved in {os.path.join(self.results, kept)}, "
                                        f"marked as interrupted\n"), errors)

        # This machine as the tool describes it, as the interrupted run had it.
        tool = self.tool(*self.stand_ins(pellicot=[pellicot_output_for_this_machine()]),
                         "--strides", "64", "--repeat", "1", "--quiet", keep=True)
        table, progress = tool.communicate(timeout=120)
        self.assertEqual(tool.returncode, 0, progress)
        self.assertNotIn("side by side", table)
        self.assertIn(f"not compared with {kept}: it was interrupted", progress)

    def test_a_run_of_another_processor_memory_or_kernel_is_not_compared_and_said_so(self):
        arguments = (*self.stand_ins(), "--repeat", "1", "--strides", "64", "--quiet")
        self.assertEqual(self.measure(*arguments, keep=True)[0], 0)
        status, table, progress = self.measure(*arguments, machine=dict(MACHINE, kernel="6.12.0"),
                                               keep=True)
        self.assertEqual(status, 0, progress)
        self.assertNotIn("side by side", table)
        self.assertIn("a run of another machine of this name: kernel 6.1.0 then, 6.12.0 now", progress)

    def test_names_that_are_no_saved_run(self):
        cases = [
            (["latest", "previous"], "latest: "),
            (["no-such-host", "other-host"], "cannot read no-such-host: No such file or directory"),
        ]
        os.makedirs(self.results)
        for names, said in cases:
            with self.subTest(names=names):
                status, _, errors = self.run_tool("compare", *names)
                self.assertEqual(status, 2)
                self.assertIn(said, errors)
        status, _, errors = self.run_tool("history")
        self.assertEqual((status, errors), (2, f"suite_measure: {self.results} holds no saved run\n"))


class History(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        for host, started, reads in (("alpha", "2027-01-04T08:00:00+00:00", (40000, 41000, 42000)),
                                     ("beta", "2027-01-04T09:00:00+01:00", (30000, 31000, 32000)),
                                     ("alpha", "2027-01-04T10:00:00+00:00", (38000, 39000, 40000))):
            run = result_of(measurement(torvane.bandwidth_measurement, ("Read",), *reads))
            run["started"] = started
            run["machine"] = dict(run["machine"], hostname=host)
            kept_runs.save_kept(run, self.folder)

    def history(self, *arguments):
        stdout, stderr = io.StringIO(), io.StringIO()
        status = suite_measure.main(["history", "--results-dir", self.folder, *arguments],
                                    stdout=stdout, stderr=stderr)
        return status, stdout.getvalue(), stderr.getvalue()

    def test_a_hosts_runs_and_one_row_over_time(self):
        first, beta, later = ("41000 (40000..42000) MiB/s", "31000 (30000..32000) MiB/s",
                              "39000 (38000..40000) MiB/s")
        cases = [
            # (arguments, the lines' times and hosts, the row's figures)
            ((), ["2027-01-04 08:00:00 alpha", "2027-01-04 08:00:00 beta",
                  "2027-01-04 10:00:00 alpha"], [first, beta, later]),
            (("alpha",), ["2027-01-04 08:00:00 alpha", "2027-01-04 10:00:00 alpha"], [first, later]),
        ]
        for arguments, starts, figures in cases:
            with self.subTest(arguments=arguments):
                status, listing, errors = self.history(*arguments, "--row", "read_bandwidth")
                self.assertEqual(status, 0, errors)
                table, over_time = listing.split("\nRead bandwidth over time:\n")
                self.assertEqual([" ".join(line.split()[:3]) for line in table.splitlines()[2:]], starts)
                self.assertEqual([line.split("  ")[-1].strip() for line in over_time.splitlines()[1:]],
                                 figures)

    def test_what_history_refuses(self):
        cases = [
            (("--row", "no_such_row"), f"no run in {self.folder} has the row no_such_row"),
            (("gamma",), f"{self.folder} holds no saved run of gamma"),
            (("--plot", os.path.join(self.folder, "row.png")), "--plot draws the row that --row names"),
        ]
        for arguments, said in cases:
            with self.subTest(arguments=arguments):
                self.assertEqual(self.history(*arguments), (2, "", f"suite_measure: {said}\n"))

    @needs_library("matplotlib")
    def test_the_row_is_drawn_over_time(self):
        picture = os.path.join(self.folder, "row.png")
        status, _, errors = self.history("--row", "read_bandwidth", "--plot", picture)
        self.assertEqual((status, errors), (0, f"Drew the picture in {picture}.\n"))
        with open(picture, "rb") as file:
            self.assertEqual(file.read(8), b"\x89PNG\r\n\x1a\n")


class BadResultsFolders(StandInRun):
    """A results folder that cannot take the run, or that holds what is no run of the
    tool: the run is shown all the same, and nothing outside the folder is touched."""
    def setUp(self):
        super().setUp()
        self.outside = os.path.join(self.directory, "outside")
        os.makedirs(self.outside)
        self.target = os.path.join(self.outside, "precious.json")
        with open(self.target, "w", encoding="utf-8") as file:
            file.write("{}\n")

    def measured(self, folder):
        before = folder_state(self.outside)
        status, table, progress = self.measure(*self.stand_ins(), "--repeat", "1", "--strides", "64",
                                               "--quiet", "--results-dir", folder, keep=True)
        self.assertIn("Write bandwidth", table)
        self.assertEqual(folder_state(self.outside), before)
        return status, table, progress

    @contextlib.contextmanager
    def mounted(self, options):
        """A small tmpfs of its own (root only)."""
        folder = tempfile.mkdtemp(dir=self.directory)
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder], check=True)
        try:
            yield folder
        finally:
            subprocess.run(["umount", folder], check=True)

    def test_a_folder_that_cannot_take_the_run_fails_to_save_with_status_2(self):
        a_file = os.path.join(self.directory, "a-file")
        with open(a_file, "w", encoding="utf-8") as file:
            file.write("not a folder\n")
        cases = [
            (a_file, "it is not a folder"),
            (os.path.join(self.directory, "missing", "results"), "No such file or directory"),
        ]
        for folder, said in cases:
            with self.subTest(folder=folder):
                status, _, progress = self.measured(folder)
                self.assertEqual(status, 2)
                self.assertEqual(progress, f"suite_measure: cannot save the run in {folder}: {said}; "
                                           f"nothing of it is kept there\n")
        self.assertFalse(os.path.exists(os.path.join(self.directory, "missing")))

    def test_an_unwritable_or_full_folder_fails_to_save_and_keeps_nothing(self):
        for options, said in (("ro,size=1m", "Read-only file system"),
                              ("size=8k", "No space left on device")):
            with self.subTest(options=options), self.mounted(options) as folder:
                if "size=8k" in options:
                    with open(os.path.join(folder, "filler"), "wb") as file, \
                            contextlib.suppress(OSError):
                        file.write(b"x" * (1 << 20))
                before = folder_state(folder)
                status, _, progress = self.measured(folder)
                self.assertEqual(status, 2)
                self.assertIn(f"cannot save the run in {folder}: {said}", progress)
                self.assertEqual(folder_state(folder), before)

    def test_hostile_files_in_the_folder_are_neither_followed_nor_read(self):
        folder = os.path.join(self.directory, "results")
        os.makedirs(folder)
        # Every name the run could take first is a link out; the newest name of the
        # host a huge file; a run's name with a newline in it; a folder named as a run.
        for name in names_for_the_next_minute():
            os.symlink(self.target, os.path.join(folder, name))
        huge = os.path.join(folder, kept_runs.file_name(HOST, "20270101T000000Z", 1))
        with open(huge, "wb") as file:
            file.truncate(1 << 30)
        os.symlink(self.target, os.path.join(folder, kept_runs.file_name(HOST, "20270101T000001Z", 1)))
        with open(os.path.join(folder, f"{HOST}\n_20270101T000002Z.json"), "w", encoding="utf-8") as file:
            file.write("{}\n")
        os.makedirs(os.path.join(folder, kept_runs.file_name(HOST, "20270101T000003Z", 1)))

        status, table, progress = self.measured(folder)
        self.assertEqual(status, 0, progress)
        self.assertNotIn("side by side", table)
        saved = progress.splitlines()[-1]
        self.assertRegex(saved, rf"^Saved the run in {folder}/{HOST}_\d{{8}}T\d{{6}}Z-2\.json\.$")
        self.assertIn(f"not compared with {os.path.basename(huge)}: cannot read {huge}: it holds "
                      f"{1 << 30} bytes", progress)
        self.assertFalse([name for name in os.listdir(folder) if name.endswith(".partial")])

        status, listing, errors = self.history(folder)
        self.assertEqual(status, 0, errors)
        self.assertEqual(listing.splitlines()[0], f"2 saved runs in {folder}:")
        self.assertIn("not read: cannot read", listing)

    def history(self, folder):
        stdout, stderr = io.StringIO(), io.StringIO()
        status = suite_measure.main(["history", "--results-dir", folder], stdout=stdout, stderr=stderr)
        return status, stdout.getvalue(), stderr.getvalue()


if __name__ == "__main__":
    unittest.main()
