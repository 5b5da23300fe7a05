"""The firmware's access figures read from made-up node trees."""
import shutil
import tempfile
import unittest

from fixtures.sysfs import write
from machine import firmware_numa

# Two nodes with processors and a memory-only node 2, whose nearest initiator is node 0;
# node 1 has no figures.
ACCESS = {0: ({"read_latency": 85, "write_latency": 90, "read_bandwidth": 40960, "write_bandwidth": 20480}, [0]),
          2: ({"read_latency": 240, "read_bandwidth": 16384}, [0])}


def node_tree(root, access=ACCESS):
    for node in range(3):
        write(f"{root}/node/node{node}/cpulist", "")
    for node, (figures, initiators) in access.items():
        folder = f"{root}/node/node{node}/access0/initiators"
        for name, value in figures.items():
            write(f"{folder}/{name}", str(value))
        for initiator in initiators:
            write(f"{folder}/node{initiator}/power/async", "disabled")


class FirmwareFigures(unittest.TestCase):
    def tree(self, **changes):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        node_tree(root, **changes)
        return root

    def test_each_nodes_access_figures_are_kept(self):
        found = firmware_numa.read_firmware_numa(self.tree())
        self.assertEqual(found, {
            "0": {"initiators": [0], "read_latency_ns": 85, "write_latency_ns": 90,
                  "read_bandwidth_mb_s": 40960, "write_bandwidth_mb_s": 20480},
            "2": {"initiators": [0], "read_latency_ns": 240, "read_bandwidth_mb_s": 16384}})

    def test_what_the_firmware_leaves_out_is_missing_never_guessed(self):
        cases = [
            ("no HMAT", {}, None),
            ("a figure that is no number", {2: ({"read_latency": "n/a", "read_bandwidth": 100}, [0])},
             {"2": {"initiators": [0], "read_bandwidth_mb_s": 100}}),
            ("no figure at all", {2: ({"read_latency": "n/a"}, [0])}, None),
        ]
        for name, access, expected in cases:
            with self.subTest(name):
                self.assertEqual(firmware_numa.read_firmware_numa(self.tree(access=access)), expected)
        missing = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, missing)
        self.assertIsNone(firmware_numa.read_firmware_numa(missing))


if __name__ == "__main__":
    unittest.main()
