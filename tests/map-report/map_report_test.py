#!/usr/bin/env python3
# Tests of map-report and of the programs' debug copies, on reports the programs make under Wine.
"""Runs the programs under Wine for their reports, maps them with scripts/map-report and checks
the result against the sources and the link maps; gives it reports of other programs, and reports
changed by a line, to refuse or mark. What depends on the architecture (i386 or x86-64) comes
from the writer's PE header, through ARCH.

usage: map_report_test.py --wine-run WINE_RUN.SH --writer WRITER.EXE --exitcases EXITCASES.EXE
                          [--faultcases FAULTCASES.EXE] [unittest options]
"""

import argparse
import functools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from typing import NamedTuple

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
MAP_REPORT = os.path.join(REPO, "scripts", "map-report")
ARGS = None

sys.dont_write_bytecode = True  # no byte-code folder in the source tree
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import winetest as wt  # noqa: E402


class Arch(NamedTuple):
    name: str
    tools: str  # the binutils' prefix
    digits: int  # hex digits of an address in a report
    base: int  # the programs' fixed image base
    startup: tuple  # the routine whose call of the body ends every report, and the source line
    #                 of that call as (file, pattern, after), or None where it has no line


ARCHS = {
    0x14C: Arch("i386", "i686-w64-mingw32-", 8, 0x400000,
                ("CallWithNilFrameLink",
                 ("src/runtime/arch/i386/arch.h", r"asm", "CallWithNilFrameLink"))),
    0x8664: Arch("x86-64", "x86_64-w64-mingw32-", 16, 0x140000000, ("rtl_CallBody", None)),
}
ARCH = None


