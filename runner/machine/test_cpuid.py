"""CPUID's signature decoding, the vendor and hypervisor read from its registers, and
the instruction run from a page of its own."""
import platform
import sys
import unittest
from unittest import mock

from fixtures.configured import fake_cpuid
from machine import configuration, cpuid
from machine import description as machine


class Cpuid(unittest.TestCase):
    def test_signatures_decode_as_the_vendors_count_the_extended_fields(self):
        cases = [
            # (leaf 1 EAX, (family, model, stepping))
            (0x000806F8, (6, 0x8F, 8)),  # Sapphire Rapids
            (0x000C06F2, (6, 0xCF, 2)),  # Emerald Rapids
            (0x00830F10, (23, 0x31, 0)),  # Zen 2: extended family on top of 15
            (0x00A10F11, (25, 0x11, 1)),  # Zen 4
            (0x00000F29, (15, 2, 9)),  # base family 15 without extensions
            (0x000F0543, (5, 4, 3)),  # below family 6 the extended model does not count
            (0x0FF00F00, (15 + 0xFF, 0, 0)),
            (0x00F106F1, (6, 0x1F, 1)),  # an extended family below base 15 does not count
        ]
        for signature, decoded in cases:
            with self.subTest(signature=hex(signature)):
                self.assertEqual(cpuid.decode_signature(signature), decoded)

    def test_vendor_and_hypervisor_read_from_the_registers(self):
        identity, hypervisor = cpuid.identify(fake_cpuid(b"VMwareVMware"))
        self.assertEqual(identity, {"vendor": "GenuineIntel", "family": 6, "model": 0x8F,
                                    "stepping": 8})
        self.assertEqual(hypervisor, "VMwareVMware")
        self.assertIsNone(cpuid.identify(fake_cpuid(None))[1])

    @unittest.skipUnless(sys.platform.startswith("linux")
                         and platform.machine() == "x86_64", "CPUID runs on x86-64 Linux here")
    def test_the_instruction_answers_as_the_kernel_reports_this_processor(self):
        reader = cpuid.instruction()
        if reader is None:
            self.skipTest("this system refuses executable memory")
        identity, _ = cpuid.identify(reader)
        from_kernel = configuration.processor_id_from_cpuinfo(machine.read_text("/proc/cpuinfo"))
        self.assertEqual(identity, {field: from_kernel[field] for field in identity})

    def test_a_system_refusing_executable_memory_leaves_no_instruction(self):
        class RefusingLibc:
            class Call:
                def __init__(self, result):
                    self.result = result

                def __call__(self, *arguments):
                    return self.result
            mmap = Call(None)
            mprotect = Call(-1)

        refusing = RefusingLibc()
        refusing.mmap.result = 0x7F0000000000
        with mock.patch("ctypes.CDLL", return_value=refusing), \
                mock.patch("ctypes.memmove"):
            self.assertIsNone(cpuid.posix_page(cpuid.SYSTEM_V_STUB))
        refusing.mmap.result = 2**64 - 1  # MAP_FAILED
        with mock.patch("ctypes.CDLL", return_value=refusing):
            self.assertIsNone(cpuid.posix_page(cpuid.SYSTEM_V_STUB))
        with mock.patch.object(cpuid, "_instruction", []), \
                mock.patch.object(cpuid, "make_instruction", side_effect=PermissionError):
            self.assertIsNone(cpuid.instruction())


if __name__ == "__main__":
    unittest.main()
