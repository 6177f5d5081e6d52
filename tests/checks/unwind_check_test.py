#!/usr/bin/env python3
# unwind_check_test.py: x86-64 programs, correct and broken, through the link helper's unwind check.
"""Builds small x86-64 programs with the x86-64 toolchains (GCC, and clang where installed) and
links them through cmake/keep-debug-link.sh, which runs cmake/unwind_check.py on each:

  - a correct program with frames of each kind (unwind/frames.cpp) links, under several
    optimisation levels, and the check passes it without a word;
  - the same with frames that call libgcc's stack probe fails on the probe alone, which has no
    unwind information;
  - each break of the table below, a routine written in assembly and linked into the correct
    program, fails the link with the routine and the reason on stderr, and leaves no program;
  - a PE32 program passes without a word;
  - each allocation at the edges of its encodings (ALLOC_SMALL, the two-slot and the three-slot
    ALLOC_LARGE, the stack probe's page), by each instruction that makes one (sub, add of a
    negative constant, lea, push, the probe) and each that frees it, passes: written out in
    assembly, and as the compilers lay out frames of those sizes (unwind/allocs.cpp) under
    several flags;
  - a leaf of the runtime's memory routines whose UNWIND_INFO ends its section exactly passes;
  - the shapes of unwind/shapes.py (prologues of every form, leaves without entries, long jumps,
    computed gotos, and unsound frames), with both compilers, the frame pointer on and off: the
    sound ones link and run, the unsound ones are refused;
  - the UNWIND_INFO reader takes each well-formed layout and names what it cannot read; the check
    ends on what it cannot take (odd files among them), on a missing library and on an error of
    its own, with a message and exit code 3, never a traceback;
  - with RTL_SWEEP_DIR set (the build's folder), every PE32+ program of the build passes.

It needs only the x86-64 toolchain, so it runs in every build; without it, it is skipped (77).
"""

import concurrent.futures
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
LINK = os.path.join(ROOT, "cmake", "keep-debug-link.sh")
CHECK = os.path.join(ROOT, "cmake", "unwind_check.py")
FRAMES = os.path.join(HERE, "unwind", "frames.cpp")
ALLOCS = os.path.join(HERE, "unwind", "allocs.cpp")
PROBE = os.path.join(ROOT, "src", "runtime", "arch", "x86_64", "stackprobe.cpp")
MERGE_RDATA = os.path.join(ROOT, "cmake", "merge-rdata.ld")
sys.path.insert(0, os.path.dirname(CHECK))
import unwind_check  # noqa: E402  pylint: disable=wrong-import-position
sys.path.insert(0, os.path.join(HERE, "unwind"))
import shapes  # noqa: E402  pylint: disable=wrong-import-position

TRIPLE = "x86_64-w64-mingw32"
GXX = shutil.which(TRIPLE + "-g++-posix") or shutil.which(TRIPLE + "-g++")
OBJDUMP = shutil.which(TRIPLE + "-objdump")
CLANG = shutil.which("clang++-14") if shutil.which("ld.lld") else None
I686 = shutil.which("i686-w64-mingw32-gcc")

# The runtime's kind of code: freestanding, frame pointers, unwind tables.
COMMON = ["-ffreestanding", "-fno-exceptions", "-fno-rtti", "-fasynchronous-unwind-tables",
          "-fno-omit-frame-pointer"]
LEVELS = {
    "gcc": [["-O0"], ["-O2"], ["-Os", "-fno-shrink-wrap", "-fno-schedule-insns2",
                               "-fno-optimize-sibling-calls"]],
    "clang": [["-O0"], ["-O2"], ["-Oz", "-fno-optimize-sibling-calls", "-mllvm",
                                 "-enable-shrink-wrap=false"]],
}
# The runtime's own flags for its code (cmake/RuntimeProgram.cmake), and those that lay frames out
# otherwise: -O2, and for GCC a tuning that allocates by lea. (Clang allocates by lea only so tuned,
# and then schedules instructions into its prologues out of step with their unwind codes: a store
# ahead of the frame register that a code says is set, which Windows would misunwind.)
RUNTIME = {
    "gcc": ["-Os", "-fno-shrink-wrap", "-fno-schedule-insns2", "-fno-optimize-sibling-calls"],
    "clang": ["-Oz", "-fno-optimize-sibling-calls", "-mllvm", "-enable-shrink-wrap=false"],
}
ALLOC_LEVELS = {"gcc": [[], ["-O2"], ["-O2", "-mtune=atom"]], "clang": [[], ["-O2"]]}
LINK_FLAGS = ["-nostdlib", "-nostartfiles", "-Wl,-e,mainCRTStartup", "-s"]
LIBS = ["-lkernel32", "-lgcc"]

