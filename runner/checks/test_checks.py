"""The checks against made-up runs: machine records made of dmidecode listings of
boards populated well and badly, rows at and beside each threshold, and records that
hold what no machine gives."""
import copy
import json
import os
import re
import unittest

import checks
from checks.verdict import is_bimodal
from machine import memory_modules
from fixtures.configured import fixture
from results import measurements

MIB = 2**20
LEVELS = {"ok", "look", "problem", "unknown"}


def measurement(key, values, name=None, disturbed=False):
    repeats = [measurements.repeat(value=value, disturbed=disturbed and index == 0)
               for index, value in enumerate(values)]
    ordered = sorted(values)
    return measurements.Measurement(key, name or key, "ns", "lower", repeats=tuple(repeats), status="ok",
                                    summary=measurements.Summary(len(values), ordered[len(ordered) // 2],
                                                                 ordered[0], ordered[-1]))


def made_run(machine=None, rows=None, **sections):
    """A run of the rows {key: values} on a bare-metal machine with `machine`'s fields."""
    return {"machine": {"hypervisor": None, "l3_groups": 2, **(machine or {})},
            "measurements": [measurement(key, values) for key, values in (rows or {}).items()],
            "load_average": {"start": 0.2, "end": 0.4}, "runs": [], "warnings": [], **sections}


def board(name):
    return memory_modules.record_from_dmidecode(fixture(name))


def levels(run):
    return {verdict["check"]: verdict["level"] for verdict in checks.judge(run)}


# 400 GB/s of reads: 65 % of 16 channels of DDR5-4800.
READ = {"bandwidth_memory_read": [400e9 / MIB] * 3}
MEMORY_CHECKS = ("memory_peak_share", "memory_channels", "memory_speed", "memory_modules_matched")


class Boards(unittest.TestCase):
    def test_each_board_against_each_memory_check(self):
        unknown = dict.fromkeys(MEMORY_CHECKS, "unknown")
        cases = [
            ("two_sockets_full.txt", {}, ("ok", "ok", "ok", "ok")),
            # 12 channels: 87 % of the peak, but socket 1 has half the channels of socket 0.
            ("four_channels_empty.txt", {}, ("ok", "problem", "ok", "ok")),
            ("two_per_channel_below_rated.txt", {}, ("ok", "ok", "look", "ok")),
            ("mixed_sizes.txt", {}, ("ok", "ok", "ok", "look")),
            (None, {}, tuple(unknown.values())),
            ("virtual_machine.txt", {"hypervisor": "KVMKVMKVM"}, tuple(unknown.values())),
            # The same listing taken for bare metal: no slot names its channel.
            ("virtual_machine.txt", {}, ("unknown", "unknown", "unknown", "ok")),
        ]
        for name, extra, expected in cases:
            with self.subTest(board=name, **extra):
                record = board(name) if name else dict(memory_modules.UNKNOWN_MEMORY)
                judged = {v["check"]: v for v in checks.judge(made_run({**record, **extra}, READ))}
                self.assertEqual(tuple(judged[check]["level"] for check in MEMORY_CHECKS), expected)
                for verdict in judged.values():
                    self.assertIn(verdict["level"], LEVELS)
                    self.assertTrue(verdict["finding"].endswith("."), verdict)
                    self.assertTrue(verdict["source"].startswith("docs/reading-results.md#"))
                    self.assertEqual(verdict["try"] is None, verdict["level"] == "ok", verdict)

    def test_findings_name_the_figures(self):
        judged = {v["check"]: v["finding"] for v in checks.judge(
            made_run(board("four_channels_empty.txt"), READ))}
        self.assertIn("87% of the theoretical peak of 460.8 GB/s (4800 MT/s x 8 bytes x 12 channels)",
                      judged["memory_peak_share"])
        self.assertIn("Socket 0 has 8 populated channels; socket 1 has 4 populated channels",
                      judged["memory_channels"])
        below = {v["check"]: v for v in checks.judge(made_run(board("two_per_channel_below_rated.txt")))}
        self.assertIn("32 modules (P1-DIMMA1, P1-DIMMA2 ...) run at 4400 MT/s, rated 4800 MT/s",
                      below["memory_speed"]["finding"])
        self.assertIn("two modules a channel (as here)", below["memory_speed"]["try"])
        mixed = checks.judge(made_run(board("mixed_sizes.txt")))[3]["finding"]
        self.assertIn("socket 0: 4 x 32 GiB DDR5 M321R4GA3BB6-CQKET, 4 x 64 GiB DDR5 HMCG94MEBRA109N",
                      mixed)

    def test_peak_share_thresholds(self):
        # 16 channels of DDR5-4800: 614.4 GB/s.
        for share, level in ((0.39, "problem"), (0.4, "look"), (0.59, "look"), (0.6, "ok"),
                             (1.0, "ok"), (1.01, "problem")):
            with self.subTest(share=share):
                run = made_run(board("two_sockets_full.txt"),
                               {"bandwidth_memory_read": [share * 614.4e9 / MIB]})
                self.assertEqual(levels(run)["memory_peak_share"], level)
        # Torvane's Read stands in where Ravelin did not run.
        run = made_run(board("two_sockets_full.txt"), {"read_bandwidth": [0.5 * 614.4e9 / MIB]})
        self.assertIn("Torvane's Read", checks.judge(run)[0]["finding"])

    def test_windows_listing_of_the_populated_slots(self):
        entry = {"DeviceLocator": "DIMM_A1", "BankLabel": "BANK 0", "Capacity": 2**34,
                 "SMBIOSMemoryType": 26, "Speed": 3200, "ConfiguredClockSpeed": 3200}
        two = [entry, dict(entry, DeviceLocator="DIMM_B1")]
        for modules, slots, expected in ((two, 2, "ok"), (two, 4, "unknown"),
                                         (two + [dict(entry, DeviceLocator="DIMM_B2")], 4, "look")):
            with self.subTest(modules=len(modules), slots=slots):
                record = memory_modules.record_from_wmi(json.dumps({"modules": modules, "slots": slots}))
                self.assertEqual(levels(made_run(record))["memory_channels"], expected)


# A made-up run's other rows and sections, each against the level it should give.
def numa(latency=(90, 150), bandwidth=(40000, 25000), pages=1.0, balancing=0):
    cells = [{"processor_node": p, "memory_node": m, "latency_ns": 90.0, "read_mib_s": 1,
              "pages_on_node": pages if (p, m) == (1, 0) else 1.0} for m in (0, 1) for p in (0, 1)]
    return made_run({"numa": {"balancing": balancing}},
                    {"numa_latency_local": [latency[0]], "numa_latency_remote": [latency[1]],
                     "numa_read_bandwidth_local": [bandwidth[0]],
                     "numa_read_bandwidth_remote": [bandwidth[1]]},
                    numa_matrix=[{"arguments": ["--quiet"], "cells": cells}])


def clocks(governor, before, after):
    return made_run({"frequency": {"governor": governor}}, runs=[
        {"program": "Pellicot", "watched": [{"processor": 1, "other_work": 0.0,
                                              "frequency_khz_before": before,
                                              "frequency_khz_after": after}]}])


def sets(cascane_bytes, l3=32 * MIB):
    return made_run(working_set={"cache_bytes": {"l3": l3},
                                 "runs": [[{"bytes": 16384}, {"bytes": cascane_bytes}]]})


def quiet(disturbed=False, values=(100, 101, 102), busy=None):
    run = made_run()
    run["measurements"] = [measurement("memory_latency_memory", list(values), "Latency, memory",
                                       disturbed)]
    run["busy_before_measuring"] = {"processors": busy or []}
    return run


OTHER_CASES = [
    ("numa_balance", made_run(), "unknown"),
    ("numa_balance", numa(), "ok"),
    ("numa_balance", numa(latency=(90, 226)), "look"),
    ("numa_balance", numa(bandwidth=(40000, 11000)), "look"),
    ("numa_balance", numa(balancing=1), "look"),
    ("numa_balance", numa(pages=0.5), "problem"),
    ("address_translation", made_run(), "unknown"),
    ("address_translation", made_run(rows={"memory_address_translation": [40], "memory_latency_memory": [95]}), "ok"),
    ("address_translation", made_run(rows={"memory_address_translation": [-2], "memory_latency_memory": [95]}), "ok"),
    ("address_translation", made_run(rows={"memory_address_translation": [360], "memory_latency_memory": [117]}), "look"),
    ("frequency", made_run(), "unknown"),
    ("frequency", clocks("performance", 3000000, 3100000), "ok"),
    ("frequency", clocks("powersave", 3000000, 3000000), "look"),
    ("frequency", clocks("performance", 3000000, 2000000), "look"),
    ("frequency", clocks(None, 3000000, 3000000), "ok"),
    ("quiet_machine", quiet(), "ok"),
    ("quiet_machine", quiet(values=(100, 160, 101)), "look"),
    ("quiet_machine", quiet(disturbed=True, busy=[{"processor": 3, "other_work": 0.9, "process": "cc1plus"}]), "problem"),
    ("working_sets", made_run(), "unknown"),
    ("working_sets", sets(2**30), "ok"),
    ("working_sets", sets(255 * MIB), "problem"),
    ("working_sets", sets(2**30, l3=None), "unknown"),
    ("virtual_machine", made_run(), "ok"),
    ("virtual_machine", made_run({"hypervisor": "KVMKVMKVM"}), "look"),
    ("virtual_machine", {"machine": {}, "measurements": []}, "unknown"),
    ("hand_offs", made_run(), "unknown"),
    ("hand_offs", made_run(rows={"hand_off_same_l3": [40, 42, 41], "hand_off_other_l3": [120]}), "ok"),
    ("hand_offs", made_run(rows={"hand_off_same_l3": [95, 96, 97]}), "look"),
    ("hand_offs", made_run(rows={"hand_off_same_l3": [40, 42, 210]}), "look"),
    ("hand_offs", made_run(rows={"hand_off_same_l3": [40]}, matrix={"pairs": [
        {"first_l3_group": 0, "second_l3_group": 0, "median_ns": ns} for ns in (40, 41, 42, 210, 212)]}), "look"),
]


class OtherChecks(unittest.TestCase):
    def test_each_check_at_each_level(self):
        for check, run, level in OTHER_CASES:
            with self.subTest(check=check, level=level):
                judged = {v["check"]: v for v in checks.judge(run)}[check]
                self.assertEqual(judged["level"], level, judged["finding"])

    def test_findings_name_the_figures_and_the_processes_once(self):
        judged = {v["check"]: v for v in checks.judge(quiet(disturbed=True, busy=[
            {"processor": 3, "other_work": 0.9, "process": "cc1plus"},
            {"processor": 4, "other_work": 0.5, "process": "cc1plus"},
            {"processor": 5, "other_work": 0.05, "process": "python3"}]))}
        self.assertEqual(judged["quiet_machine"]["finding"],
                         "1 row disturbed by other work (cc1plus); none was unstable; load average "
                         "0.20 at the start.")
        self.assertIn("Huge pages would save about 243 ns", {v["check"]: v for v in checks.judge(
            made_run(rows={"memory_address_translation": [243], "memory_latency_memory": [117]}))}[
            "address_translation"]["finding"])
        self.assertIn("remote latency is 2.51 times local", {v["check"]: v for v in checks.judge(
            numa(latency=(90, 226)))}["numa_balance"]["finding"].lower())

    def test_bimodal_needs_two_groups_apart(self):
        for values, expected in (([40, 42, 210], True), ([40, 210], False), ([40, 50, 60], False),
                                 ([40] * 9 + [200], False), ([40] * 8 + [200, 210], True)):
            with self.subTest(values=values):
                self.assertEqual(is_bimodal(values), expected)


def spoiled(change):
    """The full board's record with one change made to it."""
    record = copy.deepcopy(board("two_sockets_full.txt"))
    change(record)
    return made_run(record, READ)


def set_first_module(field, value):
    def change(record):
        record["memory_slots"][0]["module"][field] = value
    return change


class Sources(unittest.TestCase):
    def test_every_source_names_a_heading_of_the_docs(self):
        docs = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                            "docs", "reading-results.md")
        with open(docs, encoding="utf-8") as file:
            anchors = {re.sub(r"[^a-z0-9 -]", "", line.lstrip("#").strip().lower()).replace(" ", "-")
                       for line in file if line.startswith("#")}
        for check, _, _, anchor in checks.CHECKS:
            with self.subTest(check=check):
                self.assertIn(anchor, anchors)
                self.assertEqual({v["check"]: v for v in checks.judge(made_run())}[check]["source"],
                                 f"docs/reading-results.md#{anchor}")


