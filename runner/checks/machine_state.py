"""The checks of the state the machine was measured in: its clocks, its other work,
and whether it is a virtual machine."""
from checks.measured import bimodal_pairs, HAND_OFF_RANGES
from checks.verdict import (LOOK, OK, PROBLEM, UNKNOWN, field, is_bimodal, listed, plural,
                            row, section, sentence, values_of, verdict)
from results import measurements
from results.measurements import Measurement

CLOCK_CHANGE = 0.10
BUSY_SHARE = 0.10

FREQUENCY_REFERENCE = (f"the 'performance' governor, and each processor's clock within "
                       f"{CLOCK_CHANGE:.0%} from before a run to after it")
QUIET_REFERENCE = "no row disturbed by other work, none unstable"
VM_REFERENCE = "a machine of its own: a guest's figures include what its host shares"


def frequency(run):
    check, anchor = "frequency", "frequency"
    machine = section(run, "machine") or {}
    governor = field(machine, "frequency", "governor")
    governor = governor if isinstance(governor, str) else None
    read, changed = 0, []
    for each in section(run, "runs", list) or []:
        for watched in section(each, "watched", list) or []:
            before, after = (watched.get(field) if isinstance(watched, dict) else None
                             for field in ("frequency_khz_before", "frequency_khz_after"))
            if type(before) is int and type(after) is int and before > 0 and after > 0:
                read += 1
                if abs(after - before) > CLOCK_CHANGE * before:
                    changed.append(f"{each.get('program')}'s processor {watched.get('processor')} "
                                   f"({before // 1000} to {after // 1000} MHz)")
    if governor is None and not read:
        return verdict(check, UNKNOWN, "Neither the frequency governor nor any clock is recorded.",
                       FREQUENCY_REFERENCE, anchor, "on Linux, cpufreq shows both")
    findings = [f"the governor is {governor!r}" if governor else "the governor is not recorded"]
    findings.append(f"{plural(len(changed), 'clock')} of {read} read changed by more than "
                    f"{CLOCK_CHANGE:.0%} during a run" + (f": {listed(changed[:3])}"
                                                          f"{' ...' if len(changed) > 3 else ''}"
                                                          if changed else "")
                    if read else "no clock was read before and after the runs")
    finding = sentence(findings)
    if (governor and governor != "performance") or changed:
        return verdict(check, LOOK, finding, FREQUENCY_REFERENCE, anchor,
                       "set the performance governor for measuring (cpupower frequency-set -g "
                       "performance) and keep the machine cool and otherwise idle")
    return verdict(check, OK, finding, FREQUENCY_REFERENCE, anchor)


def quiet_machine(run):
    check, anchor = "quiet_machine", "noise"
    rows = [m for m in section(run, "measurements", (list, tuple)) or [] if isinstance(m, Measurement)]
    disturbed = [m for m in rows if measurements.disturbed_runs(m)]
    unstable = [m for m in rows if measurements.is_unstable(m)]
    load = field(run, "load_average", "start")
    processes = sorted({entry.get("process") for entry in
                        section(section(run, "busy_before_measuring"), "processors", list) or []
                        if isinstance(entry, dict) and isinstance(entry.get("process"), str)
                        and isinstance(entry.get("other_work"), (int, float))
                        and entry["other_work"] > BUSY_SHARE})
    findings = [f"{plural(len(disturbed), 'row')} disturbed by other work"
                + (f" ({listed(processes)})" if processes else "") if disturbed else
                "no row was disturbed by other work",
                f"{plural(len(unstable), 'row')} unstable" if unstable else
                "none was unstable" if disturbed else "none spread widely"]
    if isinstance(load, (int, float)):
        findings.append(f"load average {load:.2f} at the start")
    finding = sentence(findings)
    if disturbed:
        return verdict(check, PROBLEM, finding, QUIET_REFERENCE, anchor,
                       "measure again with the other work named stopped, on an otherwise idle machine")
    if unstable:
        return verdict(check, LOOK, finding + f" Unstable: {listed(m.name for m in unstable[:3])}"
                       f"{' ...' if len(unstable) > 3 else ''}.", QUIET_REFERENCE, anchor,
                       "read those rows as ranges; --repeat auto repeats until they settle")
    if not rows:
        return verdict(check, UNKNOWN, "No row was measured.", QUIET_REFERENCE, anchor)
    return verdict(check, OK, finding, QUIET_REFERENCE, anchor)


def virtual_machine(run):
    check, anchor = "virtual_machine", "virtual-machines"
    machine = section(run, "machine") or {}
    if "hypervisor" not in machine:
        return verdict(check, UNKNOWN, "The record does not say whether a hypervisor ran the "
                       "machine (saved before the configuration was recorded).", VM_REFERENCE,
                       anchor, "measure again with this tool")
    hypervisor = machine["hypervisor"]
    if hypervisor is None:
        return verdict(check, OK, "No hypervisor: the figures are the machine's own.",
                       VM_REFERENCE, anchor)
    seen = []
    bimodal = [what for key, what, _, _ in HAND_OFF_RANGES
               if (measurement := row(run, key)) is not None and is_bimodal(values_of(measurement))]
    if bimodal or bimodal_pairs(run):
        seen.append("the hand-offs were bimodal, as where virtual processors wander between "
                    "host cores")
    walk = row(run, "memory_address_translation", positive=False)
    load = row(run, "memory_latency_memory")
    if walk and load and walk.summary.median > load.summary.median:
        seen.append("page walks cost more than the loads, as nested walks do")
    warnings = [text for text in section(run, "warnings", list) or [] if isinstance(text, str)]
    if any("steal time" in text for text in warnings):
        seen.append("the host took processors away (steal time)")
    return verdict(check, LOOK, f"A virtual machine ({hypervisor if isinstance(hypervisor, str) else 'unnamed'}): "
                   f"the figures include the host's sharing"
                   + (f"; here {listed(seen)}." if seen else "; nothing here shows it as yet."),
                   VM_REFERENCE, anchor, "measure the host itself to judge its configuration")
