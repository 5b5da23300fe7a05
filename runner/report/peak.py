"""Each bandwidth of the memory against the most the memory can give: its theoretical
peak, transfers per second x 8 bytes x populated channels, where the configuration
record gives the memory's type, speed and channels.

A figure above the peak is no figure of the machine but a fault of the measurement (a
buffer a cache holds, a clock misread), and is named so. The peak counts every
channel of every package, so one worker's figure is rightly a small share of it.
"""
from results import measurements

BYTES_PER_TRANSFER = 8


def theoretical_peak(machine):
    """(bytes per second, how it was reckoned) of the memory, or None where the record
    lacks its type, speed or channels. Modules of different speeds all run at the
    slowest's."""
    channels = machine.get("memory_channels_populated")
    modules = [module for module in machine.get("memory_modules") or [] if isinstance(module, dict)]
    speeds = [module.get("configured_speed_mts") or module.get("speed_mts") for module in modules]
    kinds = sorted({module["type"] for module in modules if isinstance(module.get("type"), str)})
    if (type(channels) is not int or channels < 1 or not modules or not kinds
            or not all(type(speed) is int and speed > 0 for speed in speeds)):
        return None
    speed = min(speeds)
    return (speed * 1e6 * BYTES_PER_TRANSFER * channels,
            f"{'/'.join(kinds)} at {speed} MT/s x {BYTES_PER_TRANSFER} bytes x {channels} "
            f"{'channel' if channels == 1 else 'channels'}")


def is_memory_bandwidth(key, programs):
    return any(program.memory_bandwidth(key) for program in programs)


def gigabytes(mib_per_s):
    return mib_per_s * measurements.MIB_PER_S_TO_GB_PER_S


def peak_lines(result, programs):
    """The note's lines: each memory bandwidth row's median as a share of the peak,
    and every row with a figure above it; none where the peak is not known."""
    peak = theoretical_peak(result.get("machine") or {})
    rows = [m for m in result.get("measurements", []) if is_memory_bandwidth(m.key, programs)
            and m.unit == "MiB/s" and m.summary.count]
    if peak is None or not rows:
        return []
    peak_bytes, reckoned = peak
    peak_gb = peak_bytes / 1e9
    shares = ", ".join(f"{m.name} {gigabytes(m.summary.median):.1f} GB/s is "
                       f"{gigabytes(m.summary.median) / peak_gb * 100:.0f} %" for m in rows)
    lines = [f"Note: the memory's theoretical peak is {peak_gb:.1f} GB/s ({reckoned}); "
             f"of it, {shares}."]
    for m in rows:
        highest = gigabytes(m.summary.max)
        if highest > peak_gb:
            lines.append(f"Note: {m.name} reads {highest:.1f} GB/s, above the memory's "
                         f"theoretical peak of {peak_gb:.1f} GB/s: impossible, a fault of the "
                         f"measurement (a buffer a cache holds, or a clock misread), not a "
                         f"figure of this machine.")
    return lines
