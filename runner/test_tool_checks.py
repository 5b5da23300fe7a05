"""The checks of the configuration through the whole tool: measured against stand-in
programs and a stand-in dmidecode on PATH, shown on the console, saved in the JSON
and led with on the page; and `show` of runs saved by this tool, an older one, and
one whose memory record is absurd."""
import io
import json
import os
import sys
import unittest
from unittest import mock

import programs
import suite_measure
from fixtures.configured import FIXTURES
from fixtures.stand_ins import write_program
from fixtures.saved_runs import saved as older_run
from fixtures.whole_run import MACHINE, StandInRun, matplotlib_importable, quiet_processors
from machine import configuration
from machine import description
from results import storage

# Ravelin's stand-in reads 62.9 GB/s from memory: 14 % of twelve channels of DDR5-4800.
EXPECTED = {"memory_peak_share": "problem", "memory_channels": "problem", "memory_speed": "ok",
            "memory_modules_matched": "ok", "numa_balance": "unknown", "virtual_machine": "ok"}


class Measured(StandInRun):
    def dmidecode_on_path(self, fixture):
        folder = os.path.join(self.directory, "bin")
        os.makedirs(folder)
        write_program(folder, "dmidecode",
                      f"sys.stdout.write(open({os.path.join(FIXTURES, fixture)!r}).read())")
        return folder

    def measure_bare_metal(self, *arguments):
        """The tool's own reading of the configuration, its memory from the dmidecode
        on PATH, on a machine taken for bare metal, which this one may not be."""
        stdout, stderr = io.StringIO(), io.StringIO()
        path = self.dmidecode_on_path("four_channels_empty.txt") + os.pathsep + os.environ["PATH"]
        with mock.patch.object(description, "describe_machine", return_value=MACHINE), \
                mock.patch.object(configuration, "linux_hypervisor", return_value=None), \
                mock.patch("os.geteuid", return_value=0, create=True), \
                mock.patch.dict(os.environ, {"PATH": path}), quiet_processors():
            status = suite_measure.main(list(arguments), stdout=stdout, stderr=stderr)
        return status, stdout.getvalue(), stderr.getvalue()

    @unittest.skipUnless(sys.platform.startswith("linux"), "dmidecode is Linux's")
    def test_a_board_with_empty_channels_is_judged_on_the_console_in_the_json_and_on_the_page(self):
        saved = os.path.join(self.directory, "run.json")
        page = os.path.join(self.directory, "run.html")
        drawn = ["--html", page] if matplotlib_importable() else []
        status, table, progress = self.measure_bare_metal(*self.stand_ins(), "--strides", "64",
                                                          "--json", saved, *drawn)
        self.assertEqual(status, 0, progress)
        checks_block = table.split("Checks of the configuration")[1]
        for check, level in EXPECTED.items():
            self.assertRegex(checks_block, rf"\n  {level} +{check}: ")
        self.assertIn("problem memory_channels: The firmware lists 32 slots; socket 0: 1 module "
                      "in each of A, B, C, D, E, F, G, H; socket 1: 1 module in each of A, B, C, D, "
                      "none in each of E, F, G, H.", " ".join(checks_block.split()))
        run = storage.load_run(saved, programs.ALL)
        self.assertEqual(len(run["machine"]["memory_slots"]), 32)
        judged = {verdict["check"]: verdict for verdict in run["verdicts"]}
        self.assertEqual({check: judged[check]["level"] for check in EXPECTED}, EXPECTED)
        self.assertIn("14% of the theoretical peak of 460.8 GB/s", judged["memory_peak_share"]["finding"])
        if drawn:
            with open(page, encoding="utf-8") as file:
                text = file.read()
            # The checks lead the page, before the results' table.
            self.assertLess(text.index('<table class="verdicts">'), text.index('<table class="results">'))
            self.assertIn('<tr class="verdict problem"><td><span class="level" '
                          'style="background:#cf222e">problem</span></td><td>memory_channels</td>', text)
            # The console's grid is no line of text on the page, only its table.
            self.assertNotIn("<p>Cache and memory", text)
            self.assertNotRegex(text, r"<p>(Read|Write|Copy|Latency) ")
            self.assertIn('<td>Read      GB/s</td><td class="number level-l1">', text)

    def test_show_prints_a_run_saved_by_this_tool_as_measure_printed_it(self):
        saved, again = (os.path.join(self.directory, name) for name in ("run.json", "again.json"))
        status, measured, _ = self.measure(*self.stand_ins(), "--strides", "64", "--json", saved)
        self.assertEqual(status, 0)
        stdout, stderr = io.StringIO(), io.StringIO()
        status = suite_measure.main(["show", saved, "--json", again], stdout=stdout, stderr=stderr)
        self.assertEqual((status, stderr.getvalue()), (0, f"Saved the run in {again}.\n"))
        self.assertEqual(stdout.getvalue(), measured)
        self.assertEqual(storage.load_run(again, programs.ALL), storage.load_run(saved, programs.ALL))


class Shown(unittest.TestCase):
    def show(self, path):
        stdout, stderr = io.StringIO(), io.StringIO()
        status = suite_measure.main(["show", path], stdout=stdout, stderr=stderr)
        return status, stdout.getvalue(), stderr.getvalue()

    def test_a_run_saved_by_an_older_tool_shows_unknown_where_its_record_lacks_a_field(self):
        status, text, errors = self.show(older_run("earlier.json"))
        self.assertEqual((status, errors), (0, ""))
        self.assertRegex(text, r"Read bandwidth\s+MiB/s")
        for check in ("memory_channels", "memory_speed", "virtual_machine", "frequency"):
            self.assertRegex(text, rf"\n  unknown +{check}: ")

    def test_a_run_with_an_absurd_memory_record_shows_unknown_with_the_reason(self):
        with open(older_run("earlier.json"), encoding="utf-8") as file:
            run = json.load(file)
        slot = {"locator": "P1-DIMMA1", "bank": None, "socket": 0, "channel": "A",
                "module": {"size_bytes": 2**35, "type": "DDR5", "speed_mts": "fast",
                           "configured_speed_mts": 10**9}}
        folder = self.enterContext(__import__("tempfile").TemporaryDirectory())
        for name, slots in (("thousand", [slot] * 1000), ("strings", [slot])):
            with self.subTest(name):
                path = os.path.join(folder, f"{name}.json")
                run["machine"].update(memory_slots=slots, memory_slot_count=len(slots))
                with open(path, "w", encoding="utf-8") as file:
                    json.dump(run, file)
                status, text, errors = self.show(path)
                self.assertEqual((status, errors), (0, ""))
                self.assertRegex(text, r"\n  unknown +memory_speed: ")
                self.assertIn("1000 memory slots" if name == "thousand" else "'fast'", text)


if __name__ == "__main__":
    unittest.main()
