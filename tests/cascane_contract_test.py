"""Cascane's output contract: a CSV header, then one row per working-set size in
ascending order with the nanoseconds per load (of one walk, or of several at once) to two decimals and the pages the set
lay on (and, for a walk that never had its processor to itself, its mark), every line
with the platform's line end; exit status 2 for a bad argument and
1 for memory that cannot be had, with a message on standard error and nothing on
standard output. With --memory-node, the header and each row end, before any mark, in
the share of the set's pages on that node; a node that does not exist or has no memory
is refused with status 2."""
import os
import re
import unittest

import contract
import sysfs_fixture

HEADER, ROW = contract.declared_csv("Cascane")
# Under --memory-node: a column more, before the disturbed end.
MEMORY_NODE_END = contract.declared("Cascane")["output"]["memory_node_end"]
MEMORY_NODE_HEADER = HEADER + MEMORY_NODE_END["csv_header"]
MEMORY_NODE_ROW = re.compile(ROW.pattern.removesuffix(contract.DISTURBED) + MEMORY_NODE_END["csv_row"] +
                             contract.DISTURBED)
# The sizes of --from 4096 --to 65536 at two points per octave, in whole 64-byte lines.
SMALL_SWEEP = [4096, 5760, 8192, 11584, 16384, 23168, 32768, 46336, 65536]


def sweep_rows(test, status, out, err, on_node=False):
    """The rows of a successful run as (bytes, ns, pages), ascending by size; `on_node`:
    of a run under --memory-node, as (bytes, ns, pages, the share of pages on the node)."""
    parsed = []
    for fields in contract.csv_rows(test, status, out, err, *((MEMORY_NODE_HEADER, MEMORY_NODE_ROW) if on_node
                                                                else (HEADER, ROW))):
        row = fields[0]
        size, ns, pages = int(fields[1]), float(fields[2]), fields[3]
        test.assertEqual(size % 64, 0, row)
        test.assertGreater(ns, 0, row)
        if on_node:
            test.assertLessEqual(float(fields[4]), 1, row)
        parsed.append((size, ns, pages, float(fields[4])) if on_node else (size, ns, pages))
    sizes = [size for size, *_ in parsed]
    test.assertEqual(sizes, sorted(set(sizes)))
    return parsed


