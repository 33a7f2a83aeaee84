"""The device lab: zub run against real kernel drivers of emulated devices.

A Linux guest boots under qemu with software emulation (no hardware virtualisation is
needed) from Debian's own kernel and a busybox initramfs that holds zub, the shared
libraries it links and a few checking tools. Its devices, driven by the kernel's real
drivers:

  NVMe (qemu)   one controller, namespaces from NVME_NAMESPACES: 512 and 4096-byte LBA
                formats, a zoned one (16 MiB zones, open and active limits) and one with
                16 bytes of metadata and type 1 protection information (64-bit guard when
                this qemu offers it, else 16-bit), and an extended one (512 + 8 bytes
                in each block, type 1, 16-bit guard); block devices /dev/nvme0nN and
                generic character devices /dev/ng0nN.
  scsi_debug    a disk with logical block provisioning (UNMAP, reads of unmapped blocks
                return zeros) and its /dev/sgN; reloaded as a host-managed zoned disk with
                `lab_scsi_debug zbc=managed ...` inside a guest test.
  null_blk      configfs devices from NULL_BLK: a plain one and a zoned one.
  nandsim       a 128 MiB NAND chip with bad blocks, /dev/mtdN.

Nothing on the host is touched: the NVMe namespaces are sparse files in the run's own
directory under the build tree, everything else lives in guest memory.

Writing guest tests
-------------------
Each `lab_<topic>.py` in this directory is one boot: a LabTest class lists its guest
tests (name and shell script, run in order by busybox sh in the guest), and its test
methods check the results on the host:

    import devlab

    class ZonesLab(devlab.LabTest):
        guest_tests = [
            devlab.GuestTest("report", '''
                run report blkzone report $LAB_NVME_ZNS
            '''),
        ]

        def test_report(self):
            r = self.result("report")
            out = self.cmd_ok(r, "report")
            ...

In the guest a script starts in an empty directory of its own; every file it leaves
there comes back as `r.files[path]` (bytes). `run LABEL CMD...` (from guest/lib.sh)
keeps a command's stdout, stderr and exit status as LABEL.out, LABEL.err and LABEL.rc,
which `r.cmd(LABEL)` returns. The device names are in the environment (LAB_NVME_512,
LAB_NG_512, LAB_NVME_4K, LAB_NVME_ZNS, LAB_NVME_PI, LAB_PI_GUARD, LAB_NVME_EXT, LAB_SD,
LAB_SG, LAB_NULLB_PLAIN, LAB_NULLB_ZONED, LAB_MTD, LAB_MTD_BADBLOCKS; all of them are also in
`self.env` on the host), `zub` is on the PATH, and `guest_files` of the class are at
/lab/data/NAME; `module_params` of the class replaces entries of MODULE_PARAMS for its
boot (nandsim's failing pages, say). A script has its own time limit
(GuestTest.timeout); its stdout, stderr, exit status and the kernel messages it caused
come back too. Devices keep their contents from one guest test to the next, so a test
writes what it reads; a test that reloads scsi_debug leaves it to the lab to restore
the boot's set-up afterwards. Files travel compressed over a virtio serial port: bring
back digests, traces and reports, not device images. The checking tools in the guest
are GUEST_TOOLS; a host program added there comes with the libraries it links.

Running
-------
`ctest -L devlab` in a build directory runs only the lab (devlab_prepare fetches the
kernel and builds the initramfs first; both are cached in BUILD/devlab and rebuilt when
zub or the guest files change). By hand: `ZUB_BIN=build/zub python3 -m unittest -v
lab_sync` in this directory. The guest always runs under software emulation, so that
every machine runs the lab the way CI does. A failed boot keeps its console log in
BUILD/devlab/runs/.
"""
import base64
import contextlib
import ctypes
import dataclasses
import fcntl
import gzip
import hashlib
import json
import lzma
import os
import re
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
GUEST = HERE / "guest"

# The kernel is the one Debian's archive offers for this release: what its
# metapackage depends on.
KERNEL_METAPACKAGE = "linux-image-amd64"

# The package has no modules.dep for busybox's insmod, so the guest's init loads
# these in this order; every module must come after the ones it depends on, which
# `prepare` checks against each module's own list. The crypto providers come before
# the CRC libraries that look them up when they load.
MODULES = [
    "virtio_ring", "virtio", "virtio_pci_modern_dev", "virtio_pci_legacy_dev", "virtio_pci",
    "virtio_console",
    "crct10dif_common", "crct10dif_generic", "crc-t10dif",
    "crc64", "crc64_rocksoft_generic", "crc64-rocksoft", "t10-pi",
    "nvme-core", "nvme",
    "scsi_common", "scsi_mod", "sd_mod", "sg", "scsi_debug",
    "configfs", "null_blk",
    "bch", "mtd", "nandcore", "nand", "nandsim",
    "vsock", "vmw_vsock_virtio_transport_common", "vsock_loopback",
]

