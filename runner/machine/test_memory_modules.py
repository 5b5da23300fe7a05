"""The memory modules read from made-up dmidecode and WMI listings, and the channels
their locators name."""
import json
import os
import re
import sys
import tempfile
import unittest
from unittest import mock

from fixtures.configured import MODULES, fixture
from machine import memory_modules


# Four slots: two modules of one kind, one of another, one empty. Serial numbers and
# asset tags are there to be left out.
DMIDECODE = """# dmidecode 3.4
Getting SMBIOS data from sysfs.
SMBIOS 3.3.0 present.

Handle 0x0030, DMI type 16, 23 bytes
Physical Memory Array
\tLocation: System Board Or Motherboard
\tNumber Of Devices: 4

Handle 0x0031, DMI type 17, 92 bytes
Memory Device
\tArray Handle: 0x0030
\tSize: 32 GB
\tForm Factor: DIMM
\tLocator: CPU0_DIMM_A1
\tBank Locator: NODE 0
\tType: DDR5
\tType Detail: Synchronous Registered (Buffered)
\tSpeed: 4800 MT/s
\tManufacturer: Samsung
\tSerial Number: 0x1A2B3C4D
\tAsset Tag: CPU0_DIMM_A1_AssetTag-77
\tPart Number: M321R4GA3BB6-CQKET
\tRank: 2
\tConfigured Memory Speed: 4400 MT/s

Handle 0x0032, DMI type 17, 92 bytes
Memory Device
\tArray Handle: 0x0030
\tSize: No Module Installed
\tForm Factor: DIMM
\tLocator: CPU0_DIMM_B1
\tBank Locator: NODE 0
\tType: Unknown
\tSpeed: Unknown
\tManufacturer: Not Specified
\tSerial Number: Not Specified
\tAsset Tag: Not Specified
\tPart Number: Not Specified

Handle 0x0033, DMI type 17, 92 bytes
Memory Device
\tArray Handle: 0x0030
\tSize: 32 GB
\tLocator: CPU0_DIMM_C1
\tBank Locator: NODE 0
\tType: DDR5
\tSpeed: 4800 MT/s
\tManufacturer: Samsung
\tSerial Number: 0x5E6F7A8B
\tAsset Tag: CPU0_DIMM_C1_AssetTag-78
\tPart Number: M321R4GA3BB6-CQKET
\tConfigured Memory Speed: 4400 MT/s

Handle 0x0034, DMI type 17, 92 bytes
Memory Device
\tArray Handle: 0x0030
\tSize: 16384 MB
\tLocator: CPU0_DIMM_D1
\tBank Locator: NODE 0
\tType: DDR5
\tSpeed: 4800 MT/s
\tManufacturer: Micron Technology
\tSerial Number: 0x99999999
\tAsset Tag: Secret-Tag-79
\tPart Number: MTC10F1084S1RC48BA1
\tConfigured Memory Speed: 4800 MT/s
"""


