"""Meridel's output contract: a CSV header, then one row per cell (processor node,
memory node) in the order run, every memory node's cells together, with the traffic
its streams moved, the nanoseconds per load to two decimals, the bandwidth in whole
MiB/s, the fraction of the region's pages on the memory node to three and the pages it
got (small or huge), maybe a disturbed end, every line with the platform's line end;
every traffic gives its rows; exit status 2 for a bad argument, with a message on
standard error and nothing on standard output, and 1 when a node's memory cannot be
had, naming the node and the bytes. On a made-up Linux machine of two nodes and a
memory-only node, every row's threads run on that row's node."""
import os
import re
import unittest

import contract
import sysfs_fixture

HEADER, ROW = contract.declared_csv("Meridel")
TRAFFICS = ("read", "write", "nt-write", "copy", "3:1", "2:1", "1:1")
SMALL = ("--latency-bytes", str(64 << 20), "--bandwidth-bytes", str(64 << 20))
NODE_ROOT = "/sys/devices/system/node"


def parse_list(text):
    """The numbers of a kernel list such as 0-3,8."""
    numbers = set()
    for part in filter(None, text.split(",")):
        first, _, last = part.partition("-")
        numbers.update(range(int(first), int(last or first) + 1))
    return numbers


def read_list(path):
    try:
        with open(path, encoding="ascii") as file:
            return set(parse_list(file.read().strip()))
    except OSError:
        return None


def this_machines_nodes():
    """(processor nodes, memory nodes) as the program should find them here."""
    if contract.is_windows_build() or not os.path.isdir(NODE_ROOT):
        return [0], [0]
    numbers = sorted(int(name[4:]) for name in os.listdir(NODE_ROOT) if re.fullmatch(r"node[0-9]+", name))
    allowed = os.sched_getaffinity(0)
    with_memory = read_list(f"{NODE_ROOT}/has_memory")
    rows = [n for n in numbers if read_list(f"{NODE_ROOT}/node{n}/cpulist") & allowed]
    columns = [n for n in numbers if with_memory is None or n in with_memory]
    return rows, columns


def matrix_rows(test, status, out, err):
    """The rows of a successful run as (processor node, memory node, traffic, ns, MiB/s,
    share of pages on the node, pages had)."""
    parsed = []
    for fields in contract.csv_rows(test, status, out, err, HEADER, ROW):
        row = fields[0]
        cell = (int(fields[1]), int(fields[2]), fields[3], float(fields[4]), int(fields[5]), float(fields[6]),
                fields[7])
        test.assertGreater(cell[3], 0, row)
        test.assertGreater(cell[4], 0, row)
        test.assertLessEqual(cell[5], 1, row)
        parsed.append(cell)
    return parsed


def cells_in_order(rows, columns):
    return [(row, column) for column in columns for row in rows]


class MeridelContract(unittest.TestCase):
    def test_the_default_run_has_every_cell_of_this_machine_with_every_page_on_its_node(self):
        rows, columns = this_machines_nodes()
        cells = matrix_rows(self, *contract.run("--quiet"))
        self.assertEqual([cell[:2] for cell in cells], cells_in_order(rows, columns))
        self.assertEqual({cell[2] for cell in cells}, {"read"})
        # Bound strictly before the first touch: no page may lie elsewhere.
        self.assertEqual({cell[5] for cell in cells}, {1.0})
        self.assertEqual({cell[6] for cell in cells}, {"small"})

    def test_every_traffic_gives_every_cell_of_its_own_traffic_with_every_page_on_its_node(self):
        # The chain and the streams' parts apart, as stores must keep them: the pages of both counted.
        rows, columns = this_machines_nodes()
        for traffic in TRAFFICS:
            with self.subTest(traffic=traffic):
                status, out, err = contract.run(*SMALL, "--traffic", traffic)
                cells = matrix_rows(self, status, out, err)
                self.assertEqual([cell[:3] for cell in cells],
                                 [(*place, traffic) for place in cells_in_order(rows, columns)])
                self.assertEqual({cell[5] for cell in cells}, {1.0})
                streams_at = 0 if traffic == "read" else 64 << 20
                self.assertIn(f"the {traffic} streams over {64 << 20} from byte {streams_at}".encode(), err)
                self.assertIn(f" MiB/s {traffic} (1 of {len(cells)})".encode(), err)

    def test_progress_and_the_rows_say_how_each_nodes_pages_were_had(self):
        rows, columns = this_machines_nodes()
        arguments = ("--pages", "huge", "--latency-bytes", "4096", "--bandwidth-bytes", str(1 << 20),
                     "--memory-nodes", str(columns[0]), "--tlb-locality", "0")
        status, out, err = contract.run(*arguments)
        cells = matrix_rows(self, status, out, err)
        self.assertEqual(len(cells), len(rows))
        first = err.decode("ascii").splitlines()[0]
        self.assertRegex(first, rf"^Meridel: memory node {columns[0]}: [0-9]+ bytes in (MAP_HUGETLB|MEM_LARGE_PAGES"
                                rf"|small pages)")
        if "small pages" in first:
            self.assertRegex(first, r"small pages[^;]*: ", "a refusal of huge pages is said, never silent")
        self.assertEqual({cell[6] for cell in cells}, {"small" if "small pages" in first else "huge"})
        self.assertIn("the chain over 4096 bytes (TLB locality 0 bytes)", first)
        self.assertIn(f"(1 of {len(rows)})".encode(), err)
        # Quiet, a refusal is in the rows alone: the tool takes any word on standard error as a fault.
        status, out, err = contract.run(*arguments, "--quiet")
        self.assertEqual({cell[6] for cell in matrix_rows(self, status, out, err)}, {cell[6] for cell in cells})
        self.assertEqual(err, b"")

    def test_a_bad_argument_is_refused_before_anything_is_measured(self):
        _, columns = this_machines_nodes()
        past_the_last = str(max(columns) + 1)
        cases = [["--bogus"], ["--memory-nodes"], ["--memory-nodes", past_the_last],
                 ["--processor-nodes", past_the_last], ["--processor-nodes", "1-0"], ["--memory-nodes", "x"],
                 ["--latency-bytes", "63"], ["--latency-bytes", "1G"], ["--bandwidth-bytes", "4095"],
                 ["--bandwidth-bytes", "4096"],  # less than a 4 KiB step for each of two streams or more
                 ["--pages", "large"], ["--tlb-locality", "100"], ["0"],
                 # One of Meridel's seven traffics: not Ravelin's triad, nor a list, nor a misspelling.
                 ["--traffic", "triad"], ["--traffic", "read,write"], ["--traffic", "Copy"], ["--traffic", ""],
                 ["--traffic"]]
        if (os.cpu_count() or 1) < 2:
            cases.remove(["--bandwidth-bytes", "4096"])
        contract.assert_each_refused(self, cases, "Meridel")
        contract.assert_prefetched_windows_refused(self, "Meridel")

    def test_memory_a_node_cannot_hold_is_reported_with_the_node_and_the_bytes(self):
        _, columns = this_machines_nodes()
        largest = str(256 << 30)
        status, out, err = contract.run("--latency-bytes", largest, timeout=60)
        self.assertEqual(status, 1, err)
        self.assertEqual(out, b"")
        self.assertRegex(err, rb"^Meridel: cannot have " + largest.encode() +
                         rb" bytes of node " + str(columns[0]).encode() + rb"'s memory")