class CascaneContract(unittest.TestCase):
    def test_a_small_sweep_in_whole_lines_on_small_pages(self):
        status, out, err = contract.run("--from", "4096", "--to", "65536", "--quiet")
        rows = sweep_rows(self, status, out, err)
        self.assertEqual([size for size, _, _ in rows], SMALL_SWEEP)
        self.assertEqual({pages for _, _, pages in rows}, {"small"})
        self.assertEqual(err, b"")

    def test_progress_and_the_pages_granted_go_to_standard_error(self):
        status, out, err = contract.run("--from", "64", "--to", "200", "--steps-per-octave", "1",
                                        "--pages", "huge", "--processor", "0")
        rows = sweep_rows(self, status, out, err)
        self.assertEqual([size for size, _, _ in rows], [64, 128, 192])
        # One allocation holds every set: its page size is every row's.
        self.assertEqual(len({pages for _, _, pages in rows}), 1)
        self.assertRegex(err.decode("ascii"), r"^Cascane: 3 working sets from 64 to 192 bytes on logical processor 0, ")
        self.assertIn(b"3 of 3", err)
        if rows[0][2] == "small":
            self.assertIn(b"small pages: ", err, "a refusal of huge pages is said, never silent")

    def test_a_walk_beside_another_program_on_its_processor_is_marked_disturbed(self):
        if contract.is_windows_build():
            self.skipTest("Wine keeps no count of a thread's run time")
        processor = max(os.sched_getaffinity(0))
        arguments = ["--processor", processor, "--from", "16384", "--to", "32768", "--steps-per-octave", "1"]
        with contract.spinning_on(processor):
            status, out, err = contract.run(*arguments, "--quiet")
            _, _, loud_err = contract.run(*arguments)
        self.assertEqual([size for size, _, _ in sweep_rows(self, status, out, err)], [16384, 32768])
        self.assertEqual(err, b"")
        contract.assert_every_row_disturbed(self, out, ROW, 4)
        self.assertRegex(loud_err.decode("ascii"), rf"the walk of 16384 bytes ran at most [0-9]+% of its time on "
                                                   rf"logical processor {processor} in 4 tries")

    def test_the_default_sweep_runs_from_4_kib_past_a_gibibyte(self):
        rows = sweep_rows(self, *contract.run("--quiet"))
        self.assertEqual(rows[0][0], 4096)
        self.assertGreaterEqual(rows[-1][0], 1 << 30)
        self.assertEqual(rows[1][0], 5760)
        # Each row is measured over its own size: a walk that stays in the L1 cache is
        # far faster than one over a gibibyte, on any machine, busy or not.
        self.assertGreater(rows[-1][1], 5 * rows[0][1], rows)

    def test_a_bad_argument_is_refused_before_anything_is_measured(self):
        cases = [["--bogus"], ["--from"], ["--from", "4k"], ["--from", "63"], ["--to", "-1"],
                 ["--from", "8192", "--to", "4096"], ["--steps-per-octave", "0"], ["--pages", "large"],
                 ["--processor", "x"], ["--processor", "65536"], ["4096"],
                 # An owner needs its access, is another processor than the walk's, and
                 # holds the lines clean or modified.
                 ["--owner", "1"], ["--owner-access", "read"], ["--owner", "1", "--owner-access", "dirty"],
                 ["--owner", "0", "--owner-access", "read"], ["--owner", "65537", "--owner-access", "write"],
                 # The owner's walk takes one line of each 128-byte pair, 8 pairs at least.
                 ["--owner", "1", "--owner-access", "write", "--from", "960"],
                 # From 1 to 16 walks, each from a line of its own, and not beside an owner.
                 ["--chains", "0"], ["--chains", "17"], ["--chains", "two"], ["--chains", "16", "--from", "960"],
                 ["--chains", "2", "--owner", "1", "--owner-access", "read"],
                 # A node's number.
                 ["--memory-node", "-1"], ["--memory-node", "x"], ["--memory-node", "65537"]]
        contract.assert_each_refused(self, cases, "Cascane")
        contract.assert_prefetched_windows_refused(self, "Cascane")

    @unittest.skipUnless(hasattr(os, "sched_setaffinity") and len(os.sched_getaffinity(0)) >= 2,
                         "needs two processors to keep one from the program")
    def test_a_processor_outside_the_affinity_is_refused(self):
        first = min(os.sched_getaffinity(0))
        others = sorted(os.sched_getaffinity(0) - {first})
        status, out, err = contract.run("--processor", str(others[0]), "--to", "8192",
                                        preexec_fn=lambda: os.sched_setaffinity(0, {first}), timeout=60)
        self.assertEqual(status, 2, err)
        self.assertEqual(out, b"")
        self.assertIn(b"not one this process may run on", err)

    @unittest.skipUnless(hasattr(os, "sched_setaffinity") and len(os.sched_getaffinity(0)) >= 2,
                         "needs two processors to keep one from the program")
    def test_an_owner_outside_the_affinity_is_refused(self):
        first = min(os.sched_getaffinity(0))
        others = sorted(os.sched_getaffinity(0) - {first})
        status, out, err = contract.run("--processor", str(first), "--owner", str(others[0]),
                                        "--owner-access", "read", "--to", "8192",
                                        preexec_fn=lambda: os.sched_setaffinity(0, {first}), timeout=60)
        self.assertEqual((status, out), (2, b""), err)
        self.assertIn(f"logical processor {others[0]} (--owner) is not one this process may run on".encode(), err)

    @unittest.skipUnless(hasattr(os, "sched_getaffinity") and len(os.sched_getaffinity(0)) >= 2,
                         "needs a second processor for the owner")
    def test_loads_of_lines_another_processor_read_or_wrote_keep_the_rows(self):
        walker, owner = sorted(os.sched_getaffinity(0))[:2]
        for access in ("read", "write"):
            with self.subTest(access=access):
                status, out, err = contract.run("--processor", str(walker), "--owner", str(owner),
                                                "--owner-access", access, "--from", "16384", "--to", "65536",
                                                "--steps-per-octave", "1", "--quiet")
                rows = sweep_rows(self, status, out, err)
                self.assertEqual([size for size, _, _ in rows], [16384, 32768, 65536])
                self.assertEqual(err, b"")
        # The least set, and the progress that says what the walk takes of it.
        status, out, err = contract.run("--processor", str(walker), "--owner", str(owner), "--owner-access", "write",
                                        "--from", "1024", "--to", "1024")
        self.assertEqual([size for size, _, _ in sweep_rows(self, status, out, err)], [1024])
        self.assertIn(f"logical processor {owner} writes every line; the walk takes the first line of each "
                      f"128-byte pair, half the set's lines".encode(), err)

    def test_several_walks_at_once_keep_the_rows_and_say_so(self):
        for chains in ("2", "16"):
            with self.subTest(chains=chains):
                status, out, err = contract.run("--chains", chains, "--from", "1024", "--to", "65536",
                                                "--steps-per-octave", "1")
                rows = sweep_rows(self, status, out, err)
                self.assertEqual([size for size, _, _ in rows], [1024, 2048, 4096, 8192, 16384, 32768, 65536])
                self.assertIn(f"Cascane: {chains} walks of each chain at once".encode(), err)
        status, out, err = contract.run("--chains", "1", "--to", "8192", "--quiet")
        self.assertEqual([size for size, _, _ in sweep_rows(self, status, out, err)], [4096, 5760, 8192])
        self.assertEqual(err, b"")

    def test_sets_bound_to_a_memory_node_lie_there_and_each_row_says_so(self):
        status, out, err = contract.run("--memory-node", "0", "--from", "16384", "--to", "65536",
                                        "--steps-per-octave", "1", "--chains", "2")
        rows = sweep_rows(self, status, out, err, on_node=True)
        self.assertEqual([size for size, *_ in rows], [16384, 32768, 65536])
        # Windows only prefers the node; Linux binds strictly, and no page may lie elsewhere.
        if not contract.is_windows_build():
            self.assertEqual({share for *_, share in rows}, {1.0}, out)
        self.assertRegex(err, rb"bound to node 0|node 0 preferred|on node 0")
        status, out, err = contract.run("--memory-node", "4095", "--to", "8192", timeout=60)
        self.assertEqual((status, out), (2, b""), err)
        self.assertRegex(err, rb"^Cascane: --memory-node 4095: there is no node 4095: the nodes are [0-9]")

    def test_memory_that_cannot_be_had_is_reported_with_its_size(self):
        largest = str(256 << 30)
        status, out, err = contract.run("--from", largest, "--to", largest, timeout=60)
        self.assertEqual(status, 1, err)
        self.assertEqual(out, b"")
        self.assertRegex(err, rb"^Cascane: the " + largest.encode() + rb"-byte working set needs [0-9]+ bytes")

    def test_line_numbers_that_cannot_be_had_fail_the_run_before_its_first_row(self):
        if contract.is_windows_build():
            self.skipTest("address-space limits would stop Wine itself")
        # Room for the 1 GiB region but not for the 64 MiB of line numbers its chain needs:
        # the smaller sets' chains fit, and their rows must not be printed as a curve.
        found = contract.run_short_of(rb"line numbers", ["--quiet", "--from", str(64 << 20), "--to", str(1 << 30),
                                                         "--steps-per-octave", "1"], 1 << 30, 4 << 30)
        self.assertIsNotNone(found, "no limit was short of the line numbers alone")
        status, out, err = found
        self.assertEqual(status, 1, err)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"Cascane: cannot allocate 67108864 bytes for the line numbers of the "
                              b"1073741824-byte working set\n")


