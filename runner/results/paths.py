"""Where the tool's files enter: the destinations it writes, the files it reads, and
the pairs of them that must not be one file.

A path is judged by what the user named as well as by what it resolves to, since a
name such as /dev/stdout resolves through /proc/self/fd to whatever file the shell
opened, and a save renamed over that would replace the file instead of writing to the
stream.
"""
import os
import stat

# Kernel interfaces and devices, not places for files, even where they would take one.
KERNEL_FOLDERS = ("/dev", "/proc", "/sys")

# Far above any run this tool saves (a 256-processor matrix with every output is a few
# MiB); with the bound on the values a run holds (storage.MAX_VALUES), far below what
# would strain the tool's memory while it is read and checked.
READ_LIMIT_BYTES = 256 << 20

# As many links as Linux follows in one name.
MAX_LINKS = 40

# What a user names for a run on standard output instead of a file.
STANDARD_OUTPUT = "-"


def under_kernel_folder(path):
    """The kernel folder that holds this absolute path, or None."""
    for folder in KERNEL_FOLDERS:
        if path == folder or path.startswith(folder + "/"):
            return folder
    return None


def names_passed(path):
    """Every absolute name that opening `path` passes through: the name as given, then
    the name each symbolic link on the way leads to, up to the file itself."""
    passed = [os.path.abspath(path)]
    for _ in range(MAX_LINKS):
        parts = passed[-1].split("/")[1:]
        reached = "/"
        for index, part in enumerate(parts):
            candidate = os.path.join(reached, part)
            if os.path.islink(candidate):
                target = os.readlink(candidate)
                passed.append(os.path.normpath(os.path.join(reached, target, *parts[index + 1:])))
                break
            reached = candidate
        else:
            return passed
    return passed


def kernel_folder_on_the_way(path):
    for name in names_passed(path) + [os.path.realpath(path)]:
        folder = under_kernel_folder(name)
        if folder:
            return folder
    return None


def check_destination(path, option):
    """Raises ValueError when a file cannot be saved at `path`; creates nothing."""
    if not path:
        raise ValueError(f"{option} needs a file name")
    if path.endswith(("/", os.sep)):
        raise ValueError(f"{option} {path}: names a folder; name a file in it")
    folder_named = kernel_folder_on_the_way(path)
    if folder_named:
        raise ValueError(f"{option} {path}: lies under {folder_named}, a kernel interface, "
                         f"not a place for files"
                         + ("; --json - writes the run to standard output"
                            if option == "--json" else ""))
    absolute = os.path.realpath(path)
    folder = os.path.dirname(absolute)
    if os.path.isdir(absolute):
        raise ValueError(f"{option} {path}: is a folder; name a file in it")
    try:
        status = os.stat(absolute)
    except FileNotFoundError:
        status = None
    except OSError as error:  # a loop of links, a name through a file: no save gets there
        raise ValueError(f"{option} {path}: cannot be written: {error.strerror or error}") from None
    if status is not None:
        if not stat.S_ISREG(status.st_mode):
            raise ValueError(f"{option} {path}: is not a regular file")
        if not os.access(absolute, os.W_OK):
            raise ValueError(f"{option} {path}: may not be written")
    if not os.path.isdir(folder):
        raise ValueError(f"{option} {path}: there is no folder {folder}")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise ValueError(f"{option} {path}: cannot write into {folder}")


def readable(name):
    """A name from the command line or the file system as text that any page or picture
    holds: each byte that is not UTF-8 (which Python carries as a lone surrogate) is
    written as its escape, \\xff."""
    if name.isascii():
        return name
    try:
        return os.fsencode(name).decode("utf-8", "backslashreplace")
    except UnicodeEncodeError:  # a surrogate no bytes of a name made
        return name.encode("utf-8", "backslashreplace").decode("utf-8")


def read_input(path, limit=READ_LIMIT_BYTES):
    """The bytes of a regular file of at most `limit` bytes; raises ValueError naming
    the file otherwise. A FIFO or a device is refused at once, never waited on."""
    try:
        # Not blocking, so that opening a FIFO nobody writes to returns at once.
        descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0)
                             | getattr(os, "O_BINARY", 0))
    except OSError as error:
        raise ValueError(f"cannot read {path}: {error.strerror or error}") from None
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            raise ValueError(f"cannot read {path}: it is not a regular file")
        if status.st_size > limit:
            raise ValueError(f"cannot read {path}: it holds {status.st_size} bytes, more than "
                             f"the {limit >> 20} MiB any saved run takes")
        chunks, size = [], 0
        while size <= limit:
            chunk = os.read(descriptor, 1 << 20)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
            size += len(chunk)
        raise ValueError(f"cannot read {path}: it grew beyond {limit >> 20} MiB while read")
    except OSError as error:
        raise ValueError(f"cannot read {path}: {error.strerror or error}") from None
    finally:
        os.close(descriptor)


def same_file(first, second):
    """Whether two names are one file: by identity where both exist (a hard link or a
    symbolic link is the same file under another name), else by where they lead."""
    try:
        return os.path.samefile(first, second)
    except OSError:
        return os.path.realpath(first) == os.path.realpath(second)


def check_apart(pairs):
    """Raises ValueError for the first pair of ((option, path), (option, path)) that
    names one file twice: a file the command writes over one it reads or writes."""
    for (first_option, first), (second_option, second) in pairs:
        if same_file(first, second):
            raise ValueError(f"{first_option} {first} names the same file as {second_option} "
                             f"{second}, which it would be written over")