# Parameters of the modules that make devices. scsi_debug answers at once
# (delay=0) rather than one timer tick later.
MODULE_PARAMS = {
    "scsi_debug": "dev_size_mb=64 sector_size=512 lbpu=1 lbprz=1 delay=0",
    "null_blk": "nr_devices=0",
    # Samsung large-page chip: 128 MiB, 128 KiB erase blocks, 2 KiB pages.
    "nandsim": "id_bytes=0xec,0xa1,0x00,0x15 badblocks=3,7",
}
NAND_BADBLOCKS = "3,7"


@dataclasses.dataclass(frozen=True)
class Namespace:
    name: str          # LAB_NVME_<NAME> and LAB_NG_<NAME> in the guest
    mib: int           # size of the backing file
    lba: int           # logical block size
    extra: str = ""    # further nvme-ns properties
    wide_pi: bool = False   # a 64-bit PI guard where this qemu offers one


def pi_guard_bits(qemu_help):
    """64 where this qemu's NVMe namespaces take a protection information format."""
    return 64 if re.search(r"^\s*pif=", qemu_help, re.M) else 16


NVME_NAMESPACES = [
    Namespace("512", 256, 512),
    Namespace("4k", 256, 4096),
    Namespace("zns", 512, 4096,
              "zoned=on,zoned.zone_size=16M,zoned.max_open=8,zoned.max_active=10"),
    Namespace("pi", 128, 512, "ms=16,pi=1", wide_pi=True),
    # 512 + 8 bytes per block with the metadata in the block, PI type 1, 16-bit guard
    Namespace("ext", 64, 512, "ms=8,mset=1,pi=1"),
]

# null_blk devices made through configfs: attributes written in order, then power.
NULL_BLK = {
    "plain": "size=64 memory_backed=1 blocksize=512",
    "zoned": "size=256 memory_backed=1 blocksize=4096 zoned=1 zone_size=16 "
             "zone_nr_conv=2 zone_max_open=6 zone_max_active=8",
}

# Host programs copied into the guest with their libraries, and the package that
# has each (installed by scripts/setup.sh).
GUEST_TOOLS = {
    "blktrace": "blktrace",
    "blkzone": "util-linux",
    "nvme": "nvme-cli",
    "sg_readcap": "sg3-utils",
    "sg_vpd": "sg3-utils",
    "strace": "strace",
}

VCPUS = 2
MEMORY_MIB = 1024
TEST_NAME_RE = re.compile(r"^[a-z][a-z0-9_]*$")
KERNEL_BUG_RE = re.compile(r"^.*(?:BUG:|Oops:|general protection fault|Kernel panic|"
                           r"Call Trace:).*$", re.M)


class LabError(Exception):
    """The lab could not be prepared or booted."""


def _tool(*args, check=True, timeout=600, cwd=None):
    p = subprocess.run(args, capture_output=True, text=True, timeout=timeout, cwd=cwd)
    if check and p.returncode != 0:
        raise LabError("%s failed (%d): %s" % (" ".join(map(str, args)), p.returncode,
                                               (p.stderr or p.stdout).strip()[-2000:]))
    return p


