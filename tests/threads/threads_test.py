#!/usr/bin/env python3
"""Runs threadcases.exe under Wine: programs on the runtime with several threads.

- a thread started by CreateThread (or BeginThread) has its own block: its lines, its files, its
  I/O status, its run-time errors and faults, a stack overflow on a small stack;
- a thread's end flushes its standard output channels;
- races, each case run many times (--runs, 50 by default), several runs at once: threads meet at
  a barrier and raise run-time errors or fault at the same moment, or one faults while another is
  on the exit path. Every run: no hang (a time bound fails it), exactly one report, its first
  address one of the raising places, its first frame the caller of that place on the same thread,
  the exit code that thread's number, the exit procedure run once;
- critical sections and events of the thread manager.

Raising places are told by the routine that holds the address, read from the program's debug copy
(threadcases.full.exe) with the binutils of its architecture.

usage: threads_test.py --exe THREADCASES.EXE [--prefix WINEPREFIX] [--runs N] [--writer WRITER.EXE]
                       [unittest options]
"""

import argparse
import bisect
import concurrent.futures
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import winetest as wt  # noqa: E402

CONFIG = {"exe": None, "prefix": None, "runs": 50, "writer": None}
ROOT = None
BOUND = 30.0  # seconds a run may take; a hang fails the case
WORKERS = max(2, min(4, os.cpu_count() or 2))


def setUpModule():
    global ROOT
    ROOT = wt.open_root(CONFIG["prefix"])


def tearDownModule():
    wt.close_all(ROOT)


class Routines:
    """The program's routines by address, from its debug copy: which routine holds an address."""

    def __init__(self, exe):
        full = exe[: -len(".exe")] + ".full.exe"
        arch = wt.program_arch(exe)
        out = subprocess.run([arch.tool("nm"), "-n", "-C", "--defined-only", full],
                             capture_output=True, text=True, check=True).stdout
        self.starts, self.names = [], []
        for line in out.splitlines():
            fields = line.split(None, 2)
            if len(fields) == 3 and fields[1] in "tT":
                self.starts.append(int(fields[0], 16))
                self.names.append(fields[2])

    def name_at(self, addr):
        i = bisect.bisect_right(self.starts, addr) - 1
        return self.names[i] if i >= 0 else "?"


ROUTINES = None


def report_of(output):
    """(code, first address, [frame addresses]) of the one report in the output, or None."""
    m = re.search(rb"Runtime error (\d+) at \$([0-9A-F]+)\r\n  \$\2\r\n((?:  \$[0-9A-F]+\r\n)*)\r\n",
                  output)
    if not m:
        return None
    frames = [int(f, 16) for f in re.findall(rb"\$([0-9A-F]+)", m.group(3))]
    return int(m.group(1)), int(m.group(2), 16), frames


# Wine 8 now and then fails to start a process at all, under load (about one start in a few
# thousand here): "virtual_alloc_first_teb wine: failed to map the shared user data", exit code 1,
# before any code of the program runs. Its error channel for virtual memory is kept on to tell such
# a start, which is run again; the program's own output never holds that text.
WINE_START_FAILURE = b"failed to map the shared user data"
START_ENV = {"WINEDEBUG": "-all,err+virtual"}
START_ATTEMPTS = 3


def run_case(case, setup=None):
    """Runs one case in a fresh directory of its own; returns (Result, directory), the directory
    removed by the caller."""
    cwd = tempfile.mkdtemp(prefix="threadcases-")
    if setup:
        setup(cwd)
    for _ in range(START_ATTEMPTS):
        result = ROOT.run(CONFIG["exe"], [case], cwd=cwd, timeout=BOUND, env=START_ENV)
        if WINE_START_FAILURE not in result.output:
            break
        sys.stderr.write("%s: Wine did not start the program; run again\n" % case)
    return result, cwd


def make_adir(cwd):
    os.mkdir(os.path.join(cwd, "adir"))


def file_lines(n):
    return b"".join(b"line %d\r\n" % k for k in range(n))


class CaseTest(unittest.TestCase):
    def run_case(self, case, setup=None):
        result, cwd = run_case(case, setup)
        self.addCleanup(shutil.rmtree, cwd, True)
        self.assertFalse(result.timed_out, "%s: no end within %ss: %r" % (case, BOUND, result))
        return result, cwd

    def assertReport(self, result, code, place, caller):
        """One report, with the code; its address in routine `place`, its first frame in `caller`
        (patterns of the routines' names)."""
        self.assertEqual(result.exit_code, code, result)
        self.assertEqual(result.output.count(b"Runtime error"), 1, result)
        report = report_of(result.output)
        self.assertIsNotNone(report, result)
        self.assertEqual(report[0], code)
        self.assertRegex(ROUTINES.name_at(report[1]), place, result)
        self.assertTrue(report[2], "no frames: %r" % result)
        self.assertRegex(ROUTINES.name_at(report[2][0]), caller, result)


