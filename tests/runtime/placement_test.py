#!/usr/bin/env python3
# Tests of error placement as built: every routine keeps its frame, and reports name their sites.
"""Reads the programs' debug copies (NAME.full.exe) with the mingw-w64 binutils of their
architecture and runs placecases.exe under Wine:

- no routine linked into the programs jumps out of itself (no call became a jump), and on i386
  every one opens its frame first and closes it last (on x86-64 the unwind information takes the
  frame's place: the link checks it with unwind_check.py);
- a fault in a leaf routine three calls below the body is reported at the faulting instruction,
  with one frame line for the return into each caller up to start-up;
- failures at check sites that end their paths alike, and in routines alike, are each reported at
  their own call site, which scripts/map-report maps to the check's own source line.

Expected addresses are read from the program's own code, never from a copy of its layout.

usage: placement_test.py --wine-run WINE_RUN.SH --placecases PLACECASES.EXE PROGRAM.EXE...
                         [unittest options]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
MAP_REPORT = os.path.join(REPO, "scripts", "map-report")
SOURCE = "tests/runtime/placecases.cpp"
ARGS = None

sys.dont_write_bytecode = True  # no byte-code folder in the source tree
sys.path.insert(0, os.path.join(REPO, "cmake"))
from frame_check import CHECK_RAISE, FRAMELESS_CHECKS, IN_ANOTHER_FRAME, PADDING, Code  # noqa: E402

# What differs by architecture: the hex digits of a report's address, and the routine whose one
# call through a register enters the body, so that its return address is the report's last line.
ARCHES = {"i386": {"digits": 8, "body_call": "rtl::Exe_Entry("},
          "x86_64": {"digits": 16, "body_call": "rtl_CallBody"}}


def run_case(case):
    """Runs placecases.exe with case under Wine in a fresh directory: (exit code, stdout)."""
    with tempfile.TemporaryDirectory() as cwd:
        r = subprocess.run([ARGS.wine_run, ARGS.placecases, case], cwd=cwd,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    return r.returncode, r.stdout


def report(arch, code, addr, frames):
    n = ARCHES[arch]["digits"]
    lines = [f"Runtime error {code} at ${addr:0{n}X}", f"  ${addr:0{n}X}"]
    lines += [f"  ${f:0{n}X}" for f in frames] + ["", ""]
    return "\r\n".join(lines).encode()


def mapped_places(arch, text):
    """The function and source line that map-report gives for each address line of a report."""
    r = subprocess.run([MAP_REPORT, ARGS.placecases], input=text, capture_output=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    n = ARCHES[arch]["digits"]
    return re.findall(rf"^  \$[0-9A-F]{{{n}}}  (.+?)\+0x[0-9A-F]+  (.*?)\r?$", r.stdout.decode(),
                      re.M)


def check_lines(routine):
    """The source lines of the checks in the routine named, in source order."""
    with open(os.path.join(REPO, SOURCE)) as f:
        lines = f.read().splitlines()
    start = next(i for i, l in enumerate(lines) if re.search(rf"void {routine}\(", l))
    end = next(i for i in range(start, len(lines)) if lines[i] == "}")
    return [i + 1 for i in range(start, end) if "IOCheck();" in lines[i]]


class EveryRoutineKeepsItsFrame(unittest.TestCase):
    def test_no_routine_jumps_out_and_on_i386_each_keeps_its_frame_from_first_to_last(self):
        """Every routine linked in: the runtime's, the program's, and any library's."""
        for exe in ARGS.programs:
            with self.subTest(os.path.basename(exe)):
                code = Code(exe)
                self.assertGreater(len(set(code.routines) - IN_ANOTHER_FRAME), 20)  # the runtime's
                self.assertEqual(code.frame_faults(), {})

    def test_the_check_without_a_frame_raises_through_a_routine_with_one(self):
        """IOCheck neither calls nor touches the stack; it returns, or jumps to IOCheckRaise."""
        for exe in ARGS.programs:
            with self.subTest(os.path.basename(exe)):
                code = Code(exe)
                checks = FRAMELESS_CHECKS & set(code.routines)
                self.assertEqual(len(checks), 1, checks)  # the form this compiler's checks call
                own = code.routines[checks.pop()]
                texts = [t for _, t in own if not PADDING.match(t)]
                self.assertFalse([t for t in texts if re.match(r"(call|push|pop|leave)", t)
                                  or re.search(r"%[er](sp|bp)\b", t)], texts)
                start, end = own[0][0], own[-1][0] + 1
                raise_at = code.routines[CHECK_RAISE][0][0]
                jumps = [int(m.group(1), 16) for m in
                         (re.match(r"^j\w+ ([0-9a-f]+) <", t) for t in texts) if m]
                self.assertEqual([j for j in jumps if j != raise_at and not start <= j < end], [])
                self.assertIn(raise_at, jumps)
                self.assertTrue(texts[-1].startswith("ret") or "ud2" in texts[-1], texts)


