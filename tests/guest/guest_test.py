"""Our programs on machines of unusual shapes, each a virtual machine on a real kernel:
which processors each thread is pinned to while it runs, how many workers Torvane
starts, on which NUMA node the pages our programs place lie (Tesselot's counters on the
node asked for), and the measuring tool's machine record. Skipped, with the reason,
where QEMU cannot start.

    guest_test.py BUILD_DIR [CASE...]   CASE: a test's name, as a_node_of_memory_alone;
                                        only those run, and only their machines boot
"""
import atexit
import functools
import json
import os
import shlex
import shutil
import signal
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "runner"))
import contract  # noqa: E402
import ctest_outcome  # noqa: E402
import guest  # noqa: E402
from programs import meridel_heatmap  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = None


def program(name):
    return os.path.join(BUILD, contract.declared(name)["folder"], name)


def step(name, command, watch=120, **where):
    return {"name": name, "command": command, "watch": watch, **where}


# Under TCG on a loaded host a program takes many times as long as on a quiet one
# (each of Pellicot's fixed count of hand-offs waits for a guest processor the host
# has preempted): a step's watch is where one that hangs is stopped, far past how long
# any should take.
WATCH_SECONDS = 900


# The arguments that keep each program short under TCG. Tesselot's pairs last long
# enough here for each pin to be read while it holds.
SHORT = {"Tesselot": ["--samples", "2", "--hand-offs", "300000", "--quiet"],
         "Cascane": ["--from", "4096", "--to", "1048576", "--steps-per-octave", "1", "--quiet"],
         "Ballast": ["--delays", "0", "--point-ms", "50", "--quiet"],
         "Ravelin": ["--from", "4096", "--to", "1048576", "--steps-per-octave", "1", "--quiet"],
         "Pellicot": [], "Torvane": []}


def quick(name, *arguments, watch=WATCH_SECONDS, called=None, **where):
    """A program of the build with arguments that keep it short under TCG; `where` is
    a taskset or cpuset to run it in."""
    return step(called or name, [program(name), *SHORT[name], *arguments], watch, **where)


def shortened(name, arguments):
    """A script in the host's /tmp, where the guest sees it, that runs the build's
    program with `arguments` after those it is given: for the tool's run of it, whose
    options the program takes in order, the later of two the one that holds."""
    path = os.path.join(host_folder(), name)
    with open(path, "w") as script:
        script.write(f'#!/bin/sh\nexec {shlex.quote(program(name))} "$@" {shlex.join(arguments)}\n')
    os.chmod(path, 0o755)
    return path


def short_programs(*names):
    """The tool's options that have it run these programs short (SHORT, Meridel's
    MERIDEL_BYTES)."""
    return [option for name in names
            for option in (f"--{name.lower()}", shortened(name, {**SHORT, "Meridel": MERIDEL_BYTES}[name]))]


def tool(called, *options, under=(), **where):
    """The tool's shortest run, saved to standard output, its table on standard error;
    `under` is a command it runs under, as numactl's."""
    return step(called, [*under, sys.executable, os.path.join(ROOT, "runner", "suite_measure.py"), "measure",
                         "--repeat", "1", "--strides", "64", "--json", "-", "--no-save", "--no-compare", "--quiet",
                         "--build-dir", BUILD,
                         *options], WATCH_SECONDS, children=True, **where)


def level3_groups():
    """A step that prints each online processor's L3 sharers, as `cpu0 0-1`."""
    return step("L3 groups", ["sh", "-c", "for cache in /sys/devices/system/cpu/cpu[0-9]*/cache/index*; do "
                                          "[ \"$(cat $cache/level)\" = 3 ] && echo $(basename $(dirname $(dirname "
                                          "$cache))) $(cat $cache/shared_cpu_list); done; true"])


FROM_HOST, FROM_GUEST = "from-the-host", "from-the-guest"


@functools.cache
def host_folder():
    """A folder under this machine's /tmp, as a clone there would be, with a file of the
    host's in it; removed when the test ends."""
    folder = tempfile.mkdtemp(prefix="guest-test-", dir="/tmp")
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    with open(os.path.join(folder, FROM_HOST), "w") as text:
        text.write("host\n")
    return folder


