"""scripts/measure-fleet over an inventory whose hosts are all this machine, reached by
Ansible's local connection only: `fleet_test.py SOURCE_DIR`. Exits 77 (skipped) where
Ansible cannot run.

alpha and beta each get a copy of the tree of their own, build it and measure, beta's
in the default folder of a home of the test's own; gamma shares alpha's copy, whose
build is then done, and is given a program that does not exist; delta's folder cannot
be made. The hosts are measured one at a time, with the quickest settings the tool
takes.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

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
    config = os.path.join(directory, "ansible.cfg")
    with open(config, "w", encoding="utf-8") as file:
        file.write("[defaults]\n")
    environment = dict(os.environ)
    environment.update({
        "HOME": os.path.join(directory, "home"),
        "ANSIBLE_CONFIG": config,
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
            inventory = os.path.join(directory, "inventory.ini")
            with open(inventory, "w", encoding="utf-8") as file:
                file.write(
                    f"alpha suite_dir={alpha}\n"
                    "beta\n"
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

            for host, tree in (("alpha", alpha), ("beta", beta)):
                with open(os.path.join(results, f"{host}.json"), encoding="utf-8") as file:
                    run = json.load(file)
                self.assertEqual(run["format_version"], 1, host)
                self.assertEqual(run["settings"]["repeat"], 1, host)
                self.assertEqual([s["bytes"] for s in run["settings"]["strides"]], [64], host)
                for measurement in run["measurements"]:
                    self.assertIn(measurement["status"], ("ok", "not measured"),
                                  f"{host}: {measurement}")
                # Each host ran the programs it built in its own copy of the tree.
                for program in run["runs"]:
                    self.assertTrue(program["path"].startswith(os.path.join(tree, "build")),
                                    f"{host}: {program['path']}")
                self.assertFalse(os.path.exists(os.path.join(tree, ".git")), host)
            self.assertEqual(sorted(os.listdir(results)),
                             ["alpha.json", "beta.json", "summary.txt"])
            with open(os.path.join(results, "summary.txt"), encoding="utf-8") as file:
                self.assertEqual(file.read().split("\n"),
                                 ["measured alpha", "measured beta",
                                  "failed gamma", "failed delta", ""])

            # The summary names each failed host with what the tool or the step said.
            self.assertIn("gamma: Build and measure: exit status 2", output)
            self.assertIn("Torvane: /nonexistent is not an executable file", output)
            self.assertIn("delta: The folder of the tree", output)
            self.assertIn("measure-fleet: failed on gamma delta", completed.stderr)

            comparison = completed.stdout[completed.stdout.index("2 runs side by side"):]
            self.assertIn("against alpha", comparison.splitlines()[0])
            self.assertIn("beta: measured", comparison)
            self.assertRegex(comparison, r"Measurement +Unit +alpha +beta +change")
            self.assertIn("Latency, stride 64 B", comparison)
            with open(picture, "rb") as file:
                self.assertEqual(file.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    SOURCE_DIR = sys.argv[1]
    if not ansible_runs():
        print("skipped: ansible-playbook cannot run here; scripts/install-deps --fleet "
              "installs it")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
