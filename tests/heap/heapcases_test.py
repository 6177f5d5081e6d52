#!/usr/bin/env python3
# Tests of the heap's failures and threads: heapcases.exe's reports, exit codes and repeated runs.
"""Runs heapcases.exe under Wine:

- each failure (203 from GetMem, AllocMem, ReallocMem and a string's Append; 204 for a foreign
  pointer, a double free of a small and of a large block, a pointer inside a block, ReallocMem of
  a foreign pointer) ends the program with its number as exit code and a report placed at the
  call of the heap's routine, with one frame line for the return into the body and one into
  start-up; 203 on a second thread is reported there too;
- with ReturnNilIfGrowHeapFails the requests give nil and ReallocMem keeps the old block;
- threads that allocate and free across each other (--runs runs, 50 by default, several at once):
  every block's contents hold and nothing is left in use.

Expected addresses are read from the program's own code (its debug copy, with the binutils of its
architecture).

usage: heapcases_test.py --wine-run WINE_RUN.SH --exe HEAPCASES.EXE [--runs N] [unittest options]
"""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True  # no byte-code folder in the source tree
sys.path.insert(0, os.path.join(REPO, "cmake"))
from frame_check import Code  # noqa: E402

ARGS = None
DIGITS = {"i386": 8, "x86_64": 16}
BODY_CALL = {"i386": "rtl::Exe_Entry(", "x86_64": "rtl_CallBody"}
LOCAL = "(anonymous namespace)::"


def run_case(case):
    """Runs heapcases.exe with case under Wine in a fresh directory: (exit code, stdout)."""
    with tempfile.TemporaryDirectory() as cwd:
        r = subprocess.run([ARGS.wine_run, ARGS.exe, case], cwd=cwd, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120)
    return r.returncode, r.stdout


def report(digits, code, addr, frames):
    lines = [f"Runtime error {code} at ${addr:0{digits}X}", f"  ${addr:0{digits}X}"]
    lines += [f"  ${f:0{digits}X}" for f in frames] + ["", ""]
    return "\r\n".join(lines).encode()


class Failures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.code = Code(ARGS.exe)
        cls.digits = DIGITS[cls.code.arch]
        cls.startup = cls.code.indirect_return(BODY_CALL[cls.code.arch])

    def test_each_failure_ends_with_its_number_reported_at_the_call(self):
        # (case, number, routine, the heap's routine it calls, which of its calls raises)
        cases = [("getmem", 203, "AskTooMuch(", "rtl::GetMem(", 0),
                 ("allocmem", 203, "AskTooMuchZeroed(", "rtl::AllocMem(", 0),
                 ("realloc", 203, "GrowTooMuch(", "rtl::ReallocMem(", 0),
                 ("append", 203, "AppendTooMuch(", "rtl::BasicString<char>::Append(", 0),
                 ("foreign", 204, "FreeForeign(", "rtl::FreeMem(", 0),
                 ("twice", 204, "FreeTwice(", "rtl::FreeMem(", 1),
                 ("largetwice", 204, "FreeLargeTwice(", "rtl::FreeMem(", 1),
                 ("inside", 204, "FreeInside(", "rtl::FreeMem(", 0),
                 ("reallocforeign", 204, "ReallocForeign(", "rtl::ReallocMem(", 0)]
        for case, number, routine, callee, which in cases:
            with self.subTest(case):
                calls = self.code.returns_from(LOCAL + routine, callee)
                into_body = self.code.returns_from("ProgramMain(", LOCAL + routine)
                self.assertEqual(len(into_body), 1)
                expected = report(self.digits, number, calls[which], into_body + [self.startup])
                self.assertEqual(run_case(case), (number, expected))

    def test_203_on_a_thread_is_reported_there(self):
        """A request too large on a second thread; and on i386 a thread that takes the address
        space until none is left: the report, which takes no heap memory, still comes."""
        for case, routine, thread in [("thread", "AskTooMuch(", "ThreadAsksTooMuch("),
                                      ("exhaust", "Exhaust(", "ThreadExhausts(")]:
            with self.subTest(case):
                if case == "exhaust" and self.code.arch != "i386":
                    self.skipTest("x86-64's address space takes hours to exhaust")
                got, out = run_case(case)
                self.assertEqual(got, 203)
                n = self.digits
                m = re.match(rb"Runtime error 203 at \$([0-9A-F]{%d})\r\n  \$\1\r\n"
                             rb"  \$([0-9A-F]{%d})\r\n" % (n, n), out)
                self.assertIsNotNone(m, out)
                self.assertEqual([int(m.group(1), 16)],
                                 self.code.returns_from(LOCAL + routine, "rtl::GetMem("))
                self.assertEqual([int(m.group(2), 16)],
                                 self.code.returns_from(LOCAL + thread, LOCAL + routine))

    def test_return_nil_gives_nil_and_keeps_the_old_block(self):
        self.assertEqual(run_case("nil"), (0, b"nil kept\r\n"))


class Threads(unittest.TestCase):
    def test_threads_allocating_and_freeing_across_each_other(self):
        workers = max(2, min(4, os.cpu_count() or 2))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            results = list(pool.map(lambda _: run_case("cross"), range(ARGS.runs)))
        bad = [r for r in results if r != (0, b"failures 0\r\nin use 0\r\n")]
        self.assertEqual(bad, [], f"{len(bad)} of {ARGS.runs} runs")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--runs", type=int, default=50)
    ARGS, rest = parser.parse_known_args()
    ARGS.wine_run = os.path.abspath(ARGS.wine_run)
    ARGS.exe = os.path.abspath(ARGS.exe)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
