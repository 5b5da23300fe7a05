"""The latency and bandwidth the firmware publishes for each memory node from its
nearest initiators (ACPI HMAT), as Linux lists them under
node/nodeN/access0/initiators/. The machine record keeps them in `numa.access` (beside
`numa.distances`, the firmware's SLIT) as {memory node: {"initiators": [nodes],
"read_latency_ns": ..., "write_latency_ns": ..., "read_bandwidth_mb_s": ...,
"write_bandwidth_mb_s": ...}}, node numbers as strings as JSON has them; a figure the
firmware leaves out is missing, and a machine whose firmware publishes none has None.
Runs saved before the record kept them lack the field. Windows lists no such figures:
there the tool reads the firmware's HMAT itself (machine/acpi_hmat.py)."""
import os
import re

# The kernel's file names and units: nanoseconds and MB/s (10^6 bytes a second).
ACCESS_FILES = {"read_latency_ns": "read_latency", "write_latency_ns": "write_latency",
                "read_bandwidth_mb_s": "read_bandwidth", "write_bandwidth_mb_s": "write_bandwidth"}


def read_number(path):
    try:
        with open(path, encoding="ascii") as file:
            text = file.read().strip()
    except (OSError, UnicodeDecodeError):
        return None
    return int(text) if text.isdigit() else None


def node_numbers(node_root):
    try:
        names = os.listdir(node_root)
    except OSError:
        return []
    return sorted(int(name[4:]) for name in names if re.fullmatch(r"node[0-9]+", name))


def access(node_root, numbers):
    """{memory node: its figures from its nearest initiators}, for the nodes the HMAT
    describes; None where it describes none."""
    described = {}
    for node in numbers:
        folder = f"{node_root}/node{node}/access0/initiators"
        if not os.path.isdir(folder):
            continue
        figures = {field: value for field, name in ACCESS_FILES.items()
                   if (value := read_number(f"{folder}/{name}")) is not None}
        initiators = sorted(int(name[4:]) for name in os.listdir(folder) if re.fullmatch(r"node[0-9]+", name))
        if figures:
            described[str(node)] = {"initiators": initiators, **figures}
    return described or None


def read_firmware_numa(system_root="/sys/devices/system"):
    """The firmware's figures of the machine at `system_root`, or None where it gives none."""
    node_root = f"{system_root}/node"
    return access(node_root, node_numbers(node_root))


def read_windows_firmware_numa(kernel32=None):
    """The same figures from the firmware's HMAT as Windows hands the table over
    (GetSystemFirmwareTable), each proximity domain the node GetNumaProximityNodeEx
    gives it; None where Windows gives no table or one this reader does not know."""
    import ctypes
    from ctypes import wintypes

    from machine import acpi_hmat

    kernel32 = kernel32 or ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.GetSystemFirmwareTable.argtypes = [wintypes.DWORD, wintypes.DWORD, ctypes.c_void_p, wintypes.DWORD]
    kernel32.GetSystemFirmwareTable.restype = wintypes.UINT
    # The provider's signature as a C character constant, the table's with its bytes reversed.
    provider, table_id = int.from_bytes(b"ACPI", "big"), int.from_bytes(b"HMAT", "little")
    size = kernel32.GetSystemFirmwareTable(provider, table_id, None, 0)
    if not size:
        return None
    table = ctypes.create_string_buffer(size)
    if kernel32.GetSystemFirmwareTable(provider, table_id, table, size) != size:
        return None

    def node_of_domain(domain):
        node = wintypes.USHORT()
        return node.value if kernel32.GetNumaProximityNodeEx(wintypes.ULONG(domain), ctypes.byref(node)) else None

    try:
        return acpi_hmat.access_figures(table.raw, node_of_domain)
    except acpi_hmat.BadTable:
        return None
