"""Ballast's output contract: a CSV header line, then one row per point in the order
run, the last without load threads, each with the share of its memory's pages on their
node, every line with the platform's line end, exit status 0; a bad argument, or a
memory node that does not exist or has no memory, refused with status 2, a message on
standard error and nothing on standard output; memory refused with status 1, naming
what could not be had."""
import os
import unittest

import contract
import sysfs_fixture
import torvane_contract_test

HEADER, ROW = contract.declared_csv("Ballast")
MIB = 1 << 20


def usable_processor_count():
    if contract.is_windows_build():
        return os.cpu_count()
    return len(os.sched_getaffinity(0))


def check_points(test, status, out, err, delays=None, load_threads=None, pages_on_node=None):
    """Rows of (delay, load threads, bandwidth, latency); the last is the idle point. With
    `delays` given, the loaded points must be those in that order; with `pages_on_node`,
    every row's share of pages on the node."""
    test.assertEqual(status, 0, err)
    header, *rows = contract.lines(out)
    test.assertEqual(header, HEADER)
    points = []
    for row in rows:
        fields = ROW.fullmatch(row)
        test.assertIsNotNone(fields, row)
        points.append((int(fields[1]), int(fields[2]), int(fields[3]), float(fields[4])))
        test.assertLessEqual(float(fields[5]), 1, row)
        if pages_on_node is not None:
            test.assertEqual(float(fields[5]), pages_on_node, row)
    *loaded, idle = points
    test.assertEqual(idle[:3], (0, 0, 0))
    if delays is not None:
        test.assertEqual([point[0] for point in loaded], delays)
    for delay, threads, bandwidth, latency in points:
        test.assertGreater(latency, 0)
    for delay, threads, bandwidth, latency in loaded:
        test.assertEqual(threads, load_threads if load_threads is not None else usable_processor_count() - 1)
        test.assertGreater(bandwidth, 0, loaded)
    return loaded, idle


def check_default_sweep(test, status, out, err):
    loaded, _ = check_points(test, status, out, err)
    delays = [point[0] for point in loaded]
    test.assertEqual(delays[0], 0)
    test.assertEqual(delays, sorted(set(delays)))
    test.assertGreaterEqual(len(delays), 5)
    # From full load to near idle: the last loaded point moves a small part of the first's bytes.
    test.assertLess(loaded[-1][2], loaded[0][2] / 10, loaded)


class BallastContract(unittest.TestCase):
    def test_points_whose_latency_thread_shares_its_processor_are_marked_disturbed(self):
        if contract.is_windows_build():
            self.skipTest("Wine keeps no count of a thread's run time")
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            self.skipTest("needs a processor for the load thread beside the latency thread's")
        latency_processor, load_processor = allowed[-1], allowed[-2]
        with contract.spinning_on(latency_processor):
            status, out, err = contract.run("--latency-processor", latency_processor, "--load-processors",
                                            load_processor, "--delays", "0", "--point-ms", "50", "--quiet")
        check_points(self, status, out, err, delays=[0], load_threads=1)
        self.assertEqual(err, b"")
        contract.assert_every_row_disturbed(self, out, ROW, 6)

    def test_the_default_sweep_from_full_load_to_idle(self):
        status, out, err = contract.run("--quiet")
        check_default_sweep(self, status, out, err)
        self.assertEqual(err, b"")

    def test_every_traffic_at_the_delays_asked_for_in_their_order(self):
        for traffic in ("read", "write", "copy"):
            with self.subTest(traffic=traffic):
                # Windows of half a second: in one of 50 ms, a latency thread that a busy
                # machine kept from its processor could make no load at all.
                status, out, err = contract.run("--traffic", traffic, "--load-processors", "1-2",
                                                "--delays", "1000,0,0", "--point-ms", "500")
                check_points(self, status, out, err, delays=[1000, 0, 0], load_threads=2)
                self.assertIn(b"point 4 of 4", err)

    def test_the_chain_and_the_buffers_bound_to_a_memory_node_lie_there_at_every_point(self):
        if usable_processor_count() < 2:
            self.skipTest("one load thread needs a second processor")
        status, out, err = contract.run("--memory-node", "0", "--load-processors", "1", "--delays", "0,1000",
                                        "--point-ms", "50")
        # Windows only prefers the node; Linux binds strictly, and no page may lie elsewhere.
        check_points(self, status, out, err, delays=[0, 1000], load_threads=1,
                     pages_on_node=None if contract.is_windows_build() else 1.0)
        self.assertRegex(err, rb"on node 0|node 0 preferred|bound to node 0")

    def test_a_bad_argument_is_refused_before_anything_is_measured(self):
        cases = [["--bogus"], ["--point-ms"], ["--point-ms", "0"], ["--point-ms", "19"], ["--point-ms", "x"],
                 ["--delays", "1,,2"], ["--delays", "100001"], ["--traffic", "fast"],
                 ["--pages", "large"], ["--latency-processor", "65535"],
                 ["--load-processors", "0-1"], ["--latency-processor", "1", "--load-processors", "1"],
                 ["--load-processors", "65535"], ["--memory-node", "-1"], ["--memory-node", "x"],
                 ["--memory-node", "4095"]]
        contract.assert_each_refused(self, cases, "Ballast")
        contract.assert_prefetched_windows_refused(self, "Ballast")


