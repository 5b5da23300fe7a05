"""Loads in flight (--parallel-loads): the K past which more walks gain little, on
made-up curves; the bandwidth of random loads; a whole run against a Cascane stand-in
whose time per load falls with --chains, and one per memory node with --numa; a run
saved before the sets were bound to their nodes."""
import json
import os
import unittest
from unittest import mock

import programs
from fixtures import saved_runs
from fixtures.meridel_output import SEVERAL_NODES, TWO_NODE_MACHINE, csv as meridel_csv
from fixtures.stand_ins import write_program
from fixtures.whole_run import CASCANE_OUTPUT, StandInRun
from programs import cascane_chains
from report import table
from results import storage


class LoadsInFlight(unittest.TestCase):
    def test_the_k_past_which_the_time_per_load_falls_by_less_than_a_tenth(self):
        cases = [
            # (ns per load at K = 1, 2, 4, 8, 16; the K)
            ((100, 52, 27, 15, 14), 8),
            ((100, 50, 25, 12.5, 6.25), 16),  # still halving: the most there is
            ((100, 95, 50, 25, 12), 1),       # a first step of 5% ends it, whatever follows
            ((100, 90.01, 80, 70, 60), 1),    # just short of a tenth
            ((100, 90, 81, 72.9, 65.61), 16),  # a tenth exactly is still a fall
            ((100, 60, 70, 40, 20), 2),       # slower with more walks
            ((80, 80, 80, 80, 80), 1),
        ]
        for times, expected in cases:
            with self.subTest(times=times):
                self.assertEqual(cascane_chains.loads_in_flight(list(zip(cascane_chains.CHAINS, times))), expected)

    def test_random_access_bandwidth_is_64_bytes_a_load(self):
        for ns, mib_s in ((100, 610.35), (6.4, 9536.74), (64e9 / (1 << 20), 1.0)):
            with self.subTest(ns=ns):
                self.assertAlmostEqual(cascane_chains.random_access_mib_s(ns), mib_s, places=2)

    def test_the_memory_size_is_cascanes_largest_default(self):
        cases = [
            ({"hand_off_topology": {"l3_groups": 2}}, 32 << 20, 1 << 30),
            ({"hand_off_topology": {"l3_groups": 2}}, 300 << 20, 4800 << 20),
            ({"hand_off_topology": {}}, 300 << 20, 1 << 30),  # groups not known: the least
            ({}, None, 1 << 30),
        ]
        for machine, l3, size in cases:
            with self.subTest(machine=machine, l3=l3):
                self.assertEqual(cascane_chains.memory_bytes(machine, l3), size)

    def test_with_numa_each_memory_node_is_walked_from_the_first_nodes_first_processor(self):
        cases = [(True, {0: 4, 1: 4, 2: 4}), (False, {None: 0})]
        for numa, walkers in cases:
            with self.subTest(numa=numa), \
                    mock.patch.object(cascane_chains.caches, "machine_cache_sizes", return_value={}), \
                    mock.patch("os.sched_getaffinity", return_value=set(range(4, 8)), create=True), \
                    mock.patch.object(cascane_chains.numbering, "programs_number", side_effect=lambda p: p):
                state = cascane_chains.start(mock.Mock(numa=numa), NODES_MACHINE)
                self.assertEqual(state["walkers"], walkers)
                steps = [step.arguments for step in cascane_chains.steps(state)]
                self.assertEqual(len(steps), len(walkers) * len(cascane_chains.CHAINS))
                node = list(walkers)[-1]
                self.assertEqual(steps[-1], ["--quiet", "--processor", str(walkers[node]), "--from", str(1 << 30),
                                             "--to", str(1 << 30), "--chains", "16",
                                             *([] if node is None else ["--memory-node", str(node)])])
                self.assertEqual([cascane_chains.step_point(state, step) for step in cascane_chains.steps(state)][-2:],
                                 [(node, 8), (node, 16)])
                self.assertEqual(cascane_chains.step_text(cascane_chains.steps(state)[-1]),
                                 "Cascane, 16 walks at once at the memory size"
                                 + ("" if node is None else " of node 2") + ", once in the run")


