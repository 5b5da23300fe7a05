"""A virtual machine of a chosen shape that runs one command of ours on a real kernel.

Debian's own kernel boots in QEMU with a small busybox initramfs, which loads the
kernel's 9p and virtio modules, mounts this machine's / read-only with its /tmp
writable over it (so a tree under /tmp is at hand too) and runs the command chrooted
there, so the build tree and python3 are at hand as on the host. /run is the guest's
own, and HOME. The command's standard output, standard error and exit status come
back, byte for byte, through another writable share; then the guest powers off.

Under TCG, timings inside the guest mean nothing; processor numbering, affinities,
pins and which node a page lies on are the kernel's own.
"""
from __future__ import annotations

import contextlib
import ctypes
import dataclasses
import glob
import gzip
import io
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

QEMU = "qemu-system-x86_64"
BUSYBOX = "/bin/busybox"
# What mounting a 9p share over virtio needs, in Debian's kernel all modules.
MODULES = ["virtio_pci", "9pnet_virtio", "9p"]
# Skylake-Server is the model whose topology the guest's sysfs shows whole: SMT
# siblings, packages, one L3 per package and the node distances.
CPU_MODEL = "Skylake-Server"
# What q35 in QEMU 7 takes.
MOST_PROCESSORS = 288
MOST_NODES = 128
# Enough for the kernel, the initramfs and python3 on node 0.
LEAST_NODE_MEMORY_MIB = 256
# Of the command's standard output and of its standard error, each: what is handed back
# whole, and where a runaway command is stopped.
OUTPUT_LIMIT_BYTES = 64 << 20
# The signals whose default is to end the process: each ends the guest and removes its
# scratch folder first. SIGKILL cannot be caught; QEMU then dies with its parent.
ENDING_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
                  signal.SIGUSR2, signal.SIGALRM)
PR_SET_PDEATHSIG = 1


class GuestUnavailable(Exception):
    """QEMU, the kernel or busybox is not there: the guest cannot start on this machine."""


class GuestFailed(Exception):
    """The guest did not boot or the command did not end within its time limit, or the
    guest ended without handing back the command's exit status."""


class BadShape(ValueError):
    """A shape no machine can have, or QEMU cannot make."""


class Interrupted(KeyboardInterrupt):
    """A signal ended the run, after the guest was stopped and its scratch removed. A
    KeyboardInterrupt, so that a test runner stops at it as at Ctrl-C instead of
    booting the next machine."""

    def __init__(self, number):
        super().__init__(f"stopped by {signal.Signals(number).name}")
        self.number = number


class GuestDidNotBoot(GuestFailed):
    """The boot overran its limit, or QEMU ended before the guest booted: under TCG on a
    loaded host the guest's processors can starve one another while the kernel brings
    them up, and QEMU itself now and then dies there."""


@dataclasses.dataclass(frozen=True)
class Access:
    """What the firmware's HMAT says of the loads from one node's processors (the
    initiator) to one node's memory (the target), in the units Linux shows them in:
    nanoseconds and MB/s."""
    initiator: int
    target: int
    read_latency_ns: int
    write_latency_ns: int
    read_bandwidth_mb_s: int
    write_bandwidth_mb_s: int


