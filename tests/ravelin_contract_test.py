"""Ravelin's output contract: a CSV header, then one row per mix and working-set size in
the order run (each mix's sizes ascending, the mixes as given) with the workers and the
bandwidth in whole MiB/s, ended `,disturbed,S` where a worker never had its processor to
itself in the point's window, every line with the platform's line end; progress on standard
error unless --quiet; exit status 2 for a bad argument and 1 for memory that cannot be
had, with a message on standard error and nothing on standard output."""
import os
import re
import unittest

import contract

HEADER, ROW = contract.declared_csv("Ravelin")
# The sizes of --from 4096 --to 16384 at two points per octave, in whole 64-byte lines.
SMALL_SWEEP = [4096, 5760, 8192, 11584, 16384]
ALL_MIXES = ["read", "write", "nt-write", "copy", "triad", "3:1", "2:1", "1:1"]


def rows_of(test, status, out, err):
    """The rows of a successful run as (mix, bytes, workers, MiB/s), in the order printed;
    no point of a real run moves nothing."""
    parsed = []
    for fields in contract.csv_rows(test, status, out, err, HEADER, ROW):
        test.assertGreater(int(fields[4]), 0, fields[0])
        parsed.append((fields[1], int(fields[2]), int(fields[3]), int(fields[4])))
    return parsed


def usable_processors():
    return sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else [0]


class RavelinContract(unittest.TestCase):
    def test_each_mix_sweeps_its_sizes_in_the_order_given(self):
        status, out, err = contract.run("--processors", "0", "--from", "4096", "--to", "16384",
                                        "--mix", "nt-write,read", "--quiet")
        rows = rows_of(self, status, out, err)
        self.assertEqual([(mix, size) for mix, size, _, _ in rows],
                         [("nt-write", size) for size in SMALL_SWEEP] + [("read", size) for size in SMALL_SWEEP])
        self.assertEqual({workers for _, _, workers, _ in rows}, {1})
        self.assertEqual(err, b"")

    def test_every_mix_runs_on_every_listed_processor_with_progress(self):
        processors = usable_processors()[:2]
        listed = ",".join(map(str, processors))
        status, out, err = contract.run("--processors", listed, "--from", "512", "--to", "512",
                                        "--mix", ",".join(ALL_MIXES))
        rows = rows_of(self, status, out, err)
        self.assertEqual([(mix, size, workers) for mix, size, workers, _ in rows],
                         [(mix, 512, len(processors)) for mix in ALL_MIXES])
        progress = err.decode("ascii")
        self.assertRegex(progress, rf"^Ravelin: {len(processors)} workers, 1 working sets from 512 to 512 bytes each, "
                                   r"mixes read,write,nt-write,copy,triad,3:1,2:1,1:1: 8 points")
        self.assertIn("(8 of 8)", progress)

    def test_the_default_run_sweeps_the_default_mixes_from_4_kib_on_every_processor(self):
        rows = rows_of(self, *contract.run("--quiet"))
        mixes = [mix for mix, _, _, _ in rows]
        self.assertEqual(sorted(set(mixes), key=mixes.index), ["read", "write", "copy"])
        read_sizes = [size for mix, size, _, _ in rows if mix == "read"]
        self.assertEqual(read_sizes[:2], [4096, 5760])
        self.assertEqual(read_sizes, sorted(set(read_sizes)))
        self.assertGreaterEqual(read_sizes[-1], 64 << 20)
        self.assertEqual({workers for _, _, workers, _ in rows}, {len(usable_processors())})

    def test_a_point_beside_another_program_on_a_workers_processor_is_marked_disturbed(self):
        if contract.is_windows_build():
            self.skipTest("Wine keeps no count of a thread's run time")
        if len(usable_processors()) < 2:
            self.skipTest("needs a processor for a worker that runs clean")
        # The busy processor's worker the second: the point's share is its least worker's.
        quiet, processor = usable_processors()[-2:]
        arguments = ["--processors", f"{quiet},{processor}", "--from", "4096", "--to", "8192",
                     "--steps-per-octave", "1", "--mix", "read"]
        with contract.spinning_on(processor):
            status, out, err = contract.run(*arguments, "--quiet")
            _, _, loud_err = contract.run(*arguments)
        self.assertEqual([(mix, size) for mix, size, _, _ in rows_of(self, status, out, err)],
                         [("read", 4096), ("read", 8192)])
        self.assertEqual(err, b"")
        contract.assert_every_row_disturbed(self, out, ROW, 5)
        # Each point names its least worker; other work on a busy machine may take the quiet
        # processor at one point, but the spinner holds the busy one through both.
        named = re.findall(r"at the read point of (\d+) bytes each the worker on logical processor (\d+) "
                           r"ran at most [0-9]+% of its window in 4 tries", loud_err.decode("ascii"))
        self.assertEqual([size for size, _ in named], ["4096", "8192"], loud_err)
        self.assertLessEqual({int(worker) for _, worker in named}, {quiet, processor}, loud_err)
        self.assertIn(str(processor), [worker for _, worker in named], loud_err)

    def test_a_bad_argument_is_refused_before_anything_is_measured(self):
        cases = [["--bogus"], ["--from"], ["--from", "4k"], ["--from", "511"], ["--to", "-1"],
                 ["--from", "8192", "--to", "4096"], ["--steps-per-octave", "0"], ["--mix", "load"],
                 ["--mix", "read,read"], ["--mix", ""], ["--processors", "x"], ["--processors", "65536"],
                 ["--processors", "1-0"], ["4096"]]
        contract.assert_each_refused(self, cases, "Ravelin")

    @unittest.skipUnless(hasattr(os, "sched_setaffinity") and len(usable_processors()) >= 2,
                         "needs two processors to keep one from the program")
    def test_a_processor_outside_the_affinity_is_refused(self):
        first, second = usable_processors()[:2]
        status, out, err = contract.run("--processors", str(first), "--to", "8192",
                                        preexec_fn=lambda: os.sched_setaffinity(0, {second}), timeout=60)
        self.assertEqual(status, 2, err)
        self.assertEqual(out, b"")
        self.assertIn(f"logical processor {first} is not one this process may run on".encode(), err)

    def test_memory_that_cannot_be_had_is_reported_before_anything_is_printed(self):
        largest = str(256 << 30)
        status, out, err = contract.run("--processors", "0", "--from", largest, "--to", largest, timeout=60)
        self.assertEqual(status, 1, err)
        self.assertEqual(out, b"")
        self.assertRegex(err, rb"^Ravelin: the 1 workers' " + largest.encode() + rb"-byte working sets need [0-9]+ bytes")


# A short run and its check, which the Windows archive's test makes from the unpacked folder.
SHORT_RUN = (("--processors", "0", "--to", "65536", "--quiet"), rows_of)


if __name__ == "__main__":
    contract.main()
