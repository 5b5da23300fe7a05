"""A saved record of the firmware's access figures, checked."""
import unittest

from results.numa_access import check_firmware_numa


class SavedAccessFigures(unittest.TestCase):
    def test_a_saved_record_that_is_not_as_written_is_refused(self):
        check_firmware_numa(None)
        check_firmware_numa({"0": {"initiators": [0], "read_latency_ns": 85}})
        cases = [
            ([], "access is"),
            ({"zero": {"initiators": [0]}}, r"access\['zero'\] is"),
            ({"0": {"read_latency_ns": 85}}, r"access\['0'\].initiators is missing"),
            ({"0": {"initiators": [0], "read_latency_ns": 8.5}}, r"read_latency_ns is 8.5"),
            ({"0": {"initiators": [0], "latency": 85}}, r"\.latency is 85"),
        ]
        for record, message in cases:
            with self.subTest(record=record):
                with self.assertRaisesRegex(ValueError, message):
                    check_firmware_numa(record)


if __name__ == "__main__":
    unittest.main()
