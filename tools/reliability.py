#!/usr/bin/env python3
"""Reliability run: the real writer.exe and faultcases.exe under Wine through a matrix of faults.

    python3 tools/reliability.py --build build/gcc            # full run, about five minutes
    python3 tools/reliability.py --build build/gcc --quick    # short form, a few seconds
    python3 tools/reliability.py --build build/gcc-x64        # an x86-64 build: the same cases
    python3 tools/reliability.py --unwind-sweep --build build/gcc-x64   # the unwind check's sweep

Options: --seed N reruns the same kill moments; --kills N (of each kind; default 100, quick 5),
--races N (runs of each race; default 500, quick 5), --threads-only (the threaded writer's rows
and the races alone), --rounds N (of the other cases; default 40,
quick 1) and --minutes M (no round starts that would end later; default 5) change the amounts;
--writer EXE, --faultcases EXE, --threadwriter EXE, --threadcases EXE, --heapcases EXE and
--prefix DIR name the programs and the Wine prefix (defaults from --build DIR:
DIR/src/main/writer.exe, DIR/tests/runtime/faultcases.exe, DIR/bench/threadwriter.exe,
DIR/tests/threads/threadcases.exe, DIR/tests/heap/heapcases.exe, DIR/wineprefix). The races take
about 0.2 s a run: 500 runs of each of their 8 cases and of the heap's, some 15 to 30 minutes.

Prints one row per case: runs, expected exit code, exit codes seen, bytes of Output.txt compared
with the endless repetition of "Hello, world!\\r\\n", bytes that differed and, for kills, the bytes
lost (what the writer had taken in but not yet handed to the OS). Exits with 1 when a row is off,
with 2 on bad arguments. A case this machine cannot run (no unprivileged user, mount refused) is a
row marked skipped with the reason.

The cases:
- kills: the writer is stopped (SIGSTOP) at a random moment, its channel record `Output` is read
  from /proc/PID/mem at the address of rtl::MainThreadVars (fixed image base, no relocation; the
  address comes from the build's unstripped copy or link map, read with the binutils of the
  program's architecture; the record's offsets are the architecture's table in
  src/runtime/arch/NAME/arch.h), then it is killed (SIGKILL). The
  file must be 256*n bytes of the repetition, the buffer must hold the bytes that follow it, and
  lost = BufPos <= 256. A stop inside a block's write shows a full buffer equal to the file's last
  block: that block has reached the file and nothing is lost. Two kinds: the writer on a processor
  of its own (a signal takes effect on its next return from the kernel, so nearly always just
  after a write), and the writer sharing one processor with this script (stopped wherever the
  scheduler took the processor from it, between writes too).
- disk full: tmpfs of several sizes (one below 256 bytes and one not a multiple of 256; tmpfs
  rounds up to whole pages), standard output on a console (pseudo-terminal), a pipe, a file, closed
  and a pipe without reader: exit 101, the file an exact prefix that fills the disk, the report on
  a console only (on a pipe or a file it is still buffered when the exit path's flush fails).
- creation failures: a directory named Output.txt with each kind of standard output, a read-only
  Output.txt and a current directory without write rights (both as an unprivileged user: root
  ignores read-only bits), a second copy while the first runs: exit 5, nothing written, the first
  copy unharmed.
- faults: each case of faultcases.exe, with its run-time error number and its report.
- the threaded writer (bench/threadwriter.cpp: 4 threads, thread I writing the writer's lines into
  I/Output.txt through its own Output, in 256-byte blocks, endlessly), killed at random moments as
  the writer is (both kinds; SIGSTOP stops every thread before the files are read): each file 256*n
  bytes and an exact prefix of the repetition, unchanged by the kill; and with thread 0's folder on
  a small tmpfs (stdout a console and a pipe): exit 101, one report of 101 (on the console), thread
  0's file filling the disk, the other threads' files exact prefixes in whole blocks.
- races (tests/threads/threadcases.cpp, a barrier so that the threads meet): two and eight threads
  raising run-time errors at once, two and eight threads faulting at once (null write, division
  by zero), a thread faulting while another is in the exit path (in an exit procedure; after the
  exception handlers are removed). Every run: one report, its number the exit code, its first
  address in one thread's raising routine and its first frame in that thread's own routine (read
  from threadcases.full.exe's symbols), the races' exit procedure run once;
- the heap (tests/heap/heapcases.cpp), run as often as each race: four threads allocating blocks
  of sizes from 1 byte to 70000, each freed or grown by the next thread: every block's contents
  held, nothing left in use (GetHeapStatus), exit code 0.
- fuzzing (tests/runtime/fuzz_test.cpp): the reading operations and the command-line splitter on
  random inputs (--fuzz N of each, default 100000, quick 3000; the seed is --seed's), every buffer
  ending at a page without access: exit 0, no fault and no status but those stated.
Every run is bounded in time; a run that does not end is a failure, never a wait.
"""

import argparse
import bisect
import collections
import contextlib
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
import winetest as wt  # noqa: E402

END_BOUND = 15.0  # seconds for a run that must end by itself; an error exit takes well under one
START_BOUND = 15.0  # seconds for the first block of a running writer to appear
STOP_BOUND = 5.0  # seconds for every thread of a stopped process to show as stopped
MAX_KILL_DELAY = 0.6  # kills fall uniformly in [0, this) seconds after the start

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
MAIN_THREAD_VARS = "_ZN3rtl14MainThreadVarsE"  # rtl::MainThreadVars, before the arch's prefix
MODE_OUTPUT = 0xD7B2

STDOUT_KINDS = ("pty", "pipe", "file", "closed", "broken-pipe")
SEEN_KINDS = ("pty", "pipe", "file")  # where the output can be read back

# size option -> why it is in the matrix
DISK_SIZES = [("64k", "a multiple of 256"), ("5000", "not a multiple of 256"),
              ("100", "smaller than 256")]
QUICK_DISK_SIZES = [("5000", "not a multiple of 256")]

# faultcases.exe: case name -> run-time error number
FAULTS = [("intdiv", 200), ("fdivzero", 200), ("foverflow", 205), ("finvalid", 207),
          ("nullwrite", 216), ("unmapped", 216), ("illegal", 216), ("privileged", 218),
          ("stackoverflow", 202), ("raise", 217), ("breakpoint", 255), ("dumpfault", 104)]
