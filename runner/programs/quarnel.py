"""Quarnel, latency at a stride: the strides of a run (--strides) and each one's cycle
count, its output contract and checksum, a row per stride and the latency-against-
stride panel."""
import argparse
import math
import re

from programs import declarations, output
from programs.program import Step
from report import panels
from report.text import stride_text
from results import measurements
from results.checking import describe, expect, expect_count

DECLARATION = declarations.named("Quarnel")
UNIT = DECLARATION.unit("latency")

# About a second per stride; two minutes, so that only a run that hangs meets it.
TIMEOUT_SECONDS = 120
OUTPUT_LIMIT_BYTES = 1 << 20

ARGUMENT_MESSAGE = re.compile(
    r"Unexpected number of arguments: -?[0-9]+, two expected: offset and cycles count")

# Quarnel's region, in 32-bit words: a stride dividing it leaves no tail, and then
# the checksum line depends on the arguments alone.
REGION_WORDS = 1 << 26
LOADS_PER_CYCLE = 10
LOADS_PER_PASS = 16

# The default sweep: a cache line, four lines, a page, and strides far beyond the
# page. Each cycle count makes its walk take about a second on a current server
# processor (about 8, 60, 320, 200, 16 and 10 ns per load): the widest strides touch
# few distinct lines, which stay cached, and so are cheap again.
DEFAULT_STRIDES = {64: 10_000_000, 256: 2_000_000, 4096: 300_000, 65536: 500_000,
                   1 << 20: 5_000_000, 16 << 20: 10_000_000}

# Quarnel walks whole 32-bit words, from one word up to its whole 256 MiB region.
WORD_BYTES = 4
MIN_STRIDE, MAX_STRIDE = WORD_BYTES, 256 << 20


def cycles_for(stride):
    """A stride of the default sweep keeps its cycle count; another takes that of the
    nearest default stride, whose loads cost about as much."""
    nearest = min(DEFAULT_STRIDES, key=lambda default: abs(math.log2(default / stride)))
    return DEFAULT_STRIDES[nearest]


def parse_stride(text):
    match = re.fullmatch(r"([0-9]{1,10})\s*(B|K|KiB|M|MiB)?", text.strip(), re.IGNORECASE)
    if not match:
        raise argparse.ArgumentTypeError(f"{text!r} is not a stride such as 64, 4KiB or 16MiB")
    unit = (match.group(2) or "B").upper()[0]
    stride = int(match.group(1)) * {"B": 1, "K": 2**10, "M": 2**20}[unit]
    if not MIN_STRIDE <= stride <= MAX_STRIDE:
        raise argparse.ArgumentTypeError(
            f"stride {text!r} lies outside {MIN_STRIDE} B to {stride_text(MAX_STRIDE)}")
    if stride % WORD_BYTES:
        raise argparse.ArgumentTypeError(
            f"stride {text!r} is not a whole number of {WORD_BYTES}-byte words, which is "
            f"what Quarnel walks")
    return stride


def parse_strides(text):
    strides = [parse_stride(part) for part in text.split(",") if part.strip()]
    if not strides:
        raise argparse.ArgumentTypeError("no stride given")
    return sorted(set(strides))


def add_options(parser):
    parser.add_argument("--strides", metavar="LIST", type=parse_strides,
                        default=sorted(DEFAULT_STRIDES),
                        help="Quarnel strides, comma-separated, in bytes or with KiB/MiB, "
                             "multiples of 4 B from 4 B to 256 MiB "
                             "(default 64,256,4KiB,64KiB,1MiB,16MiB)")


# Quarnel OFFSET CYCLES: "%5.2f\n" ns per load, then "%d\n" the checksum.

LATENCY_LINE = re.compile(r" *[0-9]+\.[0-9]{2}")
CHECKSUM_LINE = re.compile(r"0|-?[1-9][0-9]*")


