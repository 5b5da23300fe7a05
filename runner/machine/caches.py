"""The sizes of the caches a processor uses, from sysfs on Linux and from
GetLogicalProcessorInformation on Windows; a level the system does not show is left
out."""
import re
import struct
import sys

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


def linux_cache_sizes(processor, root="/sys/devices/system"):
    """{"l1d", "l2", "l3": bytes} of the caches sysfs shows for the processor; a level
    it does not show is left out."""
    sizes = {}
    index = 0
    while (level := read_text(f"{root}/cpu/cpu{processor}/cache/index{index}/level")) is not None:
        base = f"{root}/cpu/cpu{processor}/cache/index{index}"
        kind = (read_text(f"{base}/type") or "").strip()
        size = sysfs_size(read_text(f"{base}/size"))
        name = {("1", "Data"): "l1d", ("2", "Unified"): "l2", ("3", "Unified"): "l3"}.get((level.strip(), kind))
        if name and size:
            sizes[name] = size
        index += 1
    return sizes


ENTRY_BYTES = 32
RELATION_CACHE, CACHE_UNIFIED, CACHE_DATA = 2, 0, 2


def windows_cache_sizes(information, processor):
    """The same from the raw entries of GetLogicalProcessorInformation: the caches
    whose processor mask holds the processor."""
    sizes = {}
    for offset in range(0, len(information) - ENTRY_BYTES + 1, ENTRY_BYTES):
        mask, relationship = struct.unpack_from("<QI", information, offset)
        level, _, _, size, kind = struct.unpack_from("<BBHII", information, offset + 16)
        if relationship != RELATION_CACHE or not mask >> processor & 1 or not size:
            continue
        name = {(1, CACHE_DATA): "l1d", (2, CACHE_UNIFIED): "l2", (3, CACHE_UNIFIED): "l3"}.get((level, kind))
        if name:
            sizes[name] = size
    return sizes


def machine_cache_sizes(processor):
    """{"l1d", "l2", "l3": bytes} of the caches of this machine's processor."""
    if sys.platform != "win32":
        return linux_cache_sizes(processor)
    import ctypes
    from ctypes import wintypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    length = wintypes.DWORD(0)
    kernel32.GetLogicalProcessorInformation(None, ctypes.byref(length))
    buffer = ctypes.create_string_buffer(length.value)
    if not (length.value and kernel32.GetLogicalProcessorInformation(buffer, ctypes.byref(length))):
        return {}
    return windows_cache_sizes(buffer.raw[:length.value], processor)
