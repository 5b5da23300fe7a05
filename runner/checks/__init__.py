"""The checks of a saved run: does its configuration give the memory and interconnect
what they can do, and what to change? One table of small functions over the saved run
alone (none reads the live machine), so that they judge old runs too. Each gives a
verdict (checks.verdict) of level ok, look, problem or unknown, its finding with the
figures, the reference held against and its source, and what to try."""
from checks import firmware, machine_state, measured, memory
from checks.verdict import UNKNOWN, Unreadable, verdict

# (key, the check, the reference it holds figures against, where the docs explain it).
CHECKS = (
    ("memory_peak_share", memory.memory_peak_share, memory.PEAK_REFERENCE,
     "memory-bandwidth-and-its-peak"),
    ("memory_channels", memory.memory_channels, memory.CHANNELS_REFERENCE,
     "memory-channels-and-modules"),
    ("memory_speed", memory.memory_speed, memory.SPEED_REFERENCE, "memory-channels-and-modules"),
    ("memory_modules_matched", memory.memory_modules_matched, memory.MATCHED_REFERENCE,
     "memory-channels-and-modules"),
    ("numa_balance", measured.numa_balance, measured.NUMA_REFERENCE, "numa-nodes"),
    ("numa_firmware", firmware.numa_firmware, firmware.FIRMWARE_REFERENCE, "the-firmwares-figures"),
    ("address_translation", measured.address_translation, measured.TRANSLATION_REFERENCE,
     "address-translation"),
    ("frequency", machine_state.frequency, machine_state.FREQUENCY_REFERENCE, "frequency"),
    ("quiet_machine", machine_state.quiet_machine, machine_state.QUIET_REFERENCE, "noise"),
    ("working_sets", measured.working_sets, measured.SETS_REFERENCE, "working-sets"),
    ("virtual_machine", machine_state.virtual_machine, machine_state.VM_REFERENCE,
     "virtual-machines"),
    ("hand_offs", measured.hand_offs, measured.HAND_OFF_REFERENCE, "hand-offs"),
)


def judge(run):
    """The verdict of every check on the run, in the table's order."""
    return [judge_one(run, *entry) for entry in CHECKS]


def judge_one(run, check, function, reference, anchor):
    try:
        return function(run)
    except Unreadable as reason:
        text = str(reason)
        return verdict(check, UNKNOWN, text[0].upper() + text[1:] + ".", reference, anchor,
                       reason.to_try)