# and the SSE faults, which both runtimes translate (x86-64's floating point is SSE; the i386
# runtime's is the x87, a program's may be SSE)
SSE_FAULTS = [("ssedivzero", 200), ("sseoverflow", 205), ("sseinvalid", 207)]
ARCH_FAULTS = {"i386": SSE_FAULTS, "x86_64": SSE_FAULTS}


class Skip(Exception):
    """This machine cannot run the case; the message says why."""


# --- rows of the table -----------------------------------------------------------------------

class Row:
    """One case of the matrix and what its runs showed."""

    def __init__(self, name, expected, accepted=None):
        self.name = name
        self.expected = expected  # the exit code, or a signal number as a negative code
        self.accepted = accepted  # the exit codes of a case that may end with one of several
        self.runs = 0
        self.codes = collections.Counter()
        self.checked = None  # bytes compared with the repetition, None where no file is checked
        self.corrupted = 0
        self.lost = []  # bytes lost per kill whose buffer was read
        self.lost_unread = None  # why the buffer could not be read
        self.problems = []  # the first few problems seen
        self.failures = 0  # and how many there were
        self.info = []  # facts of the case, e.g. a disk's effective size
        self.states = collections.Counter()  # kills: where they found the writer (KILL_STATES)
        self.skip_reason = None

    def ran(self, code):
        self.runs += 1
        self.codes[code] += 1
        if code not in (self.accepted or (self.expected,)):
            self.fail("exit code %s" % code_text(code))

    def fail(self, problem):
        self.failures += 1
        if problem not in self.problems and len(self.problems) < 3:
            self.problems.append(problem)

    def tell(self, fact):
        if fact not in self.info:
            self.info.append(fact)

    def add_checked(self, size, corrupted):
        self.checked = (self.checked or 0) + size
        self.corrupted += corrupted
        if corrupted:
            self.fail("Output.txt differs from the repetition")

    @property
    def off(self):
        return self.failures > 0

    def result(self):
        if self.failures:
            return "OFF"
        if self.skip_reason is not None:
            return "skipped"
        return "ok" if self.runs else "not run"

    def lost_text(self):
        if self.lost_unread is not None:
            return "<=256 (not read)"
        if not self.lost:
            return "-"
        return "max %d, mean %d" % (max(self.lost), round(sum(self.lost) / len(self.lost)))

    def note_text(self):
        parts = list(self.problems)
        if self.failures > len(self.problems):
            parts.append("%d problems in all" % self.failures)
        if self.skip_reason is not None:
            parts.append("skipped: " + self.skip_reason)
        if self.lost_unread is not None:
            parts.append("buffer not read: " + self.lost_unread)
        parts += self.info
        states = [state for state in KILL_STATES if state in self.states]
        states += sorted(state for state in self.states if state not in KILL_STATES)
        parts += ["%s: %d" % (state, self.states[state]) for state in states]
        return "; ".join(parts)


def code_text(code):
    if code is None:
        return "hung"
    if code < 0:
        return {-signal.SIGKILL: "SIGKILL"}.get(code, "signal %d" % -code)
    return str(code)


def codes_text(codes):
    if not codes:
        return "-"
    return " ".join("%sx%d" % (code_text(c), n) for c, n in sorted(codes.items(), key=str))


def print_table(rows, out=sys.stdout):
    header = ("case", "runs", "expect", "seen", "checked", "corrupt", "lost", "result", "note")
    lines = [header]
    for r in rows:
        expect = code_text(r.expected)
        if r.accepted and len(r.accepted) > 1:
            expect = "%d-%d" % (min(r.accepted), max(r.accepted))
        lines.append((r.name, str(r.runs), expect, codes_text(r.codes),
                      "-" if r.checked is None else str(r.checked), str(r.corrupted)
                      if r.checked is not None else "-", r.lost_text(), r.result(), r.note_text()))
    widths = [max(len(line[i]) for line in lines) for i in range(len(header) - 1)]
    right = {1, 4, 5}
    for line in lines:
        cells = [c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in
                 enumerate(zip(line, widths))]
        print("  ".join(cells + [line[-1]]).rstrip(), file=out)


# --- checks of files and output --------------------------------------------------------------

