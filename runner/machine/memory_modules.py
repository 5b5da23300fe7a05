"""The memory modules the firmware lists (SMBIOS type 17): from `dmidecode -t 17` on
Linux, from WMI's Win32_PhysicalMemory on Windows.

Only what says which memory it is leaves here: locator, size, type, speeds, maker and
part number. Serial numbers and asset tags are never read into a record. Every slot is
kept too, empty or not, with the socket and channel its names give, so that how the
channels are populated can be judged; Windows lists the populated slots only, and how
many there are in all.
"""
import json
import os
import re
import shutil
import subprocess

DMIDECODE_SECONDS = 10
POWERSHELL_SECONDS = 30

# What dmidecode and WMI write where the firmware gives no value.
NO_VALUE = {"", "unknown", "not specified", "not provided", "none", "undefined"}
EMPTY_SLOT = {"no module installed", "not installed"}

SIZE_UNITS = {"bytes": 1, "kb": 2**10, "mb": 2**20, "gb": 2**30, "tb": 2**40}

# SMBIOS type 17 memory types, as WMI gives them in SMBIOSMemoryType.
SMBIOS_MEMORY_TYPES = {
    0x12: "DDR", 0x13: "DDR2", 0x14: "DDR2 FB-DIMM", 0x18: "DDR3", 0x19: "FBD2", 0x1A: "DDR4",
    0x1B: "LPDDR", 0x1C: "LPDDR2", 0x1D: "LPDDR3", 0x1E: "LPDDR4", 0x20: "HBM", 0x21: "HBM2",
    0x22: "DDR5", 0x23: "LPDDR5", 0x24: "HBM3",
}

# A module's channel as boards name it: "P0 CHANNEL A" or "ChannelA-DIMM0" (Intel
# desktops add "Controller0-"), "DIMM_A1", "P1-DIMMA1" or "CPU0_DIMM_B2" (channel
# letter, then the slot in the channel); the socket where it is named.
CHANNEL_NAMED = re.compile(r"channel\s*[-_]?\s*([a-z])(?![a-z])", re.IGNORECASE)
CHANNEL_OF_SLOT = re.compile(r"dimm\s*[-_]?\s*([a-z])\s*[-_]?\s*[0-9]", re.IGNORECASE)
SOCKET = re.compile(r"\b(?:cpu|proc|socket|p)\s*[-_]?\s*([0-9]+)", re.IGNORECASE)
CONTROLLER = re.compile(r"controller\s*([0-9]+)", re.IGNORECASE)


def value_of(text):
    text = (text or "").strip()
    return None if text.lower() in NO_VALUE else text


def size_bytes(text):
    match = re.fullmatch(r"([0-9]+)\s*(bytes|kB|MB|GB|TB)", (text or "").strip(), re.IGNORECASE)
    return int(match.group(1)) * SIZE_UNITS[match.group(2).lower()] if match else None


def transfer_rate(text):
    """MT/s; older dmidecode writes the same figure as MHz."""
    match = re.fullmatch(r"([0-9]+)\s*(MT/s|MHz)", (text or "").strip())
    return int(match.group(1)) if match and int(match.group(1)) > 0 else None


def dmidecode_devices(text):
    """The fields of each Memory Device in dmidecode's output, as {name: value}."""
    devices = []
    for block in re.split(r"^Handle ", text, flags=re.MULTILINE)[1:]:
        lines = block.splitlines()
        if "DMI type 17," not in lines[0] or len(lines) < 2 or lines[1].strip() != "Memory Device":
            continue
        fields = {}
        for line in lines[2:]:
            # One tab: a field; two: an item of a list field's value.
            if line.startswith("\t") and not line.startswith("\t\t") and ":" in line:
                name, _, value = line[1:].partition(":")
                fields[name.strip()] = value.strip()
        devices.append(fields)
    return devices


def is_empty_slot(fields):
    return fields.get("Size", "").lower() in EMPTY_SLOT


def dmidecode_module(fields):
    return {
        "locator": value_of(fields.get("Locator")),
        "size_bytes": size_bytes(fields.get("Size")),
        "type": value_of(fields.get("Type")),
        "speed_mts": transfer_rate(fields.get("Speed")),
        "configured_speed_mts": transfer_rate(fields.get("Configured Memory Speed")
                                              or fields.get("Configured Clock Speed")),
        "manufacturer": value_of(fields.get("Manufacturer")),
        "part_number": value_of(fields.get("Part Number")),
    }


def modules_from_dmidecode(text):
    """(the populated modules, the channels they populate) from `dmidecode -t 17`;
    (None, None) when it lists no memory device at all."""
    devices = dmidecode_devices(text)
    if not devices:
        return None, None
    populated = [fields for fields in devices if not is_empty_slot(fields)]
    return ([dmidecode_module(fields) for fields in populated],
            channels_populated([(fields.get("Locator", ""), fields.get("Bank Locator", ""))
                                for fields in populated]))


def slots_from_dmidecode(text):
    """Every slot `dmidecode -t 17` lists, populated or not, or None when it lists
    none."""
    devices = dmidecode_devices(text)
    if not devices:
        return None
    return [slot(fields.get("Locator", ""), fields.get("Bank Locator", ""),
                 None if is_empty_slot(fields) else dmidecode_module(fields))
            for fields in devices]


def slot(locator, bank, module):
    """A slot's record: its names, the socket and channel they give (None where they
    do not), and its module or None."""
    socket, channel = slot_place(locator, bank)
    return {"locator": value_of(locator), "bank": value_of(bank), "socket": socket,
            "channel": channel, "module": module}


