"""What was measured: the machine's processor, topology, memory and operating system.

The topology (cores, L3 groups, packages, NUMA nodes) also tells which of Pellicot's
two hand-off lines a run can print, so that a lone result line can be named.
Every field that cannot be read is None rather than a guess.
"""
import itertools
import mmap
import os
import platform
import re
import struct
import sys
from typing import NamedTuple

from machine import windows_processors


def describe_machine(suite_version):
    """A JSON-ready record of this machine and the suite that measures it."""
    described = {"processor": platform.processor() or None, "memory_bytes": None,
                 "transparent_huge_pages": None, "os": platform.system() or None,
                 "kernel": platform.release() or None, "topology": empty_topology()}
    if sys.platform.startswith("linux"):
        described = describe_linux()
    elif sys.platform == "win32":
        # A system call refused is no reason not to measure: its fields stay unknown.
        try:
            described = describe_windows()
        except (OSError, AttributeError, ValueError):
            pass
    available = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None
    return {
        "processor": described["processor"],
        "logical_processors": os.cpu_count(),
        "logical_processors_available": described.get("logical_processors_available", available),
        "first_usable_processor": described.get("first_usable_processor", first_usable_processor()),
        **described["topology"],
        "hand_off_topology": described.get("hand_off_topology", described["topology"]),
        "memory_bytes": described["memory_bytes"],
        "os": described["os"],
        "kernel": described["kernel"],
        "page_bytes": mmap.PAGESIZE,
        "transparent_huge_pages": described["transparent_huge_pages"],
        "suite_version": suite_version,
    }


