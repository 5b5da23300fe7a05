"""The saved file of a run: written whole or not at all, read back checked whole."""
import copy
import errno
import importlib.util
import io
import json
import os
import re
import stat
import unittest
from unittest import mock

import programs
from fixtures.ballast_output import recorded_points, run_with_curves
from fixtures.cascane_output import saved_curves
from fixtures.configured import CONFIGURED
from fixtures.folders import InAFolder
from fixtures.libraries import library_missing
from fixtures.made_up import measurement, result_of, saved_form
from fixtures.tesselot_output import RECORDED_ROWS, csv
import suite_measure
from programs import pellicot, quarnel, tesselot, torvane
from results import storage
from results.checking import LARGEST_NUMBER


HAS_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None


def good_run():
    return result_of(measurement(quarnel.latency_measurement, (64, 10), 1.0, 2.0, 3.0),
                     measurement(pellicot.hand_off_measurement, ("other L3 group",), {}, {}, {}))


def changed(run, edit):
    """A copy of the run with `edit` = (path of fields, new value, or DELETE) applied."""
    fields, value = edit
    run = saved_form(run)
    target = run
    for field in fields[:-1]:
        target = target[field]
    if value is DELETE:
        del target[fields[-1]]
    else:
        target[fields[-1]] = value
    return run


DELETE = object()


