"""The configuration read from made-up /sys and /proc trees and build folders, and
how the table header shows it."""
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from machine import configuration, memory_modules
from machine import description as machine
from fixtures.configured import CONFIGURED, MODULES, fake_cpuid
from fixtures.sysfs import fake_sysfs, write
from report import configuration_report

# Two processors alike, as /proc/cpuinfo lists each one.
PROCESSOR = """vendor_id\t: GenuineIntel
cpu family\t: 6
model\t\t: 143
model name\t: Stand-in Xeon
stepping\t: 8
microcode\t: 0x2b000590
flags\t\t: fpu sse2 hypervisor avx2
"""
CPUINFO = "\n".join(f"processor\t: {number}\n{PROCESSOR}" for number in range(2))


def linux_tree(root):
    """Two packages of two NUMA nodes each, four processors a node, two cpufreq
    policies, two huge page sizes."""
    system = f"{root}/sys/devices/system"
    fake_sysfs(system, packages=2, l3_per_package=2, cores_per_l3=2, threads=2,
               nodes=[set(range(n * 4, n * 4 + 4)) for n in range(4)])
    for node in range(4):
        write(f"{system}/node/node{node}/meminfo", f"Node {node} MemTotal:       16777216 kB\n"
                                                   f"Node {node} MemFree:         1234 kB")
        write(f"{system}/node/node{node}/distance",
              " ".join("10" if other == node else ("12" if other // 2 == node // 2 else "32")
                       for other in range(4)))
    write(f"{system}/cpu/smt/active", "1")
    for policy, (governor, low, high) in enumerate([("performance", 800000, 3900000),
                                                     ("powersave", 1200000, 3500000)]):
        base = f"{system}/cpu/cpufreq/policy{policy}"
        write(f"{base}/scaling_driver", "intel_pstate")
        write(f"{base}/scaling_governor", governor)
        write(f"{base}/scaling_min_freq", str(low))
        write(f"{base}/scaling_max_freq", str(high))
    write(f"{system}/cpu/intel_pstate/no_turbo", "0")
    for size, total, free in ((2048, 512, 100), (1048576, 4, 4)):
        write(f"{root}/sys/kernel/mm/hugepages/hugepages-{size}kB/nr_hugepages", str(total))
        write(f"{root}/sys/kernel/mm/hugepages/hugepages-{size}kB/free_hugepages", str(free))
    write(f"{root}/sys/kernel/mm/transparent_hugepage/enabled", "always [madvise] never")
    # A setting of its own, so that the one read in the other's place shows.
    write(f"{root}/sys/kernel/mm/transparent_hugepage/defrag",
          "always defer [defer+madvise] madvise never")
    write(f"{root}/proc/cpuinfo", CPUINFO)
    write(f"{root}/proc/cmdline", "BOOT_IMAGE=/vmlinuz root=/dev/sda1 mitigations=off")
    write(f"{root}/proc/sys/kernel/numa_balancing", "1\n")


class LinuxConfiguration(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def read(self, instruction=lambda: fake_cpuid(), modules=lambda: dict(memory_modules.UNKNOWN_MEMORY)):
        return configuration.linux_configuration(self.root, instruction, modules)

    def test_every_field_from_a_whole_tree(self):
        linux_tree(self.root)
        described = self.read(modules=lambda: memory_modules.memory_record(MODULES, 3, None, None))
        self.assertEqual(described["processor_id"], {"vendor": "GenuineIntel", "family": 6,
                                                     "model": 143, "stepping": 8,
                                                     "microcode": "0x2b000590"})
        self.assertEqual(described["hypervisor"], "KVMKVMKVM")
        self.assertIs(described["smt_active"], True)
        self.assertEqual(described["frequency"], {
            "driver": "intel_pstate", "governor": "performance, powersave",
            "minimum_mhz": 800, "maximum_mhz": 3900, "boost": True})
        self.assertEqual(described["numa"]["nodes_per_package"], 2)
        self.assertEqual(described["numa"]["nodes"][3],
                         {"node": 3, "processors": "12,13,14,15", "memory_bytes": 16 * 2**30})
        self.assertEqual(described["numa"]["distances"][0], [10, 12, 32, 32])
        self.assertEqual(described["numa"]["balancing"], 1)
        self.assertEqual((described["memory_modules"], described["memory_channels_populated"]),
                         (MODULES, 3))
        self.assertEqual(described["huge_pages"], {
            "sizes": [{"page_bytes": 2 * 2**20, "total": 512, "free": 100},
                      {"page_bytes": 2**30, "total": 4, "free": 4}],
            "thp_enabled": "madvise", "thp_defrag": "defer+madvise"})
        self.assertEqual(described["kernel_command_line"],
                         "BOOT_IMAGE=/vmlinuz root=/dev/sda1 mitigations=off")

    def test_an_empty_tree_leaves_every_field_unknown(self):
        described = self.read()
        self.assertEqual({field: value for field, value in described.items()
                          if field != "hostname"},
                         {field: value for field, value in configuration.unknown_configuration().items()
                          if field != "hostname"})

    def test_a_field_the_processors_or_policies_disagree_on_is_not_guessed(self):
        linux_tree(self.root)
        write(f"{self.root}/proc/cpuinfo", CPUINFO.replace("0x2b000590", "0x2b000600", 1))
        os.remove(f"{self.root}/sys/devices/system/cpu/cpufreq/policy1/scaling_max_freq")
        write(f"{self.root}/sys/devices/system/node/node3/distance", "32 32 12")
        described = self.read()
        self.assertIsNone(described["processor_id"]["microcode"])
        self.assertEqual(described["processor_id"]["model"], 143)
        self.assertIsNone(described["frequency"]["maximum_mhz"])
        self.assertEqual(described["frequency"]["minimum_mhz"], 800)
        self.assertIsNone(described["numa"]["distances"])

    def test_the_hypervisor_as_cpuid_the_kernel_or_the_flag_alone_tells(self):
        cases = [
            # (cpuinfo flags, cpuid's answer, /sys/hypervisor/type, recorded)
            ("fpu hypervisor", fake_cpuid(b"Microsoft Hv"), None, "Microsoft Hv"),
            ("fpu hypervisor", None, "xen", "xen"),
            ("fpu hypervisor", fake_cpuid(b"\0" * 12), None, "unnamed"),
            ("fpu hypervisor", None, None, "unnamed"),
            # Bare metal: no flag, whatever else there is.
            ("fpu sse2", fake_cpuid(b"KVMKVMKVM\0\0\0"), "xen", None),
        ]
        for flags, answer, kind, recorded in cases:
            with self.subTest(flags=flags, kind=kind, recorded=recorded):
                shutil.rmtree(self.root)
                write(f"{self.root}/proc/cpuinfo", f"processor\t: 0\nflags\t\t: {flags}")
                if kind:
                    write(f"{self.root}/sys/hypervisor/type", kind)
                self.assertEqual(self.read(instruction=lambda: answer)["hypervisor"], recorded)

    def test_boost_from_the_cpufreq_switch_or_intel_pstate(self):
        cpu = f"{self.root}/sys/devices/system/cpu"
        cases = [({"cpufreq/boost": "1"}, True), ({"cpufreq/boost": "0"}, False),
                 ({"intel_pstate/no_turbo": "1"}, False), ({"intel_pstate/no_turbo": "0"}, True),
                 ({}, None)]
        for files, boost in cases:
            with self.subTest(files=files):
                shutil.rmtree(self.root, ignore_errors=True)
                for name, text in files.items():
                    write(f"{cpu}/{name}", text)
                self.assertEqual(configuration.linux_frequency(self.root)["boost"], boost)

    def test_nodes_per_package_only_where_every_package_holds_alike_many(self):
        cases = [
            # (packages, the processors of each node, nodes per package)
            (2, [range(0, 8), range(8, 16)], 1),
            (1, [range(0, 4), range(4, 8), range(8, 12), range(12, 16)], 4),
            (2, [range(0, 4), range(4, 8), range(8, 16)], None),  # 2 nodes and 1
            (2, [range(0, 12), range(12, 16)], None),  # a node across both packages
            (2, [range(0, 8), range(8, 16), []], 1),  # a node of memory only
        ]
        for packages, nodes, per_package in cases:
            with self.subTest(packages=packages, nodes=nodes):
                shutil.rmtree(self.root, ignore_errors=True)
                fake_sysfs(self.root, packages=packages, l3_per_package=1,
                           cores_per_l3=16 // packages, threads=1, nodes=[set(n) for n in nodes])
                self.assertEqual(configuration.linux_numa(self.root)["nodes_per_package"],
                                 per_package)


def processor_entry(mask, relationship):
    """One SYSTEM_LOGICAL_PROCESSOR_INFORMATION entry as Windows lays it out."""
    return struct.pack("<QI4x16x", mask, relationship)


# The firmware's figures as the HMAT reader gives them (machine/acpi_hmat.py).
ACCESS = {"0": {"initiators": [0], "read_latency_ns": 91, "read_bandwidth_mb_s": 40000}}


class WindowsConfiguration(unittest.TestCase):
    def test_cpuid_wmi_and_the_cores_processor_masks(self):
        cases = [([0b11, 0b1100], True), ([0b1, 0b10], False), ([], None)]
        for masks, smt in cases:
            with self.subTest(masks=masks):
                information = b"".join(processor_entry(mask, machine.RELATION_PROCESSOR_CORE)
                                       for mask in masks) + processor_entry(0b1111, machine.RELATION_PACKAGE)
                described = configuration.windows_configuration(
                    lambda: fake_cpuid(b"Microsoft Hv"), lambda: memory_modules.memory_record(MODULES, 3, None, None),
                    lambda: information, lambda: ACCESS)
                self.assertEqual(described["smt_active"], smt)
                self.assertEqual(described["hypervisor"], "Microsoft Hv")
                self.assertEqual(described["processor_id"], {
                    "vendor": "GenuineIntel", "family": 6, "model": 0x8F, "stepping": 8,
                    "microcode": None})
                self.assertEqual(described["memory_modules"], MODULES)
                self.assertEqual(described["numa"]["access"], ACCESS)

    def test_without_cpuid_or_processor_information_those_fields_are_unknown(self):
        described = configuration.windows_configuration(lambda: None, lambda: dict(memory_modules.UNKNOWN_MEMORY),
                                                        lambda: None, lambda: None)
        self.assertEqual({field: value for field, value in described.items() if field != "hostname"},
                         {field: value for field, value in configuration.unknown_configuration().items()
                          if field != "hostname"})


class Build(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        self.source = os.path.join(self.root, "source")
        self.build = os.path.join(self.root, "build")
        write(os.path.join(self.build, "CMakeCache.txt"), "\n".join([
            "# This is the CMakeCache file.",
            "CMAKE_BUILD_TYPE:STRING=Release",
            "CMAKE_CXX_COMPILER:STRING=/usr/bin/g++",
            "CMAKE_CXX_FLAGS:STRING=-march=native",
            "CMAKE_CXX_FLAGS_DEBUG:STRING=-g",
            "CMAKE_CXX_FLAGS_RELEASE:STRING=-O3 -DNDEBUG",
            "CMAKE_CACHE_MAJOR_VERSION:INTERNAL=3",
            "CMAKE_CACHE_MINOR_VERSION:INTERNAL=25",
            "CMAKE_CACHE_PATCH_VERSION:INTERNAL=1",
            f"CMAKE_HOME_DIRECTORY:INTERNAL={self.source}"]))
        # A compiler recorded by an older CMake that once configured the folder.
        for version, compiler in (("3.25.1", "12.2.0"), ("3.18.4", "10.2.1")):
            write(os.path.join(self.build, "CMakeFiles", version, "CMakeCXXCompiler.cmake"),
                  f'set(CMAKE_CXX_COMPILER "/usr/bin/g++")\nset(CMAKE_CXX_COMPILER_ID "GNU")\n'
                  f'set(CMAKE_CXX_COMPILER_VERSION "{compiler}")')
        self.programs = {"Torvane": os.path.join(self.build, "bandwidth", "Torvane"),
                         "Quarnel": os.path.join(self.build, "stride_latency", "Quarnel")}
        os.makedirs(self.source)

    @unittest.skipUnless(shutil.which("git"), "git is not installed")
    def test_the_compiler_type_flags_and_commit_of_the_programs_build(self):
        def git(*arguments):
            return subprocess.run(["git", "-C", self.source, "-c", "user.name=t",
                                   "-c", "user.email=t@t", *arguments], check=True,
                                  capture_output=True, text=True).stdout.strip()
        git("init", "-q")
        git("commit", "-q", "--allow-empty", "-m", "first")
        commit = git("rev-parse", "HEAD")
        owners = [os.getuid()] + ([65534] if os.getuid() == 0 else [])  # as under sudo
        for owner in owners:
            with self.subTest(owner=owner):
                for folder, _, files in os.walk(self.source):
                    for name in [folder, *(os.path.join(folder, file) for file in files)]:
                        os.lchown(name, owner, -1)
                self.assertEqual(configuration.read_build(self.programs), {
                    "compiler": "GNU", "compiler_version": "12.2.0", "build_type": "Release",
                    "flags": "-march=native -O3 -DNDEBUG", "commit": commit})

    def test_what_cannot_be_told_is_unknown(self):
        unknown = dict.fromkeys(("compiler", "compiler_version", "build_type", "flags", "commit"))
        elsewhere = dict(self.programs, Torvane="/usr/bin/Torvane")
        for programs in (None, {}, elsewhere, {"Torvane": "/usr/bin/Torvane"}):
            with self.subTest(programs=programs):
                self.assertEqual(configuration.read_build(programs), unknown)
        # A source folder that is no checkout has no commit.
        self.assertIsNone(configuration.read_build(self.programs)["commit"])
        os.remove(os.path.join(self.build, "CMakeFiles", "3.25.1", "CMakeCXXCompiler.cmake"))
        build = configuration.read_build(self.programs)
        self.assertEqual((build["compiler"], build["compiler_version"], build["build_type"]),
                         (None, None, "Release"))


class Header(unittest.TestCase):
    def test_one_line_each_for_memory_numa_smt_governor_and_hypervisor(self):
        cases = [
            (CONFIGURED, [
                "Memory modules:  2 x 32 GiB DDR5 at 4400 MT/s (rated 4800) + 1 x 16 GiB DDR5 "
                "at 4800 MT/s, 3 channels",
                "NUMA:            2 nodes per package",
                "SMT:             on",
                "Governor:        performance (driver intel_pstate, 800 to 3900 MHz, boost on)",
                "Hypervisor:      none seen"]),
            (dict(CONFIGURED, memory_modules=[], memory_channels_populated=None, smt_active=False,
                  hypervisor="KVMKVMKVM", numa={"nodes_per_package": 1},
                  frequency=dict.fromkeys(CONFIGURED["frequency"])), [
                "Memory modules:  none listed by the firmware",
                "NUMA:            1 node per package",
                "SMT:             off",
                "Governor:        unknown",
                "Hypervisor:      KVMKVMKVM"]),
            # A run saved before the configuration was recorded.
            ({}, [
                "Memory modules:  unknown (on Linux dmidecode reads them, where installed and run as root)",
                "NUMA:            unknown",
                "SMT:             unknown",
                "Governor:        unknown",
                "Hypervisor:      unknown"]),
        ]
        for machine_record, lines in cases:
            with self.subTest(lines=lines[0]):
                self.assertEqual(configuration_report.header_lines(machine_record), lines)


class ComparedValues(unittest.TestCase):
    def test_each_kind_of_field_as_compare_shows_it(self):
        cases = [
            ("smt_active", True, "on"),
            ("frequency.boost", False, "off"),
            ("hypervisor", None, "none"),
            ("frequency.governor", None, "unknown"),
            ("numa.nodes_per_package", 2, "2"),
            ("huge_pages.sizes", [{"page_bytes": 2**21, "total": 512, "free": 100},
                                  {"page_bytes": 2**30, "total": 4, "free": 4}],
             "512 x 2 MiB (100 free), 4 x 1 GiB (4 free)"),
            ("numa.nodes", [{"node": 0, "processors": "0-7", "memory_bytes": 2**35},
                            {"node": 1, "processors": "", "memory_bytes": 2**36}],
             "node 0: processors 0-7, 32 GiB; node 1: processors none, 64 GiB"),
            ("numa.distances", [[10, 21], [21, 10]], "10 21 / 21 10"),
            # Entries of a file that lack fields, as the check of a saved file lets them.
            ("huge_pages.sizes", [{}], "unknown x unknown size (unknown free)"),
            ("numa.nodes", [{"node": 3}], "node 3: processors none, unknown size"),
            ("memory_modules", [{}], "1 x unknown size"),
        ]
        for field, value, shown in cases:
            with self.subTest(field=field, value=value):
                self.assertEqual(configuration_report.value_text(field, value), shown)


if __name__ == "__main__":
    unittest.main()
