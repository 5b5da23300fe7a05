"""Run inside a guest: starts each command of a plan and, while it runs, reads which
processors each of its threads (and of its children's) may run on, how many threads
it has at most, on which NUMA nodes the pages of its large anonymous mappings lie, and
those of its mappings bound to nodes (mbind), whatever their size.
Prints one JSON list, an entry per command.

    probe.py PLAN   PLAN is JSON: [{"name": ..., "command": [...], "taskset": "1-3",
                    "cpuset": "1-3", "watch": seconds, "children": true,
                    "until_threads": n}, ...]; all but name and command optional;
                    children follows the command's children. A command still running
                    after `watch` seconds is killed, or once one of its processes has
                    had `until_threads` threads and been watched SETTLE_SECONDS more
                    (a thread too many would show then): how long it takes to start
                    them on a loaded host is nothing to the plan.
"""
import json
import os
import re
import signal
import subprocess
import sys
import time

CGROUP = "/sys/fs/cgroup"
SAMPLE_SECONDS = 0.02
SETTLE_SECONDS = 2


def read(path):
    try:
        with open(path) as text:
            return text.read()
    except OSError:
        return None


def descendants(pid):
    """`pid` and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = read(f"/proc/{entry}/stat")
            if stat:
                parent = int(stat.rpartition(")")[2].split()[1])
                children.setdefault(parent, []).append(int(entry))
    found, waiting = [], [pid]
    while waiting:
        process = waiting.pop()
        found.append(process)
        waiting += children.get(process, [])
    return found


def allowed_list(status):
    match = re.search(r"^Cpus_allowed_list:\s*(\S+)", status or "", re.M)
    return match and match.group(1)


def page_nodes(pid):
    """Pages per node of each of the process's anonymous mappings of a megabyte or
    more, largest first, from numa_maps."""
    mappings = []
    for line in (read(f"/proc/{pid}/numa_maps") or "").splitlines():
        nodes = {int(node): int(pages) for node, pages in re.findall(r" N(\d+)=(\d+)", line)}
        if " anon=" in line and sum(nodes.values()) >= 256:
            mappings.append(nodes)
    return sorted(mappings, key=lambda nodes: -sum(nodes.values()))


def bound_page_nodes(pid):
    """[{"policy": as "bind:1", "nodes": pages per node}] for each of the process's
    mappings bound to nodes, from numa_maps."""
    mappings = []
    for line in (read(f"/proc/{pid}/numa_maps") or "").splitlines():
        fields = line.split()
        if len(fields) > 1 and fields[1].startswith("bind:"):
            mappings.append({"policy": fields[1],
                             "nodes": {int(node): int(pages) for node, pages in re.findall(r" N(\d+)=(\d+)", line)}})
    return mappings


def in_cpuset(cpus):
    """A preexec function that moves the child into a fresh cpuset cgroup of `cpus`."""
    with open(f"{CGROUP}/cgroup.subtree_control", "w") as control:
        control.write("+cpuset")
    group = f"{CGROUP}/probe-{os.getpid()}-{time.monotonic_ns()}"
    os.mkdir(group)
    with open(f"{group}/cpuset.cpus", "w") as cpuset:
        cpuset.write(cpus)

    def enter():
        with open(f"{group}/cgroup.procs", "w") as procs:
            procs.write("0")
    return enter


def probe(step):
    command = list(step["command"])
    if "taskset" in step:
        command = ["taskset", "-c", step["taskset"], *command]
    preexec = in_cpuset(step["cpuset"]) if "cpuset" in step else None
    started = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=preexec)
    programs = {}   # process name -> {"commands": [...], "pins": {tid: [lists]}, "peak_threads": n, "pages": {}}
    enough = step.get("until_threads")
    settled = None
    while process.poll() is None and time.monotonic() - started < step.get("watch", 600):
        if settled is None and enough and any(record["peak_threads"] >= enough for record in programs.values()):
            settled = time.monotonic() + SETTLE_SECONDS
        if settled is not None and time.monotonic() > settled:
            break
        # Walking /proc is slow in a large guest: only the tool's programs are children.
        for pid in descendants(process.pid) if step.get("children") else [process.pid]:
            cmdline = (read(f"/proc/{pid}/cmdline") or "").split("\0")[:-1]
            if not cmdline:
                continue
            name = os.path.basename(cmdline[0])
            record = programs.setdefault(name, {"commands": [], "pins": {}, "peak_threads": 0, "mappings": [],
                                                "bound": []})
            if cmdline not in record["commands"]:
                record["commands"].append(cmdline)
            try:
                tasks = os.listdir(f"/proc/{pid}/task")
            except OSError:
                continue
            record["peak_threads"] = max(record["peak_threads"], len(tasks))
            for tid in tasks:
                pins = record["pins"].setdefault(f"{pid}/{tid}", [])
                allowed = allowed_list(read(f"/proc/{pid}/task/{tid}/status"))
                if allowed and (not pins or pins[-1] != allowed):
                    pins.append(allowed)
            mappings = page_nodes(pid)
            if mappings and sum(mappings[0].values()) >= sum(sum(m.values()) for m in record["mappings"][:1]):
                record["mappings"] = mappings
            # The last seen while the program ran.
            record["bound"] = bound_page_nodes(pid) or record["bound"]
        time.sleep(SAMPLE_SECONDS)
    killed = process.poll() is None
    if killed:
        for pid in reversed(descendants(process.pid)):
            os.kill(pid, signal.SIGKILL)
    stdout, stderr = process.communicate()
    return {"name": step["name"], "status": None if killed else process.returncode,
            "seconds": round(time.monotonic() - started, 1),
            # Whole: the tool's saved run on standard output is read as JSON; the end of
            # standard error holds the tool's table and its notes.
            "stdout": stdout.decode(errors="replace"), "stderr": stderr.decode(errors="replace")[-20000:],
            "programs": programs}


if __name__ == "__main__":
    print(json.dumps([probe(step) for step in json.loads(sys.argv[1])]))
