"""Cascane in the tool: its CSV read by the contract, the rows named from the cache
sizes of made-up machines, the curves saved and read back, and the panel."""
import copy
import os
import shutil
import tempfile
import unittest

import programs
from fixtures.cascane_output import GIB, KIB, MIB, csv, saved_curves, sweep
from fixtures.libraries import needs_library
from fixtures.made_up import result_of
from fixtures.saved_runs import saved as saved_file
from fixtures.rows import FilledRows
from programs import cascane
from results import measurements, storage
from running import processes


class CascaneOutput(unittest.TestCase):
    def test_rows_are_read_by_the_contract(self):
        self.assertEqual(cascane.parse_cascane(csv(b"4096,1.87,small", b"5760,2.00,huge"), b"\n"),
                         [{"bytes": 4096, "ns": 1.87, "pages": "small"}, {"bytes": 5760, "ns": 2.0, "pages": "huge"}])
        self.assertEqual(len(cascane.parse_cascane(csv(b"4096,1.87,small", end=b"\r\n"), b"\r\n")), 1)
        broken = [
            (b"", "header"),
            (b"bytes,ns,pages\n4096,1.87,small\n", "header"),
            (csv(), "no working-set row"),
            (csv(b"4096,1.9,small"), "not bytes,ns_per_load,pages"),
            (csv(b"4096,1.87,large"), "not bytes,ns_per_load,pages"),
            (csv(b"4096,1.87,small,extra"), "not bytes,ns_per_load,pages"),
            (csv(b"0,1.87,small"), "not bytes,ns_per_load,pages"),
            (csv(b"4096,0.00,small"), "no time"),
            (csv(b"4096," + b"9" * 400 + b".00,small"), "far more than any figure"),
            (csv(b"4096,10000000000000000.00,small"), "beyond"),
            (csv(b"8192,1.87,small", b"4096,1.50,small"), "does not follow a smaller size"),
            (csv(b"4096,1.87,small", b"4096,1.50,small"), "does not follow a smaller size"),
            (b"bytes,ns_per_load,pages\n4096,1.87,small", "line end"),
        ]
        for output, message in broken:
            with self.subTest(output=output), self.assertRaisesRegex(ValueError, message):
                cascane.parse_cascane(output, b"\n")

    def test_rows_of_sets_bound_to_a_node_give_the_share_of_their_pages_there(self):
        on_node = b"bytes,ns_per_load,pages,pages_on_node\n"
        rows = b"4096,1.87,small,1.000\n65536,2.10,small,0.750,disturbed,0.42\n"
        self.assertEqual(cascane.parse_cascane(on_node + rows, b"\n"),
                         [{"bytes": 4096, "ns": 1.87, "pages": "small", "pages_on_node": 1.0},
                          {"bytes": 65536, "ns": 2.1, "pages": "small", "pages_on_node": 0.75, "disturbed": 0.42}])
        broken = [
            (on_node + b"4096,1.87,small\n", "not bytes,ns_per_load,pages,pages_on_node"),
            (on_node + b"4096,1.87,small,1.0\n", "not bytes,ns_per_load,pages,pages_on_node"),
            (on_node + b"4096,1.87,small,1.001\n", "more than all of its set's pages"),
            # The column belongs before the disturbed end, and only under its header.
            (on_node + b"4096,1.87,small,disturbed,0.42,1.000\n", "not bytes,ns_per_load,pages,pages_on_node"),
            (csv(b"4096,1.87,small,1.000"), "not bytes,ns_per_load,pages"),
        ]
        for output, message in broken:
            with self.subTest(output=output), self.assertRaisesRegex(ValueError, message):
                cascane.parse_cascane(output, b"\n")


