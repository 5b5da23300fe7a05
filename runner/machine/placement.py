"""Which processors k workers are given, in which order, from the Linux sysfs
topology: a program that starts one worker per processor its affinity allows runs k
workers on those processors when its affinity is restricted to them.
"""
import os
from dataclasses import dataclass

from machine import description

ORDERS = ("spread", "packed")


@dataclass(frozen=True)
class Place:
    """Where a processor sits, each index counted among the processors in use and in
    the order of each part's lowest processor number."""
    package: int
    l3_group: int  # within its package
    core: int  # within its L3 group
    thread: int  # within its core


def processor_places(processors, root="/sys/devices/system"):
    """{processor: Place} for the given processors. A processor that sysfs shows no L3
    for shares one group with the rest of its package; one without a core list is a
    core of its own."""
    processors = set(processors)
    package_ranks, group_ranks, core_ranks, places = {}, {}, {}, {}
    for processor in sorted(processors):
        package, siblings, sharers = description.processor_sysfs(root, processor)
        package = package or "0"
        core = frozenset((siblings or set()) & processors | {processor})
        group = frozenset(sharers & processors) if sharers else package
        # Processors come in ascending order, so each part is ranked by its lowest one.
        package_rank = package_ranks.setdefault(package, len(package_ranks))
        groups = group_ranks.setdefault(package, {})
        cores = core_ranks.setdefault((package, group), {})
        places[processor] = Place(package_rank, groups.setdefault(group, len(groups)),
                                  cores.setdefault(core, len(cores)), sorted(core).index(processor))
    return places


def processor_order(order, processors, root="/sys/devices/system"):
    """The processors in the order workers are added to them.

    spread: round-robin over the packages, then the L3 groups, then the cores, and
    SMT threads last, so that k workers reach as many memory paths as they can.
    packed: one L3 group filled (a thread on each core, then their SMT siblings)
    before the next, so that the curve shows what one group can draw."""
    places = processor_places(processors, root)
    if order == "spread":
        def key(p):
            return places[p].thread, places[p].core, places[p].l3_group, places[p].package, p
    else:
        def key(p):
            return places[p].package, places[p].l3_group, places[p].thread, places[p].core, p
    return sorted(places, key=key)


def worker_counts(available):
    """1, 2, 4, 8, ... below the number of processors, then that number itself."""
    counts, count = [], 1
    while count < available:
        counts.append(count)
        count *= 2
    return counts + [available]


def sweep(order, root="/sys/devices/system"):
    """[(workers, the processors they run on)] over the processors this tool may run
    on, in ascending worker count."""
    ordered = processor_order(order, os.sched_getaffinity(0), root)
    return [(count, sorted(ordered[:count])) for count in worker_counts(len(ordered))]

