# shapes.py: x86-64 program shapes that the unwind check must pass or refuse, and how to build them.
"""Each shape is a small freestanding program: a routine of the shape, called from the entry, which
ends the process with exit code 7 when the routine computed what it should (1 otherwise). A shape
names the flags it needs, the compilers it is for, and what the check must say: None where it is
sound (the link passes and the program runs to 7), or the words of the refusal where it is not
(the link fails naming the routine Shape). The suite builds every shape with both compilers, the
frame pointer on and off, at -O2; tools/reliability.py sweeps -O0 to -Os, --gc-sections and -flto
too.
"""

import os
import shutil
import subprocess

TRIPLE = "x86_64-w64-mingw32"
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
LINK = os.path.join(ROOT, "cmake", "keep-debug-link.sh")

# The entry of every shape: Shape(3) must give 10 (shapes with asm routines keep to the same).
ENTRY = r"""
#include <windows.h>
extern "C" int Shape(int);
extern "C" void mainCRTStartup() {
  volatile int n = 3;
  ExitProcess(Shape(n) == 10 ? 7 : 1);
}
"""

# The head of an assembly routine Shape that the compiler driver assembles.
ASM = """
asm(R"(
  .text
  .globl Shape
  .def Shape; .scl 2; .type 32; .endef
{body}
)");
"""

LEAF = "__attribute__((noinline)) int Callee(int x) { asm volatile(\"\"); return x + 1; }\n"