class RowNaming(unittest.TestCase):
    def test_each_row_reads_half_its_level_and_memory_the_largest_size(self):
        points = sweep()
        chosen = cascane.reading_sizes({"l1d": 48 * KIB, "l2": 2 * MIB, "l3": 300 * MIB}, points)
        self.assertEqual(chosen["memory_latency_l1"], 23168)
        self.assertEqual(chosen["memory_latency_l2"], MIB)
        self.assertEqual(chosen["memory_latency_l3"], 128 * MIB)  # 150 MiB lies nearer 128 MiB than 181 MiB
        self.assertEqual(chosen["memory_latency_memory"], GIB)

        machines = [
            # A chiplet machine: 32 MiB L3 groups.
            ({"l1d": 32 * KIB, "l2": 512 * KIB, "l3": 32 * MIB},
             {"memory_latency_l1": 16 * KIB, "memory_latency_l2": 256 * KIB, "memory_latency_l3": 16 * MIB,
              "memory_latency_memory": GIB}),
            # No L3 shown: no L3 row value, the others as ever.
            ({"l1d": 32 * KIB, "l2": MIB}, {"memory_latency_l1": 16 * KIB, "memory_latency_l2": 512 * KIB,
                                            "memory_latency_memory": GIB}),
            # Nothing known: the memory row alone.
            ({}, {"memory_latency_memory": GIB}),
        ]
        for caches, expected in machines:
            with self.subTest(caches=caches):
                self.assertEqual(cascane.reading_sizes(caches, points), expected)
        # A sweep that starts above half the L1 data cache reads no L1 row.
        self.assertNotIn("memory_latency_l1", cascane.reading_sizes({"l1d": 32 * KIB}, sweep(smallest=64 * KIB)))

    def test_a_run_fills_the_rows_and_keeps_its_curve(self):
        rows, warnings = FilledRows(), []
        section = cascane.new_section("huge", {"l1d": 32 * KIB, "l2": 512 * KIB, "l3": 32 * MIB})
        output = csv(b"16384,1.50,small", b"262144,4.00,small", b"16777216,30.00,small", b"1073741824,90.00,small")
        run = processes.ProgramRun("Cascane", "/bin/Cascane", cascane.arguments("huge"), 0, output, b"", 9.0)
        self.assertIsNone(cascane.take_cascane(run, None, section, rows.row, warnings))
        self.assertEqual({key: (m.name, m.repeats[0].value) for key, m in rows.measured().items()},
                         {"memory_latency_l1": ("Latency, L1 data (huge pages)", 1.5),
                          "memory_latency_l2": ("Latency, L2 (huge pages)", 4.0),
                          "memory_latency_l3": ("Latency, L3 (huge pages)", 30.0),
                          "memory_latency_memory": ("Latency, memory (huge pages)", 90.0)})
        self.assertEqual(len(section["runs"]), 1)
        self.assertEqual(warnings, ["Cascane asked for huge pages and got small pages; its rows are of small pages."])
        self.assertEqual(run.arguments, ["--quiet", "--processor", "0", "--pages", "huge"])

        failed = processes.ProgramRun("Cascane", "/bin/Cascane", [], 1, b"", b"Cascane: cannot allocate\n", 1.0)
        self.assertIn("exit status 1", cascane.take_cascane(failed, None, section, rows.row, warnings))
        self.assertEqual([len(m.repeats) for m in rows.measured().values()], [2] * 4)
        self.assertEqual(len(section["runs"]), 1)


