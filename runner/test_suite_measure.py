"""The whole tool, run against stand-ins that print recorded outputs of the programs."""
import json
import os
import unittest
from unittest import mock

import programs
from fixtures.meridel_output import HUGE_PAGES, ONE_NODE, SEVERAL_NODES, TWO_NODE_MACHINE, csv as meridel_csv
from fixtures.printed import block
from fixtures.stand_ins import write_program
from fixtures.tesselot_output import RECORDED_ROWS, csv, recorded_pairs
from fixtures.whole_run import GATE, MACHINE, StandInRun, gauge_program, matplotlib_importable
from machine import description as machine
from programs import ravelin
from programs.tesselot import HEADER as MATRIX_HEADER, HOME_NODE_HEADER
from results import storage


class WholeRun(StandInRun):
    def test_a_program_added_to_the_list_is_run_shown_saved_and_checked(self):
        # Second in the list: its runs follow Torvane's in each round, its row Torvane's.
        gauge = self.stand_in("Gauge", ["12.50\n", "13.50\n"])
        added = (programs.ALL[0], gauge_program(), *programs.ALL[1:])
        saved = os.path.join(self.directory, "run.json")
        with mock.patch.object(programs, "ALL", added):
            status, table, progress = self.measure(
                *self.stand_ins(), "--gauge", gauge, "--gauge-level", "3", "--repeat", "2",
                "--strides", "64", "--json", saved)
            self.assertEqual(status, 0, progress)
            self.assertIn("] Gauge, one reading, run 2 of 2;", progress)
            names = [line.split("  ")[0] for line in table.splitlines()]
            self.assertEqual(names[names.index("Read bandwidth") + 2], "Gauge reading")
            self.assertRegex(table, r"Gauge reading\s+ns\s+13\.00\s+12\.50\s+13\.50\s")
            result = storage.load_run(saved, programs.ALL)
            self.assertEqual(result["settings"]["gauge_level"], 3)
            self.assertEqual(result["gauge"], [12.5, 13.5])
            self.assertEqual([run["program"] for run in result["runs"]][:3],
                             ["Torvane", "Gauge", "Pellicot"])
            self.assertEqual(self.logged_calls().count("['--level', '3']"), 2)
            with open(saved, "w", encoding="utf-8") as file:
                json.dump({**result.to_json(), "gauge": {}}, file)
            with self.assertRaisesRegex(ValueError, "gauge is not a list of readings"):
                storage.load_run(saved, programs.ALL)

    def test_every_value_of_every_repeat_is_shown_and_saved(self):
        saved = os.path.join(self.directory, "run.json")
        status, table, progress = self.measure(
            *self.stand_ins(torvane=["38641\n40000\n", "39000\n41000\n", "37000\n39500\n"],
                            quarnel=[" 8.10\n{checksum}\n", "321.13\n{checksum}\n"]),
            "--strides", "64,4KiB", "--json", saved)
        self.assertEqual(status, 0, progress)
        self.assertEqual(self.logged_calls()[:4],
                         ["[]", "[]", "['64', '10000000']", "['4096', '300000']"])
        self.assertEqual(len(self.logged_calls()), 21)  # Cascane twice a round
        self.assertRegex(table, r"Write bandwidth\s+MiB/s\s+38641\s+37000\s+39000")
        self.assertRegex(table, r"Hand-off, same L3 group\s+ns\s+69\.44\s+69\.44\s+69\.44")
        self.assertRegex(table, r"Hand-off, other L3 group\s+ns\s+not measured on this topology")
        self.assertIn("Note: Pellicot printed 'Error! This module work only on AMD Zen.': its "
                      "processor check accepts AMD family 23 only", table)
        self.assertTrue(table.endswith("All measurements succeeded.\n"))
        self.assertNotIn("unstable", table)
        self.assertEqual([line.split("]")[0] for line in progress.splitlines()],
                         ["Looking at the processors the programs pin to for other work (0 s)"]
                         + [f"[{step}/21" for step in range(1, 22)] + [f"Saved the run in {saved}."])
        # The whole-set walk at the size the round's own walk ended at.
        self.assertEqual(self.logged_calls()[5], repr(["--quiet", "--processor", "0", "--tlb-locality", "0",
                                                       "--from", str(1 << 30), "--to", str(1 << 30)]))

        with open(saved, encoding="utf-8") as file:
            result = json.load(file)
        self.assertEqual((result["format"], result["format_version"]),
                         ("memory-interconnect-suite measurement", 1))
        self.assertEqual(result["machine"], MACHINE)
        self.assertEqual(set(result["load_average"]), {"start", "end"})
        self.assertEqual(result["settings"], {"repeat": 3, "pages": "small", "strides": [
            {"bytes": 64, "cycles": 10_000_000}, {"bytes": 4096, "cycles": 300_000}],
            "bandwidth_mixes": ["read", "write", "copy"]})
        by_key = {m["key"]: m for m in result["measurements"]}
        self.assertEqual(list(by_key), ["write_bandwidth", "read_bandwidth", "hand_off_same_l3",
                                        "hand_off_other_l3", "latency_64", "latency_4096",
                                        "memory_latency_l1", "memory_latency_l2", "memory_latency_l3",
                                        "memory_latency_memory", "memory_address_translation",
                                        *(key for key, *_ in ravelin.rows_of(ravelin.GRID_MIXES))])
        self.assertEqual(result["working_set"]["runs"][0][-1], {"bytes": 1 << 30, "ns": 95.0, "pages": "small"})
        self.assertEqual([r["value"] for r in by_key["memory_latency_memory"]["repeats"]], [95.0] * 3)
        self.assertEqual([r["value"] for r in by_key["read_bandwidth"]["repeats"]],
                         [40000, 41000, 39500])
        self.assertEqual(by_key["read_bandwidth"]["summary"],
                         {"count": 3, "median": 40000, "min": 39500, "max": 41000})
        self.assertEqual([r["value"] for r in by_key["latency_4096"]["repeats"]], [321.13] * 3)
        self.assertEqual(by_key["hand_off_other_l3"]["status"], "not measured")
        self.assertEqual(len(result["runs"]), 21)
        self.assertEqual([r["value"] for r in by_key["memory_address_translation"]["repeats"]], [0.0] * 3)
        # Each run's record of its pinned processors, none of them read on the stand-in machine.
        self.assertEqual([(run["program"], run["round"], run["watched"], run["disturbed"])
                          for run in result["runs"][4:6]],
                         [("Cascane", 1, [{"processor": 0, "linux_processor": 0, "other_work": None, "frequency_khz_before": None,
                                           "frequency_khz_after": None}], False)] * 2)
        self.assertEqual(result["runs"][2]["arguments"], ["64", "10000000"])
        self.assertEqual(result["runs"][0]["stdout"], "38641\n40000\n")

    def test_an_unstable_measurement_is_marked_and_noted_without_changing_the_status(self):
        status, table, _ = self.measure(
            *self.stand_ins(pellicot=[GATE + "\n54.7\n", GATE + "\n164.1\n", GATE + "\n58.6\n"]),
            "--strides", "64")
        self.assertEqual(status, 0)
        self.assertRegex(table, r"Hand-off, same L3 group\s+ns\s+58\.60\s+54\.70\s+164\.10\s+<<< unstable\n")
        self.assertIn("Note: 1 measurement marked unstable", table)
        self.assertTrue(table.endswith("All measurements succeeded.\n"))

    def test_failures_are_reported_and_the_run_goes_on(self):
        status, table, errors = self.measure(
            *self.stand_ins(
                torvane=["38641\n40000\n", "38641 FAILED\n40000\n"],
                pellicot=[""],
                quarnel=[" 8.10\n{checksum}\n", "Unexpected number of arguments: 3, two "
                                                "expected: offset and cycles count",
                         " 8.10\n{checksum}\n", " 9.10\n{checksum}\n"],
                quarnel_status={1: 255}),
            "--strides", "64,256", "--repeat", "2", "--quiet")
        self.assertEqual(status, 1)
        self.assertEqual(len(self.logged_calls()), 14)
        self.assertIn("Pellicot failed: printed 0 result lines, but this machine's topology "
                      "admits 1 (same L3 group)", errors)
        self.assertIn("Quarnel failed: refused its number of arguments\n"
                      f"  command: {os.path.join(self.directory, 'Quarnel')} 256 2000000\n"
                      "  exit status: 255\n"
                      "  standard output: 'Unexpected number of arguments: 3", errors)
        self.assertNotIn("[1/10]", errors)
        self.assertRegex(table, r"Write bandwidth\s+MiB/s\s+38641\s+38641\s+38641\s+"
                                r"<<< FAILED its data check in 1 of 2 runs")
        self.assertRegex(table, r"Hand-off, same L3 group\s+ns\s+no value  <<< FAILED in 2 of 2")
        self.assertRegex(table, r"Latency, stride 256 B\s+ns\s+9\.10\s+9\.10\s+9\.10\s+<<< FAILED in 1 of 2 runs")
        self.assertTrue(table.endswith(
            "*** FAILED: Hand-off, same L3 group, Latency, stride 256 B; "
            "FLAGGED FAILED by the program: Write bandwidth ***\n"))

    def test_a_flagged_data_check_alone_fails_the_run(self):
        # Every run ends well and every line keeps the contract; only Torvane's check
        # of the memory failed, which scripts learn from the exit status alone.
        for torvane, flagged in [("38641 FAILED\n40000\n", "Write bandwidth"),
                                 ("38641\n40000 FAILED\n", "Read bandwidth")]:
            with self.subTest(flagged=flagged):
                status, table, errors = self.measure(*self.stand_ins(torvane=[torvane]),
                                                     "--strides", "64", "--repeat", "1",
                                                     "--quiet")
                self.assertEqual((status, errors), (1, ""))
                self.assertTrue(table.endswith(
                    f"*** FLAGGED FAILED by the program: {flagged} ***\n"), table)

    def test_the_matrix_is_read_saved_summed_up_and_compared(self):
        earlier, later = (os.path.join(self.directory, name) for name in ("earlier.json", "later.json"))
        slower = [row.replace("80.00,75.00", "120.00,75.00") for row in RECORDED_ROWS]
        broken = RECORDED_ROWS[:2] + RECORDED_ROWS[3:]
        tesselot = self.stand_in("Tesselot", [csv(rows).decode("ascii")
                                              for rows in (RECORDED_ROWS, slower, broken)])
        arguments = [*self.stand_ins(), "--tesselot", tesselot, "--matrix", "--repeat", "1",
                     "--strides", "64"]
        with mock.patch.object(machine, "linux_places", return_value=[]):
            status, table, progress = self.measure(*arguments, "--json", earlier)
            self.assertEqual(status, 0, progress)
            self.assertEqual(self.logged_calls()[0], "['--quiet']")
            self.assertTrue(progress.splitlines()[1].startswith("[1/7] Tesselot"), progress)
            for name, value in [("fastest pair", "30.00"), ("median pair", "85.00"),
                                ("slowest pair", "110.00"), ("within an L3 group", "35.00"),
                                ("across L3 groups", "95.00")]:
                self.assertRegex(table, rf"Matrix hand-off, {name}\s+ns\s+{value}\s")
            self.assertIn("Note: Tesselot could not pin 1 of its 6 pairs", table)
            result = storage.load_run(earlier, programs.ALL)
            self.assertEqual(result["matrix"]["pairs"], recorded_pairs())
            self.assertEqual(result["matrix"]["arguments"], ["--quiet"])
            self.assertEqual([m.key for m in result["measurements"]][4:9],
                             ["matrix_minimum", "matrix_median", "matrix_maximum",
                              "matrix_within_l3", "matrix_across_l3"])

            status, table, _ = self.measure(*arguments, "--quiet", "--compare", earlier,
                                            "--json", later)
            self.assertEqual(status, 0)
            median_pair = block(table, "Matrix hand-off, median pair")
            self.assertEqual(median_pair[0], "85.00 (85.00..85.00)")
            self.assertRegex(median_pair[1], r"^95\.00 \(95\.00\.\.95\.00\)\s+\+11\.8 %  one run each")

            # A matrix that breaks the contract is reported; the run goes on.
            status, table, errors = self.measure(*arguments, "--quiet")
        self.assertEqual(status, 1)
        self.assertIn("Tesselot failed: its line 4 is the pair 1,2 where 0,3 comes next", errors)
        self.assertRegex(table, r"Matrix hand-off, median pair\s+ns\s+no value\s+<<< FAILED")
        self.assertRegex(table, r"Write bandwidth\s+MiB/s\s+38641")

    def test_a_matrix_on_a_home_node_saves_where_each_counter_page_lay(self):
        path = os.path.join(self.directory, "homed.json")
        rows = [row + ",115.00,120.00,1.000" for row in RECORDED_ROWS]
        rows[4] = "1,3,0,1,110.00,100.00,yes,120.00,130.00,0.000"
        tesselot = self.stand_in("Tesselot", [csv(rows, header=HOME_NODE_HEADER).decode("ascii")])
        with mock.patch.object(machine, "linux_places", return_value=[]):
            status, table, progress = self.measure(*self.stand_ins(), "--tesselot", tesselot, "--matrix",
                                                   "--home-node", "1", "--repeat", "1", "--strides", "64",
                                                   "--json", path)
        self.assertEqual(status, 0, progress)
        self.assertEqual(self.logged_calls()[0], "['--quiet', '--home-node', '1']")
        self.assertRegex(table, r"Matrix hand-off, median pair\s+ns\s+85\.00\s")
        self.assertIn("Note: Tesselot's pairs 1,3 had their counter page elsewhere than the node asked for",
                      table)
        saved = storage.load_run(path, programs.ALL)["matrix"]
        self.assertEqual(saved["arguments"], ["--quiet", "--home-node", "1"])
        self.assertEqual([pair["pages_on_node"] for pair in saved["pairs"]], [1.0] * 4 + [0.0, 1.0])

    def test_the_matrix_of_a_large_server_is_read_whole(self):
        # Two packages of 96 cores of two threads: 73,536 pairs, about 2.3 MB of rows.
        processors = 384
        tesselot = write_program(self.directory, "Tesselot", (
            f"sys.stdout.write({MATRIX_HEADER!r} + '\\n')\n"
            f"for first in range({processors}):\n"
            f"    sys.stdout.write(''.join(f'{{first}},{{second}},{{first // 8}},{{second // 8}},"
            f"182.45,170.12,yes,190.00,201.50\\n' for second in range(first + 1, {processors})))\n"))
        with mock.patch.object(machine, "linux_places", return_value=[]):
            status, table, errors = self.measure(*self.stand_ins(), "--tesselot", tesselot,
                                                 "--matrix", "--repeat", "1", "--strides", "64",
                                                 "--quiet")
        self.assertEqual((status, errors), (0, ""))
        self.assertRegex(table, r"Matrix hand-off, median pair\s+ns\s+182\.45\s")

    def test_loaded_latency_runs_each_round_and_its_curves_are_saved(self):
        path = os.path.join(self.directory, "loaded.json")
        curve = ("delay,load_threads,bandwidth_mib_s,latency_ns,pages_on_node\n0,7,80000,350.00,1.000\n"
                 "50,7,20000,200.00,1.000\n0,0,0,160.00,1.000\n")
        ballast = self.stand_in("Ballast", [curve, curve.replace("350.00", "370.00"), "0,0,0,160.00,1.000\n"])
        arguments = [*self.stand_ins(), "--ballast", ballast, "--loaded", "--traffic", "copy", "--strides", "64"]
        status, table, progress = self.measure(*arguments, "--repeat", "2", "--json", path)
        self.assertEqual(status, 0, progress)
        self.assertIn("['--quiet', '--latency-processor', '0', '--traffic', 'copy']", self.logged_calls())
        self.assertIn("Ballast, latency under copy load, run 2 of 2", progress)
        self.assertRegex(table, r"Loaded latency, idle\s+ns\s+160\.00\s")
        self.assertRegex(table, r"Loaded latency, at peak bandwidth\s+ns\s+360\.00\s")
        self.assertRegex(table, r"Peak bandwidth under load\s+MiB/s\s+80000\s")
        result = storage.load_run(path, programs.ALL)
        self.assertEqual(result["settings"]["traffic"], "copy")
        self.assertEqual([len(c["points"]) for c in result["loaded_latency"]], [3, 3])
        self.assertEqual(result["loaded_latency"][1]["points"][0]["latency_ns"], 370.0)

        # Output without its header is reported and no curve is kept; the run goes on.
        status, table, errors = self.measure(*arguments, "--repeat", "1", "--json", path, "--quiet")
        self.assertEqual(status, 1)
        self.assertIn("Ballast failed: its header line '0,0,0,160.00,1.000'", errors)
        self.assertRegex(table, r"Loaded latency, idle\s+ns\s+no value\s+<<< FAILED")
        self.assertEqual(storage.load_run(path, programs.ALL)["loaded_latency"], [])

    def test_the_numa_matrix_of_one_node_and_of_several_with_a_misplaced_cell(self):
        one, several = (os.path.join(self.directory, name) for name in ("one.json", "several.json"))
        meridel = self.stand_in("Meridel", [meridel_csv(ONE_NODE).decode("ascii")])
        arguments = [*self.stand_ins(), "--meridel", meridel, "--numa", "--strides", "64"]
        status, table, progress = self.measure(*arguments, "--repeat", "2", "--json", one)
        self.assertEqual(status, 0, progress)
        self.assertEqual(self.logged_calls().count("['--quiet']"), 2)
        self.assertIn("Meridel, latency and read bandwidth between every pair of NUMA nodes, "
                      "run 2 of 2", progress)
        self.assertRegex(table, r"NUMA latency, local\s+ns\s+474\.09\s")
        self.assertRegex(table, r"NUMA read bandwidth, remote\s+MiB/s\s+not measured on this topology")
        self.assertNotIn("by its design", table)
        self.assertEqual([len(record["cells"]) for record in storage.load_run(one, programs.ALL)["numa_matrix"]],
                         [1, 1])

        # A misplaced cell marks its rows and is noted; the run still succeeds.
        meridel = self.stand_in("Meridel", [meridel_csv(SEVERAL_NODES).decode("ascii")])
        page = os.path.join(self.directory, "numa.html")
        drawn = ["--html", page] if matplotlib_importable() else []
        status, table, progress = self.measure(
            *arguments[:-5], "--meridel", meridel, "--numa", "--strides", "64", "--repeat", "1",
            "--json", several, "--compare", one, *drawn, machine=TWO_NODE_MACHINE)
        self.assertEqual(status, 0, progress)
        self.assertRegex(table, r"NUMA latency, local\s+ns\s+92\.50\s+92\.50\s+92\.50\s+"
                                r"<<< misplaced in 1 of 1 runs")
        self.assertIn("Note: Meridel found less than 0.95 of a region's pages on its node in the "
                      "cells of processor node 1 on memory node 1", table)
        self.assertIn("from the NUMA matrix: 78000 MiB/s.", table)
        self.assertRegex(block(table, "NUMA latency, local")[1],
                         r"^92\.50 \(92\.50\.\.92\.50\) misplaced\s+-80\.5 %")
        self.assertEqual(storage.load_run(several, programs.ALL)["numa_matrix"][0]["cells"][3]["pages_on_node"],
                         0.612)
        if drawn:
            with open(page, encoding="utf-8") as file:
                text = file.read()
            self.assertIn("<h2>NUMA matrices</h2>", text)
            self.assertIn("<h4>Node distances</h4>", text)

    def test_the_numa_matrix_on_small_and_huge_pages_in_every_round(self):
        meridel = self.stand_in("Meridel", [meridel_csv(rows).decode("ascii")
                                            for rows in (SEVERAL_NODES, HUGE_PAGES)])
        path, page = (os.path.join(self.directory, name) for name in ("both.json", "both.html"))
        drawn = ["--html", page] if matplotlib_importable() else []
        status, table, progress = self.measure(
            *self.stand_ins(), "--meridel", meridel, "--numa", "--pages", "both", "--strides", "64",
            "--repeat", "2", "--json", path, *drawn, machine=TWO_NODE_MACHINE)
        self.assertEqual(status, 0, progress)
        self.assertEqual(self.logged_calls().count("['--quiet', '--pages', 'huge']"), 2)
        self.assertIn("Meridel, latency and read bandwidth between every pair of NUMA nodes, huge pages, "
                      "run 2 of 2", progress)
        self.assertRegex(table, r"NUMA latency, remote\s+ns\s+200\.00\s.*\n"
                                r"NUMA latency, local \(huge pages\)\s+ns\s+93\.00\s")
        saved = storage.load_run(path, programs.ALL)["numa_matrix"]
        self.assertEqual([record["pages"] for record in saved], ["small", "huge"] * 2)
        if drawn:
            with open(page, encoding="utf-8") as file:
                self.assertIn("<h4>NUMA latency on huge pages (ns)</h4>", file.read())


if __name__ == "__main__":
    unittest.main()
