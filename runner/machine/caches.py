"""The sizes of the caches a processor uses and the processors sharing each, from sysfs on Linux and from
GetLogicalProcessorInformation on Windows; a level the system does not show is left
out."""
import re
import struct
import sys

from machine.description import logical_processor_information, parse_cpu_list

SIZE_TEXT = re.compile(r"([0-9]+)([KMG]?)")


def sysfs_size(text):
    match = SIZE_TEXT.fullmatch((text or "").strip())
    if not match:
        return None
    return int(match[1]) << {"": 0, "K": 10, "M": 20, "G": 30}[match[2]]


def read_text(path):
    try:
        with open(path, encoding="ascii") as file:
            return file.read()
    except (OSError, UnicodeDecodeError):
        return None


def linux_caches(processor, root="/sys/devices/system"):
    """[(level name, its sysfs folder)] of the data caches sysfs shows for the processor."""
    found, index = [], 0
    while (level := read_text(f"{root}/cpu/cpu{processor}/cache/index{index}/level")) is not None:
        base = f"{root}/cpu/cpu{processor}/cache/index{index}"
        kind = (read_text(f"{base}/type") or "").strip()
        name = {("1", "Data"): "l1d", ("2", "Unified"): "l2", ("3", "Unified"): "l3"}.get((level.strip(), kind))
        if name:
            found.append((name, base))
        index += 1
    return found


def linux_cache_sizes(processor, root="/sys/devices/system"):
    """{"l1d", "l2", "l3": bytes} of the caches sysfs shows for the processor; a level
    it does not show is left out."""
    sizes = {}
    for name, base in linux_caches(processor, root):
        if size := sysfs_size(read_text(f"{base}/size")):
            sizes[name] = size
    return sizes


def linux_cache_sharers(processor, root="/sys/devices/system"):
    """{"l1d", "l2", "l3": the processors sharing that cache with the processor}; a
    level whose sharers sysfs does not show is left out."""
    sharers = {}
    for name, base in linux_caches(processor, root):
        if (text := read_text(f"{base}/shared_cpu_list")) and text.strip():
            sharers[name] = parse_cpu_list(text)
    return sharers


ENTRY_BYTES = 32
RELATION_CACHE, CACHE_UNIFIED, CACHE_DATA = 2, 0, 2


def windows_caches(information, processor):
    """[(level name, size, processor mask)] of the raw entries of
    GetLogicalProcessorInformation: the caches whose processor mask holds the processor."""
    found = []
    for offset in range(0, len(information) - ENTRY_BYTES + 1, ENTRY_BYTES):
        mask, relationship = struct.unpack_from("<QI", information, offset)
        level, _, _, size, kind = struct.unpack_from("<BBHII", information, offset + 16)
        if relationship != RELATION_CACHE or not mask >> processor & 1 or not size:
            continue
        name = {(1, CACHE_DATA): "l1d", (2, CACHE_UNIFIED): "l2", (3, CACHE_UNIFIED): "l3"}.get((level, kind))
        if name:
            found.append((name, size, mask))
    return found


def windows_cache_sizes(information, processor):
    """The sizes as linux_cache_sizes gives them, from Windows' entries."""
    return {name: size for name, size, _ in windows_caches(information, processor)}


def windows_cache_sharers(information, processor):
    """The sharers as linux_cache_sharers gives them, from each cache's processor mask."""
    return {name: {bit for bit in range(mask.bit_length()) if mask >> bit & 1}
            for name, _, mask in windows_caches(information, processor)}


def windows_information():
    """The raw entries of GetLogicalProcessorInformation, or b"" where Windows refuses them."""
    return logical_processor_information() or b""


def machine_cache_sizes(processor):
    """{"l1d", "l2", "l3": bytes} of the caches of this machine's processor."""
    if sys.platform != "win32":
        return linux_cache_sizes(processor)
    return windows_cache_sizes(windows_information(), processor)


def machine_cache_sharers(processor):
    """{"l1d", "l2", "l3": the processors sharing that cache} on this machine."""
    if sys.platform != "win32":
        return linux_cache_sharers(processor)
    return windows_cache_sharers(windows_information(), processor)
