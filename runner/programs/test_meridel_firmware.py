"""Meridel's cells beside the firmware's figures, on the console and the page."""
import unittest

from programs import meridel_firmware

# Node 0 and 1 with processors, node 2 memory-only; the firmware describes node 0 from
# node 0 and node 2 from node 0 (its read latency alone), not node 1.
CELLS = {(p, m): {"latency_ns": 90.0 + 10 * p + 50 * m, "bandwidth_mib_s": 40000 - 1000 * m}
         for p in (0, 1) for m in (0, 1, 2)}
MATRIX = ([0, 1], [0, 1, 2], CELLS, 3, "small")
ACCESS = {"2": {"initiators": [0], "read_latency_ns": 240},
          "0": {"initiators": [0], "read_latency_ns": 85, "read_bandwidth_mb_s": 41943}}


def machine(access):
    return {"numa": {"nodes": None, "distances": None, "access": access}}


class FirmwareBeside(unittest.TestCase):
    def test_each_described_cell_from_its_initiators_with_the_firmwares_figures(self):
        self.assertEqual(meridel_firmware.pairs(MATRIX, machine(ACCESS)),
                         [(0, 0, [90.0, 85, 40000, 41943 * 1e6 / (1 << 20)]),
                          (0, 2, [190.0, 240, 38000, None])])
        lines = meridel_firmware.table_lines(MATRIX, machine(ACCESS))
        self.assertRegex(lines[3], r"^node 0, node 0\s+90\.00\s+85\.00\s+40000\s+40000$")
        self.assertRegex(lines[4], r"^node 0, node 2\s+190\.00\s+240\.00\s+38000\s+-$")
        page = meridel_firmware.page_table(MATRIX, machine(ACCESS))
        self.assertIn("<th>node 0 to node 2</th><td class=\"number\">190.00</td>", page)

    def test_nothing_is_shown_without_both_figures(self):
        cases = [("a run saved before the record kept them", MATRIX, {}),
                 ("no figures", MATRIX, machine(None)),
                 ("no matrix", None, machine(ACCESS)),
                 ("an initiator whose cell was not measured", ([1], [2], {(1, 2): CELLS[1, 2]}, 1, "small"),
                  machine(ACCESS))]
        for name, matrix, described in cases:
            with self.subTest(name):
                self.assertEqual(meridel_firmware.table_lines(matrix, described), [])
                self.assertEqual(meridel_firmware.page_table(matrix, described), "")


if __name__ == "__main__":
    unittest.main()