HEAD = """  .text
  .globl Broken
  .def Broken; .scl 2; .type 32; .endef
"""
# Each break: a routine Broken in assembly, and what the check must say of it.
BREAKS = {
    "no unwind information": ("""
Broken:
  push %rbx
  mov %rcx,%rbx
  pop %rbx
  ret
""", "where no unwind information covers it"),
    "pushreg names another register": ("""
  .seh_proc Broken
Broken:
  push %rsi
  .seh_pushreg %rbx
  sub $32,%rsp
  .seh_stackalloc 32
  .seh_endprologue
  call _Z4Leafi
  add $32,%rsp
  pop %rsi
  ret
  .seh_endproc
""", "in its prologue, the unwinder misreads the frame: it gives %rbx the saved value of %rsi"),
    "stackalloc smaller than the sub": ("""
  .seh_proc Broken
Broken:
  push %rbx
  .seh_pushreg %rbx
  sub $56,%rsp
  .seh_stackalloc 40
  .seh_endprologue
  call _Z4Leafi
  add $56,%rsp
  pop %rbx
  ret
  .seh_endproc
""", "it takes the return address from RSP+0x30, where it lies at RSP+0x40"),
    "setframe at another offset": ("""
  .seh_proc Broken
Broken:
  push %rbp
  .seh_pushreg %rbp
  sub $32,%rsp
  .seh_stackalloc 32
  lea 32(%rsp),%rbp
  .seh_setframe %rbp,16
  .seh_endprologue
  call _Z4Leafi
  add $32,%rsp
  pop %rbp
  ret
  .seh_endproc
""", "it takes the return address from RSP+0x38, where it lies at RSP+0x28"),
    "savereg at another offset": ("""
  .seh_proc Broken
Broken:
  sub $40,%rsp
  .seh_stackalloc 40
  mov %rsi,32(%rsp)
  .seh_savereg %rsi,24
  .seh_endprologue
  call _Z4Leafi
  mov 32(%rsp),%rsi
  add $40,%rsp
  ret
  .seh_endproc
""", "it gives %rsi a value from a slot that holds no saved copy of it"),
    "savexmm names another register": ("""
  .seh_proc Broken
Broken:
  sub $40,%rsp
  .seh_stackalloc 40
  movaps %xmm6,16(%rsp)
  .seh_savexmm %xmm7,16
  .seh_endprologue
  call _Z4Leafi
  movaps 16(%rsp),%xmm6
  add $40,%rsp
  ret
  .seh_endproc
""", "it gives %xmm7 the saved value of %xmm6"),
    "a register changed before its save": ("""
  .seh_proc Broken
Broken:
  mov %rcx,%rbx
  push %rbx
  .seh_pushreg %rbx
  .seh_endprologue
  pop %rbx
  ret
  .seh_endproc
""", "at +0x3 ('pushq %rbx', after 'movq %rcx, %rbx' at +0x0), in its prologue, the unwinder "
     "misreads the frame: it leaves %rbx, which the routine has changed, as it is"),
    "a push after the end of the prologue": ("""
  .seh_proc Broken
Broken:
  push %rbx
  .seh_pushreg %rbx
  .seh_endprologue
  push %rsi
  mov %ecx,%eax
  pop %rsi
  pop %rbx
  ret
  .seh_endproc
""", "at +0x2 ('movl %ecx, %eax', after 'pushq %rsi' at +0x1), in its body, the unwinder misreads "
     "the frame: it takes the return address from RSP+0x8, where it lies at RSP+0x10"),
    "epilogue pops in the wrong order": ("""
  .seh_proc Broken
Broken:
  push %rsi
  .seh_pushreg %rsi
  push %rdi
  .seh_pushreg %rdi
  sub $40,%rsp
  .seh_stackalloc 40
  .seh_endprologue
  call _Z4Leafi
  add $40,%rsp
  pop %rsi
  pop %rdi
  ret
  .seh_endproc
""", "in an epilogue, the unwinder misreads the frame: it gives %rsi the saved value of %rdi"),
    "epilogue frees less than the prologue allocated": ("""
  .seh_proc Broken
Broken:
  push %rbx
  .seh_pushreg %rbx
  sub $48,%rsp
  .seh_stackalloc 48
  .seh_endprologue
  call _Z4Leafi
  add $32,%rsp
  pop %rbx
  ret
  .seh_endproc
""", "in an epilogue, the unwinder misreads the frame: it takes the return address from "
     "RSP+0x28, where it lies at RSP+0x38"),
    "the frame register popped inside the body": ("""
  .seh_proc Broken
Broken:
  push %rbp
  .seh_pushreg %rbp
  mov %rsp,%rbp
  .seh_setframe %rbp,0
  .seh_endprologue
  pop %rbp
  mov %ecx,%eax
  ret
  .seh_endproc
""", "at +0x5 ('movl %ecx, %eax', after 'popq %rbp' at +0x4), in its body, the unwinder "
     "misreads the frame: the frame register, from which the unwind codes find the frame, does "
     "not hold it; the instructions from +0x4 to the return at +0x7 are no epilogue"),
    "a jump out with the frame set up": ("""
  .seh_proc Broken
Broken:
  push %rbx
  .seh_pushreg %rbx
  .seh_endprologue
  test %ecx,%ecx
  jne Fail
  pop %rbx
  ret
  .seh_endproc
""", "leaves it with its frame set up"),
    "a call that does not return, last": ("""
  .seh_proc Broken
Broken:
  push %rbp
  .seh_pushreg %rbp
  mov %rsp,%rbp
  .seh_setframe %rbp,0
  .seh_endprologue
  and $-16,%rsp
  sub $32,%rsp
  call ExitProcess
  .seh_endproc
""", "outside its RUNTIME_FUNCTION"),
    "an allocation by add whose code says less": ("""
  .seh_proc Broken
Broken:
  push %rbp
  .seh_pushreg %rbp
  add $-128,%rsp
  .seh_stackalloc 120
  .seh_endprologue
  call _Z4Leafi
  sub $-128,%rsp
  pop %rbp
  ret
  .seh_endproc
""", "it takes the return address from RSP+0x80, where it lies at RSP+0x88"),
    "an allocation by lea whose code says more": ("""
  .seh_proc Broken
Broken:
  push %rbx
  .seh_pushreg %rbx
  lea -4104(%rsp),%rsp
  .seh_stackalloc 4112
  .seh_endprologue
  call _Z4Leafi
  lea 4104(%rsp),%rsp
  pop %rbx
  ret
  .seh_endproc
""", "it takes the return address from RSP+0x1018, where it lies at RSP+0x1010"),
    "an epilogue by sub that frees less": ("""
  .seh_proc Broken
Broken:
  push %rbx
  .seh_pushreg %rbx
  add $-128,%rsp
  .seh_stackalloc 128
  .seh_endprologue
  call _Z4Leafi
  sub $-120,%rsp
  pop %rbx
  ret
  .seh_endproc
""", "at +0xe ('popq %rbx', after 'subq $-0x78, %rsp' at +0xa), in an epilogue, the unwinder "
     "misreads the frame: it takes the return address from RSP+0x8, where it lies at RSP+0x10"),
    "an unwind operation Windows does not read": ("""
Broken:
  push %rbx
  pop %rbx
  ret
Broken.end:
  .section .xdata
  .p2align 2
Broken.info:
  .byte 1, 1, 1, 0
  .byte 1, 0x0b, 0, 0
  .section .pdata
  .rva Broken, Broken.end, Broken.info
  .text
""", "whose unwind operation 11 (info 0) at prolog offset 0x1 Windows does not read"),
    "a chain of UNWIND_INFO that loops": ("""
Broken:
  push %rbx
  pop %rbx
  ret
Broken.end:
  .section .xdata
  .p2align 2
Broken.info:
  .byte 0x21, 0, 0, 0
  .rva Broken, Broken.end, Broken.info
  .section .pdata
  .rva Broken, Broken.end, Broken.info
  .text
""", "the check cannot take its chain of UNWIND_INFO, which comes back to rva"),
    "bytes that are no instruction": ("""
  .seh_proc Broken
Broken:
  .seh_endprologue
  test %ecx,%ecx
  je 1f
  .byte 0x06
1:
  ret
  .seh_endproc
""", "which are no instruction that the decoder knows"),
    "a part apart in another frame": ("""
  .seh_proc Broken
Broken:
  push %rbx
  .seh_pushreg %rbx
  sub $32,%rsp
  .seh_stackalloc 32
  .seh_endprologue
  mov %rcx,%rbx
  test %ecx,%ecx
  jne Broken.cold
  add $32,%rsp
  pop %rbx
  ret
  .seh_endproc
  .def Broken.cold; .scl 3; .type 32; .endef
  .seh_proc Broken.cold
Broken.cold:
  .seh_stackalloc 40
  .seh_endprologue
  call Fail
  nop
  .seh_endproc
""", "leaves it with its frame set up, for 0x1400"),
}

