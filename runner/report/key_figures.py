"""The few figures a reader looks at first: the memory's read bandwidth and its share
of the peak, its latency, the hand-offs and the NUMA cells, each with the way that is
better, for every run shown."""
import html

from report import peak
from results import measurements

# (row key, what it is); the first of a group that was measured stands for it.
KEY_ROWS = (
    (("bandwidth_memory_read", "read_bandwidth"), "Memory read bandwidth"),
    (("memory_latency_memory",), "Memory latency"),
    (("hand_off_same_l3",), "Hand-off within an L3 group"),
    (("hand_off_other_l3",), "Hand-off to the next L3 group"),
    (("numa_latency_local",), "NUMA latency, local"),
    (("numa_latency_remote",), "NUMA latency, remote"),
    (("memory_address_translation",), "Address translation, per load"),
)


def measured(run, keys):
    for key in keys:
        for measurement in run.get("measurements", []):
            if measurement.key == key and measurement.summary.count:
                return measurement
    return None


def figure_text(run, measurement, programs):
    median, unit = measurement.summary.median, measurement.unit
    if unit != "MiB/s":
        return f"{median:.1f} {unit}"
    text = f"{median * measurements.MIB_PER_S_TO_GB_PER_S:.1f} GB/s"
    reckoned = peak.theoretical_peak(run.get("machine") or {})
    if reckoned is not None and peak.is_memory_bandwidth(measurement.key, programs):
        text += f" ({median * 2**20 / reckoned[0]:.0%} of the peak)"
    return text


def key_figures_html(runs, labels, programs):
    """A row per key figure any run measured, a column per run; None where none did.
    `programs` are the records of the suite's programs, which say which rows are
    bandwidths of the memory."""
    rows = []
    for keys, name in KEY_ROWS:
        found = [measured(run, keys) for run in runs]
        if not any(found):
            continue
        better = next(m.better for m in found if m)
        rows.append(f"<tr><td>{html.escape(name)}</td>"
                    + "".join(f'<td class="number">{html.escape(figure_text(run, m, programs) if m else "-")}</td>'
                              for run, m in zip(runs, found))
                    + f"<td>{html.escape(better)} is better</td></tr>")
    if not rows:
        return None
    header = ("<tr><th>Figure</th>" + "".join(f"<th>{html.escape(label)}</th>" for label in labels)
              + "<th></th></tr>")
    return '<table class="key-figures">\n' + header + "\n" + "\n".join(rows) + "\n</table>\n"