def run_program(exe, *args, output_txt_is_dir=False):
    """Runs exe under Wine in a fresh directory; returns (exit code, standard output)."""
    with tempfile.TemporaryDirectory() as cwd:
        if output_txt_is_dir:
            os.mkdir(os.path.join(cwd, "Output.txt"))
        r = subprocess.run([ARGS.wine_run, exe, *args], cwd=cwd, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
    return r.returncode, r.stdout


@functools.lru_cache
def failed_create_report():
    code, out = run_program(ARGS.writer, output_txt_is_dir=True)
    assert code == 5, (code, out)
    return out


@functools.lru_cache
def case_report(exe, case, code):
    """The report of a case program's case, from its first line on."""
    got, out = run_program(exe, case)
    assert got == code, (case, got, out)
    return out[out.index(b"Runtime error"):]


def deep_report():
    return case_report(ARGS.exitcases, "deep", 101)


def map_report(program, report=b"", *args):
    r = subprocess.run([MAP_REPORT, program, *args], input=report, capture_output=True,
                       timeout=120)
    return r.returncode, r.stdout, r.stderr.decode(errors="replace")


def tool(name, *args):
    return subprocess.run([ARCH.tools + name, *args], capture_output=True, text=True,
                          check=True).stdout


def address(value):
    return b"$%0*X" % (ARCH.digits, value)


def source_line(path, pattern, after=None):
    """Number of the first line of the source file that matches pattern, after a line that
    matches after when given."""
    with open(os.path.join(REPO, path)) as f:
        lines = f.read().splitlines()
    start = 0
    if after is not None:
        start = next(i for i, l in enumerate(lines) if re.search(after, l)) + 1
    return next(i + 1 for i in range(start, len(lines)) if re.search(pattern, lines[i]))


def startup_place():
    """(routine, source location or None) that the last line of every report maps to."""
    routine, where = ARCH.startup
    return routine, where and f"{where[0]}:{source_line(*where)}"


@functools.lru_cache
def link_map_symbols(exe):
    """{demangled name: address} of the routines the link map lists. GNU ld lists addresses;
    lld, in a table of its own, offsets from the image base."""
    with open(exe[:-4] + ".map") as f:
        text = f.read()
    if text.startswith("Address "):
        found = re.findall(r"^([0-9a-f]{8,16}) [0-9a-f]{8,16} +0 {17}(\S.*)$", text, re.M)
        return {name: int(value, 16) + (ARCH.base if int(value, 16) < ARCH.base else 0)
                for value, name in found}
    return {m.group(2): int(m.group(1), 16)
            for m in re.finditer(r"^ {16}0x([0-9a-f]{8,16}) {16}(\S.*)$", text, re.M)}


@functools.lru_cache
def disassembly(exe):
    return tool("objdump", "-d", "--no-show-raw-insn", exe[:-4] + ".full.exe")


def inside_an_instruction(exe):
    """An address inside the body's first instruction of more than one byte."""
    body = link_map_symbols(exe)["ProgramMain()"]
    starts = sorted(a for a in map(lambda h: int(h, 16), re.findall(r"(?m)^\s+([0-9a-f]+):\t",
                                                                    disassembly(exe))) if a >= body)
    return next(a + 1 for a, b in zip(starts, starts[1:]) if b - a > 1)


def programs():
    return [ARGS.writer, ARGS.exitcases] + ([ARGS.faultcases] if ARGS.faultcases else [])


def address_lines(text):
    return [l for l in text.decode(errors="replace").split("\n")
            if re.match(r"  \$[0-9A-F]+(\s|$)", l)]


class TheProgramsAndTheirDebugCopies(unittest.TestCase):
    def test_programs_load_at_their_fixed_base_and_cannot_be_moved(self):
        for exe in programs():
            with self.subTest(exe=os.path.basename(exe)):
                header = tool("objdump", "-p", exe)
                self.assertRegex(header, rf"(?m)^ImageBase\s+0*{ARCH.base:x}$")
                characteristics = int(re.search(r"(?m)^DllCharacteristics\s+([0-9a-f]+)$",
                                                header).group(1), 16)
                self.assertEqual(characteristics & 0x40, 0, "dynamic base is set")
                self.assertIn("relocations stripped", header)
                self.assertRegex(header, r"Entry 5 0+ 0+ Base Relocation Directory")

    def test_two_runs_print_the_same_addresses(self):
        first = failed_create_report()
        _, second = run_program(ARGS.writer, output_txt_is_dir=True)
        line = rb"\$[0-9A-F]{%d}\r\n" % ARCH.digits
        self.assertRegex(first, rb"^Runtime error 5 at " + line + rb"(  " + line + rb"){2}\r\n$")
        self.assertEqual(first, second)

    def test_the_program_carries_no_symbols_and_its_copy_the_same_code(self):
        for exe in programs():
            with self.subTest(exe=os.path.basename(exe)):
                full = exe[:-4] + ".full.exe"
                self.assertNotIn(".debug", tool("objdump", "-h", exe))
                self.assertIn("no symbols", subprocess.run([ARCH.tools + "nm", exe], text=True,
                                                           capture_output=True).stderr)
                self.assertIn(".debug_line", tool("objdump", "-h", full))
                with tempfile.TemporaryDirectory() as tmp:
                    for section in (".text", ".data", ".rdata", ".idata"):
                        parts = []
                        for i, path in enumerate((exe, full)):
                            tool("objcopy", "-O", "binary", "-j", section, path, f"{tmp}/{i}")
                            with open(f"{tmp}/{i}", "rb") as f:
                                parts.append(f.read())
                        self.assertEqual(parts[0], parts[1], section)
                body = re.search(rf"(?m)^([0-9a-f]{{{ARCH.digits}}}) T ProgramMain\(\)$",
                                 tool("nm", "-C", full))
                self.assertEqual(link_map_symbols(exe)["ProgramMain()"], int(body.group(1), 16))


class MappedReports(unittest.TestCase):
    """Real reports of the programs map line for line, with exit code 0."""

    def mapped_lines(self, exe, report, *args):
        code, out, err = map_report(exe, report, *args)
        self.assertEqual(code, 0, err)
        lines = out.decode().split("\n")
        self.assertEqual(len(lines), len(report.split(b"\n")))
        return lines

    def check_mapped(self, exe, line, function, location):
        """line names function at location (None: any); its offset agrees with the link map when
        the map lists the function."""
        m = re.match(r"^  \$([0-9A-F]{%d})  (.+)\+0x([0-9A-F]+)  (\S+:\d+|no line information)"
                     r"(?: \((.*)\))?\r$" % ARCH.digits, line)
        self.assertIsNotNone(m, line)
        address_, name, offset, at, note = m.groups()
        self.assertIn(function, f"{name} {note or ''}", line)
        if location is not None:
            self.assertEqual(at, location, line)
        start = link_map_symbols(exe).get(name)
        if start is not None:
            self.assertEqual(start + int(offset, 16), int(address_, 16), line)

    def check_startup(self, exe, line):
        self.check_mapped(exe, line, *startup_place())

    def test_the_writers_failed_create_maps_to_the_check_and_to_start_up(self):
        report = failed_create_report()
        with tempfile.NamedTemporaryFile(suffix=".txt") as f:
            f.write(report)
            f.flush()
            lines = self.mapped_lines(ARGS.writer, report, f.name)
        header, check, _, end = report.decode().split("\n")[:4]
        self.assertEqual(lines[0], header)
        self.assertTrue(lines[1].startswith(check.rstrip("\r") + "  "), lines[1])
        check_line = source_line("src/main/writer.cpp", r"IOCheck", r"Rewrite")
        self.check_mapped(ARGS.writer, lines[1], "ProgramMain()",
                          f"src/main/writer.cpp:{check_line}")
        self.check_startup(ARGS.writer, lines[2])
        self.assertEqual(lines[3:], [end, ""])
        # The debug copy given in the program's place maps the report alike.
        self.assertEqual(self.mapped_lines(ARGS.writer[:-4] + ".full.exe", report), lines)

    def test_every_line_of_a_deep_dump_maps_into_the_recursion(self):
        lines = self.mapped_lines(ARGS.exitcases, deep_report())
        source = "tests/runtime/exitcases.cpp"
        raise_check = source_line(source, r"IOCheck", r"void RaiseIoError")
        raise_call = source_line(source, r"RaiseIoError\(101\)", r"void Recurse")
        recurse_call = source_line(source, r"Recurse\(depth - 1\)")
        self.assertEqual(len(lines), 1 + 1 + 257 + 1 + 1)
        self.check_mapped(ARGS.exitcases, lines[1], "RaiseIoError", f"{source}:{raise_check}")
        self.check_mapped(ARGS.exitcases, lines[2], "Recurse(int)", f"{source}:{raise_call}")
        for line in lines[3:259]:
            self.check_mapped(ARGS.exitcases, line, "Recurse(int)", f"{source}:{recurse_call}")

    def test_a_fault_maps_to_the_faulting_instruction_and_its_callers(self):
        if not ARGS.faultcases:
            self.skipTest("no faultcases program in this build")
        source = "tests/runtime/faultcases.cpp"
        # case, exit code, routine that faults; the faulting instruction opens the routine's asm
        # statement (for ud2 its first instruction, so that the line before it would be wrong)
        for case, code, routine in [("intdiv", 200, "DivideByZero"),
                                    ("illegal", 216, "IllegalInstruction")]:
            with self.subTest(case):
                report = case_report(ARGS.faultcases, case, code)
                lines = self.mapped_lines(ARGS.faultcases, report)
                fault = source_line(source, r"asm volatile", rf"void {routine}\(")
                self.check_mapped(ARGS.faultcases, lines[1], f"{routine}()", f"{source}:{fault}")
                call = source_line(source, rf"{routine}\(\);", rf'Is\("{case}"\)')
                self.check_mapped(ARGS.faultcases, lines[2], "ProgramMain()", f"{source}:{call}")
                self.check_startup(ARGS.faultcases, lines[3])

    def test_a_fault_outside_the_program_is_named_so_and_its_callers_mapped(self):
        """The error address lies in kernel32 (a raised exception) or at no code at all (a call
        through a stray pointer). A frame walk misses the return into the routine that made the
        stray call, as it faulted in that routine's frame; an unwinder finds it."""
        if not ARGS.faultcases:
            self.skipTest("no faultcases program in this build")
        source = "tests/runtime/faultcases.cpp"
        for case, code in [("raise", 217), ("unmapped", 216)]:
            with self.subTest(case):
                lines = self.mapped_lines(ARGS.faultcases, case_report(ARGS.faultcases, case, code))
                self.assertRegex(lines[1], r"^  \$[0-9A-F]+  outside faultcases\.exe \(its image")
                *inner, body, startup = lines[2:-2]
                for line in inner:  # the routine that made the call, when the report has it
                    self.check_mapped(ARGS.faultcases, line, "", None)
                at = source_line(source, r"\S", rf'Is\("{case}"\)')  # the case's call
                self.check_mapped(ARGS.faultcases, body, "ProgramMain()", f"{source}:{at}")
                self.check_startup(ARGS.faultcases, startup)

    def test_a_call_that_leads_on_by_a_jump_can_lead_to_the_line_above(self):
        """IOCheck raises by a jump to IOCheckRaise: below a fault there, the return from a call
        of IOCheck is the caller's line. The frame lines are the writer's real ones."""
        text = disassembly(ARGS.writer)
        start = link_map_symbols(ARGS.writer)["rtl::IOCheckRaise()"]
        second = sorted(a for a in map(lambda h: int(h, 16), re.findall(
            r"(?m)^\s+([0-9a-f]+):\t", text)) if a > start)[0]
        real = failed_create_report().split(b"\r\n")
        report = b"\r\n".join([b"Runtime error 216 at " + address(second),
                                b"  " + address(second)] + real[1:])
        lines = self.mapped_lines(ARGS.writer, report)
        self.check_mapped(ARGS.writer, lines[1], "rtl::IOCheckRaise()", None)
        self.check_mapped(ARGS.writer, lines[2], "ProgramMain()", None)
        self.check_startup(ARGS.writer, lines[3])


class RefusedAndMarkedReports(unittest.TestCase):
    """What map-report cannot vouch for: a report of another program, one of the other width,
    and lines that do not fit the program's code. Exit code 1 for all."""

    def check_refused(self, program, report, note):
        """Refused as a whole: every address line marked, none mapped, a message on stderr."""
        code, out, err = map_report(program, report)
        self.assertEqual(code, 1, err)
        self.assertRegex(err, r"^map-report: refused the report at line \d+: ")
        self.assertIn("is the report from this program?", err)
        name = os.path.basename(program)
        lines = address_lines(out)
        self.assertEqual(len(lines), len(address_lines(report)))
        for line in lines:
            self.assertIn(f"  not from {name}: ", line)
            self.assertNotIn("+0x", line)
        self.assertIn(note, lines[0])
        return lines

    def check_marked(self, program, report, original, marked):
        """The lines of index marked (among the address lines) are marked with their notes; every
        other line is mapped as in the original report's mapping."""
        code, out, err = map_report(program, report)
        _, expected, _ = map_report(program, original)
        self.assertEqual(code, 1, err)
        self.assertIn(f"address lines not from {os.path.basename(program)}: {len(marked)} of ",
                      err)
        got, want = address_lines(out), address_lines(expected)
        self.assertEqual(len(got), len(want))
        for i, (line, original_line) in enumerate(zip(got, want)):
            if i in marked:
                self.assertIn(f"  not from {os.path.basename(program)}: {marked[i]}", line)
            else:
                self.assertEqual(line, original_line)
                self.assertIn("+0x", line)

    def test_a_report_given_with_another_program_is_refused(self):
        reports = [(ARGS.writer, failed_create_report()), (ARGS.exitcases, deep_report())]
        for source, report in reports:
            for program in programs():
                if program == source:
                    continue
                with self.subTest(report=os.path.basename(source),
                                  program=os.path.basename(program)):
                    self.check_refused(program, report, "")

    def test_of_two_fault_reports_given_with_another_program_one_at_least_is_refused(self):
        """A fault's error address need only be an instruction, and a first frame line after an
        indirect call agrees with any: another program's fault report fits by chance now and then
        (one such pair was seen), never two unrelated ones, and never wholly unmarked."""
        if not ARGS.faultcases:
            self.skipTest("no faultcases.exe given")
        reports = [case_report(ARGS.faultcases, "intdiv", 200),
                   case_report(ARGS.faultcases, "nullwrite", 216)]
        for program in (ARGS.writer, ARGS.exitcases):
            with self.subTest(program=os.path.basename(program)):
                results = [map_report(program, report) for report in reports]
                self.assertEqual([code for code, _, _ in results], [1, 1])
                refused = [re.match(r"map-report: refused the report at line \d+: ", err)
                           for _, _, err in results]
                self.assertTrue(any(refused), [err for _, _, err in results])
                for (_, out, _), whole in zip(results, refused):
                    marked = [l for l in address_lines(out) if "  not from " in l]
                    self.assertTrue(marked, out)
                    if whole:
                        self.assertEqual(len(marked), len(address_lines(out)), out)

    def test_a_report_of_the_other_width_is_refused(self):
        other = 24 - ARCH.digits  # 8 and 16 hex digits; an x86-64 address cut to its low half
        report = re.sub(rb"\$([0-9A-F]+)", lambda m: b"$%0*X" % (
            other, int(m.group(1), 16) & (1 << 4 * other) - 1), failed_create_report())
        self.check_refused(ARGS.writer, report, f"{other} hex digits where writer.exe, an "
                                                f"{ARCH.name} program, reports {ARCH.digits}")

    def test_a_report_whose_first_frame_line_cannot_have_called_the_error_is_refused(self):
        """The deep dump without its line into the routine that raised: the next one's call
        leads to the recursion only."""
        lines = deep_report().split(b"\r\n")
        self.check_refused(ARGS.exitcases, b"\r\n".join(lines[:2] + lines[3:]),
                           "the line below returns from a call of (anonymous namespace)::Recurse")

    def test_a_raised_error_away_from_a_return_address_is_refused(self):
        """Error 5 is raised by a call: not at the body's first instruction, which follows none,
        nor outside the program. Below each, the real report's return into start-up."""
        startup = failed_create_report().split(b"\r\n")[2]
        for name, at, note in [
                ("an instruction after no call", link_map_symbols(ARGS.writer)["ProgramMain()"],
                 "no call before it, and error 5 is raised by a call"),
                ("outside", ARCH.base - 0x1000, "outside writer.exe (its image is ")]:
            with self.subTest(name):
                report = b"Runtime error 5 at %s\r\n  %s\r\n%s\r\n\r\n" % (
                    address(at), address(at), startup)
                self.check_refused(ARGS.writer, report, note)

    def test_a_first_frame_line_after_no_call_is_refused_with_its_address(self):
        """The failed creation's frame line into start-up replaced by an instruction of the code
        that follows no call: no return address, so no frame line."""
        report = failed_create_report().split(b"\r\n")
        at = link_map_symbols(ARGS.writer)["ProgramMain()"]
        report[2] = b"  " + address(at)
        code, _, err = map_report(ARGS.writer, b"\r\n".join(report))
        self.assertNotIn("Traceback", err)
        self.assertIn(f"the line below it ({address(at).decode()}) is not from writer.exe: not a "
                      "return address in writer.exe: no call before it", err)
        lines = self.check_refused(ARGS.writer, b"\r\n".join(report), "the line below it")
        self.assertIn("not from writer.exe: not a return address in writer.exe: no call before it",
                      lines[1])

    def test_in_a_mixed_report_the_lines_that_do_not_fit_are_marked_and_the_rest_mapped(self):
        original = deep_report()
        lines = original.split(b"\r\n")
        in_header = b"  " + address(ARCH.base + 0x10)
        raise_return = lines[2]  # Recurse's return from its call of RaiseIoError
        # address lines by index: 0 the error, 1 into Recurse from RaiseIoError's call, 2.. the
        # recursion's returns (report lines 3..)
        cases = [
            ("a call that cannot lead to the line above", {5: raise_return},
             {4: "returns from a call of (anonymous namespace)::RaiseIoError"}),
            ("an address of the header", {5: in_header},
             {4: "in exitcases.exe's image but not in its code"}),
            ("inside an instruction", {5: b"  " + address(inside_an_instruction(
                ARGS.exitcases))}, {4: "not at an instruction of exitcases.exe"}),
            ("an instruction after no call", {5: b"  " + address(link_map_symbols(
                ARGS.exitcases)["ProgramMain()"])},
             {4: "not a return address in exitcases.exe: no call before it"}),
            ("a stray line and the last line, below it", {257: in_header},
             {256: "in exitcases.exe's image but not in its code",
              257: "the line above is not from exitcases.exe, and the line below does not agree"}),
        ]
        for name, changes, marked in cases:
            with self.subTest(name):
                changed = list(lines)
                for i, line in changes.items():
                    changed[i] = line
                self.check_marked(ARGS.exitcases, b"\r\n".join(changed), original, marked)


class BadInput(unittest.TestCase):
    def test_each_gives_a_message_and_a_failing_exit_never_a_traceback(self):
        writer = ARGS.writer
        garbage = b"\x00\xff\xfe binary\r\n  $XYZ\r\nRuntime error\r\n" + b"$" * 5000 + b"\n"
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        alone = os.path.join(tmp, "alone", "writer.exe")
        mismatched = os.path.join(tmp, "mismatched", "writer.exe")
        not_a_program = os.path.join(tmp, "text", "writer.exe")
        for path in (alone, mismatched, not_a_program):
            os.mkdir(os.path.dirname(path))
        shutil.copy(writer, alone)
        shutil.copy(writer, mismatched)
        shutil.copy(ARGS.exitcases[:-4] + ".full.exe", mismatched[:-4] + ".full.exe")
        for path in (not_a_program, not_a_program[:-4] + ".full.exe"):
            with open(path, "w") as f:
                f.write("not a program\n")
        outside, in_header = address(ARCH.base - 0x1000), address(ARCH.base + 0x10)
        inside = address(inside_an_instruction(writer))
        foreign = b"Runtime error 216 at %s\r\n  %s\r\n  %s\r\n  %s\r\n\r\n" % (
            outside, outside, in_header, inside)
        cases = [
            # name, program, report on stdin, extra argument, exit code, message, per-line notes
            ("empty report", writer, b"", [], 1, "the report is empty", []),
            ("garbage only", writer, garbage, [], 1, "no address lines", []),
            ("addresses that map to nothing", writer, foreign, [], 1,
             "is the report from this program",
             ["outside writer.exe", "in writer.exe's image but not in its code",
              "not at an instruction of writer.exe"]),
            ("missing program", os.path.join(tmp, "none.exe"), b"", [], 2,
             "no such program file", []),
            ("program without its debug copy", alone, b"", [], 2, "writer.full.exe", []),
            ("debug copy of another program", mismatched, b"", [], 2, "holds other code", []),
            ("not a program", not_a_program, b"", [], 2, "not a Windows program", []),
            ("missing report file", writer, b"", [os.path.join(tmp, "none.txt")], 2,
             "No such file", []),
        ]
        for name, program, report, extra, code, message, notes in cases:
            with self.subTest(name):
                got, out, err = map_report(program, report, *extra)
                self.assertEqual(got, code, err)
                self.assertIn(message, err)
                self.assertTrue(err.startswith("map-report: "), err)
                self.assertNotIn("Traceback", err)
                if not notes:
                    self.assertEqual(out, report if code == 1 else b"")
                found = address_lines(out)
                self.assertEqual(len(found), len(notes))
                for note, line in zip(notes, found):
                    self.assertIn(note, line)

    def test_garbage_around_a_report_passes_through_unchanged(self):
        report = failed_create_report()
        noisy = (b"wine: noise \xff\r\n" + report.replace(b"\r\n\r\n", b"\r\n  $ZZ\r\n\r\n")
                 + b"tail")
        code, out, err = map_report(ARGS.writer, noisy)
        self.assertEqual(code, 0, err)
        self.assertTrue(out.startswith(b"wine: noise \xff\r\nRuntime error 5 at $"), out)
        self.assertTrue(out.endswith(b"\r\n  $ZZ\r\n\r\ntail"), out)
        self.assertEqual(len([l for l in out.split(b"\n") if b"+0x" in l]), 2, out)


def main():
    global ARGS, ARCH
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--writer", required=True)
    parser.add_argument("--exitcases", required=True)
    parser.add_argument("--faultcases")
    ARGS, rest = parser.parse_known_args()
    for name in ("wine_run", "writer", "exitcases", "faultcases"):
        if getattr(ARGS, name):
            setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    ARCH = ARCHS[wt.PeHeader(ARGS.writer).machine]
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