# Allocations at the edges of their encodings: ALLOC_SMALL up to 128; ALLOC_LARGE's two slots up to
# 524280, its three slots above, up to the largest that sub takes; the stack probe's page.
ALLOC_SIZES = [8, 120, 128, 136, 4088, 4096, 4104, 524280, 524288, 524296, 0x7FFFFFF8]
# Each instruction that allocates a frame, with one that frees it: {form: (allocation, free)}.
ALLOC_FORMS = {
    "sub": ("sub ${n},%rsp", "add ${n},%rsp"),
    "add": ("add $-{n},%rsp", "sub $-{n},%rsp"),
    "lea": ("lea -{n}(%rsp),%rsp", "lea {n}(%rsp),%rsp"),
    "probe": ("mov ${n},%eax\n  call ___chkstk_ms\n  sub %rax,%rsp", "add ${n},%rsp"),
    "push": ("push %rax", "pop %rcx"),
}
ALLOC = """
  .globl Alloc_{form}_{n}
  .def Alloc_{form}_{n}; .scl 2; .type 32; .endef
  .seh_proc Alloc_{form}_{n}
Alloc_{form}_{n}:
  push %rbx
  .seh_pushreg %rbx
  {alloc}
  .seh_stackalloc {n}
  .seh_endprologue
  call _Z4Leafi
  {free}
  pop %rbx
  ret
  .seh_endproc
"""
# The largest frame of every kind at once: the largest allocation, the farthest saves, the frame
# register at its largest offset (240), the epilogue from the frame register.
LARGEST = """
  .globl Largest
  .def Largest; .scl 2; .type 32; .endef
  .seh_proc Largest
Largest:
  push %rbp
  .seh_pushreg %rbp
  sub $0x7ffffff0,%rsp
  .seh_stackalloc 0x7ffffff0
  mov %rsi,0x7fffff00(%rsp)
  .seh_savereg %rsi,0x7fffff00
  movaps %xmm6,0x7ffffe00(%rsp)
  .seh_savexmm %xmm6,0x7ffffe00
  lea 240(%rsp),%rbp
  .seh_setframe %rbp,240
  .seh_endprologue
  call _Z4Leafi
  movaps 0x7ffffe00-240(%rbp),%xmm6
  mov 0x7fffff00-240(%rbp),%rsi
  lea 0x7ffffff0-240(%rbp),%rsp
  pop %rbp
  ret
  .seh_endproc
"""


def alloc_source():
    """Assembly of a routine for each allocation form and size that it can make."""
    parts = [HEAD.replace("Broken", "Largest") + LARGEST]
    for form, (alloc, free) in ALLOC_FORMS.items():
        for n in ALLOC_SIZES:
            if (form == "push") != (n == 8) or form == "probe" and n < 4088:
                continue
            parts.append(ALLOC.format(form=form, n=n, alloc=alloc.format(n=n),
                                      free=free.format(n=n)))
    return "".join(parts)


# An allocation as objdump decodes it from a program's unwind codes.
DECODED_ALLOC = re.compile(r"alloc (?:small|large) area: rsp = rsp - (0x[0-9a-f]+)")