def compare_with_repetition(path):
    """(size, bytes that differ from the endless repetition of HELLO_LINE) of the file."""
    period = len(wt.HELLO_LINE) * wt.BLOCK  # a whole number of lines and of blocks
    chunk_size = period * 256
    expected = wt.HELLO_LINE * (chunk_size // len(wt.HELLO_LINE))
    size = differ = 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(chunk_size)
            if not chunk:
                return size, differ
            if chunk != expected[: len(chunk)]:
                n = len(chunk)
                xor = int.from_bytes(chunk, "little") ^ int.from_bytes(expected[:n], "little")
                differ += n - xor.to_bytes(n, "little").count(0)
            size += len(chunk)


def check_report(lab, row, output, code, kind):
    """The writer's report for `code` on a console, pipe or file: exactly the four lines."""
    text = wt.strip_terminal(output) if kind == "pty" else output
    m = lab.arch.writer_report.fullmatch(text)
    if m is None or m["addr2"] != m["addr"]:
        row.fail("no report on %s: %r" % (kind, text[:80]))
    elif int(m["code"]) != code:
        row.fail("report of error %s" % m["code"].decode())


def check_silent(row, output, kind):
    text = wt.strip_terminal(output) if kind == "pty" else output
    if text:
        row.fail("output on %s: %r" % (kind, text[:80]))


# --- the lab: programs, prefixes, temporary folders ------------------------------------------

class Lab:
    """What the cases share: the programs, the root Wine, the unprivileged Wine (made on first
    use), a temporary folder for the run and the random source of the kill moments."""

    def __init__(self, options):
        self.writer = options.writer
        self.faultcases = options.faultcases
        self.faults = list(FAULTS)
        self.fault_report = None
        if self.faultcases and os.path.exists(self.faultcases):
            fault_arch = wt.program_arch(self.faultcases)
            self.faults += ARCH_FAULTS[fault_arch.name]
            self.fault_report = report_head(fault_arch)
        self.root = wt.Wine(options.prefix)
        self.rng = random.Random(options.seed)
        self.base = tempfile.mkdtemp(prefix="reliability-")
        self._counter = 0
        self._user = None
        self._user_skip = None
        self._user_writer = None
        self.arch = wt.program_arch(self.writer)
        self.threadwriter = options.threadwriter
        self.threadcases = options.threadcases
        self.heapcases = options.heapcases
        self.fuzztest = options.fuzztest
        self.thread_report = thread_report(self.arch)
        self._thread_symbols = None
        self.layout = ChannelLayout(self.arch)
        self.output_addr, self.addr_reason = find_output_record(self.writer, self.arch,
                                                                self.layout)

    def close(self):
        try:
            wt.UnprivilegedWine.close_shared()
        finally:
            try:
                self.root.stop_server()
            finally:
                shutil.rmtree(self.base, ignore_errors=True)

    def fresh_dir(self):
        self._counter += 1
        path = os.path.join(self.base, "run-%d" % self._counter)
        os.mkdir(path)
        return path

    @property
    def thread_symbols(self):
        if self._thread_symbols is None:
            self._thread_symbols = Symbols(self.threadcases, self.arch)
        return self._thread_symbols

    def unprivileged(self):
        """(UnprivilegedWine, its copy of writer.exe); raises Skip with the reason if refused."""
        if self._user_skip is not None:
            raise Skip(self._user_skip)
        if self._user is None:
            try:
                self._user = wt.UnprivilegedWine.shared()
            except unittest.SkipTest as e:
                self._user_skip = str(e)
                raise Skip(self._user_skip)
            self._user_writer = self._user.copy_program(self.writer)
        return self._user, self._user_writer


class ChannelLayout:
    """Where the writer keeps its channel record Output, and the record's fields: the offsets of
    TextRec are the architecture's table ArchTextRecLayout (src/runtime/arch/NAME/arch.h, its
    fields named in textreclayout.h), the same that the runtime asserts; Output's place in
    rtl::ThreadVars (threadvars.h) follows InOutRes and Errno (8 bytes with the padding), the
    pointer ExceptAddrStack (at 8, aligned for either width) and the TextRec Input."""

    def __init__(self, arch):
        runtime = os.path.join(SOURCE, "src", "runtime")
        path = os.path.join(runtime, "arch", arch.name, "arch.h")
        with open(os.path.join(runtime, "textreclayout.h")) as f:
            names = re.search(r"struct TextRecLayout \{\s*unsigned ([^;]+);", f.read())
        with open(path) as f:
            values = re.search(r"ArchTextRecLayout = \{([^}]*)\}", f.read())
        if names is None or values is None:
            raise RuntimeError("no field names or no ArchTextRecLayout in %s" % path)
        self.offsets = dict(zip((n.strip() for n in names.group(1).split(",")),
                                (int(v) for v in values.group(1).split(","))))
        self.pointer = arch.pointer_size
        self.size = self.offsets["Size"]
        self.output = 8 + self.pointer + self.size

    def fields(self, record):
        """(Mode, BufSize, BufPos, BufPtr, Name's first 11 bytes) of a record's bytes."""
        o = self.offsets
        mode, buf_size, buf_pos = (struct.unpack_from("<i", record, o[f])[0]
                                   for f in ("Mode", "BufSize", "BufPos"))
        buf_ptr, = struct.unpack_from("<I" if self.pointer == 4 else "<Q", record, o["BufPtr"])
        return mode, buf_size, buf_pos, buf_ptr, record[o["Name"]:o["Name"] + 11]

    def buffer(self, record, length):
        return record[self.offsets["Buffer"]:self.offsets["Buffer"] + length]


def find_output_record(writer, arch, layout):
    """(address of rtl::MainThreadVars.Output in the running writer, None) or (None, why not):
    from the unstripped copy beside writer.exe (nm of its architecture), else from the link map
    (GNU ld's)."""
    stem = os.path.splitext(writer)[0]
    full = stem + ".full.exe"
    nm = shutil.which(arch.tool("nm"))
    if nm and os.path.exists(full):
        done = subprocess.run([nm, full], stdin=subprocess.DEVNULL, capture_output=True, text=True)
        for line in done.stdout.splitlines():
            fields = line.split()
            if len(fields) == 3 and fields[2] == arch.symbol(MAIN_THREAD_VARS):
                return int(fields[0], 16) + layout.output, None
    map_path = stem + ".map"
    if os.path.exists(map_path):
        with open(map_path, errors="replace") as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2 and fields[1] == "rtl::MainThreadVars":
                    return int(fields[0], 16) + layout.output, None
    return None, "rtl::MainThreadVars not found in %s or %s" % (full, map_path)


# --- kills -----------------------------------------------------------------------------------

def stop(pid):
    """SIGSTOP, then waits until every thread of the process is stopped (no write in flight)."""
    os.kill(pid, signal.SIGSTOP)
    deadline = time.monotonic() + STOP_BOUND
    while time.monotonic() < deadline:
        states = []
        for tid in os.listdir("/proc/%d/task" % pid):
            with contextlib.suppress(OSError), open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        if states and all(s in "tTZX" for s in states):
            return
        time.sleep(0.001)
    raise RuntimeError("process %d did not stop within %g s" % (pid, STOP_BOUND))


def image_loaded(pid, exe):
    """Whether the process has the program's image mapped."""
    real = os.path.realpath(exe)
    with open("/proc/%d/maps" % pid) as f:
        return any(line.rstrip().endswith(real) for line in f)


def read_record(pid, addr, size):
    """The TextRec of `size` bytes at addr in the stopped process, as bytes."""
    with open("/proc/%d/mem" % pid, "rb", buffering=0) as mem:
        mem.seek(addr)
        return mem.read(size)


def kill_once(lab, row, delay, cpu=None):
    """One kill at `delay` seconds after the start. With `cpu`, this process and the writer share
    that one processor: the writer is then stopped wherever the scheduler took the processor from
    it, in its own code as often as in a write. On a processor of its own it is nearly always
    stopped on leaving a write: the stop signal takes effect at the next return from the kernel."""
    cwd = lab.fresh_dir()
    affinity = os.sched_getaffinity(0)
    try:
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})  # the writer inherits it
        stopped = stop_and_kill(lab, row, cwd, delay)
        if stopped is not None:
            check_killed(lab, row, os.path.join(cwd, "Output.txt"), *stopped)
    finally:
        os.sched_setaffinity(0, affinity)
        shutil.rmtree(cwd, ignore_errors=True)


