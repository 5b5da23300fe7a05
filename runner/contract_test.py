"""The tool end to end against the real programs of a native build:
`contract_test.py BUILD_DIR`."""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

RUNNER_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, RUNNER_DIR)
from machine import description as machine  # noqa: E402

BUILD_DIR = None

# Tesselot's last word where a pair ran out of time.
OUT_OF_TIME = re.compile(r"[0-9]+ of [0-9]+ pairs ran out of time")


def measure(*arguments):
    """One run of the tool over this build with `arguments`: the finished process and the
    run it saved, or None where it saved none."""
    with tempfile.TemporaryDirectory() as directory:
        saved = os.path.join(directory, "run.json")
        completed = subprocess.run(
            [sys.executable, "-B", os.path.join(RUNNER_DIR, "suite_measure.py"),
             "--build-dir", BUILD_DIR, "--repeat", "1", *arguments, "--json", saved,
             "--no-save", "--no-compare"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=1200, check=False)
        if not os.path.exists(saved):
            return completed, None
        with open(saved, encoding="utf-8") as file:
            return completed, json.load(file)


class MeasuringThisMachine(unittest.TestCase):
    def test_one_run_of_every_measurement(self):
        completed, result = measure()
        self.assertEqual(completed.returncode, 0, completed.stdout + completed.stderr)
        table = completed.stdout
        self.assertTrue(table.endswith("All measurements succeeded.\n"), table)

        by_key = {m["key"]: m for m in result["measurements"]}
        admitted = machine.expected_hand_offs(result["machine"]["hand_off_topology"])
        self.assertIsNotNone(admitted, "this machine's topology could not be read")
        for key, measured in zip(("hand_off_same_l3", "hand_off_other_l3"), admitted):
            self.assertEqual(by_key[key]["status"], "ok" if measured else "not measured", key)
        for measurement in result["measurements"]:
            if measurement["status"] == "ok":
                value = measurement["repeats"][0]["value"]
                self.assertGreater(value, 0, measurement["key"])
                self.assertIn(measurement["name"], table)
        self.assertEqual({m["key"] for m in result["measurements"] if "stride_bytes" in m},
                         {f"latency_{s}" for s in (64, 256, 4096, 65536, 1 << 20, 16 << 20)})
        # Cascane's curve from 4 KiB past a gibibyte, the memory row read at its end.
        (curve,) = result["working_set"]["runs"]
        self.assertEqual((curve[0]["bytes"], by_key["memory_latency_memory"]["status"]), (4096, "ok"))
        self.assertGreaterEqual(curve[-1]["bytes"], 1 << 30)
        for run in result["runs"]:
            self.assertTrue(run["path"].startswith(os.path.abspath(BUILD_DIR)), run["path"])

    def test_the_matrix_of_every_processor_the_tool_may_run_on(self):
        for attempt in ("first", "second"):
            completed, result = measure("--strides", "64", "--matrix", "--quiet")
            # A pair past its 7 s is abandoned, and a loaded machine (other builds,
            # ctest -j) can hold one of 105 that long; the matrix is measured once
            # more then, as a reader would, and a second such failure is a fault.
            out_of_time = OUT_OF_TIME.search(completed.stdout + completed.stderr)
            if completed.returncode == 0 or out_of_time is None or attempt == "second":
                break
            print(f"the matrix is measured once more: Tesselot said {out_of_time.group(0)!r} "
                  f"(load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors)",
                  file=sys.stderr)
        self.assertEqual(completed.returncode, 0, completed.stdout + completed.stderr)
        processors = len(os.sched_getaffinity(0))
        self.assertEqual(len(result["matrix"]["pairs"]), processors * (processors - 1) // 2)
        by_key = {m["key"]: m for m in result["measurements"]}
        for key in ("matrix_minimum", "matrix_median", "matrix_maximum"):
            self.assertEqual(by_key[key]["status"], "ok", key)
            self.assertIn(by_key[key]["name"], completed.stdout)
        tesselot = [run for run in result["runs"] if run["program"] == "Tesselot"]
        self.assertEqual([(run["arguments"], run["stderr"]) for run in tesselot], [(["--quiet"], "")])

    def test_the_numa_matrix_of_every_node_reading_writing_and_copying(self):
        completed, result = measure("--strides", "64", "--numa", "--mixes", "--quiet")
        self.assertEqual(completed.returncode, 0, completed.stdout + completed.stderr)
        system = "/sys/devices/system/node"

        def listed(path):
            with open(path, encoding="ascii") as file:
                return machine.parse_cpu_list(file.read().strip())

        memory_nodes = sorted(listed(f"{system}/has_memory"))
        usable = os.sched_getaffinity(0)
        processor_nodes = [node for node in sorted(listed(f"{system}/online"))
                           if listed(f"{system}/node{node}/cpulist") & usable]
        self.assertEqual([record["traffic"] for record in result["numa_matrix"]], ["read", "write", "copy"])
        for record in result["numa_matrix"]:
            self.assertEqual([(c["processor_node"], c["memory_node"], c["traffic"]) for c in record["cells"]],
                             [(row, column, record["traffic"]) for column in memory_nodes for row in processor_nodes])
            self.assertTrue(all(c["pages_on_node"] == 1.0 for c in record["cells"]), record)
        by_key = {m["key"]: m for m in result["measurements"]}
        remote = "ok" if len(record["cells"]) > 1 else "not measured"
        for key, status in (("numa_latency_local", "ok"), ("numa_latency_remote", remote),
                            ("numa_read_bandwidth_local", "ok"),
                            ("numa_read_bandwidth_remote", remote),
                            ("numa_read_bandwidth_own_nodes", "ok"),
                            ("numa_write_bandwidth_local", "ok"), ("numa_write_bandwidth_remote", remote),
                            ("numa_copy_bandwidth_local", "ok"), ("numa_copy_bandwidth_remote", remote)):
            self.assertEqual(by_key[key]["status"], status, key)
            self.assertIn(by_key[key]["name"], completed.stdout)


if __name__ == "__main__":
    BUILD_DIR = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
