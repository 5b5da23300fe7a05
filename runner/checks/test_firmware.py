"""The check of Meridel's cells against the firmware's figures: a made-up machine of two
nodes with processors and a memory-only node 2, each cell at a chosen multiple of what
the firmware publishes for it, at and beside each bound, and records without figures
or with what no machine gives."""
import unittest

import checks

MIB_PER_MB = 1e6 / (1 << 20)
# The firmware's read latency (ns) and bandwidth (MB/s) of each memory node from its
# nearest initiators: nodes 0 and 1 their own, node 2 node 0 alone.
ACCESS = {"0": {"initiators": [0], "read_latency_ns": 100, "read_bandwidth_mb_s": 40000},
          "1": {"initiators": [1], "read_latency_ns": 100, "read_bandwidth_mb_s": 40000},
          "2": {"initiators": [0], "read_latency_ns": 250, "read_bandwidth_mb_s": 10000}}


def meridel(times=None, pages=None, processor_nodes=(0, 1)):
    """Meridel's cells of every processor node on memory nodes 0 to 2, each at the
    firmware's figures times {(p, m): (latency factor, bandwidth factor)} (a cell of no
    initiator at 2 and 0.3 of its memory node's), its share of pages on its node from
    `pages`."""
    times, pages = times or {}, pages or {}
    cells = []
    for memory_node in (0, 1, 2):
        figures = ACCESS[str(memory_node)]
        for processor_node in processor_nodes:
            nearest = processor_node in figures["initiators"]
            latency, bandwidth = times.get((processor_node, memory_node), (1, 1) if nearest else (2, 0.3))
            cells.append({"processor_node": processor_node, "memory_node": memory_node, "traffic": "read",
                          "latency_ns": figures["read_latency_ns"] * latency,
                          "bandwidth_mib_s": round(figures["read_bandwidth_mb_s"] * MIB_PER_MB * bandwidth),
                          "pages_on_node": pages.get((processor_node, memory_node), 1.0), "pages": "small"})
    return [{"arguments": ["--quiet"], "pages": "small", "traffic": "read", "cells": cells}]


def made_run(access=ACCESS, numa_matrix=None, numa=None):
    numa = {"nodes": None, "distances": None, "access": access} if numa is None else numa
    return {"machine": {"hypervisor": None, "numa": numa}, "measurements": [],
            "numa_matrix": meridel() if numa_matrix is None else numa_matrix}


def judged(run):
    return {verdict["check"]: verdict for verdict in checks.judge(run)}["numa_firmware"]


