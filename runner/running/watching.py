"""Other work on the processors a program pins to: a second's look at every processor
before measuring, and a watch over each run's own processors while it runs, each
counting a processor's work less the tool's own and its program's.

On Linux each thread's time is counted on the processor it ran on, read every tenth of
a second; a thread that ended between two readings leaves time that no processor is
known for, which is then taken as the program's own on every processor, so that the
count of other work is never too high. Windows counts no thread's time per processor:
there the tool's and the program's whole time is taken off each processor's, which
again counts other work low, never high.

On a virtual machine much of the other work may be the host's: time it gave the
processor to something else (Linux's steal), which no process of the guest explains.
"""
import os
import statistics
import threading
import time

from report.text import printable
from results import measurements
from running import processor_time
from running.processor_time import ON_LINUX, ON_WINDOWS

# A processor that did this much other work, as a share of its time, slowed what ran
# there beyond what the programs' own repeats of a disturbed window make up for.
BUSY_SHARE = 0.10
LOOK_SECONDS = 1.0
READING_SECONDS = 0.1


def load_average():
    """The one-minute load average, or None where the system keeps none (Windows)."""
    try:
        return round(os.getloadavg()[0], 2)
    except (AttributeError, OSError):
        return None


def other_work(before, after, own_by_processor, unattributed):
    """{processor: (seconds of other work, seconds of time, seconds of it stolen)} between
    two readings of processor_times, the other work less the own threads' seconds on
    each processor and the own seconds no processor is known for."""
    work = {}
    for processor, end in after.items():
        start = before.get(processor)
        if start is not None:
            busy = max(0.0, end.busy - start.busy - own_by_processor.get(processor, 0.0) - unattributed)
            # The own threads ran in none of the stolen time, so all of it is other work.
            stolen = min(busy, max(0.0, end.stolen - start.stolen))
            work[processor] = (busy, end.total - start.total, stolen)
    return work


def shares(sums):
    """{processor: share of its time} of other_work's {processor: (other work, total
    time, stolen)}."""
    return {processor: round(work / total, 3) if total > 0 else 0.0
            for processor, (work, total, _) in sums.items()}


def host_share(work, total, stolen):
    """The share of the processor's time its host stole, where that was most of the
    other work; else None."""
    return stolen / total if total > 0 and stolen > work / 2 else None


def host_text(stolen_share):
    return f"the virtual machine's host: steal time, {stolen_share:.0%} of the processor's time"


def threads_delta(before, after):
    """{processor: seconds} that each thread present in both readings ran, counted on
    the processor it last ran on, and the seconds of all of them."""
    on, whole = {}, 0.0
    for key, thread in after.items():
        start = before.get(key)
        seconds = thread.seconds - (start.seconds if start else 0.0)
        on[thread.processor] = on.get(thread.processor, 0.0) + seconds
        whole += seconds
    return on, whole


class Watch:
    """Other work on `processors` (Linux numbers) while one program runs: start(process)
    when it has started, stop() once it has ended; `shares` is then {processor: share}
    and `host` the processors whose other work was mostly their host's."""

    def __init__(self, processors, reading_seconds=READING_SECONDS):
        self.processors = set(processors)
        self.reading_seconds = reading_seconds
        self.sums = {}
        self.shares = {}
        self.host = set()
        self.stopped = threading.Event()
        self.thread = None

    def start(self, process):
        if not self.processors or not (ON_LINUX or ON_WINDOWS):
            return self.stop
        self.process = process
        self.last = self.reading()
        self.thread = threading.Thread(target=self.keep_reading, daemon=True)
        self.thread.start()
        return self.stop

    def reading(self):
        """(processor times, own threads, own processes' seconds) now."""
        pids = [os.getpid(), self.process.pid]
        if ON_LINUX:
            seconds = [processor_time.linux_process_seconds(pid) for pid in pids]
            return processor_time.processor_times(), processor_time.linux_threads(pids), seconds
        return (processor_time.processor_times(), {},
                [sum(os.times()[:2]), processor_time.windows_process_seconds(self.process._handle)])

    def add(self, now):
        (times, threads, seconds), (times_before, threads_before, seconds_before) = now, self.last
        if None in seconds:
            return  # the program is gone: the reading ends at the last one of it alive
        on, attributed = threads_delta(threads_before, threads)
        whole = sum(seconds) - sum(seconds_before)
        kept = {processor: times[processor] for processor in self.processors if processor in times}
        for processor, found in other_work(times_before, kept, on, max(0.0, whole - attributed)).items():
            sums = self.sums.get(processor, (0.0, 0.0, 0.0))
            self.sums[processor] = tuple(so_far + part for so_far, part in zip(sums, found))
        self.last = now

    def keep_reading(self):
        # Windows has nothing per thread to gain from readings between the two ends.
        while not self.stopped.wait(self.reading_seconds if ON_LINUX else 3600):
            self.add(self.reading())

    def stop(self):
        if self.thread is not None and not self.stopped.is_set():
            self.stopped.set()
            self.thread.join()
            if not ON_LINUX:
                self.add(self.reading())
        self.stopped.set()
        self.shares = shares(self.sums)
        self.host = {processor for processor, sums in self.sums.items() if host_share(*sums) is not None}
        return self.shares