def expected_checksum(offset, cycles):
    """Quarnel's checksum line when the stride divides its region, else None: the
    chain then holds each index once, so the touch sum is fixed, and the walk's end
    follows from the number of loads."""
    stride = offset >> 2
    if stride < 1 or REGION_WORDS % stride:
        return None
    groups = REGION_WORDS // stride
    steps = LOADS_PER_CYCLE * cycles
    loads = LOADS_PER_PASS * ((steps + LOADS_PER_PASS - 1) // LOADS_PER_PASS)
    position = loads % REGION_WORDS
    final_index = (position % groups) * stride + position // groups
    touch_sum = REGION_WORDS * (REGION_WORDS - 1) // 2
    checksum = (touch_sum + final_index) % 2**32
    return checksum - 2**32 if checksum >= 2**31 else checksum


def parse_quarnel(stdout, end, offset, cycles):
    """The latency in ns per load; the checksum is checked where it can be predicted."""
    lines = output.split_lines(stdout, end)
    output.expect_line_count(lines, len(DECLARATION.lines), "the latency, then the checksum")
    latency, checksum = lines
    if not (LATENCY_LINE.fullmatch(latency) and "%5.2f" % float(latency) == latency):
        raise ValueError(f"its latency line {latency!r} is not a number of nanoseconds "
                         f"written as %5.2f")
    if not (CHECKSUM_LINE.fullmatch(checksum) and -2**31 <= int(checksum) < 2**31):
        raise ValueError(f"its checksum line {checksum!r} is not a 32-bit decimal integer")
    if output.figure(latency.strip(), "its latency") == 0:
        raise ValueError(f"its latency line {latency!r} is no time, and no load takes none")
    expected = expected_checksum(offset, cycles)
    if expected is not None and int(checksum) != expected:
        raise ValueError(f"its checksum {checksum} is not the {expected} that a complete "
                         f"walk of this stride and cycle count gives")
    return float(latency)


def known_failure(text):
    return "refused its number of arguments" if ARGUMENT_MESSAGE.fullmatch(text) else None


def latency_measurement(stride, cycles):
    return measurements.new_measurement(f"latency_{stride}", f"Latency, stride {stride_text(stride)}",
                                        UNIT, "lower", stride_bytes=stride, cycles=cycles)


def take_quarnel(run, step, state, row, warnings):
    stride, cycles = (int(argument) for argument in run.arguments)
    latency, error = output.read_run(
        run, lambda stdout, end: parse_quarnel(stdout, end, stride, cycles), known_failure)
    measurements.record(row(latency_measurement, stride, cycles), value=latency, error=error)
    return error


# The picture and the page.

def latency_series(result):
    points = [(m.detail("stride_bytes"), m.summary) for m in result.get("measurements", [])
              if m.detail("stride_bytes") is not None and m.summary.count]
    points.sort()
    return ([stride for stride, _ in points], [summary for _, summary in points])


def latency_panel(axes, runs, labels):
    strides_seen, highest = set(), 0
    for index, (run, label) in enumerate(zip(runs, labels)):
        strides, summaries = latency_series(run)
        if not strides:
            continue
        strides_seen.update(strides)
        highest = max([highest] + [s.max for s in summaries])
        colour, style = panels.run_style(index)
        axes.errorbar(strides, [s.median for s in summaries], yerr=panels.error_bars(summaries),
                      color=colour, linestyle=style, marker="o", capsize=4, label=label)
    axes.set_xscale("log", base=2)
    ticks = sorted(strides_seen)
    axes.set_xticks(ticks)
    axes.set_xticklabels([stride_text(stride) for stride in ticks])
    axes.minorticks_off()
    axes.margins(x=0.05)
    axes.set_xlabel("stride")
    axes.set_ylabel("latency per load (ns), median and min..max: lower is better")
    axes.set_title("Strided memory latency (Quarnel)")
    axes.grid(True, which="major", alpha=0.3)
    axes.set_ylim(0, highest * panels.TOP_MARGIN)
    axes.legend(loc="best", fontsize="small")


def check_row(measurement, where):
    if "stride_bytes" in measurement:
        expect_count(measurement, "stride_bytes", where, minimum=1)


def check_settings(settings):
    if "strides" not in settings:
        return
    for index, stride in enumerate(expect(settings, "strides", list, "settings")):
        if not isinstance(stride, dict):
            raise ValueError(f"settings.strides[{index}] is {describe(stride)}, not an object")
        expect_count(stride, "bytes", f"settings.strides[{index}]", minimum=1)


def settings_text(settings):
    strides = ", ".join(stride_text(stride["bytes"]) for stride in settings.get("strides", []))
    return f"strides {strides}" if strides else None


PROGRAM = declarations.program(
    DECLARATION, timeout_seconds=TIMEOUT_SECONDS,
    output_limit_bytes=OUTPUT_LIMIT_BYTES,
    add_options=add_options,
    settings=lambda options: {"strides": [{"bytes": stride, "cycles": cycles_for(stride)}
                                          for stride in options.strides]},
    start=lambda options, machine: options.strides,
    steps=lambda strides: [Step([stride, cycles_for(stride)]) for stride in strides],
    step_text=lambda step: f"Quarnel, latency at stride {stride_text(step.arguments[0])}",
    add_rows=lambda strides, row: [row(latency_measurement, stride, cycles_for(stride))
                                   for stride in strides],
    take=take_quarnel,
    check_settings=check_settings,
    check_row=check_row,
    row_points=lambda measurement: ([("stride", measurement["stride_bytes"])]
                                    if "stride_bytes" in measurement else []),
    row_place=lambda key: 0 if key.startswith("latency_") else None,
    settings_text=settings_text,
    panels=panels.panel_where(lambda run: bool(latency_series(run)[0]), latency_panel),
    picture_note="Latency against stride rises as the walk leaves each cache and falls "
                 "again at the widest strides, whose few distinct lines fit in the caches.")
