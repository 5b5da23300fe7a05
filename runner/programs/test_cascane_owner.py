"""Loads from another core's cache (--cache-to-cache): its owners and set from a made-up
machine, and a whole run against a Cascane stand-in that answers a run with an owner."""
import json
import unittest
from unittest import mock

from fixtures.stand_ins import write_program
from fixtures.whole_run import CASCANE_OUTPUT, MACHINE, StandInRun
from programs import cascane_owner

TWO_GROUPS = {"cores": 8, "l3_groups": 2, "packages": 1, "numa_nodes": 1}


class OwnersAndSet(unittest.TestCase):
    def start(self, machine, l2=1 << 20):
        with mock.patch.object(cascane_owner.caches, "machine_cache_sizes", return_value={"l2": l2}):
            return cascane_owner.start(None, machine)

    def test_pellicots_partners_own_a_set_of_half_the_l2(self):
        cases = [
            # (machine, owners by group)
            ({"logical_processors": 16, "hand_off_topology": TWO_GROUPS},
             {"same L3 group": 2, "other L3 group": 8}),
            ({"logical_processors": 8, "hand_off_topology": MACHINE["hand_off_topology"]},
             {"same L3 group": 2}),
            # Processor 0 not the tool's, or a topology not known: no pair.
            ({"logical_processors": 16, "hand_off_topology": TWO_GROUPS, "first_usable_processor": 4}, {}),
            ({"logical_processors": 16, "hand_off_topology": {}}, {}),
        ]
        for machine, owners in cases:
            with self.subTest(machine=machine):
                self.assertEqual(self.start(machine)["owners"], owners)
        state = self.start(cases[0][0], l2=1280 * 1024 + 100)
        self.assertEqual(state["bytes"], 655360)
        steps = [step.arguments for step in cascane_owner.steps(state)]
        self.assertEqual(steps[1], ["--quiet", "--processor", "0", "--owner", "2", "--owner-access", "write",
                                    "--from", "655360", "--to", "655360"])
        self.assertEqual([(arguments[4], arguments[6]) for arguments in steps],
                         [("2", "read"), ("2", "write"), ("8", "read"), ("8", "write")])
        self.assertEqual(cascane_owner.steps(self.start(cases[0][0], l2=None)), [])


class CacheToCacheRun(StandInRun):
    def test_rows_of_clean_and_modified_lines_of_the_pairs_the_topology_has(self):
        # An owned walk prints one size; the sweeps print the usual curve. Written over
        # the usual stand-in, which has the same name.
        arguments = self.stand_ins()
        cascane = write_program(self.directory, "Cascane", (
            f"owned = '--owner' in sys.argv\n"
            f"write = owned and 'write' in sys.argv\n"
            f"size = sys.argv[sys.argv.index('--from') + 1] if owned else None\n"
            f"sys.stdout.write(f'bytes,ns_per_load,pages\\n{{size}},{{\"61.50\" if write else \"48.25\"}},small\\n'"
            f" if owned else {CASCANE_OUTPUT!r})\n"))
        arguments[arguments.index("--cascane") + 1] = cascane
        with mock.patch.object(cascane_owner.caches, "machine_cache_sizes", return_value={"l2": 1 << 20}):
            status, table, errors = self.measure(*arguments, "--cache-to-cache", "--repeat", "1",
                                                 "--strides", "64", "--quiet", "--json", self.path("run.json"))
        self.assertEqual(status, 0, errors)
        self.assertRegex(table, r"Load from another core, clean, same L3 group\s+ns\s+48\.25")
        self.assertRegex(table, r"Load from another core, modified, same L3 group\s+ns\s+61\.50")
        # One L3 group: the other group's rows say the topology has no such pair.
        self.assertRegex(table, r"Load from another core, clean, other L3 group\s+ns\s+not measured")
        with open(self.path("run.json"), encoding="utf-8") as file:
            saved = {m["key"]: m for m in json.load(file)["measurements"]}
        self.assertEqual(saved["cache_to_cache_modified_same_l3"]["repeats"][0]["value"], 61.5)
        # The saved run is read back with its rows and compared.
        status, shown, errors = self.measure("compare", self.path("run.json"), self.path("run.json"))
        self.assertEqual(status, 0, errors)
        self.assertRegex(shown, r"Load from another core, modified, same L3 group \(ns, lower is better\)\n"
                                r"  \[1\]\s+61\.50")


if __name__ == "__main__":
    unittest.main()