@dataclasses.dataclass(frozen=True)
class Shape:
    """A machine: its packages, each of dies (an L3 group each, as QEMU makes them) and
    of nodes, the cores of a package split evenly over both; memory-only nodes after."""
    packages: int = 1
    nodes_per_package: int = 1
    cores_per_package: int = 2
    threads_per_core: int = 1
    node_memory_mib: int = 512
    memory_only_nodes: int = 0
    offline: tuple[int, ...] = ()   # Linux processors taken offline before the command
    dies_per_package: int = 1
    # The firmware's figures (QEMU's HMAT). Linux keeps a node's figures from its own
    # initiator alone: a node with processors is its own, a memory-only node's is the
    # initiator of its first figures here, else node 0.
    access: tuple[Access, ...] = ()

    def __post_init__(self):
        for name in ("packages", "nodes_per_package", "dies_per_package", "cores_per_package", "threads_per_core"):
            if getattr(self, name) < 1:
                raise BadShape(f"{name.replace('_', ' ')} must be at least 1, not {getattr(self, name)}")
        if self.memory_only_nodes < 0:
            raise BadShape(f"memory-only nodes cannot be {self.memory_only_nodes}")
        for parts, name in ((self.nodes_per_package, "nodes"), (self.dies_per_package, "dies")):
            if self.cores_per_package % parts:
                raise BadShape(f"the {self.cores_per_package} cores of a package do not split evenly over "
                               f"its {parts} {name}")
        if self.processors > MOST_PROCESSORS:
            raise BadShape(f"{self.processors} processors: QEMU's q35 takes at most {MOST_PROCESSORS}")
        if self.processor_nodes + self.memory_only_nodes > MOST_NODES:
            raise BadShape(f"{self.processor_nodes + self.memory_only_nodes} nodes: QEMU takes at most {MOST_NODES}")
        if self.node_memory_mib < LEAST_NODE_MEMORY_MIB:
            raise BadShape(f"{self.node_memory_mib} MiB a node: the guest needs at least {LEAST_NODE_MEMORY_MIB}")
        for cpu in self.offline:
            # x86 Linux cannot take processor 0 offline.
            if not 0 < cpu < self.processors:
                raise BadShape(f"processor {cpu} cannot be taken offline: the machine's are 0 to "
                               f"{self.processors - 1}, and 0 stays online")
        if len(set(self.offline)) != len(self.offline):
            raise BadShape(f"the processors to take offline name one twice: {','.join(map(str, self.offline))}")
        pairs = [(figures.initiator, figures.target) for figures in self.access]
        for figures in self.access:
            if not 0 <= figures.initiator < self.processor_nodes:
                raise BadShape(f"the firmware's figures from node {figures.initiator}: the nodes with processors "
                               f"are 0 to {self.processor_nodes - 1}")
            if not 0 <= figures.target < self.processor_nodes + self.memory_only_nodes:
                raise BadShape(f"the firmware's figures of node {figures.target}: the machine's nodes are 0 to "
                               f"{self.processor_nodes + self.memory_only_nodes - 1}")
            if min(dataclasses.astuple(figures)[2:]) < 1:
                raise BadShape(f"the firmware's figures from node {figures.initiator} to node {figures.target} "
                               f"must each be at least 1 (QEMU takes 0 for none given)")
        if len(set(pairs)) != len(pairs):
            raise BadShape("the firmware's figures name one initiator and target twice")

    @property
    def processors(self):
        return self.packages * self.cores_per_package * self.threads_per_core

    @property
    def processor_nodes(self):
        return self.packages * self.nodes_per_package

    def describe(self):
        dies = f" ({self.dies_per_package} dies)" if self.dies_per_package > 1 else ""
        text = (f"{self.packages} packages x {self.nodes_per_package} nodes x {self.cores_per_package} cores"
                f"{dies} x SMT{self.threads_per_core}")
        if self.memory_only_nodes:
            text += f", {self.memory_only_nodes} memory-only nodes"
        if self.offline:
            text += ", offline " + ",".join(map(str, self.offline))
        if self.access:
            text += f", the firmware's figures of {len(self.access)} initiator-target pairs"
        return text

    def initiator_of(self, node):
        """The node whose processors the firmware names nearest to `node`'s memory."""
        if node < self.processor_nodes:
            return node
        return next((figures.initiator for figures in self.access if figures.target == node), 0)


def processor_list(text):
    """Linux processor numbers from a list such as 3,6-7 (empty: none)."""
    processors = []
    for part in filter(None, text.split(",")):
        first, dash, last = part.partition("-")
        if not (first.isdigit() and (last.isdigit() if dash else True)) or int(last or first) < int(first):
            raise BadShape(f"{text!r} is not a list of processors such as 3,6-7")
        processors += range(int(first), int(last or first) + 1)
    return tuple(processors)


def access_figures(text):
    """An Access from its six whole numbers, as 0,2,250,300,10000,8000."""
    parts = text.split(",")
    if len(parts) != 6 or not all(part.isdigit() for part in parts):
        raise BadShape(f"{text!r} is not the firmware's figures such as 0,2,250,300,10000,8000 (initiator, target, "
                       f"read and write latency in ns, read and write bandwidth in MB/s)")
    return Access(*map(int, parts))


@dataclasses.dataclass
class Outcome:
    stdout: bytes
    stderr: bytes
    status: int
    boot_seconds: float    # from starting QEMU to the command's start
    run_seconds: float     # the command alone


