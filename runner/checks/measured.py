"""The checks of what the programs measured: the NUMA cells, the page walks, the
working sets against the caches, and the hand-off times against published ranges."""
from checks.verdict import (LOOK, OK, PROBLEM, UNKNOWN, field, is_bimodal, listed, median_of,
                            plural, row, section, sentence, values_of, verdict)
from programs.meridel_heatmap import LEAST_PAGES_ON_NODE
from report.configuration_report import size_text

REMOTE_LATENCY_MOST, REMOTE_BANDWIDTH_LEAST = 2.5, 0.3
SETS_OVER_CACHES = 4

NUMA_REFERENCE = (f"remote latency under {REMOTE_LATENCY_MOST} times local and remote read "
                  f"bandwidth over {REMOTE_BANDWIDTH_LEAST} of local (two-socket servers give "
                  f"about 1.5 to 2 times and a half to three quarters); every cell's pages on "
                  f"its node")
TRANSLATION_REFERENCE = "a page walk costing less than the memory load it precedes"
SETS_REFERENCE = (f"STREAM's rule: every set of a memory row {SETS_OVER_CACHES} times the "
                  f"L3 of the whole machine or more")

# (row key, what it times, least and most ns of published core-to-core measurements).
HAND_OFF_RANGES = (
    ("hand_off_same_l3", "Pellicot's hand-off within an L3 group", 15, 80),
    ("hand_off_other_l3", "Pellicot's hand-off to the next L3 group", 50, 150),
    ("matrix_within_l3", "Tesselot's median pair within an L3 group", 15, 80),
    ("matrix_across_l3", "Tesselot's median pair across L3 groups", 50, 150),
    ("matrix_across_packages", "Tesselot's median pair across packages", 100, 250),
)
HAND_OFF_REFERENCE = ("published core-to-core measurements: about 15 to 80 ns within an L3 "
                      "group, 50 to 150 ns across groups of a package, 100 to 250 ns across sockets")


def numa_balance(run):
    check, anchor = "numa_balance", "numa-nodes"
    runs = section(run, "numa_matrix", list)
    if not runs:
        return verdict(check, UNKNOWN, "Meridel did not run, so no NUMA cell was measured.",
                       NUMA_REFERENCE, anchor, "measure with --numa")
    cells = [cell for each in runs if isinstance(each, dict)
             for cell in section(each, "cells", list) or [] if isinstance(cell, dict)]
    misplaced = sorted({(cell.get("processor_node"), cell.get("memory_node")) for cell in cells
                        if isinstance(cell.get("pages_on_node"), (int, float))
                        and cell["pages_on_node"] < LEAST_PAGES_ON_NODE}, key=str)
    balancing = field(run, "machine", "numa", "balancing")
    balancing_text = {None: "automatic NUMA balancing is not recorded", 0: "automatic NUMA balancing is off"}.get(
        balancing, "automatic NUMA balancing is on (/proc/sys/kernel/numa_balancing)")
    if misplaced:
        named = listed(f"processor node {p} on memory node {m}" for p, m in misplaced[:3])
        return verdict(check, PROBLEM, f"Less than {LEAST_PAGES_ON_NODE:.0%} of a region's pages "
                       f"were on their node in the cells of {named}; {balancing_text}.",
                       NUMA_REFERENCE, anchor, "measure without a memory policy (numactl, a "
                       "cpuset's mems), with numa_balancing off, and with room on every node")
    local, remote = median_of(run, "numa_latency_local"), median_of(run, "numa_latency_remote")
    local_read = median_of(run, "numa_read_bandwidth_local")
    remote_read = median_of(run, "numa_read_bandwidth_remote")
    if local is None or remote is None:
        return verdict(check, UNKNOWN, f"No remote cell was measured (one NUMA node); "
                       f"{balancing_text}.", NUMA_REFERENCE, anchor,
                       "a machine of two NUMA nodes or more")
    findings = [f"remote latency is {remote / local:.2f} times local ({remote:.1f} against "
                f"{local:.1f} ns)"]
    looks = remote / local > REMOTE_LATENCY_MOST
    if local_read and remote_read:
        findings.append(f"remote read bandwidth {remote_read / local_read:.2f} of local")
        looks |= remote_read / local_read < REMOTE_BANDWIDTH_LEAST
    findings.append(balancing_text)
    finding = sentence(findings)
    if looks or balancing not in (None, 0):
        return verdict(check, LOOK, finding, NUMA_REFERENCE, anchor,
                       "check the links between the sockets (the firmware's UPI or xGMI "
                       "settings), and turn numa_balancing off (sysctl kernel.numa_balancing=0) "
                       "for measuring")
    return verdict(check, OK, finding, NUMA_REFERENCE, anchor)


