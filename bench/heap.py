#!/usr/bin/env python3
"""Benchmarks of the heap manager and the strings against their peers, side by side.

    python3 bench/heap.py build/gcc              # BENCH_HEAP_ROUNDS rounds (default 7)
    python3 bench/heap.py build/gcc-x64 --rounds 3

Each round runs, one after the other, heapbench.exe (the runtime's heap and AnsiString) and
heappeer.exe (a program with the C runtime, built as usual: HeapAlloc/HeapFree on the process
heap, msvcrt's malloc/free, std::string with a static libstdc++). Every figure is CPU time, read by
the programs themselves (GetThreadTimes for one thread's work, GetProcessTimes for the producer and
its consumer together); the ratios are taken per round and their medians printed, with the host.

- pairs: an allocation and its free, 16 to 256 bytes, on one thread; and on 4 and 8 threads at
  once, each thread's rate against one thread's alone (the median thread of the round);
- producer and consumer: one thread allocates, another frees, through a ring of 1024 slots (both
  threads' CPU time, their waits included);
- memory: after 10^6 random allocations and frees of mixed sizes (16 B to 256 KiB), and after
  1000 threads (eight at a time) that each allocate 200 blocks, free three of four and end: the
  OS memory that the heap holds (GetHeapStatus) against the peak of the live bytes asked for;
- strings: a 1 MiB string built by appending 10-byte pieces, against std::string.

The goals: a pair at most a third of HeapAlloc's; each thread's rate on 4 and 8 threads at least
0.9 of one thread's; the memory held at most 1.25 x the peak of live bytes; the string at least as
fast as std::string. They are printed beside the figures, never enforced.
"""
import argparse
import os
import platform
import statistics
import subprocess
import sys

# Pairs on one thread, and on each of several (and blocks through the producer and consumer, a
# quarter of those): the peers' HeapAlloc takes up to 100 times as long a pair with threads. The
# CPU times that Wine gives move in steps of 10 ms.
PAIRS = 10_000_000
OUR_THREAD_PAIRS = 10_000_000
PEER_THREAD_PAIRS = 1_000_000


def run(build, exe, args, thread_pairs):
    wine_run = os.path.join(build, "wine-run.sh")
    env = dict(os.environ, BENCH_HEAP_PAIRS=str(PAIRS), BENCH_HEAP_THREAD_PAIRS=str(thread_pairs))
    r = subprocess.run([wine_run, os.path.join(build, "bench", exe), *args], env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=900)
    if r.returncode != 0:
        sys.exit("%s %s: exit %d %s" % (exe, " ".join(args), r.returncode, r.stderr[-400:]))
    figures = {}
    for line in r.stdout.decode().splitlines():
        name, value = line.split()
        figures.setdefault(name, []).append(int(value))
    return figures


def per_op(figures, name, count):
    """ns per operation of the median thread (CPU time in 100 ns units)."""
    return statistics.median(figures[name]) * 100 / count


def host():
    model = "?"
    try:
        with open("/proc/cpuinfo") as f:
            model = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    load = os.getloadavg()
    return "%s, %s, %d CPUs, load %.1f %.1f %.1f" % (platform.node(), model, os.cpu_count(), *load)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("BENCH_HEAP_ROUNDS", 7)))
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    print("host:", host())
    print("build:", build, "rounds:", options.rounds)
    rows = {}

    def note(name, value):
        rows.setdefault(name, []).append(value)

    for _ in range(options.rounds):
        ours = run(build, "heapbench.exe", [], OUR_THREAD_PAIRS)
        heap = run(build, "heappeer.exe", ["heapalloc"], PEER_THREAD_PAIRS)
        libc = run(build, "heappeer.exe", ["malloc"], PEER_THREAD_PAIRS)
        text = run(build, "heappeer.exe", ["string"], PEER_THREAD_PAIRS)
        one = per_op(ours, "pairs_1", PAIRS)
        note("pair, ns (runtime heap)", one)
        note("pair, ns (HeapAlloc)", per_op(heap, "pairs_1", PAIRS))
        note("pair, ns (malloc)", per_op(libc, "pairs_1", PAIRS))
        note("pair: runtime / HeapAlloc (goal <= 0.333)", one / per_op(heap, "pairs_1", PAIRS))
        note("pair: runtime / malloc", one / per_op(libc, "pairs_1", PAIRS))
        for n in (4, 8):
            note("%d threads: rate per thread / one thread's (goal >= 0.9)" % n,
                 one / per_op(ours, "pairs_%d" % n, OUR_THREAD_PAIRS))
            note("%d threads, pair ns: runtime / HeapAlloc" % n,
                 per_op(ours, "pairs_%d" % n, OUR_THREAD_PAIRS) / per_op(heap, "pairs_%d" % n, PEER_THREAD_PAIRS))
            note("%d threads, pair ns: runtime / malloc" % n,
                 per_op(ours, "pairs_%d" % n, OUR_THREAD_PAIRS) / per_op(libc, "pairs_%d" % n, PEER_THREAD_PAIRS))
        ring = per_op(ours, "prodcons", OUR_THREAD_PAIRS // 4)
        note("producer/consumer, ns a block (runtime heap)", ring)
        note("producer/consumer: runtime / HeapAlloc", ring / per_op(heap, "prodcons", PEER_THREAD_PAIRS // 4))
        note("producer/consumer: runtime / malloc", ring / per_op(libc, "prodcons", PEER_THREAD_PAIRS // 4))
        note("mixed: OS memory held / peak live (goal <= 1.25)",
             ours["mixed_from_os"][0] / ours["mixed_peak_live"][0])
        note("1000 threads: OS memory held / peak live (goal <= 1.25)",
             ours["threads_from_os"][0] / ours["threads_peak_live"][0])
        note("1000 threads: in use after the last free (bytes)", ours["threads_after_free_in_use"][0])
        builds = ours["strings_builds"][0]
        mine = per_op(ours, "strings", builds) / 1e6
        theirs = per_op(text, "strings", text["strings_builds"][0]) / 1e6
        note("1 MiB string by 10-byte appends, ms (AnsiString)", mine)
        note("1 MiB string by 10-byte appends, ms (std::string)", theirs)
        note("string: AnsiString / std::string (goal <= 1)", mine / theirs)
    width = max(len(k) for k in rows)
    print("%-*s  %10s  %10s  %10s" % (width, "figure (per round)", "median", "min", "max"))
    for name, values in rows.items():
        print("%-*s  %10.3f  %10.3f  %10.3f" % (width, name, statistics.median(values),
                                                min(values), max(values)))


if __name__ == "__main__":
    main()