def stop_and_kill(lab, row, cwd, delay):
    """Runs the writer for `delay` seconds, stops it, reads its channel record and kills it.
    Returns (file size at the stop, record bytes or None, why the record is missing) or None."""
    path = os.path.join(cwd, "Output.txt")
    running = lab.root.start(lab.writer, cwd=cwd, stdout="pipe")
    try:
        time.sleep(delay)
        if not running.running():
            result = running.finish()
            row.ran(result.exit_code)
            row.fail("ended by itself: %r" % result)
            return None
        stop(running.pid)
        size = wt.file_size(path)
        record, why = None, None
        if lab.output_addr is None:
            why = lab.addr_reason
        elif not image_loaded(running.pid, lab.writer):
            why = "not loaded"
        else:
            try:
                record = read_record(running.pid, lab.output_addr, lab.layout.size)
            except OSError as e:
                why = "reading /proc/%d/mem refused: %s" % (running.pid, e.strerror or e)
    finally:
        result = running.finish()  # SIGKILL to a stopped process: none of its code runs again
    row.ran(result.exit_code)
    check_silent(row, result.output, "pipe")
    after = wt.file_size(path)
    if after != size:
        row.fail("Output.txt changed after the stop (%d to %d bytes)" % (size, after))
    return size, record, why


# Where a kill found the writer, in the order of the notes.
KILL_STATES = ("not loaded yet", "before Rewrite", "before the first block", "between writes",
               "full buffer before its write", "in a write, block already in the file")


def check_killed(lab, row, path, size, record, why):
    if why == "not loaded":
        row.states["not loaded yet"] += 1
        if size >= 0:
            row.fail("Output.txt exists before the program was loaded")
        return
    if size >= 0:
        checked, corrupted = compare_with_repetition(path)
        row.add_checked(checked, corrupted)
        if size % wt.BLOCK:
            row.fail("a file of %d bytes, not 256*n" % size)
    if record is None:
        row.lost_unread = why
        return
    state = account_buffer(row, lab.layout, record, lab.output_addr, path, max(size, 0))
    if state is not None:
        row.states[state] += 1


def account_buffer(row, layout, record, addr, path, size):
    """Checks the channel record against the file and books the bytes that the kill lost; returns
    where the kill found the writer, or None when the record does not fit the file."""
    mode, buf_size, buf_pos, buf_ptr, name = layout.fields(record)
    if mode != MODE_OUTPUT or name != b"Output.txt\0":  # not yet on the file
        if buf_pos != 0 or size > 0:
            row.fail("channel not on Output.txt yet, but BufPos %d and %d bytes" % (buf_pos, size))
            return None
        row.lost.append(0)
        return "before Rewrite"
    if buf_size != wt.BLOCK or buf_ptr != addr + layout.offsets["Buffer"]:
        row.fail("the record at 0x%X is not the Output channel (BufSize %d, BufPtr 0x%X)"
                 % (addr, buf_size, buf_ptr))
        return None
    if not 0 <= buf_pos <= wt.BLOCK:
        row.fail("BufPos %d" % buf_pos)
        return None
    pending = layout.buffer(record, buf_pos)
    row.checked = (row.checked or 0) + buf_pos
    if pending == wt.hello_prefix(size + buf_pos)[size:]:
        row.lost.append(buf_pos)  # taken in, never handed to the OS
        if size == 0 and buf_pos < wt.BLOCK:
            return "before the first block"
        return "full buffer before its write" if buf_pos == wt.BLOCK else "between writes"
    if buf_pos == wt.BLOCK and size >= wt.BLOCK and pending == last_block(path, size):
        row.lost.append(0)  # stopped inside the write: the block is in the file already
        return "in a write, block already in the file"
    row.corrupted += buf_pos
    row.fail("the buffer (BufPos %d) holds neither the next bytes nor the last block" % buf_pos)
    return None


def last_block(path, size):
    with open(path, "rb") as f:
        f.seek(size - wt.BLOCK)
        return f.read(wt.BLOCK)


# --- disk full -------------------------------------------------------------------------------

def disk_full_once(lab, row, size_option, kind):
    with wt.mounted_tmpfs(size_option) as full:
        fs = os.statvfs(full)
        capacity = fs.f_blocks * fs.f_frsize
        row.tell("effective size %d bytes" % capacity)
        result = lab.root.run(lab.writer, cwd=full, stdout=kind, timeout=END_BOUND)
        row.ran(None if result.timed_out else result.exit_code)
        path = os.path.join(full, "Output.txt")
        if not os.path.exists(path):
            row.fail("no Output.txt")
            return
        size, corrupted = compare_with_repetition(path)
        row.add_checked(size, corrupted)
        if not capacity - wt.BLOCK < size <= capacity:
            row.fail("%d bytes on a disk of %d" % (size, capacity))
        if os.listdir(full) != ["Output.txt"]:
            row.fail("the disk holds %s" % sorted(os.listdir(full)))
    if kind == "pty":
        check_report(lab, row, result.output, 101, kind)
    elif kind in SEEN_KINDS:
        check_silent(row, result.output, kind)


# --- creation failures -----------------------------------------------------------------------

def directory_once(lab, row, kind):
    cwd = lab.fresh_dir()
    os.mkdir(os.path.join(cwd, "Output.txt"))
    result = lab.root.run(lab.writer, cwd=cwd, stdout=kind, timeout=END_BOUND)
    row.ran(None if result.timed_out else result.exit_code)
    if kind in SEEN_KINDS:
        check_report(lab, row, result.output, 5, kind)
    target = os.path.join(cwd, "Output.txt")
    if os.listdir(cwd) != ["Output.txt"] or not wt.is_directory_empty(target):
        row.fail("something was written")
    shutil.rmtree(cwd, ignore_errors=True)


