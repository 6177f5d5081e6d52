#!/usr/bin/env python3
# Tests of map-report and of the programs' debug copies, on reports the programs make under Wine.
"""Runs the programs under Wine for their reports, maps them with scripts/map-report and checks
the result against the sources and the link maps.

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

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
MAP_REPORT = os.path.join(REPO, "scripts", "map-report")
TOOLS = "i686-w64-mingw32-"
ARGS = None


def run_program(exe, *args, output_txt_is_dir=False):
    """Runs exe under Wine in a fresh directory; returns (exit code, standard output)."""
    with tempfile.TemporaryDirectory() as cwd:
        if output_txt_is_dir:
            os.mkdir(os.path.join(cwd, "Output.txt"))
        r = subprocess.run([ARGS.wine_run, exe, *args], cwd=cwd, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
    return r.returncode, r.stdout


def failed_create_report():
    code, out = run_program(ARGS.writer, output_txt_is_dir=True)
    assert code == 5, (code, out)
    return out


def map_report(program, report=b"", *args):
    r = subprocess.run([MAP_REPORT, program, *args], input=report, capture_output=True,
                       timeout=120)
    return r.returncode, r.stdout, r.stderr.decode(errors="replace")


def tool(name, *args):
    return subprocess.run([TOOLS + name, *args], capture_output=True, text=True, check=True).stdout


def source_line(path, pattern, after=None):
    """Number of the first line of the source file that matches pattern, after a line that
    matches after when given."""
    with open(os.path.join(REPO, path)) as f:
        lines = f.read().splitlines()
    start = 0
    if after is not None:
        start = next(i for i, l in enumerate(lines) if re.search(after, l)) + 1
    return next(i + 1 for i in range(start, len(lines)) if re.search(pattern, lines[i]))


@functools.lru_cache
def link_map_symbols(exe):
    """{demangled name: address} of the routines the link map lists. GNU ld lists addresses;
    lld, in a table of its own, offsets from the image base."""
    with open(exe[:-4] + ".map") as f:
        text = f.read()
    if text.startswith("Address "):
        found = re.findall(r"^([0-9a-f]{8}) [0-9a-f]{8} +0 {17}(\S.*)$", text, re.M)
        return {name: 0x400000 + int(rva, 16) for rva, name in found}
    return {m.group(2): int(m.group(1), 16)
            for m in re.finditer(r"^ {16}0x([0-9a-f]{8}) {16}(\S.*)$", text, re.M)}


def programs():
    return [ARGS.writer, ARGS.exitcases] + ([ARGS.faultcases] if ARGS.faultcases else [])


class TheProgramsAndTheirDebugCopies(unittest.TestCase):
    def test_programs_load_at_their_fixed_base_and_cannot_be_moved(self):
        for exe in programs():
            with self.subTest(exe=os.path.basename(exe)):
                header = tool("objdump", "-p", exe)
                self.assertRegex(header, r"(?m)^ImageBase\s+00400000$")
                characteristics = int(re.search(r"(?m)^DllCharacteristics\s+([0-9a-f]+)$",
                                                header).group(1), 16)
                self.assertEqual(characteristics & 0x40, 0, "dynamic base is set")
                self.assertIn("relocations stripped", header)
                self.assertRegex(header, r"Entry 5 00000000 00000000 Base Relocation Directory")

    def test_two_runs_print_the_same_addresses(self):
        first, second = failed_create_report(), failed_create_report()
        self.assertRegex(
            first, rb"^Runtime error 5 at \$[0-9A-F]{8}\r\n(  \$[0-9A-F]{8}\r\n){2}\r\n$")
        self.assertEqual(first, second)

    def test_the_program_carries_no_symbols_and_its_copy_the_same_code(self):
        for exe in programs():
            with self.subTest(exe=os.path.basename(exe)):
                full = exe[:-4] + ".full.exe"
                self.assertNotIn(".debug", tool("objdump", "-h", exe))
                self.assertIn("no symbols", subprocess.run([TOOLS + "nm", exe], text=True,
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
                body = re.search(r"(?m)^([0-9a-f]{8}) T ProgramMain\(\)$", tool("nm", "-C", full))
                self.assertEqual(link_map_symbols(exe)["ProgramMain()"], int(body.group(1), 16))


class MappedReports(unittest.TestCase):
    MAPPED = re.compile(r"^  \$([0-9A-F]{8})  (.+)\+0x([0-9A-F]+)  (\S+:\d+)(?: \((.*)\))?\r$")

    def mapped_lines(self, exe, report, *args):
        code, out, err = map_report(exe, report, *args)
        self.assertEqual(code, 0, err)
        lines = out.decode().split("\n")
        self.assertEqual(len(lines), len(report.split(b"\n")))
        return lines

    def check_mapped(self, exe, line, function, location):
        """line names function at location; its offset agrees with the link map when the map
        lists the function."""
        m = self.MAPPED.match(line)
        self.assertIsNotNone(m, line)
        address, name, offset, at, note = m.groups()
        self.assertIn(function, f"{name} {note or ''}", line)
        self.assertEqual(at, location, line)
        start = link_map_symbols(exe).get(name)
        if start is not None:
            self.assertEqual(start + int(offset, 16), int(address, 16), line)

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
        call_line = source_line("src/runtime/startup.cpp", r"asm", r"CallWithNilFrameLink")
        self.check_mapped(ARGS.writer, lines[1], "ProgramMain()",
                          f"src/main/writer.cpp:{check_line}")
        self.check_mapped(ARGS.writer, lines[2], "CallWithNilFrameLink",
                          f"src/runtime/startup.cpp:{call_line}")
        self.assertEqual(lines[3:], [end, ""])

    def test_every_line_of_a_deep_dump_maps_into_the_recursion(self):
        code, report = run_program(ARGS.exitcases, "deep")
        self.assertEqual(code, 101)
        lines = self.mapped_lines(ARGS.exitcases, report)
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
        startup = source_line("src/runtime/startup.cpp", r"asm", "CallWithNilFrameLink")
        # case, exit code, routine that faults; the faulting instruction opens the routine's asm
        # statement (for ud2 its first instruction, so that the line before it would be wrong)
        for case, code, routine in [("intdiv", 200, "DivideByZero"),
                                    ("illegal", 216, "IllegalInstruction")]:
            with self.subTest(case):
                got, report = run_program(ARGS.faultcases, case)
                self.assertEqual(got, code)
                report = report[report.index(b"Runtime error"):]
                lines = self.mapped_lines(ARGS.faultcases, report)
                fault = source_line(source, r"asm volatile", rf"void {routine}\(")
                self.check_mapped(ARGS.faultcases, lines[1], f"{routine}()", f"{source}:{fault}")
                call = source_line(source, rf"{routine}\(\);", rf'Is\("{case}"\)')
                self.check_mapped(ARGS.faultcases, lines[2], "ProgramMain()", f"{source}:{call}")
                self.check_mapped(ARGS.faultcases, lines[3], "CallWithNilFrameLink",
                                  f"src/runtime/startup.cpp:{startup}")


class BadInput(unittest.TestCase):
    def test_each_gives_a_message_and_a_failing_exit_never_a_traceback(self):
        writer = ARGS.writer
        body = link_map_symbols(writer)["ProgramMain()"]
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
        _, deep = run_program(ARGS.exitcases, "deep")
        foreign = (b"Runtime error 216 at $7C801234\r\n  $7C801234\r\n  $00400010\r\n"
                   b"  $%08X\r\n\r\n" % (body + 2))  # inside the body's "mov %esp, %ebp"
        cases = [
            # name, program, report on stdin, extra argument, exit code, message, per-line notes
            ("empty report", writer, b"", [], 1, "the report is empty", []),
            ("garbage only", writer, garbage, [], 1, "no address lines", []),
            # Programs share the image base, so an address of another program may by chance be a
            # return address in this one too: such a line maps, every other one says so.
            ("another program's report", writer, deep, [], None, "is the report from this program",
             ["a report of another program?"]),
            ("addresses that map to nothing", writer, foreign, [], 1,
             "is the report from this program",
             ["outside writer.exe", "in writer.exe's image but not in its code",
              "not at an instruction of writer.exe"]),
            ("missing program", os.path.join(tmp, "none.exe"), b"", [], 2,
             "no such program file", []),
            ("program without its debug copy", alone, b"", [], 2, "writer.full.exe", []),
            ("debug copy of another program", mismatched, b"", [], 2, "holds other code", []),
            ("not a program", not_a_program, b"", [], 2, "file format not recognized", []),
            ("missing report file", writer, b"", [os.path.join(tmp, "none.txt")], 2,
             "No such file", []),
        ]
        for name, program, report, extra, code, message, notes in cases:
            with self.subTest(name):
                got, out, err = map_report(program, report, *extra)
                found = [l for l in out.decode(errors="replace").splitlines() if "  $" in l]
                mapped = [l for l in found if "+0x" in l]
                every_line = code is None  # each note on every line, not on some line
                if every_line:
                    code = 0 if mapped else 1
                    found = [l for l in found if l not in mapped]
                self.assertEqual(got, code, err)
                if code:
                    self.assertIn(message, err)
                    self.assertTrue(err.startswith("map-report: "), err)
                self.assertNotIn("Traceback", err)
                if code == 1 and not notes:
                    self.assertEqual(out, report)
                for note in notes:
                    has = all if every_line else any
                    self.assertTrue(has(note in l for l in found), (note, found[:4]))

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
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--writer", required=True)
    parser.add_argument("--exitcases", required=True)
    parser.add_argument("--faultcases")
    ARGS, rest = parser.parse_known_args()
    for name in ("wine_run", "writer", "exitcases", "faultcases"):
        if getattr(ARGS, name):
            setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
