import json
import re
import unittest

from fixtures.folders import InAFolder
from programs import declarations

CASCANE = declarations.named("Cascane")


class Declarations(InAFolder):
    def setUp(self):
        super().setUp()
        with open(CASCANE.path, encoding="utf-8") as file:
            self.record = json.load(file)

    def test_a_declaration_that_is_not_one_is_refused_naming_what(self):
        cases = [("name", None, "name is None, not a str"),
                 ("run_serial", "yes", "run_serial is 'yes', not a bool"),
                 ("usage", [], "usage is [], not a list of lines"),
                 ("options", [{"option": "--from BYTES"}], "not an option and its lines of help"),
                 ("tool", {"module": "cascane", "records": {"PROGRAM": {"table": 50}}},
                  "not its table and picture places"),
                 ("memory_bandwidth_rows", "bandwidth_*", "memory_bandwidth_rows is 'bandwidth_*', not a list"),
                 ("output", {**self.record["output"], "units": {"ns_per_load": 5}},
                  "output.units is {'ns_per_load': 5}, not a unit for each column"),
                 ("output", {**self.record["output"], "lines": ["latency", ""]},
                  "output.lines is ['latency', ''], not the names of its lines")]
        for field, value, message in cases:
            with self.subTest(field=field):
                path = self.path("bad.program.json", json.dumps({**self.record, field: value}))
                with self.assertRaisesRegex(ValueError, f"^{re.escape(path)}: .*{re.escape(message)}"):
                    declarations.read(path)

    def test_a_name_declared_twice_is_refused(self):
        first = self.path("a.program.json", json.dumps(self.record))
        second = self.path("b.program.json", json.dumps(self.record))
        with self.assertRaisesRegex(ValueError, re.escape(f"{second}: Cascane is declared in {first} too")):
            declarations.read_all([first, second])

    def test_a_unit_as_declared_and_none_for_a_column_it_does_not_give(self):
        self.assertEqual(CASCANE.unit("ns_per_load"), "ns")
        with self.assertRaisesRegex(ValueError, re.escape(f"{CASCANE.path}: output.units gives no unit for bytes")):
            CASCANE.unit("bytes")

    def test_rows_and_memory_bandwidth_as_declared(self):
        ravelin = declarations.named("Ravelin")
        self.assertIsNotNone(ravelin.row().fullmatch("read,4096,15,1843200,disturbed,0.51"))
        self.assertIsNone(ravelin.row().fullmatch("read,4096,15,1843200,disturbed,0.95"))
        self.assertEqual([key for key in ("bandwidth_memory_read", "bandwidth_l3_read", "memory_bandwidth")
                          if ravelin.memory_bandwidth(key)], ["bandwidth_memory_read"])


if __name__ == "__main__":
    unittest.main()