def read_only_once(lab, row):
    wine, exe = lab.unprivileged()
    cwd = wine.workdir()
    path = os.path.join(cwd, "Output.txt")
    with open(path, "wb") as f:
        f.write(b"old")
    wine.chown(path)
    os.chmod(path, 0o444)
    result = wine.run(exe, cwd=cwd, stdout="pipe", timeout=END_BOUND)
    row.ran(None if result.timed_out else result.exit_code)
    check_report(lab, row, result.output, 5, "pipe")
    with open(path, "rb") as f:
        if f.read() != b"old":
            row.fail("the read-only file changed")
    if os.listdir(cwd) != ["Output.txt"]:
        row.fail("the folder holds %s" % sorted(os.listdir(cwd)))
    shutil.rmtree(cwd, ignore_errors=True)


def no_write_right_once(lab, row):
    wine, exe = lab.unprivileged()
    cwd = wine.workdir(owned=False, mode=0o555)
    result = wine.run(exe, cwd=cwd, stdout="pipe", timeout=END_BOUND)
    row.ran(None if result.timed_out else result.exit_code)
    check_report(lab, row, result.output, 5, "pipe")
    if os.listdir(cwd):
        row.fail("the folder holds %s" % sorted(os.listdir(cwd)))
    os.chmod(cwd, 0o755)
    shutil.rmtree(cwd, ignore_errors=True)


def second_copy_once(lab, row):
    cwd = lab.fresh_dir()
    path = os.path.join(cwd, "Output.txt")
    first = lab.root.start(lab.writer, cwd=cwd, stdout="pipe")
    try:
        if not wt.wait_until(lambda: wt.file_size(path) >= wt.BLOCK or not first.running(),
                             START_BOUND) or not first.running():
            row.fail("the first copy did not start writing: %r" % first.finish())
            return
        second = lab.root.run(lab.writer, cwd=cwd, stdout="pipe", timeout=END_BOUND)
        row.ran(None if second.timed_out else second.exit_code)
        check_report(lab, row, second.output, 5, "pipe")
        size = wt.file_size(path)
        if not wt.wait_until(lambda: wt.file_size(path) > size or not first.running(), 5.0):
            row.fail("the first copy's file stopped growing")
        if not first.running():
            row.fail("the first copy ended: %r" % first.finish())
            return
        stop(first.pid)
        stopped_size = wt.file_size(path)
    finally:
        first.finish()  # kills it
    if first.finish().exit_code != -signal.SIGKILL:
        row.fail("the first copy ended with %s" % code_text(first.finish().exit_code))
    size, corrupted = compare_with_repetition(path)
    row.add_checked(size, corrupted)
    if size % wt.BLOCK or size != stopped_size:
        row.fail("the first copy's file has %d bytes" % size)
    shutil.rmtree(cwd, ignore_errors=True)


# --- faults ----------------------------------------------------------------------------------

def fault_once(lab, row, case, code):
    result = lab.root.run(lab.faultcases, [case], cwd=lab.base, stdout="pipe", timeout=END_BOUND)
    row.ran(None if result.timed_out else result.exit_code)
    # The report is the output's end; the case program's own lines may come before it and, where
    # its error procedure sees a second error inside the report, between its lines.
    heads = list(lab.fault_report.finditer(result.output))
    if not heads or not result.output.endswith(b"\r\n\r\n"):
        row.fail("no report: %r" % result.output[-120:])
    elif int(heads[-1]["code"]) != code:
        row.fail("report of error %s" % heads[-1]["code"].decode())


def thread_report(arch):
    """A report anywhere in the output: the number and the address, the address again, the frame
    lines, an empty line."""
    addr = rb"[0-9A-F]{%d}" % arch.digits
    return re.compile(rb"Runtime error (?P<code>\d+) at \$(?P<addr>" + addr + rb")\r\n"
                      rb"  \$(?P=addr)\r\n(?:  \$" + addr + rb"\r\n)*\r\n")


def report_head(arch):
    """A report's first two lines: the number and the address, then the address again, each address
    at the pointer's width."""
    addr = rb"[0-9A-F]{%d}" % arch.digits
    return re.compile(rb"Runtime error (?P<code>\d+) at \$(?P<addr>" + addr + rb")\r\n"
                      rb"  \$(?P=addr)\r\n")


# --- threads ---------------------------------------------------------------------------------

WRITER_THREADS = 4  # of the threaded writer; thread I writes I/Output.txt


def threaded_files(cwd):
    return [os.path.join(cwd, str(i), "Output.txt") for i in range(WRITER_THREADS)]


def thread_folders(lab):
    cwd = lab.fresh_dir()
    for i in range(WRITER_THREADS):
        os.mkdir(os.path.join(cwd, str(i)))
    return cwd


def check_thread_file(row, path, whole_blocks=True):
    """A thread's file: an exact prefix of the repetition, a whole number of blocks; its size, or
    -1 when the thread had not created it yet."""
    size = wt.file_size(path)
    if size < 0:
        return size
    checked, corrupted = compare_with_repetition(path)
    row.add_checked(checked, corrupted)
    if whole_blocks and size % wt.BLOCK:
        row.fail("a thread's file of %d bytes, not 256*n" % size)
    return size


def threaded_kill_once(lab, row, delay, cpu=None):
    """The threaded writer stopped (SIGSTOP, every thread) `delay` seconds after its start, its
    files read, then killed: each file 256*n bytes of the repetition, unchanged by the kill. With
    `cpu`, it shares that one processor with this script, as the writer's kills do."""
    cwd = thread_folders(lab)
    affinity = os.sched_getaffinity(0)
    try:
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
        running = lab.root.start(lab.threadwriter, cwd=cwd, stdout="pipe")
        try:
            time.sleep(delay)
            if not running.running():
                row.ran(running.finish().exit_code)
                row.fail("ended by itself: %r" % running.finish())
                return
            stop(running.pid)
            sizes = [wt.file_size(path) for path in threaded_files(cwd)]
        finally:
            result = running.finish()
        row.ran(result.exit_code)
        check_silent(row, result.output, "pipe")
        for path, size in zip(threaded_files(cwd), sizes):
            if check_thread_file(row, path) != size:
                row.fail("a thread's file changed after the stop (%d to %d bytes)"
                         % (size, wt.file_size(path)))
        row.states["files not all created yet" if min(sizes) < 0 else
                   "every file created" if max(sizes) < wt.BLOCK else
                   "blocks in %d of %d files" % (sum(size >= wt.BLOCK for size in sizes),
                                                 WRITER_THREADS)] += 1
    finally:
        os.sched_setaffinity(0, affinity)
        shutil.rmtree(cwd, ignore_errors=True)