def and_torvane(shape, *steps):
    """The machine of `shape` with the steps, then Torvane, watched only until it has
    had a worker on each online processor beside its main thread: its figures mean
    nothing here."""
    online = shape.processors - len(shape.offline)
    return shape, [*steps, quick("Torvane", until_threads=online + 1)]


@functools.cache
def machines():
    return {
        "two_packages_of_two_nodes": and_torvane(
            # Each node holds Ballast's chain of 1 GiB whole.
            guest.Shape(packages=2, nodes_per_package=2, cores_per_package=6, threads_per_core=2, node_memory_mib=2048),
            quick("Pellicot"), quick("Tesselot", "--processors", "0,1,2,13"), quick("Cascane", "--processor", "13"),
            quick("Ballast", "--latency-processor", "0", "--load-processors", "6,12,18")),
        "one_node_of_80": and_torvane(
            guest.Shape(packages=1, cores_per_package=40, threads_per_core=2, node_memory_mib=3072),
            quick("Pellicot"), quick("Tesselot", "--processors", "0,1,64,79"), quick("Cascane", "--processor", "79"),
            quick("Ballast", "--latency-processor", "64", "--load-processors", "70-72")),
        "a_node_of_memory_alone": and_torvane(
            guest.Shape(packages=1, cores_per_package=4, threads_per_core=2, node_memory_mib=2048, memory_only_nodes=1),
            quick("Pellicot"), quick("Cascane", "--processor", "5"),
            step("in a folder of the host's /tmp", ["sh", "-c", f"cd {shlex.quote(host_folder())} && cat {FROM_HOST}"
                                                              f" && echo guest > {FROM_GUEST}"])),
        "a_sibling_and_a_core_offline": and_torvane(
            guest.Shape(packages=1, cores_per_package=8, threads_per_core=2, node_memory_mib=2048, offline=(3, 6, 7)),
            quick("Pellicot"), quick("Tesselot")),
        "affinities_without_processor_0": (
            guest.Shape(packages=1, cores_per_package=4, threads_per_core=2, node_memory_mib=3072),
            [quick("Pellicot", called="Pellicot under taskset", taskset="1-7"),
             quick("Pellicot", called="Pellicot in a cpuset", cpuset="1-7"),
             quick("Pellicot", called="Pellicot in a cpuset of one processor", cpuset="0"),
             tool("the tool under taskset", taskset="1-7"),
             tool("the tool in a cpuset", cpuset="1-7")]),
        "meridels_nodes": meridel_machine(),
        # QEMU gives each die an L3 of its own: processors 0-1 and 2-3.
        "an_l3_per_die": (
            guest.Shape(packages=1, dies_per_package=2, cores_per_package=4, node_memory_mib=1024),
            [quick("Pellicot"), quick("Tesselot", "--processors", "0,1,2,3"), level3_groups()]),
        # Nodes 0-1, 2-3, 4-5 and 6-7 with 2, 3 and 5 offline: the online processors 0, 1,
        # 4, 6, 7 are the programs' 0 to 4, so under taskset 4-7 the first usable one is
        # Linux 4 and the programs' 2, on node 2; the programs' 4 would be Linux 7, on node 3.
        "processors_offline_under_taskset": (
            guest.Shape(packages=2, nodes_per_package=2, cores_per_package=4, node_memory_mib=2048,
                        offline=(2, 3, 5)),
            [tool("the tool under taskset 4-7", taskset="4-7")]),
        "memory_tiers": memory_tiers_machine(),
        # Processors 0-1 on node 0, 2-3 on node 1: by default the pairs of 0 and 1 would
        # have their counters on node 0.
        "two_nodes": (
            guest.Shape(packages=1, nodes_per_package=2, cores_per_package=4, node_memory_mib=512),
            [quick("Tesselot", "--processors", "0-3", "--home-node", "1", called="Tesselot on node 1")]),
        "four_nodes_bound_to_one": (
            guest.Shape(packages=1, nodes_per_package=4, cores_per_package=8, node_memory_mib=2048),
            [tool("the tool bound to node 1", "--numa", under=["numactl", "--cpunodebind=1", "--membind=1"])]),
    }