# name: (source, extra compile flags, compilers (None: both), what the check says (None: sound),
# with a compiler's own verdict where the two differ: {"clang": ...}).
SHAPES = {
    "leaf without a frame": (
        'extern "C" __attribute__((noinline)) int Shape(int x) { return x * 3 + 1; }', [],
        None, None),
    "naked leaf": (
        'extern "C" __attribute__((naked)) int Shape(int) {\n'
        '  asm("lea 1(%rcx,%rcx,2),%eax\\n\\tret");\n}', [], None, None),
    "saves of xmm6 and up under -mavx": (
        LEAF + 'extern "C" __attribute__((noinline)) int Shape(int n) {\n'
        '  double a = n, b = a * 2, c = a + 5, d = b - 1, e = c * d, f = e / 3;\n'
        '  double g = f + a, h = g * b, i = h - c, j = i + d;\n'
        '  int k = Callee(n);\n'
        '  double s = a + b + c + d + e + f + g + h + i + j;\n'
        '  return k + 6 + int(s > 1e9);\n}', ["-mavx"], None, None),
    "256-bit registers under -mavx": (
        LEAF + 'typedef double V4 __attribute__((vector_size(32)));\n'
        '__attribute__((noinline)) V4 Make(int n) {\n'
        '  V4 v = {double(n), 1, 2, 3};\n  asm volatile("" : "+x"(v));\n  return v;\n}\n'
        'extern "C" __attribute__((noinline)) int Shape(int n) {\n'
        '  V4 a = Make(n), b = a * a, c = b + a;\n  int k = Callee(n);\n'
        '  V4 d = a + b + c;\n  return k + 6 + int(d[0] > 1e9);\n}', ["-mavx"], None,
        # clang clears the upper halves between the pops and the return.
        {"clang": "are no epilogue that Windows' unwinder recognises"}),
    "endbr64 at the start": (
        LEAF + 'extern "C" __attribute__((noinline)) int Shape(int n) {\n'
        '  return Callee(n) + Callee(n + 1) + 1;\n}', ["-fcf-protection"], None, None),
    "nops at the entry": (
        LEAF + 'extern "C" __attribute__((noinline)) int Shape(int n) {\n'
        '  return Callee(n) + Callee(n + 1) + 1;\n}', ["-fpatchable-function-entry=5"], None,
        None),
    "a hook prologue": (
        LEAF + 'extern "C" __attribute__((noinline, ms_hook_prologue)) int Shape(int n) {\n'
        '  return Callee(n) + Callee(n + 1) + 1;\n}', [], ["gcc"], None),
    "the stack probe through a register": (
        LEAF + 'extern "C" __attribute__((noinline)) int Shape(int n) {\n'
        '  volatile char b[9000];\n  b[n] = char(Callee(n));\n  return b[n] + 6;\n}',
        ["-mcmodel=large"], ["clang"], None),
    "pushes and pops in balance in a framed body": (
        LEAF + 'extern "C" __attribute__((noinline)) int Shape(int n) {\n'
        '  char *p = static_cast<char *>(__builtin_alloca(n + 16));\n'
        '  asm volatile("" : : "r"(p) : "memory");\n'
        '  unsigned long long x = n, y = 0;\n'
        '  asm volatile("pushf\\n\\tpop %0" : "=r"(y));\n'
        '  asm volatile("push (%1)\\n\\tpop (%0)" : : "r"(&y), "r"(&x) : "memory");\n'
        '  p[0] = char(y);\n  return Callee(p[0]) + 6;\n}', [], None, None),
    "a long jump": (
        LEAF + 'static void *Buffer[5];\n'
        '__attribute__((noinline)) static void Jump() { __builtin_longjmp(Buffer, 1); }\n'
        'extern "C" __attribute__((noinline)) int Shape(int n) {\n'
        '  if (__builtin_setjmp(Buffer))\n    return Callee(9);\n'
        '  Jump();\n  return 0;\n}', [], None, None),
    "a computed goto": (
        LEAF + 'extern "C" __attribute__((noinline)) int Shape(int n) {\n'
        '  static void *const Labels[] = {&&a, &&b, &&c, &&d};\n'
        '  int r = 0;\n  goto *Labels[n & 3];\n'
        'a:\n  r = Callee(1);\n  goto e;\n'
        'b:\n  r = Callee(2);\n  goto e;\n'
        'c:\n  r = Callee(n) + 1;\n  goto e;\n'
        'd:\n  r = Callee(n) + 1;\n'
        'e:\n  return r + 5;\n}', [], None, None),
    "a switch through a table": (
        LEAF + 'extern "C" __attribute__((noinline)) int Shape(int n) {\n'
        '  switch (n) {\n  case 0: return Callee(7);\n  case 1: return 11;\n'
        '  case 2: return Callee(n) * 5;\n  case 3: return Callee(n + 5) + 1;\n'
        '  case 4: return 17;\n  case 5: return Callee(n + 9);\n  case 6: return 29;\n'
        '  default: return 0;\n  }\n}', [], None, None),
    "an unlikely path apart": (
        LEAF + 'extern "C" __attribute__((noinline, cold)) int Slow(int x) {\n'
        '  asm volatile("");\n  return x * 2;\n}\n'
        'extern "C" __attribute__((noinline, noreturn, cold)) void Fail(int) {\n'
        '  for (;;) asm volatile("");\n}\n'
        'extern "C" __attribute__((noinline)) int Shape(int n) {\n'
        '  long s = 0;\n'
        '  for (int i = 0; i < n; ++i) {\n'
        '    if (__builtin_expect(i == 100, 0))\n      Fail(i);\n'
        '    if (__builtin_expect(i == 1, 0))\n      s += Slow(i + int(s)) + Callee(i);\n'
        '    s += Callee(i);\n  }\n'
        '  return int(s) - 2;\n}', [], None, None),
    "tail calls": (
        LEAF + 'extern "C" __attribute__((noinline)) int Twice(int (*f)(int), int x) {\n'
        '  return f(f(x));\n}\n'
        'extern "C" __attribute__((noinline)) int Shape(int n) {\n'
        '  if (n > 100)\n    return Callee(n);\n  return Twice(Callee, n + 4) + 1;\n}', [],
        None, None),
    "a variable-length array": (
        LEAF + 'extern "C" __attribute__((noinline)) int Shape(int n) {\n'
        '  volatile char big[n * 3000];\n  big[n] = char(Callee(n));\n'
        '  return big[n] + 6;\n}', [], None, None),
    "an early return before the frame": (
        LEAF + 'extern "C" __attribute__((noinline)) int Shape(int n) {\n'
        '  if (n != 3)\n    return 0;\n'
        '  int a = Callee(n), b = Callee(a), c = Callee(b);\n  return a + b + c - 5;\n}',
        [], None, None),
    "many kept registers": (
        LEAF + 'extern "C" __attribute__((noinline)) int Shape(int n) {\n'
        '  int a = Callee(n), b = Callee(a), c = Callee(b), d = Callee(c), e = Callee(d);\n'
        '  int f = Callee(e), g = Callee(f), h = Callee(g), i = Callee(h);\n'
        '  double x = a * 0.5, y = b * 0.25, z = c * 0.125;\n'
        '  int j = Callee(i);\n'
        '  return j - a - b - c - d + e - f + g - h + i + int(x + y + z) + 5;\n}', [], None,
        None),
    "variable arguments": (
        '#include <stdarg.h>\n'
        'extern "C" __attribute__((noinline)) int Sum(int count, ...) {\n'
        '  va_list ap;\n  va_start(ap, count);\n  int s = 0;\n'
        '  for (int i = 0; i < count; ++i)\n    s += va_arg(ap, int);\n'
        '  va_end(ap);\n  return s;\n}\n'
        'extern "C" __attribute__((noinline)) int Shape(int n) {\n'
        '  return Sum(4, n, n, n, 1);\n}', [], None, None),
    "codes ahead of their instructions": (
        ASM.format(body="""  .seh_proc Shape
Shape:
  .seh_pushreg %rbp
  .seh_setframe %rbp,0
  .seh_stackalloc 32
  .seh_endprologue
  push %rbp
  mov %rsp,%rbp
  sub $32,%rsp
  lea 1(%rcx,%rcx,2),%eax
  add $32,%rsp
  pop %rbp
  ret
  .seh_endproc"""), [], None,
        "at +0x0 ('pushq %rbp', its first instruction), in its body, the unwinder misreads"),
    "a call that returns to a jump into a part apart": (
        ASM.format(body="""  .seh_proc Shape
Shape:
  push %rbx
  .seh_pushreg %rbx
  sub $32,%rsp
  .seh_stackalloc 32
  .seh_endprologue
  mov %ecx,%ebx
  call ShapeLeaf
  jmp Shape.cold
  .seh_endproc
  .def Shape.cold; .scl 3; .type 32; .endef
  .seh_proc Shape.cold
Shape.cold:
  .seh_pushreg %rbx
  .seh_stackalloc 32
  .seh_endprologue
  lea 1(%rbx,%rbx,2),%eax
  add $32,%rsp
  pop %rbx
  ret
  .seh_endproc
  .def ShapeLeaf; .scl 3; .type 32; .endef
ShapeLeaf:
  ret"""), [], None,
        "in an epilogue, the unwinder misreads the frame: it takes the return address from "
        "RSP+0x0, where it lies at RSP+0x28"),
    "RSP moved by xchg without a frame register": (
        ASM.format(body="""  .seh_proc Shape
Shape:
  sub $40,%rsp
  .seh_stackalloc 40
  .seh_endprologue
  lea -64(%rsp),%rax
  xchg %rsp,%rax
  lea 1(%rcx,%rcx,2),%ecx
  xchg %rsp,%rax
  mov %ecx,%eax
  add $40,%rsp
  ret
  .seh_endproc"""), [], None,
        "RSP has been moved by an instruction that the unwind information does not describe"),
    # AVX-512 instructions that Debian's capstone 4 does not decode (GCC's -march=native on such a
    # processor), on a path that Shape(3) does not take: objdump decodes them, and the register
    # each names last is taken as written.
    "AVX-512 that the decoder does not know": (
        ASM.format(body="""  .seh_proc Shape
Shape:
  push %rbx
  .seh_pushreg %rbx
  .seh_endprologue
  mov %ecx,%ebx
  test %ecx,%ecx
  jns 1f
  vextracti32x8 $1,%zmm0,%ymm0
  vextracti32x8 $1,%zmm1,%ymm2{%k1}{z}
1:
  lea 1(%rbx,%rbx,2),%eax
  pop %rbx
  ret
  .seh_endproc"""), [], None, None),
    "a kept register written by AVX-512 that the decoder does not know": (
        ASM.format(body="""  .seh_proc Shape
Shape:
  push %rbx
  .seh_pushreg %rbx
  .seh_endprologue
  mov %ecx,%ebx
  test %ecx,%ecx
  jns 1f
  vextracti32x8 $1,%zmm0,%ymm6
1:
  lea 1(%rbx,%rbx,2),%eax
  pop %rbx
  ret
  .seh_endproc"""), [], None, "%xmm6"),
}