class Placement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.code = Code(ARGS.placecases)
        cls.arch = cls.code.arch
        cls.startup = cls.code.indirect_return(ARCHES[cls.arch]["body_call"])

    def test_a_fault_in_a_leaf_names_the_instruction_and_every_caller(self):
        local = "(anonymous namespace)::"
        divide, store = r"^i?div", r"^mov\S* .*,\(%[er]"  # the faulting instruction of each leaf
        code = self.code
        for case, number, leaf, instruction in [("divide", 200, "Divide(", divide),
                                                ("nullwrite", 216, "WriteThroughNull(", store),
                                                ("asmwrite", 216, "WriteThroughNullInAsm(", store)]:
            with self.subTest(case):
                leaf, middle, outer = local + leaf, local + "Middle(", local + "Outer("
                frames = [code.returns_from(middle, leaf), code.returns_from(outer, middle),
                          code.returns_from("ProgramMain(", outer)]
                self.assertEqual([len(f) for f in frames], [1, 1, 1])
                expected = report(self.arch, number, code.instruction(leaf, instruction),
                                  [f[0] for f in frames] + [self.startup])
                self.assertEqual(run_case(case), (number, expected))

    def test_a_call_through_null_names_its_call_site_and_the_callers_callers(self):
        """No instruction faults: the call's return address stands for it, in the calling routine's
        frame, as for a raising call."""
        local = "(anonymous namespace)::"
        caller, middle, outer = local + "CallThroughNull(", local + "Middle(", local + "Outer("
        code = self.code
        frames = [code.returns_from(middle, caller), code.returns_from(outer, middle),
                  code.returns_from("ProgramMain(", outer)]
        self.assertEqual([len(f) for f in frames], [1, 1, 1])
        expected = report(self.arch, 216, code.indirect_return(caller),
                          [f[0] for f in frames] + [self.startup])
        self.assertEqual(run_case("nullcall"), (216, expected))

    def test_a_fault_after_a_fault_maps_through_the_landing_routine(self):
        """An exit procedure that faults after a null write: the report's frames go through the
        landing routine, whose caller's line is the null write's instruction, into its callers."""
        local = "(anonymous namespace)::"
        got, text = run_case("exitdivide")
        self.assertEqual(got, 200)
        functions = [f for f, _ in mapped_places(self.arch, text)]
        self.assertEqual(functions[:2], [local + "Divide(int)", local + "DivideOnExit()"])
        landing = functions.index("rtl::RaiseNewestFault()") + (self.arch == "x86_64")
        self.assertEqual(functions[landing + 1:landing + 4],
                         [local + "WriteThroughNull()", local + "Middle(int)", "ProgramMain()"])
        n = ARCHES[self.arch]["digits"]
        fault = int(re.findall(rb"^  \$([0-9A-F]{%d})" % n, text, re.M)[landing + 1], 16)
        store = self.code.instruction(local + "WriteThroughNull(", r"^mov\S* .*,\(%[er]")
        self.assertEqual(fault, store)

    def test_each_check_is_reported_at_its_own_call_site_and_source_line(self):
        ends, starts = check_lines("CheckOnePath"), check_lines("CheckAtPathStart")
        outers = check_lines("CheckOnOuterPaths")  # its middle path raises nothing
        cases = [("end1", 101, "CheckOnePath", ends[0]), ("end2", 101, "CheckOnePath", ends[1]),
                 ("end3", 102, "CheckOnePath", ends[2]),
                 ("start1", 104, "CheckAtPathStart", starts[0]),
                 ("start2", 104, "CheckAtPathStart", starts[1]),
                 ("outer1", 106, "CheckOnOuterPaths", outers[0]),
                 ("outer3", 106, "CheckOnOuterPaths", outers[1]),
                 ("twin1", 105, "CheckFirstTwin", check_lines("CheckFirstTwin")[0]),
                 ("twin2", 105, "CheckSecondTwin", check_lines("CheckSecondTwin")[0])]
        reported = set()
        for case, number, routine, line in cases:
            with self.subTest(case):
                name = f"(anonymous namespace)::{routine}("
                got, text = run_case(case)
                self.assertEqual(got, number)
                n = ARCHES[self.arch]["digits"]
                m = re.match(rb"Runtime error \d+ at \$([0-9A-F]{%d})\r\n" % n, text)
                self.assertIsNotNone(m, text)
                addr = int(m.group(1), 16)
                self.assertIn(addr, self.code.returns_from(name, "rtl::IOCheck("))
                into_body = self.code.returns_from("ProgramMain(", name)
                self.assertEqual(text, report(self.arch, number, addr, into_body + [self.startup]))
                function, place = mapped_places(self.arch, text)[0]
                self.assertTrue(function.startswith(name), function)
                self.assertEqual(place, f"{SOURCE}:{line}")
                reported.add(addr)
        self.assertEqual(len(reported), len(cases))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--placecases", required=True)
    parser.add_argument("programs", nargs="+", help="runtime programs whose routines are checked")
    ARGS, rest = parser.parse_known_args()
    ARGS.wine_run = os.path.abspath(ARGS.wine_run)
    ARGS.placecases = os.path.abspath(ARGS.placecases)
    ARGS.programs = [os.path.abspath(p) for p in ARGS.programs]
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
