#!/usr/bin/env python3
"""The writer as built: its import table holds KERNEL32.dll alone, and from it only the functions
the program's platform calls need (files and handles, exit, the exception filter) and the
per-thread slot; it is entered at mainCRTStartup; its body calls IOCheck at three sites."""
import re
import subprocess
import sys
import unittest

ALLOWED = {
    # files and handles
    "CreateFileA", "WriteFile", "ReadFile", "CloseHandle", "SetFilePointer", "GetFileType",
    "GetConsoleMode", "GetConsoleOutputCP", "GetLastError", "GetStdHandle",
    # process and exceptions
    "ExitProcess", "SetUnhandledExceptionFilter", "ReadProcessMemory", "GetCurrentProcess",
    # the per-thread variables' slot
    "TlsAlloc",
}
HEAP = re.compile(r"Heap|Alloc(?!$)|Global|Local|Virtual")

EXE = FULL = None


def imports(exe):
    """{dll: [function, ...]} from objdump's listing of the import tables."""
    out = subprocess.run(["i686-w64-mingw32-objdump", "-p", exe], capture_output=True, text=True,
                         check=True).stdout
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


class ImportTable(unittest.TestCase):
    def test_only_kernel32_and_only_the_functions_it_needs(self):
        tables = imports(EXE)
        self.assertEqual(list(tables), ["KERNEL32.DLL"])
        functions = set(tables["KERNEL32.DLL"])
        self.assertLessEqual(functions, ALLOWED, functions - ALLOWED)
        for needed in ("CreateFileA", "WriteFile", "ExitProcess", "SetUnhandledExceptionFilter"):
            self.assertIn(needed, functions)
        self.assertFalse([f for f in functions if f != "TlsAlloc" and HEAP.search(f)])

    def test_the_entry_point_is_mainCRTStartup(self):
        header = subprocess.run(["i686-w64-mingw32-objdump", "-f", EXE], capture_output=True,
                                text=True, check=True).stdout
        start = int(re.search(r"start address 0x([0-9a-f]+)", header).group(1), 16)
        # The program carries no symbols; its unstripped copy beside it names the routines.
        symbols = subprocess.run(["i686-w64-mingw32-nm", "--defined-only", FULL],
                                 capture_output=True, text=True, check=True).stdout
        at_start = [f[2] for f in map(str.split, symbols.splitlines())
                    if len(f) == 3 and int(f[0], 16) == start]
        self.assertIn("_mainCRTStartup", at_start)


class Body(unittest.TestCase):
    def test_three_distinct_check_sites(self):
        """After Rewrite, after WriteString and after WriteLnEnd: an error is reported just after
        its own check, so no two may share one call (as merged identical tails would). The two
        writes may be taken inline; then the body calls IOCheck three times and no write."""
        listing = subprocess.run(["i686-w64-mingw32-objdump", "-d", "-C", FULL],
                                 capture_output=True, text=True, check=True).stdout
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
    FULL = EXE[:-len(".exe")] + ".full.exe"
    unittest.main(verbosity=2)