# The frame pointer on and off, as a program's own flags set it.
FRAME_POINTER = {"on": ["-fno-omit-frame-pointer"], "off": ["-fomit-frame-pointer"]}
# What every shape is compiled with: freestanding, the unwind tables Windows needs.
COMMON = ["-ffreestanding", "-fno-exceptions", "-fno-rtti", "-fasynchronous-unwind-tables",
          "-fno-stack-protector"]
LINK_FLAGS = ["-nostdlib", "-nostartfiles", "-Wl,-e,mainCRTStartup", "-Wl,--subsystem,console",
              "-s"]
LIBS = ["-lkernel32", "-lgcc"]


def compilers():
    """{name: compiler command} of the x86-64 compilers installed; clang's takes the mingw
    sysroot and GCC's libraries, as the clang toolchain files do."""
    gxx = shutil.which(TRIPLE + "-g++-posix") or shutil.which(TRIPLE + "-g++")
    clang = shutil.which("clang++-14") if shutil.which("ld.lld") else None
    found = {"gcc": [gxx]} if gxx else {}
    if gxx and clang:
        libgcc = subprocess.run([gxx, "-print-libgcc-file-name"],
                                capture_output=True, text=True, check=True).stdout.strip()
        gcc_dir = os.path.dirname(libgcc)
        found["clang"] = [clang, "--target=" + TRIPLE, "-fuse-ld=lld", "--sysroot=/usr/" + TRIPLE,
                          "-B" + gcc_dir, "-L" + gcc_dir]
    return found


