#!/usr/bin/env python3
"""The writer as built: a console program of the build's architecture (PE32 for i386, PE32+ for
x86-64) at a fixed base; its import table holds KERNEL32.dll alone, and from it only the functions
the program's platform calls need (files and handles, exit, the exception filter, on x86-64 the
stack walk and the stack overflow's handler) and the per-thread slot; it is entered at
mainCRTStartup; its body calls IOCheck at three sites. Read with the binutils of the program's
architecture, chosen by its PE header (the i686 ones cannot read a PE32+ file).

    python3 binary_test.py WRITER.exe ARCH      (ARCH as the build names it: i386, x86_64)
"""
import os
import re
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import winetest as wt  # noqa: E402

ALLOWED = {
    # files and handles
    "CreateFileA", "WriteFile", "ReadFile", "CloseHandle", "SetFilePointer", "GetFileType",
    "GetConsoleMode", "GetConsoleOutputCP", "GetLastError", "GetStdHandle",
    # process and exceptions
    "ExitProcess", "SetUnhandledExceptionFilter", "ReadProcessMemory", "GetCurrentProcess",
    # the per-thread variables' slot
    "TlsAlloc",
    # where a thread waits while another runs the exit path
    "Sleep",
}
# What an architecture needs besides.
ALLOWED_BY_ARCH = {
    "i386": set(),
    # frames by the unwind tables; the stack overflow, which only a vectored handler receives
    "x86_64": {"RtlCaptureContext", "RtlLookupFunctionEntry", "RtlVirtualUnwind",
               "AddVectoredExceptionHandler", "RemoveVectoredExceptionHandler"},
}
HEAP = re.compile(r"Heap|Alloc(?!$)|Global|Local|Virtual(?!Unwind)")
CONSOLE = 3  # IMAGE_SUBSYSTEM_WINDOWS_CUI

EXE = FULL = ARCH = EXPECTED_ARCH = None


def objdump(*args):
    return subprocess.run([ARCH.tool("objdump")] + list(args), capture_output=True, text=True,
                          check=True).stdout


def imports(exe):
    """{dll: [function, ...]} from objdump's listing of the import tables."""
    out = objdump("-p", exe)
    tables, dll = {}, None
    for line in out.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            dll = m.group(1).upper()
            tables[dll] = []
        elif dll and re.match(r"\s+[0-9a-f]+\s+\d+\s+\w+$", line):
            tables[dll].append(line.split()[-1])
        elif dll and not line.strip():
            dll = None
    return tables


class Header(unittest.TestCase):
    def test_a_console_program_of_the_builds_architecture_at_a_fixed_base(self):
        header = wt.PeHeader(EXE)
        self.assertEqual(ARCH.name, EXPECTED_ARCH, "the program's machine is the build's")
        self.assertEqual(header.format, ARCH.pe_format)
        self.assertEqual(header.subsystem, CONSOLE)
        # Reports give the same addresses in every run only where the image cannot move.
        self.assertFalse(header.dll_characteristics & header.DYNAMIC_BASE)
        self.assertEqual(header.relocations[1], 0, "no base relocations")


class ImportTable(unittest.TestCase):
    def test_only_kernel32_and_only_the_functions_it_needs(self):
        tables = imports(EXE)
        self.assertEqual(list(tables), ["KERNEL32.DLL"])
        functions = set(tables["KERNEL32.DLL"])
        allowed = ALLOWED | ALLOWED_BY_ARCH[ARCH.name]
        self.assertLessEqual(functions, allowed, functions - allowed)
        for needed in ("CreateFileA", "WriteFile", "ExitProcess", "SetUnhandledExceptionFilter"):
            self.assertIn(needed, functions)
        self.assertFalse([f for f in functions if f != "TlsAlloc" and HEAP.search(f)])

    def test_the_entry_point_is_mainCRTStartup(self):
        header = objdump("-f", EXE)
        start = int(re.search(r"start address 0x([0-9a-f]+)", header).group(1), 16)
        # The program carries no symbols; its unstripped copy beside it names the routines.
        symbols = subprocess.run([ARCH.tool("nm"), "--defined-only", FULL],
                                 capture_output=True, text=True, check=True).stdout
        at_start = [f[2] for f in map(str.split, symbols.splitlines())
                    if len(f) == 3 and int(f[0], 16) == start]
        self.assertIn(ARCH.symbol("mainCRTStartup"), at_start)


class Body(unittest.TestCase):
    def test_three_distinct_check_sites(self):
        """After Rewrite, after WriteString and after WriteLnEnd: an error is reported just after
        its own check, so no two may share one call (as merged identical tails would). The two
        writes may be taken inline; then the body calls IOCheck three times and no write."""
        listing = objdump("-d", "-C", FULL)
        body = re.search(r"<ProgramMain\(\)>:\n(.*?)\n\n", listing, re.S).group(1)
        calls = re.findall(r"call\s+[0-9a-f]+ <([^>]+)>", body)
        self.assertEqual(calls.count("rtl::IOCheck()"), 3, calls)
        order = [c.split("(")[0] for c in calls
                 if c.split("(")[0] in ("rtl::Rewrite", "rtl::IOCheck", "rtl::WriteString",
                                        "rtl::WriteLnEnd")]
        called = ["rtl::Rewrite", "rtl::IOCheck", "rtl::WriteString", "rtl::IOCheck",
                  "rtl::WriteLnEnd", "rtl::IOCheck"]
        inlined = ["rtl::Rewrite", "rtl::IOCheck", "rtl::IOCheck", "rtl::IOCheck"]
        self.assertIn(order, (called, inlined))


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    EXPECTED_ARCH = sys.argv.pop(1)
    FULL = EXE[:-len(".exe")] + ".full.exe"
    ARCH = wt.program_arch(EXE)
    unittest.main(verbosity=2)
