#!/usr/bin/env python3
"""Instructions a line of a running writer.exe, counted by single-stepping it with ptrace.

    python3 tools/linesteps.py build/gcc-x64 [--passes 512] [--routines]   # as root (or with ptrace rights)

The writer runs under Wine in a fresh folder on /dev/shm; once it is writing, its thread that runs
the body's loop is stepped one instruction at a time for the given number of passes of the loop.
A pass is counted from one call of the first check inside the loop to the next (the body calls
IOCheck at three sites; the loop holds the last two). Only instructions inside writer.exe's image
are counted: the system's WriteFile is not the writer's work. A taken branch is an instruction
after which the next one is not the one that follows it in memory (calls and returns included).
Printed: the usual path (the passes that hand no block to the system), the pass that writes a
block and what it adds (the full-buffer path), and the instructions a block (all passes from one
write to the next); with --routines also a pass that writes a block, its instructions by routine.
"""
import argparse
import collections
import ctypes
import os
import re
import shutil
import signal
import statistics
import struct
import subprocess
import tempfile
import time

PTRACE_SINGLESTEP, PTRACE_ATTACH, PTRACE_DETACH, PTRACE_PEEKUSER = 9, 16, 17, 3
WALL = 0x40000000
RIP_OFFSET = 16 * 8  # in the x86-64 user_regs_struct, also for a 32-bit tracee

LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.ptrace.restype = ctypes.c_long
LIBC.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def ptrace(request, tid, addr=0, data=0):
    ctypes.set_errno(0)
    result = LIBC.ptrace(request, tid, addr, data)
    if result == -1 and ctypes.get_errno():
        raise OSError(ctypes.get_errno(), f"ptrace {request} on {tid}")
    return result


def pc(tid):
    return ptrace(PTRACE_PEEKUSER, tid, RIP_OFFSET) & 0xFFFFFFFFFFFFFFFF


def pe_machine(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    at = struct.unpack_from("<I", head, 0x3C)[0]
    return struct.unpack_from("<H", head, at + 4)[0]


def disassembly(build):
    """Each instruction's address and length, the routine it belongs to, the image's bounds, and
    the body's check sites."""
    full = os.path.join(build, "src/main/writer.full.exe")
    x64 = pe_machine(full) == 0x8664
    objdump = "x86_64-w64-mingw32-objdump" if x64 else "i686-w64-mingw32-objdump"
    text = subprocess.run([objdump, "-d", "-C", "--insn-width=16", full], check=True, capture_output=True,
                          text=True).stdout
    lengths, routines, routine, checks = {}, {}, None, []
    for line in text.splitlines():
        head = re.match(r"^([0-9a-f]+) <(.*)>:$", line)
        if head:
            routine = head.group(2)
            continue
        insn = re.match(r"^\s+([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t?(.*)$", line)
        if not insn:
            continue
        address, size = int(insn.group(1), 16), len(insn.group(2).split())
        lengths[address] = size
        routines[address] = routine
        if routine == "ProgramMain()" and re.search(r"call\s+[0-9a-f]+ <rtl::IOCheck\(",
                                                    insn.group(3)):
            checks.append(address)
    base = 0x140000000 if x64 else 0x400000
    return x64, lengths, routines, base, max(lengths) + 16, checks


def tracee_thread(pid, low, high, limit=10_000_000):
    """Attaches to the process's thread and steps it until it runs inside the image (a thread
    stopped by the attach is most often on its way back from a system call)."""
    tid = pid  # the body runs on the process's first thread
    ptrace(PTRACE_ATTACH, tid)
    os.waitpid(tid, WALL)
    for _ in range(limit):
        if low <= pc(tid) < high:
            return tid
        step(tid)
    raise SystemExit("the writer's thread did not come back into its image")


def step(tid):
    ptrace(PTRACE_SINGLESTEP, tid)
    _, status = os.waitpid(tid, WALL)
    while os.WIFSTOPPED(status) and os.WSTOPSIG(status) != signal.SIGTRAP:
        ptrace(PTRACE_SINGLESTEP, tid, 0, os.WSTOPSIG(status))  # hand the signal on
        _, status = os.waitpid(tid, WALL)
    if not os.WIFSTOPPED(status):
        raise SystemExit("the writer ended while it was stepped")


def count_passes(tid, lengths, routines, low, high, marker, passes):
    """Per pass: instructions inside the image, taken branches among them, and whether the pass
    left the image (the system's WriteFile)."""
    while pc(tid) != marker:
        step(tid)
    results, where = [], []
    for _ in range(passes + 1):
        inside = taken = 0
        outside = False
        here = pc(tid)
        visited = collections.Counter()
        while True:
            inside += 1
            visited[routines.get(here, "?")] += 1
            step(tid)
            there = pc(tid)
            if there != here + lengths.get(here, 0):
                taken += 1
            while not low <= there < high:  # the system's code, stepped through, not counted
                outside = True
                step(tid)
                there = pc(tid)
            here = there
            if here == marker:
                break
        results.append((inside, taken, outside))
        where.append(visited)
    return results[1:], where[1:]


def main():
    args = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    args.add_argument("build")
    args.add_argument("--passes", type=int, default=512)
    args.add_argument("--routines", action="store_true",
                      help="also the instructions of a pass that writes a block, by routine")
    options = args.parse_args()
    build = os.path.abspath(options.build)
    x64, lengths, routines, low, high, checks = disassembly(build)
    if len(checks) != 3:
        raise SystemExit(f"expected three check sites in ProgramMain, found {len(checks)}")
    env = dict(os.environ, WINEPREFIX=os.path.join(build, "wineprefix"), WINEDEBUG="-all")
    loader = "/usr/lib/wine/wine64" if x64 else "wine"
    folder = tempfile.mkdtemp(dir="/dev/shm")
    proc = subprocess.Popen([loader, os.path.join(build, "src/main/writer.exe")], cwd=folder,
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        while not os.path.exists(os.path.join(folder, "Output.txt")):
            time.sleep(0.01)
        time.sleep(0.1)
        tid = tracee_thread(proc.pid, low, high)
        results, where = count_passes(tid, lengths, routines, low, high, checks[1],
                                      options.passes)
    finally:
        proc.kill()  # the wineserver ends by itself once its last process has gone
        proc.wait()
        shutil.rmtree(folder, ignore_errors=True)
    usual = collections.Counter((i, t) for i, t, out in results if not out)
    writes = [n for n, r in enumerate(results) if r[2]]
    (line, line_taken), _ = usual.most_common(1)[0]
    write_pass = statistics.median(results[n][0] for n in writes)
    blocks = [sum(r[0] for r in results[a + 1:b + 1]) for a, b in zip(writes, writes[1:])]
    print(f"{options.build}: {options.passes} passes, {len(writes)} blocks written")
    print(f"  usual line: {line} instructions, {line_taken} taken branches "
          f"(passes by count: {dict(sorted(usual.items()))})")
    print(f"  the pass that writes a block: {write_pass:.0f} instructions, "
          f"the full-buffer path {write_pass - line:.0f} more")
    block = statistics.mean(blocks)
    print(f"  a block: {block:.1f} instructions (mean of {len(blocks)}), of which the full-buffer "
          f"path {block - line * 256 / 15:.1f} (the block less 256/15 usual lines)")
    if options.routines and writes:
        print("  a pass that writes a block, by routine:")
        for name, count in where[writes[0]].most_common():
            print(f"    {count:4d}  {name}")


if __name__ == "__main__":
    main()
