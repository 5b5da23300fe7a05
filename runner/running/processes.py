"""Starting a program in a process group of its own, reading what it prints up to a
bound, and leaving nothing of it running; and the signals that stop the tool.

A program's run ends when the program exits, not when its pipes close: whatever it
started and left behind is stopped with it, at its exit, at its time limit and when
the tool is interrupted. On Linux that includes a process that left the program's
group and session: the tool is a child subreaper, so such a process becomes the
tool's own child once its parent ends, and is found and stopped there.
"""
import contextlib
import os
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass

ON_POSIX = sys.platform != "win32"

# Far above anything a program prints (a few short lines), far below what would
# strain the tool's memory.
OUTPUT_LIMIT_BYTES = 1 << 20

# How often the wait for a program looks whether it has ended; a run takes seconds.
POLL_SECONDS = 0.05

# Once a program's group is stopped its pipes close at once; only a process that left
# the group can hold them open, and the tool does not wait long for that one.
DRAIN_SECONDS = 5

ON_LINUX = sys.platform.startswith("linux")
PR_SET_CHILD_SUBREAPER = 36

# A process that is stopped leaves its children to the tool; each round stops those.
MOST_LEFTOVER_ROUNDS = 100

# What Ctrl-C, `timeout` and a closed terminal or SSH session send.
STOPPING_SIGNALS = [signal.SIGINT, signal.SIGTERM] + (
    [signal.SIGHUP] if hasattr(signal, "SIGHUP") else [])


@dataclass
class ProgramRun:
    """One start of one program and everything it gave back."""
    program: str
    path: str
    arguments: list
    exit_status: object  # an int, or None when the program never ended by itself
    stdout: bytes
    stderr: bytes
    seconds: float
    problem: str = None  # why the run has no usable result: not started, or stopped


def run_program(program, path, arguments, timeout, output_limit=OUTPUT_LIMIT_BYTES,
                processors=None, on_start=None):
    """Starts the program directly (no shell) in a process group of its own and waits
    for it to exit, at most `timeout` seconds and while each of its outputs stays
    within `output_limit` bytes; then stops what is left of its group. `processors`,
    where given, is the affinity the program starts with (Linux). `on_start(process)`,
    where given, is called once it has started and returns what to call once it has
    ended, before anything of it is stopped."""
    arguments = [str(argument) for argument in arguments]
    started = time.monotonic()
    # Set in the child before exec, so the program's first look at its affinity
    # already sees the restriction.
    restrict = None if processors is None else lambda: os.sched_setaffinity(0, processors)
    outputs = [bytearray(), bytearray()]
    overflow = threading.Event()
    readers = {}  # pipe -> the thread reading it, once started
    become_subreaper()
    try:
        process = subprocess.Popen([path, *arguments], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=ON_POSIX, preexec_fn=restrict)
    except OSError as error:
        return ProgramRun(program, path, arguments, None, b"", b"", time.monotonic() - started,
                          f"could not be started: {error.strerror or error}")
    except subprocess.SubprocessError:
        return ProgramRun(program, path, arguments, None, b"", b"", time.monotonic() - started,
                          f"could not be started on processors {sorted(processors)}: the "
                          f"system refused that affinity")
    # From here on the group is stopped whatever happens, an interruption included.
    interruption = refused = None
    program_started = start_ticks(process.pid)
    on_end = None
    try:
        try:
            if on_start is not None:
                on_end = on_start(process)
            for pipe, output in zip((process.stdout, process.stderr), outputs):
                reader = threading.Thread(target=read_bounded, daemon=True,
                                          args=(pipe.fileno(), output, output_limit, overflow))
                reader.start()
                readers[pipe] = reader
        except RuntimeError as error:  # a thread refused, under a process limit
            refused, ended = error, False
        else:
            ended = wait_for_exit(process, started + timeout, overflow)
    except Interrupted as caught:
        interruption, ended = caught, False
    finally:
        if on_end is not None:
            on_end()
        stop_group(process)
        stop_leftovers(program_started)
        for pipe in (process.stdout, process.stderr):
            reader = readers.get(pipe)
            if reader is not None:
                reader.join(DRAIN_SECONDS)
                if reader.is_alive():
                    continue  # held open by a process that left the group
            pipe.close()
    seconds = time.monotonic() - started
    stdout, stderr = (bytes(output[:output_limit]) for output in outputs)
    if overflow.is_set():
        stream = "standard output" if len(outputs[0]) > output_limit else "standard error"
        problem = (f"it printed more than {output_limit} bytes on its {stream}, far more "
                   f"than any result; stopped")
    elif interruption is not None:
        problem = f"stopped by {interruption.name}, which interrupted the tool"
    elif refused is not None:
        problem = (f"the tool could not start a thread to read its output or watch its "
                   f"processors ({refused}; a limit on processes?); stopped")
    elif not ended:
        problem = f"still running after {timeout} s, far past its usual time; stopped"
    else:
        problem = None
    run = ProgramRun(program, path, arguments, process.returncode if ended else None,
                     stdout, stderr, seconds, problem)
    if interruption is not None:
        # What it printed before it was stopped, for a program whose every line counts.
        interruption.partial_run = run
        raise interruption
    return run