def verdict(shape, compiler):
    """What the check says of a shape built by compiler: None (sound) or words of its refusal."""
    said = SHAPES[shape][3]
    return said.get(compiler) if isinstance(said, dict) else said


def applies(shape, compiler):
    only = SHAPES[shape][2]
    return only is None or compiler in only


PROBE = os.path.join(ROOT, "src", "runtime", "arch", "x86_64", "stackprobe.cpp")


def probe(cxx, work, tag):
    """The runtime's stack probe, which has unwind information (libgcc's has none), compiled by
    cxx into work: the object's path."""
    obj = os.path.join(work, tag + "_probe.o")
    subprocess.run(cxx + COMMON + ["-Os", "-c", PROBE, "-o", obj], check=True,
                   capture_output=True)
    return obj


def build(cxx, shape, flags, work, tag, link_flags=(), objects=()):
    """Compiles and links a shape through the link helper (which runs the unwind check):
    (compile result, link result, program path). A failed compile leaves no link (None)."""
    source, extra = SHAPES[shape][0], SHAPES[shape][1]
    path = os.path.join(work, tag + ".cpp")
    with open(path, "w") as f:
        f.write(ENTRY + source + "\n")
    exe = os.path.join(work, tag + ".exe")
    compiled = subprocess.run(cxx + COMMON + extra + list(flags) + ["-c", path, "-o",
                                                                    exe[:-4] + ".o"],
                              capture_output=True, text=True)
    if compiled.returncode:
        return compiled, None, exe
    linked = subprocess.run(["bash", LINK] + cxx + list(flags) + [exe[:-4] + ".o", *objects,
                                                                  "-o", exe] +
                            LINK_FLAGS + list(link_flags) + LIBS, capture_output=True, text=True)
    return compiled, linked, exe
