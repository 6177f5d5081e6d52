#!/usr/bin/env python3
# Tests of error placement as built: every routine keeps its frame, and reports name their sites.
"""Reads the programs' debug copies (NAME.full.exe) with the mingw-w64 binutils and runs
placecases.exe under Wine:

- every routine linked into the programs opens its frame first and closes it last;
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
SOURCE = "src/runtime/placecases.cpp"
TOOLS = "i686-w64-mingw32-"
ARGS = None

# Instructions that only fill space between or inside routines.
PADDING = re.compile(r"^(nop|xchg %ax,%ax|lea 0x0\(%[a-z]+(,%eiz,1)?\),%[a-z]+|int3)")
# GCC's frame set-up for a routine whose locals want more alignment than the stack has: it copies
# the return address above the realigned stack, and the frame links to the copy.
REALIGNED = re.compile(r"^lea 0x4\(%esp\),%ecx; and \$0x[0-9a-f]+,%esp; push -0x4\(%ecx\); ")


def tool(name, *args):
    return subprocess.run([TOOLS + name, *args], capture_output=True, text=True,
                          check=True).stdout


class Code:
    """The routines of a program's debug copy: {name: [(address, instruction text)]}, names
    demangled."""

    def __init__(self, exe):
        self.full = exe[:-4] + ".full.exe"
        kinds = self._symbol_kinds()
        self.routines, current = {}, None
        listing = tool("objdump", "-d", "-C", "--no-show-raw-insn", self.full)
        for line in listing.splitlines():
            head = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
            if head:
                kind = kinds.get(head.group(1))
                if kind == "routine":
                    current = self.routines.setdefault(head.group(1), [])
                elif kind != "label":  # a label belongs to its routine; anything else ends it
                    current = None
                continue
            m = re.match(r"^\s*([0-9a-f]+):\t(.*)$", line)
            if m and current is not None:
                current.append((int(m.group(1), 16), re.sub(r"\s+", " ", m.group(2)).strip()))

    def _symbol_kinds(self):
        """{name: "routine" | "label" | "other"}: routines are typed as functions, labels are
        local and untyped; the other symbols (import thunks, the linker's lists) are neither."""
        kinds = {}
        for line in tool("objdump", "-t", "-C", self.full).splitlines():
            m = re.search(r"\(ty\s+([0-9a-f]+)\)\(scl\s+(\d+)\) \(nx \d+\) 0x[0-9a-f]+ (.+)$", line)
            if m and not m.group(3).startswith("."):
                typed, storage, name = m.groups()
                kinds[name] = ("routine" if typed == "20" else
                               "label" if storage in ("3", "6") else "other")
        return kinds

    def routine(self, prefix):
        """The one routine whose name starts with prefix (a clone's suffix may follow)."""
        found = [n for n in self.routines if n.startswith(prefix)]
        assert len(found) == 1, (prefix, found)
        return found[0], self.routines[found[0]]

    def returns_from(self, caller, callee):
        """The return addresses of the calls of callee (a name prefix) in caller."""
        _, code = self.routine(caller)
        pattern = re.compile(r"^call [0-9a-f]+ <" + re.escape(callee))
        return [code[i + 1][0] for i, (_, text) in enumerate(code[:-1]) if pattern.match(text)]

    def indirect_return(self, caller):
        """The return address of the one call through a register in caller."""
        _, code = self.routine(caller)
        found = [code[i + 1][0] for i, (_, t) in enumerate(code[:-1]) if t.startswith("call *%")]
        assert len(found) == 1, (caller, found)
        return found[0]

    def instruction(self, routine, pattern):
        """The address of the one instruction of routine that matches pattern."""
        _, code = self.routine(routine)
        found = [a for a, text in code if re.search(pattern, text)]
        assert len(found) == 1, (routine, pattern, code)
        return found[0]


def frame_faults(code):
    """What keeps a routine's instructions from running in its own frame: the frame not set up
    first, an instruction between its tear-down and the return, a jump out of the routine."""
    start, end = code[0][0], code[-1][0] + 1
    body = [(a, t) for a, t in code if not PADDING.match(t)]
    texts = [t for _, t in body]
    faults = []
    opening = "; ".join(texts[:5])
    if not (opening.startswith("push %ebp; mov %esp,%ebp") or REALIGNED.match(opening)):
        faults.append("opens with " + "; ".join(texts[:3]))
    for i, (address, text) in enumerate(body):
        if text.startswith("ret") and (i == 0 or texts[i - 1] not in ("pop %ebp", "leave")):
            faults.append(f"{texts[i - 1]} after the frame at {address:x}")
        jump = re.match(r"^j\w+ ([0-9a-f]+) <", text)
        if jump and not start <= int(jump.group(1), 16) < end:
            faults.append(f"jumps out at {address:x}: {text}")
    return faults


def run_case(case):
    """Runs placecases.exe with case under Wine in a fresh directory: (exit code, stdout)."""
    with tempfile.TemporaryDirectory() as cwd:
        r = subprocess.run([ARGS.wine_run, ARGS.placecases, case], cwd=cwd,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    return r.returncode, r.stdout


def report(code, addr, frames):
    lines = [f"Runtime error {code} at ${addr:08X}", f"  ${addr:08X}"]
    lines += [f"  ${f:08X}" for f in frames] + ["", ""]
    return "\r\n".join(lines).encode()


def mapped_places(text):
    """The function and source line that map-report gives for each address line of a report."""
    r = subprocess.run([MAP_REPORT, ARGS.placecases], input=text, capture_output=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    return re.findall(r"^  \$[0-9A-F]{8}  (.+?)\+0x[0-9A-F]+  (.*?)\r?$", r.stdout.decode(), re.M)


def check_lines(routine):
    """The source lines of the checks in the routine named, in source order."""
    with open(os.path.join(REPO, SOURCE)) as f:
        lines = f.read().splitlines()
    start = next(i for i, l in enumerate(lines) if re.search(rf"void {routine}\(", l))
    end = next(i for i in range(start, len(lines)) if lines[i] == "}")
    return [i + 1 for i in range(start, end) if "IOCheck();" in lines[i]]


class EveryRoutineKeepsItsFrame(unittest.TestCase):
    # Runs in the frame of the routine that faulted, by design: it enters the error routine as if
    # the faulting instruction had called it.
    IN_ANOTHER_FRAME = {"rtl::JumpToHandleErrorFrame()"}
    # Has no frame on its no-error path, by design: its one way out but the return is a jump to
    # IOCheckRaise, which keeps one with IOCheck's return address in it.
    FRAMELESS_CHECK, RAISE = "rtl::IOCheck()", "rtl::IOCheckRaise()"

    def test_the_frame_is_set_up_first_and_torn_down_last(self):
        """Every routine linked in: the runtime's, the program's, and any library's."""
        for exe in ARGS.programs:
            with self.subTest(os.path.basename(exe)):
                code = Code(exe)
                routines = [n for n in code.routines
                            if n not in self.IN_ANOTHER_FRAME and n != self.FRAMELESS_CHECK]
                self.assertGreater(len(routines), 20)  # the runtime's routines at least
                faults = {n: frame_faults(code.routines[n]) for n in routines}
                self.assertEqual({n: f for n, f in faults.items() if f}, {})

    def test_the_check_without_a_frame_raises_through_a_routine_with_one(self):
        """IOCheck neither calls nor touches the stack; it returns, or jumps to IOCheckRaise."""
        for exe in ARGS.programs:
            with self.subTest(os.path.basename(exe)):
                code = Code(exe)
                texts = [t for _, t in code.routines[self.FRAMELESS_CHECK]
                         if not PADDING.match(t)]
                self.assertFalse([t for t in texts if re.match(r"(call|push|pop|leave)", t)
                                  or "%esp" in t or "%ebp" in t], texts)
                start = code.routines[self.FRAMELESS_CHECK][0][0]
                raise_at = code.routines[self.RAISE][0][0]
                jumps = [int(m.group(1), 16) for m in
                         (re.match(r"^j\w+ ([0-9a-f]+) <", t) for t in texts) if m]
                self.assertEqual([j for j in jumps if j != raise_at and j < start], [])
                self.assertIn(raise_at, jumps)
                self.assertTrue(texts[-1].startswith("ret") or "ud2" in texts[-1], texts)


class Placement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.code = Code(ARGS.placecases)
        cls.startup = cls.code.indirect_return("rtl::Exe_Entry(")

    def test_a_fault_in_a_leaf_names_the_instruction_and_every_caller(self):
        local = "(anonymous namespace)::"
        divide, store = r"^i?div", r"^mov\S* .*,\(%e"  # the faulting instruction of each leaf
        code = self.code
        for case, number, leaf, instruction in [("divide", 200, "Divide(", divide),
                                                ("nullwrite", 216, "WriteThroughNull(", store),
                                                ("asmwrite", 216, "WriteThroughNullInAsm(", store)]:
            with self.subTest(case):
                leaf, middle, outer = local + leaf, local + "Middle(", local + "Outer("
                frames = [code.returns_from(middle, leaf), code.returns_from(outer, middle),
                          code.returns_from("ProgramMain(", outer)]
                self.assertEqual([len(f) for f in frames], [1, 1, 1])
                expected = report(number, code.instruction(leaf, instruction),
                                  [f[0] for f in frames] + [self.startup])
                self.assertEqual(run_case(case), (number, expected))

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
                m = re.match(rb"Runtime error \d+ at \$([0-9A-F]{8})\r\n", text)
                self.assertIsNotNone(m, text)
                addr = int(m.group(1), 16)
                self.assertIn(addr, self.code.returns_from(name, "rtl::IOCheck("))
                into_body = self.code.returns_from("ProgramMain(", name)
                self.assertEqual(text, report(number, addr, into_body + [self.startup]))
                function, place = mapped_places(text)[0]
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