COMPILERS = shapes.compilers()

# Frames of the compilers' own at the encodings' edges (unwind/allocs.cpp), over all its flags:
# the sizes each allocates, and instructions of each form it allocates and frees them with.
EMITTED_SIZES = {"gcc": {120, 128, 136, 4088, 4096, 4104, 524280, 524288, 524296},
                 "clang": {8, 120, 128, 136, 4088, 4096, 4104, 524280, 524288, 524296}}
EMITTED_FORMS = {
    "gcc": ["sub $0x88,%rsp", "add $0xffffffffffffff80,%rsp", "sub $0xffffffffffffff80,%rsp",
            "lea -0x80(%rsp),%rsp", "lea 0x80(%rsp),%rsp", "sub %rax,%rsp"],
    "clang": ["sub $0x80,%rsp", "push %rax", "sub %rax,%rsp"],
}

# UNWIND_INFO as it may lie, read from a section that ends where its bytes end: (bytes, the codes
# read as (prolog offset, operation, register or info, value), the chained UNWIND_INFO's rva).
U = unwind_check
READABLE = {
    "no codes": (b"\x01\x00\x00\x00", [], None),
    "an odd count, without the padding": (b"\x01\x01\x01\x00\x01\x30",
                                          [(1, U.PUSH_NONVOL, 3, None)], None),
    "the largest small allocation": (b"\x01\x04\x01\x00\x04\xf2", [(4, U.ALLOC_SMALL, 15, 128)],
                                     None),
    "the smallest two-slot allocation": (b"\x01\x07\x02\x00\x07\x01\x11\x00",
                                         [(7, U.ALLOC_LARGE, 0, 136)], None),
    "the largest two-slot allocation": (b"\x01\x07\x02\x00\x07\x01\xff\xff",
                                        [(7, U.ALLOC_LARGE, 0, 524280)], None),
    "the smallest three-slot allocation": (b"\x01\x07\x03\x00\x07\x11\x00\x00\x08\x00",
                                           [(7, U.ALLOC_LARGE, 1, 524288)], None),
    "the largest three-slot allocation": (b"\x01\x07\x03\x00\x07\x11\xf8\xff\xff\xff",
                                          [(7, U.ALLOC_LARGE, 1, 0xFFFFFFF8)], None),
    "the frame register at its largest offset": (b"\x01\x05\x01\xf5\x05\x03",
                                                 [(5, U.SET_FPREG, 0, None)], None),
    "the farthest saves": (b"\x01\x10\x06\x00\x10\x65\x00\xff\x00\x00\x08\x69\xf0\xff\xff\x7f",
                           [(16, U.SAVE_NONVOL_FAR, 6, 0xFF00),
                            (8, U.SAVE_XMM128_FAR, 6, 0x7FFFFFF0)], None),
    "saves scaled": (b"\x01\x10\x04\x00\x10\x64\xff\xff\x08\x68\xff\xff",
                     [(16, U.SAVE_NONVOL, 6, 0x7FFF8), (8, U.SAVE_XMM128, 6, 0xFFFF0)], None),
    "a machine frame": (b"\x01\x00\x01\x00\x00\x1a", [(0, U.PUSH_MACHFRAME, 1, None)], None),
    "chained after an odd count's padding": (
        b"\x21\x01\x01\x00\x01\x30\xee\xee" + struct.pack("<III", 0x1000, 0x1010, 0x2040),
        [(1, U.PUSH_NONVOL, 3, None)], 0x2040),
}
# UNWIND_INFO that Windows does not read, or not there: (bytes, what the reader says of it).
UNREADABLE = {
    "its header cut by the section's end": (b"\x01\x00", "runs 2 byte(s) past the end of .xdata"),
    "its codes cut by the section's end": (b"\x01\x02\x02\x00\x02\x30",
                                           "runs 2 byte(s) past the end of .xdata"),
    "its chained entry cut by the section's end": (b"\x21\x00\x00\x00\x00\x10\x00\x00",
                                                   "runs 8 byte(s) past the end of .xdata"),
    "version 3": (b"\x03\x00\x00\x00", "of version 3, which Windows does not read"),
    "an unknown operation": (b"\x01\x01\x01\x00\x01\x0b", "operation 11 (info 0)"),
    "an allocation of a third form": (b"\x01\x07\x03\x00\x07\x21\x00\x00\x08\x00",
                                      "operation 1 (info 2)"),
    "a code past its count": (b"\x01\x07\x01\x00\x07\x01\x11\x00", "runs past its 1 slot(s)"),
    "a frame register code with no frame register": (b"\x01\x05\x01\x00\x05\x03",
                                                     "operation 3 (info 0)"),
}
XDATA = 0x2000  # the rva of the section that holds a reader case


def section_of(blob):
    """A PE image whose one section, .xdata at XDATA, holds blob and ends with it."""
    pe = unwind_check.Pe.__new__(unwind_check.Pe)
    pe.data, pe.sections = blob, [(".xdata", XDATA, len(blob), 0, len(blob), 0x40000040)]
    return pe


def run(command):
    return subprocess.run(command, capture_output=True, text=True)