class PagesAndTranslation(unittest.TestCase):
    def round_of(self, section, outputs):
        """Takes one round's runs of Cascane's steps, each printing the next output."""
        rows, warnings = FilledRows(), []
        steps = cascane.round_steps(section)
        for step, output in zip(steps, outputs):
            run = processes.ProgramRun("Cascane", "/bin/Cascane", list(step.arguments), 0, output, b"", 1.0)
            self.assertIsNone(cascane.take_cascane(run, step, section, rows.row, warnings))
        return steps, {key: (m.name, m.repeats[-1].value, m.not_measured)
                       for key, m in rows.measured().items()}, warnings

    def test_both_pages_and_the_whole_set_walk_each_round(self):
        section = cascane.new_section("both", {"l3": 32 * MIB})
        steps, rows, _ = self.round_of(section, [
            csv(b"16777216,20.00,small", b"1073741824,250.00,small"),
            csv(b"16777216,18.00,huge", b"1073741824,130.00,huge"),
            csv(b"1073741824,400.00,small")])
        self.assertEqual([step.arguments for step in steps], [
            ["--quiet", "--processor", "0"], ["--quiet", "--processor", "0", "--pages", "huge"],
            ["--quiet", "--processor", "0", "--tlb-locality", "0", "--from", "1073741824", "--to", "1073741824"]])
        self.assertEqual(rows["memory_latency_memory"], ("Latency, memory", 250.0, None))
        self.assertEqual(rows["memory_latency_memory_huge"], ("Latency, memory (huge pages)", 130.0, None))
        self.assertEqual(rows["memory_latency_page_walks"], ("Latency, memory, small minus huge pages", 120.0, None))
        self.assertEqual(rows["memory_address_translation"], ("Address translation, per load", 150.0, None))
        saved = cascane.saved_section(section)
        self.assertEqual(set(saved), {"pages", "processor", "cache_bytes", "curve_levels", "runs", "huge_runs", "translation"})
        cascane.check_section(saved)

    def test_huge_pages_refused_beside_small_ones_say_why(self):
        machine = {"huge_pages": {"sizes": [{"page_bytes": 2 * MIB, "total": 0, "free": 0}]},
                   "transparent_huge_pages": "never"}
        section = cascane.new_section("both", {}, 0, machine)
        _, rows, warnings = self.round_of(section, [csv(b"1073741824,250.00,small")] * 2
                                          + [csv(b"1073741824,260.00,small")])
        why = ("no huge pages could be had: no reserved 2 MiB page is free (0 reserved, vm.nr_hugepages), "
               "and transparent huge pages are never")
        self.assertEqual(rows["memory_latency_memory_huge"], ("Latency, memory (huge pages)", None, why))
        self.assertEqual(rows["memory_latency_page_walks"][1:], (None, why))
        self.assertEqual(rows["memory_address_translation"][1], 10.0)
        self.assertEqual(warnings, [])

    def test_a_failed_walk_leaves_the_translation_row_without_a_value(self):
        section = cascane.new_section("small", {})
        rows = FilledRows()
        local, walk = cascane.round_steps(section)
        failed = processes.ProgramRun("Cascane", "/bin/Cascane", [], 1, b"", b"", 1.0)
        self.assertIsNotNone(cascane.take_cascane(failed, local, section, rows.row, []))
        # Without the round's size the whole-set walk sweeps as a walk does, and is read at its end.
        self.assertEqual(walk.arguments, ["--quiet", "--processor", "0", "--tlb-locality", "0"])
        run = processes.ProgramRun("Cascane", "/bin/Cascane", walk.arguments, 0, csv(b"1073741824,400.00,small"),
                                   b"", 1.0)
        self.assertIsNone(cascane.take_cascane(run, walk, section, rows.row, []))
        self.assertEqual(rows.measured()["memory_address_translation"].repeats[-1].value, None)

    def test_a_round_whose_walk_failed_takes_no_earlier_rounds_walk(self):
        section = cascane.new_section("small", {})
        self.round_of(section, [csv(b"1073741824,250.00,small"), csv(b"1073741824,400.00,small")])
        rows = FilledRows()
        local, walk = cascane.round_steps(section)
        failed = processes.ProgramRun("Cascane", "/bin/Cascane", [], 1, b"", b"", 1.0)
        self.assertIsNotNone(cascane.take_cascane(failed, local, section, rows.row, []))
        run = processes.ProgramRun("Cascane", "/bin/Cascane", walk.arguments, 0, csv(b"1073741824,410.00,small"),
                                   b"", 1.0)
        self.assertIsNone(cascane.take_cascane(run, walk, section, rows.row, []))
        self.assertEqual(rows.measured()["memory_address_translation"].repeats[-1].value, None)


class ReadFromEveryRun(unittest.TestCase):
    def test_levels_that_later_runs_move_read_the_earlier_runs_again_as_new_repeats(self):
        # Told of a 300 MiB L3, a first curve without steps keeps it and reads the L3
        # row at 128 MiB; two more that step up past 32 MiB move the level there, and
        # every run, the first too, is read at 16 MiB. The watch found the first run
        # disturbed; the point it is read at now was not.
        smooth = sweep(ns=lambda size: (size / KIB) ** 0.1)
        stepped = sweep(ns=lambda size: 10.0 if size <= 32 * MIB else 90.0)
        section = cascane.new_section("small", {"l3": 300 * MIB})
        rows = FilledRows()

        def take(points, status=0):
            output = csv(*(f"{p['bytes']},{p['ns']:.2f},small".encode() for p in points))
            run = processes.ProgramRun("Cascane", "/bin/Cascane", [], status, output if not status else b"", b"", 9.0)
            cascane.take_cascane(run, None, section, rows.row, [])

        def watch(busy):
            # As the tool does after each run: its rows' repeats marked, then Cascane told.
            for each in rows.held.values():
                if busy:
                    measurements.mark_disturbed(each)
            cascane.watched(section, busy)

        at = lambda points, size: next(point["ns"] for point in points if point["bytes"] == size)
        take(smooth)
        watch(True)
        first = rows.measured()["memory_latency_l3"].repeats[0]
        self.assertEqual(first, measurements.repeat(value=at(smooth, 128 * MIB), watched=True))
        take([], status=1)
        watch(False)
        for _ in range(2):
            take(stepped)
            watch(False)
        self.assertEqual(first, measurements.repeat(value=at(smooth, 128 * MIB), watched=True))
        self.assertEqual([(repeat.value, repeat.is_disturbed, repeat.error is not None)
                          for repeat in rows.measured()["memory_latency_l3"].repeats],
                         [(at(smooth, 16 * MIB), True, False), (None, False, True),
                          (10.0, False, False), (10.0, False, False)])