def qemu_arguments(shape):
    """QEMU's machine, topology, NUMA and memory options for `shape`: each package's
    cores are split evenly over its dies and its nodes, memory-only nodes come after
    the processors' ones, the firmware's figures in an HMAT where it has any."""
    cores_per_die = shape.cores_per_package // shape.dies_per_package
    arguments = ["-machine", "q35,hmat=on" if shape.access else "q35",
                 "-smp", f"{shape.processors},sockets={shape.packages},dies={shape.dies_per_package},"
                         f"cores={cores_per_die},threads={shape.threads_per_core}",
                 "-m", f"{shape.node_memory_mib * (shape.processor_nodes + shape.memory_only_nodes)}M"]
    nodes = shape.processor_nodes + shape.memory_only_nodes
    for node in range(nodes):
        # QEMU's HMAT needs every node's initiator.
        initiator = f",initiator={shape.initiator_of(node)}" if shape.access else ""
        arguments += ["-object", f"memory-backend-ram,id=memory{node},size={shape.node_memory_mib}M",
                      "-numa", f"node,nodeid={node},memdev=memory{node}{initiator}"]
    cores_per_node = shape.cores_per_package // shape.nodes_per_package
    for package in range(shape.packages):
        for core in range(shape.cores_per_package):
            node = package * shape.nodes_per_package + core // cores_per_node
            die, core_of_die = divmod(core, cores_per_die)
            # QEMU takes a die id only where a package has several dies.
            die_id = f"die-id={die}," if shape.dies_per_package > 1 else ""
            for thread in range(shape.threads_per_core):
                arguments += ["-numa", f"cpu,node-id={node},socket-id={package},{die_id}core-id={core_of_die},"
                                       f"thread-id={thread}"]

    def package_of(node):
        return node // shape.nodes_per_package if node < shape.processor_nodes else None

    for source in range(nodes):
        for target in range(source + 1, nodes):
            same_package = package_of(source) is not None and package_of(source) == package_of(target)
            distance = 12 if same_package else 32 if None not in (package_of(source), package_of(target)) else 24
            arguments += ["-numa", f"dist,src={source},dst={target},val={distance}"]
    for figures in shape.access:
        pair = f"hmat-lb,initiator={figures.initiator},target={figures.target},hierarchy=memory"
        # QEMU takes latency in ns and bandwidth in bytes a second, M being 2^20, and
        # writes the bandwidth in its HMAT in units of that, which Linux shows as MB/s.
        arguments += ["-numa", f"{pair},data-type=read-latency,latency={figures.read_latency_ns}",
                      "-numa", f"{pair},data-type=write-latency,latency={figures.write_latency_ns}",
                      "-numa", f"{pair},data-type=read-bandwidth,bandwidth={figures.read_bandwidth_mb_s}M",
                      "-numa", f"{pair},data-type=write-bandwidth,bandwidth={figures.write_bandwidth_mb_s}M"]
    return arguments


def newest_kernel():
    """The newest installed kernel image and its modules' directory."""
    for image in sorted(glob.glob("/boot/vmlinuz-*"), reverse=True):
        modules = "/lib/modules/" + image.removeprefix("/boot/vmlinuz-")
        if os.access(image, os.R_OK) and os.path.isfile(modules + "/modules.dep"):
            return image, modules
    raise GuestUnavailable("no readable kernel in /boot with its modules (apt-get install linux-image-amd64)")


def modules_in_load_order(modules_dir, wanted):
    """The module files `wanted` needs, each after the modules it depends on."""
    depends = {}
    with open(f"{modules_dir}/modules.dep") as lines:
        for line in lines:
            path, _, rest = line.partition(":")
            depends[os.path.basename(path).split(".ko")[0]] = (path, rest.split())
    order = []

    def load(name):
        path, needs = depends[name]
        for need in reversed(needs):
            load(os.path.basename(need).split(".ko")[0])
        if path not in order:
            order.append(path)

    for name in wanted:
        if name not in depends:
            raise GuestUnavailable(f"the kernel in {modules_dir} has no module {name}")
        load(name)
    return order


class CpioWriter:
    """The newc archive format the kernel unpacks as its initramfs."""

    def __init__(self):
        self.data = io.BytesIO()
        self.inode = 1

    def add(self, name, mode, content=b""):
        header = "070701" + "".join(f"{field:08x}" for field in (
            self.inode, mode, 0, 0, 1, 0, len(content), 0, 0, 0, 0, len(name) + 1, 0))
        self.inode += 1
        self.data.write(header.encode() + name.encode() + b"\0")
        self.data.write(b"\0" * (-self.data.tell() % 4) + content)
        self.data.write(b"\0" * (-self.data.tell() % 4))

    def directory(self, name):
        self.add(name, 0o040755)

    def file(self, name, content, executable=False):
        self.add(name, 0o100755 if executable else 0o100644, content)

    def finish(self):
        self.add("TRAILER!!!", 0)
        return self.data.getvalue()


INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for module in $(cat /modules/order); do insmod /modules/$module || exit 1; done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 results /results || exit 1
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro host /host || exit 1
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 tmp /host/tmp || exit 1
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
mount -t devtmpfs devtmpfs /host/dev
mount -t tmpfs tmpfs /host/run
mount -t cgroup2 cgroup2 /host/sys/fs/cgroup
mkdir -p /host/dev/shm && mount -t tmpfs tmpfs /host/dev/shm
for cpu in $(cat /offline); do echo 0 > /sys/devices/system/cpu/cpu$cpu/online || exit 1; done
echo > /results/booted
if chroot /host /bin/sh -c 'cd "$1"' sh "$(cat /cwd)" 2> /results/cwd; then
    HOME=/run PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin chroot /host /bin/sh -c "$(cat /command)" \
        > /results/stdout 2> /results/stderr < /dev/null
    echo $? > /results/status
else
    echo > /results/no-cwd
fi
sync
poweroff -f
"""


def initramfs(modules_dir, command, cwd, offline):
    archive = CpioWriter()
    for directory in ("bin", "dev", "proc", "sys", "host", "results", "modules"):
        archive.directory(directory)
    with open(BUSYBOX, "rb") as busybox:
        archive.file("bin/busybox", busybox.read(), executable=True)
    archive.file("init", INIT.encode(), executable=True)
    names = []
    for path in modules_in_load_order(modules_dir, MODULES):
        with open(f"{modules_dir}/{path}", "rb") as module:
            content = module.read()
        names.append(os.path.basename(path))
        archive.file("modules/" + names[-1], content)
    archive.file("modules/order", " ".join(names).encode())
    archive.file("offline", " ".join(map(str, offline)).encode())
    archive.file("cwd", cwd.encode())
    archive.file("command", f"cd {shlex.quote(cwd)} && exec {shlex.join(command)}".encode())
    return archive.finish()


def check_available():
    """Raises GuestUnavailable with the reason when the guest cannot start here."""
    if shutil.which(QEMU) is None:
        raise GuestUnavailable(f"{QEMU} is not installed (apt-get install qemu-system-x86)")
    if not os.access(BUSYBOX, os.X_OK):
        raise GuestUnavailable(f"{BUSYBOX} is missing (apt-get install busybox-static)")
    newest_kernel()


def boot_limit_seconds(shape):
    # Under TCG 16 processors boot in about 13 s and 160 in about 75 s on a quiet
    # machine; the limit leaves room for a loaded one.
    return 60 + 2 * shape.processors


@contextlib.contextmanager
def signals_end_the_run():
    """Within: the first of ENDING_SIGNALS raises Interrupted, so that the guest is
    stopped and its scratch removed on the way out; a second one while that happens is
    ignored. The handlers before are restored after."""
    ending = []

    def interrupt(number, frame):
        if not ending:
            ending.append(number)
            raise Interrupted(number)

    before = {number: signal.signal(number, interrupt) for number in ENDING_SIGNALS}
    try:
        yield
    finally:
        for number, handler in before.items():
            signal.signal(number, handler)


@contextlib.contextmanager
def signals_held():
    """Within: ENDING_SIGNALS wait, so that cleaning up is never cut short; one that
    came is taken after."""
    signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING_SIGNALS)


def die_with_parent():
    """In QEMU's child before exec: a SIGKILL when the process that started it ends, however it ends."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def overflowing(results):
    """The name of the first of the command's outputs past OUTPUT_LIMIT_BYTES, or None."""
    for name in ("stdout", "stderr"):
        try:
            if os.path.getsize(os.path.join(results, name)) > OUTPUT_LIMIT_BYTES:
                return name
        except OSError:
            pass
    return None


def run(shape, command, cwd=None, run_limit_seconds=300, accel="tcg,thread=multi"):
    """Boots a guest of `shape`, runs `command` (a list, found on the host's PATH) in
    `cwd` (default the current directory) and returns its Outcome. Raises GuestFailed
    when the boot or the command overruns its limit, the command's output overruns its
    bound, the guest cannot enter `cwd` or it ends without a status; Interrupted when
    a signal ends the run (the guest stopped, its scratch removed)."""
    check_available()
    with signals_end_the_run():
        scratch = tempfile.mkdtemp(prefix="suite-guest-")
        try:
            return run_in(scratch, shape, command, cwd or os.getcwd(), run_limit_seconds, accel)
        finally:
            with signals_held():
                shutil.rmtree(scratch, ignore_errors=True)