def _which(name):
    return shutil.which(name, path=os.environ.get("PATH", "") +
                        ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin")


# ---------------------------------------------------------------------------
# cpio archives (the "newc" format the kernel unpacks into its root file system)

def cpio(entries):
    """entries: (path, mode, data) with data bytes for files and symlinks (the
    target), None for directories; paths relative, without a leading slash."""
    out = bytearray()

    def put(name, mode, data, nlink):
        name_b = name.encode() + b"\0"
        fields = (len(out) + 1, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(name_b), 0)
        out.extend(b"070701" + b"".join(b"%08X" % f for f in fields) + name_b)
        out.extend(b"\0" * (-len(out) % 4))
        out.extend(data)
        out.extend(b"\0" * (-len(out) % 4))

    for path, mode, data in entries:
        put(path, mode, b"" if data is None else data, 2 if data is None else 1)
    put("TRAILER!!!", 0, b"", 1)
    return bytes(out)


def _dirs_of(paths):
    dirs = set()
    for p in paths:
        parent = os.path.dirname(p)
        while parent:
            dirs.add(parent)
            parent = os.path.dirname(parent)
    return sorted(dirs)


def _tree(files):
    """cpio entries for {path: (mode, data)} (data None for a directory), every
    directory before what it holds."""
    dirs = {p for p, (m, _) in files.items() if stat.S_ISDIR(m)} | set(_dirs_of(files))
    entries = [(d, stat.S_IFDIR | 0o755, None) for d in sorted(dirs)]
    entries += [(p, m, d) for p, (m, d) in sorted(files.items()) if p not in dirs]
    return entries


# ---------------------------------------------------------------------------
# kernel modules

def modinfo(data):
    """The key=value strings of a module's .modinfo section (ELF64 little-endian)."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise LabError("not an ELF64 little-endian module")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3a)
    if shoff > len(data) or shnum * shentsize > len(data) - shoff or shstrndx >= shnum:
        raise LabError("truncated module")
    secs = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names_off = secs[shstrndx][4]
    for sec in secs:
        start = names_off + sec[0]
        if data[start:data.index(b"\0", start)] == b".modinfo":
            off, size = sec[4], sec[5]
            return [s.decode() for s in data[off:off + size].split(b"\0") if s]
    return []


def _modname(name):
    return name.replace("-", "_")


def check_module_order(order, depends):
    """Every module after the ones it depends on; depends maps a module to its list
    (built-in modules are absent from both)."""
    seen = set()
    for m in order:
        for d in depends.get(m, []):
            if _modname(d) not in seen:
                raise LabError("module %s needs %s, which the lab's list does not load "
                               "before it" % (m, d))
        seen.add(_modname(m))


def _stage_modules(tree, dest, pkg):
    """Copies the lab's modules from a kernel package's module tree to dest as plain
    .ko files, checks their order and returns the names of those that are not built
    into the kernel."""
    found = {_modname(p.name.split(".ko")[0]): p for p in tree.rglob("*.ko*")}
    builtin_list = tree / "modules.builtin"
    builtin = set()
    if builtin_list.exists():
        builtin = {_modname(os.path.basename(p).split(".ko")[0])
                   for p in builtin_list.read_text().split()}
    loaded, depends = [], {}
    for m in MODULES:
        src = found.get(_modname(m))
        if src is None:
            if _modname(m) in builtin:
                continue
            raise LabError("%s has no module %s" % (pkg, m))
        data = src.read_bytes()
        if src.name.endswith(".xz"):
            data = lzma.decompress(data)
        elif not src.name.endswith(".ko"):
            raise LabError("module %s is compressed in a way the lab cannot unpack" % src.name)
        deps = next((i[len("depends="):] for i in modinfo(data) if i.startswith("depends=")), "")
        depends[m] = [d for d in deps.split(",") if d and _modname(d) not in builtin]
        (dest / (m + ".ko")).write_bytes(data)
        loaded.append(m)
    check_module_order(loaded, depends)
    return loaded


# ---------------------------------------------------------------------------
# results from the guest

@dataclasses.dataclass
class Cmd:
    rc: int
    out: str
    err: str


@dataclasses.dataclass
class GuestTest:
    name: str
    script: str
    timeout: int = 120


# The start of a guest command that traces one file per task (read back with
# GuestResult.trace); the leak checker cannot run under a tracer.
STRACE_PER_TASK = "env ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 strace -ff -qq -y -e signal=none "


@dataclasses.dataclass
class GuestResult:
    name: str
    rc: int = None            # None when the test was stopped at its time limit
    timed_out: bool = False
    seconds: float = 0.0
    stdout: str = ""
    stderr: str = ""
    dmesg: str = ""
    files: dict = dataclasses.field(default_factory=dict)   # what the test left, by path
    meta: dict = dataclasses.field(default_factory=dict)    # the lab's own files

    def text(self, path):
        return self.files[path].decode("utf-8", "replace")

    def cmd(self, label):
        """What `run LABEL ...` kept in the guest."""
        if label + ".rc" not in self.files:
            raise KeyError("guest test %s ran no command %s" % (self.name, label))
        return Cmd(int(self.text(label + ".rc").strip()), self.text(label + ".out"),
                   self.text(label + ".err"))

    def trace(self, label):
        """What `strace -ff -o LABEL.trace` kept: each task's calls in their order, the
        tasks in the order of their ids. One file per task, because a single `-f` trace
        splits a call another task interrupts into "<unfinished ...>" and "<... resumed>"
        lines that no per-line pattern matches."""
        prefix = label + ".trace."
        tasks = sorted((int(p[len(prefix):]), p) for p in self.files
                       if p.startswith(prefix) and p[len(prefix):].isdigit())
        if not tasks:
            raise KeyError("guest test %s kept no trace %s" % (self.name, label))
        return "".join(self.text(p).rstrip("\n") + "\n" for _, p in tasks)

    def describe(self):
        state = "stopped at its time limit" if self.timed_out else "exit status %s" % self.rc
        return ("guest test %s: %s after %.1f s\n--- stdout\n%s\n--- stderr\n%s\n"
                "--- kernel\n%s" % (self.name, state, self.seconds, self.stdout[-3000:],
                                    self.stderr[-3000:], self.dmesg[-3000:]))


def parse_results(text):
    """Records of the results port, in order: {name: GuestResult} of the records that
    were complete, the name of a record begun and not finished, and whether the guest
    said it was done. A record cut off by the end of the boot is left out."""
    results, current, started, done = {}, None, None, False
    file_name, chunks = None, []
    for line in text.splitlines():
        line = line.rstrip("\r")
        if not line.startswith("@@LAB "):
            if file_name is not None:
                chunks.append(line.strip())
            continue
        word, _, rest = line[6:].partition(" ")
        if word == "START":
            started = rest
        elif word == "BEGIN":
            current, file_name = GuestResult(rest), None
        elif word == "FILE" and current is not None:
            file_name, chunks = rest, []
        elif word == "END-FILE" and current is not None and file_name is not None:
            try:
                current.files[file_name] = gzip.decompress(base64.b64decode("".join(chunks)))
            except (ValueError, OSError, EOFError) as e:
                note = "file %s came back damaged: %s\n" % (file_name, e)
                current.files["lab-error"] = current.files.get("lab-error", b"") + note.encode()
            file_name = None
        elif word == "END" and current is not None:
            name, _, status = rest.partition(" ")
            if name != current.name:
                raise LabError("guest record %s ended as %s" % (current.name, name))
            status = dict(kv.split("=", 1) for kv in status.split() if "=" in kv)
            # The test's own files are under files/ in the guest, the lab's beside them.
            current.meta = {k: v for k, v in current.files.items() if not k.startswith("files/")}
            current.files = {k[6:]: v for k, v in current.files.items() if k.startswith("files/")}
            current.timed_out = "timed-out" in current.meta
            rc = status.get("rc", "")
            current.rc = None if current.timed_out or not rc.lstrip("-").isdigit() else int(rc)
            try:
                current.seconds = float(status.get("seconds", "0"))
            except ValueError:
                current.seconds = 0.0
            for key in ("stdout", "stderr", "dmesg"):
                setattr(current, key, current.meta.get(key, b"").decode("utf-8", "replace"))
            results[name] = current
            if started == name:
                started = None
            current = None
        elif word == "DONE":
            done = True
    return results, started, done


def parse_env(text):
    env = {}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if sep and key.startswith("LAB_"):
            env[key] = value
    return env


# ---------------------------------------------------------------------------
# the lab

def _die_with_parent():
    # qemu must not outlive a runner that was killed (for example at CTest's time-out).
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _qemu_escape(path):
    return str(path).replace(",", ",,")


@dataclasses.dataclass
class Boot:
    """What one boot produced. `error` is set when the guest never reached its tests."""
    name: str
    results: dict
    env: dict
    setup: GuestResult
    console: str
    attempts: int
    seconds: float
    done: bool
    stopped: str          # why the guest stopped early, or ""
    running: str          # guest test running when it stopped, or None
    error: str = None
    run_dir: str = None   # kept, with the console logs, when the boot failed

    def console_tail(self, lines=60):
        return "\n".join(self.console.splitlines()[-lines:])

    def missing(self, name):
        where = " (it was running)" if self.running == name else ""
        return ("guest test %s has no result%s: %s\n--- console tail\n%s"
                % (name, where, self.stopped or "the guest did not run it",
                   self.console_tail()))


class Lab:
    def __init__(self, zub=None, lab_dir=None):
        zub = zub or os.environ.get("ZUB_BIN") or str(HERE.parents[1] / "build" / "zub")
        self.zub = Path(zub).resolve()
        if not self.zub.is_file():
            raise LabError("no zub binary at %s (set ZUB_BIN)" % self.zub)
        self.dir = Path(lab_dir or os.environ.get("ZUB_LAB_DIR") or self.zub.parent / "devlab")
        self.dir.mkdir(parents=True, exist_ok=True)
        self.qemu = _which("qemu-system-x86_64")
        if not self.qemu:
            raise LabError("qemu-system-x86_64 is missing: install qemu-system-x86 "
                           "(scripts/setup.sh does)")
        ns_help = _tool(self.qemu, "-device", "nvme-ns,help").stdout
        self.pi_guard = pi_guard_bits(ns_help)

    @contextlib.contextmanager
    def _locked(self):
        with open(self.dir / "lock", "w") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            try:
                yield
            finally:
                fcntl.flock(f, fcntl.LOCK_UN)

    # -- kernel ---------------------------------------------------------------

    def _offered_kernel(self):
        """(package, version) of the kernel the archive offers, or None."""
        for attempt in range(2):
            p = _tool("apt-cache", "depends", KERNEL_METAPACKAGE, check=False)
            m = re.search(r"^\s*Depends: (linux-image-\S+-amd64)$", p.stdout, re.M)
            if m:
                pol = _tool("apt-cache", "policy", m.group(1), check=False).stdout
                v = re.search(r"^\s*Candidate: (\S+)", pol, re.M)
                if v and v.group(1) != "(none)":
                    return m.group(1), v.group(1)
            if attempt == 0 and os.geteuid() == 0:
                _tool("apt-get", "update", "-qq", check=False)
        return None

    def _cached_kernels(self):
        """info.json of the kernels fetched before for this module list, oldest first."""
        found = []
        for p in (self.dir / "kernel").glob("*/info.json"):
            with contextlib.suppress(OSError, ValueError):
                if json.loads(p.read_text()).get("wanted") == MODULES:
                    found.append(p)
        return sorted(found, key=lambda p: p.stat().st_mtime)

    def kernel(self):
        """The prepared kernel: {"dir", "package", "version", "modules": [names]}."""
        offered = self._offered_kernel()
        cached = self._cached_kernels()
        if offered:
            pkg, version = offered
            name = "%s_%s" % (pkg, version.replace(":", "%"))
            info_path = self.dir / "kernel" / name / "info.json"
            if info_path not in cached:
                try:
                    self._fetch_kernel(pkg, version, info_path.parent)
                except LabError as e:
                    if not cached:
                        raise
                    print("zub lab: %s; using %s" % (e, cached[-1].parent), file=sys.stderr)
                    info_path = cached[-1]
        elif cached:
            info_path = cached[-1]
        else:
            raise LabError("the package archive offers no %s (apt-get update?)"
                           % KERNEL_METAPACKAGE)
        info = json.loads(info_path.read_text())
        info["dir"] = str(info_path.parent)
        return info

    def _fetch_kernel(self, pkg, version, dest):
        work = Path(tempfile.mkdtemp(prefix="fetch-", dir=self.dir))
        try:
            _tool("apt-get", "download", "-q", "%s=%s" % (pkg, version), cwd=work)
            debs = list(work.glob("*.deb"))
            if len(debs) != 1:
                raise LabError("apt-get download %s gave %d packages" % (pkg, len(debs)))
            tree = work / "tree"
            _tool("dpkg-deb", "-x", str(debs[0]), str(tree))
            vmlinuz = sorted(tree.glob("boot/vmlinuz-*"))
            moddirs = sorted(tree.glob("lib/modules/*"))
            if len(vmlinuz) != 1 or len(moddirs) != 1:
                raise LabError("%s holds no single kernel and module tree" % debs[0].name)
            staged = work / "staged"
            (staged / "modules").mkdir(parents=True)
            shutil.copy(vmlinuz[0], staged / "vmlinuz")
            loaded = _stage_modules(moddirs[0], staged / "modules", pkg)
            (staged / "info.json").write_text(json.dumps(
                {"package": pkg, "version": version, "wanted": MODULES, "modules": loaded},
                indent=1))
            dest.parent.mkdir(parents=True, exist_ok=True)
            for old in dest.parent.iterdir():
                shutil.rmtree(old, ignore_errors=True)
            os.rename(staged, dest)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    # -- initramfs ------------------------------------------------------------

    def _libraries(self, binary):
        p = _tool("ldd", str(binary), check=False)
        if p.returncode != 0:
            if "not a dynamic executable" in p.stdout + p.stderr:
                return []
            raise LabError("ldd %s: %s" % (binary, p.stderr.strip()))
        libs = []
        for line in p.stdout.splitlines():
            m = re.match(r"\s*(?:\S+ => )?(/\S+) \(0x", line)
            if m:
                libs.append(m.group(1))
            elif "not found" in line:
                raise LabError("%s: library %s" % (binary, line.strip()))
        return libs

    def _zub_image(self):
        """zub without its debug sections (an ASan report names offsets that
        addr2line resolves against the build's own binary)."""
        objcopy = _which("objcopy")
        if not objcopy:
            return self.zub.read_bytes()
        with tempfile.TemporaryDirectory(dir=self.dir) as d:
            out = Path(d) / "zub"
            _tool(objcopy, "--strip-debug", str(self.zub), str(out))
            return out.read_bytes()

    def _base_files(self, kernel):
        files = {}

        def add(path, data, mode=0o755):
            files[path.lstrip("/")] = (stat.S_IFREG | mode, data)

        busybox = _which("busybox")
        if not busybox:
            raise LabError("busybox is missing: install busybox-static (scripts/setup.sh does)")
        if self._libraries(busybox):
            raise LabError("%s is not static: install busybox-static" % busybox)
        add("/bin/busybox", Path(busybox).read_bytes())
        for applet in _tool(busybox, "--list").stdout.split():
            if applet != "busybox":
                files["bin/" + applet] = (stat.S_IFLNK | 0o777, b"busybox")
        add("/init", (GUEST / "init").read_bytes())
        add("/lab/lib.sh", (GUEST / "lib.sh").read_bytes(), 0o644)
        add("/lab/bin/zub", self._zub_image())
        binaries = [self.zub]
        for tool, package in GUEST_TOOLS.items():
            path = _which(tool)
            if not path:
                raise LabError("%s is missing: install %s (scripts/setup.sh does)"
                               % (tool, package))
            add("/usr/bin/" + tool, Path(path).read_bytes())
            binaries.append(path)
        for b in binaries:
            for lib in self._libraries(b):
                add(lib, Path(lib).read_bytes())
        for m in kernel["modules"]:
            ko = Path(kernel["dir"]) / "modules" / (m + ".ko")
            add("/lib/modules/%s.ko" % m, ko.read_bytes(), 0o644)
        add("/lab/modules", "".join(m + "\n" for m in kernel["modules"]).encode(), 0o644)
        # zub reads the mount table through /etc/mtab, as a system's tools do.
        files["etc/mtab"] = (stat.S_IFLNK | 0o777, b"../proc/self/mounts")
        for d in ("proc", "sys", "dev", "tmp", "run", "root"):
            files[d] = (stat.S_IFDIR | 0o755, None)
        return files

    def initramfs(self, kernel):
        """The cached base initramfs for this kernel and zub; built when either, the
        tools or the guest scripts changed."""
        files = self._base_files(kernel)
        digest = hashlib.sha256()
        for path, (mode, data) in sorted(files.items()):
            digest.update(b"%s\0%o\0" % (path.encode(), mode))
            digest.update(hashlib.sha256(data or b"").digest())
        path = self.dir / ("initramfs-%s.cpio" % digest.hexdigest()[:16])
        if not path.exists():
            for old in self.dir.glob("initramfs-*.cpio"):
                old.unlink()
            tmp = path.with_suffix(".tmp")
            tmp.write_bytes(cpio(_tree(files)))
            os.rename(tmp, path)
        return path

    def prepare(self):
        """Kernel and base initramfs, fetched or built once and cached."""
        with self._locked():
            kernel = self.kernel()
            return kernel, self.initramfs(kernel)

    # -- one boot -------------------------------------------------------------

    def _boot_config(self, tests, module_params):
        lines = ["LAB_TESTS=%s" % shlex.quote(" ".join(t.name for t in tests)),
                 "LAB_NVME=%s" % shlex.quote(" ".join(
                     "%s:%d" % (ns.name, i + 1) for i, ns in enumerate(NVME_NAMESPACES))),
                 "LAB_PI_GUARD=%d" % self.pi_guard,
                 "LAB_NULLB=%s" % shlex.quote(" ".join(NULL_BLK)),
                 "LAB_MTD_BADBLOCKS=%s" % NAND_BADBLOCKS]
        for name, attrs in NULL_BLK.items():
            lines.append("LAB_NULLB_%s=%s" % (name, shlex.quote(attrs)))
        params = dict(MODULE_PARAMS, **(module_params or {}))
        for mod, p in params.items():
            lines.append("LAB_PARAMS_%s=%s" % (_modname(mod), shlex.quote(p)))
        for t in tests:
            lines.append("LAB_TIMEOUT_%s=%d" % (t.name, t.timeout))
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                lines.append("export %s=%s" % (key, shlex.quote(os.environ[key])))
        return "\n".join(lines) + "\n"

    def _boot_archive(self, tests, data, module_params):
        files = {"lab/boot/config.sh": (stat.S_IFREG | 0o644,
                                        self._boot_config(tests, module_params).encode())}
        for t in tests:
            files["lab/boot/t/%s.sh" % t.name] = (stat.S_IFREG | 0o644, t.script.encode())
        for name, blob in (data or {}).items():
            if "/" in name or name.startswith("."):
                raise LabError("guest file name %r must be a plain name" % name)
            files["lab/data/" + name] = (stat.S_IFREG | 0o644, blob)
        return cpio(_tree(files))

    def _qemu_command(self, kernel, initrd, run_dir, console, results, kernel_args):
        ns_props = []
        cmd = [self.qemu, "-nodefaults", "-no-user-config", "-display", "none",
               "-machine", "q35", "-smp", str(VCPUS), "-m", str(MEMORY_MIB), "-no-reboot",
               "-kernel", str(Path(kernel["dir"]) / "vmlinuz"), "-initrd", str(initrd),
               "-append", "console=ttyS0 panic=-1 " + kernel_args,
               "-serial", "file:%s" % console,
               "-device", "virtio-serial-pci,id=vser",
               "-chardev", "file,id=results,path=%s" % _qemu_escape(results),
               "-device", "virtserialport,bus=vser.0,chardev=results,name=zub.results",
               "-device", "nvme,id=nvme0,serial=zublab0",
               "-accel", "tcg,thread=multi", "-cpu", "max"]
        for i, ns in enumerate(NVME_NAMESPACES):
            img = run_dir / ("ns%d.img" % (i + 1))
            with open(img, "wb") as f:
                f.truncate(ns.mib << 20)
            props = "logical_block_size=%d,physical_block_size=%d" % (ns.lba, ns.lba)
            if ns.extra:
                props += "," + ns.extra
            if ns.wide_pi and self.pi_guard == 64:
                props += ",pif=2"
            ns_props.append(props)
            cmd += ["-drive", "file=%s,if=none,id=ns%d,format=raw,cache=unsafe,discard=unmap"
                    % (_qemu_escape(img), i + 1),
                    "-device", "nvme-ns,drive=ns%d,bus=nvme0,nsid=%d,%s" % (i + 1, i + 1, props)]
        return cmd

    def _run_qemu(self, cmd, console, stderr_path, time_limit, first_output_limit):
        """Runs one guest to its end or a limit; returns (how it ended, seconds)."""
        start = time.monotonic()
        with open(stderr_path, "wb") as err:
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                    start_new_session=True, preexec_fn=_die_with_parent)
        try:
            while True:
                try:
                    proc.wait(timeout=0.25)
                    break
                except subprocess.TimeoutExpired:
                    pass
                spent = time.monotonic() - start
                if spent > time_limit:
                    return "time limit", spent
                if spent > first_output_limit and os.path.getsize(console) == 0:
                    return "silent", spent
            how = "silent" if os.path.getsize(console) == 0 else "ended"
            return how, time.monotonic() - start
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()

    def boot(self, tests, name="boot", data=None, module_params=None, kernel_args="",
             qemu_args=(), time_limit=600, first_output_limit=60, retries=1):
        """Boots the guest once, runs `tests` (GuestTest) in order and returns a Boot.
        A boot that printed nothing on its console in `first_output_limit` seconds
        is tried again, `retries` times."""
        names = [t.name for t in tests]
        for t in tests:
            if not TEST_NAME_RE.match(t.name):
                raise LabError("guest test name %r: lower-case letters, digits and _" % t.name)
        if len(set(names)) != len(names):
            raise LabError("guest test names repeat: %s" % names)
        runs = self.dir / "runs"
        runs.mkdir(exist_ok=True)
        run_dir = Path(tempfile.mkdtemp(prefix=name + "-", dir=runs))
        initrd = run_dir / "initrd"
        with self._locked(), open(initrd, "wb") as f:
            # Under the lock: another runner may replace the cached files.
            kernel = self.kernel()
            f.write(self.initramfs(kernel).read_bytes())
            f.write(self._boot_archive(tests, data, module_params))
        start = time.monotonic()
        failed = True
        try:
            for attempt in range(1, retries + 2):
                console = run_dir / ("console-%d.log" % attempt)
                results = run_dir / ("results-%d.log" % attempt)
                stderr = run_dir / ("qemu-%d.log" % attempt)
                for p in (console, results):
                    p.write_bytes(b"")
                cmd = self._qemu_command(kernel, initrd, run_dir, console, results, kernel_args)
                cmd += list(qemu_args)
                how, spent = self._run_qemu(cmd, console, stderr, time_limit, first_output_limit)
                if how != "silent":
                    break
            boot = self._collect(name, how, spent, attempt, console, results, stderr, time_limit)
            boot.seconds = time.monotonic() - start
            boot.run_dir = str(run_dir)
            failed = boot.error is not None or not boot.done
            return boot
        finally:
            for img in run_dir.glob("*.img"):
                img.unlink()
            initrd.unlink()
            if not failed:
                shutil.rmtree(run_dir, ignore_errors=True)

    def _collect(self, name, how, spent, attempts, console, results, stderr, time_limit):
        console_text = console.read_bytes().decode("utf-8", "replace")
        qemu_text = stderr.read_bytes().decode("utf-8", "replace").strip()
        parsed, running, done = parse_results(results.read_bytes().decode("ascii", "replace"))
        setup = parsed.pop("_setup", None)
        stopped = ""
        if how == "time limit":
            stopped = "the boot was stopped at its time limit of %d s" % time_limit
        elif not done:
            stopped = "the guest stopped before it had run every test"
        boot = Boot(name, parsed, {}, setup, console_text, attempts, spent, done, stopped, running)
        tail = "\n--- console tail (%s)\n%s" % (console, boot.console_tail())
        if qemu_text:
            tail += "\n--- qemu\n" + qemu_text[-2000:]
        if how == "silent":
            boot.error = ("the guest printed nothing on its console in %d boots (the last "
                          "ran %.0f s)%s" % (attempts, spent, tail))
        elif setup is None:
            boot.error = "the guest did not finish setting up its devices: %s%s" % (
                stopped or "it stopped first", tail)
        else:
            errors = setup.meta.get("errors", b"").decode("utf-8", "replace").strip()
            if errors:
                boot.error = "the guest could not set up its devices:\n%s%s" % (errors, tail)
            boot.env = parse_env(setup.meta.get("env", b"").decode("utf-8", "replace"))
        return boot


# ---------------------------------------------------------------------------
# the base of every lab test class

class LabTest(unittest.TestCase):
    """One boot per class: the guest runs `guest_tests` in order when the class is
    set up, and the test methods check their results."""
    guest_tests = []
    guest_files = {}       # name: bytes, at /lab/data/NAME in the guest
    module_params = {}     # replaces MODULE_PARAMS entries for this boot
    time_limit = 600       # seconds for the whole boot
    boot = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.lab = Lab()
        cls.boot = cls.lab.boot(cls.guest_tests, name=cls.__name__, data=cls.guest_files,
                                module_params=cls.module_params, time_limit=cls.time_limit)
        if cls.boot.error:
            raise AssertionError(cls.boot.error)
        cls.env = cls.boot.env

    def result(self, name):
        """The guest test's result; fails when it has none, when the lab could not
        bring it back whole or restore the devices after it, or when the kernel
        reported a fault while it ran (self.boot.results has it regardless)."""
        r = self.boot.results.get(name)
        if r is None:
            self.fail(self.boot.missing(name))
        if "lab-error" in r.meta:
            self.fail("the lab failed around guest test %s: %s"
                      % (name, r.meta["lab-error"].decode()))
        bug = KERNEL_BUG_RE.search(r.dmesg)
        if bug:
            self.fail("the kernel reported a fault during guest test %s: %s\n%s"
                      % (name, bug.group(0), r.describe()))
        return r

    def guest_ok(self, name):
        """The result of a guest test that must have exited with status 0."""
        r = self.result(name)
        if r.timed_out or r.rc != 0:
            self.fail(r.describe())
        return r

    def cmd_ok(self, r, label):
        """stdout of a command the guest ran with `run`, which must have succeeded."""
        c = r.cmd(label)
        if c.rc != 0:
            self.fail("%s: %s exited %d\n--- stdout\n%s\n--- stderr\n%s"
                      % (r.name, label, c.rc, c.out[-3000:], c.err[-3000:]))
        return c.out


def main():
    import argparse
    ap = argparse.ArgumentParser(description="Prepares the device lab: fetches the kernel "
                                 "and builds the initramfs, both cached in the build tree.")
    ap.add_argument("command", choices=["prepare"])
    ap.parse_args()
    lab = Lab()
    kernel, initramfs = lab.prepare()
    print("zub lab: kernel %s %s, %d modules, initramfs %s (%d KiB), qemu %s, %d-bit PI guard"
          % (kernel["package"], kernel["version"], len(kernel["modules"]), initramfs,
             initramfs.stat().st_size >> 10, lab.qemu, lab.pi_guard))


if __name__ == "__main__":
    try:
        main()
    except LabError as e:
        raise SystemExit("zub lab: %s" % e)
