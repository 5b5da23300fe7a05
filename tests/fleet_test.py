"""scripts/measure-fleet over an inventory whose hosts are all this machine, reached by
Ansible's local connection only: `fleet_test.py SOURCE_DIR`. Exits 77 (skipped) where
Ansible cannot run, 1 under scripts/test-all, which has installed it.

alpha and -beta each get a copy of the tree of their own, build it and measure, -beta's
in the default folder of a home of the test's own (its name, which could be taken for an
option, is the comparison's label) and with a Pellicot that fails, so that its tool exits
1 with its run saved; gamma shares alpha's copy, whose build is then done, and is given a
program that does not exist; delta's folder cannot be made. The hosts are
measured one at a time, with the quickest settings the tool takes. Then alpha alone is
measured again and the script stopped by a signal while the tool runs there.
"""
import glob
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import ctest_outcome

SOURCE_DIR = None


def ansible_runs():
    try:
        return subprocess.run(["ansible-playbook", "--version"], capture_output=True,
                              timeout=120, check=False).returncode == 0
    except OSError:
        return False


def isolated_ansible(directory):
    """A home in `directory`, and Ansible settings that keep everything there and read no
    configuration, inventory plugin or collection of this machine's user."""
    os.mkdir(os.path.join(directory, "home"))
    os.mkdir(os.path.join(directory, "tmp"))
    with open(os.path.join(directory, "ansible.cfg"), "w", encoding="utf-8") as file:
        file.write("[defaults]\n")
    return ansible_environment(directory)


def ansible_environment(directory):
    """The settings of isolated_ansible, for a folder it has set up."""
    environment = dict(os.environ)
    environment.update({
        "HOME": os.path.join(directory, "home"),
        "TMPDIR": os.path.join(directory, "tmp"),
        "ANSIBLE_CONFIG": os.path.join(directory, "ansible.cfg"),
        "ANSIBLE_HOME": os.path.join(directory, "ansible-home"),
        "ANSIBLE_LOCAL_TEMP": os.path.join(directory, "ansible-local"),
        "ANSIBLE_REMOTE_TEMP": os.path.join(directory, "ansible-remote"),
        "ANSIBLE_COLLECTIONS_PATH": os.path.join(directory, "no-collections"),
        "ANSIBLE_INVENTORY_ENABLED": "ini",
        "ANSIBLE_TRANSPORT": "local",
    })
    return environment


