"""The pages a program's memory is had in, as the tool's --pages asks for them: small,
huge, or both in every round, where the rows of huge pages sit beside the small ones
under keys of their own; and why a program that asked for huge pages got small ones."""

PAGE_KINDS = ("small", "huge")
ASKED_PAGES = (*PAGE_KINDS, "both")
HUGE = "_huge"  # the key's end of a row of huge pages beside small ones (--pages both)


def kinds_asked(asked):
    """The pages of each round's runs, in the order run."""
    return list(PAGE_KINDS) if asked == "both" else [asked]


def row_name(name, pages):
    return name + (" (huge pages)" if pages == "huge" else "")


def huge_pages_refused(machine, reserved_only=False):
    """Why a run that asked for huge pages got small ones, from what the machine record
    shows of its huge pages; `reserved_only` for a program that takes no transparent
    huge pages on Linux."""
    huge = (machine.get("huge_pages") or {}) if isinstance(machine, dict) else {}
    sizes = {size.get("page_bytes"): size for size in huge.get("sizes") or [] if isinstance(size, dict)}
    reserved = sizes.get(2 << 20)
    if reserved is None:
        held = "the system shows no reserved 2 MiB pages"
    elif not reserved.get("free"):
        held = f"no reserved 2 MiB page is free ({reserved.get('total') or 0} reserved, vm.nr_hugepages)"
    else:
        held = f"{reserved['free']} reserved 2 MiB pages are free, too few for its region"
    system = (machine.get("os") if isinstance(machine, dict) else None) or ""
    if reserved_only and not system.startswith("Windows"):
        return f"no huge pages could be had: {held}, and a region bound to a node takes reserved ones only"
    transparent = machine.get("transparent_huge_pages") if isinstance(machine, dict) else None
    return (f"no huge pages could be had: {held}, and transparent huge pages are "
            f"{transparent or 'not offered'}")