# Meridel's regions kept small under TCG: a chain of 1 MiB, 4 MiB of read streams.
MERIDEL_BYTES = ["--latency-bytes", "1048576", "--bandwidth-bytes", "4194304", "--quiet"]
# Node 4 of the machine below, memory alone, is filled to all but about 64 MiB by a
# process of the test's own before Meridel asks it for 128 MiB; a filler that could not
# fill it fails the step (status 99) rather than let Meridel pass on an empty node. Its
# mark is kept in the guest's own /run: /tmp is the host's.
FILLED_NODE = 4
FILLED = "/run/filled"
FILLER = f"import sys, time; b = b'x' * (int(sys.argv[1]) << 20); open('{FILLED}', 'w').close(); time.sleep(600)"


def meridel_on_a_filled_node():
    meminfo = f"/sys/devices/system/node/node{FILLED_NODE}/meminfo"
    script = (f"free=$(awk '/MemFree/ {{print int($4 / 1024)}}' {meminfo}); "
              f"numactl --membind={FILLED_NODE} {sys.executable} -c \"{FILLER}\" $((free - 64)) & "
              f"while [ ! -e {FILLED} ] && kill -0 $! 2>/dev/null; do sleep 0.1; done; "
              f"[ -e {FILLED} ] || {{ echo \"no filler on node {FILLED_NODE} ($free MiB free)\" >&2; exit 99; }}; "
              f"grep MemFree {meminfo} >&2; "
              f"{program('Meridel')} --memory-nodes {FILLED_NODE} --latency-bytes 1048576 "
              f"--bandwidth-bytes 134217728 --quiet; status=$?; kill $!; exit $status")
    return step("Meridel on a filled node", ["sh", "-c", script], 300, children=True)


def meridel_machine():
    """2 packages x 2 nodes of two processors each (Linux processors 0-1, 2-3, 4-5, 6-7),
    and node 4 of memory alone: the whole matrix, each row's threads alone, the whole
    matrix copying, and a column whose node a process of the test has filled."""
    shape = guest.Shape(packages=2, nodes_per_package=2, cores_per_package=4, threads_per_core=1,
                        node_memory_mib=512, memory_only_nodes=1)
    rows = [step(f"Meridel, processor node {node}",
                 [program("Meridel"), "--processor-nodes", str(node), *MERIDEL_BYTES], 300)
            for node in range(4)]
    # Copying, every row's streams store into the region whose chain the next row walks.
    copying = step("Meridel, copy traffic", [program("Meridel"), "--traffic", "copy", *MERIDEL_BYTES], 300)
    return shape, [step("Meridel", [program("Meridel"), *MERIDEL_BYTES], 300), *rows, copying,
                   meridel_on_a_filled_node()]


# The firmware's figures of the machine below, each of them a different number, so that
# one read from the wrong file or node shows: nodes 0 and 1 from their own processors,
# the memory-only node 2 from node 0's, its nearest, and from node 1's, which the
# record does not keep.
FIRMWARE = (guest.Access(0, 0, read_latency_ns=91, write_latency_ns=95, read_bandwidth_mb_s=40000,
                         write_bandwidth_mb_s=30000),
            guest.Access(1, 1, read_latency_ns=92, write_latency_ns=96, read_bandwidth_mb_s=41000,
                         write_bandwidth_mb_s=31000),
            guest.Access(0, 2, read_latency_ns=251, write_latency_ns=301, read_bandwidth_mb_s=10000,
                         write_bandwidth_mb_s=8000),
            guest.Access(1, 2, read_latency_ns=262, write_latency_ns=312, read_bandwidth_mb_s=9000,
                         write_bandwidth_mb_s=7000))
# Ballast's chain takes half of what its node has free, at most 1 GiB: under 256 MiB
# here, quicker to build under TCG.
TIERS = guest.Shape(packages=1, nodes_per_package=2, cores_per_package=4, node_memory_mib=512, memory_only_nodes=1,
                    access=FIRMWARE)
TIER_NODES = (0, 1, 2)