def look(seconds=None):
    """{Linux processor: (share of other work, "pid N (name)" of the process that ran
    most there, the host where its steal was most of it, or None)} over `seconds`
    (LOOK_SECONDS) while the tool does nothing else."""
    seconds = LOOK_SECONDS if seconds is None else seconds
    own = os.getpid()
    if ON_LINUX:
        times, threads = processor_time.processor_times(), processor_time.linux_threads(None)
        time.sleep(seconds)
        times_after, threads_after = processor_time.processor_times(), processor_time.linux_threads(None)
        mine = {key: thread for key, thread in threads_after.items() if thread.process == own}
        on, _ = threads_delta(threads, mine)
        found = other_work(times, times_after, on, 0.0)
        # Who did it is named only where there is other work to speak of.
        return {processor: (share, who_worked(found[processor], threads, threads_after, processor, own)
                            if share > BUSY_SHARE else None)
                for processor, share in shares(found).items()}
    times, before = processor_time.processor_times(), sum(os.times()[:2])
    time.sleep(seconds)
    found = other_work(times, processor_time.processor_times(), {}, sum(os.times()[:2]) - before)
    return {processor: (share, None) for processor, share in shares(found).items()}


def who_worked(found, before, after, processor, own):
    """The host where its steal was most of `found` (other_work's of `processor`), else
    the busiest process there."""
    stolen_share = host_share(*found)
    if stolen_share is not None:
        return host_text(stolen_share)
    return busiest_process(before, after, processor, own)


def busiest_process(before, after, processor, own):
    """"pid N (name)" of the process whose threads ran most on `processor`, or None."""
    by_process = {}
    for key, thread in after.items():
        if thread.process == own or thread.processor != processor:
            continue
        start = before.get(key)
        by_process[thread.process] = (by_process.get(thread.process, 0.0)
                                      + thread.seconds - (start.seconds if start else 0.0))
    if not by_process or max(by_process.values()) <= 0:
        return None
    pid = max(by_process, key=by_process.get)
    # Any user names their own processes: escaped as every other outside text, lest a
    # name move the reader's cursor or erase lines of the table.
    name = printable((processor_time.read_text(f"/proc/{pid}/comm") or "").strip())
    return f"pid {pid}" + (f" ({name})" if name else "")


def look_record(found):
    """The JSON's record of the look before measuring, processor by processor."""
    return {"seconds": LOOK_SECONDS, "processors": [
        {"processor": processor, "other_work": share, "process": process}
        for processor, (share, process) in sorted(found.items())]}


def processor_text(processor, linux):
    """A processor named by the programs' number, and by Linux's where that differs:
    what `top` and `taskset` call it."""
    return f"processor {processor}" + (f" (Linux's {linux})" if linux not in (None, processor) else "")