def threaded_disk_full_once(lab, row, size_option, kind):
    """Thread 0's folder on a small tmpfs, the others' on the disk: thread 0 fills it and ends the
    program with 101 and one report; the other threads' files exact prefixes, whole blocks."""
    cwd = thread_folders(lab)
    try:
        with wt.mounted_tmpfs(size_option, parent=cwd) as full:
            os.rmdir(os.path.join(cwd, "0"))
            os.symlink(full, os.path.join(cwd, "0"))
            fs = os.statvfs(full)
            capacity = fs.f_blocks * fs.f_frsize
            row.tell("effective size %d bytes" % capacity)
            result = lab.root.run(lab.threadwriter, cwd=cwd, stdout=kind, timeout=END_BOUND)
            row.ran(None if result.timed_out else result.exit_code)
            size = check_thread_file(row, threaded_files(cwd)[0])
            if not capacity - wt.BLOCK < size <= capacity:
                row.fail("%d bytes on a disk of %d" % (size, capacity))
        for path in threaded_files(cwd)[1:]:
            if check_thread_file(row, path) < 0:
                row.fail("a thread's file is missing")
        text = wt.strip_terminal(result.output) if kind == "pty" else result.output
        reports = text.count(b"Runtime error")
        if kind == "pty" and (reports != 1 or not re.match(rb"Runtime error 101 at ", text)):
            row.fail("not one report of 101 on the console: %r" % text[:160])
        elif kind != "pty" and reports > 1:
            row.fail("%d reports" % reports)
    finally:
        shutil.rmtree(cwd, ignore_errors=True)


# The races of the thread case program: case -> (threads, the routine that raises, the routine
# that calls it, exit codes). Thread I raises in its own routine, called by its own thread routine:
# run-time error 150 + I at the IOCheck in RaiseError<I>, called by Racer<I>; a null write in
# NullWrite<I>; a division by zero in DivideByZero<I>. In the exit-path cases thread 0 raises 150
# in RaiseError<0>, called by ErrorThenExit, and while it is on the exit path (in an exit procedure;
# after the exception handlers are removed) thread 1 writes through a null pointer.
RACES = [("errors2", 2, "RaiseError", "Racer", range(150, 152)),
         ("errors8", 8, "RaiseError", "Racer", range(150, 158)),
         ("nullwrites2", 2, "NullWrite", "Racer", [216]),
         ("nullwrites8", 8, "NullWrite", "Racer", [216]),
         ("divisions2", 2, "DivideByZero", "Racer", [200]),
         ("divisions8", 8, "DivideByZero", "Racer", [200]),
         ("faultinexit", 2, "RaiseError", "ErrorThenExit", [150]),
         ("faultafterremoval", 2, "RaiseError", "ErrorThenExit", [150])]
RACE_ROUTINE = re.compile(r"(RaiseError|NullWrite|DivideByZero|Racer|ErrorThenExit)(?:ILi(\d+)E)?")


class Symbols:
    """The routines of a program's unstripped copy (NAME.full.exe), by address, read with nm."""

    def __init__(self, exe, arch):
        self.starts, self.names = [], []
        full = os.path.splitext(exe)[0] + ".full.exe"
        nm = shutil.which(arch.tool("nm"))
        if not nm or not os.path.exists(full):
            raise Skip("no %s or no %s to place the reports" % (full, arch.tool("nm")))
        done = subprocess.run([nm, "-n", full], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True)
        for line in done.stdout.splitlines():
            fields = line.split()
            if len(fields) == 3 and fields[1] in "tT":
                self.starts.append(int(fields[0], 16))
                self.names.append(fields[2])

    def routine(self, addr):
        """(race routine, its thread index or None) holding addr, or (symbol, None)."""
        at = bisect.bisect_right(self.starts, addr) - 1
        name = self.names[at] if at >= 0 else "?"
        found = RACE_ROUTINE.search(name)
        if not found:
            return name, None
        return found.group(1), None if found.group(2) is None else int(found.group(2))


# Wine 8 now and then fails to start a process at all, under load: "failed to map the shared user
# data", exit code 1, before any code of the program runs. Its error channel for virtual memory is
# kept on to tell such a start, which is counted in the row's notes and run again.
WINE_START_FAILURE = b"failed to map the shared user data"
START_ENV = {"WINEDEBUG": "-all,err+virtual"}
START_ATTEMPTS = 3


def race_once(lab, row, case, threads, raiser, caller, codes):
    """One run of a race: exactly one report, at the end of the output; the exit code its number;
    its first address in the raising routine of one thread, its first frame in that thread's own
    routine; the exit procedure of the races run once."""
    for _ in range(START_ATTEMPTS):
        result = lab.root.run(lab.threadcases, [case], cwd=lab.base, stdout="pipe",
                              timeout=END_BOUND, env=START_ENV)
        if WINE_START_FAILURE not in result.output:
            break
        row.states["Wine failed to start the program, run again"] += 1
    code = None if result.timed_out else result.exit_code
    row.ran(code)
    out = result.output
    if out.count(b"Runtime error") != 1:
        row.fail("%d reports" % out.count(b"Runtime error"))
        return
    report = lab.thread_report.search(out)
    if report is None:
        row.fail("no report at the end: %r" % out[-160:])
        return
    if code is None or int(report["code"]) != code:
        row.fail("report of %s, exit code %s" % (report["code"].decode(), code_text(code)))
    place, index = lab.thread_symbols.routine(int(report["addr"], 16))
    frames = re.findall(rb"  \$([0-9A-F]+)\r\n", report.group(0))[1:]
    first = lab.thread_symbols.routine(int(frames[0], 16)) if frames else ("no frame", None)
    if place != raiser or index is None or not 0 <= index < threads or (
            raiser == "RaiseError" and code is not None and index != code - 150):
        row.fail("raised at %s<%s>" % (place, index))
    elif first != (caller, index if caller == "Racer" else None):
        row.fail("thread %d's first frame in %s<%s>" % (index, *first))
    if caller == "Racer" and (out.count(b"exit procedure run 1") != 1
                              or b"exit procedure run 2" in out):
        row.fail("the exit procedure did not run once")