def memory_tiers_machine():
    """Two nodes of two processors each (Linux processors 0-1 and 2-3) and node 2 of
    memory alone, with the firmware's figures: Ballast's chain and buffers on each node
    in turn, then Cascane's sets of up to 1 MiB, and the tool's curve per node beside
    Meridel's cells and the firmware's."""
    ballast = [quick("Ballast", "--memory-node", str(node), "--latency-processor", "0", "--load-processors", "1",
                     called=f"Ballast --memory-node {node}") for node in TIER_NODES]
    cascane = [quick("Cascane", "--memory-node", str(node), "--processor", "0", called=f"Cascane --memory-node {node}")
               for node in TIER_NODES]
    # With their defaults the tool's runs, three curves and Meridel's six cells among
    # them, took more than 10 minutes under TCG on a busy host: the programs of large
    # sets run short.
    return TIERS, [*ballast, *cascane, tool("the tool with --loaded --numa", "--loaded", "--numa",
                                            *short_programs("Ballast", "Meridel", "Cascane", "Ravelin"))]


class Unavailable(Exception):
    pass


@functools.cache
def boot(machine):
    """Each step of the machine's plan, by name, from one boot; with the times taken."""
    shape, plan = machines()[machine]
    command = [sys.executable, os.path.join(HERE, "probe.py"), json.dumps(plan)]
    # The probe stops each step at its watch; the guest is stopped only past them all.
    limit = sum(planned["watch"] for planned in plan) + 60
    try:
        try:
            outcome = guest.run(shape, command, cwd=ROOT, run_limit_seconds=limit)
        except guest.GuestDidNotBoot as stalled:
            print(f"\n{machine}: {stalled}\nbooting it once more", file=sys.stderr)
            outcome = guest.run(shape, command, cwd=ROOT, run_limit_seconds=limit)
    except guest.GuestUnavailable as reason:
        raise Unavailable(str(reason))
    print(f"\n{machine}: booted in {outcome.boot_seconds:.1f} s, ran {outcome.run_seconds:.1f} s", file=sys.stderr)
    if outcome.status != 0:
        raise AssertionError(f"the probe failed in the guest ({outcome.status}): "
                             f"{outcome.stderr.decode(errors='replace')}")
    return {result["name"]: result for result in json.loads(outcome.stdout)}


def final_pins(result, name):
    """The processors each thread of program `name` was last seen pinned to, as sets."""
    threads = result["programs"].get(name, {}).get("pins", {})
    return {frozenset(guest_cpu_list(pins[-1])) for pins in threads.values() if pins}


def guest_cpu_list(text):
    processors = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        processors.update(range(int(first), int(last or first) + 1))
    return processors


def pinned(*processors):
    return {frozenset({processor}) for processor in processors}


def page_nodes(result, name, mapping=0):
    """The nodes of the pages of program `name`'s largest anonymous mapping (or the next ones)."""
    mappings = result["programs"][name]["mappings"]
    return {int(node) for node, pages in mappings[mapping].items() if pages > 0} if len(mappings) > mapping else set()