def pinned_to(processors):
    """A pre-exec hook that lets the child run on `processors` only, as taskset does."""
    return lambda: os.sched_setaffinity(0, processors)


class BallastRefusedProcessors(unittest.TestCase):
    def setUp(self):
        if contract.is_windows_build():
            self.skipTest("Wine gives a child no affinity of its parent's choosing")

    def test_processors_outside_the_affinity_are_refused_naming_the_usable_ones(self):
        first, *others = sorted(os.sched_getaffinity(0))
        last = others[-1] if others else first
        # taskset -c LAST: the latency thread takes the only processor, no load is left.
        cases = [([last], ["--latency-processor", last, "--delays", "0,100"],
                  rb"no logical processor is left for the load threads: this process may run on %d only" % last)]
        if others:
            # A processor past the affinity, though below the machine's count.
            cases.append(([first], ["--latency-processor", first, "--load-processors", last], rb"\(%d\), not " % first))
        for affinity, arguments, said in cases:
            with self.subTest(affinity=affinity, arguments=arguments):
                status, out, err = contract.run(*arguments, timeout=60, preexec_fn=pinned_to(affinity))
                self.assertEqual(status, 2, err)
                self.assertEqual(out, b"")
                self.assertRegex(err, rb"^Ballast: .*" + said)


class BallastOnAMadeUpMachine(unittest.TestCase):
    """Node 0 with this machine's processors and memory, node 1 with memory alone, node
    2 with neither: only the nodes the census lists with memory are taken."""
    def setUp(self):
        self.tree = sysfs_fixture.nodes_of_memory_alone_and_of_nothing(self, "ballast-nodes-")

    def test_a_node_without_memory_or_none_at_all_is_refused_by_name(self):
        cases = [("2", rb"^Ballast: --memory-node 2: node 2 has no memory\n"),
                 ("3", rb"^Ballast: --memory-node 3: there is no node 3: the nodes are 0-2\n")]
        for node, said in cases:
            with self.subTest(node=node):
                status, out, err, _ = sysfs_fixture.run_watching_threads(
                    self.tree, [contract.PROGRAM, "--memory-node", node, "--quiet"], 60)
                self.assertEqual(status, 2, err)
                self.assertEqual(out, b"")
                self.assertRegex(err, said)

    def test_a_node_the_census_lists_but_the_kernel_cannot_bind_fails_naming_it(self):
        # This kernel has node 0 alone: the made-up node 1's memory cannot be had.
        status, out, err, _ = sysfs_fixture.run_watching_threads(
            self.tree, [contract.PROGRAM, "--memory-node", "1", "--load-processors", "1", "--quiet"], 60)
        self.assertEqual(status, 1, err)
        self.assertEqual(out, b"")
        self.assertRegex(err, rb"^Ballast: cannot allocate the load threads' [0-9]+ MiB region on node 1: ")


class BallastRefusedMemory(unittest.TestCase):
    def setUp(self):
        if contract.is_windows_build():
            self.skipTest("address-space limits would stop Wine itself")

    def test_no_memory_runs_no_point_and_names_what_it_lacked(self):
        cases = [(512 * MIB, rb"load threads' 1024 MiB"), (1536 * MIB, rb"latency chain's [0-9]+ MiB")]
        for limit, lacked in cases:
            with self.subTest(limit=limit):
                status, out, err = contract.run("--quiet", preexec_fn=torvane_contract_test.limited(limit))
                self.assertEqual(status, 1, err)
                self.assertEqual(out, b"")
                self.assertRegex(err, rb"^Ballast: cannot allocate the " + lacked)

    def test_no_room_for_the_chains_line_numbers_fails_before_the_first_point(self):
        # The chain's size depends on the memory free: the limit that leaves room for its
        # region but not for the line numbers its building needs (a sixteenth more) is sought.
        if usable_processor_count() < 2:
            self.skipTest("one load thread needs a second processor")
        found = contract.run_short_of(rb"of line numbers", ["--quiet", "--load-processors", "1", "--delays", "0",
                                                            "--point-ms", "20"], 1536 * MIB, 16 << 30)
        self.assertIsNotNone(found, "no limit was short of the line numbers alone")
        status, out, err = found
        self.assertEqual(status, 1, err)
        self.assertEqual(out, b"")
        self.assertRegex(err, rb"^Ballast: cannot allocate the latency chain's [0-9]+ MiB of line numbers")


# A short run and its check, which the Windows archive's test makes from the unpacked folder.
SHORT_RUN = (("--quiet",), check_default_sweep)


if __name__ == "__main__":
    contract.main()
