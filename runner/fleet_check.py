#!/usr/bin/env python3
"""The fleet's hosts and options, checked on the controller before any host is
touched: `fleet_check.py HOSTS TOOL_OPTIONS PLOT`, HOSTS a JSON list of {"name",
"suite_dir", "suite_options"} (null where the inventory sets none), TOOL_OPTIONS the
JSON list of the tool's options for every host, PLOT the comparison's picture or
empty. Prints every problem and exits 2, else exits 0.

A host's run is saved on the controller as <results>/<name>.json, so a name must be a
plain file name; its tree is built where suite_dir says, so that must be a folder the
build can use; and the tool's options, with each host's own, must be ones the tool
takes, so that no host is unpacked and built only for the tool to refuse them.
"""
import contextlib
import io
import json
import os
import shlex
import sys

RUNNER_DIR = os.path.dirname(os.path.abspath(__file__))
if RUNNER_DIR not in sys.path:
    sys.path.insert(0, RUNNER_DIR)

from results import paths  # noqa: E402
import suite_measure  # noqa: E402

# Room for ".json" within the 255 bytes most file systems allow a name.
LONGEST_HOST_NAME = 250


def host_name_problem(name):
    """Why a host name is no plain file name, or None."""
    if not name:
        return "an empty host name names no file for its run"
    if name != name.strip():
        return (f"host {name!r} begins or ends with white space, which the summary of the "
                f"run would lose")
    if name in (".", ".."):
        return f"host {name!r} is a folder's name, not a file's"
    if "/" in name or "\\" in name:
        return (f"host {name!r} holds a folder separator, so its run would be saved outside "
                f"the results folder; name it with letters, digits, '.', '-' or '_' (the "
                f"address goes in ansible_host)")
    if not name.isprintable():
        return f"host {name!r} holds a control character"
    if len(name.encode("utf-8")) > LONGEST_HOST_NAME:
        return f"host {name[:20]!r}... is longer than a file name may be"
    return None


def suite_dir_problem(name, suite_dir):
    """Why the build cannot use a host's suite_dir, or None."""
    if suite_dir is None:
        return None
    if not isinstance(suite_dir, str) or not suite_dir:
        return f"host {name}: suite_dir {json.dumps(suite_dir)} names no folder"
    if ";" in suite_dir:
        return (f"host {name}: suite_dir {suite_dir!r} holds ';', which CMake takes as a list "
                f"separator, so the build would go to another folder")
    if not suite_dir.isprintable():
        return f"host {name}: suite_dir {suite_dir!r} holds a control character"
    return None


def tool_options_problem(options):
    """What the tool says of these options, or None when it takes them."""
    said = io.StringIO()
    try:
        with contextlib.redirect_stdout(said), contextlib.redirect_stderr(said):
            suite_measure.parse_arguments([*options, "--json", "fleet-run.json"])
    except SystemExit as exit_:
        if exit_.code == 0:
            return "the tool's options ask for its help, not for a run"
        lines = said.getvalue().strip().splitlines()
        return lines[-1].split(" error: ", 1)[-1] if lines else "the tool refuses them"
    return None


def problems(hosts, tool_options, plot=None):
    """Every reason, one line each, that the fleet cannot be measured as asked."""
    found = []
    if not hosts:
        found.append("the inventory names no host (is its file there, and does Ansible read "
                     "it without a warning?)")
    if problem := tool_options_problem(tool_options):
        found.append(f"the tool's options: {problem}")
    for host in hosts:
        name = host.get("name")
        if problem := host_name_problem(name if isinstance(name, str) else ""):
            found.append(problem)
            continue
        if problem := suite_dir_problem(name, host.get("suite_dir")):
            found.append(problem)
        own = host.get("suite_options") or ""
        try:
            words = shlex.split(own) if isinstance(own, str) else None
        except ValueError as error:
            words, own = None, f"{own!r} ({error})"
        if words is None:
            found.append(f"host {name}: suite_options {own} are no shell words")
        elif words and (problem := tool_options_problem([*tool_options, *words])):
            found.append(f"host {name}: with its suite_options: {problem}")
    if plot:
        try:
            paths.check_destination(plot, "--plot")
        except ValueError as error:
            found.append(str(error))
    return found


def main(argv):
    if len(argv) != 3:
        print("usage: fleet_check.py HOSTS TOOL_OPTIONS PLOT", file=sys.stderr)
        return 2
    found = problems(json.loads(argv[0]), json.loads(argv[1]), argv[2])
    for problem in found:
        print(f"measure-fleet: {problem}", file=sys.stderr)
    return 2 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