def read_bounded(descriptor, output, limit, overflow):
    """Reads a pipe into `output` until it closes or holds more than `limit` bytes."""
    while len(output) <= limit:
        try:
            chunk = os.read(descriptor, 1 << 16)
        except OSError:
            return
        if not chunk:
            return
        output += chunk[:limit + 1 - len(output)]  # one byte beyond tells it overflowed
    overflow.set()


def wait_for_exit(process, deadline, overflow):
    """Whether the program ended by itself before the deadline and before printing
    too much."""
    while not has_ended(process):
        if overflow.is_set() or time.monotonic() >= deadline:
            return False
        overflow.wait(POLL_SECONDS)
    return True


def has_ended(process):
    if ON_POSIX:
        # Not reaped yet, so that its process group cannot be reused before it is stopped.
        return os.waitid(os.P_PID, process.pid,
                         os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    return process.poll() is not None


def stop_group(process):
    """Kills the program, if it still runs, and all of its group; then reaps it."""
    if ON_POSIX:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    elif process.poll() is None:
        process.kill()
    process.wait()


def become_subreaper():
    """Makes the tool, on Linux, the parent of any process whose own parent ends among
    the processes it started. Whether that could be done."""
    if not ON_LINUX:
        return False
    import ctypes
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


def start_ticks(pid):
    """When a Linux process started, in clock ticks since boot; None elsewhere or when
    it is gone."""
    if not ON_LINUX:
        return None
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as file:
            # The fields after the command's name, which may hold anything but ends at
            # the last ")"; the start time is the 22nd field of the whole line.
            return int(file.read().rpartition(")")[2].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def children_since(ticks):
    """The tool's own children that started at or after `ticks`: what a program left."""
    children = []
    own = os.getpid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as file:
                fields = file.read().rpartition(")")[2].split()
        except OSError:
            continue
        if len(fields) > 19 and int(fields[1]) == own and int(fields[19]) >= ticks:
            children.append(int(entry))
    return children


def stop_leftovers(program_started):
    """Kills and reaps each process the program left, which the tool has adopted as a
    subreaper, round by round, since each one stopped leaves its own children."""
    if program_started is None:
        return
    for _ in range(MOST_LEFTOVER_ROUNDS):
        leftovers = children_since(program_started)
        if not leftovers:
            return
        for pid in leftovers:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
            with contextlib.suppress(ChildProcessError):
                os.waitpid(pid, 0)


# The tool's own stop: a stopping signal becomes an exception in the main thread, so
# that the running program's group is stopped on the way out and what was measured can
# still be saved.

class Interrupted(Exception):
    def __init__(self, signal_number):
        super().__init__(signal_number)
        self.signal_number = signal_number
        self.name = signal.Signals(signal_number).name
        self.partial_run = None  # the ProgramRun that the signal cut short, if any

    def exit_status(self):
        """What a shell shows for a program ended by this signal."""
        return 128 + self.signal_number


@dataclass
class SignalState:
    received: int = None  # the first stopping signal; it alone sets the exit status
    holding: bool = False
    deferred: bool = False


@contextlib.contextmanager
def stopping_on_signals():
    """While active, the first stopping signal raises Interrupted (later ones are
    ignored, the tool is already ending); yields the state that `held` takes."""
    state = SignalState()

    def handler(signal_number, _frame):
        if state.received is not None:
            return
        state.received = signal_number
        if state.holding:
            state.deferred = True
        else:
            raise Interrupted(signal_number)

    # A signal ignored when the tool started (nohup, a background job) stays ignored.
    previous = {number: signal.signal(number, handler) for number in STOPPING_SIGNALS
                if signal.getsignal(number) != signal.SIG_IGN}
    try:
        yield state
    finally:
        for number, handler_before in previous.items():
            signal.signal(number, handler_before)


def ending_quietly_after_the_end(message):
    """Once the tool's work is done, a stopping signal that comes while the interpreter
    ends still ends the tool as the signal would, but says that nothing was cut short,
    instead of leaving the default handler to end it without a word."""
    def handler(signal_number, _frame):
        with contextlib.suppress(OSError, ValueError):
            message(f"{signal.Signals(signal_number).name} came once everything was done; "
                    f"nothing was cut short")
        os._exit(128 + signal_number)

    for number in STOPPING_SIGNALS:
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, handler)


@contextlib.contextmanager
def held(state):
    """A part that a signal must not cut, such as saving a file: a signal that comes
    meanwhile raises Interrupted once the part is done."""
    state.holding = True
    try:
        yield
    finally:
        state.holding = False
    if state.deferred:
        state.deferred = False
        raise Interrupted(state.received)
