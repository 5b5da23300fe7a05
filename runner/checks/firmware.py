"""The check of Meridel's cells against the figures the firmware publishes for them
(ACPI HMAT, the machine record's `numa.access`): the cells the NUMA section shows
beside the firmware's figures, each worth a look where the two lie far apart, either
way. Slower than the firmware says points at the memory or the links; faster, at the
firmware's table, which the kernel's memory tiers follow."""
from checks.verdict import LOOK, OK, UNKNOWN, Unreadable, field, listed, plural, verdict
from programs import meridel_firmware, meridel_heatmap
from results.numa_access import check_firmware_numa

# How far apart a cell's figure and the firmware's may lie, as the larger over the
# smaller: a load's latency within half as much again, read bandwidth within twice
# (sustained reads reach 60 to 80% of a node's peak, which is what firmware gives).
LATENCY_APART, BANDWIDTH_APART = 1.5, 2.0
# The fields of a saved cell the check reads, and their kinds; the bandwidth is
# `read_mib_s` in cells saved before Meridel printed its traffic.
CELL_FIELDS = {"processor_node": (int,), "memory_node": (int,), "latency_ns": (int, float),
               "pages_on_node": (int, float)}
BANDWIDTH_FIELDS = ("bandwidth_mib_s", "read_mib_s")
# Cells named in a finding; the count says how many more.
NAMED_CELLS = 4

FIRMWARE_REFERENCE = (f"each cell the firmware describes (HMAT, from the memory node's nearest "
                      f"initiators) within {LATENCY_APART} times the firmware's read latency and "
                      f"{BANDWIDTH_APART:g} times its read bandwidth, either way")


def numa_firmware(run):
    check, anchor = "numa_firmware", "the-firmwares-figures"
    access = field(run, "machine", "numa", "access")
    try:
        check_firmware_numa(access)
    except ValueError as reason:
        raise Unreadable(str(reason)) from None
    matrix = readable_matrix(run)
    if matrix is None:
        return verdict(check, UNKNOWN, "Meridel did not run, so no NUMA cell was measured.",
                       FIRMWARE_REFERENCE, anchor, "measure with --numa")
    if not access:
        return verdict(check, UNKNOWN, "The firmware publishes no latency or bandwidth of the "
                       "memory nodes (no ACPI HMAT, or a system that does not show it).",
                       FIRMWARE_REFERENCE, anchor, "a machine whose firmware publishes an HMAT "
                       "(on some servers a firmware setting)")
    cells = [(p, m, values) for p, m, values in meridel_firmware.pairs(matrix, run["machine"])
             if ratio(values[0], values[1]) is not None or ratio(values[2], values[3]) is not None]
    placed = [(p, m, values) for p, m, values in cells if not meridel_heatmap.is_misplaced(matrix[2][p, m])]
    misplaced = len(cells) - len(placed)
    left_out = (f" Left out: {plural(misplaced, 'cell')} whose pages were not on "
                f"{'its' if misplaced == 1 else 'their'} node." if misplaced else "")
    if not placed:
        return verdict(check, UNKNOWN, f"No cell the firmware gives a read figure for was measured "
                       f"from its initiators.{left_out}", FIRMWARE_REFERENCE, anchor,
                       "measure with --numa from the nodes the firmware names as each memory node's initiators")
    apart = [(p, m, gaps) for p, m, values in placed if (gaps := gaps_of(values))]
    if apart:
        named = [f"processor node {p} on memory node {m}: {listed(gaps)}" for p, m, gaps in apart[:NAMED_CELLS]]
        finding = (f"Of the {plural(len(placed), 'cell')} the firmware describes, {len(apart)} "
                   f"{'lies' if len(apart) == 1 else 'lie'} far from its figures: "
                   + "; ".join(named) + more_cells(apart) + "." + left_out)
        return verdict(check, LOOK, finding, FIRMWARE_REFERENCE, anchor,
                       "where a cell is slower than the firmware says, see numa_balance, memory_channels, "
                       "memory_speed and quiet_machine for that node; where faster, the firmware's HMAT "
                       "is off (its vendor's firmware update)")
    shown = [f"processor node {p} on memory node {m} ({listed(beside(values))})" for p, m, values in placed[:NAMED_CELLS]]
    return verdict(check, OK, f"The {plural(len(placed), 'cell')} the firmware describes "
                   f"{'lies' if len(placed) == 1 else 'lie'} near its figures: " + ", ".join(shown)
                   + more_cells(placed) + "." + left_out, FIRMWARE_REFERENCE, anchor)


def more_cells(cells):
    return f" and {plural(len(cells) - NAMED_CELLS, 'cell')} more" if len(cells) > NAMED_CELLS else ""


def readable_matrix(run):
    """Meridel's matrix of small pages, else of huge ones (meridel_heatmap.matrix_of), or
    None where Meridel did not run; raises Unreadable for cells that are not as the
    tool saves them."""
    records = run.get("numa_matrix")
    if not records:
        return None
    if not (isinstance(records, list) and all(readable_record(record) for record in records)):
        raise Unreadable("Meridel's saved cells are not as the tool writes them")
    return meridel_heatmap.matrix_of(run) or meridel_heatmap.matrix_of(run, "huge")


def readable_record(record):
    """Whether one saved Meridel run names its pages and holds cells, each of whole node
    numbers and figures."""
    if not isinstance(record, dict) or not isinstance(record.get("pages", "small"), str):
        return False
    cells = record.get("cells")
    return isinstance(cells, list) and bool(cells) and all(
        isinstance(cell, dict) and all(type(cell.get(name)) in kinds for name, kinds in CELL_FIELDS.items())
        and any(type(cell.get(name)) in (int, float) for name in BANDWIDTH_FIELDS) for cell in cells)


def ratio(measured, firmware):
    return None if measured is None or firmware is None or measured <= 0 or firmware <= 0 else measured / firmware


def gaps_of(values):
    """What of a cell's [measured ns, firmware ns, measured MiB/s, firmware MiB/s] lies
    too far from the firmware's, as text; [] where nothing does."""
    latency, firmware_latency, bandwidth, firmware_bandwidth = values
    gaps = []
    times = ratio(latency, firmware_latency)
    if times is not None and not 1 / LATENCY_APART <= times <= LATENCY_APART:
        gaps.append(f"latency {latency:.1f} ns against the firmware's {firmware_latency:.0f} ns ({times:.2f} x)")
    times = ratio(bandwidth, firmware_bandwidth)
    if times is not None and not 1 / BANDWIDTH_APART <= times <= BANDWIDTH_APART:
        gaps.append(f"read bandwidth {bandwidth:.0f} MiB/s against the firmware's "
                    f"{firmware_bandwidth:.0f} MiB/s ({times:.2f} x)")
    return gaps


def beside(values):
    """A cell's figures beside the firmware's, those it can be held against."""
    latency, firmware_latency, bandwidth, firmware_bandwidth = values
    shown = []
    if ratio(latency, firmware_latency) is not None:
        shown.append(f"{latency:.1f} against {firmware_latency:.0f} ns")
    if ratio(bandwidth, firmware_bandwidth) is not None:
        shown.append(f"{bandwidth:.0f} against {firmware_bandwidth:.0f} MiB/s")
    return shown
