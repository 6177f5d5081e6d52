#!/usr/bin/env python3
"""Benchmarks of writer.exe: its size, and what bounds its throughput against a bare loop of
256-byte WriteFile calls.

    python3 bench/run.py build/gcc        # as root: it mounts tmpfs folders
    python3 bench/run.py build/gcc --baseline OTHER_BUILD   # and the line against another build

- Warm line cost (linecost.exe, fputscost.exe): the writer's line in a tight loop into a channel
  whose in/out slot only empties the buffer, a bare copy of the same 15 bytes, and the C runtime's
  fputs of the line; ns per line, medians of alternating rounds in one process.
- The line's cost inside the real writer (writeticks.exe: writer.cpp and the runtime, with the
  import of WriteFile taken over to read the time-stamp counter around each call): the ticks
  between two writes are the writer's work for one block, its 17.07 lines, with the caches and
  predictors that the system call leaves; over 99000 blocks on a tmpfs, and once warm (no system
  call made), the mean of the middle half of the blocks (the counter moves in steps of about 24
  ticks here, so a median moves by whole steps of 5 %), medians of the runs. The ratio that this
  work allows is inside / (inside + between).
- Throughput by CPU time: writer.exe and blockwrite.exe each filling a tmpfs of its own, started
  at the same moment, CPU time (user + sys) of each; the ratio of bytes per CPU second per pair,
  median of the pairs. Wall-clock ratios are not used: on these machines they are unsound.
- With --baseline, the line's cost against the same benchmarks of another build (an older
  commit, say), the two run right after each other, nine turns: warm as the line's multiple of
  the bare copy measured in the same process, and as the ticks between writes of the real writer
  making no system call; inside the writer as the ticks between writes (each the middle half's
  mean); the ratio of each turn, and their median.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

ARGS = argparse.ArgumentParser(description=__doc__.split("\n")[0])
ARGS.add_argument("build", nargs="?", default="build/gcc")
ARGS.add_argument("--baseline", help="another build whose line cost to compare with")
OPTIONS = ARGS.parse_args()
BUILD = os.path.abspath(OPTIONS.build)
WINE = os.path.join(BUILD, "wine-run.sh")
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "21"))
TMPFS_SIZE = os.environ.get("BENCH_TMPFS", "64m")
LINES_PER_BLOCK = 256 / 15


def exe(name, build=None):
    return os.path.join(build or BUILD, name)


def mount_tmpfs():
    mnt = tempfile.mkdtemp(prefix="rtl-bench-")
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + TMPFS_SIZE, "tmpfs", mnt]).returncode:
        os.rmdir(mnt)
        return None
    return mnt


def unmount(mnt):
    subprocess.run(["umount", mnt])
    os.rmdir(mnt)


def empty(folder):
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))


def size():
    print(f"size: writer.exe {os.path.getsize(exe('src/main/writer.exe'))} bytes"
          " (goal: at most 8192)")


def warm_line_cost():
    """ns per line of the writer's line in a tight loop, and of fputs; the two programs in turn,
    five times, medians (the pair's ratio per turn)."""
    runs = []
    for _ in range(5):
        out = subprocess.run([WINE, exe("bench/linecost.exe")], capture_output=True,
                             text=True).stdout
        out += subprocess.run([WINE, exe("bench/fputscost.exe")], capture_output=True,
                              text=True).stdout
        figures = {k: float(v) for k, v in re.findall(r"^(.*?) ns/line\s+([0-9.]+)", out, re.M)}
        if len(figures) == 3:
            runs.append(figures)
    print("warm, in a tight loop, each program 9 rounds, medians of 5 turns:")
    if not runs:
        print("  not measured")
        return
    med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
    bare, line, fputs = med["bare loop"], med["writer line"], med["C runtime fputs"]
    times_bare = statistics.median(r["writer line"] / r["bare loop"] for r in runs)
    of_fputs = statistics.median(r["writer line"] / r["C runtime fputs"] for r in runs)
    print(f"  bare 15-byte copy   {bare:7.3f} ns/line")
    print(f"  writer's line       {line:7.3f} ns/line  ({times_bare:.1f} times the bare copy)")
    print(f"  C runtime fputs     {fputs:7.3f} ns/line")
    print(f"  line / fputs        {of_fputs:7.3f}  (goal: at most 0.20)")


def ticks(cwd, warm, build=None):
    """The figures writeticks.exe prints, as {name: int}."""
    env = dict(os.environ)
    env.pop("RTL_BENCH_WARM", None)
    if warm:
        env["RTL_BENCH_WARM"] = "1"
    out = subprocess.run([WINE, exe("bench/writeticks.exe", build)], cwd=cwd, env=env,
                         capture_output=True, text=True).stdout
    empty(cwd)
    halves = {k: int(v) for k, v in re.findall(r"^(\w+) (\d+)\r?$", out, re.M)}
    figures = {k[:-3]: (halves[k] << 32) + halves.get(k[:-3] + "_lo", 0)
               for k in halves if k.endswith("_hi")}
    if figures.get("between_middle_blocks"):
        figures["between_mean"] = figures["between_middle_sum"] / figures["between_middle_blocks"]
    if figures.get("counts") and figures.get("counts_per_second"):
        figures["ticks_per_second"] = (figures["ticks"] * figures["counts_per_second"]
                                       // figures["counts"])
    return figures


def line_cost_in_writer(mnt):
    """Medians over three runs each of writeticks, warm and writing; returns the bound."""
    runs = {"warm": [], "writing": []}
    for _ in range(3):
        runs["warm"].append(ticks(mnt, True))
        runs["writing"].append(ticks(mnt, False))
    med = {kind: {k: statistics.median(r[k] for r in rs) for k in rs[0]}
           for kind, rs in runs.items() if rs and all(rs)}
    if len(med) < 2:
        print("inside the writer: not measured")
        return None
    hz = med["writing"]["ticks_per_second"]
    ns = 1e9 / hz
    print("inside the real writer, time-stamp counter around each WriteFile, over"
          f" {med['writing']['blocks']} blocks, the middle half's mean, medians of 3 runs"
          f" (counter {hz / 1e9:.3f} GHz):")
    for kind in ("warm", "writing"):
        between = med[kind]["between_mean"] * ns
        text = (f"  {kind:8s} between writes {between:7.1f} ns per block ="
                f" {between / LINES_PER_BLOCK:6.2f} ns per line"
                f" (median {med[kind]['between_median'] * ns:5.1f})")
        if kind == "writing":
            text += f"; WriteFile {med[kind]['inside_median'] * ns:7.1f} ns"
        print(text)
    inside, between = med["writing"]["inside_median"], med["writing"]["between_mean"]
    bound = inside / (inside + between)
    print(f"  bound from the writer's work between writes: {bound:.3f}"
          " (WriteFile / (WriteFile + the work between))")
    return bound


def multiple_of_bare(build):
    out = subprocess.run([WINE, exe("bench/linecost.exe", build)], capture_output=True,
                         text=True).stdout
    found = re.search(r"ratio writer/bare\s+([0-9.]+)", out)
    return float(found.group(1)) if found else None


def against_baseline(mnt, baseline, turns=9):
    """This build's line against the baseline's, the two run right after each other in each turn;
    the ratio of each turn, median over the turns (the host's speed swings within seconds, so a
    ratio of medians taken over the whole run is not sound)."""
    measures = (("warm, times the bare copy", multiple_of_bare),
                ("warm inside the writer (no system call), ticks between writes",
                 lambda b: ticks(mnt, True, b).get("between_mean")),
                ("inside the writer, ticks between writes",
                 lambda b: ticks(mnt, False, b).get("between_mean")))
    figures = {name: {"this": [], "baseline": []} for name, _ in measures}
    for _ in range(turns):
        for name, measure in measures:
            for side, build in (("this", BUILD), ("baseline", baseline)):
                figures[name][side].append(measure(build))
    if None in [v for sides in figures.values() for v in sides["this"] + sides["baseline"]]:
        print("against the baseline: not measured (does it have linecost and writeticks?)")
        return
    print(f"the line against {baseline}, the two in turn, {turns} turns:")
    for name, sides in figures.items():
        ratios = sorted(a / b for a, b in zip(sides["this"], sides["baseline"]))
        print(f"  {name}: {statistics.median(sides['this']):.2f} against"
              f" {statistics.median(sides['baseline']):.2f} (medians);"
              f" per turn {ratios[0]:.3f} to {ratios[-1]:.3f},"
              f" median {statistics.median(ratios):.3f} of the baseline's (goal: at most 0.5)")


def cpu_seconds(rusage):
    return rusage.ru_utime + rusage.ru_stime


def throughput(mounts, bound):
    """writer.exe and blockwrite.exe started together, each on its own tmpfs."""
    pairs = []
    for round in range(ROUNDS):
        procs = {}
        sides = [("writer", "src/main/writer.exe", mounts[0]),
                 ("bare", "bench/blockwrite.exe", mounts[1])]
        for name, program, mnt in sides[::1 if round % 2 else -1]:  # either starts first
            procs[name] = (subprocess.Popen([WINE, exe(program)], cwd=mnt,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL), mnt)
        rates = {}
        for name, (proc, mnt) in procs.items():
            _, status, rusage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
            written = os.path.getsize(os.path.join(mnt, "Output.txt"))
            empty(mnt)
            if proc.returncode != 101:
                print(f"throughput: {name} exited {proc.returncode}, expected 101")
            rates[name] = written / cpu_seconds(rusage)
        pairs.append(rates)
    writer = statistics.median(p["writer"] for p in pairs)
    bare = statistics.median(p["bare"] for p in pairs)
    ratios = sorted(p["writer"] / p["bare"] for p in pairs)
    ratio = statistics.median(ratios)
    print(f"throughput by CPU time, each filling a {TMPFS_SIZE} tmpfs of its own, started"
          f" together, median of {ROUNDS} pairs:")
    print(f"  writer {writer / 1e6:6.1f} MB per CPU second, bare 256-byte WriteFile loop"
          f" {bare / 1e6:6.1f}")
    print(f"  ratio writer/bare per pair: from {ratios[0]:.3f} to {ratios[-1]:.3f},"
          f" quartiles {ratios[len(ratios) // 4]:.3f} and {ratios[-1 - len(ratios) // 4]:.3f}")
    print(f"  ratio writer/bare {ratio:.3f} (goal: at least 0.88)"
          + (f"; the work between writes bounds it at {bound:.3f}" if bound else ""))


if __name__ == "__main__":
    subprocess.run([exe("wine-server.sh"), "start"], check=True)
    mounts = []
    try:
        size()
        warm_line_cost()
        mounts = [m for m in (mount_tmpfs(), mount_tmpfs()) if m]
        if len(mounts) < 2:
            print("inside the writer and throughput: skipped, mounting a tmpfs was refused")
        else:
            throughput(mounts, line_cost_in_writer(mounts[0]))
            if OPTIONS.baseline:
                against_baseline(mounts[0], os.path.abspath(OPTIONS.baseline))
    finally:
        for m in mounts:
            unmount(m)
        subprocess.run([exe("wine-server.sh"), "stop"])
