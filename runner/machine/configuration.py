"""The configuration a run measured under: the settings that move results by tens of
percent (memory modules and channels, NUMA nodes per package, SMT, the frequency
governor, huge pages, the kernel's command line, a hypervisor) and the build the
programs come from.

Every field that cannot be read is None, never a guess. The Linux readers take the
root of the file tree they read, so that a made-up /sys and /proc can stand in.
"""
import os
import platform
import re
import shutil
import subprocess
import sys

from machine import cpuid, firmware_numa, memory_modules
from machine import description as machine

# The configuration fields that are objects of fields of their own.
NESTED_FIELDS = ("processor_id", "frequency", "numa", "huge_pages", "build")

GIT_SECONDS = 10
# A program lies in its build folder or a folder or two below it.
BUILD_FOLDER_DEPTH = 3


def describe_configuration(program_paths, root="/"):
    """The configuration fields of the machine record."""
    if sys.platform.startswith("linux"):
        described = linux_configuration(root)
    elif sys.platform == "win32":
        described = windows_configuration()
    else:
        described = unknown_configuration()
    described["build"] = read_build(program_paths)
    return described


def unknown_configuration():
    return {
        "hostname": platform.node() or None,
        "processor_id": {"vendor": None, "family": None, "model": None, "stepping": None,
                         "microcode": None},
        "hypervisor": None,
        "smt_active": None,
        "frequency": {"driver": None, "governor": None, "minimum_mhz": None, "maximum_mhz": None,
                      "boost": None},
        "numa": {"nodes_per_package": None, "nodes": None, "distances": None, "access": None, "balancing": None},
        **memory_modules.UNKNOWN_MEMORY,
        "huge_pages": {"sizes": None, "thp_enabled": None, "thp_defrag": None},
        "kernel_command_line": None,
    }


# Linux.

def linux_configuration(root="/", instruction=cpuid.instruction, modules=memory_modules.read_linux):
    described = unknown_configuration()
    cpuinfo = machine.read_text(f"{root}/proc/cpuinfo") or ""
    described["processor_id"] = processor_id_from_cpuinfo(cpuinfo)
    described["hypervisor"] = linux_hypervisor(root, cpuinfo, instruction)
    described["smt_active"] = flag(machine.read_text(f"{root}/sys/devices/system/cpu/smt/active"))
    described["frequency"] = linux_frequency(root)
    described["numa"] = linux_numa(f"{root}/sys/devices/system")
    # Automatic NUMA balancing moves pages between nodes while a program runs.
    described["numa"]["balancing"] = number_in(machine.read_text(f"{root}/proc/sys/kernel/numa_balancing"))
    described.update(modules())
    described["huge_pages"] = linux_huge_pages(root)
    command_line = machine.read_text(f"{root}/proc/cmdline")
    described["kernel_command_line"] = command_line.strip() if command_line is not None else None
    return described


def cpuinfo_values(cpuinfo, field):
    """The distinct values of a field over every processor /proc/cpuinfo lists."""
    return set(re.findall(rf"^{field}\s*:\s*(.*?)\s*$", cpuinfo, re.MULTILINE))


def processor_id_from_cpuinfo(cpuinfo):
    """The kernel decodes CPUID's signature as the programs do, extended fields
    included. A field the processors do not agree on is None."""
    def one(field, convert=str):
        values = cpuinfo_values(cpuinfo, field)
        if len(values) != 1:
            return None
        try:
            return convert(values.pop())
        except ValueError:
            return None
    return {"vendor": one("vendor_id"), "family": one("cpu family", int),
            "model": one("model", int), "stepping": one("stepping", int),
            "microcode": one("microcode")}


def linux_hypervisor(root, cpuinfo, instruction):
    """None on bare metal; else the vendor CPUID names, what the kernel says
    (/sys/hypervisor/type, Xen's), or "unnamed" when only the processor's flag tells."""
    flags = cpuinfo_values(cpuinfo, "flags")
    if not any("hypervisor" in line.split() for line in flags):
        return None
    cpuid_reader = instruction()
    if cpuid_reader is not None:
        _, vendor = cpuid.identify(cpuid_reader)
        if vendor is not None:
            return vendor
    kind = (machine.read_text(f"{root}/sys/hypervisor/type") or "").strip()
    return kind or "unnamed"


def flag(text):
    value = (text or "").strip()
    return {"1": True, "0": False}.get(value)


def number_in(text):
    value = (text or "").strip()
    return int(value) if value.isdigit() else None


