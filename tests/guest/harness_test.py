"""The guest harness itself, without booting: the shapes and command lines it refuses,
QEMU's topology options, and, with a stand-in QEMU that plays the guest's part through
the results share, the output handed back byte for byte within its bound and the
cleaning up after every signal. The stand-in needs the kernel and busybox the harness
packs into the initramfs; without them those cases are skipped.

    harness_test.py
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import ctest_outcome  # noqa: E402
import guest  # noqa: E402
import probe  # noqa: E402

RUN = os.path.join(HERE, "run")

# Plays the guest through the share tagged `results`, as the initramfs's init does:
# the file STANDIN_PLAY says how ("hang" writes `booted` and waits to be killed, "flood"
# writes standard output without end, else JSON of the hex of stdout and stderr and the
# status); STANDIN_RECORD names a file for its pid and the results folder.
STANDIN = r'''#!/usr/bin/env python3
import json, os, sys, time
results = next(option.split("path=")[1].split(",")[0] for option in sys.argv if "mount_tag=results" in option)
with open(os.environ["STANDIN_RECORD"] + ".new", "w") as record:
    json.dump({"pid": os.getpid(), "results": results}, record)
os.rename(os.environ["STANDIN_RECORD"] + ".new", os.environ["STANDIN_RECORD"])
open(os.path.join(results, "booted"), "w").close()
with open(os.environ["STANDIN_PLAY"]) as text:
    play = text.read()
if play == "hang":
    time.sleep(600)
elif play == "flood":
    with open(os.path.join(results, "stdout"), "wb") as out:
        while True:
            out.write(b"x" * 65536)
            out.flush()
else:
    outcome = json.loads(play)
    for name in ("stdout", "stderr"):
        with open(os.path.join(results, name), "wb") as out:
            out.write(bytes.fromhex(outcome[name]))
    with open(os.path.join(results, "status"), "w") as out:
        out.write(f"{outcome['status']}\n")
'''


def standin_missing():
    """Why the stand-in cannot run here, or None."""
    try:
        guest.newest_kernel()
    except guest.GuestUnavailable as reason:
        return str(reason)
    if not os.access(guest.BUSYBOX, os.X_OK):
        return f"{guest.BUSYBOX} is missing (apt-get install busybox-static)"
    return None


class WithStandin(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="harness-test-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.qemu = os.path.join(self.folder, guest.QEMU)
        with open(self.qemu, "w") as standin:
            standin.write(STANDIN)
        os.chmod(self.qemu, 0o755)
        self.record = os.path.join(self.folder, "record")
        self.environment = {**os.environ, "PATH": f"{self.folder}:{os.environ['PATH']}",
                            "STANDIN_RECORD": self.record, "STANDIN_PLAY": os.path.join(self.folder, "play")}

    def play(self, play):
        with open(self.environment["STANDIN_PLAY"], "w") as text:
            text.write(play)

    def start(self, play, *arguments):
        self.play(play)
        return subprocess.Popen([sys.executable, "-B", RUN, *arguments, "--", "true"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.environment, start_new_session=True)


class BadShapes(WithStandin):
    def test_every_bad_shape_or_command_line_is_refused_before_qemu_starts(self):
        cases = [(["--packages", "0"], "packages must be at least 1"),
                 (["--nodes-per-package", "0"], "nodes per package must be at least 1"),
                 (["--dies-per-package", "0"], "dies per package must be at least 1"),
                 (["--cores-per-package", "-2"], "cores per package must be at least 1"),
                 (["--threads-per-core", "0"], "threads per core must be at least 1"),
                 (["--memory-only-nodes", "-1"], "memory-only nodes cannot be -1"),
                 (["--cores-per-package", "6", "--nodes-per-package", "4"], "do not split evenly over its 4 nodes"),
                 (["--cores-per-package", "6", "--dies-per-package", "4"], "do not split evenly over its 4 dies"),
                 (["--packages", "2", "--cores-per-package", "160"], "QEMU's q35 takes at most 288"),
                 (["--memory-only-nodes", "200"], "QEMU takes at most 128"),
                 (["--node-memory", "0"], "needs at least 256"),
                 (["--offline", "x"], "not a list of processors"),
                 (["--offline", "3-1"], "not a list of processors"),
                 (["--offline", "0"], "0 stays online"),
                 (["--offline", "2"], "the machine's are 0 to 1"),
                 (["--cores-per-package", "4", "--offline", "1,1-2"], "name one twice"),
                 (["--hmat", "0,0,90"], "not the firmware's figures"),
                 (["--hmat", "0,0,90,95,x,1"], "not the firmware's figures"),
                 (["--hmat", "0,1,90,95,1000,1000"], "of node 1: the machine's nodes are 0 to 0"),
                 (["--time-limit", "0"], "time limit must be at least 1 s"),
                 (["--packages", "x"], "invalid int value: 'x'"),
                 (["--shape", "odd"], "unrecognized arguments: --shape"),
                 ([], "the following arguments are required: command")]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                command = [sys.executable, "-B", RUN, *arguments] + (["--", "true"] if arguments else [])
                self.play("hang")
                run = subprocess.run(command, capture_output=True, env=self.environment, timeout=60)
                self.assertEqual(run.returncode, 125, run.stderr)
                self.assertIn(message, run.stderr.decode())
                self.assertNotIn(b"Traceback", run.stderr)
                self.assertFalse(os.path.exists(self.record), "QEMU was started")


class TheGuestsOutput(WithStandin):
    def setUp(self):
        if missing := standin_missing():
            self.skipTest(missing)
        super().setUp()

    def test_output_and_status_come_back_byte_for_byte(self):
        stdout, stderr = b"a\r\nb\xff\xfe\x00\n\rlast", b"\x1b[2K\xc3\x28 no newline"
        play = json.dumps({"stdout": stdout.hex(), "stderr": stderr.hex(), "status": 3})
        run = self.start(play)
        out, err = run.communicate(timeout=60)
        self.assertEqual((run.returncode, out), (3, stdout), err)
        self.assertTrue(err.startswith(stderr + b"guest: booted in "), err)

    def test_output_within_its_bound_comes_back_whole_and_past_it_stops_the_guest(self):
        limit = 1 << 20
        saved, guest.OUTPUT_LIMIT_BYTES = guest.OUTPUT_LIMIT_BYTES, limit
        self.addCleanup(setattr, guest, "OUTPUT_LIMIT_BYTES", saved)
        saved_environment = dict(os.environ)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved_environment)))
        os.environ.update(self.environment)
        for size in (limit, limit + 1):
            with self.subTest(size=size):
                self.play(json.dumps({"stdout": (b"\xff" * size).hex(), "stderr": "", "status": 0}))
                if size <= limit:
                    self.assertEqual(guest.run(guest.Shape(), ["true"]).stdout, b"\xff" * size)
                else:
                    with self.assertRaisesRegex(guest.GuestFailed, "wrote more than 1 MiB to its standard output"):
                        guest.run(guest.Shape(), ["true"])
        with self.subTest("without end"):
            self.play("flood")
            with self.assertRaisesRegex(guest.GuestFailed, "wrote more than 1 MiB to its standard output.*stopped"):
                guest.run(guest.Shape(), ["true"])
            self.assert_gone(self.recorded()["pid"])
            self.assertFalse(os.path.exists(self.recorded()["results"]))

    def test_flood_through_the_command_line_is_125(self):
        run = self.start("flood")
        out, err = run.communicate(timeout=120)
        self.assertEqual(run.returncode, 125, err)
        self.assertIn(b"wrote more than 64 MiB to its standard output", err)
        self.assertEqual(out, b"")

    def recorded(self):
        with open(self.record) as record:
            return json.load(record)

    def assert_gone(self, pid):
        """That the process `pid` has ended (a zombie not yet reaped counts as ended)."""
        for _ in range(100):
            try:
                with open(f"/proc/{pid}/stat") as stat:
                    if stat.read().rpartition(")")[2].split()[0] == "Z":
                        return
            except FileNotFoundError:
                return
            time.sleep(0.1)
        self.fail(f"the stand-in QEMU ({pid}) still runs")

    def test_every_signal_stops_qemu_and_removes_the_scratch(self):
        for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGKILL):
            with self.subTest(signal.Signals(number).name):
                if os.path.exists(self.record):
                    os.remove(self.record)
                run = self.start("hang")
                for _ in range(300):
                    if os.path.exists(self.record) or run.poll() is not None:
                        break
                    time.sleep(0.1)
                standin = self.recorded()
                os.kill(run.pid, number)
                _, err = run.communicate(timeout=60)
                self.assertEqual(run.returncode, -number, err)
                self.assert_gone(standin["pid"])
                if number != signal.SIGKILL:
                    self.assertIn(f"stopped by {signal.Signals(number).name}".encode(), err)
                    self.assertFalse(os.path.exists(os.path.dirname(standin["results"])), "the scratch is left")
                else:
                    # Nothing cleans up after SIGKILL but QEMU's death with its parent.
                    subprocess.run(["rm", "-rf", os.path.dirname(standin["results"])], check=True)


    def test_a_signal_ends_a_run_of_the_library_as_ctrl_c_would(self):
        # The guest table calls guest.run itself: the run is stopped and cleaned up, the
        # signal comes out as a KeyboardInterrupt, which stops a test runner, and the
        # handler before is back.
        self.play("hang")
        saved_environment = dict(os.environ)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved_environment)))
        os.environ.update(self.environment)
        before = signal.getsignal(signal.SIGTERM)

        def signal_once_booted():
            for _ in range(300):
                if os.path.exists(self.record):
                    break
                time.sleep(0.1)
            os.kill(os.getpid(), signal.SIGTERM)

        threading.Thread(target=signal_once_booted, daemon=True).start()
        with self.assertRaises(KeyboardInterrupt) as raised:
            guest.run(guest.Shape(), ["true"])
        self.assertEqual(raised.exception.number, signal.SIGTERM)
        self.assert_gone(self.recorded()["pid"])
        self.assertFalse(os.path.exists(os.path.dirname(self.recorded()["results"])), "the scratch is left")
        self.assertIs(signal.getsignal(signal.SIGTERM), before)


def numa_cpus(shape):
    """(node, socket, die, core, thread) of each processor, in QEMU's order."""
    arguments = guest.qemu_arguments(shape)
    entries = [arguments[i + 1] for i, option in enumerate(arguments)
               if option == "-numa" and arguments[i + 1].startswith("cpu,")]
    fields = [dict(part.split("=") for part in entry.split(",")[1:]) for entry in entries]
    return [tuple(int(field.get(name, 0)) for name in ("node-id", "socket-id", "die-id", "core-id", "thread-id"))
            for field in fields]