class BadInput(unittest.TestCase):
    def test_absurd_records_give_unknown_with_the_reason(self):
        cases = [
            ("memory_slots is a string", lambda r: r.update(memory_slots="many"), MEMORY_CHECKS, "not a list"),
            ("a thousand slots", lambda r: r.update(memory_slots=r["memory_slots"] * 32,
                                                    memory_slot_count=1024), MEMORY_CHECKS, "1024 memory slots"),
            ("a slot that is a number", lambda r: r["memory_slots"].__setitem__(3, 7), MEMORY_CHECKS, "not a slot"),
            ("a module that is a string", lambda r: r["memory_slots"][0].update(module="32 GB"),
             MEMORY_CHECKS, "not a slot"),
            ("a socket that is a string", lambda r: r["memory_slots"][0].update(socket="one"),
             MEMORY_CHECKS, "socket"),
            ("a slot count that is a string", lambda r: r.update(memory_slot_count="32"),
             MEMORY_CHECKS, "count of memory slots"),
            ("a speed of 0", set_first_module("configured_speed_mts", 0),
             ("memory_peak_share", "memory_speed"), "configured speed"),
            ("a negative speed", set_first_module("speed_mts", -4800),
             ("memory_peak_share", "memory_speed"), "rated speed"),
            ("10^9 MT/s", set_first_module("configured_speed_mts", 10**9),
             ("memory_peak_share", "memory_speed"), "1000000000"),
            ("a speed that is a string", set_first_module("configured_speed_mts", "4800"),
             ("memory_peak_share", "memory_speed"), "'4800'"),
            ("a speed that is true", set_first_module("speed_mts", True), ("memory_speed",), "True"),
            ("a size of 0", set_first_module("size_bytes", 0), ("memory_modules_matched",), "size"),
            ("a size that is a float", set_first_module("size_bytes", 3.5e10), ("memory_modules_matched",), "size"),
            ("old modules that are a string", lambda r: r.update(memory_slots=None, memory_modules="x"),
             ("memory_peak_share", "memory_speed", "memory_modules_matched"), "not a list"),
            ("channels that are a string", lambda r: r.update(memory_slots=None, memory_channels_populated="16"),
             ("memory_peak_share",), "populated channels"),
        ]
        for name, change, affected, reason in cases:
            with self.subTest(name):
                judged = {v["check"]: v for v in checks.judge(spoiled(change))}
                self.assertEqual(len(judged), len(checks.CHECKS))
                for check in affected:
                    self.assertEqual(judged[check]["level"], "unknown", judged[check]["finding"])
                    self.assertIn(reason, judged[check]["finding"])

    def test_absurd_rows_and_sections_never_judge(self):
        run = made_run(rows={"hand_off_same_l3": [40]})
        for key, value in (("measurements", "rows"), ("numa_matrix", [{"cells": "x"}]),
                           ("matrix", {"pairs": [1, None]}), ("runs", [{"watched": [5]}]),
                           ("working_set", {"runs": "x", "cache_bytes": {"l3": "big"}}),
                           ("busy_before_measuring", {"processors": "x"}),
                           ("machine", {"frequency": "fast", "numa": None, "memory_slots": {}})):
            with self.subTest(key=key):
                judged = checks.judge(dict(run, **{key: value}))
                self.assertEqual(len(judged), len(checks.CHECKS))
                self.assertTrue(all(v["level"] in LEVELS for v in judged))


if __name__ == "__main__":
    unittest.main()