class CascaneOnAMadeUpMachine(unittest.TestCase):
    """Node 0 with this machine's processors and memory, node 1 with memory alone, node
    2 with neither: only the nodes the census lists with memory are taken."""
    def setUp(self):
        self.tree = sysfs_fixture.nodes_of_memory_alone_and_of_nothing(self, "cascane-nodes-")

    def run_on_node(self, node):
        status, out, err, _ = sysfs_fixture.run_watching_threads(
            self.tree, [contract.PROGRAM, "--memory-node", node, "--to", "65536", "--quiet"], 60)
        self.assertEqual(out, b"")
        return status, err

    def test_a_node_without_memory_or_none_at_all_is_refused_by_name(self):
        cases = [("2", rb"^Cascane: --memory-node 2: node 2 has no memory\n"),
                 ("3", rb"^Cascane: --memory-node 3: there is no node 3: the nodes are 0-2\n")]
        for node, said in cases:
            with self.subTest(node=node):
                status, err = self.run_on_node(node)
                self.assertEqual(status, 2, err)
                self.assertRegex(err, said)

    def test_a_node_the_census_lists_but_the_kernel_cannot_bind_fails_naming_it(self):
        # This kernel has node 0 alone: the made-up node 1's memory cannot be had.
        status, err = self.run_on_node("1")
        self.assertEqual(status, 1, err)
        self.assertRegex(err, rb"^Cascane: cannot allocate 65536 bytes on node 1 for the 65536-byte working set: ")


# A short run and its check, which the Windows archive's test makes from the unpacked folder.
SHORT_RUN = (("--to", "65536", "--quiet"), sweep_rows)


if __name__ == "__main__":
    contract.main()