# --- the matrix ------------------------------------------------------------------------------

class Case:
    """A row and how to run it once."""

    def __init__(self, row, run, needs=None):
        self.row = row
        self.run = run
        self.needs = needs  # why it cannot run at all, or None

    def once(self):
        if self.needs is not None:
            self.row.skip_reason = self.needs
            return
        try:
            self.run(self.row)
        except (Skip, unittest.SkipTest) as e:
            self.row.skip_reason = str(e)
        except (OSError, RuntimeError, subprocess.SubprocessError) as e:
            self.row.fail("%s: %s" % (type(e).__name__, e))


def matrix(lab, quick):
    """The cases of one round, in the order of the table."""
    cases = []
    for size_option, why in QUICK_DISK_SIZES if quick else DISK_SIZES:
        for kind in STDOUT_KINDS:
            row = Row("disk full, size=%s (%s), stdout %s" % (size_option, why, kind), 101)
            cases.append(Case(row, lambda r, s=size_option, k=kind: disk_full_once(lab, r, s, k)))
    for kind in STDOUT_KINDS:
        row = Row("directory named Output.txt, stdout %s" % kind, 5)
        cases.append(Case(row, lambda r, k=kind: directory_once(lab, r, k)))
    cases.append(Case(Row("read-only Output.txt (unprivileged)", 5),
                      lambda r: read_only_once(lab, r)))
    cases.append(Case(Row("current directory without write right (unprivileged)", 5),
                      lambda r: no_write_right_once(lab, r)))
    cases.append(Case(Row("second copy while the first runs", 5),
                      lambda r: second_copy_once(lab, r)))
    missing = None if lab.faultcases and os.path.exists(lab.faultcases) else \
        "faultcases.exe not found (%s)" % lab.faultcases
    for case, code in lab.faults:
        cases.append(Case(Row("faultcases %s" % case, code),
                          lambda r, c=case, n=code: fault_once(lab, r, c, n), missing))
    for kind in THREADED_STDOUT_KINDS:
        for size_option, why in QUICK_DISK_SIZES if quick else DISK_SIZES[:2]:
            row = Row("threaded writer, thread 0's disk full, size=%s (%s), stdout %s"
                      % (size_option, why, kind), 101)
            cases.append(Case(row, lambda r, s=size_option, k=kind:
                              threaded_disk_full_once(lab, r, s, k), missing_program(
                                  lab.threadwriter, "threaded writer")))
    return cases


THREADED_STDOUT_KINDS = ("pty", "pipe")


def missing_program(path, what):
    """Why a row of the program cannot run, or None."""
    return None if path and os.path.exists(path) else "%s not found (%s)" % (what, path)


def fuzz_once(lab, row, count, seed):
    result = lab.root.run(lab.fuzztest, [], cwd=lab.base, stdout="pipe", timeout=600,
                          env={"RTL_FUZZ_COUNT": str(count), "RTL_FUZZ_SEED": str(seed)})
    row.ran(None if result.timed_out else result.exit_code)
    if result.exit_code != 0:
        row.fail("fuzz_test: %r" % result.output[-300:])


def race_cases(lab):
    """The races of the thread case program, a row each."""
    missing = missing_program(lab.threadcases, "threadcases.exe")
    cases = []
    for case, threads, raiser, caller, codes in RACES:
        row = Row("threads race %s" % case, codes[0], accepted=set(codes))
        cases.append(Case(row, lambda r, c=case, t=threads, f=raiser, g=caller, n=codes:
                          race_once(lab, r, c, t, f, g, n), missing))
    return cases


def heap_cross_once(lab, row):
    """One run of heapcases.exe's threads that allocate and free across each other: every block
    held its contents, nothing left in use, exit code 0."""
    result = lab.root.run(lab.heapcases, ["cross"], cwd=lab.base, stdout="pipe",
                          timeout=END_BOUND, env=START_ENV)
    code = None if result.timed_out else result.exit_code
    row.ran(code)
    if result.output != b"failures 0\r\nin use 0\r\n":
        row.fail("output %r" % result.output[-160:])


def heap_cases(lab):
    """The heap's threads, run as often as each race."""
    return [Case(Row("heap: threads allocating and freeing across each other", 0),
                 lambda r: heap_cross_once(lab, r),
                 missing_program(lab.heapcases, "heapcases.exe"))]


def threaded_kill_cases(lab, cpu):
    missing = missing_program(lab.threadwriter, "threaded writer")
    rows = [Row("threaded writer (%d threads) killed at a random moment (0-%g s)"
                % (WRITER_THREADS, MAX_KILL_DELAY), -signal.SIGKILL),
            Row("threaded writer (%d threads) killed at a random moment, sharing one CPU"
                % WRITER_THREADS, -signal.SIGKILL)]
    return [Case(rows[0], lambda r: threaded_kill_once(lab, r, lab.rng.uniform(0, MAX_KILL_DELAY)),
                 missing),
            Case(rows[1], lambda r: threaded_kill_once(lab, r, lab.rng.uniform(0, MAX_KILL_DELAY),
                                                       cpu), missing)]