def slot_place(locator, bank):
    """(socket number or None, channel name or None) of a slot: the channel letter,
    after the controller's number where one is named."""
    both = f"{bank} {locator}"
    letter = CHANNEL_NAMED.search(both) or CHANNEL_OF_SLOT.search(locator)
    socket, controller = SOCKET.search(both), CONTROLLER.search(both)
    channel = letter and (controller.group(1) if controller else "") + letter.group(1).upper()
    return (socket and int(socket.group(1))), channel or None


def memory_record(modules, channels, slots, slot_count):
    """The machine record's memory fields."""
    return {"memory_modules": modules, "memory_channels_populated": channels,
            "memory_slots": slots, "memory_slot_count": slot_count}


def record_from_dmidecode(text):
    modules, channels = modules_from_dmidecode(text)
    slots = slots_from_dmidecode(text)
    return memory_record(modules, channels, slots, None if slots is None else len(slots))


UNKNOWN_MEMORY = memory_record(None, None, None, None)


def modules_from_wmi(text):
    """(the modules, the channels they populate) from Win32_PhysicalMemory as JSON;
    (None, None) when the text is not such a list."""
    try:
        entries = json.loads(text)
    except ValueError:
        return None, None
    return modules_from_entries(entries)


def record_from_wmi(text):
    """The memory fields from the query's JSON: {"modules": Win32_PhysicalMemory's
    entries, "slots": the MemoryDevices of every Win32_PhysicalMemoryArray summed}.
    The slots listed are the populated ones; the empty ones are counted only."""
    try:
        listed = json.loads(text)
    except ValueError:
        return dict(UNKNOWN_MEMORY)
    if not isinstance(listed, dict):
        return dict(UNKNOWN_MEMORY)
    modules, channels = modules_from_entries(listed.get("modules"))
    count = listed.get("slots")
    count = count if type(count) is int and count > 0 else None
    slots = None
    if modules is not None:
        slots = [slot(entry.get("DeviceLocator") or "", entry.get("BankLabel") or "", module)
                 for entry, module in zip(as_list(listed["modules"]), modules)]
    return memory_record(modules, channels, slots, count)


def as_list(entries):
    # PowerShell writes one entry as an object, several as a list.
    return [entries] if isinstance(entries, dict) else entries


def modules_from_entries(entries):
    entries = as_list(entries)
    if not isinstance(entries, list) or not entries or not all(isinstance(e, dict) for e in entries):
        return None, None

    def count(field, entry):
        value = entry.get(field)
        return value if type(value) is int and value > 0 else None

    def text_of(field, entry):
        value = entry.get(field)
        return value_of(value) if isinstance(value, str) else None

    modules = [{
        "locator": text_of("DeviceLocator", entry),
        "size_bytes": count("Capacity", entry),
        "type": SMBIOS_MEMORY_TYPES.get(entry.get("SMBIOSMemoryType")),
        "speed_mts": count("Speed", entry),
        "configured_speed_mts": count("ConfiguredClockSpeed", entry),
        "manufacturer": text_of("Manufacturer", entry),
        "part_number": text_of("PartNumber", entry),
    } for entry in entries]
    places = [(text_of("DeviceLocator", entry) or "", text_of("BankLabel", entry) or "")
              for entry in entries]
    return modules, channels_populated(places)


def channels_populated(places):
    """The number of distinct memory channels that hold a module, from each module's
    (locator, bank locator): a channel letter, on its socket and controller where
    those are named. None unless every module's channel is named the same way, since
    locators are whatever the board maker wrote."""
    channels = set()
    for locator, bank in places:
        socket, channel = slot_place(locator, bank)
        if channel is None:
            return None
        channels.add((socket, channel))
    named = {(socket is None, channel[0].isdigit()) for socket, channel in channels}
    if len(named) > 1:
        return None
    return len(channels) if channels else None


def read_linux():
    """The memory fields from dmidecode, which reads the firmware's tables as root
    only; each None where it is not installed, not root, or it fails."""
    dmidecode = shutil.which("dmidecode")
    if dmidecode is None or not hasattr(os, "geteuid") or os.geteuid() != 0:
        return dict(UNKNOWN_MEMORY)
    output = run_bounded([dmidecode, "-t", "17"], DMIDECODE_SECONDS)
    return dict(UNKNOWN_MEMORY) if output is None else record_from_dmidecode(output)


def read_windows():
    powershell = shutil.which("powershell") or shutil.which("pwsh")
    if powershell is None:
        return dict(UNKNOWN_MEMORY)
    query = ("@{modules = @(Get-CimInstance Win32_PhysicalMemory | Select-Object DeviceLocator, "
             "BankLabel, Capacity, SMBIOSMemoryType, Speed, ConfiguredClockSpeed, Manufacturer, "
             "PartNumber); slots = (Get-CimInstance Win32_PhysicalMemoryArray | Measure-Object "
             "-Property MemoryDevices -Sum).Sum} | ConvertTo-Json -Compress -Depth 3")
    output = run_bounded([powershell, "-NoProfile", "-NonInteractive", "-Command", query],
                         POWERSHELL_SECONDS)
    return dict(UNKNOWN_MEMORY) if output is None else record_from_wmi(output)


def run_bounded(command, seconds):
    """What a command printed when it succeeded within `seconds`, else None."""
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=seconds, check=False)
    except (OSError, subprocess.SubprocessError):
        return None
    if done.returncode != 0:
        return None
    return done.stdout.decode("utf-8", errors="replace")
