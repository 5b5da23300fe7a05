"""Reads the application manifest back out of a built .exe's resources and checks the
execution level it asks for, as the program's declaration states it."""
import re
import struct
import unittest

import contract

RT_MANIFEST = 24

def read_manifest(image):
    """The data of the first RT_MANIFEST resource of a PE32+ image, or None."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    section_count, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    if struct.unpack_from("<H", image, optional)[0] != 0x20B:
        raise ValueError("not a PE32+ image")
    resource_rva = struct.unpack_from("<I", image, optional + 112 + 2 * 8)[0]
    sections = []
    for i in range(section_count):
        size, rva, _, raw = struct.unpack_from("<4I", image, optional + optional_size + 40 * i + 8)
        sections.append((rva, size, raw))

    def offset_of(rva):
        for start, size, raw in sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} lies in no section")

    root = offset_of(resource_rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", image, root + directory + 12)
        for i in range(named + numbered):
            yield struct.unpack_from("<II", image, root + directory + 16 + 8 * i)

    def first_child(directory):
        return next(entries(directory))[1] & 0x7FFFFFFF

    for identifier, target in entries(0):
        if identifier == RT_MANIFEST:
            language_directory = first_child(target & 0x7FFFFFFF)
            data_entry = first_child(language_directory)
            data_rva, data_size = struct.unpack_from("<II", image, root + data_entry)
            start = offset_of(data_rva)
            return image[start:start + data_size]
    return None


def check_execution_level(test, path):
    """The program's manifest asks for the execution level this program needs."""
    with open(path, "rb") as program:
        manifest = read_manifest(program.read())
    test.assertIsNotNone(manifest, "no RT_MANIFEST resource")
    text = manifest.decode("utf-8")
    target = path.replace("\\", "/").rsplit("/", 1)[-1].removesuffix(".exe")
    level = next(declared["windows_execution_level"] for declared in contract.declarations()
                 if declared["target"] == target)
    request = re.search(r"<requestedExecutionLevel\s+([^>]*)/>", text)
    test.assertIsNotNone(request, text)
    attributes = dict(re.findall(r'(\w+)="([^"]*)"', request.group(1)))
    test.assertEqual(attributes, {"level": level, "uiAccess": "false"})


class Manifest(unittest.TestCase):
    def test_requests_the_programs_execution_level(self):
        check_execution_level(self, contract.PROGRAM)


if __name__ == "__main__":
    contract.main()