class OneThread(CaseTest):
    """A thread started by a bare CreateThread, as a new user's program would start it."""

    def test_its_line_on_stdout_with_iocheck_is_written_and_the_program_ends_with_0(self):
        result, _ = self.run_case("line")
        self.assertEqual((result.exit_code, result.output), (0, b"a line from a thread\r\n"))

    def test_its_failed_rewrite_of_a_directory_ends_with_5_at_its_check(self):
        result, _ = self.run_case("rewritedir", make_adir)
        self.assertReport(result, 5, r"RewriteDirectory\(", r"RewritesADirectory\(")

    def test_its_null_write_ends_with_216_at_the_write(self):
        result, _ = self.run_case("nullwrite")
        self.assertReport(result, 216, r"NullWrite<2>", r"WritesToNull\(")

    def test_its_float_division_by_zero_after_SysInitFPU_ends_with_200(self):
        result, _ = self.run_case("floatdivide")
        self.assertReport(result, 200, r"FloatDivide\(", r"DividesFloats\(")

    def test_a_stack_overflow_on_a_64_KiB_stack_ends_with_202(self):
        result, _ = self.run_case("stackoverflow")
        self.assertReport(result, 202, r"Recurse\(", r"Recurse\(|OverflowsItsStack\(")

    def test_EndThread_ends_it_with_its_code_and_its_channels_flushed(self):
        result, _ = self.run_case("endthread")
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(result.output, b"ended by EndThread\r\nexit code 42\r\n")


class EightThreads(CaseTest):
    def test_each_writes_its_own_file_whole_and_the_main_status_stays_0(self):
        """Half started by BeginThread, half by CreateThread; none closes its file: its end
        flushes the last part."""
        result, cwd = self.run_case("files")
        self.assertEqual(result.exit_code, 0, result)
        expected = b"".join(b"%d: exit %d status 0 errno 0\r\n" % (i, 100 + i) for i in range(8))
        self.assertEqual(result.output, expected + b"main status 0\r\nmain errno 0\r\n")
        for i in range(8):
            with open(os.path.join(cwd, "file%d.txt" % i), "rb") as f:
                self.assertEqual(f.read(), file_lines(1000 + 333 * i), "file%d.txt" % i)

    def test_one_threads_failure_leaves_the_others_status_and_writes_alone(self):
        """Thread 0's Rewrite of a directory fails unchecked; the others write afterwards. Its own
        line, written with its status set, shows nothing; its late IOCheck ends the program."""
        result, cwd = self.run_case("isolation", make_adir)
        out = result.output
        self.assertIn(b"0: exit 0 status 5 ", out)
        for i in range(1, 8):
            self.assertIn(b"%d: exit %d status 0 errno 0\r\n" % (i, 100 + i), out)
            with open(os.path.join(cwd, "file%d.txt" % i), "rb") as f:
                self.assertEqual(f.read(), file_lines(1000 + 333 * i), "file%d.txt" % i)
        self.assertEqual(out.count(b"a line to StdOut\r\n"), 7, result)
        self.assertNotIn(b"thread 0 writes", out)
        self.assertIn(b"main status 0\r\nmain errno 0\r\n", out)
        self.assertReport(result, 5, r"FailsAndChecksLate\(", r".")

    def test_an_error_on_a_thread_while_the_main_thread_writes_leaves_its_file_whole_blocks(self):
        result, cwd = self.run_case("mainwrites")
        self.assertReport(result, 151, r"RaiseError<1>", r"RaisesWhileMainWrites\(")
        path = os.path.join(cwd, "main.txt")
        size = wt.file_size(path)
        self.assertGreater(size, 0)
        self.assertEqual(size % 256, 0, "main.txt: %d bytes" % size)
        self.assertIsNone(wt.first_difference(path))


class ThreadManager(CaseTest):
    def test_eight_threads_count_to_eight_million_under_a_critical_section(self):
        result, _ = self.run_case("counter")
        self.assertEqual((result.exit_code, result.output), (0, b"counter 8000000\r\n"))

    def test_try_enter_fails_while_another_thread_holds_the_section(self):
        result, _ = self.run_case("tryenter")
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(result.output, b"try-enter while held 0\r\ntry-enter when free 1\r\n"
                                        b"try-enter again inside 1\r\n")

    def test_events_time_out_release_their_waiters_and_give_the_os_error(self):
        result, _ = self.run_case("events")
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(result.output.decode().splitlines(), [
            "unset wait 258", "set 0", "set wait 0", "manual stays set 0", "reset 0",
            "reset wait 258", "released waiter 0", "close 0",
            "released after one set 1", "released after two sets 2", "timed out 0",
            "set no event 6", "wait for no thread 6"])