def first_usable_processor():
    """The lowest processor this tool and the programs it starts may run on (under
    `taskset -c 1-14` or in a cpuset, not processor 0), or None where it cannot be told;
    Windows' is worked out over its processor groups (windows_processors)."""
    return min(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None


def empty_topology():
    return {"cores": None, "l3_groups": None, "packages": None, "numa_nodes": None}


def expected_hand_offs(topology):
    """Which of Pellicot's measurements a topology admits, as (same L3 group, other L3
    group), by the integer divisions Pellicot makes: a zero divisor, or a partner index
    that would come out as processor 0 (more L3 groups than cores), skips a pair.
    None when a count is unknown."""
    cores, l3, packages, nodes = (topology.get(key) for key in
                                  ("cores", "l3_groups", "packages", "numa_nodes"))
    if not all(isinstance(count, int) for count in (cores, l3, packages, nodes)):
        return None
    same = l3 > 0 and cores // l3 > 1
    other = (l3 > 1 and packages > 0 and l3 // packages > 1 and nodes > 0 and l3 // nodes > 1
             and cores // l3 > 0)
    return same, other


# Linux: /proc and /sys.

def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return file.read()
    except OSError:
        return None


def parse_cpu_list(text):
    """The processor numbers of a sysfs list such as "0-3,8,10-11"."""
    processors = set()
    for part in text.strip().split(","):
        if not part:
            continue
        first, _, last = part.partition("-")
        processors.update(range(int(first), int(last or first) + 1))
    return processors


def linux_topology(root="/sys/devices/system"):
    """Counts of distinct cores, L3 groups, packages and NUMA nodes over the online
    processors; a count that sysfs does not show is None."""
    return count_topology(read_linux_tree(root))


def hand_off_topology(root="/sys/devices/system"):
    """linux_topology's counts over the processors of Pellicot's census: processor 0's
    processor group, as Windows' query reports it."""
    return count_topology(read_linux_tree(root), query_processors(root))


def query_processors(root="/sys/devices/system"):
    """Linux's numbers of the processors in processor 0's processor group."""
    return {place.linux_number for place in first_processor_group(programs_order(linux_places(root)))}


def read_linux_tree(root="/sys/devices/system"):
    """(processor_sysfs of each online processor by number, node_processors), or None
    when sysfs shows no online processors."""
    online = read_text(f"{root}/cpu/online")
    if online is None:
        return None
    return ({processor: processor_sysfs(root, processor) for processor in parse_cpu_list(online)},
            node_processors(root))


def count_topology(tree, among=None):
    """linux_topology's counts from a tree read once, over the processors `among`
    (a set of Linux numbers) when given."""
    if tree is None:
        return empty_topology()
    described, nodes = tree
    processors = {p for p in described if among is None or p in among}
    cores, l3_groups, packages = set(), set(), set()
    for processor in sorted(processors):
        package, siblings, shared = described[processor]
        if siblings is None or package is None:
            return empty_topology()
        cores.add(frozenset(siblings & processors | {processor}))
        packages.add(package)
        if shared and shared & processors:
            l3_groups.add(frozenset(shared & processors))
    # As Pellicot's census counts: a kernel without NUMA support shows no node
    # directory, and the whole machine is one node; nodes holding none of the
    # processors do not count.
    node_count = 1 if nodes is None else sum(1 for members in nodes.values()
                                             if members & processors)
    return {"cores": len(cores), "l3_groups": len(l3_groups), "packages": len(packages),
            "numa_nodes": node_count}


def processor_sysfs(root, processor):
    """(package id, the processors of its core, the processors sharing its L3) as sysfs
    shows one processor; each None where sysfs does not show it."""
    base = f"{root}/cpu/cpu{processor}"
    package = read_text(f"{base}/topology/physical_package_id")
    siblings = read_text(f"{base}/topology/core_cpus_list") or \
        read_text(f"{base}/topology/thread_siblings_list")
    return (None if package is None else package.strip(),
            None if siblings is None else parse_cpu_list(siblings),
            level3_sharers(base))


def node_processors(root="/sys/devices/system"):
    """{node number: its processors}, or None on a kernel without NUMA support, which
    shows no node directory."""
    if not os.path.isdir(f"{root}/node"):
        return None
    return {int(name[4:]): parse_cpu_list(read_text(f"{root}/node/{name}/cpulist") or "")
            for name in list_dir(f"{root}/node") if re.fullmatch(r"node[0-9]+", name)}


def level3_sharers(processor_dir):
    """The processors sharing this processor's L3 cache, or None when sysfs shows it
    no L3."""
    index = 0
    while (level := read_text(f"{processor_dir}/cache/index{index}/level")) is not None:
        if level.strip() == "3":
            return parse_cpu_list(read_text(f"{processor_dir}/cache/index{index}/shared_cpu_list") or "")
        index += 1
    return None


def list_dir(path):
    try:
        return os.listdir(path)
    except OSError:
        return []


# The programs' numbering on Linux, as the platform layer makes it.

class LinuxPlace(NamedTuple):
    """Where a Linux processor sits: the ids its package, NUMA node, L3 group and core
    go by (-1 where sysfs shows none), from the outermost part in."""
    linux_number: int
    package: int
    node: int
    l3_group: int
    core: int


def linux_places(root="/sys/devices/system"):
    """The LinuxPlace of every online processor, each group going by its first listed
    processor as the programs take it."""
    online = read_text(f"{root}/cpu/online")
    if online is None:
        return []
    node_of = {processor: node for node, members in (node_processors(root) or {}).items()
               for processor in members}
    places = []
    for processor in sorted(parse_cpu_list(online)):
        package, siblings, sharers = processor_sysfs(root, processor)
        package = package or ""
        places.append(LinuxPlace(processor, int(package) if re.fullmatch(r"[0-9]+", package) else -1,
                       node_of.get(processor, -1), min(sharers) if sharers else -1,
                       min(siblings or {processor})))
    return places


def programs_order(places):
    """The places in the programs' order: by package, NUMA node, L3 group, core and
    thread, each group placed by its lowest Linux number."""
    def group(place, depth):
        # A part is named by its ids from the package down, so that two packages'
        # cores with the same id stay apart.
        return depth, place[1:depth + 2]

    lowest = {}
    for place in places:
        for depth in range(4):
            name = group(place, depth)
            lowest[name] = min(lowest.get(name, place.linux_number), place.linux_number)
    return sorted(places, key=lambda place: [lowest[group(place, depth)] for depth in range(4)]
                  + [place.linux_number])


# A Windows processor group: at most as many logical processors as an affinity mask has bits.
GROUP_PROCESSORS = 64


def first_processor_group(ordered):
    """The places of processor 0's processor group: the first part of `ordered` (the
    whole machine in the programs' order), cut where Windows would end the group.
    Windows fills a group with whole NUMA nodes while they fit; a node of more than 64
    it splits into groups of whole cores, as few as hold it and as even in cores as
    possible."""
    def run_lengths(places, part_of):
        return [len(list(run)) for _, run in itertools.groupby(places, part_of)]

    group = 0
    for node in run_lengths(ordered, lambda place: place.node):
        if group == 0 and node > GROUP_PROCESSORS:
            core_threads = run_lengths(ordered[:node], lambda place: (place.package, place.core))
            return ordered[:first_part_of_a_large_node(core_threads)]
        if group + node > GROUP_PROCESSORS:
            break
        group += node
    return ordered[:group]


def first_part_of_a_large_node(core_threads):
    """The processors in the first group of a node of more than 64, given each core's
    thread count: the fewest groups of whole cores that each stay within 64, the cores
    shared out as evenly as they go."""
    cores = len(core_threads)
    for groups in range(-(-sum(core_threads) // GROUP_PROCESSORS), cores):
        group_threads = [0] * groups
        for core, threads in enumerate(core_threads):
            group_threads[core * groups // cores] += threads
        if all(threads <= GROUP_PROCESSORS for threads in group_threads):
            return group_threads[0]
    return core_threads[0]


def describe_linux(root=""):
    """The Linux machine's record; `root` is the folder holding its proc/, sys/ and
    etc/ (the machine's own by default)."""
    system = f"{root}/sys/devices/system"
    tree = read_linux_tree(system)
    cpuinfo = read_text(f"{root}/proc/cpuinfo") or ""
    model = re.search(r"^model name\s*:\s*(.+)$", cpuinfo, re.MULTILINE)
    meminfo = re.search(r"^MemTotal:\s*(\d+) kB", read_text(f"{root}/proc/meminfo") or "", re.MULTILINE)
    release = re.search(r'^PRETTY_NAME="?([^"\n]*)"?', read_text(f"{root}/etc/os-release") or "", re.MULTILINE)
    huge_pages = re.search(r"\[(\w+)\]", read_text(f"{root}/sys/kernel/mm/transparent_hugepage/enabled") or "")
    return {
        "processor": model.group(1).strip() if model else None,
        "topology": count_topology(tree),
        # Pellicot's census, like Windows' query, sees processor 0's processor group only.
        "hand_off_topology": count_topology(tree, query_processors(system)),
        "memory_bytes": int(meminfo.group(1)) * 1024 if meminfo else None,
        "os": release.group(1) if release else "Linux",
        "kernel": platform.release(),
        "transparent_huge_pages": huge_pages.group(1) if huge_pages else None,
    }


# Windows: the one-group query that Pellicot's census reads, for what the whole
# machine's records do not tell (configuration.py); the topology comes from
# windows_processors.

RELATION_PROCESSOR_CORE, RELATION_NUMA_NODE, RELATION_CACHE, RELATION_PACKAGE = 0, 1, 2, 3
PROCESSOR_INFORMATION_ENTRY_BYTES = 32


def logical_processor_information(kernel32=None):
    """The raw entries of GetLogicalProcessorInformation, or None where Windows
    refuses them."""
    import ctypes
    from ctypes import wintypes

    kernel32 = kernel32 or ctypes.WinDLL("kernel32", use_last_error=True)
    length = wintypes.DWORD(0)
    kernel32.GetLogicalProcessorInformation(None, ctypes.byref(length))
    buffer = ctypes.create_string_buffer(length.value)
    if length.value and kernel32.GetLogicalProcessorInformation(buffer, ctypes.byref(length)):
        return buffer.raw[:length.value]
    return None


def describe_windows():
    import ctypes
    import winreg

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    try:
        key = winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE,
                             r"HARDWARE\DESCRIPTION\System\CentralProcessor\0")
        processor = winreg.QueryValueEx(key, "ProcessorNameString")[0].strip()
    except OSError:
        processor = platform.processor() or None

    groups = windows_processors.processors(kernel32)

    # MEMORYSTATUSEX: its own length first, the total physical memory at byte 8.
    status = ctypes.create_string_buffer(64)
    struct.pack_into("<I", status, 0, len(status))
    memory = struct.unpack_from("<Q", status, 8)[0] if kernel32.GlobalMemoryStatusEx(status) else None
    return {
        "processor": processor,
        **groups,
        "memory_bytes": memory,
        "os": f"Windows {platform.release()}",
        "kernel": platform.version(),
        # Windows has no transparent huge pages; large pages need a privilege the programs do not ask for.
        "transparent_huge_pages": "not on Windows",
    }