# Nodes 0 and 1 with processors, node 2 with memory alone, node 3 with neither; this tool
# runs on node 1's processors alone, as under taskset 4-7.
NODES_MACHINE = {"numa": {"nodes": [{"node": 0, "processors": "0-3", "memory_bytes": 1 << 33},
                                    {"node": 1, "processors": "4-7", "memory_bytes": 1 << 33},
                                    {"node": 2, "processors": "", "memory_bytes": 1 << 33},
                                    {"node": 3, "processors": "", "memory_bytes": 0}]}}


# Times per load by --chains of the stand-in: eight loads in flight at most.
STAND_IN_NS = {1: "100.00", 2: "50.00", 4: "25.00", 8: "12.50", 16: "12.00"}


class ParallelLoadsRun(StandInRun):
    def test_rows_saved_curve_and_comparison(self):
        arguments = self.stand_ins()
        cascane = write_program(self.directory, "Cascane", (
            f"chains = sys.argv[sys.argv.index('--chains') + 1] if '--chains' in sys.argv else None\n"
            f"size = sys.argv[sys.argv.index('--from') + 1] if chains else None\n"
            f"ns = {STAND_IN_NS!r}[int(chains)] if chains else None\n"
            f"sys.stdout.write(f'bytes,ns_per_load,pages\\n{{size}},{{ns}},small\\n'"
            f" if chains else {CASCANE_OUTPUT!r})\n"))
        arguments[arguments.index("--cascane") + 1] = cascane
        with mock.patch.object(cascane_chains.caches, "machine_cache_sizes", return_value={"l3": 32 << 20}):
            status, table, errors = self.measure(*arguments, "--parallel-loads", "--repeat", "1",
                                                 "--strides", "64", "--quiet", "--json", self.path("run.json"))
        self.assertEqual(status, 0, errors)
        self.assertRegex(table, r"Loads in flight, memory\s+loads\s+8")
        # 64 bytes in 12 ns.
        self.assertRegex(table, r"Random-access bandwidth, memory\s+MiB/s\s+5086")
        with open(self.path("run.json"), encoding="utf-8") as file:
            saved = json.load(file)
        self.assertEqual(saved["parallel_loads"]["bytes"], 1 << 30)
        self.assertEqual([(point["chains"], point["ns"]) for point in saved["parallel_loads"]["curves"][0]["points"]],
                         [(chains, float(ns)) for chains, ns in STAND_IN_NS.items()])
        status, shown, errors = self.measure("compare", self.path("run.json"), self.path("run.json"))
        self.assertEqual(status, 0, errors)
        self.assertRegex(shown, r"Loads in flight, memory \(loads, higher is better\)\n  \[1\]\s+8")

    def test_per_memory_node_each_set_bound_there_and_a_misplaced_one_marked(self):
        # Node 1's memory is the farther, and node 2's set lay partly elsewhere at 16 walks.
        arguments = self.stand_ins()
        cascane = write_program(self.directory, "Cascane", (
            f"if '--chains' not in sys.argv:\n"
            f"    sys.exit(sys.stdout.write({CASCANE_OUTPUT!r}) and 0)\n"
            f"node = int(sys.argv[sys.argv.index('--memory-node') + 1])\n"
            f"chains = int(sys.argv[sys.argv.index('--chains') + 1])\n"
            f"ns = float({STAND_IN_NS!r}[chains]) * (1, 1.6, 2)[node]\n"
            f"share = '0.812' if (node, chains) == (2, 16) else '1.000'\n"
            f"size = sys.argv[sys.argv.index('--from') + 1]\n"
            f"sys.stdout.write(f'bytes,ns_per_load,pages,pages_on_node\\n{{size}},{{ns:.2f}},small,{{share}}\\n')\n"))
        arguments[arguments.index("--cascane") + 1] = cascane
        meridel = self.stand_in("Meridel", [meridel_csv(SEVERAL_NODES).decode("ascii")])
        with mock.patch.object(cascane_chains.caches, "machine_cache_sizes", return_value={"l3": 32 << 20}), \
                mock.patch("os.sched_getaffinity", return_value=set(range(8)), create=True):
            status, table, errors = self.measure(*arguments, "--meridel", meridel, "--parallel-loads", "--numa",
                                                 "--repeat", "1", "--strides", "64", "--quiet",
                                                 "--json", self.path("run.json"), machine=TWO_NODE_MACHINE)
        self.assertEqual(status, 0, errors)
        self.assertRegex(table, r"Loads in flight, memory, node 1\s+loads\s+8\.00\s+8\.00\s+8\.00\n")
        # 64 bytes in 24 ns, twice node 0's best time per load.
        self.assertRegex(table, r"Random-access bandwidth, memory, node 2\s+MiB/s\s+2543\s+2543\s+2543\s+"
                                r"<<< misplaced in 1 of 1 runs")
        self.assertRegex(table, r"Loads in flight, memory, node 2\s+loads\s+8\.00\s+8\.00\s+8\.00\s+<<< misplaced")
        self.assertIn("Note: Loads in flight, memory, node 2: Cascane found less than 0.95 of the set's pages on "
                      "node 2 after the walks of 16 walks (0.812)", table)
        with open(self.path("run.json"), encoding="utf-8") as file:
            whole = json.load(file)
        walks = [run["arguments"] for run in whole["runs"] if "--chains" in run["arguments"]]
        self.assertEqual([walk[walk.index("--memory-node") + 1] for walk in walks], [str(n) for n in (0, 1, 2)
                                                                                    for _ in cascane_chains.CHAINS])
        self.assertEqual({walk[walk.index("--processor") + 1] for walk in walks}, {"0"})
        saved = whole["parallel_loads"]
        self.assertEqual([curve["node"] for curve in saved["curves"]], [0, 1, 2])
        self.assertEqual(saved["curves"][2]["points"][-1], {"chains": 16, "ns": 24.0, "pages_on_node": 0.812})

        # A run saved before the sets were bound to their nodes compares with it row for row.
        status, shown, errors = self.measure("compare", saved_runs.saved("parallel-loads-per-node.json"),
                                             self.path("run.json"))
        self.assertEqual(status, 0, errors)
        self.assertRegex(shown, r"Loads in flight, memory, node 1 \(loads, higher is better\)\n"
                                r"  \[1\]\s+4\.00 .*\n  \[2\]\s+8\.00 ")

    def test_a_run_saved_before_the_sets_were_bound_loads_shows_and_saves_as_it_was(self):
        path = saved_runs.saved("parallel-loads-per-node.json")
        run = storage.load_run(path, programs.ALL)
        with open(path, encoding="utf-8") as file:
            self.assertEqual(storage.run_text(run), file.read())
        with open(saved_runs.saved("parallel-loads-per-node.txt"), encoding="utf-8") as file:
            self.assertEqual(table.render_table(run, programs.ALL) + table.closing_line(run), file.read())
        self.assertTrue(cascane_chains.has_curve(run))

    def test_a_saved_curve_that_is_not_one_is_refused(self):
        cases = [
            {"bytes": 1 << 30, "curves": [{"node": None, "points": [{"chains": 3, "ns": 10.0}]}]},
            {"bytes": 1 << 30, "curves": [{"node": None, "points": [{"chains": 2, "ns": 0}]}]},
            {"bytes": 1 << 30, "curves": [{"node": "0", "points": []}]},
            {"bytes": 1 << 30, "curves": [{"node": 2, "points": [{"chains": 2, "ns": 9.5, "pages_on_node": 1.2}]}]},
            {"bytes": 1 << 30, "curves": [{"node": 2, "points": [{"chains": 2, "ns": 9.5, "pages_on_node": "1"}]}]},
            {"bytes": 0, "curves": []},
            {"curves": []},
        ]
        for section in cases:
            with self.subTest(section=section), self.assertRaises(ValueError):
                cascane_chains.check_section(section)
        cascane_chains.check_section({"bytes": 1 << 30, "curves": [
            {"node": 1, "points": [{"chains": 16, "ns": 9.5, "disturbed": 0.5, "pages_on_node": 0.5}]}]})

    def path(self, name):
        return os.path.join(self.directory, name)


if __name__ == "__main__":
    unittest.main()