def address_translation(run):
    check, anchor = "address_translation", "address-translation"
    walk = median_of(run, "memory_address_translation", positive=False)
    load = median_of(run, "memory_latency_memory")
    if walk is None or load is None:
        return verdict(check, UNKNOWN, "Cascane's address translation or memory row was not "
                       "measured.", TRANSLATION_REFERENCE, anchor, "measure with Cascane")
    machine = section(run, "machine") or {}
    thp = field(machine, "huge_pages", "thp_enabled") or machine.get("transparent_huge_pages")
    sizes = section(section(machine, "huge_pages"), "sizes", list) or []
    reserved = sum(size.get("total") or 0 for size in sizes if isinstance(size, dict)
                   and type(size.get("total")) is int)
    pages = (f"transparent huge pages {thp!r}" if isinstance(thp, str) else
             "the transparent huge pages setting is not recorded")
    pages += f", {plural(reserved, 'huge page')} reserved" if sizes else ""
    finding = (f"A page walk costs {walk:.1f} ns against the memory load's {load:.1f} ns; "
               f"{pages}.")
    if walk > load:
        return verdict(check, LOOK, finding + f" Huge pages would save about {walk:.0f} ns per "
                       f"random load over large sets.", TRANSLATION_REFERENCE, anchor,
                       "give the program huge pages (transparent huge pages 'always', or "
                       "reserved ones; --pages both measures them)")
    return verdict(check, OK, finding, TRANSLATION_REFERENCE, anchor)


def working_sets(run):
    check, anchor = "working_sets", "working-sets"
    machine = section(run, "machine") or {}
    groups = machine.get("l3_groups")
    level3 = next((size for key in ("bandwidth_by_size", "working_set")
                   for size in [field(run, key, "cache_bytes", "l3")]
                   if type(size) is int and size > 0), None)
    sets = largest_sets(run)
    if not sets:
        return verdict(check, UNKNOWN, "No program with a memory set of its own ran (Cascane, "
                       "Ravelin or Meridel).", SETS_REFERENCE, anchor, "measure with Cascane or Ravelin")
    if level3 is None or type(groups) is not int or groups < 1:
        return verdict(check, UNKNOWN, "The L3's size or the L3 groups of the machine are not "
                       "recorded.", SETS_REFERENCE, anchor, "a system that shows its caches")
    total = level3 * groups
    shown = [f"{name} {size_text(size)} ({size / total:.1f} x)" for name, size in sets]
    finding = (f"The largest sets against the L3 total of {size_text(total)} "
               f"({groups} x {size_text(level3)}): {listed(shown)}.")
    small = [name for name, size in sets if size < SETS_OVER_CACHES * total]
    if small:
        return verdict(check, PROBLEM, finding + f" {listed(small)}'s memory rows would be "
                       f"cache rows.", SETS_REFERENCE, anchor,
                       f"give {listed(small)} sets of {size_text(SETS_OVER_CACHES * total)} or more")
    return verdict(check, OK, finding, SETS_REFERENCE, anchor)


def largest_sets(run):
    """[(program, its largest set in bytes over all its workers)]."""
    found = []
    cascane = [point.get("bytes") for points in (section(section(run, "working_set"), "runs", list) or [])
               if isinstance(points, list) for point in points if isinstance(point, dict)]
    if cascane := [size for size in cascane if type(size) is int]:
        found.append(("Cascane", max(cascane)))
    ravelin = [point.get("bytes_per_worker") * point.get("workers")
               for points in (section(section(run, "bandwidth_by_size"), "runs", list) or [])
               if isinstance(points, list) for point in points if isinstance(point, dict)
               and type(point.get("bytes_per_worker")) is int and type(point.get("workers")) is int]
    if ravelin:
        found.append(("Ravelin", max(ravelin)))
    meridel = [int(arguments[arguments.index("--latency-bytes") + 1])
               for each in section(run, "numa_matrix", list) or [] if isinstance(each, dict)
               for arguments in [section(each, "arguments", list) or []]
               if "--latency-bytes" in arguments[:-1]
               and str(arguments[arguments.index("--latency-bytes") + 1]).isdigit()]
    if meridel:
        found.append(("Meridel", max(meridel)))
    return found


def hand_offs(run):
    check, anchor = "hand_offs", "hand-offs"
    shown, outside, bimodal = [], [], []
    for key, what, least, most in HAND_OFF_RANGES:
        measurement = row(run, key)
        if measurement is None:
            continue
        value = measurement.summary.median
        if least <= value <= most:
            shown.append(f"{what} {value:.1f} ns")
        else:
            shown.append(f"{what} {value:.1f} ns, outside the published {least} to {most} ns")
            outside.append(what)
        if is_bimodal(values_of(measurement)):
            bimodal.append(what)
    pairs = bimodal_pairs(run)
    if not shown:
        return verdict(check, UNKNOWN, "No hand-off was measured on this topology.",
                       HAND_OFF_REFERENCE, anchor, "a machine of two cores or more sharing an L3")
    finding = f"{sentence(shown)}"
    if bimodal:
        finding += f" Bimodal across runs: {listed(bimodal)}."
    if pairs:
        finding += f" {pairs}"
    if outside or bimodal or pairs:
        return verdict(check, LOOK, finding, HAND_OFF_REFERENCE, anchor,
                       "on a virtual machine, pin its virtual processors to host cores; "
                       "elsewhere see frequency and quiet_machine")
    return verdict(check, OK, finding, HAND_OFF_REFERENCE, anchor)


def bimodal_pairs(run):
    """What Tesselot's pairs within one L3 group say where they fall into two groups."""
    pairs = section(section(run, "matrix"), "pairs", list) or []
    within = [pair["median_ns"] for pair in pairs if isinstance(pair, dict)
              and pair.get("first_l3_group") == pair.get("second_l3_group")
              and isinstance(pair.get("median_ns"), (int, float))]
    if not is_bimodal(within):
        return None
    low = sorted(within)[0]
    high = sorted(within)[-1]
    return (f"Tesselot's {len(within)} pairs within an L3 group fall into two groups "
            f"({low:.0f} to {high:.0f} ns).")
