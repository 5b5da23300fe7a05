"""Made-up Linux machines for the black-box tests: a fixture sysfs tree bound over
/sys/devices/system/cpu and /sys/devices/system/node in a private mount namespace, so
that a real program takes its census of a machine that this one is not, and the
processors its threads pin themselves to, read from /proc while they run."""
import os
import shutil
import subprocess
import tempfile
import time

import contract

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


def nodes_of_memory_alone_and_of_nothing(test, prefix):
    """A tree of two cores whose node 0 has this machine's processors and memory, node 1
    memory alone and node 2 neither; removed after `test`, which is skipped where no tree
    can be bound."""
    tree = tree_folder(test, prefix)
    linux_numbered_tree(tree, cores=2, threads=1, cores_per_l3=2)
    write(f"{tree}/node/node1/cpulist", "")
    write(f"{tree}/node/node2/cpulist", "")
    write(f"{tree}/node/has_memory", "0-1")
    return tree


def can_bind_over_sysfs():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            "mount --bind /sys/devices/system/cpu /sys/devices/system/cpu"],
                           capture_output=True, check=False)
    return probe.returncode == 0


def tree_folder(test, prefix):
    """A folder for `test`'s fixture tree, removed after it; skips the test where a
    tree cannot be bound over this machine's."""
    if contract.is_windows_build():
        test.skipTest("sysfs fixtures are for the Linux build")
    if not can_bind_over_sysfs():
        test.skipTest("binding a fixture over /sys/devices/system needs root and a private mount namespace")
    folder = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, folder)
    return folder


def allowed_list(status_text):
    for line in status_text.splitlines():
        if line.startswith("Cpus_allowed_list:"):
            return line.split(":", 1)[1].strip()
    return None


def read_status(path):
    try:
        with open(path, encoding="ascii", errors="replace") as file:
            return file.read()
    except OSError:
        return ""


def run_watching_threads(tree, command, time_limit_seconds, poll_seconds=0.005):
    """Runs `command` on the fixture machine `tree`; returns (status, stdout, stderr,
    snapshots), each snapshot being {thread id: its processor list} of the threads other
    than the main one that were alive at one look, in the order of the looks."""
    process = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", BIND, "sh", tree,
                                *command], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    snapshots = []
    deadline = time.monotonic() + time_limit_seconds
    try:
        # Output is read once the program ends: it prints far less than a pipe holds.
        while process.poll() is None:
            if time.monotonic() > deadline:
                raise AssertionError(f"{command[0]} did not end within {time_limit_seconds} s on {tree}")
            # The main thread's id is the process id.
            tasks = f"/proc/{process.pid}/task"
            snapshot = {}
            for tid in os.listdir(tasks) if os.path.isdir(tasks) else []:
                if int(tid) != process.pid:
                    listed = allowed_list(read_status(f"{tasks}/{tid}/status"))
                    if listed is not None:
                        snapshot[int(tid)] = listed
            if snapshot:
                snapshots.append(snapshot)
            time.sleep(poll_seconds)
        out, err = process.communicate()
    finally:
        if process.poll() is None:
            os.killpg(process.pid, 9)
            process.wait()
    return process.returncode, out, err, snapshots