class FirmwareFigures(unittest.TestCase):
    def test_each_gap_at_its_level(self):
        cases = [
            ("every cell at the firmware's figures", made_run(), "ok", []),
            ("latency 1.5 times the firmware's", made_run(numa_matrix=meridel({(0, 2): (1.5, 1)})), "ok", []),
            ("latency over 1.5 times", made_run(numa_matrix=meridel({(0, 2): (1.52, 1)})), "look",
             ["processor node 0 on memory node 2: latency 380.0 ns against the firmware's 250 ns (1.52 x)"]),
            ("latency under two thirds", made_run(numa_matrix=meridel({(1, 1): (0.6, 1)})), "look",
             ["processor node 1 on memory node 1: latency 60.0 ns against the firmware's 100 ns (0.60 x)"]),
            ("bandwidth just over half", made_run(numa_matrix=meridel({(0, 0): (1, 0.51)})), "ok", []),
            ("bandwidth under half", made_run(numa_matrix=meridel({(0, 0): (1, 0.45)})), "look",
             ["processor node 0 on memory node 0: read bandwidth 17166 MiB/s against the firmware's "
              "38147 MiB/s (0.45 x)"]),
            ("bandwidth over twice", made_run(numa_matrix=meridel({(0, 2): (1, 2.2)})), "look",
             ["(2.20 x)"]),
            ("both of one cell", made_run(numa_matrix=meridel({(1, 1): (2, 0.4)})), "look",
             ["processor node 1 on memory node 1: latency 200.0 ns against the firmware's 100 ns (2.00 x) "
              "and read bandwidth"]),
            # The cells of processor node 1 on nodes 0 and 2 are far off, but the firmware
            # does not describe them: only a memory node's nearest initiators are held.
            ("cells of other initiators", made_run(numa_matrix=meridel({(1, 0): (5, 0.1)})), "ok", []),
            ("latency alone published", made_run({"2": {"initiators": [0], "read_latency_ns": 250}},
                                                 meridel({(0, 2): (1, 0.1)})), "ok", []),
            ("a misplaced cell left out", made_run(numa_matrix=meridel({(0, 2): (3, 1)}, pages={(0, 2): 0.5})),
             "ok", ["Left out: 1 cell whose pages were not on its node."]),
            ("no firmware figures", made_run(None), "unknown", ["publishes no latency or bandwidth"]),
            ("a run saved before the record kept them", made_run(numa={"nodes": None}), "unknown",
             ["publishes no"]),
            ("a Windows record", made_run(numa={}), "unknown", ["publishes no"]),
            ("Meridel did not run", made_run(numa_matrix=[]), "unknown", ["Meridel did not run"]),
            # Node 1's processors alone, on the memory nodes node 0 is nearest to.
            ("no initiator measured", made_run(numa_matrix=[{"cells": [
                cell for cell in meridel(processor_nodes=(1,))[0]["cells"] if cell["memory_node"] != 1]}]),
             "unknown", ["No cell the firmware gives a read figure for"]),
        ]
        for name, run, level, phrases in cases:
            with self.subTest(name):
                verdict = judged(run)
                self.assertEqual(verdict["level"], level, verdict["finding"])
                for phrase in phrases:
                    self.assertIn(phrase, verdict["finding"])
                self.assertEqual(verdict["try"] is None, level == "ok", verdict)

    def test_many_cells_apart_are_named_four_and_counted(self):
        access = {str(node): {"initiators": [node], "read_latency_ns": 100} for node in range(6)}
        # Cells as saved before Meridel printed its traffic.
        cells = [{"processor_node": node, "memory_node": node, "latency_ns": 300.0, "read_mib_s": 1000,
                  "pages_on_node": 1.0} for node in range(6)]
        finding = judged(made_run(access, [{"cells": cells}]))["finding"]
        self.assertTrue(finding.startswith("Of the 6 cells the firmware describes, 6 lie far from its figures: "),
                        finding)
        self.assertIn("processor node 3 on memory node 3", finding)
        self.assertNotIn("memory node 4", finding)
        self.assertTrue(finding.endswith(" and 2 cells more."), finding)

    def test_records_no_machine_gives_say_unknown_with_the_reason(self):
        cell = meridel()[0]["cells"][0]
        cases = [("a figure that is a string", made_run({"0": {"initiators": [0], "read_latency_ns": "fast"}}),
                  "not a firmware figure"),
                 ("initiators that are a number", made_run({"0": {"initiators": 0}}), "not a list of nodes"),
                 ("cells that are a string", made_run(numa_matrix=[{"cells": "x"}]), "not as the tool writes"),
                 ("a latency that is true", made_run(numa_matrix=[{"cells": [dict(cell, latency_ns=True)]}]),
                  "not as the tool writes"),
                 ("a node that is a string", made_run(numa_matrix=[{"cells": [dict(cell, memory_node="0")]}]),
                  "not as the tool writes"),
                 ("a matrix that is an object", made_run(numa_matrix={"cells": [cell]}), "not as the tool writes")]
        for name, run, reason in cases:
            with self.subTest(name):
                verdict = judged(run)
                self.assertEqual(verdict["level"], "unknown", verdict["finding"])
                self.assertIn(reason, verdict["finding"])


if __name__ == "__main__":
    unittest.main()