def busy_lines(found, pinned_by, linux=None):
    """The notes on processors above BUSY_SHARE before measuring that a program pins
    to; `found` is look's by the programs' numbers, `pinned_by` {processor: [program
    names]}, `linux` {the programs' number: Linux's}."""
    lines = []
    for processor in sorted(pinned_by):
        share, process = found.get(processor, (0.0, None))
        if share > BUSY_SHARE:
            who = f" ({process})" if process else ""
            names = ", ".join(pinned_by[processor])
            named = processor_text(processor, (linux or {}).get(processor))
            lines.append(f"Before measuring, {named} was {share:.0%} busy with other "
                         f"work{who}, and {names} {'pins' if len(pinned_by[processor]) == 1 else 'pin'} "
                         f"threads to it: figures measured there may be slowed; a run it "
                         f"disturbs is marked disturbed.")
    return lines


def watched_record(pinned, shares_by_linux, clock_before, clock_after):
    """A run's record of its pinned processors (`pinned` {the programs' number: Linux's}):
    the share of other work on each while it ran, and its clock before and after."""
    return {"watched": [{"processor": processor, "linux_processor": linux,
                         "other_work": shares_by_linux.get(linux),
                         "frequency_khz_before": clock_before.get(linux),
                         "frequency_khz_after": clock_after.get(linux)}
                        for processor, linux in sorted(pinned.items())]}


def mark_run(record, taken, step_text, warnings, host=()):
    """Marks the run `disturbed` where another program had one of its processors, or
    where its program said a window of it never ran clean; the rows it gave then say so,
    and a note names the processor and its share of other work, and whether most of it
    was the host's on the processors `host` (the programs' numbers). Returns whether
    another program had one of its processors."""
    busy = [(watched["processor"], watched.get("linux_processor"), watched["other_work"])
            for watched in record["watched"]
            if watched["other_work"] is not None and watched["other_work"] > BUSY_SHARE]
    rows = list({id(row): row for row in taken}.values())
    if busy:
        for row in rows:
            measurements.mark_disturbed(row)
        where = ", ".join(f"{processor_text(processor, linux)} {share:.0%}" for processor, linux, share in busy)
        warnings.append(f"{record['program']}'s run{round_text(record)} ({step_text}) was "
                        f"disturbed: other work took {where} of the time while it "
                        f"ran{host_note([processor for processor, _, _ in busy], host)}; its rows "
                        f"of that run are marked disturbed.")
    record["disturbed"] = bool(busy) or any(
        row.measurement.repeats and row.measurement.repeats[-1].is_disturbed for row in rows)
    return bool(busy)


def host_note(busy, host):
    """" (most of it the virtual machine's host: steal time)" where that was so on the
    processors `busy`, naming them where it was so on only some."""
    hosted = [processor for processor in busy if processor in host]
    if not hosted:
        return ""
    on = "" if hosted == busy else (f"on processor{'s' if len(hosted) > 1 else ''} "
                                    f"{', '.join(map(str, hosted))} ")
    return f" ({on}most of it the virtual machine's host: steal time)"


def frequency_lines(runs, moved_share=0.10):
    """Notes on runs whose processor's clock, before or after, lay more than
    `moved_share` from the median of every such reading of the runs of its round."""
    by_round = {}
    for run in runs:
        readings = [value for watched in run.get("watched", []) for value in
                    (watched.get("frequency_khz_before"), watched.get("frequency_khz_after"))
                    if type(value) is int]
        by_round.setdefault(run.get("round"), []).extend(readings)
    lines = []
    for run in runs:
        readings = by_round.get(run.get("round"))
        if not readings:
            continue
        median = statistics.median(readings)
        for watched in run.get("watched", []):
            for when in ("before", "after"):
                value = watched.get(f"frequency_khz_{when}")
                if type(value) is int and median and abs(value / median - 1) > moved_share:
                    named = processor_text(watched["processor"], watched.get("linux_processor"))
                    lines.append(f"{run['program']}'s run{round_text(run)}: {named} ran at "
                                 f"{value / 1000:.0f} MHz {when} it, {value / median - 1:+.0%} from "
                                 f"the round's median of {median / 1000:.0f} MHz; the clock moved "
                                 f"under the figure.")
                    break
    return lines


def round_text(run):
    return f" in round {run['round']}" if run.get("round") else " before the rounds"