def run_in(scratch, shape, command, cwd, run_limit_seconds, accel):
    kernel, modules_dir = newest_kernel()
    results = os.path.join(scratch, "results")
    os.mkdir(results)
    ramdisk = os.path.join(scratch, "initramfs.cpio.gz")
    with gzip.open(ramdisk, "wb", compresslevel=1) as out:
        out.write(initramfs(modules_dir, command, cwd, shape.offline))
    console = os.path.join(scratch, "console")
    qemu = [QEMU, "-accel", accel, "-cpu", CPU_MODEL, *qemu_arguments(shape),
            "-kernel", kernel, "-initrd", ramdisk,
            "-append", "console=ttyS0 panic=-1 quiet loglevel=4",
            "-virtfs", "local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap",
            "-virtfs", "local,path=/tmp,mount_tag=tmp,security_model=none,multidevs=remap",
            "-virtfs", f"local,path={results},mount_tag=results,security_model=none",
            "-display", "none", "-monitor", "none", "-serial", f"file:{console}", "-no-reboot"]
    start = time.monotonic()
    booted = None
    # To a file, not a pipe: QEMU warns of each processor's features that TCG lacks,
    # and a full pipe would stop it mid-boot.
    qemu_log = open(os.path.join(scratch, "qemu"), "w+b")
    process = None
    try:
        process = subprocess.Popen(qemu, stdin=subprocess.DEVNULL, stdout=qemu_log, stderr=subprocess.STDOUT,
                                   preexec_fn=die_with_parent)
        while process.poll() is None:
            now = time.monotonic()
            if booted is None and os.path.exists(os.path.join(results, "booted")):
                booted = now
            if booted is None and now - start > boot_limit_seconds(shape):
                raise GuestDidNotBoot(f"the guest ({shape.describe()}) did not boot within "
                                      f"{boot_limit_seconds(shape)} s{console_tail(console)}")
            if booted is not None and now - booted > run_limit_seconds:
                raise GuestFailed(f"{shlex.join(command)} did not end within {run_limit_seconds} s in the guest"
                                  f" ({shape.describe()})")
            if name := overflowing(results):
                raise GuestFailed(overflow_message(command, name) + "; stopped")
            time.sleep(0.2)
    finally:
        with signals_held():
            if process is not None:
                if process.poll() is None:
                    process.kill()
                process.wait()
            qemu_log.seek(0)
            qemu_output = qemu_log.read()[-2000:].decode(errors="replace")
            qemu_log.close()
    end = time.monotonic()
    if name := overflowing(results):
        raise GuestFailed(overflow_message(command, name))
    if os.path.exists(os.path.join(results, "no-cwd")):
        raise GuestFailed(f"the guest cannot enter {cwd}: {read(results, 'cwd').decode(errors='replace').strip()}"
                          f" (of this machine's files it has / read-only and /tmp)")
    status = read(results, "status").strip()
    if not status.isdigit():
        # QEMU under TCG now and then dies in a boot of many processors (signal 11); like
        # a boot that stalls, that is the emulator's, and worth one boot more.
        if not os.path.exists(os.path.join(results, "booted")):
            raise GuestDidNotBoot(f"the guest ({shape.describe()}) ended before it booted (QEMU exited "
                                  f"{process.returncode}){console_tail(console)}\n{qemu_output}")
        raise GuestFailed(f"the guest ({shape.describe()}) ended without the command's exit status"
                          f" (QEMU exited {process.returncode}){console_tail(console)}\n{qemu_output}")
    booted = booted or end
    return Outcome(read(results, "stdout"), read(results, "stderr"), int(status), booted - start, end - booted)


def overflow_message(command, name):
    return (f"{shlex.join(command)} wrote more than {OUTPUT_LIMIT_BYTES >> 20} MiB to its "
            f"{'standard output' if name == 'stdout' else 'standard error'} in the guest")


def read(directory, name):
    """The file's bytes, at most OUTPUT_LIMIT_BYTES of them; none where it is missing."""
    try:
        with open(os.path.join(directory, name), "rb") as data:
            return data.read(OUTPUT_LIMIT_BYTES)
    except FileNotFoundError:
        return b""


def console_tail(console):
    try:
        with open(console, errors="replace") as text:
            return "; its console ended:\n" + text.read()[-3000:]
    except OSError:
        return ""
