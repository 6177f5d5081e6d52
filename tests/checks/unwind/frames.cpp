// A correct x86-64 program with frames of each kind the unwind check reads; it is linked, not run.
#include <windows.h>

extern "C" __attribute__((noreturn)) void Land(int code);
extern "C" void CheckStatus(int status);
extern "C" long Realigned(long x);
extern "C" long Left(long x);
extern "C" long SavedByMove(long x);
extern "C" long Chained(long x);
extern "C" long TailOut(long x);
extern "C" long Split(long x);
extern "C" int ShortAlloc(int x);

// A leaf: GCC gives it no frame, clang a frame of RBP alone.
__attribute__((noinline)) int Leaf(int x) { return x * 3 + 1; }

// Several registers saved, RBP set after them at an offset into the frame.
__attribute__((noinline)) long Saver(long a, long b, long c) {
  long r = 0;
  for (long i = 0; i < a; ++i)
    r += Leaf(int(i * b + c)) * (i ^ c) + Leaf(int(r));
  return r + a * b * c;
}

// Values kept in XMM6 and up across calls: their saves are part of the prologue.
extern "C" __attribute__((noinline)) double Vector(double a, double b) {
  double x = a * b, y = a + b, z = a - b, w = a / b;
  double t = Leaf(int(x));
  return x * y + z * w + t * x + Leaf(int(y)) * z * w;
}

// A call that does not return, last in its routine; cold, so that a call of it is an unlikely path.
extern "C" __attribute__((noinline, noreturn, cold)) void Fail(int code) { Land(code + 1); }

// A path that GCC (-O2) moves to a part apart, Unlikely.cold, which runs in the routine's frame.
extern "C" __attribute__((noinline)) long Unlikely(const long *p, long n) {
  long s = 0;
  for (long i = 0; i < n; ++i) {
    if (__builtin_expect(p[i] < 0, 0))
      Fail(int(p[i] + s));
    s += p[i] * 3;
  }
  return s;
}

// A jump through a table of the routine's own labels.
__attribute__((noinline)) int Table(int n) {
  switch (n) {
  case 0:
    return Leaf(7);
  case 1:
    return 11;
  case 2:
    return Leaf(n) * 5;
  case 3:
    return 17;
  case 4:
    return Leaf(n + 9);
  case 5:
    return 23;
  case 6:
    return 29;
  default:
    return 0;
  }
}

// A jump through a table whose last block ends in a call that does not return: clang puts a trap
// (int3) after the call and the table straight after it.
__attribute__((noinline)) int TableLanding(int n) {
  switch (n) {
  case 0:
    return Leaf(3);
  case 1:
    return 13;
  case 2:
    return Leaf(n) * 7;
  case 3:
    return 19;
  case 4:
    return Leaf(n + 5);
  default:
    Land(n);
  }
}

#ifdef STACK_PROBE
// Frames that call the stack probe, libgcc's ___chkstk_ms: one over a page, which probes in its
// prologue, and one whose size the body changes, which RBP holds.
__attribute__((noinline)) int Large(int n) {
  volatile char buf[9000];
  for (int i = 0; i < n; ++i)
    buf[i] = char(i);
  return buf[n / 2] + Leaf(n);
}

__attribute__((noinline)) int Dynamic(int n) {
  char *p = static_cast<char *>(__builtin_alloca(n));
  for (int i = 0; i < n; ++i)
    p[i] = char(i);
  return Leaf(p[n - 1]);
}
#endif

