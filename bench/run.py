#!/usr/bin/env python3
"""Benchmarks of writer.exe: its size, and what bounds its throughput against a bare loop of
256-byte WriteFile calls.

    python3 bench/run.py build/gcc        # as root: it mounts tmpfs folders
    python3 bench/run.py build/gcc --baseline OTHER_BUILD   # and the line against another build
    python3 bench/run.py build/gcc --also build/gcc-x64     # two builds' throughput, together
    python3 bench/run.py build/gcc --threads                # the thread figures alone

- The build's architecture (i386 or x86-64) is read from its writer.exe; what depends on it is in
  ARCHES. The host's processor and load are printed first.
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
  median of the pairs; the same without each program's start and exit (its CPU time on a tmpfs
  of one page, run alone); the host's WriteFile cost, as the median inside the writer and as the
  bare loop's CPU per write, and the bound each gives with the work between writes (on a host
  with cheaper system calls the same work between writes weighs more). Wall-clock ratios are not
  used: on these machines they are unsound.
- With --also, the other build's size, line and bound too, and the throughput of both builds in
  the same rounds: the four programs started at the same moment, each build's ratio to its own
  bare loop per round, side by side, and the ratio of the two ratios per round.
- With --baseline, the line's cost against the same benchmarks of another build (an older
  commit, say), the two run right after each other, nine turns (BENCH_TURNS): warm as the line's
  multiple of the bare copy measured in the same process, and as the ticks between writes of the
  real writer making no system call; inside the writer as the ticks between writes (each the
  middle half's mean); the ratio of each turn, and their median, against --baseline-goal if
  given.
- Threads (the build's own, last; alone with --threads): threadwriter.exe, the writer's loop on
  1, 2, 4 and 8 threads, each thread writing its own file on its own tmpfs, the threads started
  together, against blockthreads.exe, a bare 256-byte WriteFile loop on as many threads, and as
  many copies of it with one thread each (the bare loop in separate processes); bytes per
  CPU second per thread, each thread's CPU time read by the thread itself (GetThreadTimes: the
  threads are one process, so the process's CPU time cannot be split by wait4), the median over a
  run's threads, medians of BENCH_THREAD_ROUNDS rounds (default 11) of BENCH_THREAD_LINES lines a
  thread (default 10000000); the rate per thread against one thread's per round, and the writer's
  against the bare loop's. Then a thread's start and end: threadstart.exe (BeginThread,
  WaitForThreadTerminate and CloseThread against CreateThread, WaitForSingleObject and CloseHandle
  in the same program) and barethread.exe (the latter in a program without the runtime), CPU and
  wall time per thread, their ratios per round, medians.
- A build folder that is not configured, or lacks programs (configured but not built): the
  missing programs are named with the command that builds them, exit 2, before anything is
  mounted or started.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ARGS = argparse.ArgumentParser(description=__doc__.split("\n")[0])
ARGS.add_argument("build", nargs="?", default="build/gcc")
ARGS.add_argument("--baseline", help="another build whose line cost to compare with")
ARGS.add_argument("--baseline-goal", type=float,
                  help="the most this build's line may cost, as a share of the baseline's")
ARGS.add_argument("--also", help="another build whose throughput to measure in the same rounds")
ARGS.add_argument("--threads", action="store_true",
                  help="only the threaded writer's throughput and a thread's start and end")
OPTIONS = ARGS.parse_args()
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "21"))
THREAD_ROUNDS = int(os.environ.get("BENCH_THREAD_ROUNDS", "11"))
THREAD_LINES = int(os.environ.get("BENCH_THREAD_LINES", "10000000"))  # per thread: 150 MB
THREAD_COUNTS = (1, 2, 4, 8)
TURNS = int(os.environ.get("BENCH_TURNS", "9"))  # of the line against the baseline
TMPFS_SIZE = os.environ.get("BENCH_TMPFS", "64m")
LINES_PER_BLOCK = 256 / 15

# What depends on the architecture, by the PE header's machine field of the build's writer.exe:
# its name, the writer's size limit, the throughput goal, and the Wine loader that runs the
# programs. The `wine` command starts a 64-bit program through another process, whose CPU time
# the wait for `wine` does not see; wine64 runs it in the process it is started as. The loader is
# started directly, with the environment wine-run.sh sets: the script's shell and its look at the
# program's header would add about 10 ms of CPU time to each program's 200.
ARCHES = {
    0x014C: {"name": "i386", "size_limit": 8192, "loader": "wine",
             "throughput_goal": "at least 0.88"},
    0x8664: {"name": "x86-64", "size_limit": 12288, "loader": "/usr/lib/wine/wine64",
             "throughput_goal": "at least the i386 writer's, in the same rounds with --also"},
}


# The programs each use of a build needs: the benchmarks of the build itself, of --also and of
# --baseline (a build of an older tree, which may have none of the thread programs).
LINE_PROGRAMS = ("src/main/writer.exe", "bench/linecost.exe", "bench/fputscost.exe",
                 "bench/writeticks.exe")
THROUGHPUT_PROGRAMS = LINE_PROGRAMS + ("bench/blockwrite.exe",)
THREAD_PROGRAMS = ("src/main/writer.exe", "bench/threadwriter.exe", "bench/blockthreads.exe",
                   "bench/threadstart.exe", "bench/barethread.exe")


def missing_programs(folder, programs):
    """Exits with 2, naming the programs of `programs` that the build folder lacks and how to build
    them; before anything is mounted or started."""
    shown = os.path.relpath(folder) if not os.path.relpath(folder).startswith("..") else \
        os.path.abspath(folder)
    if not os.path.exists(os.path.join(folder, "CMakeCache.txt")):
        print(f"{shown}: not a configured build folder; configure and build it first, e.g."
              " `cmake --preset gcc && cmake --build --preset gcc` for build/gcc", file=sys.stderr)
        sys.exit(2)
    needed = list(dict.fromkeys(programs)) + ["wine-server.sh"]
    missing = [p for p in needed if not os.path.exists(os.path.join(folder, p))]
    if missing:
        targets = " ".join(os.path.splitext(os.path.basename(p))[0] for p in missing
                           if p.endswith(".exe"))
        print(f"{shown} lacks {', '.join(missing)}: the build folder is configured but not"
              f" built. Build them with\n  cmake --build {shown}"
              + (f" --target {targets}" if targets else ""), file=sys.stderr)
        sys.exit(2)


def pe_machine(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    at = struct.unpack_from("<I", head, 0x3C)[0]
    if head[at:at + 4] != b"PE\0\0":
        raise SystemExit(f"{path}: not a PE file")
    return struct.unpack_from("<H", head, at + 4)[0]


class Build:
    """A build folder, its architecture and how to run its programs under its Wine prefix."""

    def __init__(self, folder):
        self.path = os.path.abspath(folder)
        self.label = os.path.relpath(self.path) if not folder.startswith("/") else folder
        self.arch = ARCHES[pe_machine(self.exe("src/main/writer.exe"))]
        # As wine-run.sh sets them.
        self.env = dict(os.environ)
        self.env.setdefault("WINEPREFIX", os.path.join(self.path, "wineprefix"))
        self.env.setdefault("WINEDEBUG", "-all")
        self.env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d")
        self.env.pop("RTL_BENCH_WARM", None)

    def __str__(self):
        return f"{self.label} ({self.arch['name']})"

    def exe(self, name):
        return os.path.join(self.path, name)

    def output(self, program, cwd=None, extra_env=None):
        """The program's standard output, through a file: a Wine service that the program starts
        inherits its handles and would hold a pipe open after the program has ended."""
        with tempfile.TemporaryFile("w+") as out:
            subprocess.run([self.arch["loader"], self.exe(program)], cwd=cwd,
                           env=dict(self.env, **(extra_env or {})), stdin=subprocess.DEVNULL,
                           stdout=out, stderr=subprocess.DEVNULL, timeout=600)
            out.seek(0)
            return out.read()

    def start(self, program, cwd):
        return subprocess.Popen([self.arch["loader"], self.exe(program)], cwd=cwd, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def wine_server(self, action):
        subprocess.run([self.exe("wine-server.sh"), action], check=action == "start")


def host():
    with open("/proc/cpuinfo") as f:
        info = f.read()
    models = re.findall(r"^model name\s*:\s*(.*)$", info, re.M)
    family = re.search(r"^cpu family\s*:\s*(\d+)$", info, re.M)
    model = re.search(r"^model\s*:\s*(\d+)$", info, re.M)
    kind = f" (family {family.group(1)}, model {model.group(1)})" if family and model else ""
    print(f"host: {models[0] if models else 'unknown processor'}{kind}, {len(models)} processors,"
          f" load average {os.getloadavg()[0]:.1f}")


def mount_tmpfs(size=TMPFS_SIZE):
    mnt = tempfile.mkdtemp(prefix="rtl-bench-")
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", mnt]).returncode:
        os.rmdir(mnt)
        return None
    return mnt


def unmount(mnt):
    """Unmounts a tmpfs folder; a program ended early keeps it busy until the wineserver has closed
    its files, so a few tries, then a lazy unmount."""
    for _ in range(10):
        if subprocess.run(["umount", mnt], stderr=subprocess.DEVNULL).returncode == 0:
            break
        time.sleep(0.5)
    else:
        subprocess.run(["umount", "-l", mnt])
    os.rmdir(mnt)


def empty(folder):
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))


def spread(sorted_values):
    n = len(sorted_values)
    return (f"from {sorted_values[0]:.3f} to {sorted_values[-1]:.3f},"
            f" quartiles {sorted_values[n // 4]:.3f} and {sorted_values[-1 - n // 4]:.3f}")


def size(build):
    print(f"size: writer.exe {os.path.getsize(build.exe('src/main/writer.exe'))} bytes"
          f" (goal: at most {build.arch['size_limit']})")


def warm_line_cost(build):
    """ns per line of the writer's line in a tight loop, and of fputs; the two programs in turn,
    five times, medians (the pair's ratio per turn)."""
    runs = []
    for _ in range(5):
        out = build.output("bench/linecost.exe") + build.output("bench/fputscost.exe")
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


def ticks(build, cwd, warm):
    """The figures writeticks.exe prints, as {name: int}."""
    out = build.output("bench/writeticks.exe", cwd, {"RTL_BENCH_WARM": "1"} if warm else None)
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


def line_cost_in_writer(build, mnt):
    """Medians over three runs each of writeticks, warm and writing; returns the WriteFile cost,
    the work between writes (ns per block) and the bound they give, or None."""
    runs = {"warm": [], "writing": []}
    for _ in range(3):
        runs["warm"].append(ticks(build, mnt, True))
        runs["writing"].append(ticks(build, mnt, False))
    med = {kind: {k: statistics.median(r[k] for r in rs) for k in rs[0]}
           for kind, rs in runs.items() if rs and all("between_mean" in r for r in rs)}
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
    return {"writefile": inside * ns, "between": between * ns, "bound": bound}


def multiple_of_bare(build):
    found = re.search(r"ratio writer/bare\s+([0-9.]+)", build.output("bench/linecost.exe"))
    return float(found.group(1)) if found else None


def against_baseline(build, mnt, baseline, goal, turns=TURNS):
    """This build's line against the baseline's, the two run right after each other in each turn;
    the ratio of each turn, median over the turns (the host's speed swings within seconds, so a
    ratio of medians taken over the whole run is not sound)."""
    measures = (("warm, times the bare copy", multiple_of_bare),
                ("warm inside the writer (no system call), ticks between writes",
                 lambda b: ticks(b, mnt, True).get("between_mean")),
                ("inside the writer, ticks between writes",
                 lambda b: ticks(b, mnt, False).get("between_mean")))
    figures = {name: {"this": [], "baseline": []} for name, _ in measures}
    for _ in range(turns):
        for name, measure in measures:
            for side, b in (("this", build), ("baseline", baseline)):
                figures[name][side].append(measure(b))
    if None in [v for sides in figures.values() for v in sides["this"] + sides["baseline"]]:
        print("against the baseline: not measured (does it have linecost and writeticks?)")
        return
    print(f"the line against {baseline}, the two in turn, {turns} turns:")
    for name, sides in figures.items():
        ratios = sorted(a / b for a, b in zip(sides["this"], sides["baseline"]))
        print(f"  {name}: {statistics.median(sides['this']):.2f} against"
              f" {statistics.median(sides['baseline']):.2f} (medians);"
              f" per turn {ratios[0]:.3f} to {ratios[-1]:.3f},"
              f" median {statistics.median(ratios):.3f} of the baseline's"
              + (f" (goal: at most {goal:g})" if goal is not None else ""))


def cpu_seconds(rusage):
    return rusage.ru_utime + rusage.ru_stime


PROGRAMS = (("writer", "src/main/writer.exe"), ("bare", "bench/blockwrite.exe"))


def finish(build, program, proc, mnt):
    """Waits for a program started on the tmpfs mnt to fill it; the bytes written and its CPU
    seconds."""
    _, status, rusage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    written = os.path.getsize(os.path.join(mnt, "Output.txt"))
    empty(mnt)
    if proc.returncode != 101:
        print(f"throughput: {build} {program} exited {proc.returncode}, expected 101")
    return written, cpu_seconds(rusage)


def start_costs(build, turns=5):
    """The CPU seconds of each program's start and exit: its run on a tmpfs of one page (16
    blocks), median of the turns."""
    mnt = mount_tmpfs("4k")
    if not mnt:
        return None
    try:
        runs = [{side: finish(build, program, build.start(program, mnt), mnt)[1]
                 for side, program in PROGRAMS} for _ in range(turns)]
    finally:
        unmount(mnt)
    return {side: statistics.median(r[side] for r in runs) for side, _ in PROGRAMS}


def throughput_rounds(builds, mounts):
    """Each build's writer.exe and blockwrite.exe, all started together, each on its own tmpfs,
    ROUNDS times; per round, the bytes written and CPU seconds of each, by (build index, side)."""
    sides = [(i, side, program) for i in range(len(builds)) for side, program in PROGRAMS]
    rounds = []
    for r in range(ROUNDS):
        procs = {}
        order = sides[r % len(sides):] + sides[:r % len(sides)]  # each starts first in turn
        for i, side, program in order:
            mnt = mounts[sides.index((i, side, program))]
            procs[i, side] = (program, builds[i].start(program, mnt), mnt)
        rounds.append({(i, side): finish(builds[i], *started)
                       for (i, side), started in procs.items()})
    return rounds


def quartiles(values):
    ordered = sorted(values)
    return f"[{ordered[len(ordered) // 4]:.3f}, {ordered[-1 - len(ordered) // 4]:.3f}]"


def throughput(builds, mounts, costs):
    """One build's throughput against its bare loop, or two builds' side by side, in the same
    rounds; also without each program's start and exit, measured alone."""
    starts = [start_costs(b) for b in builds]
    rounds = throughput_rounds(builds, mounts)
    programs = len(builds) * 2
    print(f"throughput by CPU time, each program filling a {TMPFS_SIZE} tmpfs of its own,"
          f" {'both' if programs == 2 else f'all {programs}'} started together, median of"
          f" {ROUNDS} rounds (load average {os.getloadavg()[0]:.1f}):")
    ratios = []
    for i, build in enumerate(builds):
        rate = {side: [p[i, side][0] / p[i, side][1] for p in rounds] for side, _ in PROGRAMS}
        writer, bare = (statistics.median(rate[side]) for side in ("writer", "bare"))
        ratios.append([w / b for w, b in zip(rate["writer"], rate["bare"])])
        prefix = f"  {build}: " if len(builds) > 1 else "  "
        print(f"{prefix}writer {writer / 1e6:6.1f} MB per CPU second, bare 256-byte WriteFile"
              f" loop {bare / 1e6:6.1f}")
        print(f"{prefix}ratio writer/bare per round: {spread(sorted(ratios[i]))}")
        print(f"{prefix}ratio writer/bare {statistics.median(ratios[i]):.3f}"
              f" (goal: {build.arch['throughput_goal']})")
        start = starts[i] or {"writer": 0, "bare": 0}
        if starts[i]:
            net = [(p[i, "writer"][0] / (p[i, "writer"][1] - start["writer"]))
                   / (p[i, "bare"][0] / (p[i, "bare"][1] - start["bare"])) for p in rounds]
            print(f"{prefix}without the start and exit ({start['writer'] * 1e3:.1f} and"
                  f" {start['bare'] * 1e3:.1f} ms of CPU, each program alone on a one-page"
                  f" tmpfs): ratio {statistics.median(net):.3f}, quartiles {quartiles(net)}")
        # The host's WriteFile: its median inside the writer, and the bare loop's CPU per write.
        per_write = statistics.median((p[i, "bare"][1] - start["bare"]) / (p[i, "bare"][0] / 256)
                                      for p in rounds) * 1e9
        if costs[i]:
            between = costs[i]["between"]
            print(f"{prefix}WriteFile {costs[i]['writefile']:.0f} ns (median inside the writer),"
                  f" {per_write:.0f} ns (the bare loop's CPU per write); with"
                  f" {between:.0f} ns of work between writes the bound"
                  f" WriteFile / (WriteFile + the work between) is {costs[i]['bound']:.3f}"
                  f" and {per_write / (per_write + between):.3f}")
        else:
            print(f"{prefix}WriteFile {per_write:.0f} ns (the bare loop's CPU per write); the work"
                  " between writes not measured")
    if len(builds) == 2:
        a, b = builds
        print("  side by side, ratio writer/bare, median [quartiles]:"
              f" {a} {statistics.median(ratios[0]):.3f} {quartiles(ratios[0])},"
              f" {b} {statistics.median(ratios[1]):.3f} {quartiles(ratios[1])}")
        per_round = sorted(y / x for x, y in zip(*ratios))
        at_least = sum(1 for q in per_round if q >= 1)
        print(f"  {b.label}'s ratio over {a.label}'s per round: median"
              f" {statistics.median(per_round):.3f}, {spread(per_round)};"
              f" at least 1 in {at_least} of {ROUNDS} rounds")


def host_name():
    with open("/proc/cpuinfo") as f:
        found = re.search(r"^model name\s*:\s*(.*)$", f.read(), re.M)
    return f"{found.group(1) if found else 'unknown processor'}, {os.cpu_count()} processors"


def threaded_run(build, program, cwd, threads, lines):
    """threadwriter.exe or blockthreads.exe with `threads` threads of `lines` lines each, thread I
    on the tmpfs cwd/I; each thread's rate in bytes per CPU second of its own, or None (with the
    reason printed)."""
    out = build.output(program, cwd, {"RTL_THREADS": str(threads), "RTL_BENCH_LINES": str(lines)})
    figures = {int(i): (int(n), int(t)) for i, n, t in
               re.findall(r"^thread (\d+) bytes (\d+) cpu (\d+)\r?$", out, re.M)}
    rates = []
    for i in range(threads):
        path = os.path.join(cwd, str(i), "Output.txt")
        written = os.path.getsize(path) if os.path.exists(path) else 0
        empty(os.path.join(cwd, str(i)))
        if i not in figures or written != figures[i][0] or written < lines * 15 - 255 \
                or not figures[i][1]:
            print(f"  {program} with {threads} threads: thread {i} wrote {written} bytes,"
                  f" printed {figures.get(i)}; output {out[-200:]!r}")
            return None
        rates.append(written / (figures[i][1] * 1e-7))
    return rates


def processes_run(build, cwd, processes, lines):
    """blockthreads.exe with one thread, `processes` copies started together, copy K writing on the
    tmpfs cwd/K (through the folder cwd/pK, whose 0 leads there): the bare loop in as many
    processes as threads, each thread's rate in bytes per CPU second, or None."""
    env = dict(build.env, RTL_THREADS="1", RTL_BENCH_LINES=str(lines))
    started = []
    for k in range(processes):
        folder = os.path.join(cwd, f"p{k}")
        if not os.path.exists(folder):
            os.mkdir(folder)
            os.symlink(os.path.join(cwd, str(k)), os.path.join(folder, "0"))
        out = tempfile.TemporaryFile("w+")
        started.append((out, subprocess.Popen(
            [build.arch["loader"], build.exe("bench/blockthreads.exe")], cwd=folder, env=env,
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)))
    rates = []
    for k, (out, proc) in enumerate(started):
        proc.wait(timeout=600)
        out.seek(0)
        text = out.read()
        out.close()
        found = re.search(r"^thread 0 bytes (\d+) cpu (\d+)\r?$", text, re.M)
        path = os.path.join(cwd, str(k), "Output.txt")
        written = os.path.getsize(path) if os.path.exists(path) else 0
        empty(os.path.join(cwd, str(k)))
        if not found or int(found.group(1)) != written or not int(found.group(2)):
            print(f"  blockthreads.exe in {processes} processes: copy {k} wrote {written} bytes;"
                  f" output {text[-200:]!r}")
            rates = None
        elif rates is not None:
            rates.append(written / (int(found.group(2)) * 1e-7))
    return rates


THREAD_SIDES = (("writer", "bench/threadwriter.exe"), ("bare", "bench/blockthreads.exe"),
                ("processes", None))


def thread_throughput(build, cwd):
    """The threaded writer and its bare loop with 1, 2, 4 and 8 threads, THREAD_ROUNDS rounds, the
    eight runs of a round in turn (each round starting one further on): per run the median over
    its threads of bytes per CPU second; per round each count's rate against one thread's, and the
    writer's against the bare loop's; medians over the rounds."""
    runs = [(n, side, program) for n in THREAD_COUNTS for side, program in THREAD_SIDES]
    rounds = []
    for r in range(THREAD_ROUNDS):
        rates = {}
        for n, side, program in runs[r % len(runs):] + runs[:r % len(runs)]:
            rate = (threaded_run(build, program, cwd, n, THREAD_LINES) if program else
                    processes_run(build, cwd, n, THREAD_LINES))
            if rate is None:
                print("threaded writer: not measured")
                return
            rates[n, side] = statistics.median(rate)
        rounds.append(rates)
    print(f"threaded writer on {host_name()}: threadwriter.exe (the writer's loop on each thread)"
          " and blockthreads.exe (a bare 256-byte WriteFile loop on each thread; and as many"
          " copies of it with one thread each, started together: the bare loop in separate"
          " processes), each thread"
          f" {THREAD_LINES * 15 / 1e6:.0f} MB into its own file on its own tmpfs, the threads"
          " started together. CPU time per thread: each thread reads its own (user + kernel,"
          " GetThreadTimes, steps of 10 ms under Wine) around its lines, as all threads are one"
          " process. Bytes per CPU second per thread, the median over the threads per run;"
          f" medians of {THREAD_ROUNDS} rounds of the 12 runs (1, 2, 4 and 8 threads) in turn"
          f" (load average {os.getloadavg()[0]:.1f}):")
    for n in THREAD_COUNTS:
        writer = sorted(p[n, "writer"] / p[1, "writer"] for p in rounds)
        bare = sorted(p[n, "bare"] / p[1, "bare"] for p in rounds)
        of_bare = sorted(p[n, "writer"] / p[n, "bare"] for p in rounds)
        apart = sorted(p[n, "processes"] / p[1, "processes"] for p in rounds)
        goal = " (goal: at least 0.9)" if n == 4 else ""
        plural = "s" if n > 1 else " "
        mb = {side: statistics.median(p[n, side] for p in rounds) / 1e6 for side, _ in THREAD_SIDES}
        print(f"  {n} thread{plural}: writer {mb['writer']:6.1f} MB per CPU second per thread,"
              f" bare loop {mb['bare']:6.1f} (in {n} process{'es' if n > 1 else ''}"
              f" {mb['processes']:.1f});"
              f" writer/bare {statistics.median(of_bare):.3f} {quartiles(of_bare)}")
        if n > 1:
            print(f"    of one thread's rate, per round: writer {statistics.median(writer):.3f}"
                  f"{goal}, {spread(writer)}; bare loop {statistics.median(bare):.3f},"
                  f" {spread(bare)}; bare loop in {n} processes"
                  f" {statistics.median(apart):.3f}, {spread(apart)}")


def thread_start_cost(build, cwd):
    """threadstart.exe (BeginThread against CreateThread in one program on the runtime) and
    barethread.exe (CreateThread in a program without it) in turn, THREAD_ROUNDS rounds; CPU and
    wall time per thread, medians, and the ratios per round, medians."""
    runs = []
    for r in range(THREAD_ROUNDS):
        out = ""
        for program in ("bench/threadstart.exe", "bench/barethread.exe")[::1 if r % 2 else -1]:
            out += build.output(program, cwd)
        found = {way: (int(n), int(c), int(w)) for way, n, c, w in
                 re.findall(r"^(\w+) threads (\d+) cpu (\d+) wall (\d+)\r?$", out, re.M)}
        if sorted(found) != ["bare", "createthread", "runtime"] or 0 in [
                f[1] for f in found.values()]:
            print(f"a thread's start and end: not measured ({out[-200:]!r})")
            return
        frequency = re.search(r"^counter frequency (\d+)\r?$", out, re.M)
        if not frequency:
            print(f"a thread's start and end: not measured ({out[-200:]!r})")
            return
        # ns per thread; threadstart.exe's wall time in counts of its counter, barethread's in 100ns
        wall_ns = {"bare": 100, "runtime": 1e9 / int(frequency.group(1))}
        wall_ns["createthread"] = wall_ns["runtime"]
        runs.append({way: {"cpu": c / n * 100, "wall": w / n * wall_ns[way]}
                     for way, (n, c, w) in found.items()})
    threads = found["runtime"][0]
    print(f"a thread's start and end, on {host_name()}: {threads} threads a way in each of"
          f" {THREAD_ROUNDS} rounds (four alternating batches in one process; barethread.exe"
          " right before or after), CPU time of the process (GetProcessTimes: the threads' own"
          " included, the wineserver's not) and wall time, per thread, medians:")
    labels = {"runtime": "BeginThread + WaitForThreadTerminate + CloseThread",
              "createthread": "CreateThread + wait + CloseHandle, same program",
              "bare": "CreateThread + wait + CloseHandle, no runtime"}
    for way, label in labels.items():
        print(f"  {label:52s} CPU {statistics.median(r[way]['cpu'] for r in runs) / 1e3:7.1f} µs,"
              f" wall {statistics.median(r[way]['wall'] for r in runs) / 1e3:7.1f} µs")
    for other in ("createthread", "bare"):
        for kind in ("cpu", "wall"):
            ratio = sorted(r["runtime"][kind] / r[other][kind] for r in runs)
            print(f"  ratio runtime / {labels[other]}, {kind.upper() if kind == 'cpu' else kind}:"
                  f" median {statistics.median(ratio):.3f}, {spread(ratio)}")


def thread_figures(build):
    """The threaded writer's throughput and a thread's start and end, in a folder whose numbered
    subfolders are tmpfs mounts of their own (one for each thread)."""
    print(f"threads: {build}")
    cwd = tempfile.mkdtemp(prefix="rtl-bench-threads-")
    mounted = []
    try:
        for i in range(max(THREAD_COUNTS)):
            mnt = os.path.join(cwd, str(i))
            os.mkdir(mnt)
            size = f"{THREAD_LINES * 15 // 2**20 + 2}m"
            mount = ["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", mnt]
            if subprocess.run(mount).returncode:
                print("threaded writer: skipped, mounting a tmpfs was refused")
                return
            mounted.append(mnt)
        thread_throughput(build, cwd)
        thread_start_cost(build, cwd)
    finally:
        for mnt in mounted:
            unmount(mnt)
        shutil.rmtree(cwd, ignore_errors=True)


def build_figures(build, mnt):
    """The size, the warm line and the line inside the writer; returns the latter's costs."""
    print(f"build: {build}")
    size(build)
    warm_line_cost(build)
    if not mnt:
        print("inside the writer: skipped, mounting a tmpfs was refused")
        return None
    return line_cost_in_writer(build, mnt)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # so that the tmpfs folders go too
    missing_programs(OPTIONS.build, THREAD_PROGRAMS if OPTIONS.threads else
                     THROUGHPUT_PROGRAMS + THREAD_PROGRAMS)
    if OPTIONS.also:
        missing_programs(OPTIONS.also, THROUGHPUT_PROGRAMS)
    if OPTIONS.baseline:
        missing_programs(OPTIONS.baseline, LINE_PROGRAMS)
    builds = [Build(OPTIONS.build)] + ([Build(OPTIONS.also)] if OPTIONS.also else [])
    baseline = Build(OPTIONS.baseline) if OPTIONS.baseline else None
    servers = builds + ([baseline] if baseline else [])
    mounts = []
    try:
        for b in servers:
            b.wine_server("start")
        host()
        if OPTIONS.threads:
            thread_figures(builds[0])
            sys.exit(0)
        mounts = [m for m in (mount_tmpfs() for _ in range(2 * len(builds))) if m]
        whole = len(mounts) == 2 * len(builds)
        costs = [build_figures(b, mounts[0] if whole else None) for b in builds]
        if not whole:
            print("throughput: skipped, mounting a tmpfs was refused")
        else:
            throughput(builds, mounts, costs)
            if baseline:
                against_baseline(builds[0], mounts[0], baseline, OPTIONS.baseline_goal)
        thread_figures(builds[0])
    finally:
        for m in mounts:
            unmount(m)
        for b in servers:
            b.wine_server("stop")