class LastThread(CaseTest):
    """The main thread writes a line and ends by EndThread(5); the other (started by BeginThread,
    by CreateThread, or ending by EndThread) writes its line after that and ends with 11, as the
    process's last thread. Every thread's line is there and the exit code is the last one's. Where
    the main thread ends by a bare ExitThread, the last thread's own end flushes (exit-...)."""

    def test_every_end_flushes_the_last_threads_line_too(self):
        both = b"the main thread's line\r\nthe last thread's line\r\n"
        for case, code, output in [("last-begin", 11, both), ("last-create", 11, both),
                                   ("last-endthread", 11, both), ("exit-last-begin", 11, both),
                                   ("exit-last-endthread", 11, both),
                                   ("mainalone", 5, b"the main thread's line\r\n")]:
            with self.subTest(case):
                result, _ = self.run_case(case)
                self.assertEqual((result.exit_code, result.output), (code, output))


class ReportsThatStay(CaseTest):
    """A status left set by an unchecked write to a channel never opened (103) does not silence the
    report of a fault after it; a call through a null routine pointer is reported at its call site,
    its first frame the caller's caller."""

    def test_a_fault_after_an_unchecked_failure_is_reported(self):
        for case, code, place, caller in [
                ("unchecked-main", 216, r"NullWrite<3>", r"ProgramMain\("),
                ("unchecked-nullwrite", 216, r"NullWrite<3>", r"LeavesStatusThenWritesToNull\("),
                ("unchecked-thread", 200, r"DivideByZero<4>", r"LeavesStatusThenDivides\(")]:
            with self.subTest(case):
                result, _ = self.run_case(case)
                self.assertReport(result, code, place, caller)

    def test_a_call_through_null_is_reported_at_its_call_site(self):
        for case, caller in [("nullcall-main", r"ProgramMain\("), ("nullcall-thread", r"CallsNull\(")]:
            with self.subTest(case):
                result, _ = self.run_case(case)
                self.assertReport(result, 216, r"CallNull\(", caller)

    def test_BeginThread_refuses_a_null_routine_with_a_status(self):
        result, _ = self.run_case("beginnull")
        self.assertEqual((result.exit_code, result.output), (0, b"status 87\r\nhandle 0\r\n"))


class ProcessorState(CaseTest):
    """A BeginThread thread starts in the main thread's state after start-up (x87 0x1332, as it
    reads back without its reserved bit 6; MXCSR 0x1900), a bare CreateThread thread in the OS's
    (0x027F, 0x1F80), every exception masked."""

    def test_each_kind_of_thread_starts_in_its_state(self):
        result, _ = self.run_case("fpustate")
        self.assertEqual(result.exit_code, 0, result)
        values = [int(v, 16) for v in re.findall(rb"(?:cw|mxcsr) ([0-9A-F]+)\r\n", result.output)]
        self.assertEqual(values, [0x1332, 0x1900, 0x023F, 0x1F80], result)

    def test_BeginThread_threads_raise_the_main_threads_float_errors(self):
        for case, code, place in [("float-divide", 200, r"FloatDivide\("),
                                  ("float-overflow", 205, r"FloatOverflow\("),
                                  ("float-invalid", 207, r"FloatInvalid\(")]:
            with self.subTest(case):
                result, _ = self.run_case(case)
                self.assertReport(result, code, place, r"DividesFloatsUnprepared\(|"
                                  r"OverflowsFloats\(|MakesAnInvalidFloat\(")

    def test_a_bare_thread_divides_by_zero_without_a_fault(self):
        result, _ = self.run_case("float-bare")
        self.assertEqual((result.exit_code, result.output), (0, b""))


def stack_reserve(exe):
    """The executable's SizeOfStackReserve: at offset 72 of the optional header, in PE32 and PE32+."""
    with open(exe, "rb") as f:
        data = f.read(1024)
    header = struct.unpack_from("<I", data, 0x3C)[0] + 24
    magic = struct.unpack_from("<H", data, header)[0]
    return struct.unpack_from("<Q" if magic == 0x20B else "<I", data, header + 72)[0]