class SavedCurves(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)

    def test_a_saved_runs_rows_are_read_again_from_its_curves_alone(self):
        # Runs saved by an earlier tool: its rows' repeats come back from the saved
        # points and levels, and which runs failed, with nothing measured again.
        for name in ("earlier", "later"):
            with self.subTest(run=name):
                run = storage.load_run(saved_file(f"{name}.json"), programs.ALL)
                by_key = {m.key: m for m in run["measurements"]}
                errors = [repeat.error for repeat in by_key[cascane.ROWS[0][0]].repeats]
                self.assertEqual(cascane.derived_repeats(run["working_set"], "runs", errors),
                                 {key: list(by_key[key].repeats) for key, _, _ in cascane.ROWS})

    def test_curves_load_back_whole_and_broken_ones_are_refused(self):
        path = os.path.join(self.directory, "run.json")
        storage.save_run(saved_curves(), path)
        self.assertEqual(storage.run_text(storage.load_run(path, programs.ALL)), storage.run_text(saved_curves()))

        def broken(edit):
            run = copy.deepcopy(saved_curves())
            edit(run["working_set"])
            return run
        cases = [
            (lambda s: s.update(pages="large"), "working_set.pages"),
            (lambda s: s.update(cache_bytes=[]), "working_set.cache_bytes"),
            (lambda s: s["cache_bytes"].update(l4=1), "cache_bytes.l4"),
            (lambda s: s["cache_bytes"].update(l2="2M"), "cache_bytes.l2"),
            (lambda s: s.update(runs={}), "working_set.runs"),
            (lambda s: s["runs"].append([]), r"working_set.runs\[2\]"),
            (lambda s: s["runs"][0].reverse(), r"working_set.runs\[0\] holds"),
            (lambda s: s["runs"][1][3].update(ns=-1), r"working_set.runs\[1\] holds"),
            (lambda s: s["runs"][1][3].update(ns="1.5"), r"working_set.runs\[1\] holds"),
            (lambda s: s["runs"][1][3].pop("pages"), r"working_set.runs\[1\] holds"),
        ]
        for edit, message in cases:
            with self.subTest(message=message):
                storage.save_run(broken(edit), path)
                with self.assertRaisesRegex(ValueError, message):
                    storage.load_run(path, programs.ALL)

    @needs_library("matplotlib")
    def test_the_panel_draws_every_run_with_the_cache_marks(self):
        import matplotlib
        matplotlib.use("Agg")
        from matplotlib.figure import Figure

        figure = Figure()
        axes = figure.subplots()
        other = saved_curves(runs=1)
        other["working_set"]["cache_bytes"] = {"l1d": 32 * KIB, "l2": 512 * KIB, "l3": 32 * MIB}
        cascane.panel(axes, [saved_curves(), other, result_of()], ["before", "after", "no curve"])
        self.assertEqual(len(axes.get_lines()), 3 + 6)  # a curve per run, a mark per machine's level
        self.assertEqual([text.get_text() for text in axes.get_legend().get_texts()],
                         ["before (small pages)", "after (small pages)"])
        labels = [label.get_text() for label in axes.get_xticklabels()]
        self.assertEqual((labels[0], labels[-1]), ("4 KiB", "1 GiB"))
        self.assertIn("256 KiB", labels)
        self.assertIn("L3 300 MiB", [text.get_text() for text in axes.texts])
        self.assertEqual(axes.get_xscale(), "log")

        # In the picture: a panel of its own, beside nothing the run lacks.
        from report import picture
        figure = picture.build_figure([saved_curves()], ["this run"], programs.PICTURE)
        drawn, = [axes for axes in figure.axes if axes.get_title()]
        self.assertEqual(drawn.get_title(), axes.get_title())
        self.assertEqual([list(line.get_ydata()) for line in drawn.get_lines()][:1],
                         [list(line.get_ydata()) for line in axes.get_lines()][:1])


if __name__ == "__main__":
    unittest.main()
