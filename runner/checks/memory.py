"""The checks of the memory's configuration: the bandwidth against its peak, how the
channels are populated, the modules' speeds, and whether the modules match."""
from checks import slots as memory
from report.configuration_report import size_text
from checks.verdict import (LOOK, OK, PROBLEM, UNKNOWN, Unreadable, listed, median_of, plural,
                            section, sentence, verdict, whole)

BYTES_PER_TRANSFER = 8
# Ravelin's all-reads figure of every worker, else Torvane's Read.
READ_ROWS = (("bandwidth_memory_read", "Ravelin's memory all-reads bandwidth"),
             ("read_bandwidth", "Torvane's Read bandwidth"))
GOOD_SHARE, FAIR_SHARE = 0.6, 0.4
MIB = 2**20

PEAK_REFERENCE = (f"the theoretical peak, MT/s x {BYTES_PER_TRANSFER} bytes x populated "
                  f"channels at the slowest module's configured speed: {GOOD_SHARE:.0%} or more "
                  f"is usual for streaming reads, under {FAIR_SHARE:.0%} is not")
CHANNELS_REFERENCE = ("every channel of every socket holding the same modules: the memory "
                      "interleaves evenly over all channels only then")
SPEED_REFERENCE = "each module's rated speed (SMBIOS) against the speed it is configured at"
MATCHED_REFERENCE = ("modules alike in size, type and part number: unlike ones interleave "
                     "unevenly, part of the memory over fewer channels")


def machine_and_modules(run):
    """The run's machine record and its modules, [(where, module)], or None where the
    record lists none."""
    machine = section(run, "machine") or {}
    return machine, memory.modules(machine)


def none_listed(check, opening, reference, anchor):
    """The verdict of a check that reads the modules, where the record lists none."""
    return verdict(check, UNKNOWN, f"{opening}: {memory.NOT_LISTED}.", reference, anchor,
                   memory.TO_LIST)


def memory_peak_share(run):
    check, anchor = "memory_peak_share", "memory-bandwidth-and-its-peak"
    found = next(((key, name, median_of(run, key)) for key, name in READ_ROWS
                  if median_of(run, key) is not None), None)
    if found is None:
        return verdict(check, UNKNOWN, "No memory read bandwidth was measured (Ravelin's or "
                       "Torvane's).", PEAK_REFERENCE, anchor, "measure with Ravelin or Torvane")
    _, row_name, mib_s = found
    machine, modules = machine_and_modules(run)
    if not modules:
        return none_listed(check, "The peak is not known", PEAK_REFERENCE, anchor)
    channels = populated_channels(machine)
    if channels is None:
        return verdict(check, UNKNOWN, "The peak is not known: the record does not say how "
                       "many channels the modules populate.", PEAK_REFERENCE, anchor,
                       "a board whose slot names give the channel (dmidecode's Locator "
                       "and Bank Locator)")
    known = [(where, configured or rated, configured is None)
             for where, module in modules for rated, configured in [memory.speeds(where, module)]]
    missing = [where for where, speed, _ in known if speed is None]
    if missing:
        return verdict(check, UNKNOWN, f"The peak is not known: the firmware gives no speed "
                       f"for {listed(missing[:3])}.", PEAK_REFERENCE, anchor, memory.TO_LIST)
    speed = min(speed for _, speed, _ in known)
    rated_only = " (the rated speed; the firmware gives no configured one)" if all(
        rated for _, s, rated in known if s == speed) else ""
    peak = speed * 1e6 * BYTES_PER_TRANSFER * channels
    share = mib_s * MIB / peak
    finding = (f"{row_name} is {mib_s * MIB / 1e9:.1f} GB/s, {share:.0%} of the theoretical peak "
               f"of {peak / 1e9:.1f} GB/s ({speed} MT/s{rated_only} x {BYTES_PER_TRANSFER} bytes "
               f"x {plural(channels, 'channel')}).")
    if share > 1:
        return verdict(check, PROBLEM, finding + " Above the peak no memory reads: a fault of "
                       "the measurement (a buffer a cache holds, or a clock misread).",
                       PEAK_REFERENCE, anchor, "measure again on an idle machine; compare with "
                       "working_sets, whose sets must be far larger than the caches")
    if share >= GOOD_SHARE:
        return verdict(check, OK, finding, PEAK_REFERENCE, anchor)
    return verdict(check, LOOK if share >= FAIR_SHARE else PROBLEM, finding, PEAK_REFERENCE, anchor,
                   "see memory_channels and memory_speed for the configuration, quiet_machine "
                   "for other work; on a virtual machine the host shares the channels")