class MeasuringAFleetOfThisMachine(unittest.TestCase):
    def test_two_hosts_compared_and_the_failures_named(self):
        with tempfile.TemporaryDirectory() as directory:
            alpha = os.path.join(directory, "hosts", "alpha")
            beta = os.path.join(directory, "home", "memory-interconnect-suite")
            unmakeable = os.path.join(directory, "a-file", "suite")
            with open(os.path.join(directory, "a-file"), "w", encoding="utf-8"):
                pass
            failing = os.path.join(directory, "failing-pellicot")
            with open(failing, "w", encoding="utf-8") as file:
                file.write("#!/bin/sh\necho 'no partner thread' >&2\nexit 1\n")
            os.chmod(failing, 0o755)
            inventory = os.path.join(directory, "inventory.ini")
            with open(inventory, "w", encoding="utf-8") as file:
                file.write(
                    f"alpha suite_dir={alpha}\n"
                    f"-beta suite_options='--pellicot {failing}'\n"
                    f"gamma suite_dir={alpha} suite_options='--torvane /nonexistent'\n"
                    f"delta suite_dir={unmakeable}\n"
                    "[all:vars]\n"
                    "ansible_connection=local\n"
                    f"ansible_python_interpreter={sys.executable}\n")
            results = os.path.join(directory, "fleet-results")
            os.mkdir(results)
            # An earlier run's result of a host that now fails is no result of this run.
            with open(os.path.join(results, "gamma.json"), "w", encoding="utf-8") as file:
                file.write("{}")
            picture = os.path.join(directory, "fleet.png")

            completed = subprocess.run(
                [os.path.join(SOURCE_DIR, "scripts", "measure-fleet"), inventory, "--serial",
                 "--plot", picture, "--repeat", "1", "--strides", "64", "--quiet"],
                cwd=directory, env=isolated_ansible(directory), stdin=subprocess.DEVNULL,
                capture_output=True, text=True, timeout=1500, check=False)
            output = completed.stdout + completed.stderr
            self.assertEqual(completed.returncode, 1, output)

            for host, tree in (("alpha", alpha), ("-beta", beta)):
                with open(os.path.join(results, f"{host}.json"), encoding="utf-8") as file:
                    run = json.load(file)
                self.assertEqual(run["format_version"], 1, host)
                self.assertEqual(run["settings"]["repeat"], 1, host)
                self.assertEqual([s["bytes"] for s in run["settings"]["strides"]], [64], host)
                # -beta's Pellicot failed: its hand-offs are saved as failed, and fetched.
                statuses = {m["key"]: m["status"] for m in run["measurements"]}
                failed = {key for key, status in statuses.items() if status == "failed"}
                if host == "-beta":
                    self.assertTrue(failed and all(key.startswith("hand_off") for key in failed), statuses)
                else:
                    self.assertEqual(failed, set(), statuses)
                for key, status in statuses.items():
                    self.assertIn(status, ("ok", "not measured", "failed"), f"{host}: {key}")
                # Each host ran the programs it built in its own copy of the tree.
                for program in run["runs"]:
                    if program["path"] != failing:
                        self.assertTrue(program["path"].startswith(os.path.join(tree, "build")),
                                        f"{host}: {program['path']}")
                self.assertFalse(os.path.exists(os.path.join(tree, ".git")), host)
            self.assertEqual(sorted(os.listdir(results)),
                             ["-beta.json", "alpha.json", "ansible.log", "summary.txt"])
            with open(os.path.join(results, "summary.txt"), encoding="utf-8") as file:
                self.assertEqual(file.read().split("\n"),
                                 ["measured alpha", "incomplete -beta",
                                  "failed gamma", "failed delta", ""])

            # One line per host as it moves, and for a failed host the step and what
            # it said; Ansible's task log is kept in the results folder, off the screen.
            progress = completed.stderr.splitlines()
            for host, measured in (("alpha", []), ("-beta", ["-beta: measured with failures: exit status 1"])):
                self.assertEqual(
                    [line.split(" (")[0] for line in progress if line.startswith(host + ": ")],
                    [f"{host}: reaching", f"{host}: unpacking", f"{host}: building",
                     f"{host}: measuring", *measured, f"{host}: fetched {results}/{host}.json"], output)
            self.assertRegex(completed.stderr,
                             r"\ngamma: failed at Measure: exit status 2 \([0-9]+ s\)\n"
                             r"(    .*\n)*    +Torvane: /nonexistent is not an executable file\n")
            self.assertRegex(completed.stderr,
                             r"\ndelta: failed at The folder of the tree \([0-9]+ s\)\n    \S")
            self.assertIn("measure-fleet: some measurements failed on -beta; their runs are compared",
                          completed.stderr)
            self.assertIn("measure-fleet: failed on gamma delta", completed.stderr)
            for ansible_words in ("TASK [", "skipping:", "PLAY RECAP", "ok: ["):
                self.assertNotIn(ansible_words, output)
            with open(os.path.join(results, "ansible.log"), encoding="utf-8") as file:
                log = file.read()
            for ansible_words in ("TASK [Unpack the tree]", "PLAY RECAP", "skipping: [alpha]"):
                self.assertIn(ansible_words, log)

            comparison = completed.stdout[completed.stdout.index("2 runs side by side"):]
            self.assertIn("against alpha", comparison.splitlines()[0])
            self.assertIn("-beta: measured", comparison)
            # Each run's line under its measurement, the host names as labels.
            self.assertRegex(comparison, r"\n  \[1\] alpha +[0-9]")
            self.assertRegex(comparison, r"\n  \[2\] -beta +[0-9].* %")
            self.assertIn("Latency, stride 64 B", comparison)
            # -beta's failed hand-off is compared as failed, and judged by no verdict.
            self.assertRegex(comparison, r"\nHand-off, same L3 group .*\n  \[1\] alpha +[0-9].*\n"
                                         r"  \[2\] -beta +FAILED in 1 of 1 runs +no verdict: this run failed\n")
            with open(picture, "rb") as file:
                self.assertEqual(file.read(8), b"\x89PNG\r\n\x1a\n")

            self.stopped_by_a_signal(directory, alpha)

    def test_unusable_inventories_and_options_are_refused_before_any_host_is_touched(self):
        with tempfile.TemporaryDirectory() as directory:
            environment = isolated_ansible(directory)
            tree = os.path.join(directory, "tree")
            local = ("[all:vars]\nansible_connection=local\n"
                     f"ansible_python_interpreter={sys.executable}\n")
            # A file beside the results folder that a host named ../evil would replace.
            evil = os.path.join(directory, "home", "evil.json")
            with open(evil, "w", encoding="utf-8") as file:
                file.write("precious\n")
            # What an option evaluated as a template on this machine would create.
            planted = os.path.join(directory, "planted")
            lookup = f'{{{{ lookup("pipe", "touch {planted}") }}}}'
            cases = [
                ("none.ini", None, [], "the inventory names no host"),
                ("empty.ini", local, [], "the inventory names no host"),
                ("evil.ini", f"../evil suite_dir={tree}\n" + local, [],
                 "host '../evil' holds a folder separator"),
                ("sub.ini", f"sub/dir suite_dir={tree}\n" + local, [],
                 "host 'sub/dir' holds a folder separator"),
                ("semicolon.ini", f"alpha suite_dir='{tree};old'\n" + local, [],
                 "holds ';', which CMake takes as a list separator"),
                ("repeat.ini", f"alpha suite_dir={tree}\n" + local, ["--repeat", "0"],
                 "the tool's options: argument --repeat: '0' is not a whole number"),
                ("bogus.ini", f"alpha suite_dir={tree}\n" + local, ["--bogus"],
                 "the tool's options: unrecognized arguments: --bogus"),
                ("own.ini", f"alpha suite_dir={tree} suite_options='--repeat 0'\n" + local, [],
                 "host alpha: with its suite_options: argument --repeat"),
                ("plot.ini", f"alpha suite_dir={tree}\n" + local,
                 ["--plot", "/nonexistent/dir/f.png"], "--plot /nonexistent/dir/f.png: there is no folder"),
                ("text.ini", f"alpha suite_dir={tree}\n" + local,
                 ["--plot", "fleet.txt"], "--plot fleet.txt: matplotlib writes no picture of this name"),
                ("spaces.ini", f"' sp ' suite_dir={tree}\n" + local, [],
                 "host ' sp ' begins or ends with white space"),
                # Refused by the check as the text it is; as a template it would have run.
                ("template.ini", f"alpha suite_dir={tree}\n" + local, ["--repeat", lookup],
                 f"argument --repeat: '{lookup}' is not a whole number"),
            ]
            for name, content, options, message in cases:
                with self.subTest(inventory=name):
                    inventory = os.path.join(directory, name)
                    if content is not None:
                        with open(inventory, "w", encoding="utf-8") as file:
                            file.write(content)
                    completed = subprocess.run(
                        [os.path.join(SOURCE_DIR, "scripts", "measure-fleet"), inventory,
                         *options],
                        cwd=os.path.join(directory, "home"), env=environment,
                        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300,
                        check=False)
                    output = completed.stdout + completed.stderr
                    self.assertEqual(completed.returncode, 2, output)
                    # The check's words, whether shown as they are or as Ansible's log
                    # holds them (YAML: lines folded, ' doubled).
                    self.assertIn(message, " ".join(output.replace("''", "'").split()))
                    self.assertFalse(os.path.exists(tree))
                    self.assertFalse(os.path.exists(planted))
                    with open(evil, encoding="utf-8") as file:
                        self.assertEqual(file.read(), "precious\n")
                    self.assertEqual(os.listdir(os.path.join(directory, "tmp")), [])

    def stopped_by_a_signal(self, directory, tree):
        """SIGTERM to the script alone, as a service manager sends it, while the tool
        runs a program on the host: the tool there saves its interrupted run, which is
        fetched, nothing of the run is left running, and the controller keeps no
        temporary file."""
        pid_file = os.path.join(directory, "pellicot.pid")
        pellicot = os.path.join(directory, "Pellicot")
        with open(pellicot, "w", encoding="utf-8") as file:
            file.write(f"#!{sys.executable}\nimport os, time\n"
                       f"open({pid_file!r}, 'w').write(str(os.getpid()))\ntime.sleep(120)\n")
        os.chmod(pellicot, 0o755)
        inventory = os.path.join(directory, "alpha.ini")
        with open(inventory, "w", encoding="utf-8") as file:
            file.write(f"alpha suite_dir={tree} suite_options='--pellicot {pellicot}'\n"
                       "[all:vars]\nansible_connection=local\n"
                       f"ansible_python_interpreter={sys.executable}\n")
        script = subprocess.Popen(
            [os.path.join(SOURCE_DIR, "scripts", "measure-fleet"), inventory, "--repeat", "1",
             "--strides", "64", "--quiet"],
            cwd=directory, env=ansible_environment(directory), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            for _ in range(3000):
                if os.path.exists(pid_file) or script.poll() is not None:
                    break
                time.sleep(0.1)
            with open(pid_file, encoding="utf-8") as file:
                pellicot_pid = int(file.read())
            script.send_signal(signal.SIGTERM)
            output, _ = script.communicate(timeout=120)
        finally:
            if script.poll() is None:
                script.kill()
                script.wait()
        self.assertEqual(script.returncode, 143, output)
        self.assertIn("measure-fleet: interrupted by SIGTERM", output)
        self.assertFalse(os.path.exists(f"/proc/{pellicot_pid}"), "Pellicot still runs")
        with open(os.path.join(tree, "fleet-run.json"), encoding="utf-8") as file:
            self.assertTrue(json.load(file)["interrupted"])
        # The run so far is fetched, and the script says where it went.
        fetched = os.path.join(directory, "fleet-results", "alpha.json")
        self.assertIn(f"measure-fleet: alpha's run so far: fetched to {fetched}", output)
        with open(fetched, encoding="utf-8") as file:
            self.assertTrue(json.load(file)["interrupted"])
        self.assertEqual(glob.glob(os.path.join(directory, "tmp", "suite-fleet*")), [])


if __name__ == "__main__":
    SOURCE_DIR = sys.argv[1]
    if not ansible_runs():
        sys.exit(ctest_outcome.skip_status(
            f"ansible-playbook cannot run here ({ctest_outcome.INSTALLER} installs Ansible, "
            f"as --fleet does)"))
    unittest.main(argv=sys.argv[:1], verbosity=2)