def linux_frequency(root):
    """Over every cpufreq policy: the driver and governor (several, comma-separated,
    where the policies differ), the lowest minimum and highest maximum that the
    scaling limits allow, and whether boost is on."""
    cpufreq = f"{root}/sys/devices/system/cpu/cpufreq"
    policies = sorted(f"{cpufreq}/{name}" for name in machine.list_dir(cpufreq)
                      if re.fullmatch(r"policy[0-9]+", name))

    def over_policies(file):
        values = [machine.read_text(f"{policy}/{file}") for policy in policies]
        return None if not values or None in values else [value.strip() for value in values]

    def joined(values):
        return None if values is None else ", ".join(sorted(set(values)))

    def megahertz(values, pick):
        kilohertz = None if values is None else [number_in(value) for value in values]
        return None if not kilohertz or None in kilohertz else pick(kilohertz) // 1000

    boost = flag(machine.read_text(f"{cpufreq}/boost"))
    if boost is None:
        no_turbo = flag(machine.read_text(f"{root}/sys/devices/system/cpu/intel_pstate/no_turbo"))
        boost = None if no_turbo is None else not no_turbo
    return {"driver": joined(over_policies("scaling_driver")),
            "governor": joined(over_policies("scaling_governor")),
            "minimum_mhz": megahertz(over_policies("scaling_min_freq"), min),
            "maximum_mhz": megahertz(over_policies("scaling_max_freq"), max),
            "boost": boost}


def linux_numa(system):
    """Each node's processors (as sysfs lists them) and memory, the distance table in
    node order, the firmware's access figures (firmware_numa), and the nodes per package
    where every package holds alike many."""
    nodes = machine.node_processors(system)
    if not nodes:
        return {"nodes_per_package": None, "nodes": None, "distances": None, "access": None, "balancing": None}
    described, distances = [], []
    for node in sorted(nodes):
        folder = f"{system}/node/node{node}"
        memory = re.search(r"MemTotal:\s*([0-9]+) kB", machine.read_text(f"{folder}/meminfo") or "")
        described.append({"node": node,
                          "processors": (machine.read_text(f"{folder}/cpulist") or "").strip(),
                          "memory_bytes": int(memory.group(1)) * 1024 if memory else None})
        row = (machine.read_text(f"{folder}/distance") or "").split()
        distances.append([int(d) for d in row] if all(d.isdigit() for d in row) else [])
    if any(len(row) != len(nodes) for row in distances):
        distances = None
    return {"nodes_per_package": nodes_per_package(machine.read_linux_tree(system), nodes),
            "nodes": described, "distances": distances, "access": firmware_numa.read_firmware_numa(system),
            "balancing": None}


def nodes_per_package(tree, nodes):
    """None unless every node that holds online processors lies in one package and
    every package holds as many such nodes."""
    if tree is None:
        return None
    processors = tree[0]
    per_package = {}
    for members in nodes.values():
        packages = {processors[p][0] for p in members if p in processors}
        if None in packages or len(packages) > 1:
            return None
        if packages:
            package = packages.pop()
            per_package[package] = per_package.get(package, 0) + 1
    all_packages = {described[0] for described in processors.values()}
    counts = set(per_package.values())
    if set(per_package) != all_packages or len(counts) != 1:
        return None
    return counts.pop()


def linux_huge_pages(root):
    folder = f"{root}/sys/kernel/mm/hugepages"
    sizes = []
    for name in machine.list_dir(folder):
        size = re.fullmatch(r"hugepages-([0-9]+)kB", name)
        if size:
            sizes.append({"page_bytes": int(size.group(1)) * 1024,
                          "total": number_in(machine.read_text(f"{folder}/{name}/nr_hugepages")),
                          "free": number_in(machine.read_text(f"{folder}/{name}/free_hugepages"))})
    transparent = f"{root}/sys/kernel/mm/transparent_hugepage"
    return {"sizes": sorted(sizes, key=lambda size: size["page_bytes"]) if sizes else None,
            "thp_enabled": chosen(machine.read_text(f"{transparent}/enabled")),
            "thp_defrag": chosen(machine.read_text(f"{transparent}/defrag"))}


def chosen(text):
    """The bracketed choice of a kernel setting such as "always [madvise] never"."""
    match = re.search(r"\[([^\]]+)\]", text or "")
    return match.group(1) if match else None


# Windows.

