#!/usr/bin/env python3
"""Block copies: Move and FillChar of each variant this processor runs, against msvcrt's memmove
and memset and the compiler's own expansion of a constant-size copy, by CPU time.

    python3 bench/copies.py build/gcc [build/gcc-x64 ...] [--plot docs/blockcopy.png]
    python3 bench/copies.py --replot SAVED_OUTPUT --plot docs/blockcopy.png

Each case (operation, size, alignment, peer) is a whole process of copycost.exe copying for
BENCH_MS milliseconds (default 150); its CPU time (user + sys, wait4) less the median CPU time of
the same peer's process that copies nothing is the copying's; bytes a nanosecond of that, median
of BENCH_RUNS runs (default 3), the peers of a case run one after the other, their order turned
each run. Sizes 8, 64, 256 bytes, 4 KiB, 64 KiB, 1 MiB; aligned (64-byte) and misaligned
(source +1, destination +3). Then the crossover of rep movsb: avx2 (or sse2) against its Erms
variant with the threshold at 0, from 256 bytes to 8 KiB. Prints the host, the variant that the
start-up chose, a table per operation with each peer's rate and the chosen variant's ratio to
msvcrt; with --plot, draws the aligned rates against size with gnuplot.
"""

import argparse
import os
import platform
import statistics
import subprocess
import sys
import tempfile

SIZES = [8, 64, 256, 4096, 65536, 1048576]
VARIANTS = ["words", "sse2", "sse2-erms", "avx2", "avx2-erms"]
ARGS = argparse.ArgumentParser(description=__doc__.split("\n")[0])
ARGS.add_argument("builds", nargs="*")
ARGS.add_argument("--plot", help="a PNG file to draw the aligned figures into")
ARGS.add_argument("--replot", metavar="OUTPUT",
                  help="draw --plot from the output of an earlier run, saved in a file, instead")
OPTIONS = ARGS.parse_args()
MS = int(os.environ.get("BENCH_MS", "150"))
RUNS = int(os.environ.get("BENCH_RUNS", "3"))


def run(build, env):
    """(CPU seconds, output) of one copycost.exe process."""
    exe = os.path.join(build, "bench", "copycost.exe")
    full = dict(os.environ, **{k: str(v) for k, v in env.items()})
    proc = subprocess.Popen([os.path.join(build, "wine-run.sh"), exe], env=full,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read().decode(errors="replace")
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime, out, proc.returncode


def host_name():
    with open("/proc/cpuinfo") as f:
        model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "?")
    return f"{platform.node()}, {model}, {os.cpu_count()} CPUs"


def runnable(build):
    """The variants this processor runs in this build, and the one the start-up chose."""
    found = []
    for v in VARIANTS:
        _, out, code = run(build, {"BENCH_OP": "move", "BENCH_PEER": v, "BENCH_MS": 0})
        if code == 0:
            found.append(v)
    _, out, _ = run(build, {"BENCH_OP": "move", "BENCH_PEER": "chosen", "BENCH_MS": 0})
    return found, out.split("variant ")[-1].strip()


def rates(build, op, size, misalign, peers, base, extra=None):
    """{peer: bytes a nanosecond, median of the runs}."""
    got = {p: [] for p in peers}
    for r in range(RUNS):
        turn = peers[r % len(peers):] + peers[:r % len(peers)]
        for peer in turn:
            env = {"BENCH_OP": op, "BENCH_PEER": peer, "BENCH_SIZE": size,
                   "BENCH_MISALIGN": misalign, "BENCH_MS": MS, **(extra or {})}
            for _ in range(3):  # a run that printed nothing (Wine failed to start it) again
                cpu, out, _ = run(build, env)
                if out.startswith("copies "):
                    break
            copies = int(out.split()[1])
            spent = max(cpu - base[peer], 1e-3)
            got[peer].append(copies * size / (spent * 1e9))
    return {p: statistics.median(v) for p, v in got.items()}


def parse(path):
    """The rows of an earlier run's output: [(build, op, size, misalign, {peer: rate})]."""
    rows, build, op, peers = [], None, None, None
    with open(path) as f:
        for line in f:
            if line.startswith("build/") or line.startswith("/"):
                build = line.split(":")[0]
            elif line.startswith("Move ") or line.startswith("FillChar "):
                op = "move" if line.startswith("Move ") else "fill"
            elif line.startswith("| size | align |"):
                peers = [c.strip() for c in line.strip().strip("|").split("|")][2:-1]
            elif line.startswith("rep movsb"):
                op = None
            elif op and peers and line.startswith("| ") and line[2].isdigit():
                cells = [c.strip() for c in line.strip().strip("|").split("|")]
                rows.append((build, op, int(cells[0]), cells[1] != "64",
                             dict(zip(peers, map(float, cells[2:2 + len(peers)])))))
    return rows