def populated_channels(machine):
    """The channels holding a module: counted over the slots where every slot names its
    channel, else the record's count."""
    listing, _ = memory.slots(machine)
    if listing is not None:
        try:
            by_socket = memory.channels([slot for slot in listing if slot["module"] is not None])
        except Unreadable:
            by_socket = None
        if by_socket:
            return sum(1 for held in by_socket.values() for count in held.values() if count)
    return whole(machine.get("memory_channels_populated"), 1, 1024, "the populated channels")


def memory_channels(run):
    check, anchor = "memory_channels", "memory-channels-and-modules"
    machine = section(run, "machine") or {}
    listing, complete = memory.slots(machine)
    if listing is None:
        return verdict(check, UNKNOWN, "The record lists no memory slots.", CHANNELS_REFERENCE, anchor, memory.TO_LIST)
    if not any(slot["module"] for slot in listing):
        return verdict(check, UNKNOWN, "The firmware lists no populated slot.", CHANNELS_REFERENCE,
                       anchor, memory.TO_LIST)
    by_socket = memory.channels(listing)
    populated = {socket: sum(1 for count in held.values() if count) for socket, held in by_socket.items()}
    problems = []
    for socket, held in sorted(by_socket.items(), key=lambda item: (item[0] is not None, item[0])):
        empty = sorted(channel for channel, count in held.items() if not count)
        doubled = sorted(channel for channel, count in held.items() if count >= 2)
        if complete and empty and doubled:
            problems.append(f"{memory.socket_name(socket)} has channel{'s' if len(empty) > 1 else ''} "
                            f"{listed(empty)} empty while {listed(doubled)} "
                            f"{'holds' if len(doubled) == 1 else 'hold'} two modules or more")
    if len(set(populated.values())) > 1:
        problems.append("; ".join(f"{memory.socket_name(socket)} has {plural(count, 'populated channel')}"
                                  for socket, count in sorted(populated.items())))
    counts = {count for held in by_socket.values() for count in held.values()
              if complete or count}
    shape = "; ".join(f"{memory.socket_name(socket)}: {held_text(held)}"
                      for socket, held in sorted(by_socket.items(),
                                                 key=lambda item: (item[0] is not None, item[0])))
    listing_text = (f"The firmware lists {plural(len(listing), 'slot')}; {shape}.") if complete else (
        f"The record lists {plural(len(listing), 'populated slot')} only "
        f"({shape}), not the channels of the empty ones.")
    to_try = ("populate every channel of every socket alike, one module a channel before any "
              "channel takes two (the board's manual gives the order)")
    if problems:
        return verdict(check, PROBLEM, listing_text + " " + sentence(problems),
                       CHANNELS_REFERENCE, anchor, to_try)
    if len(counts) > 1:
        return verdict(check, LOOK, listing_text + " The channels are populated unevenly.",
                       CHANNELS_REFERENCE, anchor, to_try)
    if not complete:
        return verdict(check, UNKNOWN, listing_text + " Whether a channel is empty cannot be told.",
                       CHANNELS_REFERENCE, anchor, "on Linux, dmidecode lists the empty slots too")
    return verdict(check, OK, listing_text + " Every channel of every socket holds the same.",
                   CHANNELS_REFERENCE, anchor)


def held_text(held):
    """"1 module in each of A, B, C, D, none in E, F" of {channel: modules}."""
    by_count = {}
    for channel, count in sorted(held.items()):
        by_count.setdefault(count, []).append(channel)
    return ", ".join(("none" if count == 0 else plural(count, "module"))
                     + (f" in each of {', '.join(channels)}" if len(channels) > 1 else f" in {channels[0]}")
                     for count, channels in sorted(by_count.items(), reverse=True))