class QemuTopology(unittest.TestCase):
    def test_processors_over_packages_dies_and_nodes(self):
        dies = guest.Shape(packages=1, dies_per_package=2, cores_per_package=4, nodes_per_package=1)
        self.assertIn("4,sockets=1,dies=2,cores=2,threads=1", guest.qemu_arguments(dies))
        # Core ids count within a die.
        self.assertEqual(numa_cpus(dies), [(0, 0, 0, 0, 0), (0, 0, 0, 1, 0), (0, 0, 1, 0, 0), (0, 0, 1, 1, 0)])
        # Two dies over four nodes, SMT2: the siblings share a node.
        split = guest.Shape(packages=1, dies_per_package=2, nodes_per_package=4, cores_per_package=4,
                            threads_per_core=2)
        self.assertEqual([cpu[:3] for cpu in numa_cpus(split)],
                         [(0, 0, 0), (0, 0, 0), (1, 0, 0), (1, 0, 0), (2, 0, 1), (2, 0, 1), (3, 0, 1), (3, 0, 1)])
        packages = guest.Shape(packages=2, nodes_per_package=2, cores_per_package=4)
        self.assertNotIn("die-id", " ".join(guest.qemu_arguments(packages)), "QEMU refuses it with one die")
        self.assertEqual([cpu[:2] for cpu in numa_cpus(packages)],
                         [(0, 0), (0, 0), (1, 0), (1, 0), (2, 1), (2, 1), (3, 1), (3, 1)])

    def test_the_firmwares_figures_make_an_hmat(self):
        figures = (guest.Access(0, 0, 91, 95, 40000, 30000), guest.Access(1, 3, 251, 301, 10000, 8000))
        shape = guest.Shape(packages=1, nodes_per_package=2, cores_per_package=4, memory_only_nodes=2, access=figures)
        arguments = guest.qemu_arguments(shape)
        self.assertEqual(arguments[:2], ["-machine", "q35,hmat=on"])
        entries = [arguments[i + 1] for i, option in enumerate(arguments) if option == "-numa"]
        # Each node's initiator: its own, the first figures' for a memory-only node, else node 0.
        self.assertEqual([entry.split("initiator=")[1] for entry in entries if entry.startswith("node,")],
                         ["0", "1", "0", "1"])
        given = {tuple(part.split("=")[1] for part in entry.split(",")[1:]) for entry in entries
                 if entry.startswith("hmat-lb,")}
        self.assertEqual(given, {(initiator, target, "memory", kind, value) for initiator, target, values in (
            ("0", "0", ("91", "95", "40000M", "30000M")), ("1", "3", ("251", "301", "10000M", "8000M")))
            for kind, value in zip(("read-latency", "write-latency", "read-bandwidth", "write-bandwidth"), values)})
        plain = guest.qemu_arguments(guest.Shape(memory_only_nodes=1))
        self.assertEqual(plain[:2], ["-machine", "q35"])
        self.assertNotIn("initiator", " ".join(plain))

    def test_firmware_figures_no_machine_has_are_refused(self):
        cases = [(guest.Access(1, 0, 90, 90, 1000, 1000), "from node 1: the nodes with processors are 0 to 0"),
                 (guest.Access(0, 2, 90, 90, 1000, 1000), "of node 2: the machine's nodes are 0 to 1"),
                 (guest.Access(0, 1, 90, 0, 1000, 1000), "must each be at least 1"),
                 ((guest.Access(0, 1, 90, 90, 1000, 1000),) * 2, "one initiator and target twice")]
        for access, message in cases:
            with self.subTest(message):
                with self.assertRaisesRegex(guest.BadShape, message):
                    guest.Shape(memory_only_nodes=1, access=access if isinstance(access, tuple) else (access,))

    def test_processor_lists(self):
        for text, processors in (("", ()), ("3", (3,)), ("3,6-7", (3, 6, 7)), ("1-1,4", (1, 4))):
            with self.subTest(text):
                self.assertEqual(guest.processor_list(text), processors)
        for text in ("x", "3-", "-3", "7-3", "3;4", "1.5"):
            with self.subTest(text):
                with self.assertRaises(guest.BadShape):
                    guest.processor_list(text)


class TheProbe(unittest.TestCase):
    def test_a_step_watched_until_it_has_its_threads_is_stopped_there(self):
        # Starts `threads` more threads, then ends with status 3 after `seconds`.
        standin = ("import sys, threading, time; [threading.Thread(target=time.sleep, args=(600,), daemon=True)"
                   ".start() for _ in range(int(sys.argv[1]))]; time.sleep(float(sys.argv[2])); sys.exit(3)")
        # (threads started, threads waited for, the step's status: None where the probe stopped it)
        cases = [(3, 4, None), (4, 4, None), (1, 4, 3)]
        for started, waited_for, status in cases:
            with self.subTest(started=started, waited_for=waited_for):
                seconds = 120 if status is None else 1
                seen = probe.probe({"name": "standin", "watch": 600, "until_threads": waited_for,
                                    "command": [sys.executable, "-c", standin, str(started), str(seconds)]})
                self.assertEqual(seen["status"], status, seen)
                self.assertEqual(seen["programs"][os.path.basename(sys.executable)]["peak_threads"], started + 1)


if __name__ == "__main__":
    sys.exit(ctest_outcome.run(unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])))