class UnwindCheck(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="unwind_check_")
        self.addCleanup(shutil.rmtree, self.work)

    def compile(self, cxx, flags, source, name):
        obj = os.path.join(self.work, name + ".o")
        result = run(cxx + flags + ["-c", source, "-o", obj])
        self.assertEqual(result.returncode, 0, result.stderr)
        return obj

    def link(self, cxx, objects, name):
        """Links through the link helper: (result, the program's path)."""
        exe = os.path.join(self.work, name + ".exe")
        return run(["bash", LINK] + cxx + objects + ["-o", exe] + LINK_FLAGS + LIBS), exe

    def assert_no_program(self, exe):
        stem = exe[:-4]
        left = [p for p in (exe, stem + ".full.exe", stem + ".map") if os.path.exists(p)]
        self.assertEqual(left, [], "a failed link leaves no output behind")

    def compiler(self, name):
        """The compiler command of name, or the subtest skipped when it is not installed."""
        if name not in COMPILERS:
            self.skipTest("clang++-14 with ld.lld is not installed")
        return COMPILERS[name]

    def failing(self, stderr, exe):
        """The routines that the check's lines on stderr name as failing, in exe."""
        head = f"error: {os.path.basename(exe)}: "
        return [line[len(head):].split(" (0x")[0] for line in stderr.splitlines()
                if line.startswith(head) and " (0x" in line]

    def test_correct_programs_pass(self):
        for name, level in [(n, level) for n in LEVELS for level in LEVELS[n]]:
            with self.subTest(compiler=name, flags=" ".join(level)):
                cxx = self.compiler(name)
                tag = f"frames_{name}{level[0]}"
                result, exe = self.link(cxx, [self.compile(cxx, COMMON + level, FRAMES, tag)], tag)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(os.path.exists(exe))
                check = run([sys.executable, CHECK, exe[:-4] + ".full.exe"])
                self.assertEqual((check.returncode, check.stdout, check.stderr), (0, "", ""))
                if name == "gcc" and level == ["-O2"]:
                    self.assertTrue("<Unlikely.cold>:" in self.listing(exe, "-d"),
                                    "GCC made no part apart of Unlikely")

    def test_stack_probe_fails_alone(self):
        for name in LEVELS:
            with self.subTest(compiler=name):
                cxx = self.compiler(name)
                tag = "probe_" + name
                obj = self.compile(cxx, COMMON + ["-O2", "-DSTACK_PROBE"], FRAMES, tag)
                result, exe = self.link(cxx, [obj], tag)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(self.failing(result.stderr, exe), ["___chkstk_ms"], result.stderr)
                self.assertIn("no unwind information", result.stderr)
                self.assert_no_program(exe)

    def test_each_break_fails_the_link(self):
        for name in LEVELS:
            if name not in COMPILERS:
                with self.subTest(compiler=name):
                    self.compiler(name)
                continue
            cxx = COMPILERS[name]
            frames = self.compile(cxx, COMMON + ["-O2"], FRAMES, "frames_" + name)

            def link(item, cxx=cxx, frames=frames, name=name):
                number, asm = item
                tag = f"broken{number}_{name}"
                source = os.path.join(self.work, tag + ".s")
                with open(source, "w") as f:
                    f.write(HEAD + asm)
                obj = os.path.join(self.work, tag + ".o")
                run(cxx + ["-c", source, "-o", obj])
                return self.link(cxx, [frames, obj], tag)

            with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
                linked = list(pool.map(link, enumerate(asm for asm, _ in BREAKS.values())))
            for (case, (_, reason)), (result, exe) in zip(BREAKS.items(), linked):
                with self.subTest(compiler=name, case=case):
                    self.assertNotEqual(result.returncode, 0, "the link passes the break")
                    self.assertEqual(self.failing(result.stderr, exe), ["Broken"], result.stderr)
                    self.assertIn(reason, result.stderr)
                    self.assertNotIn("Traceback", result.stderr)
                    self.assert_no_program(exe)

    def assert_passes(self, result, exe):
        """The link of exe passed, and the check passes the program without a word."""
        self.assertEqual(result.returncode, 0, result.stderr)
        check = run([sys.executable, CHECK, exe[:-4] + ".full.exe"])
        self.assertEqual((check.returncode, check.stdout, check.stderr), (0, "", ""))

    def listing(self, exe, *options):
        return run([OBJDUMP, *options, exe[:-4] + ".full.exe"]).stdout

    def allocations(self, exe):
        """The allocations that objdump decodes from the program's unwind codes."""
        return {int(m, 16) for m in DECODED_ALLOC.findall(self.listing(exe, "-p"))}

    def instructions(self, exe):
        """The program's instructions as text, spaces squeezed."""
        found = set()
        for line in self.listing(exe, "-d", "--no-show-raw-insn").splitlines():
            if m := re.match(r"^\s*[0-9a-f]+:\t(.*)$", line):
                found.add(re.sub(r"\s+", " ", re.sub(r"\s+#.*$", "", m[1])).strip())
        return found

    def test_allocations_pass(self):
        for name in LEVELS:
            cxx = self.compiler(name) if name in COMPILERS else None
            with self.subTest(compiler=name, source="assembly"):
                cxx = self.compiler(name)
                source = os.path.join(self.work, "allocs_" + name + ".s")
                with open(source, "w") as f:
                    f.write(alloc_source())
                objects = [self.compile(cxx, COMMON + ["-O2"], FRAMES, "frames_" + name),
                           self.compile(cxx, [], source, "allocs_s_" + name),
                           self.compile(cxx, COMMON + RUNTIME[name], PROBE, "probe_" + name)]
                result, exe = self.link(cxx, objects, "allocs_s_" + name)
                self.assert_passes(result, exe)
                self.assertLessEqual(set(ALLOC_SIZES) | {0x7FFFFFF0}, self.allocations(exe))
            sizes, forms = set(), set()
            for number, level in enumerate(ALLOC_LEVELS[name]):
                with self.subTest(compiler=name, flags=" ".join(RUNTIME[name] + level)):
                    cxx = self.compiler(name)
                    tag = f"allocs{number}_{name}"
                    objects = [self.compile(cxx, COMMON + RUNTIME[name] + level, ALLOCS, tag),
                               self.compile(cxx, COMMON + RUNTIME[name], PROBE, "probe_" + name)]
                    result, exe = self.link(cxx, objects, tag)
                    self.assert_passes(result, exe)
                    sizes |= self.allocations(exe)
                    forms |= self.instructions(exe)
            if cxx:
                with self.subTest(compiler=name, allocations="all flags"):
                    self.assertLessEqual(EMITTED_SIZES[name], sizes)
                    self.assertTrue(any(n > 524296 for n in sizes), sorted(sizes))
                    self.assertLessEqual(set(EMITTED_FORMS[name]), forms)

    def test_leaf_ending_its_section(self):
        """memset as a byte loop, a leaf, linked last: padding in .xdata ahead of it
        moves its UNWIND_INFO to end its section to the byte, in a section of whole 512-byte units
        of the file (GNU ld with the runtime's script: .data; lld: .xdata)."""
        main = os.path.join(self.work, "memset_main.cpp")
        with open(main, "w") as f:
            f.write("#include <windows.h>\n"
                    "extern \"C\" void *memset(void *, int, size_t);\n"
                    "char Buffer[64];\n"
                    "extern \"C\" void mainCRTStartup() {\n"
                    "  memset(Buffer, int(GetTickCount()), sizeof Buffer);\n"
                    "  ExitProcess(UINT(Buffer[3]) & 0);\n"
                    "}\n")
        memset = os.path.join(self.work, "memset_leaf.cpp")
        with open(memset, "w") as f:
            f.write("#include <stddef.h>\n"
                    "extern \"C\" void *memset(void *dest, int value, size_t n) {\n"
                    "  unsigned char *d = static_cast<unsigned char *>(dest);\n"
                    "  for (size_t i = 0; i < n; ++i)\n"
                    "    d[i] = static_cast<unsigned char>(value);\n"
                    "  return dest;\n"
                    "}\n")
        for name in LEVELS:
            with self.subTest(compiler=name):
                cxx = self.compiler(name)
                flags = COMMON + RUNTIME[name]
                objects = [self.compile(cxx, flags, main, "memset_main_" + name), None,
                           self.compile(cxx, flags + ["-fno-builtin"], memset, "mem_" + name)]
                script = ["-Wl,-T," + MERGE_RDATA] if name == "gcc" else []
                pad = 0
                for _ in range(2):
                    source = os.path.join(self.work, f"pad_{name}.s")
                    with open(source, "w") as f:
                        f.write(f'  .section .xdata,"dr"\n  .p2align 2\n  .space {pad}\n')
                    objects[1] = self.compile(cxx, [], source, "pad_" + name)
                    result, exe = self.link(cxx + script, objects, "memset_" + name)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    info_end, section_end, size = self.unwind_info_end(exe, "memset")
                    pad += -size % 0x200
                self.assertEqual((info_end, size % 0x200), (section_end, 0),
                                 "memset's UNWIND_INFO ends its section")
                self.assert_passes(result, exe)

    def unwind_info_end(self, exe, routine):
        """(where routine's UNWIND_INFO ends, where its section ends, the section's size), as
        objdump reads them."""
        begin = re.search(r"^([0-9a-f]+) <" + routine + ">:$", self.listing(exe, "-d"), re.M)[1]
        row = re.search(r"^\s*[0-9a-f]+:\s+0*" + begin.lstrip("0") + r"\s+[0-9a-f]+\s+([0-9a-f]+)$",
                        self.listing(exe, "-p"), re.M)
        info = int(row[1], 16)
        dump = self.listing(exe, "-s", f"--start-address={info:#x}",
                            f"--stop-address={info + 4:#x}")
        head = bytes.fromhex(re.search(r"^ [0-9a-f]+ ([0-9a-f]{8})", dump, re.M)[1])
        for m in re.finditer(r"^\s*\d+ (\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)", self.listing(exe, "-h"),
                             re.M):
            size, vma = int(m[2], 16), int(m[3], 16)
            if vma <= info < vma + size:
                return info + 4 + 2 * head[2], vma + size, size
        self.fail(f"no section holds {routine}'s UNWIND_INFO at {info:#x}")

    def test_reader_takes_each_layout(self):
        for case, (blob, codes, chained) in READABLE.items():
            with self.subTest(case=case):
                info = unwind_check.UnwindInfo(section_of(blob), XDATA)
                self.assertEqual((info.codes, info.chained), (codes, chained))
        info = unwind_check.UnwindInfo(section_of(READABLE["the frame register at its largest "
                                                          "offset"][0]), XDATA)
        self.assertEqual((info.frame_reg, info.frame_offset), (5, 240))

    def test_reader_names_what_it_cannot_read(self):
        for case, (blob, says) in UNREADABLE.items():
            with self.subTest(case=case):
                with self.assertRaises(unwind_check.Unreadable) as caught:
                    unwind_check.UnwindInfo(section_of(blob), XDATA)
                self.assertIn(says, str(caught.exception))
                self.assertIn(f"the UNWIND_INFO at rva {XDATA:#x}", str(caught.exception))
        with self.subTest(case="a chain that comes back"):
            pe = section_of(b"\x21\x00\x00\x00" + struct.pack("<III", 0x1000, 0x1010, XDATA))
            with self.assertRaises(unwind_check.Unreadable) as caught:
                unwind_check.chain_of(pe, unwind_check.UnwindInfo(pe, XDATA))
            self.assertIn(f"comes back to rva {XDATA:#x}", str(caught.exception))
        with self.subTest(case="in no section"):
            with self.assertRaises(unwind_check.Unreadable) as caught:
                unwind_check.UnwindInfo(section_of(b"\x01\x00\x00\x00"), XDATA + 8)
            self.assertIn("lies in no section", str(caught.exception))

    def good_program(self):
        cxx = self.compiler("gcc")
        result, exe = self.link(cxx, [self.compile(cxx, COMMON + ["-O2"], FRAMES, "good")], "good")
        self.assertEqual(result.returncode, 0, result.stderr)
        return exe[:-4] + ".full.exe"

    def test_damaged_unwind_info_ends_the_check(self):
        """A copy of a correct program, its first routine's UNWIND_INFO made version 3."""
        full = self.good_program()
        table = re.search(r"^\s*[0-9a-f]+:\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)$",
                          self.listing(full[:-9] + ".exe", "-p"), re.M)
        begin, info = int(table[1], 16), int(table[2], 16)
        routine = re.search(r"^0*%x <([^>]+)>:$" % begin,
                            self.listing(full[:-9] + ".exe", "-d"), re.M)[1]
        for m in re.finditer(r"^\s*\d+ \S+\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)",
                             self.listing(full[:-9] + ".exe", "-h"), re.M):
            size, vma, offset = int(m[1], 16), int(m[2], 16), int(m[3], 16)
            if vma <= info < vma + size:
                break
        with open(full, "r+b") as f:
            f.seek(offset + info - vma)
            head = f.read(1)[0]
            f.seek(offset + info - vma)
            f.write(bytes([head & ~7 | 3]))
        check = run([sys.executable, CHECK, full])
        self.assertEqual(check.returncode, 3, check.stderr)
        self.assertIn(f"error: good.exe: {routine} ({begin:#x}): the check cannot take the "
                      f"UNWIND_INFO at rva", check.stderr)
        self.assertIn("of version 3, which Windows does not read", check.stderr)
        # Not judged, so not said to be without usable unwind information.
        self.assertIn("error: good.exe: 1 routine(s) that the check cannot take", check.stderr)
        self.assertNotIn("without usable unwind information", check.stderr)
        self.assertNotIn("Traceback", check.stderr)

    def test_own_error_ends_the_check(self):
        """An exception of the check's own, in a routine and outside every routine."""
        full = self.good_program()
        breaks = {"in a routine": ("unwind_check.Program.step", " (0x",
                                   "the check failed on it (KeyError: 'x')"),
                  "outside every routine": ("unwind_check.Program", "error: good.exe: the "
                                            "unwind check failed on it (KeyError: 'x')", "")}
        for case, (target, names, says) in breaks.items():
            with self.subTest(case=case):
                script = ("import sys; sys.path.insert(0, sys.argv[1]); import unwind_check\n"
                          "def fail(*args): raise KeyError('x')\n"
                          f"{target} = fail\n"
                          "sys.argv = sys.argv[1:]; sys.exit(unwind_check.main())\n")
                check = run([sys.executable, "-c", script, os.path.dirname(CHECK), full])
                self.assertEqual(check.returncode, 3, check.stderr)
                self.assertIn(names, check.stderr)
                self.assertIn(says, check.stderr)
                self.assertNotIn("Traceback", check.stderr)

    def test_missing_library_ends_the_check(self):
        """Without pefile or capstone in the interpreter, a PE32+ program cannot be read."""
        full = self.good_program()
        for library in ("pefile", "capstone"):
            with self.subTest(library=library):
                script = (f"import sys; sys.modules[{library!r}] = None\n"
                          "sys.path.insert(0, sys.argv[1]); import unwind_check\n"
                          "sys.argv = sys.argv[1:]; sys.exit(unwind_check.main())\n")
                check = run([sys.executable, "-c", script, os.path.dirname(CHECK), full])
                self.assertEqual(check.returncode, 3, check.stderr)
                self.assertIn(f"error: good.exe: the unwind check cannot take the program "
                              f"without the Python library {library} (Debian: "
                              f"python3-{library})", check.stderr)
                self.assertNotIn("Traceback", check.stderr)

    def test_odd_files(self):
        """Files the check reads by itself: each ends with the contract's exit code and a message,
        never a traceback. A stripped program's routines are named by their addresses, one
        each."""
        full = self.good_program()
        with open(full, "rb") as f:
            data = f.read()
        with open(full[:-9] + ".exe", "rb") as f:
            stripped_good = f.read()
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        sections = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]
        renamed = bytearray(data)
        renamed[sections:sections + 8] = b".t\xe9xt\0\0\0"
        no_pdata = bytearray(data)
        struct.pack_into("<II", no_pdata, pe + 24 + 112 + 8 * 3, 0x7FFF0000, 24)
        cases = {  # name: (contents, exit code, what stderr holds)
            "a section name that is not ASCII": (bytes(renamed), 0, ""),
            "the good program stripped": (stripped_good, 0, ""),
            "empty": (b"", 3, "not a PE file"),
            "text": (b"hello\n" * 40, 3, "not a PE file"),
            "cut in its headers": (data[:pe + 40], 3, "not a PE file"),
            "cut in its code": (data[:0x800], 3, "the unwind check cannot take"),
            "a function table in no section": (bytes(no_pdata), 3, "which lies in no section"),
        }
        for case, (contents, code, says) in cases.items():
            with self.subTest(case=case):
                path = os.path.join(self.work, "odd.full.exe")
                with open(path, "wb") as f:
                    f.write(contents)
                check = run([sys.executable, CHECK, path])
                self.assertEqual(check.returncode, code, check.stderr)
                self.assertIn(says, check.stderr)
                self.assertNotIn("Traceback", check.stderr)
        with self.subTest(case="a broken program stripped"):
            cxx = self.compiler("gcc")
            source = os.path.join(self.work, "odd_broken.s")
            with open(source, "w") as f:
                f.write(HEAD + BREAKS["pushreg names another register"][0])
            objects = [self.compile(cxx, COMMON + ["-O2"], FRAMES, "frames_odd"),
                       self.compile(cxx, [], source, "odd")]
            stripped = os.path.join(self.work, "odd.exe")
            # Linked without the link helper, which removes a refused program.
            link = run(cxx + objects + ["-o", stripped] + LINK_FLAGS + LIBS)
            self.assertEqual(link.returncode, 0, link.stderr)
            check = run([sys.executable, CHECK, stripped])
            self.assertEqual(check.returncode, 1, check.stderr)
            named = re.findall(r"^error: odd\.exe: (\S+) \(0x", check.stderr, re.M)
            self.assertEqual(len(named), 1, check.stderr)
            self.assertRegex(named[0], r"^0x[0-9a-f]+$")

    def test_shapes(self):
        """Each shape of unwind/shapes.py, with each compiler, the frame pointer on and off, at
        -O2: a sound one links, passes the check and runs to exit code 7 (under Wine, where the
        build gives RTL_WINE_RUN); an unsound one fails its link naming Shape and the reason."""
        wine_run = os.environ.get("RTL_WINE_RUN")
        cases = [(shape, name, fp) for shape in shapes.SHAPES for name in LEVELS
                 for fp in shapes.FRAME_POINTER if shapes.applies(shape, name)]
        probes = {name: shapes.probe(cxx, self.work, name) for name, cxx in COMPILERS.items()}

        def build(case):
            shape, name, fp = case
            if name not in COMPILERS:
                return None
            tag = f"shape{list(shapes.SHAPES).index(shape)}_{name}_{fp}"
            compiled, linked, exe = shapes.build(COMPILERS[name], shape,
                                                 ["-O2"] + shapes.FRAME_POINTER[fp], self.work,
                                                 tag, objects=[probes[name]])
            ran = None
            if linked is not None and linked.returncode == 0 and wine_run:
                ran = subprocess.run([wine_run, exe], capture_output=True, timeout=60).returncode
            return compiled, linked, exe, ran

        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
            built = list(pool.map(build, cases))
        for (shape, name, fp), result in zip(cases, built):
            with self.subTest(shape=shape, compiler=name, frame_pointer=fp):
                self.compiler(name)
                compiled, linked, exe, ran = result
                self.assertIsNotNone(linked, compiled.stderr)
                said = shapes.verdict(shape, name)
                if said is None:
                    self.assertEqual(linked.returncode, 0, linked.stderr)
                    if not wine_run:
                        self.skipTest("RTL_WINE_RUN names no Wine to run the program")
                    self.assertEqual(ran, 7, "the program's exit code")
                else:
                    self.assertNotEqual(linked.returncode, 0, "the link passes the shape")
                    self.assertEqual(self.failing(linked.stderr, exe), ["Shape"], linked.stderr)
                    self.assertIn(said, linked.stderr)
                    self.assertNotIn("Traceback", linked.stderr)
                    self.assert_no_program(exe)

    def test_build_sweep(self):
        """Every PE32+ program of the build in RTL_SWEEP_DIR passes the check without a word."""
        build = os.environ.get("RTL_SWEEP_DIR")
        if not build:
            self.skipTest("RTL_SWEEP_DIR names no build")
        programs = []
        # Not through symbolic links: the Wine prefix's drives lead to the whole file system.
        found = [os.path.join(folder, name) for folder, _, names in os.walk(build)
                 for name in names if name.endswith(".full.exe")]
        for path in sorted(found):
            with open(path, "rb") as f:
                data = f.read(4096)
            pe = struct.unpack_from("<I", data, 0x3C)[0]
            if struct.unpack_from("<H", data, pe + 24)[0] == 0x20B:
                programs.append(path)
        if not programs:
            self.skipTest(f"the build in {build} makes no PE32+ program")
        for path in programs:
            with self.subTest(program=os.path.relpath(path, build)):
                check = run([sys.executable, CHECK, path])
                self.assertEqual((check.returncode, check.stdout, check.stderr), (0, "", ""))

    def test_pe32_program_passes_silently(self):
        if not I686:
            self.skipTest("i686-w64-mingw32-gcc is not installed")
        source = os.path.join(self.work, "i386.c")
        with open(source, "w") as f:
            f.write("void __stdcall ExitProcess(unsigned);\n"
                    "void mainCRTStartup(void) { ExitProcess(0); }\n")
        exe = os.path.join(self.work, "i386.exe")
        built = run([I686, "-nostdlib", "-nostartfiles", "-Wl,-e,_mainCRTStartup", source, "-o",
                     exe, "-lkernel32"])
        self.assertEqual(built.returncode, 0, built.stderr)
        check = run([sys.executable, CHECK, exe])
        self.assertEqual((check.returncode, check.stdout, check.stderr), (0, "", ""))

    def test_missing_program(self):
        check = run([sys.executable, CHECK, os.path.join(self.work, "none.full.exe")])
        self.assertEqual(check.returncode, 2)


if __name__ == "__main__":
    if not GXX or not OBJDUMP:
        print(f"skipped: the x86-64 toolchain ({TRIPLE}-g++, {TRIPLE}-objdump) is not installed")
        sys.exit(77)
    unittest.main(verbosity=2)
