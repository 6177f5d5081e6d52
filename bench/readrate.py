#!/usr/bin/env python3
"""Lines read a second: readrate.exe (ReadString + ReadLnEnd, the record's 256-byte buffer and a
64 KiB SetTextBuf one) against fgets on msvcrt and std::getline (static libstdc++), from a 64 MiB
file of lines of 5 to 200 bytes and from a pipe; and examples/wc against the same tool in C on
msvcrt (getc) on that file. CPU time (user + sys of the run and its children), the median of --runs
runs, the programs taken in turn; "net" takes off each program's median on an empty file (Wine's
start and the program's own); prints the host.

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
        empty = os.path.join(work, "empty.txt")
        open(empty, "wb").close()

        def windows(p):
            return "Z:" + p.replace("/", "\\")

        lines = None
        print("host: %s; %d MiB, %d runs each, median CPU seconds" % (host(), options.mib,
                                                                     options.runs))
        rows = [(name, exe, args, "file") for name, exe, args in programs] + \
            [(name, exe, args, "pipe") for name, exe, args in programs] + \
            [("examples/wc", "wc_rtl.exe", [], "wc"), ("wc in C (getc)", "wc_c.exe", [], "wc")]
        times = {(name, kind): [] for name, _, _, kind in rows}
        starts = {exe: [] for _, exe, _, _ in rows}
        for _ in range(options.runs):
            for name, exe, args, kind in rows:
                program = os.path.join(bench, exe)
                if kind == "pipe":
                    seconds, out = cpu_of("cat %s | %s %s - %s" % (path, run, program,
                                                                  " ".join(args)), shell=True)
                else:
                    seconds, out = cpu_of([run, program, windows(path)] + args)
                if kind != "wc":
                    lines = lines or out[0]
                    if out[0] != lines:
                        raise SystemExit("%s counted %s lines, not %s" % (name, out[0], lines))
                times[(name, kind)].append(seconds)
            for exe in starts:
                starts[exe].append(cpu_of([run, os.path.join(bench, exe), windows(empty)])[0])
        start = {exe: statistics.median(t) for exe, t in starts.items()}
        for kind, peer in (("file", "fgets (msvcrt)"), ("pipe", "fgets (msvcrt)"),
                           ("wc", "wc in C (getc)")):
            print("\n%s (%s lines)" % ("examples/wc on the file" if kind == "wc" else
                                       "from a " + kind, lines.decode()))
            peer_exe = [exe for name, exe, _, k in rows if name == peer and k == kind][0]
            peer_whole = statistics.median(times[(peer, kind)])
            peer_net = peer_whole - start[peer_exe]
            for name, exe, _, k in rows:
                if k != kind:
                    continue
                whole = statistics.median(times[(name, kind)])
                net = whole - start[exe]
                print("  %-28s %6.3f s (net %6.3f)  %6.2f M lines/s net  %5.2f x %s (net %5.2f x)"
                      % (name, whole, net, int(lines) / net / 1e6, peer_whole / whole,
                         peer.split()[0], peer_net / net))
        print("\nstart-up on an empty file: " + ", ".join("%s %.3f s" % (e, t)
                                                          for e, t in start.items()))


if __name__ == "__main__":
    main()
