#!/usr/bin/env python3
"""The unwind check's sweep: every shape of tests/checks/unwind/shapes.py, built with each x86-64
compiler at -O0, -O1, -O2, -O3 and -Os, the frame pointer on and off, plain, with
-ffunction-sections/-fdata-sections/--gc-sections and with -flto, linked through the link helper
(which runs cmake/unwind_check.py). A sound shape must link and run under Wine to exit code 7, an
unsound one must fail its link naming the routine Shape and the reason.

    python3 tools/reliability.py --unwind-sweep --build build/gcc-x64
    python3 tools/unwind_sweep.py --build build/gcc-x64 [--jobs N] [--shape NAME]

--build names a build tree whose wine-run.sh (and Wine prefix) runs the programs. Prints one row
per shape and compiler (builds, how many as expected, the flags of each that was not) and exits
with 1 when a build is not as expected.
"""

import argparse
import concurrent.futures
import itertools
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "checks", "unwind"))
import shapes  # noqa: E402  pylint: disable=wrong-import-position

LEVELS = ["-O0", "-O1", "-O2", "-O3", "-Os"]
# How the program is put together: (compile and link flags, link flags only).
VARIANTS = {
    "plain": ([], []),
    "gc-sections": (["-ffunction-sections", "-fdata-sections"], ["-Wl,--gc-sections"]),
    "lto": (["-flto"], []),
}


def one(case, compilers, probes, work, wine_run):
    """Builds, checks and runs one case: (case, None if as expected or what was seen)."""
    shape, name, level, fp, variant = case
    flags, link_flags = VARIANTS[variant]
    tag = "_".join([str(list(shapes.SHAPES).index(shape)), name, level[1:], fp, variant])
    compiled, linked, exe = shapes.build(compilers[name], shape,
                                         [level] + shapes.FRAME_POINTER[fp] + flags, work, tag,
                                         link_flags, [probes[name]])
    if linked is None:
        return case, "does not compile: " + compiled.stderr.strip().splitlines()[-1][:200]
    said = shapes.verdict(shape, name)
    if said is not None:
        refused = linked.returncode != 0 and ": Shape (0x" in linked.stderr and \
            said in linked.stderr and "Traceback" not in linked.stderr
        return case, None if refused else "not refused as it should be: " + \
            (linked.stderr.strip()[-300:] or "the link passes")
    if linked.returncode:
        errors = [l for l in linked.stderr.splitlines() if l.startswith("error")]
        return case, "refused: " + (errors[0] if errors else linked.stderr.strip())[:300]
    runs = []
    for _ in range(2):  # once more where the first run is off: Wine under load, seen once in 1200
        try:
            runs.append(subprocess.run([wine_run, exe], capture_output=True, timeout=60).returncode)
        except subprocess.TimeoutExpired:
            runs.append("no end within 60 s")
        if runs[-1] == 7:
            break
    ran = runs[-1]
    for suffix in (".exe", ".full.exe", ".map", ".o", ".cpp"):
        path = exe[:-4] + suffix
        if os.path.exists(path):
            os.remove(path)
    if ran != 7:
        return case, f"runs to exit code {ran}, not 7 (twice)"
    return case, None if len(runs) == 1 else f"rerun: its first run ended with {runs[0]}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/gcc-x64",
                        help="build tree whose wine-run.sh runs the programs")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--shape", action="append", help="only this shape (repeatable)")
    options = parser.parse_args(argv)
    wine_run = os.path.join(os.path.abspath(options.build), "wine-run.sh")
    if not os.path.exists(wine_run):
        parser.error(f"no {wine_run}: give --build a configured build tree")
    compilers = shapes.compilers()
    if not compilers:
        print("skipped: no x86-64 compiler is installed")
        return 0
    chosen = options.shape or list(shapes.SHAPES)
    cases = [c for c in itertools.product(chosen, compilers, LEVELS, shapes.FRAME_POINTER,
                                          VARIANTS) if shapes.applies(c[0], c[1])]
    with tempfile.TemporaryDirectory(prefix="unwind_sweep_") as work:
        probes = {name: shapes.probe(cxx, work, name) for name, cxx in compilers.items()}
        with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
            results = list(pool.map(lambda c: one(c, compilers, probes, work, wine_run), cases))
    rows = {}
    reruns = []
    for (shape, name, level, fp, variant), seen in results:
        row = rows.setdefault((shape, name), [0, []])
        row[0] += 1
        if seen and seen.startswith("rerun"):
            reruns.append(f"{shape}, {name} {level} fp {fp} {variant}: {seen}")
        elif seen:
            row[1].append(f"{level} fp {fp} {variant}: {seen}")
    print(f"{'shape':46} {'compiler':8} {'verdict':8} {'builds':>6} {'as expected':>11}")
    for (shape, name), (count, off) in rows.items():
        verdict = "sound" if shapes.verdict(shape, name) is None else "refused"
        print(f"{shape:46} {name:8} {verdict:8} {count:6} {count - len(off):11}")
        for line in off:
            print(f"    {line}")
    total = sum(r[0] for r in rows.values())
    bad = sum(len(r[1]) for r in rows.values())
    print(f"\n{total} builds, {total - bad} as expected, {bad} not")
    for line in reruns:
        print(f"run again under Wine: {line}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
