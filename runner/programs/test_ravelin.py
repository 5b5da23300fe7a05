"""Ravelin in the tool: its CSV read by the contract, the sizes the grid's cells read on
made-up machines, the saved section's checks, the grid's text, and a whole run with a
stand-in Ravelin."""
import copy
import importlib.util
import io
import json
import os
import shutil
import tempfile
import unittest
from unittest import mock

import programs
import suite_measure
from fixtures.made_up import measurement, result_of
from fixtures.ravelin_output import GIB, KIB, MIB, csv
from fixtures.stand_ins import printing, write_program
from fixtures.views import judged
from fixtures.whole_run import MACHINE, RAVELIN_OUTPUT, RUNNER_DIR
from machine import caches, configuration, description
from programs import cascane, ravelin, ravelin_grid
from results import storage


def sweep(smallest=4 * KIB, largest=GIB):
    """The sizes of Ravelin's default sweep: two per octave, whole lines."""
    sizes, step = [], 0
    while (size := int(smallest * 2 ** (step / 2)) // 64 * 64) <= largest:
        sizes.append(size)
        step += 1
    return sizes


class RavelinOutput(unittest.TestCase):
    def test_rows_are_read_by_the_contract(self):
        points = ravelin.parse_ravelin(RAVELIN_OUTPUT.encode(), b"\n", ["read", "write", "copy"])
        self.assertEqual(points[0], {"mix": "read", "bytes_per_worker": 16384, "workers": 8, "mib_s": 2400000})
        self.assertEqual([point["mix"] for point in points], ["read"] * 4 + ["write"] * 4 + ["copy"] * 4)
        self.assertEqual(len(ravelin.parse_ravelin(csv("3:1,4096,1,100", "nt-write,4096,1,90", end="\r\n"),
                                                   b"\r\n", ["3:1", "nt-write"])), 2)
        broken = [
            (b"", "header"),
            (csv(), "no bandwidth row"),
            (csv("read,4096,8,1.5"), "not a row of a mix"),
            (csv("load,4096,8,100"), "not a row of a mix"),
            (csv("read,0,8,100"), "not a row of a mix"),
            (csv("read,4096,8,0"), "0 MiB/s"),
            (csv("read,4096,8," + "9" * 20), "beyond"),
            (csv("read,8192,8,100", "read,4096,8,100"), "does not follow a smaller size"),
            (csv("read,4096,8,100", "read,8192,4,100"), "not the 8 of the first row"),
            # A mix over fewer sizes than the first, or one the run did not ask for.
            (csv("read,4096,8,100", "read,8192,8,100", "write,4096,8,100"), "ends the sweep short"),
            (csv("read,4096,8,100", "write,8192,8,100"), "breaks the sweep"),
            (csv("read,4096,8,100", "write,4096,8,100", "read,8192,8,100"), "breaks the sweep"),
        ]
        for output, message in broken:
            with self.subTest(output=output), self.assertRaisesRegex(ValueError, message):
                ravelin.parse_ravelin(output, b"\n")
        # Whole and well formed, but not the mixes asked for, in their order.
        for output in (csv("write,4096,8,100", "read,4096,8,100"), csv("read,4096,8,100")):
            with self.subTest(output=output), self.assertRaisesRegex(ValueError, "not read,write"):
                ravelin.parse_ravelin(output, b"\n", ["read", "write"])


class CellSizes(unittest.TestCase):
    def sysfs(self, processors, caches_of_core):
        """A made-up sysfs tree: per processor, (level, type, size, shared_cpu_list) per index."""
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        for processor in processors:
            for index, fields in enumerate(caches_of_core(processor)):
                folder = os.path.join(root, "cpu", f"cpu{processor}", "cache", f"index{index}")
                os.makedirs(folder)
                for name, text in zip(("level", "type", "size", "shared_cpu_list"), fields):
                    with open(os.path.join(folder, name), "w", encoding="ascii") as file:
                        file.write(text + "\n")
        return root

    def test_each_cell_reads_half_its_level_per_sharing_worker_and_memory_the_largest(self):
        # Two SMT threads a core (0 and 8, ...), an L3 group of eight cores each.
        def server(processor):
            core, group = f"{processor % 8},{processor % 8 + 8}", "0-7,16-23" if processor % 16 < 8 else "8-15,24-31"
            return [("1", "Data", "48K", core), ("1", "Instruction", "32K", core),
                    ("2", "Unified", "2048K", core), ("3", "Unified", "32768K", group)]
        root = self.sysfs(range(32), server)
        sharers = caches.linux_cache_sharers(0, root)
        self.assertEqual(sharers, {"l1d": {0, 8}, "l2": {0, 8}, "l3": {*range(8), *range(16, 24)}})
        sizes = sweep()
        cases = [
            # Every processor a worker: two share the core's caches, sixteen the L3.
            (set(range(32)), {"l1d": 2, "l2": 2, "l3": 16},
             # 12 KiB, 512 KiB and 1 MiB; 12 KiB lies between 11584 and 16384, nearer the first.
             {"l1": 11584, "l2": 524288, "l3": 1048576, "memory": GIB}),
            # One thread a core, as under taskset: a whole core's caches per worker.
            (set(range(8)), {"l1d": 1, "l2": 1, "l3": 8},
             {"l1": 23168, "l2": MIB, "l3": 2 * MIB, "memory": GIB}),
            # One worker: the L3's half is 16 MiB.
            ({0}, {"l1d": 1, "l2": 1, "l3": 1},
             {"l1": 23168, "l2": MIB, "l3": 16 * MIB, "memory": GIB}),
        ]
        sizes_of = caches.linux_cache_sizes(0, root)
        for workers, sharing, chosen in cases:
            with self.subTest(workers=len(workers)):
                self.assertEqual(ravelin.sharing_workers(sharers, workers), sharing)
                self.assertEqual(ravelin_grid.cell_sizes(sizes_of, sharing, sizes), chosen)

    def test_a_level_unknown_or_outside_the_sweep_has_no_cell(self):
        sizes = sweep(largest=64 * MIB)
        cases = [
            # No L3, and an L2 whose sharers are unknown.
            ({"l1d": 32 * KIB, "l2": MIB}, {"l1d": 1}, {"l1": 16384, "memory": 64 * MIB}),
            # A share below the smallest size, and one above the largest.
            ({"l1d": 4 * KIB, "l2": MIB, "l3": GIB}, {"l1d": 1, "l2": 1, "l3": 1},
             {"l2": 524288, "memory": 64 * MIB}),
        ]
        for cache_bytes, sharing, chosen in cases:
            with self.subTest(cache_bytes=cache_bytes):
                self.assertEqual(ravelin_grid.cell_sizes(cache_bytes, sharing, sizes), chosen)

    def test_the_rows_take_the_rates_at_their_cells(self):
        section = {"mixes": list(ravelin.MIXES), "cache_bytes": {"l1d": 64 * KIB, "l2": MIB, "l3": 16 * MIB},
                   "sharing_workers": {"l1d": 1, "l2": 1, "l3": 8}}
        sizes = [16 * KIB, 32 * KIB, 512 * KIB, MIB, 64 * MIB]
        points = [{"mix": mix, "bytes_per_worker": size, "workers": 8, "mib_s": 1000 * rank + size // KIB}
                  for rank, mix in enumerate(ravelin.MIXES) for size in sizes]
        values = {key: point["mib_s"] for key, point in ravelin.read_points(section, points).items()}
        self.assertEqual({key: values[key] for key in ("bandwidth_l1_read", "bandwidth_l2_write",
                                                       "bandwidth_l3_copy", "bandwidth_memory_read",
                                                       "bandwidth_memory_triad", "bandwidth_memory_nt_write")},
                         {"bandwidth_l1_read": 32, "bandwidth_l2_write": 1512, "bandwidth_l3_copy": 3000 + 1024,
                          "bandwidth_memory_read": 65536, "bandwidth_memory_triad": 4000 + 65536,
                          "bandwidth_memory_nt_write": 2000 + 65536})
        self.assertEqual(len(values), 17)


def saved_section():
    return {"mixes": ["read", "write", "copy"], "processor": 0,
            "cache_bytes": {"l1d": 32 * KIB, "l2": 512 * KIB, "l3": 32 * MIB},
            "sharing_workers": {"l1d": 1, "l2": 1, "l3": 8},
            "runs": [ravelin.parse_ravelin(RAVELIN_OUTPUT.encode(), b"\n") for _ in range(2)]}


class SavedSection(unittest.TestCase):
    def test_a_section_not_as_saved_is_refused(self):
        ravelin.check_section(saved_section())
        disturbed = saved_section()
        disturbed["runs"][0][3]["disturbed"] = 0.51
        ravelin.check_section(disturbed)
        cases = [
            (lambda s: s.update(mixes="read"), "mixes is \"read\", not a list"),
            (lambda s: s.update(mixes=["read", "load"]), "not a list of Ravelin's mixes"),
            (lambda s: s.update(mixes=["read", "read"]), "not a list of Ravelin's mixes"),
            (lambda s: s.update(processor=-1), "processor is -1"),
            (lambda s: s["cache_bytes"].update(l4=MIB), "cache_bytes.l4"),
            (lambda s: s["sharing_workers"].update(l3=0), "sharing_workers.l3 is 0"),
            (lambda s: s["sharing_workers"].update(l3=2**70), "sharing_workers.l3"),
            (lambda s: s.update(runs={}), "runs is {}, not a list"),
            (lambda s: s["runs"].append([]), r"runs\[2\] is \[\], not a list of points"),
            (lambda s: s["runs"][0][3].update(mix="load"), r"runs\[0\]\[3\] is .*not a point"),
            (lambda s: s["runs"][0][3].update(mib_s=1.5), r"runs\[0\]\[3\]\.mib_s is 1.5"),
            (lambda s: s["runs"][0][3].update(mib_s=True), r"mib_s is true"),
            (lambda s: s["runs"][0][3].update(mib_s=10**16), r"mib_s is 10000000000000000"),
            (lambda s: s["runs"][1][0].update(workers=0), r"runs\[1\]\[0\]\.workers is 0"),
            # A share no program prints: 0.95 is a clean window's.
            (lambda s: s["runs"][0][3].update(disturbed=0.95), r"runs\[0\]\[3\]\.disturbed is 0.95, not a share"),
            (lambda s: s["runs"][0][3].update(disturbed="0.5"), r"disturbed is \"0.5\", not a share"),
            (lambda s: s["runs"][0][3].update(disturbed=True), r"disturbed is true, not a share"),
            (lambda s: s["runs"][1][0].update(bytes_per_worker=None), r"bytes_per_worker is missing"),
            (lambda s: s["runs"][1][5].update(workers=7), r"runs\[1\]\[5\] has 7 workers"),
            (lambda s: s["runs"][1].pop(), "ends the sweep short"),
            (lambda s: s.update(mixes=["read", "write"]), "not read,write"),
        ]
        for change, message in cases:
            section = copy.deepcopy(saved_section())
            change(section)
            with self.subTest(message=message), self.assertRaisesRegex(ValueError, message):
                ravelin.check_section(section)

    def test_a_saved_run_with_a_broken_section_or_setting_is_not_read(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        run = result_of()
        run["bandwidth_by_size"] = saved_section()
        run["settings"]["bandwidth_mixes"] = ["read", "write", "copy"]
        path = os.path.join(directory, "run.json")
        for change, message in [(lambda: None, None),
                                (lambda: run["bandwidth_by_size"]["runs"][0][0].update(mib_s=-5), "mib_s is -5"),
                                (lambda: run["settings"].update(bandwidth_mixes=["fast"]), "bandwidth_mixes")]:
            change()
            with open(path, "w", encoding="utf-8") as file:
                json.dump(run, file)
            with self.subTest(message=message):
                if message is None:
                    self.assertEqual(storage.load_run(path, programs.ALL)["bandwidth_by_size"]["runs"][1][0]["mib_s"], 2400000)
                else:
                    with self.assertRaisesRegex(ValueError, message):
                        storage.load_run(path, programs.ALL)


def grid_result():
    rows = [measurement(ravelin.bandwidth_measurement, (key, name), *values) for (key, name, _, _), values in zip(
        ravelin.rows_of(ravelin.GRID_MIXES),
        [(2400000, 2300000, 2500000), (1200000,) * 3, (800000,) * 3,    # L1 data
         (1000000,) * 3, (500000,) * 3, (400000,) * 3,                  # L2
         (400000,) * 3, (200000,) * 3, (150000,) * 3,                   # L3
         (60000, 61000, 59000), (30000,) * 3, (20000,) * 3])]           # memory
    rows += [measurement(cascane.latency_measurement, (key, name, "small"), value)
             for (key, name, _), value in zip(cascane.ROWS[:3], (1.25, 4.5, 15.0))]
    result = result_of(*rows)
    result["bandwidth_by_size"] = saved_section()
    return result


class Grid(unittest.TestCase):
    def test_the_grid_shows_each_levels_medians_in_gigabytes_and_cascanes_latency(self):
        self.assertEqual(ravelin_grid.grid_lines(grid_result()), [
            "",
            "Cache and memory  L1 data      L2     L3  Memory",
            "Read      GB/s     2516.6  1048.6  419.4    62.9",
            "Write     GB/s     1258.3   524.3  209.7    31.5",
            "Copy      GB/s      838.9   419.4  157.3    21.0",
            "Latency   ns         1.25    4.50  15.00       -",
            "Bandwidth of 8 workers, each over its own set: L1 data 16 KiB, L2 256 KiB, "
            "L3 4 MiB of 32 MiB over 8 workers, Memory 64 MiB.",
            ""])

    def test_one_worker_is_named_as_one(self):
        result = grid_result()
        section = result["bandwidth_by_size"]
        section["sharing_workers"]["l3"] = 1
        for points in section["runs"]:
            for point in points:
                point["workers"] = 1
        self.assertEqual(ravelin_grid.sizes_line(result),
                         "Bandwidth of 1 worker: L1 data 16 KiB, L2 256 KiB, L3 4 MiB, Memory 64 MiB.")

    def test_a_run_without_bandwidth_cells_has_no_grid(self):
        result = result_of(measurement(cascane.latency_measurement, ("memory_latency_l1", "Latency, L1 data",
                                                                       "small"), 1.25))
        self.assertEqual(ravelin_grid.grid_lines(result), [])
        self.assertIsNone(ravelin_grid.page_section([result], ["old"]))
        self.assertEqual(ravelin_grid.panels([result], ["old"]), [])

    def test_the_page_section_holds_the_grid_of_each_run(self):
        title, meaning, body = ravelin_grid.page_section([grid_result(), result_of()], ["new", "old"])
        self.assertEqual(title, "Cache and memory")
        self.assertIn("higher is better", meaning)
        self.assertIn("<h3>new</h3>", body)
        self.assertNotIn("<h3>old</h3>", body)
        # Each column coloured by its level.
        self.assertIn('<td>Latency   ns</td><td class="number level-l1">1.25</td>', body)


@unittest.skipUnless(importlib.util.find_spec("matplotlib"), "matplotlib is not installed")
class Drawn(unittest.TestCase):
    def test_the_panel_has_a_curve_per_mix_of_each_run_and_the_page_the_grid_after_the_table(self):
        from report import page, picture

        figure = picture.build_figure([grid_result(), grid_result()], ["before", "after"], programs.PICTURE)
        axes = next(axes for axes in figure.axes if "(Ravelin)" in axes.get_title())
        self.assertEqual([line.get_label() for line in axes.get_lines() if not line.get_label().startswith("_")],
                         [f"{run}, {mix}" for run in ("before", "after") for mix in ("read", "write", "copy")])
        self.assertEqual(axes.get_xscale(), "log")
        self.assertIn("higher is better", axes.get_ylabel())
        # Each worker's share of each level: the L3's 32 MiB over its 8 workers.
        self.assertEqual(sorted(line.get_xdata()[0] for line in axes.get_lines() if line.get_linestyle() == ":"),
                         [32 * KIB, 512 * KIB, 4 * MIB])
        text = page.page(judged([grid_result()]), ["this run"], programs.ALL, programs.PICTURE, None)
        self.assertLess(text.index("<h2>Results"), text.index("<h2>Cache and memory"))
        self.assertLess(text.index("<h2>Cache and memory"), text.index("<h2>Pictures"))


class WholeRun(unittest.TestCase):
    def test_every_mix_runs_and_its_rows_points_and_grid_are_shown_and_saved(self):

        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        mixes = ravelin.GRID_MIXES + ravelin.MEMORY_MIXES
        printed = "mix,bytes_per_worker,workers,mib_s\n" + "".join(
            f"{mix},{size},8,{(index + 1) * 1000 + size // KIB}\n"
            for index, mix in enumerate(mixes) for size in (16384, 262144, 4194304, 67108864))
        calls = os.path.join(directory, "calls")
        stand_in = write_program(directory, "Ravelin", f"open({calls!r}, 'a').write(repr(sys.argv[1:]))\n"
                                 + printing(printed.encode()))
        quarnel = write_program(directory, "Quarnel", (
            f"sys.path.insert(0, {RUNNER_DIR!r})\nfrom programs import quarnel\n"
            "print(' 8.10'); print(quarnel.expected_checksum(int(sys.argv[1]), int(sys.argv[2])))"))
        others = {"Torvane": b"38641\n40000\n", "Pellicot": b"Error! This module work only on AMD Zen.\n69.4444\n",
                  "Cascane": b"bytes,ns_per_load,pages\n16384,1.50,small\n1073741824,95.00,small\n"}
        arguments = [argument for name, text in others.items()
                     for argument in (f"--{name.lower()}", write_program(directory, name, printing(text)))]
        saved = os.path.join(directory, "run.json")
        machine = dict(MACHINE, first_usable_processor=0)
        stdout, stderr = io.StringIO(), io.StringIO()
        with mock.patch.object(description, "describe_machine", return_value=machine), \
                mock.patch.object(configuration, "describe_configuration", return_value={}), \
                mock.patch.object(caches, "machine_cache_sizes", return_value={"l1d": 32 * KIB, "l2": 512 * KIB}), \
                mock.patch.object(caches, "machine_cache_sharers", return_value={"l1d": {0}, "l2": {0}}):
            status = suite_measure.main([*arguments, "--quarnel", quarnel, "--ravelin", stand_in, "--mixes",
                                         "--repeat", "1", "--strides", "64", "--quiet", "--json", saved, "--no-save",
                                         "--no-compare"],
                                        stdout=stdout, stderr=stderr)
        self.assertEqual(status, 0, stderr.getvalue())
        with open(calls, encoding="utf-8") as file:
            self.assertEqual(file.read(), repr(["--quiet", "--mix", "read,write,copy,3:1,2:1,1:1,triad,nt-write"]))
        table = stdout.getvalue()
        for name, value in [("L1 data, read", 1016), ("L2, write", 2256), ("memory, all reads", 66536),
                            ("memory, 3:1 reads to writes", 69536), ("memory, triad", 72536),
                            ("memory, non-temporal writes", 73536)]:
            self.assertRegex(table, rf"Bandwidth, {name}\s+MiB/s\s+{value}\s")
        self.assertRegex(table, r"Bandwidth, L3, read\s+MiB/s\s+not measured on this topology")
        self.assertIn("Read      GB/s        1.1   1.3   -    69.8\n", table)
        result = storage.load_run(saved, programs.ALL)
        self.assertEqual(result["settings"]["bandwidth_mixes"], list(mixes))
        self.assertEqual(len(result["bandwidth_by_size"]["runs"][0]), 4 * len(mixes))
        self.assertEqual(result["bandwidth_by_size"]["sharing_workers"], {"l1d": 1, "l2": 1})


if __name__ == "__main__":
    unittest.main()