class SavedFile(InAFolder):
    def test_a_saved_run_loads_back_whole(self):
        result = result_of(measurement(torvane.bandwidth_measurement, ("Write",), 1, 2,
                                       {"value": 3, "flagged": True}))
        storage.save_run(result, self.path("run.json"))
        self.assertEqual(storage.run_text(storage.load_run(self.path("run.json"), programs.ALL)), storage.run_text(result))

    def test_files_that_are_no_whole_saved_run_are_refused_naming_the_file(self):
        good = good_run()
        cases = [
            ("missing.json", None, "cannot read"),
            ("text.json", "not json", "is not JSON"),
            ("latin1.json", json.dumps(good, default=storage.saved_form).replace("Processor", "Proc\xe9ssor").encode("latin-1"),
             r"is not UTF-8 text \(byte [0-9]+ is 0xe9\)"),
            ("nan.json", json.dumps(good, default=storage.saved_form).replace("1.0", "NaN"), "NaN is no number"),
            ("list.json", "[]", "not a measurement saved by this tool"),
            ("other.json", json.dumps({"format": "something else"}), "not a measurement saved"),
        ]
        versions = [(2, "2"), ("1", '"1"'), (True, "true"), (1.0, "1.0"), (DELETE, "null")]
        for version, shown in versions:
            cases.append((f"version {shown}.json",
                          json.dumps(changed(good, (["format_version"], version))),
                          f"has format version {shown}; this tool reads format version 1 only"))
        edits = [
            ((["machine"], None), "machine is missing or null, not an object"),
            ((["started"], 5), "started is 5, not a string"),
            ((["settings", "repeat"], 0), "settings.repeat is 0, not a whole number of at least 1"),
            ((["settings", "strides"], "64"), 'settings.strides is "64", not a list'),
            ((["settings", "strides"], ["64"]), r'settings.strides\[0\] is "64", not an object'),
            ((["settings", "strides"], [{"bytes": "64"}]),
             r'settings.strides\[0\].bytes is "64", not a whole number of at least 1'),
            ((["interrupted"], "yes"), 'interrupted is "yes", not true or false'),
            # What says a row was repeated until settled, and whether it did.
            ((["settings", "repeat_until_settled"], "yes"),
             'settings.repeat_until_settled is "yes", not true or false'),
            ((["measurements", 0, "settled"], 1), r"measurements\[0\].settled is 1, not true or false"),
            ((["measurements"], 5), "measurements is 5, not a list"),
            ((["measurements", 0], "latency"), r'measurements\[0\] is "latency", not an object'),
            ((["measurements", 0, "key"], DELETE), r"measurements\[0\].key is missing"),
            ((["measurements", 0, "better"], "more"), r'measurements\[0\].better is "more"'),
            ((["measurements", 0, "status"], "fine"), r'measurements\[0\].status is "fine"'),
            ((["measurements", 0, "stride_bytes"], "64"), r'measurements\[0\].stride_bytes is "64"'),
            ((["measurements", 0, "summary"], None), r"measurements\[0\].summary is missing or null"),
            ((["measurements", 0, "summary", "count"], DELETE),
             r"measurements\[0\].summary.count is missing or null, not a whole number"),
            ((["measurements", 0, "summary", "count"], True), r"measurements\[0\].summary.count is true"),
            # A count that is not the number of values: the table and the comparison
            # would show values that are not there, or hide those that are.
            ((["measurements", 0, "summary", "count"], 2),
             r"measurements\[0\].summary.count is 2, not the number of its repeats that have a value"),
            ((["measurements", 1, "summary", "count"], 1), r"measurements\[1\].summary.count is 1, not the number"),
            ((["measurements", 0, "summary", "median"], "2.0"),
             r'measurements\[0\].summary.median is "2.0", not a number$'),
            ((["measurements", 0, "summary", "max"], 1.5), r"measurements\[0\].summary has a median outside its min..max"),
            ((["measurements", 1, "summary", "min"], "x"), r'measurements\[1\].summary.min is "x", not a number or null'),
            ((["measurements", 1, "key"], "latency_64"), r"measurements\[1\] repeats the key"),
            # What the table and the picture take, with its type and its bounds.
            ((["machine", "processor"], ["a", "b"]),
             r'machine.processor is \["a", "b"\], not a string or null'),
            ((["machine", "memory_bytes"], -1), r"machine.memory_bytes is -1, not a whole"),
            ((["machine", "page_bytes"], DELETE), r"machine.page_bytes is missing"),
            ((["measurements", 0, "repeats", 0, "value"], "1.0"),
             r'measurements\[0\].repeats\[0\].value is "1.0", not a number or null'),
            ((["measurements", 0, "key"], "scaling_write_2"),
             r"measurements\[0\] is Torvane's rate on some workers but has no workers"),
            ((["measurements", 1, "stride_bytes"], 64), r"measurements\[1\] repeats the stride 64"),
        ]
        for number, (edit, message) in enumerate(edits):
            cases.append((f"edit{number}.json", json.dumps(changed(good, edit)),
                          f"is not a whole saved run: {message}"))
        for name, content, message in cases:
            with self.subTest(name=name):
                path = self.path(name, content)
                with self.assertRaisesRegex(ValueError, message) as refusal:
                    storage.load_run(path, programs.ALL)
                self.assertIn(path, str(refusal.exception))

    def test_numbers_beyond_any_figure_are_refused_wherever_they_lie(self):
        run = copy.deepcopy(saved_curves())
        run["loaded_latency"] = run_with_curves(recorded_points())["loaded_latency"]
        run["machine"] = {**run["machine"], **CONFIGURED,
                          "numa": {"nodes_per_package": 1, "distances": [[10]],
                                   "nodes": [{"node": 0, "processors": "0-7", "memory_bytes": 1}]},
                          "a_field_nothing_reads": [0]}
        run["settings"]["strides"] = [{"bytes": 64, "cycles": 10}]
        fields = [["machine", "memory_modules", 0, "size_bytes"],
                  ["machine", "numa", "nodes", 0, "memory_bytes"],
                  ["machine", "huge_pages", "sizes", 0, "page_bytes"],
                  ["machine", "frequency", "maximum_mhz"], ["machine", "a_field_nothing_reads", 0],
                  ["settings", "strides", 0, "bytes"], ["working_set", "cache_bytes", "l3"],
                  ["working_set", "runs", 1, len(run["working_set"]["runs"][1]) - 1, "bytes"],
                  ["loaded_latency", 0, "points", 0, "bandwidth_mib_s"], ["format_version"]]
        numbers = [("1" + "0" * 400, r"100000000000\.\.\. \(401 characters\)"),
                   ("-" + "9" * 20, "-" + "9" * 20), ("1e400", "1e400"),
                   (str(2**63), str(2**63)), ("-1.5e19", r"-1\.5e19")]
        for fields_edited in fields:
            for text, shown in numbers:
                with self.subTest(field=fields_edited, number=text):
                    content = json.dumps(changed(run, (fields_edited, "@number@")))
                    path = self.path("beyond.json", content.replace('"@number@"', text))
                    where = "".join(f"[{f}]" if isinstance(f, int) else f".{f}"
                                    for f in fields_edited)[1:]
                    with self.assertRaisesRegex(ValueError, f"is not a whole saved run: "
                                                f"{re.escape(where)} is {shown}, beyond 2\\^63 - 1 "
                                                f"either way"):
                        storage.load_run(path, programs.ALL)
        # At the bound itself every field is shown, drawn and written in a page.
        largest = copy.deepcopy(run)
        for fields_edited in fields[:-1]:
            largest = changed(largest, (fields_edited, LARGEST_NUMBER))
        first, second = self.path("first.json"), self.path("largest.json")
        storage.save_run(run, first)
        storage.save_run(largest, second)
        self.assertEqual(storage.run_text(storage.load_run(second, programs.ALL)), storage.run_text(largest))
        drawn = ["--plot", self.path("runs.png"), "--html", self.path("runs.html")] if HAS_MATPLOTLIB else []
        stdout, stderr = io.StringIO(), io.StringIO()
        status = suite_measure.main(["compare", first, second, *drawn], stdout=stdout, stderr=stderr)
        self.assertEqual(status, 0, stderr.getvalue())
        self.assertIn("1 x 8589934592.0 GiB DDR5", stdout.getvalue())
        if not drawn:
            self.skipTest(library_missing("matplotlib"))  # nothing was drawn or paged

    def test_more_values_than_any_run_holds_are_refused_before_they_take_memory(self):
        bound = 5000
        good = good_run()
        with mock.patch.object(storage, "MAX_VALUES", bound):
            self.assertEqual(storage.run_text(storage.load_run(self.path("good.json", json.dumps(good, default=storage.saved_form)), programs.ALL)), storage.run_text(good))
            for padding in ("{}", "[]", '""', "0", "1.5", "true"):
                with self.subTest(padding=padding):
                    content = json.dumps(changed(good, (["padding"], "@padding@")))
                    padded = "[" + ",".join([padding] * bound) + "]"
                    path = self.path("padded.json", content.replace('"@padding@"', padded))
                    if padding == "true":  # each the same object: no memory of its own
                        self.assertIn("padding", storage.load_run(path, programs.ALL))
                        continue
                    with self.assertRaisesRegex(ValueError, f"^{re.escape(path)} holds more than "
                                                f"5,000 values, more than any run this tool saves"):
                        storage.load_run(path, programs.ALL)

    def test_a_run_with_a_matrix_loads_back_and_a_broken_matrix_is_refused(self):
        pairs = tesselot.parse_tesselot(csv(RECORDED_ROWS), b"\n")
        run = result_of(measurement(tesselot.summary_measurement,
                                    ("matrix_median", "Matrix hand-off, median pair"), 85.0, planned=3))
        run["matrix"] = {"program": "/build/core_to_core/Tesselot", "arguments": ["--quiet"],
                         "pairs": pairs}
        storage.save_run(run, self.path("matrix.json"))
        self.assertEqual(storage.run_text(storage.load_run(self.path("matrix.json"), programs.ALL)), storage.run_text(run))

        edits = [
            ((["matrix"], []), "matrix is \\[\\], not an object"),
            ((["matrix", "program"], DELETE), "matrix.program is missing"),
            ((["matrix", "pairs"], {}), "matrix.pairs is {}, not a list"),
            ((["matrix", "pairs", 1], 5), r"matrix.pairs\[1\] is 5, not an object"),
            ((["matrix", "pairs", 1, "second"], 2.0), r"matrix.pairs\[1\].second is 2.0"),
            ((["matrix", "pairs", 1, "first_l3_group"], -2), r"matrix.pairs\[1\].first_l3_group is -2"),
            ((["matrix", "pairs", 1, "median_ns"], 0), r"matrix.pairs\[1\].median_ns is 0, not a positive number"),
            ((["matrix", "pairs", 1, "minimum_ns"], 95.0), r"matrix.pairs\[1\] has a minimum_ns above its median_ns"),
            ((["matrix", "pairs", 1, "pinned"], "yes"), r'matrix.pairs\[1\].pinned is "yes", not true or false'),
            ((["matrix", "pairs", 1, "second"], 3), r"matrix.pairs\[1\] is the pair 0,3 where 0,2"),
            ((["measurements", 0, "repeat"], -1), r"measurements\[0\].repeat is -1"),
        ]
        for number, (edit, message) in enumerate(edits):
            with self.subTest(edit=edit):
                path = self.path(f"matrix{number}.json", json.dumps(changed(run, edit)))
                with self.assertRaisesRegex(ValueError, f"is not a whole saved run: {message}"):
                    storage.load_run(path, programs.ALL)

    def test_a_run_with_the_configuration_loads_back_and_broken_shapes_are_refused(self):
        run = good_run()
        run["machine"] = {**run["machine"], **CONFIGURED,
                          "numa": {"nodes_per_package": 1, "distances": [[10]],
                                   "nodes": [{"node": 0, "processors": "0-7",
                                              "memory_bytes": None}]}}
        storage.save_run(run, self.path("configured.json"))
        self.assertEqual(storage.run_text(storage.load_run(self.path("configured.json"), programs.ALL)), storage.run_text(run))

        edits = [
            ((["machine", "frequency"], "performance"),
             r'machine.frequency is "performance", not an object'),
            ((["machine", "memory_modules"], {"locator": "A1"}),
             r'machine.memory_modules is {"locator": "A1"}, not a list or null'),
            ((["machine", "memory_modules", 1], "DIMM"), r'machine.memory_modules\[1\] is "DIMM"'),
            ((["machine", "memory_modules", 0, "size_bytes"], "32 GB"),
             r'machine.memory_modules\[0\].size_bytes is "32 GB", not a whole number or null'),
            ((["machine", "memory_modules", 0, "speed_mts"], True),
             r"machine.memory_modules\[0\].speed_mts is true"),
            ((["machine", "huge_pages", "sizes"], 5), r"machine.huge_pages.sizes is 5"),
            ((["machine", "numa", "nodes", 0, "processors"], [0, 1]),
             r"machine.numa.nodes\[0\].processors is \[0, 1\], not a string or null"),
            ((["machine", "numa", "distances"], [10, 20]), r"machine.numa.distances is \[10, 20\]"),
            ((["machine", "frequency", "governor"], 7),
             "machine.frequency.governor is 7, not a string or null"),
            ((["machine", "frequency", "boost"], "on"), 'machine.frequency.boost is "on", not true or false'),
            ((["machine", "smt_active"], 1), "machine.smt_active is 1, not true or false"),
            ((["machine", "hostname"], ["bench1"]), r'machine.hostname is \["bench1"\], not a string'),
            ((["machine", "processor_id", "family"], "25"), 'machine.processor_id.family is "25"'),
            ((["machine", "numa", "nodes_per_package"], 1.0), "machine.numa.nodes_per_package is 1.0"),
            ((["machine", "memory_channels_populated"], True), "machine.memory_channels_populated is true"),
            ((["machine", "huge_pages", "thp_enabled"], 0), "machine.huge_pages.thp_enabled is 0"),
            ((["machine", "build", "commit"], {}), "machine.build.commit is {}, not a string or null"),
        ]
        for number, (edit, message) in enumerate(edits):
            with self.subTest(edit=edit):
                path = self.path(f"configured{number}.json", json.dumps(changed(run, edit)))
                with self.assertRaisesRegex(ValueError, f"is not a whole saved run: {message}"):
                    storage.load_run(path, programs.ALL)
        # Fields that could not be read are null, whole objects included.
        unread = changed(run, (["machine", "numa"], None))
        unread["machine"]["memory_modules"] = None
        storage.save_run(unread, self.path("unread.json"))
        self.assertEqual(saved_form(storage.load_run(self.path("unread.json"), programs.ALL)), unread)

    def test_a_failed_save_leaves_the_old_file_whole_and_no_temporary_file(self):
        path = self.path("run.json", "the earlier run\n")
        os.chmod(path, 0o640)

        def write_part_then(failure):
            def write(file):
                file.write(b'{"format": ')
                raise failure
            return write

        for failure in [OSError(errno.ENOSPC, "No space left on device"), KeyboardInterrupt()]:
            with self.subTest(failure=failure):
                with self.assertRaises(type(failure)):
                    storage.replace_file(path, write_part_then(failure))
                with open(path, encoding="utf-8") as file:
                    self.assertEqual(file.read(), "the earlier run\n")
                self.assertEqual(os.listdir(self.directory), ["run.json"])
        storage.replace_file(path, lambda file: file.write(b"the new run\n"))
        with open(path, encoding="utf-8") as file:
            self.assertEqual(file.read(), "the new run\n")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)
        self.assertEqual(os.listdir(self.directory), ["run.json"])


if __name__ == "__main__":
    unittest.main()
