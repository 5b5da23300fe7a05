"""Every run kept: the results folder, one file per run named by its host and its UTC
time, the runs found there, and the names `latest`, `previous` and a host's own.

A run's file is written whole under a temporary name in the folder and then linked to
its own name, which fails where any file, link or folder already has that name, so a
run is never written over an earlier one, nor through a link someone left there: the
next free name is taken instead. What the folder holds besides the runs it recognises
by name (links, folders, files of other names) is never read nor written.
"""
import contextlib
import datetime
import errno
import os
import platform
import re
import tempfile
from dataclasses import dataclass

from results import storage

ENVIRONMENT_VARIABLE = "SUITE_RESULTS_DIR"
FOLDER_NAME = "results"

LATEST, PREVIOUS = "latest", "previous"

# host_20270104T094000Z.json, or host_20270104T094000Z-2.json for a second run saved
# in the same second.
RUN_NAME = re.compile(r"^([A-Za-z0-9][A-Za-z0-9.-]{0,62})_(\d{8}T\d{6}Z)(?:-([1-9]\d{0,3}))?\.json$")
MOST_IN_ONE_SECOND = 1000

# A machine is the same one where these fields of its record agree.
SAME_MACHINE_FIELDS = ("hostname", "processor", "memory_bytes", "kernel")


@dataclass(frozen=True)
class KeptRun:
    path: str
    host: str  # as the file name has it
    saved: str  # the UTC time in the name: 20270104T094000Z
    number: int  # 1, or which run of the same second


def results_folder(given, environment, default):
    """The folder named by --results-dir, else by SUITE_RESULTS_DIR, else `default`."""
    return given or environment.get(ENVIRONMENT_VARIABLE) or default


def host_in_name(hostname):
    """A host name as a file name holds it: letters, digits, dots and dashes."""
    name = re.sub(r"[^A-Za-z0-9.-]", "-", hostname or "")[:63].lstrip(".-")
    return name or "host"


def utc_stamp(started):
    """20270104T094000Z from a run's ISO start time."""
    moment = datetime.datetime.fromisoformat(started)
    return moment.astimezone(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")


def file_name(host, stamp, number):
    return f"{host}_{stamp}{'' if number == 1 else f'-{number}'}.json"


def run_host(result):
    return host_in_name((result["machine"].get("hostname")) or platform.node())


def place_without_replacing(temporary, destination):
    """Gives the temporary file the destination's name; raises FileExistsError where
    something has that name already."""
    if os.name == "nt":
        os.rename(temporary, destination)  # which on Windows never replaces a file
        return
    try:
        os.link(temporary, destination)
    except OSError as error:
        # A file system without hard links (FAT): where no name is there, a rename.
        if error.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOSYS) \
                or os.path.lexists(destination):
            raise
        os.rename(temporary, destination)
        return
    os.unlink(temporary)


def save_kept(result, folder):
    """Saves the run in the folder, made where it is missing (its parent never is),
    under the first free name of its host and time; its path. Raises OSError, leaving
    nothing of the run behind."""
    if not os.path.isdir(folder):
        try:
            os.mkdir(folder)
        except FileExistsError:
            raise NotADirectoryError(errno.ENOTDIR, "it is not a folder") from None
    text = storage.run_text(result).encode("utf-8")
    descriptor, temporary = tempfile.mkstemp(dir=folder, prefix=".run.", suffix=".partial")
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(text)
            file.flush()
            os.fsync(file.fileno())
        os.chmod(temporary, storage.new_file_mode())
        host, stamp = run_host(result), utc_stamp(result["started"])
        for number in range(1, MOST_IN_ONE_SECOND + 1):
            destination = os.path.join(folder, file_name(host, stamp, number))
            try:
                place_without_replacing(temporary, destination)
            except FileExistsError:
                continue
            storage.sync_folder(folder)
            return destination
        raise FileExistsError(errno.EEXIST, f"{MOST_IN_ONE_SECOND} runs of {host} are saved "
                                            f"at {stamp} already")
    finally:
        with contextlib.suppress(OSError):
            os.unlink(temporary)


def kept_runs(folder):
    """The runs in the folder by their names, oldest first: regular files only, never
    a link, whatever its name; none where the folder is missing or cannot be read."""
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return []
    found = []
    for entry in entries:
        match = RUN_NAME.match(entry.name)
        try:
            regular = entry.is_file(follow_symlinks=False)
        except OSError:
            regular = False
        if match and regular:
            found.append(KeptRun(entry.path, match.group(1), match.group(2),
                                 int(match.group(3) or 1)))
    return sorted(found, key=lambda run: (run.saved, run.number, run.host))


def resolve(name, folder):
    """The file a name on the command line stands for: itself where a file of that name
    exists, else `latest`, `previous` (the run before the latest) or a host's latest
    run in the folder; raises ValueError where the folder has too few runs for
    `latest` or `previous`. Any other name is itself, for reading to judge."""
    if os.path.lexists(name):
        return name
    runs = kept_runs(folder)
    if name in (LATEST, PREVIOUS):
        wanted = 1 if name == LATEST else 2
        if len(runs) < wanted:
            raise ValueError(f"{name}: {folder} holds {len(runs) or 'no'} saved "
                             f"{'run' if len(runs) == 1 else 'runs'}")
        return runs[-wanted].path
    own = [run for run in runs if run.host == name]
    return own[-1].path if own else name


def differing_fields(machine, earlier):
    return [field for field in SAME_MACHINE_FIELDS if machine.get(field) != earlier.get(field)]


def previous_of_machine(result, folder, programs):
    """(the latest run in the folder of this run's machine, its path, notes) or (None,
    None, notes): a run of the same host name whose processor, memory and kernel agree,
    not interrupted, read as `programs` check it. The notes name each later run of the
    host passed over, and why."""
    host = run_host(result)
    notes = []
    for kept in reversed([run for run in kept_runs(folder) if run.host == host]):
        try:
            earlier = storage.load_run(kept.path, programs)
        except ValueError as error:
            notes.append(f"not compared with {os.path.basename(kept.path)}: {error}")
            continue
        differing = differing_fields(result.machine, earlier.machine)
        if differing:
            notes.append(f"not compared with {os.path.basename(kept.path)}, a run of another "
                         f"machine of this name: " + ", ".join(
                             f"{field} {earlier.machine.get(field)} then, "
                             f"{result.machine.get(field)} now" for field in differing))
            continue
        if earlier.interrupted:
            notes.append(f"not compared with {os.path.basename(kept.path)}: it was interrupted")
            continue
        return earlier, kept.path, notes
    return None, None, notes