# Four cores of two threads, thread t of core c being Linux's processor c + 4t; cores 0
# and 1 on node 0, cores 2 and 3 on node 1, and a memory-only node 2. The programs
# number node 0's processors first: logical 0-3 are Linux's 0, 4, 1, 5.
CORES, THREADS = 4, 2
NODE_PROCESSORS = {0: frozenset({0, 4, 1, 5}), 1: frozenset({2, 6, 3, 7})}
FIRST_OF_NODE = {0: 0, 1: 2}


class MeridelOnAMadeUpMachine(unittest.TestCase):
    def setUp(self):
        self.tree = sysfs_fixture.tree_folder(self, "meridel-topology-")
        if not frozenset().union(*NODE_PROCESSORS.values()) <= os.sched_getaffinity(0):
            self.skipTest("needs Linux processors 0 to 7 to pin to")
        sysfs_fixture.linux_numbered_tree(self.tree, cores=CORES, threads=THREADS, cores_per_l3=2)
        for node, processors in NODE_PROCESSORS.items():
            sysfs_fixture.write(f"{self.tree}/node/node{node}/cpulist", ",".join(map(str, sorted(processors))))
        sysfs_fixture.write(f"{self.tree}/node/node2/cpulist", "")
        sysfs_fixture.write(f"{self.tree}/node/has_memory", "0-2")

    def test_each_rows_threads_run_on_its_node_and_a_node_without_memory_fails_by_name(self):
        # This kernel has node 0 alone: the made-up node 1's memory cannot be had.
        status, out, err, snapshots = sysfs_fixture.run_watching_threads(
            self.tree, [contract.PROGRAM, *SMALL, "--quiet"], 300)
        self.assertEqual(status, 1, err)
        header, *rows = contract.lines(out)
        self.assertEqual(header, HEADER)
        self.assertEqual([row.split(",")[:2] for row in rows], [["0", "0"], ["1", "0"]])
        self.assertRegex(err, rb"^Meridel: cannot have [0-9]+ bytes of node 1's memory: ")

        looks = set()
        for snapshot in snapshots:
            pinned = [set(parse_list(listed)) for listed in snapshot.values()]
            looks.add(frozenset().union(*(p for p in pinned if len(p) == 1)))
        looks.discard(frozenset())
        strays = [sorted(look) for look in looks if not any(look <= node for node in NODE_PROCESSORS.values())]
        self.assertEqual(strays, [], "a look at the threads found them on two nodes at once")
        for node, processors in NODE_PROCESSORS.items():
            with self.subTest(node=node):
                # The latency thread alone on the node's first processor, the read
                # streams on every one of its processors.
                self.assertIn(frozenset({FIRST_OF_NODE[node]}), looks)
                self.assertEqual(frozenset().union(*(look for look in looks if look <= processors)), processors)


# A short run and its check, which the Windows archive's test makes from the unpacked folder.
SHORT_RUN = ((*SMALL, "--quiet"), matrix_rows)


if __name__ == "__main__":
    contract.main()
