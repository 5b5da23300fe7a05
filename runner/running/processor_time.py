"""How much of each processor's time went to work, read from the system: Linux's
/proc/stat per processor and /proc/<pid>/task/*/stat per thread; Windows' per-processor
times from NtQuerySystemInformation (what GetSystemTimes sums over the processors).

A processor's time is counted in seconds: `busy` is every state but idle and waiting
for input or output, so a host's stolen time counts as work the programs did not get;
`stolen` is that part of it (Linux's steal; Windows counts none).
"""
import ctypes
import os
import sys
from typing import NamedTuple

ON_LINUX = sys.platform.startswith("linux")
ON_WINDOWS = sys.platform == "win32"


class ProcessorTime(NamedTuple):
    busy: float
    total: float
    stolen: float = 0.0


class ThreadTime(NamedTuple):
    """A thread's run time so far and the processor it last ran on."""
    process: int
    name: str
    seconds: float
    processor: int


def clock_ticks():
    return os.sysconf("SC_CLK_TCK") if hasattr(os, "sysconf") else 100


# Linux.

# The fields of a processor's line of /proc/stat, in its order; guest time is already
# within user time.
IDLE_FIELDS = (3, 4)  # idle, iowait
STEAL_FIELD = 7  # older kernels end the line before it
COUNTED_FIELDS = 8  # user nice system idle iowait irq softirq steal


def parse_proc_stat(text, ticks):
    """{Linux processor number: ProcessorTime} of /proc/stat's "cpuN" lines."""
    times = {}
    for line in text.splitlines():
        name, *fields = line.split()
        if not name.startswith("cpu") or not name[3:].isdigit():
            continue
        values = [int(field) for field in fields[:COUNTED_FIELDS]]
        total = sum(values)
        idle = sum(values[index] for index in IDLE_FIELDS if index < len(values))
        stolen = values[STEAL_FIELD] if len(values) > STEAL_FIELD else 0
        times[int(name[3:])] = ProcessorTime((total - idle) / ticks, total / ticks, stolen / ticks)
    return times


def parse_thread_stat(text, ticks):
    """The ThreadTime of one line of /proc/<pid>/task/<tid>/stat, or None for one that
    is not whole."""
    head, _, tail = text.rpartition(")")
    fields = tail.split()
    try:
        # After the name: state(0) ppid ... utime(11) stime(12) ... processor(36).
        return ThreadTime(int(head.partition(" ")[0]), head.partition("(")[2],
                          (int(fields[11]) + int(fields[12])) / ticks, int(fields[36]))
    except (IndexError, ValueError):
        return None


def read_text(path):
    try:
        with open(path, encoding="ascii", errors="replace") as file:
            return file.read()
    except OSError:
        return None


def linux_processor_times():
    text = read_text("/proc/stat")
    return parse_proc_stat(text, clock_ticks()) if text else {}


def linux_threads(pids):
    """{(pid, tid): ThreadTime} of every thread of the processes `pids` (every process
    for None) that can be read."""
    ticks = clock_ticks()
    if pids is None:
        pids = [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]
    threads = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            text = read_text(f"/proc/{pid}/task/{tid}/stat")
            thread = parse_thread_stat(text, ticks) if text else None
            if thread:
                threads[(pid, tid)] = thread._replace(process=pid)
    return threads


def linux_process_seconds(pid):
    """A process's run time so far, its ended threads' included; None once it is gone."""
    text = read_text(f"/proc/{pid}/stat")
    thread = parse_thread_stat(text, clock_ticks()) if text else None
    return thread.seconds if thread else None


# Windows.

SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION = 8
# 100 ns units.
WINDOWS_TICK_SECONDS = 1e-7


class ProcessorPerformance(ctypes.Structure):
    # KernelTime includes IdleTime.
    _fields_ = [("IdleTime", ctypes.c_longlong), ("KernelTime", ctypes.c_longlong),
                ("UserTime", ctypes.c_longlong), ("DpcTime", ctypes.c_longlong),
                ("InterruptTime", ctypes.c_longlong), ("InterruptCount", ctypes.c_ulong)]


def parse_processor_performance(buffer, length):
    """{processor in the tool's processor group: ProcessorTime} of the records that
    NtQuerySystemInformation wrote."""
    size = ctypes.sizeof(ProcessorPerformance)
    times = {}
    for index in range(length // size):
        record = ProcessorPerformance.from_buffer_copy(buffer, index * size)
        total = (record.KernelTime + record.UserTime) * WINDOWS_TICK_SECONDS
        times[index] = ProcessorTime(total - record.IdleTime * WINDOWS_TICK_SECONDS, total)
    return times


def windows_processor_times():
    count = os.cpu_count() or 1
    buffer = ctypes.create_string_buffer(ctypes.sizeof(ProcessorPerformance) * max(count, 64))
    returned = ctypes.c_ulong(0)
    status = ctypes.windll.ntdll.NtQuerySystemInformation(
        SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION, buffer, len(buffer), ctypes.byref(returned))
    if status != 0:
        return {}
    return parse_processor_performance(buffer.raw, returned.value)


class FileTime(ctypes.Structure):
    _fields_ = [("low", ctypes.c_ulong), ("high", ctypes.c_ulong)]


def windows_process_seconds(handle):
    """A process's kernel and user time so far (GetProcessTimes), or None."""
    times = [FileTime() for _ in range(4)]
    if not ctypes.windll.kernel32.GetProcessTimes(ctypes.c_void_p(handle),
                                                  *(ctypes.byref(t) for t in times)):
        return None
    return sum((t.high << 32 | t.low) for t in times[2:]) * WINDOWS_TICK_SECONDS


def processor_times():
    """{processor: ProcessorTime} on this system; empty where it cannot be read."""
    try:
        if ON_LINUX:
            return linux_processor_times()
        if ON_WINDOWS:
            return windows_processor_times()
    except (OSError, ValueError, AttributeError):
        pass
    return {}


def frequencies_khz(processors):
    """{Linux processor: its clock now in kHz (cpufreq's scaling_cur_freq)}, of those
    that show one; empty elsewhere."""
    if not ON_LINUX:
        return {}
    found = {}
    for processor in processors:
        text = read_text(f"/sys/devices/system/cpu/cpu{processor}/cpufreq/scaling_cur_freq")
        if text and text.strip().isdigit():
            found[processor] = int(text.strip())
    return found