def memory_speed(run):
    check, anchor = "memory_speed", "memory-channels-and-modules"
    machine, modules = machine_and_modules(run)
    if not modules:
        return none_listed(check, "No module's speed is known", SPEED_REFERENCE, anchor)
    speeds = [(where, *memory.speeds(where, module)) for where, module in modules]
    missing = [where for where, rated, configured in speeds if rated is None or configured is None]
    if missing:
        return verdict(check, UNKNOWN, f"The firmware gives no rated or no configured speed for "
                       f"{listed(missing[:3])}{' ...' if len(missing) > 3 else ''}.",
                       SPEED_REFERENCE, anchor, "a firmware that fills SMBIOS type 17's speeds")
    below = {}
    for where, rated, configured in speeds:
        if configured < rated:
            below.setdefault((rated, configured), []).append(where)
    findings = [f"{plural(len(places), 'module')} ({', '.join(places[:2])}{' ...' if len(places) > 2 else ''}) "
                f"run at {configured} MT/s, rated {rated} MT/s"
                for (rated, configured), places in sorted(below.items())]
    rated_speeds = sorted({rated for _, rated, _ in speeds})
    if len(rated_speeds) > 1:
        findings.append(f"the modules are rated at different speeds ({listed(f'{s} MT/s' for s in rated_speeds)}), "
                        f"and all run at the slowest's")
    if not findings:
        return verdict(check, OK, f"All {plural(len(speeds), 'module')} run at their rated "
                       f"{rated_speeds[0]} MT/s.", SPEED_REFERENCE, anchor)
    causes = "the processor's limit for this many modules, or a firmware setting"
    if two_per_channel(machine):
        causes = "two modules a channel (as here), " + causes
    return verdict(check, LOOK, sentence(findings), SPEED_REFERENCE, anchor,
                   f"the usual causes are {causes}; modules of one speed run at it where the "
                   f"board allows")


def two_per_channel(machine):
    try:
        listing, _ = memory.slots(machine)
        return listing is not None and any(
            count >= 2 for held in memory.channels(listing).values() for count in held.values())
    except Unreadable:
        return False


def memory_modules_matched(run):
    check, anchor = "memory_modules_matched", "memory-channels-and-modules"
    machine, modules = machine_and_modules(run)
    if not modules:
        return none_listed(check, "No module is known", MATCHED_REFERENCE, anchor)
    listing, _ = memory.slots(machine)
    socket_of = {}
    if listing is not None:
        socket_of = {memory.name(slot, index): slot.get("socket") for index, slot in enumerate(listing)}
    kinds, unnamed = {}, 0
    for where, module in modules:
        size = memory.size(where, module)
        kind = module.get("type") if isinstance(module.get("type"), str) else None
        part = module.get("part_number") if isinstance(module.get("part_number"), str) else None
        unnamed += part is None
        words = " ".join(word for word in (size_text(size), kind, part) if word)
        kinds.setdefault(socket_of.get(where), {}).setdefault(words, 0)
        kinds[socket_of.get(where)][words] += 1
    partial = (f" The firmware gives no part number for {plural(unnamed, 'module')}, so those "
               f"are held to their size and type only.") if unnamed else ""
    alike = {words for held in kinds.values() for words in held}
    shown = "; ".join((f"{memory.socket_name(socket)}: " if socket is not None else "")
                      + ", ".join(f"{count} x {words}" for words, count in held.items())
                      for socket, held in sorted(kinds.items(), key=lambda item: (item[0] is not None, item[0])))
    if len(alike) > 1:
        return verdict(check, LOOK, f"The modules differ: {shown}.{partial}", MATCHED_REFERENCE,
                       anchor, "fit modules of one size and part number on every channel")
    return verdict(check, OK, f"The modules are alike: {shown}.{partial}", MATCHED_REFERENCE, anchor)