def windows_configuration(instruction=cpuid.instruction, modules=memory_modules.read_windows,
                          processor_information=machine.logical_processor_information,
                          firmware_access=firmware_numa.read_windows_firmware_numa):
    """What Windows offers of the same fields: CPUID, the processor information's
    cores, WMI's memory modules, the firmware's access figures from its HMAT."""
    described = unknown_configuration()
    cpuid_reader = instruction()
    if cpuid_reader is not None:
        identity, described["hypervisor"] = cpuid.identify(cpuid_reader)
        described["processor_id"].update(identity)
    try:
        information = processor_information()
    except (OSError, AttributeError, ValueError):
        information = None
    if information is not None:
        described["smt_active"] = windows_smt_active(information)
    described.update(modules())
    try:
        described["numa"]["access"] = firmware_access()
    except (OSError, AttributeError, ValueError):
        described["numa"]["access"] = None
    return described


def windows_smt_active(information):
    """Whether any core of GetLogicalProcessorInformation's entries runs two or more
    logical processors."""
    size = machine.PROCESSOR_INFORMATION_ENTRY_BYTES
    cores = [int.from_bytes(information[offset:offset + 8], "little")
             for offset in range(0, len(information) - size + 1, size)
             if int.from_bytes(information[offset + 8:offset + 12], "little")
             == machine.RELATION_PROCESSOR_CORE]
    return any(bin(mask).count("1") > 1 for mask in cores) if cores else None


# The build.

def read_build(program_paths):
    """The compiler, its version, the build type and flags CMake recorded in the one
    build folder every program comes from, and the git commit of its source tree."""
    unknown = {"compiler": None, "compiler_version": None, "build_type": None, "flags": None,
               "commit": None}
    folders = {build_folder(path) for path in (program_paths or {}).values()}
    if len(folders) != 1 or None in folders:
        return unknown
    folder = folders.pop()
    cache = cmake_cache(machine.read_text(os.path.join(folder, "CMakeCache.txt")) or "")
    build_type = cache.get("CMAKE_BUILD_TYPE")
    flags = [cache.get("CMAKE_CXX_FLAGS"), cache.get(f"CMAKE_CXX_FLAGS_{(build_type or '').upper()}")]
    version = ".".join(cache.get(f"CMAKE_CACHE_{part}_VERSION", "") for part in
                       ("MAJOR", "MINOR", "PATCH"))
    compiler = machine.read_text(os.path.join(folder, "CMakeFiles", version,
                                              "CMakeCXXCompiler.cmake")) or ""
    source = cache.get("CMAKE_HOME_DIRECTORY")
    return {**unknown,
            "compiler": cmake_setting(compiler, "CMAKE_CXX_COMPILER_ID"),
            "compiler_version": cmake_setting(compiler, "CMAKE_CXX_COMPILER_VERSION"),
            "build_type": build_type,
            "flags": None if flags == [None, None] else " ".join(f for f in flags if f) or "",
            "commit": git_commit(source) if source else None}


def build_folder(program_path):
    """The nearest folder holding a CMakeCache.txt at or above the program's own."""
    folder = os.path.dirname(os.path.abspath(program_path))
    for _ in range(BUILD_FOLDER_DEPTH):
        if os.path.isfile(os.path.join(folder, "CMakeCache.txt")):
            return folder
        folder = os.path.dirname(folder)
    return None


def cmake_cache(text):
    """{name: value} of CMakeCache.txt's NAME:TYPE=VALUE lines."""
    return {match.group(1): match.group(2) for match in
            re.finditer(r"^([A-Za-z_][A-Za-z0-9_.-]*):[A-Z_]+=(.*)$", text, re.MULTILINE)}


def cmake_setting(text, name):
    match = re.search(rf'^set\({name} "([^"]*)"\)', text, re.MULTILINE)
    return match.group(1) or None if match else None


def git_commit(source):
    """HEAD's commit where `source` is the top of a git checkout; git runs without a
    shell, reads nothing from standard input, and is given a time bound. The checkout
    is trusted for this one reading (under sudo, git refuses a checkout another user
    owns), which reads its refs only and runs no command its configuration names."""
    git = shutil.which("git")
    if git is None or not os.path.exists(os.path.join(source, ".git")):
        return None
    try:
        done = subprocess.run([git, "-c", f"safe.directory={source}", "-c", "core.fsmonitor=false",
                               "-C", source,
                               "rev-parse", "--verify", "--quiet", "HEAD"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=GIT_SECONDS, check=False)
    except (OSError, subprocess.SubprocessError):
        return None
    commit = done.stdout.decode("ascii", errors="replace").strip()
    return commit if done.returncode == 0 and re.fullmatch(r"[0-9a-f]{40}|[0-9a-f]{64}", commit) else None