def main():
    if OPTIONS.replot:
        plot(parse(OPTIONS.replot), OPTIONS.plot)
        return
    print(f"host: {host_name()}; {MS} ms a run, medians of {RUNS} runs, CPU time (user + sys)")
    plots = []
    for build in OPTIONS.builds:
        variants, chosen = runnable(build)
        peers = variants + ["msvcrt", "inline"]
        print(f"\n{build}: variants run here: {', '.join(variants)}; the start-up chose {chosen}")
        base = {}
        for p in peers:
            base[p] = statistics.median(run(build, {"BENCH_OP": "move", "BENCH_PEER": p,
                                                    "BENCH_MS": 0})[0] for _ in range(3))
        for op in ("move", "fill"):
            print(f"\n{'Move' if op == 'move' else 'FillChar'} (bytes/ns); {chosen}/msvcrt")
            print("| size | align | " + " | ".join(peers) + f" | {chosen} / msvcrt |")
            print("|" + " --- |" * (len(peers) + 3))
            for size in SIZES:
                for misalign in (0, 1):
                    r = rates(build, op, size, misalign, peers, base)
                    plots.append((build, op, size, misalign, r))
                    cells = " | ".join(f"{r[p]:.2f}" for p in peers)
                    print(f"| {size} | {'+1/+3' if misalign else '64'} | {cells} | "
                          f"{r[chosen] / r['msvcrt']:.2f} |", flush=True)
        vector = "avx2" if "avx2-erms" in variants else "sse2"
        if vector + "-erms" in variants:
            print(f"\nrep movsb from 0 bytes ({vector}-erms) against {vector}, aligned Move (bytes/ns)")
            print(f"| size | {vector} | rep movsb | ratio |\n| --- | --- | --- | --- |")
            for size in (256, 512, 1024, 2048, 4096, 8192):
                r = rates(build, "move", size, 0, [vector, vector + "-erms"], base,
                          {"BENCH_REP_FROM": 0})
                print(f"| {size} | {r[vector]:.2f} | {r[vector + '-erms']:.2f} | "
                      f"{r[vector + '-erms'] / r[vector]:.2f} |", flush=True)
    if OPTIONS.plot:
        plot(plots, OPTIONS.plot)


# Each peer's line style, the same in every panel.
STYLES = {"words": 1, "sse2": 2, "sse2-erms": 3, "avx2": 4, "avx2-erms": 6, "msvcrt": 7,
          "inline": 8}


def plot(rows, path):
    """Bytes a nanosecond against size, aligned, a line per peer; a panel per build and operation."""
    builds = list(dict.fromkeys(b for b, *_ in rows))
    panels = sorted({(b, op) for b, op, _, m, _ in rows if m == 0},
                    key=lambda x: (builds.index(x[0]), x[1] != "move"))
    with tempfile.TemporaryDirectory() as work:
        script = [f"set terminal pngcairo size 1200,{420 * ((len(panels) + 1) // 2)} font ',10'",
                  f"set output '{os.path.abspath(path)}'",
                  f"set multiplot layout {(len(panels) + 1) // 2},2",
                  "set logscale x 2", "set xlabel 'bytes a copy'", "set ylabel 'bytes/ns'",
                  "set xtics ('8' 8, '64' 64, '256' 256, '4K' 4096, '64K' 65536, '1M' 1048576)",
                  "set key top left", "set grid"]
        for i, (build, op) in enumerate(panels):
            data = [(s, r) for b, o, s, m, r in rows if b == build and o == op and m == 0]
            peers = list(data[0][1])
            name = os.path.join(work, f"{i}.dat")
            with open(name, "w") as f:
                for s, r in data:
                    f.write(f"{s} " + " ".join(f"{r[p]:.4f}" for p in peers) + "\n")
            script.append(f"set title '{os.path.basename(build)}: {'Move' if op == 'move' else 'FillChar'}'")
            script.append("plot " + ", ".join(f"'{name}' using 1:{k + 2} with linespoints "
                                              f"linetype {STYLES.get(p, 9)} linewidth 2 title '{p}'"
                                              for k, p in enumerate(peers)))
        script.append("unset multiplot")
        subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)
    print(f"\nplot: {path}")


if __name__ == "__main__":
    sys.exit(main())