class GuestMachines(unittest.TestCase):
    def results(self, machine):
        try:
            return boot(machine)
        except Unavailable as reason:
            self.skipTest(str(reason))

    def assert_ran(self, result, status=0):
        ended = "stopped at its watch" if result["status"] is None else "ended"
        self.assertEqual(result["status"], status,
                         f"{result['name']} {ended} after {result['seconds']} s: {result['stderr']}")

    def check_programs(self, machine, pellicot, tesselot=None, cascane=None, ballast=None, workers=None,
                       home_node=0, ballast_node=0):
        """Pellicot's pins (processor 0 and each partner), Tesselot's (one processor per
        thread, those it was given), Cascane's and Ballast's, Torvane's workers, and the
        node of the pages each placed: Cascane's on `home_node`, Ballast's chain on
        `ballast_node`."""
        results = self.results(machine)
        start = results["Pellicot"]
        self.assert_ran(start)
        self.assertEqual(final_pins(start, "Pellicot"), pinned(*pellicot), start["stderr"])
        self.assertEqual(len(start["stdout"].splitlines()), len(pellicot), start["stdout"])
        if tesselot is not None:
            self.assert_ran(results["Tesselot"])
            # The main thread keeps the start affinity; every other thread is pinned to one.
            singles = {pins for pins in final_pins(results["Tesselot"], "Tesselot") if len(pins) == 1}
            self.assertEqual(singles, pinned(*tesselot))
        if cascane is not None:
            self.assert_ran(results["Cascane"])
            self.assertEqual(final_pins(results["Cascane"], "Cascane"), pinned(cascane))
            self.assertEqual(page_nodes(results["Cascane"], "Cascane"), {home_node})
        if ballast is not None:
            self.assert_ran(results["Ballast"])
            self.assertTrue(pinned(*ballast) <= final_pins(results["Ballast"], "Ballast"))
            # The latency thread writes its chain's pages; the load region beside it is
            # placed by the load threads.
            self.assertIn({ballast_node}, [page_nodes(results["Ballast"], "Ballast", i) for i in range(2)])
        if workers is not None:
            self.assertEqual(results["Torvane"]["programs"]["Torvane"]["peak_threads"], workers + 1)

    def test_two_packages_of_two_nodes(self):
        # One L3 per package and two nodes per package: no line for the next L3 group.
        # Cascane's processor 13 and its pages are in node 2, Ballast's latency thread on 0.
        self.check_programs("two_packages_of_two_nodes", pellicot=[0, 2], tesselot={0, 1, 2, 13}, cascane=13,
                            ballast=[0, 6, 12, 18], workers=24, home_node=2)

    def test_one_node_of_80(self):
        # Windows would split the node into two groups of 40; processor 0's group holds
        # its first 20 cores, the only L3 group it sees.
        self.check_programs("one_node_of_80", pellicot=[0, 2], tesselot={0, 1, 64, 79}, cascane=79,
                            ballast=[64, 70, 71, 72], workers=80)

    def test_a_node_of_memory_alone(self):
        self.check_programs("a_node_of_memory_alone", pellicot=[0, 2], cascane=5, workers=8)
        # Filled by its main thread before any worker starts, on a node with processors.
        self.assertEqual(page_nodes(self.results("a_node_of_memory_alone")["Torvane"], "Torvane"), {0})

    def test_a_sibling_and_a_core_offline(self):
        # 13 processors over 7 cores: 13 / 7 = 1 would be processor 0's own sibling.
        online = {0, 1, 2, 4, 5, *range(8, 16)}
        self.check_programs("a_sibling_and_a_core_offline", pellicot=[0, 2], tesselot=online, workers=len(online))

    def test_an_l3_per_die(self):
        # Two L3 groups in one package and one node: Pellicot's partners are processor 1
        # in processor 0's group and 2, the first of the next.
        results = self.results("an_l3_per_die")
        self.assert_ran(results["L3 groups"])
        self.assertEqual(sorted(results["L3 groups"]["stdout"].splitlines()),
                         ["cpu0 0-1", "cpu1 0-1", "cpu2 2-3", "cpu3 2-3"])
        self.check_programs("an_l3_per_die", pellicot=[0, 1, 2], tesselot={0, 1, 2, 3})
        lines = results["Tesselot"]["stdout"].splitlines()
        self.assertEqual(lines[0].split(",")[:4], ["first", "second", "first_l3_group", "second_l3_group"])
        pairs = {tuple(map(int, line.split(",")[:4])) for line in lines[1:]}
        self.assertEqual(pairs, {(first, second, first // 2, second // 2)
                                 for first in range(4) for second in range(first + 1, 4)})

    def test_the_first_usable_processor_with_processors_offline(self):
        # The tool hands Cascane the programs' number of Linux 4, not Linux's number.
        run = self.results("processors_offline_under_taskset")["the tool under taskset 4-7"]
        self.assertEqual(json.loads(run["stdout"])["machine"]["logical_processors_available"], 3, run["stderr"])
        cascane = run["programs"]["Cascane"]
        self.assertEqual(final_pins(run, "Cascane"), pinned(4), cascane["commands"])
        self.assertEqual(page_nodes(run, "Cascane"), {2}, cascane["mappings"])

    def test_tesselot_on_a_home_node_puts_every_counter_page_there(self):
        run = self.results("two_nodes")["Tesselot on node 1"]
        self.assert_ran(run)
        printed = contract.declared("Tesselot")["output"]
        header, *rows = run["stdout"].splitlines()
        self.assertEqual(header, printed["csv_header"] + printed["home_node_end"]["csv_header"])
        self.assertEqual([row.split(",")[:2] for row in rows],
                         [[str(a), str(b)] for a in range(4) for b in range(a + 1, 4)])
        self.assertEqual({row.split(",")[9] for row in rows}, {"1.000"}, run["stdout"])
        # The pairs of processors 0, 1 and 2 each begin a page: three pages, each on node 1.
        bound = run["programs"]["Tesselot"]["bound"]
        self.assertEqual([(mapping["policy"], {int(node): pages for node, pages in mapping["nodes"].items()})
                          for mapping in bound], [("bind:1", {1: 3})], bound)

    def test_rows_of_fewer_nodes_than_the_machine_has_say_so(self):
        # Under numactl --cpunodebind=1 --membind=1 only node 1's processors run: every
        # cell is of processor node 1, so no row is the machine's aggregate over its nodes.
        run = self.results("four_nodes_bound_to_one")["the tool bound to node 1"]
        saved = json.loads(run["stdout"])
        self.assertEqual(saved["machine"]["numa_nodes"], 4)
        self.assertEqual({cell["processor_node"] for cell in saved["numa_matrix"][0]["cells"]}, {1},
                         saved["numa_matrix"])
        own = next(row for row in saved["measurements"] if row["key"] == "numa_read_bandwidth_own_nodes")
        self.assertEqual(own["summary"]["count"], 0, own)
        self.assertIn("1 of 4 nodes measured", own.get("not_measured", ""), own)
        # The table's notes, whatever their line breaks.
        notes = " ".join(run["stderr"].split())
        self.assertIn("the machine's aggregate, has no value here: 1 of 4 nodes measured", notes)
        self.assertIn("Meridel measured from 1 of the machine's 4 nodes with processors", notes)
        # Every node has processors by the machine record, though only node 1's ran.
        _, columns = meridel_heatmap.labels(meridel_heatmap.matrix_of(saved), saved["machine"])
        self.assertEqual(columns, [f"node {node}" for node in range(4)])

    def test_a_folder_under_tmp_is_the_hosts(self):
        # The guest's commands run where a clone under /tmp would have them, and write there.
        shared = self.results("a_node_of_memory_alone")["in a folder of the host's /tmp"]
        self.assert_ran(shared)
        self.assertEqual(shared["stdout"], "host\n")
        with open(os.path.join(host_folder(), FROM_GUEST)) as text:
            self.assertEqual(text.read(), "guest\n")

    def test_pellicot_keeps_to_an_affinity_without_processor_0(self):
        # Its main thread runs unpinned there, and the run completes with its line.
        results = self.results("affinities_without_processor_0")
        for name in ("Pellicot under taskset", "Pellicot in a cpuset"):
            with self.subTest(name):
                self.assert_ran(results[name])
                self.assertIn("the main thread could not be pinned to logical processor 0 (it is not one this "
                              "process may run on)", results[name]["stderr"])
                self.assertNotIn(frozenset({0}), final_pins(results[name], "Pellicot"))
                lines = [line for line in results[name]["stdout"].splitlines() if not line.startswith("Error!")]
                self.assertEqual(len(lines), 1, results[name]["stdout"])
        alone = results["Pellicot in a cpuset of one processor"]
        self.assert_ran(alone, status=1)
        self.assertIn("this process may run on logical processor 0 alone", alone["stderr"])

    def test_the_tools_machine_record_and_pins_under_an_affinity(self):
        results = self.results("affinities_without_processor_0")
        for name in ("the tool under taskset", "the tool in a cpuset"):
            with self.subTest(name):
                machine = json.loads(results[name]["stdout"])["machine"]
                self.assertEqual({key: machine[key] for key in ("logical_processors", "logical_processors_available",
                                                                "cores", "l3_groups", "packages", "numa_nodes",
                                                                "smt_active")},
                                 {"logical_processors": 8, "logical_processors_available": 7, "cores": 4,
                                  "l3_groups": 1, "packages": 1, "numa_nodes": 1, "smt_active": True})
                # taskset itself is seen before it has set its affinity.
                for program_name, seen in results[name]["programs"].items():
                    for pins in seen["pins"].values() if program_name != "taskset" else ():
                        self.assertNotIn(0, guest_cpu_list(pins[-1]), program_name)

    def test_the_tool_measures_under_an_affinity_without_processor_0(self):
        results = self.results("affinities_without_processor_0")
        for name in ("the tool under taskset", "the tool in a cpuset"):
            with self.subTest(name):
                # Pellicot's hand-offs start on processor 0: they are not measured, and
                # say why, and the run succeeds.
                self.assert_ran(results[name])
                saved = json.loads(results[name]["stdout"])
                failed = [row["key"] for row in saved["measurements"] if row.get("status") == "failed"]
                self.assertEqual(failed, [])
                same_group = next(row for row in saved["measurements"] if row["key"] == "hand_off_same_l3")
                self.assertIn("processor 0 is not one this process may use", same_group.get("not_measured", ""),
                              same_group)
                cascane = results[name]["programs"]["Cascane"]["commands"]
                self.assertTrue(all("--processor" in command and command[command.index("--processor") + 1] != "0"
                                    for command in cascane), cascane)


    def test_meridels_matrix_of_every_node_on_its_own_nodes(self):
        results = self.results("meridels_nodes")
        whole = results["Meridel"]
        self.assert_ran(whole)
        lines = whole["stdout"].splitlines()
        self.assertEqual(lines[0], contract.declared("Meridel")["output"]["csv_header"])
        cells = [line.split(",") for line in lines[1:]]
        self.assertEqual([(int(row), int(column)) for row, column, *_ in cells],
                         [(row, column) for column in range(5) for row in range(4)])
        self.assertEqual({cell[5] for cell in cells}, {"1.000"}, whole["stdout"])
        copying = results["Meridel, copy traffic"]
        self.assert_ran(copying)
        copied = [line.split(",") for line in copying["stdout"].splitlines()[1:]]
        self.assertEqual([(int(row), int(column), traffic) for row, column, traffic, *_ in copied],
                         [(row, column, "copy") for column in range(5) for row in range(4)])
        self.assertEqual({cell[5] for cell in copied}, {"1.000"}, copying["stdout"])
        for node in range(4):
            with self.subTest(processor_node=node):
                alone = results[f"Meridel, processor node {node}"]
                self.assert_ran(alone)
                self.assertEqual(len(alone["stdout"].splitlines()), 1 + 5)
                # The main thread keeps the start affinity; the latency thread and the
                # read streams are each pinned to one processor of the row's node.
                singles = {pins for pins in final_pins(alone, "Meridel") if len(pins) == 1}
                self.assertEqual(singles, pinned(2 * node, 2 * node + 1), alone["programs"])

    def test_ballast_places_its_chain_and_buffers_on_each_memory_node(self):
        results = self.results("memory_tiers")
        for node in TIER_NODES:
            with self.subTest(memory_node=node):
                ballast = results[f"Ballast --memory-node {node}"]
                self.assert_ran(ballast)
                self.assertTrue(pinned(0, 1) <= final_pins(ballast, "Ballast"), ballast["programs"])
                # The chain and the load threads' region, the two largest mappings, whose
                # pages lie on the node as the rows say.
                self.assertEqual([page_nodes(ballast, "Ballast", mapping) for mapping in range(2)],
                                 [{node}, {node}], ballast["programs"]["Ballast"]["mappings"])
                rows = [line.split(",") for line in ballast["stdout"].splitlines()[1:]]
                self.assertTrue(rows, ballast["stdout"])
                self.assertEqual({row[-1] for row in rows}, {"1.000"}, ballast["stdout"])

    def test_the_tool_draws_a_curve_per_memory_node_beside_the_firmwares_figures(self):
        run = self.results("memory_tiers")["the tool with --loaded --numa"]
        self.assert_ran(run)
        saved = json.loads(run["stdout"])
        numa = saved["machine"]["numa"]
        self.assertEqual(numa["access"], {
            str(figures.target): {"initiators": [figures.initiator], "read_latency_ns": figures.read_latency_ns,
                                  "write_latency_ns": figures.write_latency_ns,
                                  "read_bandwidth_mb_s": figures.read_bandwidth_mb_s,
                                  "write_bandwidth_mb_s": figures.write_bandwidth_mb_s}
            for figures in FIRMWARE if figures.initiator == TIERS.initiator_of(figures.target)})
        self.assertEqual(numa["distances"], [[10, 12, 24], [12, 10, 24], [24, 24, 10]])
        # Ballast ran once per memory node, the memory-only one too, from node 0's processors.
        curves = saved["loaded_latency"]
        self.assertEqual(sorted(curve["memory_node"] for curve in curves), list(TIER_NODES), curves)
        for curve in curves:
            self.assertIn("--latency-processor", curve["arguments"])
            self.assertEqual(curve["arguments"][curve["arguments"].index("--latency-processor") + 1], "0")
        rows = {row["key"]: row for row in saved["measurements"]}
        for node in TIER_NODES:
            for key in ("loaded_latency_idle", "loaded_latency_at_peak", "loaded_peak_bandwidth"):
                self.assertEqual(rows[f"{key}_node{node}"]["summary"]["count"], 1, rows.get(f"{key}_node{node}"))
        # The console's table of the cells the firmware describes, each beside its read
        # latency and its read bandwidth in MiB/s.
        lines = run["stderr"].splitlines()
        start = lines.index("NUMA cells beside the firmware's figures (HMAT, read):")
        shown = {tuple(line.split()[:4]): line.split()[5::2] for line in lines[start + 2:start + 5]}
        self.assertEqual(shown, {("node", "0,", "node", "0"): ["91.00", "38147"],
                                 ("node", "1,", "node", "1"): ["92.00", "39101"],
                                 ("node", "0,", "node", "2"): ["251.00", "9537"]}, "\n".join(lines[start:start + 5]))
        # Held against them: whatever TCG's figures, the check judges those cells.
        verdict = next(v for v in saved["verdicts"] if v["check"] == "numa_firmware")
        self.assertIn(verdict["level"], ("ok", "look"), verdict)
        self.assertIn("3 cells the firmware describes", verdict["finding"])

    def test_cascane_places_its_sets_on_each_memory_node(self):
        results = self.results("memory_tiers")
        printed = contract.declared("Cascane")["output"]
        for node in TIER_NODES:
            with self.subTest(memory_node=node):
                cascane = results[f"Cascane --memory-node {node}"]
                self.assert_ran(cascane)
                self.assertEqual(final_pins(cascane, "Cascane"), pinned(0), cascane["programs"])
                # The sets' one region, of the largest set's 256 pages, bound to the node and
                # lying there, as the rows say.
                bound = cascane["programs"]["Cascane"]["bound"]
                self.assertEqual([(mapping["policy"], {int(at): pages for at, pages in mapping["nodes"].items()})
                                  for mapping in bound], [(f"bind:{node}", {node: 256})], bound)
                header, *rows = cascane["stdout"].splitlines()
                self.assertEqual(header, printed["csv_header"] + printed["memory_node_end"]["csv_header"])
                self.assertEqual([int(row.split(",")[0]) for row in rows], [4096 << octave for octave in range(9)])
                self.assertEqual({row.split(",")[3] for row in rows}, {"1.000"}, cascane["stdout"])

    def test_meridel_on_a_filled_node_fails_or_says_misplaced(self):
        filled = self.results("meridels_nodes")["Meridel on a filled node"]
        rows = [line.split(",") for line in filled["stdout"].splitlines()[1:]]
        if filled["status"] == 0:
            self.assertTrue(rows and all(float(row[5]) < 0.95 for row in rows), filled["stdout"])
        else:
            self.assertEqual(filled["status"], 1, filled["stderr"])
            self.assertIn(f"node {FILLED_NODE}", filled["stderr"])
            self.assertEqual(rows, [], "no row of the node it could not have")


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv[1])
    cases = [case if case.startswith("test_") else f"test_{case}" for case in sys.argv[2:]]
    unknown = [case for case in cases if not hasattr(GuestMachines, case)]
    if unknown:
        sys.exit(f"guest_test.py: no case {', '.join(unknown)}")
    try:
        chosen = unittest.TestSuite(map(GuestMachines, cases)) if cases else \
            unittest.defaultTestLoader.loadTestsFromTestCase(GuestMachines)
        sys.exit(ctest_outcome.run(chosen))
    except guest.Interrupted as interrupted:
        signal.signal(interrupted.number, signal.SIG_DFL)
        os.kill(os.getpid(), interrupted.number)
