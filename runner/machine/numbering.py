"""The programs' numbering of logical processors laid over Linux's, in one place.

The programs number processors as Windows does (the threads of a core next to each
other, then cores, L3 groups, nodes and packages in order; `description.programs_order`
makes it as the platform layer does). Linux numbers a core's second thread a core
count after its first and leaves gaps where processors are offline. What sysfs, /proc
and the affinity speak of is Linux's number, and the machine record keeps it; what the
tool hands a program (`--processor`, `--latency-processor`) and the processors a program
pins to are the programs' numbers. Every turn from one to the other goes through here.
On Windows, and where sysfs cannot be read, the two are the same.
"""
import os
import sys

from machine import description

ON_LINUX = sys.platform.startswith("linux")
SYSTEM_ROOT = "/sys/devices/system"


def linux_order():
    """Linux's number of each processor, indexed by the programs' number; None where
    the numbers are the same (Windows, or no online processor readable in sysfs)."""
    if not ON_LINUX:
        return None
    order = [place.linux_number for place in description.programs_order(description.linux_places(SYSTEM_ROOT))]
    return order or None


def linux_numbers(processors):
    """{the programs' number: Linux's} of `processors`; a number past the machine's
    stays itself."""
    order = linux_order()
    if order is None:
        return {processor: processor for processor in processors}
    return {processor: order[processor] if processor < len(order) else processor for processor in processors}


def programs_numbers(processors):
    """{Linux's number: the programs'} of `processors`; one sysfs does not show as
    online stays itself."""
    order = linux_order()
    if order is None:
        return {processor: processor for processor in processors}
    of_linux = {linux: index for index, linux in enumerate(order)}
    return {processor: of_linux.get(processor, processor) for processor in processors}


def programs_number(linux_processor):
    """The programs' number of one Linux processor."""
    return programs_numbers([linux_processor])[linux_processor]


def usable_processors():
    """The programs' numbers of every processor a program started by the tool may run
    on, in order, for a program that pins a thread to each."""
    if hasattr(os, "sched_getaffinity"):
        return sorted(programs_numbers(os.sched_getaffinity(0)).values())
    return list(range(os.cpu_count() or 1))


def first_usable(machine):
    """The programs' number of the machine record's first usable processor (Linux's
    number; 0 where the record lacks it), the one a program runs a single thread on."""
    return programs_number(machine.get("first_usable_processor") or 0)