// Routines written in assembly, with their unwind directives: a check with no prologue that
// returns or jumps on; a landing routine that realigns the stack under its frame and calls on;
// returns through the frame register (mov and leave); registers saved by moves; 8 bytes
// allocated by a push and freed by a pop, as clang does without a frame pointer; a tail call
// through memory with REX.W; a routine with a part apart whose codes describe the same frame by a
// save (as prebuilt -O2 code has them); a routine in two parts, the second's unwind information
// chained to the first's, written out by hand (version 1; the first part's prologue is 5 bytes with
// 2 codes, alloc 32 at 5 and push %rbx at 1).
asm(R"(
  .text
  .globl CheckStatus
  .def CheckStatus; .scl 2; .type 32; .endef
  .seh_proc CheckStatus
CheckStatus:
  .seh_endprologue
  test %ecx,%ecx
  jne 1f
  ret
1:
  jmp Fail
  .seh_endproc

  .globl Land
  .def Land; .scl 2; .type 32; .endef
  .seh_proc Land
Land:
  push %rbp
  .seh_pushreg %rbp
  mov %rsp,%rbp
  .seh_setframe %rbp,0
  .seh_endprologue
  and $-16,%rsp
  sub $32,%rsp
  call ExitProcess
  int3
  .seh_endproc

  .globl Realigned
  .def Realigned; .scl 2; .type 32; .endef
  .seh_proc Realigned
Realigned:
  push %rbp
  .seh_pushreg %rbp
  push %rbx
  .seh_pushreg %rbx
  sub $40,%rsp
  .seh_stackalloc 40
  lea 32(%rsp),%rbp
  .seh_setframe %rbp,32
  .seh_endprologue
  mov %rcx,%rbx
  and $-32,%rsp
  sub $32,%rsp
  mov %ebx,%ecx
  call _Z4Leafi
  add %rbx,%rax
  lea 8(%rbp),%rsp
  pop %rbx
  pop %rbp
  ret
  .seh_endproc

  .globl Left
  .def Left; .scl 2; .type 32; .endef
  .seh_proc Left
Left:
  push %rbp
  .seh_pushreg %rbp
  mov %rsp,%rbp
  .seh_setframe %rbp,0
  sub $32,%rsp
  .seh_stackalloc 32
  .seh_endprologue
  call _Z4Leafi
  leave
  ret
  .seh_endproc

  .globl SavedByMove
  .def SavedByMove; .scl 2; .type 32; .endef
  .seh_proc SavedByMove
SavedByMove:
  sub $72,%rsp
  .seh_stackalloc 72
  mov %rsi,48(%rsp)
  .seh_savereg %rsi,48
  movaps %xmm6,32(%rsp)
  .seh_savexmm %xmm6,32
  .seh_endprologue
  mov %rcx,%rsi
  call _Z4Leafi
  add %rsi,%rax
  movaps 32(%rsp),%xmm6
  mov 48(%rsp),%rsi
  add $72,%rsp
  ret
  .seh_endproc

  .globl ShortAlloc
  .def ShortAlloc; .scl 2; .type 32; .endef
  .seh_proc ShortAlloc
ShortAlloc:
  push %rax
  .seh_stackalloc 8
  .seh_endprologue
  mov %ecx,4(%rsp)
  mov 4(%rsp),%eax
  pop %rcx
  ret
  .seh_endproc

  .globl TailOut
  .def TailOut; .scl 2; .type 32; .endef
  .seh_proc TailOut
TailOut:
  push %rbx
  .seh_pushreg %rbx
  sub $32,%rsp
  .seh_stackalloc 32
  .seh_endprologue
  call _Z4Leafi
  add $32,%rsp
  pop %rbx
  rex64 jmp *__imp_GetTickCount(%rip)
  .seh_endproc

  .globl Split
  .def Split; .scl 2; .type 32; .endef
  .seh_proc Split
Split:
  push %rbx
  .seh_pushreg %rbx
  sub $32,%rsp
  .seh_stackalloc 32
  .seh_endprologue
  mov %rcx,%rbx
  test %ecx,%ecx
  js Split.cold
  call _Z4Leafi
  add %rbx,%rax
  add $32,%rsp
  pop %rbx
  ret
  .seh_endproc
  .def Split.cold; .scl 3; .type 32; .endef
  .seh_proc Split.cold
Split.cold:
  .seh_stackalloc 40
  .seh_savereg %rbx,32
  .seh_endprologue
  mov %ebx,%ecx
  call Fail
  nop
  .seh_endproc

  .globl Chained
  .def Chained; .scl 2; .type 32; .endef
Chained:
  push %rbx
  sub $32,%rsp
Chained.part:
  mov %rcx,%rbx
  call _Z4Leafi
  add %rbx,%rax
  add $32,%rsp
  pop %rbx
  ret
Chained.end:
  .section .xdata
  .p2align 2
Chained.info:
  .byte 1, 5, 2, 0
  .byte 5, 0x32
  .byte 1, 0x30
Chained.part_info:
  .byte 0x21, 0, 0, 0
  .rva Chained, Chained.part, Chained.info
  .section .pdata
  .rva Chained, Chained.part, Chained.info
  .rva Chained.part, Chained.end, Chained.part_info
  .text
)");

extern "C" void mainCRTStartup() {
  static const long values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  int n = int(GetTickCount() & 7);
  CheckStatus(0);
  long r = Saver(n + 3, n, 5) + long(Vector(n, 3.0)) + Table(n) + TableLanding(n) + Realigned(n) +
           Left(n) + SavedByMove(n) + Chained(n) + ShortAlloc(n) + TailOut(n) + Split(n) +
           Unlikely(values, n);
#ifdef STACK_PROBE
  r += Large(n + 10) + Dynamic(n + 4);
#endif
  if (r == 12345)
    Fail(3);
  ExitProcess(UINT(r) & 0);
}