class StackReserve(CaseTest):
    """add_runtime_program gives 1 MiB with both compilers; the case program asks for 3 MiB."""

    def test_the_default_is_one_MiB(self):
        if not CONFIG["writer"]:
            self.skipTest("no --writer given")
        self.assertEqual(stack_reserve(CONFIG["writer"]), 1 << 20)

    def test_a_program_that_asks_for_another_gets_it_on_every_thread(self):
        self.assertEqual(stack_reserve(CONFIG["exe"]), 3 << 20)
        result, _ = self.run_case("stackreserve")
        self.assertEqual((result.exit_code, result.output),
                         (0, b"main 3072\r\nthread 3072\r\nthread 3072\r\n"))


class Races(CaseTest):
    """Each case run CONFIG["runs"] times, WORKERS at a time."""

    def race(self, case, check):
        runs = CONFIG["runs"]
        failures = []
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            for result, cwd in pool.map(lambda _: run_case(case), range(runs)):
                shutil.rmtree(cwd, True)
                problem = check(result)
                if problem:
                    failures.append("%s: %r" % (problem, result))
        self.assertFalse(failures, "%d of %d runs of %s failed; the first:\n%s"
                         % (len(failures), runs, case, failures[:1]))

    @staticmethod
    def one_report(result, codes, place, caller, exit_procedure=True):
        """What is wrong with a run of a race, or None. `place`, `caller`: patterns of routine names;
        where both have a group, the thread's number, the two must agree (and give the code, where
        codes is a dict)."""
        if result.timed_out:
            return "no end within %ss" % BOUND
        if result.output.count(b"Runtime error") != 1:
            return "not exactly one report"
        report = report_of(result.output)
        if not report:
            return "no whole report"
        code, addr, frames = report
        if result.exit_code != code or code not in codes:
            return "exit code %s, report %s" % (result.exit_code, code)
        m = re.search(place, ROUTINES.name_at(addr))
        if not m:
            return "first address in %s" % ROUTINES.name_at(addr)
        n = re.search(caller, ROUTINES.name_at(frames[0])) if frames else None
        if not n or (n.groups() and m.groups() and n.group(1) != m.group(1)):
            return "first frame in %s" % (ROUTINES.name_at(frames[0]) if frames else "none")
        if isinstance(codes, dict) and codes[code] != m.group(1):
            return "code %d raised in %s" % (code, ROUTINES.name_at(addr))
        if exit_procedure and result.output.count(b"exit procedure run") != 1:
            return "the exit procedure not run once"
        return None

    def errors(self, n):
        codes = {150 + i: str(i) for i in range(n)}
        self.race("errors%d" % n, lambda r: self.one_report(r, codes, r"RaiseError<(\d)>",
                                                            r"Racer<(\d)>"))

    def faults(self, case, code, place):
        self.race(case, lambda r: self.one_report(r, {code}, place + r"<(\d)>", r"Racer<(\d)>"))

    def test_two_threads_raise_run_time_errors_at_once(self):
        self.errors(2)

    def test_eight_threads_raise_run_time_errors_at_once(self):
        self.errors(8)

    def test_two_threads_write_to_null_at_once(self):
        self.faults("nullwrites2", 216, "NullWrite")

    def test_eight_threads_write_to_null_at_once(self):
        self.faults("nullwrites8", 216, "NullWrite")

    def test_two_threads_divide_by_zero_at_once(self):
        self.faults("divisions2", 200, "DivideByZero")

    def test_eight_threads_divide_by_zero_at_once(self):
        self.faults("divisions8", 200, "DivideByZero")

    def fault_during_exit(self, case):
        self.race(case, lambda r: self.one_report(r, {150}, r"RaiseError<(0)>",
                                                  r"ErrorThenExit\(", exit_procedure=False))

    def test_a_thread_faults_while_another_runs_its_exit_procedure(self):
        self.fault_during_exit("faultinexit")

    def test_a_thread_faults_after_the_exit_path_removed_the_handlers(self):
        """Windows' default handling would end the process with the fault's code."""
        self.fault_during_exit("faultafterremoval")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--prefix")
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--writer")
    options, rest = parser.parse_known_args()
    CONFIG["exe"] = os.path.abspath(options.exe)
    CONFIG["runs"] = options.runs
    CONFIG["writer"] = options.writer and os.path.abspath(options.writer)
    CONFIG["prefix"] = os.path.abspath(
        options.prefix or os.path.join(os.path.dirname(CONFIG["exe"]), "..", "..", "wineprefix"))
    ROUTINES = Routines(CONFIG["exe"])
    unittest.main(argv=[sys.argv[0], "-v"] + rest)
