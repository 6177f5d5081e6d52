#!/usr/bin/env python3
"""Benchmarks of writer.exe: throughput against the 256-byte WriteFile limit, user-space cost per
line, and size. Ratios are measured side by side in one run, the two sides alternating, medians."""
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/gcc")
WINE = os.path.join(BUILD, "wine-run.sh")
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
TMPFS_SIZE = os.environ.get("BENCH_TMPFS", "64m")


def cpu_and_wall(exe, cwd):
    """Runs exe under Wine in cwd; returns (exit code, user+sys seconds of the children, wall s)."""
    import time
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    code = subprocess.run([WINE, exe], cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return code, cpu, wall


def throughput(line_ns):
    writer = os.path.join(BUILD, "src/main/writer.exe")
    bare = os.path.join(BUILD, "bench/blockwrite.exe")
    mnt = tempfile.mkdtemp(prefix="rtl-bench-")
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + TMPFS_SIZE, "tmpfs", mnt]).returncode:
        print("throughput: skipped, mounting a tmpfs was refused")
        return
    try:
        sides = {"writer": [], "bare": []}
        for _ in range(ROUNDS):
            for name, exe, want in (("writer", writer, 101), ("bare", bare, 101)):
                code, cpu, wall = cpu_and_wall(exe, mnt)
                size = os.path.getsize(os.path.join(mnt, "Output.txt"))
                os.unlink(os.path.join(mnt, "Output.txt"))
                if code != want:
                    print(f"throughput: {name} exited {code}, expected {want}")
                sides[name].append((size / wall, size / cpu, size))
        print(f"throughput, filling a {TMPFS_SIZE} tmpfs, median of {ROUNDS} alternating runs:")
        med = {n: (statistics.median(v[0] for v in s), statistics.median(v[1] for v in s))
               for n, s in sides.items()}
        for n in ("writer", "bare"):
            print(f"  {n:7s} {med[n][0] / 1e6:8.1f} MB/s wall  {med[n][1] / 1e6:8.1f} MB/s per CPU second")
        print(f"  ratio writer/bare: {med['writer'][0] / med['bare'][0]:.3f} wall, "
              f"{med['writer'][1] / med['bare'][1]:.3f} CPU")
        if line_ns:
            # What the line work alone allows: each 256-byte block costs the bare loop's time
            # plus 256/15 lines at the measured user-space cost of one line.
            block_us = 256 / med["bare"][1] * 1e6
            lines_us = 256 / 15 * line_ns / 1000
            print(f"  per block: bare {block_us:.2f} us, the writer's 17.07 lines {lines_us:.2f} us;"
                  f" bound from line cost alone {block_us / (block_us + lines_us):.3f}")
    finally:
        subprocess.run(["umount", mnt])
        os.rmdir(mnt)


def line_cost():
    out = subprocess.run([WINE, os.path.join(BUILD, "bench/linecost.exe")],
                         capture_output=True, text=True).stdout
    print("user-space cost per line, in one process, median of 9 alternating rounds:")
    out += subprocess.run([WINE, os.path.join(BUILD, "bench/fputscost.exe")],
                          capture_output=True, text=True).stdout
    for line in out.splitlines():
        print("  " + line.strip())
    found = re.search(r"writer line ns/line\s+([0-9.]+)", out)
    return float(found.group(1)) if found else None


def size():
    exe = os.path.join(BUILD, "src/main/writer.exe")
    print(f"size: writer.exe {os.path.getsize(exe)} bytes (goal: at most 8192)")


if __name__ == "__main__":
    subprocess.run([os.path.join(BUILD, "wine-server.sh"), "start"], check=True)
    try:
        size()
        throughput(line_cost())
    finally:
        subprocess.run([os.path.join(BUILD, "wine-server.sh"), "stop"])
