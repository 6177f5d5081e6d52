#!/usr/bin/env python3
"""Lines read a second: readrate.exe (ReadString + ReadLnEnd, the record's 256-byte buffer and a
64 KiB SetTextBuf one) against fgets on msvcrt and std::getline (static libstdc++), from a 64 MiB
file of lines of 5 to 200 bytes and from a pipe. CPU time (user + sys of the run and its children),
the median of --runs runs, the programs taken in turn; prints the host.

    python3 bench/readrate.py --build build/gcc [--runs 5] [--mib 64]
"""
import argparse
import os
import random
import resource
import statistics
import subprocess
import tempfile


def cpu_of(command, shell=False):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(command, shell=shell, check=True, stdout=subprocess.PIPE).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), out.split()


def host():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mib", type=int, default=64)
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    run = os.path.join(build, "wine-run.sh")
    bench = os.path.join(build, "bench")
    programs = [("ReadString, 256 B buffer", "readrate.exe", ["256"]),
                ("ReadString, 64 KiB buffer", "readrate.exe", ["64k"]),
                ("fgets (msvcrt)", "readrate_fgets.exe", []),
                ("std::getline (libstdc++)", "readrate_getline.exe", [])]
    rng = random.Random(1)
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "lines.txt")
        with open(path, "wb") as f:
            size = 0
            while size < options.mib << 20:
                line = bytes(rng.choice(b"abcdefghij klmnop") for _ in range(rng.randint(4, 199)))
                f.write(line + b"\n")
                size += len(line) + 1
        lines = None
        print("host: %s; %d MiB, %d runs each, median CPU seconds" % (host(), options.mib,
                                                                     options.runs))
        for source in ("file", "pipe"):
            times = {name: [] for name, _, _ in programs}
            for _ in range(options.runs):
                for name, exe, args in programs:
                    exe = os.path.join(bench, exe)
                    if source == "file":
                        seconds, out = cpu_of([run, exe, "Z:" + path.replace("/", "\\")] + args)
                    else:
                        seconds, out = cpu_of("cat %s | %s %s - %s" % (path, run, exe,
                                                                      " ".join(args)), shell=True)
                    lines = lines or out[0]
                    if out[0] != lines:
                        raise SystemExit("%s counted %s lines, not %s" % (name, out[0], lines))
                    times[name].append(seconds)
            fgets = statistics.median(times["fgets (msvcrt)"])
            print("\nfrom a %s (%s lines)" % (source, lines.decode()))
            for name, _, _ in programs:
                median = statistics.median(times[name])
                print("  %-28s %6.3f s  %6.2f M lines/s  %5.2f x fgets" % (
                    name, median, int(lines) / median / 1e6, fgets / median))


if __name__ == "__main__":
    main()