class MemoryModules(unittest.TestCase):
    def test_populated_modules_without_serial_numbers_or_asset_tags(self):
        modules, channels = memory_modules.modules_from_dmidecode(DMIDECODE)
        self.assertEqual(modules, MODULES)
        self.assertEqual(channels, 3)
        saved = json.dumps(modules)
        for secret in ("0x1A2B3C4D", "0x99999999", "AssetTag", "Secret-Tag"):
            self.assertNotIn(secret, saved)

    def test_older_dmidecode_and_listings_without_memory_devices(self):
        older = DMIDECODE.replace("Configured Memory Speed: 4400 MT/s",
                                  "Configured Clock Speed: 2133 MHz").replace("4800 MT/s", "2400 MHz")
        modules, _ = memory_modules.modules_from_dmidecode(older)
        self.assertEqual([(m["speed_mts"], m["configured_speed_mts"]) for m in modules],
                         [(2400, 2133), (2400, 2133), (2400, 2400)])
        self.assertEqual(memory_modules.modules_from_dmidecode(
            "# dmidecode 3.4\n# No SMBIOS nor DMI entry point found, sorry.\n"), (None, None))
        only_empty = DMIDECODE.split("Handle 0x0033")[0].replace("Size: 32 GB", "Size: No Module Installed")
        self.assertEqual(memory_modules.modules_from_dmidecode(only_empty), ([], None))

    def test_channels_only_where_every_module_names_its_own(self):
        cases = [
            ([("DIMM_A1", ""), ("DIMM_A2", ""), ("DIMM_B1", "")], 2),
            ([("DIMM 0", "P0 CHANNEL A"), ("DIMM 1", "P0 CHANNEL A"), ("DIMM 0", "P0 CHANNEL B")], 2),
            ([("ChannelA-DIMM0", "BANK 0"), ("ChannelB-DIMM0", "BANK 2")], 2),
            # Two controllers, two sockets: each its own channel A.
            ([("Controller0-ChannelA-DIMM0", "BANK 0"), ("Controller1-ChannelA-DIMM0", "BANK 0")], 2),
            ([("P1-DIMMA1", ""), ("P2-DIMMA1", ""), ("P2-DIMMB1", "")], 3),
            ([("DIMM 0", "BANK 0"), ("DIMM 1", "BANK 1")], None),  # numbers only
            ([("DIMM_A1", ""), ("DIMM 3", "")], None),  # one module unnamed
            ([("CPU0_DIMM_A1", ""), ("DIMM_A1", "")], None),  # a socket for one only
            ([("P0_Node0_Channel0_Dimm0", "")], None),  # channels numbered, not lettered
            ([], None),
        ]
        for places, channels in cases:
            with self.subTest(places=places):
                self.assertEqual(memory_modules.channels_populated(places), channels)

    def test_windows_modules_from_wmi(self):
        entry = {"DeviceLocator": "DIMM_A1", "BankLabel": "BANK 0", "Capacity": 34359738368,
                 "SMBIOSMemoryType": 34, "Speed": 5600, "ConfiguredClockSpeed": 5200,
                 "Manufacturer": "Kingston", "PartNumber": "KF556C40-32    "}
        other = dict(entry, DeviceLocator="DIMM_B1", SMBIOSMemoryType=0, Manufacturer="Unknown",
                     ConfiguredClockSpeed=0)
        expected = {"locator": "DIMM_A1", "size_bytes": 32 * 2**30, "type": "DDR5",
                    "speed_mts": 5600, "configured_speed_mts": 5200, "manufacturer": "Kingston",
                    "part_number": "KF556C40-32"}
        # PowerShell writes one module as an object, several as a list.
        self.assertEqual(memory_modules.modules_from_wmi(json.dumps(entry)), ([expected], 1))
        self.assertEqual(memory_modules.modules_from_wmi(json.dumps([entry, other])), (
            [expected, dict(expected, locator="DIMM_B1", type=None, manufacturer=None,
                            configured_speed_mts=None)], 2))
        for text in ("", "not json", "[]", "[1]"):
            self.assertEqual(memory_modules.modules_from_wmi(text), (None, None))

    def test_every_slot_of_each_board_with_its_socket_and_channel(self):
        # (fixture, slots, populated, {(socket, channel): modules}, speeds (rated, configured)).
        full = {(socket, channel): 1 for socket in (0, 1) for channel in "ABCDEFGH"}
        cases = [
            ("two_sockets_full.txt", 32, 16, full, {(4800, 4800)}),
            ("four_channels_empty.txt", 32, 12,
             {**full, **{(1, channel): 0 for channel in "EFGH"}}, {(4800, 4800)}),
            ("two_per_channel_below_rated.txt", 32, 32, {place: 2 for place in full},
             {(4800, 4400)}),
            ("mixed_sizes.txt", 32, 16, full, {(4800, 4800)}),
            ("virtual_machine.txt", 2, 2, {(None, None): 2}, {(None, None)}),
        ]
        for name, slots, populated, channels, speeds in cases:
            with self.subTest(fixture=name):
                text = fixture(name)
                listed = memory_modules.slots_from_dmidecode(text)
                self.assertEqual(len(listed), slots)
                self.assertEqual(len(listed), text.count("Memory Device"))
                held = [slot for slot in listed if slot["module"]]
                self.assertEqual(len(held), populated)
                counted = {}
                for slot in listed:
                    place = (slot["socket"], slot["channel"])
                    counted[place] = counted.get(place, 0) + (slot["module"] is not None)
                self.assertEqual(counted, channels)
                self.assertEqual({(slot["module"]["speed_mts"], slot["module"]["configured_speed_mts"])
                                  for slot in held}, speeds)
                self.assertEqual([slot["locator"] for slot in listed],
                                 re.findall(r"\tLocator: (.*)", text))
                record = memory_modules.record_from_dmidecode(text)
                self.assertEqual(record["memory_modules"], [slot["module"] for slot in held])
                self.assertEqual(record["memory_slot_count"], slots)
                self.assertNotIn("Serial", json.dumps(record))

    def test_windows_lists_the_populated_slots_and_counts_the_rest(self):
        entry = {"DeviceLocator": "DIMM_A1", "BankLabel": "BANK 0", "Capacity": 2**34,
                 "SMBIOSMemoryType": 26, "Speed": 3200, "ConfiguredClockSpeed": 2933}
        record = memory_modules.record_from_wmi(json.dumps(
            {"modules": [entry, dict(entry, DeviceLocator="DIMM_B1")], "slots": 4}))
        self.assertEqual(record["memory_slot_count"], 4)
        self.assertEqual([(slot["locator"], slot["channel"], slot["module"]["configured_speed_mts"])
                          for slot in record["memory_slots"]],
                         [("DIMM_A1", "A", 2933), ("DIMM_B1", "B", 2933)])
        self.assertEqual(record["memory_channels_populated"], 2)
        # One module is an object; a count the firmware does not give is none.
        one = memory_modules.record_from_wmi(json.dumps({"modules": entry, "slots": None}))
        self.assertEqual((len(one["memory_slots"]), one["memory_slot_count"]), (1, None))
        for text in ("", "[]", '{"modules": "x", "slots": "4"}', '{"slots": 2}'):
            with self.subTest(text=text):
                self.assertEqual(memory_modules.record_from_wmi(text),
                                 dict(memory_modules.UNKNOWN_MEMORY,
                                      memory_slot_count=2 if "2" in text else None))

    def test_dmidecode_runs_only_as_root_and_where_installed(self):
        with mock.patch("subprocess.run") as run:
            with mock.patch("shutil.which", return_value=None):
                self.assertEqual(memory_modules.read_linux(), memory_modules.UNKNOWN_MEMORY)
            with mock.patch("shutil.which", return_value="/usr/sbin/dmidecode"), \
                    mock.patch("os.geteuid", return_value=1000):
                self.assertEqual(memory_modules.read_linux(), memory_modules.UNKNOWN_MEMORY)
            run.assert_not_called()

    def test_a_failing_or_hanging_command_gives_nothing(self):
        python = sys.executable
        cases = [([python, "-c", "print('x'); raise SystemExit(1)"], 5, None),
                 ([python, "-c", "import time; time.sleep(60)"], 0.5, None),
                 ([os.path.join(tempfile.gettempdir(), "no-such-program")], 5, None),
                 ([python, "-c", "print('listed')"], 5, "listed\n")]
        for command, seconds, printed in cases:
            with self.subTest(command=command):
                self.assertEqual(memory_modules.run_bounded(command, seconds), printed)


if __name__ == "__main__":
    unittest.main()
