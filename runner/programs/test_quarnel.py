"""Quarnel's output read by its contract, with its checksum predicted."""
import unittest

from programs import quarnel

LF, CRLF = b"\n", b"\r\n"


class QuarnelOutput(unittest.TestCase):
    def test_predicted_checksums(self):
        cases = [(64, 8, -33553152), (4, 1, -33554416), (268435456, 1, -33554416),
                 (64, 0, -33554432), (7, 1, -33554416), (64, 1_000_000, -7772158),
                 (16 << 20, 1_000_000, -32929432), (12, 1, None), (70, 1, None)]
        for offset, cycles, checksum in cases:
            with self.subTest(offset=offset, cycles=cycles):
                self.assertEqual(quarnel.expected_checksum(offset, cycles), checksum)

    def test_good_outputs(self):
        cases = [
            (b" 8.10\n-33553152\n", LF, 64, 8, 8.10),
            (b"321.13\r\n-33553152\r\n", CRLF, 64, 8, 321.13),
            (b"12.34\n-33553152\n", LF, 64, 8, 12.34),
            # No checksum can be predicted where the stride leaves a tail.
            (b" 1.00\n12345\n", LF, 12, 8, 1.00),
        ]
        for output, end, offset, cycles, latency in cases:
            with self.subTest(output=output):
                self.assertEqual(quarnel.parse_quarnel(output, end, offset, cycles), latency)

    def test_bad_outputs(self):
        cases = [
            (b"  nan\n-33554432\n", "latency line '  nan'"),
            (b"  inf\n-33554432\n", "latency line '  inf'"),
            (b"-nan\n-33554432\n", "latency line"),
            (b"8.10\n-33553152\n", "latency line '8.10'"),
            (b" 8.1\n-33553152\n", "latency line"),
            (b" 8.100\n-33553152\n", "latency line"),
            (b"  8.10\n-33553152\n", "latency line"),
            (b" 8.10\n", "printed 1 lines where 2"),
            (b" 8.10\n-33553152\n\n", "printed 3 lines"),
            (b" 8.10\n-33553151\n", "checksum -33553151 is not the -33553152"),
            (b" 8.10\n+33553152\n", "checksum line"),
            (b" 8.10\n4294967296\n", "checksum line"),
            (b" 8.10\n-0\n", "checksum line"),
            (b" 8.10\n-33553152", "does not end with a line end"),
            (b" 0.00\n-33553152\n", "latency line ' 0.00' is no time"),
            (b"9" * 400 + b".00\n-33553152\n", "latency line"),
            (b"2000000000000000.00\n-33553152\n", "latency '2000000000000000.00' is beyond"),
        ]
        for output, message in cases:
            with self.subTest(output=output):
                with self.assertRaisesRegex(ValueError, message):
                    quarnel.parse_quarnel(output, LF, 64, 8)


if __name__ == "__main__":
    unittest.main()
