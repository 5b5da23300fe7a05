"""The memory slots and modules of a saved run's machine record, read for the checks:
every slot the firmware lists (`memory_slots`, with `memory_slot_count`), else, for a
run saved before slots were kept, the populated modules alone (`memory_modules`)."""
from checks.verdict import (LEAST_MTS, MOST_MODULE_BYTES, MOST_MTS, MOST_SLOTS, Unreadable, listed,
                            plural, shown, whole)

NOT_LISTED = "the record lists no memory modules"
TO_LIST = ("on Linux, run the tool as root with dmidecode installed (apt-get install "
           "dmidecode); on Windows WMI lists them; a run saved by an older tool lacks them")


def made_up_by_a_hypervisor(machine):
    """Raises Unreadable on a virtual machine, whose memory modules and slots are its
    hypervisor's making, not its host's."""
    if machine.get("hypervisor") is not None:
        raise Unreadable(f"on a virtual machine ({shown(machine['hypervisor'])}) the memory "
                         f"modules the firmware lists are the hypervisor's making, not the "
                         f"host's", "measure the host itself")


def slots(machine):
    """(every slot, whether the listing holds the empty ones too), or (None, None) where
    the record has no slots; raises Unreadable for a listing no firmware gives."""
    made_up_by_a_hypervisor(machine)
    listing = machine.get("memory_slots")
    if listing is None:
        return None, None
    if not isinstance(listing, list):
        raise Unreadable(f"the record's memory slots are {shown(listing)}, not a list")
    if len(listing) > MOST_SLOTS:
        raise Unreadable(f"the record lists {len(listing)} memory slots, more than the "
                         f"{MOST_SLOTS} of the largest boards")
    for index, slot in enumerate(listing):
        if not isinstance(slot, dict) or not (slot.get("module") is None or isinstance(slot["module"], dict)):
            raise Unreadable(f"memory slot {index} is {shown(slot)}, not a slot")
        whole(slot.get("socket"), 0, MOST_SLOTS, f"slot {name(slot, index)}'s socket")
        if slot.get("channel") is not None and not isinstance(slot["channel"], str):
            raise Unreadable(f"slot {name(slot, index)}'s channel is {shown(slot['channel'])}")
    count = whole(machine.get("memory_slot_count"), 0, MOST_SLOTS, "the record's count of memory slots")
    return listing, count == len(listing)


def name(slot, index):
    locator = slot.get("locator")
    return locator if isinstance(locator, str) and locator else f"number {index}"


def modules(machine):
    """[(where, module)] of the populated slots, or of `memory_modules` for a run
    saved without slots; None where the record lists none."""
    listing, _ = slots(machine)
    if listing is not None:
        return [(name(slot, index), slot["module"]) for index, slot in enumerate(listing)
                if slot["module"] is not None]
    old = machine.get("memory_modules")
    if old is None:
        return None
    if not isinstance(old, list) or len(old) > MOST_SLOTS or not all(isinstance(m, dict) for m in old):
        raise Unreadable(f"the record's memory modules are {shown(old)}, not a list of modules")
    return [(name(module, index), module) for index, module in enumerate(old)]


def speeds(where, module):
    """(rated, configured) MT/s of a module, each None where the firmware gives none."""
    return (whole(module.get("speed_mts"), LEAST_MTS, MOST_MTS, f"module {where}'s rated speed in MT/s"),
            whole(module.get("configured_speed_mts"), LEAST_MTS, MOST_MTS,
                  f"module {where}'s configured speed in MT/s"))


def size(where, module):
    return whole(module.get("size_bytes"), 1, MOST_MODULE_BYTES, f"module {where}'s size in bytes")


def channels(listing):
    """{socket: {channel: modules in it}} of slots that all name their channel, or
    raises Unreadable naming those that do not."""
    unnamed = [name(slot, index) for index, slot in enumerate(listing) if not slot.get("channel")]
    if unnamed:
        raise Unreadable(f"the firmware's slot names ({listed(unnamed[:3])}"
                         f"{' ...' if len(unnamed) > 3 else ''}) do not say which channel "
                         f"{'it is' if len(unnamed) == 1 else 'they are'} on",
                         "a board whose slot names give the channel (dmidecode's Locator and "
                         "Bank Locator)")
    if len({slot.get("socket") is None for slot in listing}) > 1:
        raise Unreadable("the slot names give the socket of some slots only")
    by_socket = {}
    for slot in listing:
        held = by_socket.setdefault(slot.get("socket"), {})
        held[slot["channel"]] = held.get(slot["channel"], 0) + (slot["module"] is not None)
    return by_socket


def socket_name(socket):
    return "the board" if socket is None else f"socket {socket}"


def modules_text(count):
    return plural(count, "module")
