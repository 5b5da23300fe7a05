"""Pellicot on made-up Linux machines. A fixture sysfs tree bound over
/sys/devices/system/cpu and /sys/devices/system/node in a private mount namespace makes
the real program take its census of a machine that this one is not; the processors its
partner threads pin themselves to are read from /proc while they run.

Each partner must land on the Linux processor that its line is named for, or, where this
machine lacks that processor, run on the processors the program started with (never on
processor 0's alone) and still let the run end. The measuring tool must name the lines
as Pellicot measured them."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import contract

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "runner"))
import machine  # noqa: E402
from programs import GATE_LINE  # noqa: E402

RUN_LIMIT_SECONDS = 300
BIND = ('mount --bind "$1/cpu" /sys/devices/system/cpu && '
        'mount --bind "$1/node" /sys/devices/system/node && shift && exec "$@"')


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text + "\n")


def linux_numbered_tree(root, cores, threads, cores_per_l3, online=None):
    """One package and NUMA node of `cores` cores, thread t of core c being processor
    c + t * cores as Linux usually numbers them, `cores_per_l3` cores to an L3 group."""
    def cpu_list(first_core, count):
        return ",".join(f"{first_core + t * cores}-{first_core + t * cores + count - 1}" for t in range(threads))
    processors = []
    for t in range(threads):
        for c in range(cores):
            group = c // cores_per_l3 * cores_per_l3
            processors.append((c + t * cores, cpu_list(c, 1), cpu_list(group, cores_per_l3)))
    write_tree(root, processors, online)


def write_tree(root, processors, online=None):
    """`processors`: (number, core siblings, L3 sharers), all in one package and node."""
    numbers = [number for number, _, _ in processors]
    write(f"{root}/cpu/online", online or ",".join(map(str, numbers)))
    for number, siblings, l3 in processors:
        base = f"{root}/cpu/cpu{number}"
        write(f"{base}/topology/core_cpus_list", siblings)
        write(f"{base}/topology/physical_package_id", "0")
        for index, (level, kind, shared) in enumerate([("1", "Data", siblings), ("3", "Unified", l3)]):
            write(f"{base}/cache/index{index}/level", level)
            write(f"{base}/cache/index{index}/type", kind)
            write(f"{base}/cache/index{index}/shared_cpu_list", shared)
    write(f"{root}/node/node0/cpulist", ",".join(map(str, numbers)))


def can_bind_over_sysfs():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            "mount --bind /sys/devices/system/cpu /sys/devices/system/cpu"],
                           capture_output=True, check=False)
    return probe.returncode == 0


def allowed_list(status_text):
    for line in status_text.splitlines():
        if line.startswith("Cpus_allowed_list:"):
            return line.split(":", 1)[1].strip()
    return None


def run_on_tree(tree):
    """Runs Pellicot on the fixture machine; returns (status, stdout, stderr, the last
    processor list seen for each partner thread, in the order they appeared)."""
    process = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", BIND, "sh", tree,
                                contract.PROGRAM], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    # By the order they were first seen: thread ids wrap around on a busy machine.
    partners = {}
    deadline = time.monotonic() + RUN_LIMIT_SECONDS
    try:
        while process.poll() is None:
            if time.monotonic() > deadline:
                raise AssertionError(f"Pellicot did not end within {RUN_LIMIT_SECONDS} s on {tree}")
            # The main thread's id is the process id; any other thread is a partner, and
            # the last list it shows is the one it pinned itself to.
            for tid in sorted(os.listdir(f"/proc/{process.pid}/task") if os.path.isdir(f"/proc/{process.pid}/task") else []):
                if int(tid) != process.pid:
                    listed = allowed_list(machine.read_text(f"/proc/{process.pid}/task/{tid}/status") or "")
                    if listed is not None:
                        partners[int(tid)] = listed
            time.sleep(0.05)
        out, err = process.communicate()
    finally:
        if process.poll() is None:
            os.killpg(process.pid, 9)
            process.wait()
    # First seen first: thread ids wrap at the kernel's pid_max, so they need not rise.
    return process.returncode, out, err, list(partners.values())


class PellicotOnMadeUpMachines(unittest.TestCase):
    def setUp(self):
        if contract.is_windows_build():
            self.skipTest("sysfs fixtures are for the Linux build")
        if not can_bind_over_sysfs():
            self.skipTest("binding a fixture over /sys/devices/system needs root and a private mount namespace")
        self.tree = tempfile.mkdtemp(prefix="pellicot-topology-")
        self.addCleanup(shutil.rmtree, self.tree)

    def check_run(self, expected_linux_partners):
        """Runs Pellicot on self.tree and checks that partner i was pinned to Linux
        processor expected_linux_partners[i], or left on the start processors where this
        machine lacks that processor."""
        start_processors = allowed_list(machine.read_text("/proc/self/status"))
        present = os.sched_getaffinity(0)
        status, out, err, partners = run_on_tree(self.tree)
        self.assertEqual((status, err), (0, b""), out)
        lines = contract.lines(out)
        if lines[:1] == [GATE_LINE]:
            lines = lines[1:]
        self.assertEqual(len(lines), len(expected_linux_partners), lines)
        expected = [str(p) if p in present else start_processors for p in expected_linux_partners]
        self.assertEqual(partners, expected)

        same, other = machine.expected_hand_offs(machine.linux_topology(self.tree, below=64))
        self.assertEqual(int(same) + int(other), len(lines))
        return same, other

    def test_siblings_a_core_count_apart_pin_each_partner_where_its_line_says(self):
        # Core c is processors c and c + 4; L3 groups hold cores 0-1 and 2-3. Another core
        # of processor 0's group is Linux's 1, the next group starts at Linux's 2; Linux's
        # 2 and 4 (4 being processor 0's own sibling) are what the arithmetic alone names.
        linux_numbered_tree(self.tree, cores=4, threads=2, cores_per_l3=2)
        self.assertEqual(self.check_run([1, 2]), (True, True))

    def test_48_cores_of_2_threads_pin_each_partner_in_processor_0s_group(self):
        # One node of 96: processor 0's group holds cores 0-23 with both threads (Linux's
        # 0-23 and 48-71), three L3 groups of 8 cores. Another core of its group is
        # Linux's 1, the next group starts at Linux's 8; stopping at Linux's 63 names 48
        # (processor 0's own sibling) and 4.
        linux_numbered_tree(self.tree, cores=48, threads=2, cores_per_l3=8)
        self.assertEqual(self.check_run([1, 8]), (True, True))

    def test_a_partner_beyond_this_machine_runs_unpinned_and_the_run_ends(self):
        # 64 one-thread cores in two L3 groups: the next group's partner is processor 32,
        # which few test machines have.
        linux_numbered_tree(self.tree, cores=64, threads=1, cores_per_l3=32)
        self.assertEqual(self.check_run([1, 32]), (True, True))

if __name__ == "__main__":
    contract.main()
