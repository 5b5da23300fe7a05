"""The firmware's HMAT read as Linux reads it: tables written here as ACPI lays them
out, of two nodes with processors and a memory-only node, with and without the
initiator named for each node's memory, and tables no firmware writes."""
import struct
import unittest

from machine import acpi_hmat

READ_LATENCY, WRITE_LATENCY, ACCESS_LATENCY = 1, 2, 0
READ_BANDWIDTH, WRITE_BANDWIDTH, ACCESS_BANDWIDTH = 4, 5, 3


def attributes(memory, initiator=None):
    """A memory proximity domain's attributes, its initiator named where given."""
    return struct.pack("<HHIHHIIIQQ", 0, 0, 40, 1 if initiator is not None else 0, 0, initiator or 0, memory,
                       0, 0, 0)


def locality(data_type, initiators, targets, entries, base=1, hierarchy=0):
    """A latency or bandwidth structure: `entries` initiator after initiator, each
    times `base` picoseconds or MB/s."""
    body = struct.pack("<BBBBIIIQ", hierarchy, data_type, 0, 0, len(initiators), len(targets), 0, base)
    body += struct.pack(f"<{len(initiators) + len(targets)}I", *initiators, *targets)
    body += struct.pack(f"<{len(entries)}H", *entries)
    return struct.pack("<HHI", 1, 0, 8 + len(body)) + body


def table(*parts, revision=2):
    body = b"".join(parts)
    header = b"HMAT" + struct.pack("<IBB6s8sI4sI", 40 + len(body), revision, 0, b"OEMID ", b"TABLE   ", 1,
                                   b"SUIT", 1)
    return header + b"\0" * 4 + body


# Domains 10 and 11 hold processors and memory, 12 memory alone; the system numbers
# them 0, 1 and 2.
NODES = {10: 0, 11: 1, 12: 2}
INITIATORS, TARGETS = (10, 11), (10, 11, 12)
# Latency in picoseconds with a base of 1000: 91, 150, 251 ns from domain 10, 150, 92,
# 262 from 11; bandwidth in MB/s with a base of 100.
LATENCIES = locality(READ_LATENCY, INITIATORS, TARGETS, [91, 150, 251, 150, 92, 262], base=1000)
BANDWIDTHS = locality(READ_BANDWIDTH, INITIATORS, TARGETS, [400, 200, 100, 200, 410, 90], base=100)
NAMED = (attributes(10, 10), attributes(11, 11), attributes(12, 10))


def node(initiators, **values):
    return {"initiators": initiators, **values}


class Figures(unittest.TestCase):
    def test_each_memory_nodes_figures_from_its_nearest_initiators(self):
        own = {"0": node([0], read_latency_ns=91, read_bandwidth_mb_s=40000),
               "1": node([1], read_latency_ns=92, read_bandwidth_mb_s=41000),
               "2": node([0], read_latency_ns=251, read_bandwidth_mb_s=10000)}
        cases = [
            ("the initiators named", table(*NAMED, LATENCIES, BANDWIDTHS), own),
            # Without them the best in every figure: domain 10 for the memory-only node.
            ("the best initiators", table(LATENCIES, BANDWIDTHS), own),
            # Domain 12 named as its initiator's is read from 11, though 10 is nearer.
            ("a farther initiator named", table(attributes(12, 11), LATENCIES, BANDWIDTHS),
             {**own, "2": node([1], read_latency_ns=262, read_bandwidth_mb_s=9000)}),
            # Alike from both: both are its nearest.
            ("two initiators alike", table(locality(READ_LATENCY, INITIATORS, (12,), [250, 250], base=1000)),
             {"2": node([0, 1], read_latency_ns=250)}),
            # Best in latency, not in bandwidth: Linux narrows by latency first.
            ("latency before bandwidth", table(locality(READ_LATENCY, INITIATORS, (12,), [250, 260], base=1000),
                                               locality(READ_BANDWIDTH, INITIATORS, (12,), [90, 100])),
             {"2": node([0], read_latency_ns=250, read_bandwidth_mb_s=90)}),
            # Access figures are read and write alike; picoseconds round up to whole ns.
            ("access figures", table(attributes(12, 10),
                                     locality(ACCESS_LATENCY, (10,), (12,), [2501], base=100),
                                     locality(ACCESS_BANDWIDTH, (10,), (12,), [80])),
             {"2": node([0], read_latency_ns=251, write_latency_ns=251, read_bandwidth_mb_s=80,
                        write_bandwidth_mb_s=80)}),
            ("write figures of their own", table(attributes(12, 10),
                                                 locality(WRITE_LATENCY, (10,), (12,), [301], base=1000),
                                                 locality(WRITE_BANDWIDTH, (10,), (12,), [70])),
             {"2": node([0], write_latency_ns=301, write_bandwidth_mb_s=70)}),
            # 0 gives none, 0xFFFF reaches none; a cache level's figures are not the memory's.
            ("figures none gives", table(locality(READ_LATENCY, INITIATORS, (12,), [0, 0xFFFF], base=1000),
                                         locality(READ_BANDWIDTH, INITIATORS, (12,), [500, 500], hierarchy=1)),
             None),
            ("no figures at all", table(*NAMED), None),
            # A domain the system gives no node is left out.
            ("a domain of no node", table(locality(READ_LATENCY, (10,), (13,), [300], base=1000)), None),
        ]
        for name, hmat, expected in cases:
            with self.subTest(name):
                self.assertEqual(acpi_hmat.access_figures(hmat, {**NODES}.get), expected)

    def test_tables_no_reader_can_take_are_refused(self):
        whole = table(*NAMED, LATENCIES)
        cases = [("another table", b"SRAT" + whole[4:], "not an HMAT"),
                 ("too short for its header", whole[:30], "not an HMAT"),
                 ("revision 1", table(LATENCIES, revision=1), "revision 1"),
                 ("longer than its bytes", whole[:-10], f"an HMAT of {len(whole)} bytes"),
                 ("a structure past the end", whole[:40] + struct.pack("<HHI", 0, 0, 4000) + whole[48:],
                  "a structure of 4000 bytes"),
                 ("entries missing", table(locality(READ_LATENCY, INITIATORS, TARGETS, [91, 150])),
                  "for 2 initiators and 3 targets")]
        for name, hmat, message in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(acpi_hmat.BadTable, message):
                    acpi_hmat.access_figures(hmat, NODES.get)


if __name__ == "__main__":
    unittest.main()
