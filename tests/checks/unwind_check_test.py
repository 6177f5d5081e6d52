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
  - a PE32 program passes without a word.

It needs only the x86-64 toolchain, so it runs in every build; without it, it is skipped (77).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
LINK = os.path.join(ROOT, "cmake", "keep-debug-link.sh")
CHECK = os.path.join(ROOT, "cmake", "unwind_check.py")
FRAMES = os.path.join(HERE, "unwind", "frames.cpp")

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
""", "no unwind information"),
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
""", "its unwind code says push %rbx where it pushes %rsi"),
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
""", "its unwind code says alloc 0x28 where the instruction allocates 0x38"),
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
""", "where the instruction sets %rbp = RSP + 0x20"),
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
""", "stores where its unwind code does not say"),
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
""", "where it saves %xmm6"),
    "an instruction in the prologue without a code": ("""
  .seh_proc Broken
Broken:
  push %rbx
  .seh_pushreg %rbx
  mov %rcx,%rbx
  .seh_endprologue
  pop %rbx
  ret
  .seh_endproc
""", "its prologue holds 'mov %rcx,%rbx' at +0x1, which no unwind code describes"),
    "a push after the end of the prologue": ("""
  .seh_proc Broken
Broken:
  push %rbx
  .seh_pushreg %rbx
  .seh_endprologue
  push %rsi
  pop %rsi
  pop %rbx
  ret
  .seh_endproc
""", "'push %rsi' at +0x1 moves RSP outside its prologue and epilogues"),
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
""", "pops rsi, rdi where undoing its prologue takes rdi, rsi"),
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
""", "restores RSP by 'add $0x20,%rsp', which does not bring it to the saved registers"),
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
""", "'pop %rbp' at +0x4 drops the frame register outside an epilogue"),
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
}


def compilers():
    """{name: compiler command} of the x86-64 compilers installed; clang's takes the mingw
    sysroot and GCC's libraries, as the clang toolchain files do."""
    found = {"gcc": [GXX]} if GXX else {}
    if GXX and CLANG:
        libgcc = subprocess.run([GXX, "-print-libgcc-file-name"],
                                capture_output=True, text=True, check=True).stdout.strip()
        gcc_dir = os.path.dirname(libgcc)
        found["clang"] = [CLANG, "--target=" + TRIPLE, "-fuse-ld=lld", "--sysroot=/usr/" + TRIPLE,
                          "-B" + gcc_dir, "-L" + gcc_dir]
    return found


COMPILERS = compilers()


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
            frames = None
            for number, (case, (asm, reason)) in enumerate(BREAKS.items()):
                with self.subTest(compiler=name, case=case):
                    cxx = self.compiler(name)
                    frames = frames or self.compile(cxx, COMMON + ["-O2"], FRAMES, "frames_" + name)
                    tag = f"broken{number}_{name}"
                    source = os.path.join(self.work, tag + ".s")
                    with open(source, "w") as f:
                        f.write(HEAD + asm)
                    result, exe = self.link(cxx, [frames, self.compile(cxx, [], source, tag)], tag)
                    self.assertNotEqual(result.returncode, 0, "the link passes the break")
                    self.assertEqual(self.failing(result.stderr, exe), ["Broken"], result.stderr)
                    self.assertIn(reason, result.stderr)
                    self.assert_no_program(exe)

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
