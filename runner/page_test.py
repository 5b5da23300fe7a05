#!/usr/bin/env python3
"""The report page rendered by headless Chromium, as a reader's browser opens it:
no console message (a script error, a refused or failed fetch), the table's rows and
the pictures in the document, and a screenshot that is not blank.

Exits 77, saying why, where Chromium or matplotlib is missing (1 instead under
scripts/test-all, which has installed them), so that CTest shows the test as skipped.
A Chromium that is there and fails to render fails the test.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

RUNNER_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, RUNNER_DIR)
sys.path.insert(1, os.path.join(os.path.dirname(RUNNER_DIR), "tests"))
import ctest_outcome  # noqa: E402

CHROMIUM_SECONDS = 120


class NotRendered(Exception):
    """Chromium failed to render the page, twice."""


def chromium_command(user_data_dir, *arguments):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        sys.exit(ctest_outcome.skip_status(ctest_outcome.not_installed("chromium")))
    command = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", f"--user-data-dir={user_data_dir}",
               # Any host name the page named would resolve to nothing.
               "--host-resolver-rules=MAP * ~NOTFOUND",
               "--enable-logging=stderr", "--v=0"]
    if os.geteuid() == 0:
        command.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return command + list(arguments)


def chromium_failure(workspace, *arguments):
    """(standard output, standard error, None) of one headless Chromium with a
    profile of its own, or (None, None, what went wrong)."""
    user_data_dir = tempfile.mkdtemp(dir=workspace, prefix="profile-")
    try:
        done = subprocess.run(chromium_command(user_data_dir, *arguments),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=CHROMIUM_SECONDS, start_new_session=True)
    except subprocess.TimeoutExpired:
        return None, None, f"chromium did not finish within {CHROMIUM_SECONDS} s"
    if done.returncode != 0 and not done.stdout:
        return None, None, (f"chromium exited with status {done.returncode} and no output: "
                            f"{done.stderr.strip()[-300:]}")
    return done.stdout, done.stderr, None


def run_chromium(workspace, *arguments):
    """(standard output, standard error) of headless Chromium; raises NotRendered where
    it fails twice. Under a loaded machine (ctest -j15) it has exited at once with no
    output, so a first failure is tried once more, and said."""
    stdout, stderr, failure = chromium_failure(workspace, *arguments)
    if failure is None:
        return stdout, stderr
    load = f"{os.getloadavg()[0]:.1f}" if hasattr(os, "getloadavg") else "unknown"
    print(f"{failure}\ntrying once more (load average {load} on {os.cpu_count()} processors): "
          f"a busy machine has made it fail so")
    stdout, stderr, again = chromium_failure(workspace, *arguments)
    if again is not None:
        raise NotRendered(f"{again}\n(the second try; the first: {failure})")
    print("the second try rendered")
    return stdout, stderr


def png_is_blank(path):
    """Whether every pixel of an 8-bit PNG is one colour, read with zlib alone."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path} is not a PNG")
    offset, chunks, header = 8, [], None
    while offset < len(data):
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        body = data[offset + 8:offset + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        offset += 12 + length
    width, height, depth, colour_type = header[:4]
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour_type]
    if depth != 8:
        raise AssertionError(f"{path} has {depth}-bit samples")
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    previous, pixels = bytearray(stride), set()
    for row in range(height):
        line = raw[row * (stride + 1):(row + 1) * (stride + 1)]
        kind, current = line[0], bytearray(line[1:])
        for index in range(stride):
            left = current[index - channels] if index >= channels else 0
            up = previous[index]
            corner = previous[index - channels] if index >= channels else 0
            if kind == 1:
                current[index] = (current[index] + left) & 255
            elif kind == 2:
                current[index] = (current[index] + up) & 255
            elif kind == 3:
                current[index] = (current[index] + (left + up) // 2) & 255
            elif kind == 4:
                estimate = left + up - corner
                nearest = min((abs(estimate - left), 0, left), (abs(estimate - up), 1, up),
                              (abs(estimate - corner), 2, corner))[2]
                current[index] = (current[index] + nearest) & 255
        pixels.update(bytes(current[index:index + channels])
                      for index in range(0, stride, channels * 7))
        previous = current
        if len(pixels) > 1:
            return False
    return True


def report_runs():
    """A comparison of two runs, one with a hand-off matrix and NUMA matrices, as the
    tests' fixtures make them."""
    from programs import pellicot, quarnel, torvane
    from fixtures.meridel_output import SEVERAL_NODES, TWO_NODE_MACHINE, cells_of
    from fixtures.tesselot_output import recorded_pairs
    from fixtures.made_up import MACHINE, measurement, result_of

    def run(host, same_l3):
        made = result_of(
            measurement(torvane.bandwidth_measurement, ("Write",), 38000, 39000, 40000),
            measurement(torvane.bandwidth_measurement, ("Read",), 41000, 42000, 40000),
            measurement(pellicot.hand_off_measurement, ("same L3 group",), *same_l3),
            measurement(quarnel.latency_measurement, (64, 10), 1.2, 1.3, 1.25),
            measurement(quarnel.latency_measurement, (16 << 20, 10), 5.5, 5.6, 5.4))
        made["machine"] = dict(MACHINE, hostname=host)
        return made

    first, second = run("epyc-1", (54.7, 164.1, 58.6)), run("epyc-2", (70.0, 71.0, 72.0))
    second["matrix"] = {"program": "Tesselot", "arguments": ["--quiet"], "pairs": recorded_pairs()}
    second["numa_matrix"] = [{"program": "Meridel", "arguments": ["--quiet"],
                              "cells": cells_of(SEVERAL_NODES)}]
    second["machine"] = dict(TWO_NODE_MACHINE, hostname="epyc-2")
    return [first, second], ["before", "after"]


def main():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return ctest_outcome.skip_status(ctest_outcome.not_installed("matplotlib") +
                                         ", and the page's pictures need it")
    import programs
    from fixtures.views import compared, judged
    from report import page as html_report

    workspace = tempfile.mkdtemp(prefix="page-test-")
    try:
        runs, labels = report_runs()
        page = os.path.join(workspace, "report.html")
        html_report.write_page(judged(runs), labels, page, programs.ALL, programs.PICTURE,
                               compared(runs))
        url = "file://" + page

        failures = []
        dom, log = run_chromium(workspace, "--dump-dom", url)
        console = [line for line in log.splitlines() if ":CONSOLE" in line]
        if console:
            failures.append("the page wrote to the console:\n  " + "\n  ".join(console))
        results = re.search(r"<table class=\"results\">.*?</table>", dom, re.DOTALL)
        table_rows = re.findall(r"<tr>", results.group(0) if results else "")
        # A header and a row per measurement.
        if len(table_rows) != 1 + len(runs[0]["measurements"]):
            failures.append(f"the document has {len(table_rows)} table rows")
        for text in ("Hand-off, same L3 group", "unstable", "Holm", "epyc-2"):
            if text not in dom:
                failures.append(f"the document lacks {text!r}")
        # The checks lead the page, each level coloured, with what changed between the runs.
        checks = dom.find('<table class="verdicts">')
        if not 0 <= checks < dom.find('<table class="results">'):
            failures.append("the checks of the configuration do not come before the table")
        if '<span class="level" style="background:' not in dom or "What changed against before" not in dom:
            failures.append("the checks lack their coloured levels or what changed")
        if dom.count("<svg") < 2:
            failures.append(f"the document has {dom.count('<svg')} pictures, not the "
                            f"panels' and the matrix's")
        if "<title>processors 1 and 2 (L3 groups 0 and 1): median 80.00 ns" not in dom:
            failures.append("the matrix's cells do not name their pair and values")
        if "<title>Pellicot, run 1: 70 ns</title>" not in dom or 'class="spread"' not in dom:
            failures.append("the spread of the hand-offs beside the matrix lacks Pellicot's runs")
        if "<title>processors of node 1, memory of node 1: 95.00 ns" not in dom:
            failures.append("the NUMA matrices' cells do not name their nodes and values")
        if "<th>from \\ to</th>" not in dom:
            failures.append("the NUMA matrices lack the node distance table beside them")

        screenshot = os.path.join(workspace, "report.png")
        _, log = run_chromium(workspace, "--window-size=1280,1600", f"--screenshot={screenshot}",
                              url)
        if not os.path.exists(screenshot):
            failures.append("chromium made no screenshot:\n" + log[-500:])
        elif png_is_blank(screenshot):
            failures.append("the screenshot is blank")
    except NotRendered as failure:
        failures.append(f"chromium did not render the page: {failure}")
    finally:
        shutil.rmtree(workspace, ignore_errors=True)
    if failures:
        print("\n".join(failures))
        return 1
    print("the page renders: no console message, its checks, rows and pictures, a screenshot")
    return 0


if __name__ == "__main__":
    sys.exit(main())