def run_all(lab, options, progress):
    """Runs the cases; each row joins `progress` as its cases are made, so that a run cut short
    (SIGTERM, Ctrl+C) still shows what it had seen."""
    started = time.monotonic()
    cpu = max(os.sched_getaffinity(0))
    kill_cases = [] if options.threads_only else [
        Case(Row("killed at a random moment (0-%g s)" % MAX_KILL_DELAY, -signal.SIGKILL),
             lambda r: kill_once(lab, r, lab.rng.uniform(0, MAX_KILL_DELAY))),
        Case(Row("killed at a random moment, sharing one CPU", -signal.SIGKILL),
             lambda r: kill_once(lab, r, lab.rng.uniform(0, MAX_KILL_DELAY), cpu))]
    kill_cases += threaded_kill_cases(lab, cpu)
    fuzz_cases = [] if options.threads_only else [Case(
        Row("fuzzing: reading and splitting, %d random inputs each" % options.fuzz, 0),
        lambda r: fuzz_once(lab, r, options.fuzz, options.seed % (1 << 31)),
        missing_program(lab.fuzztest, "fuzz_test.exe"))]
    races = race_cases(lab) + heap_cases(lab)
    cases = matrix(lab, options.quick)
    if options.threads_only:
        cases = [c for c in cases if c.row.name.startswith("threaded writer")]
    progress += [c.row for c in kill_cases + fuzz_cases + races + cases]
    for case in fuzz_cases:
        case.once()
    for _ in range(options.kills):
        for case in kill_cases:
            case.once()
    for _ in range(options.races):
        for case in races:
            case.once()
    rounds = 0
    budget = options.minutes * 60
    while rounds < options.rounds:
        round_start = time.monotonic()
        for case in cases:
            case.once()
        rounds += 1
        spent = time.monotonic() - started
        if spent + (time.monotonic() - round_start) > budget:
            break
    return rounds, time.monotonic() - started


def parse_options(argv):
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        epilog="Example: python3 tools/reliability.py --build build/gcc")
    parser.add_argument("--build", help="build directory holding writer.exe and faultcases.exe")
    parser.add_argument("--writer", help="writer.exe (default: BUILD/src/main/writer.exe)")
    parser.add_argument("--faultcases", help="faultcases.exe (default: BUILD/tests/runtime/...)")
    parser.add_argument("--threadwriter", help="the threaded writer (default: BUILD/bench/...)")
    parser.add_argument("--threadcases", help="threadcases.exe (default: BUILD/tests/threads/...)")
    parser.add_argument("--heapcases", help="heapcases.exe (default: BUILD/tests/heap/...)")
    parser.add_argument("--fuzztest", help="fuzz_test.exe (default: BUILD/tests/runtime/...)")
    parser.add_argument("--fuzz", type=int,
                        help="random inputs of each kind (default 100000, quick 3000)")
    parser.add_argument("--prefix", help="Wine prefix (default: BUILD/wineprefix)")
    parser.add_argument("--quick", action="store_true", help="short form: a few seconds")
    parser.add_argument("--threads-only", action="store_true",
                        help="only the rows of the threaded writer and the races")
    parser.add_argument("--seed", type=int, help="seed of the kill moments (default: random)")
    parser.add_argument("--kills", type=int, help="kills of each kind (default 100, quick 5)")
    parser.add_argument("--races", type=int, help="runs of each race (default 500, quick 5)")
    parser.add_argument("--rounds", type=int,
                        help="rounds of the other cases (default 40, quick 1)")
    parser.add_argument("--minutes", type=float, default=5.0,
                        help="no new round starts that would end after this (default 5)")
    options = parser.parse_args(argv)
    if options.build:
        build = os.path.abspath(options.build)
        options.writer = options.writer or os.path.join(build, "src", "main", "writer.exe")
        options.faultcases = options.faultcases or os.path.join(build, "tests", "runtime",
                                                                "faultcases.exe")
        options.prefix = options.prefix or os.path.join(build, "wineprefix")
        options.threadwriter = options.threadwriter or os.path.join(build, "bench",
                                                                    "threadwriter.exe")
        options.threadcases = options.threadcases or os.path.join(build, "tests", "threads",
                                                                  "threadcases.exe")
        options.heapcases = options.heapcases or os.path.join(build, "tests", "heap",
                                                              "heapcases.exe")
        options.fuzztest = options.fuzztest or os.path.join(build, "tests", "runtime",
                                                            "fuzz_test.exe")
    if not options.writer:
        parser.error("give --build DIR or --writer EXE")
    options.writer = os.path.abspath(options.writer)
    if not os.path.exists(options.writer):
        parser.error("no such program: %s" % options.writer)
    for name in ("faultcases", "threadwriter", "threadcases", "heapcases", "fuzztest"):
        if getattr(options, name):
            setattr(options, name, os.path.abspath(getattr(options, name)))
    options.prefix = os.path.abspath(options.prefix or os.path.join(
        os.path.dirname(options.writer), "..", "..", "wineprefix"))
    if options.seed is None:
        options.seed = random.SystemRandom().randrange(1 << 32)
    if options.kills is None:
        options.kills = 5 if options.quick else 100
    if options.races is None:
        options.races = 5 if options.quick else 500
    if options.rounds is None:
        options.rounds = 1 if options.quick else 40
    if options.fuzz is None:
        options.fuzz = 3000 if options.quick else 100000
    return options


def _terminate(signum, frame):
    raise SystemExit(128 + signum)  # unwinds through the finally blocks: no leftovers


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--unwind-sweep"]:  # the unwind check's sweep, tools/unwind_sweep.py
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import unwind_sweep  # pylint: disable=import-outside-toplevel
        return unwind_sweep.main(argv[1:])
    options = parse_options(argv)
    signal.signal(signal.SIGTERM, _terminate)
    signal.signal(signal.SIGHUP, _terminate)
    print("reliability run: %s, seed %d, %d kills, %d runs of each race, up to %d rounds" % (
        "quick" if options.quick else "full", options.seed, options.kills, options.races,
        options.rounds))
    print("writer %s" % options.writer, flush=True)
    lab = Lab(options)
    rows = []
    try:
        lab.root.start_server()
        if lab.output_addr is not None:
            print("Output channel record at 0x%0*X" % (lab.arch.digits, lab.output_addr))
        else:
            print("Output channel record not found: %s" % lab.addr_reason)
        rounds, seconds = run_all(lab, options, rows)
    except (KeyboardInterrupt, SystemExit):
        print("cut short; the rows so far:\n")
        print_table(rows)
        raise
    finally:
        lab.close()
    print("%d rounds in %.0f s (rerun the kills with --seed %d)\n"
          % (rounds, seconds, options.seed))
    print_table(rows)
    off = [r.name for r in rows if r.off]
    if off:
        print("\n%d row(s) off: %s" % (len(off), "; ".join(off)))
        return 1
    skipped = sum(r.skip_reason is not None for r in rows)
    print("\nall rows ok" + (" (%d skipped)" % skipped if skipped else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
