"""A run's configuration as people read it: the table header's lines, and the fields
that `compare` sets side by side, those known to move results first."""
from machine.configuration import NESTED_FIELDS

# The configuration fields of the machine record; a run saved before they were
# recorded lacks them, and is compared on the fields it has.
CONFIGURATION_FIELDS = ("hostname", "processor_id", "hypervisor", "smt_active", "frequency",
                        "numa", "memory_modules", "memory_channels_populated", "huge_pages",
                        "kernel_command_line", "build", "first_usable_processor")

# The fields that move results by tens of percent, in the order compare lists them.
FIELDS_THAT_MOVE_RESULTS = (
    "memory_modules", "memory_channels_populated", "numa.nodes_per_package", "smt_active",
    "frequency.governor", "huge_pages.sizes", "transparent_huge_pages", "huge_pages.thp_defrag",
    "hypervisor", "kernel_command_line")

# The kernel's THP setting was recorded before the configuration was.
RESTATED_FIELDS = {"huge_pages.thp_enabled"}


def plural(count, word):
    return word if count == 1 else word + "s"


def size_text(size):
    if size is None:
        return "unknown size"
    for unit, bytes_per in (("TiB", 2**40), ("GiB", 2**30), ("MiB", 2**20)):
        if size >= bytes_per and size % bytes_per == 0:
            return f"{size // bytes_per} {unit}"
    return f"{size / 2**30:.1f} GiB"


def module_text(module, with_maker):
    words = [size_text(module.get("size_bytes"))]
    if module.get("type"):
        words.append(module["type"])
    speed, rated = module.get("configured_speed_mts"), module.get("speed_mts")
    if speed or rated:
        words.append(f"at {speed or rated} MT/s")
        if speed and rated and rated != speed:
            words.append(f"(rated {rated})")
    if with_maker:
        words += [part for part in (module.get("manufacturer"), module.get("part_number")) if part]
    return " ".join(words)


def modules_text(modules, with_maker=False):
    """"8 x 32 GiB DDR5 at 4400 MT/s (rated 4800)", alike modules counted together."""
    if modules is None:
        return "unknown"
    if not modules:
        return "none listed by the firmware"
    counts = {}
    for module in modules:
        text = module_text(module, with_maker)
        counts[text] = counts.get(text, 0) + 1
    return " + ".join(f"{count} x {text}" for text, count in counts.items())


def switch(value):
    return "unknown" if value is None else ("on" if value else "off")


def header_lines(machine):
    """The table header's lines for memory, NUMA, SMT, the governor and a hypervisor."""
    memory = modules_text(machine.get("memory_modules"))
    if machine.get("memory_modules") is None:
        memory += " (on Linux dmidecode reads them, where installed and run as root)"
    channels = machine.get("memory_channels_populated")
    if channels is not None:
        memory += f", {channels} {plural(channels, 'channel')}"
    per_package = (machine.get("numa") or {}).get("nodes_per_package")
    frequency = machine.get("frequency") or {}
    details = []
    if frequency.get("driver"):
        details.append(f"driver {frequency['driver']}")
    if frequency.get("minimum_mhz") is not None and frequency.get("maximum_mhz") is not None:
        details.append(f"{frequency['minimum_mhz']} to {frequency['maximum_mhz']} MHz")
    if frequency.get("boost") is not None:
        details.append(f"boost {switch(frequency['boost'])}")
    governor = frequency.get("governor") or "unknown"
    if details:
        governor += f" ({', '.join(details)})"
    hypervisor = machine.get("hypervisor", "unknown") or "none seen"
    return [
        f"Memory modules:  {memory}",
        "NUMA:            " + ("unknown" if per_package is None else
                                f"{per_package} {plural(per_package, 'node')} per package"),
        f"SMT:             {switch(machine.get('smt_active'))}",
        f"Governor:        {governor}",
        f"Hypervisor:      {hypervisor}",
    ]


def comparable(machine):
    """The machine record with each nested configuration field spread into dotted
    names ("frequency.governor"), so each is compared on its own."""
    flat = {}
    for field, value in machine.items():
        if field in NESTED_FIELDS and isinstance(value, dict):
            flat.update((f"{field}.{inner}", shown) for inner, shown in value.items())
        else:
            flat[field] = value
    return flat


def is_configuration(field):
    return field.split(".")[0] in CONFIGURATION_FIELDS


def order_of(field):
    """Where compare lists a differing field: those that move results first."""
    return (FIELDS_THAT_MOVE_RESULTS.index(field) if field in FIELDS_THAT_MOVE_RESULTS
            else len(FIELDS_THAT_MOVE_RESULTS))


def known(value):
    return "unknown" if value is None else value


def value_text(field, value):
    """A field's value as compare shows it."""
    if value is None:
        # Bare metal has no hypervisor; any other configuration field is null where
        # it could not be read.
        return "unknown" if is_configuration(field) and field != "hypervisor" else "none"
    if isinstance(value, bool):
        return switch(value)
    if field == "memory_modules":
        return modules_text(value, with_maker=True)
    if field == "huge_pages.sizes":
        return ", ".join(f"{known(size.get('total'))} x {size_text(size.get('page_bytes'))} "
                         f"({known(size.get('free'))} free)" for size in value)
    if field == "numa.nodes":
        return "; ".join(f"node {known(node.get('node'))}: processors "
                         f"{node.get('processors') or 'none'}, {size_text(node.get('memory_bytes'))}"
                         for node in value)
    if field == "numa.distances":
        return " / ".join(" ".join(str(distance) for distance in row) for row in value)
    return str(value)


def unrecorded_note(runs, labels):
    """Which runs were saved without the configuration, whose fields are then
    compared among the other runs only; None when every run has it."""
    lacking = [label for run, label in zip(runs, labels)
               if not any(field in run["machine"] for field in CONFIGURATION_FIELDS)]
    if not lacking:
        return None
    return (f"{', '.join(lacking)} {'was' if len(lacking) == 1 else 'were'} saved without the "
            f"configuration (memory modules, NUMA, SMT, frequency, huge pages, hypervisor, "
            f"build): those are compared among the runs that record them.")
