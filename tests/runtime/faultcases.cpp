// A program on the runtime whose body raises one processor or OS fault, named by its command line.
#include <windows.h>

#include "caseprogram.h"
#include "fpuexcept.h"
#include "rterror.h"
#include "startup.h"
#include "textrec.h"

using namespace rtl;
using namespace rtltest;

// The faulting instructions, each under a label that the error procedure compares with the address
// of the error.
extern const char DivideAt[] asm("faultcases_divide");
extern const char NullWriteAt[] asm("faultcases_nullwrite");
extern const char IllegalAt[] asm("faultcases_illegal");
extern const char PrivilegedAt[] asm("faultcases_privileged");
extern const char FloatStoreAt[] asm("faultcases_fstore");
extern const char FloatWaitAt[] asm("faultcases_fwait");
extern const char SseDivideAt[] asm("faultcases_ssedivide");
extern const char BreakpointAt[] asm("faultcases_breakpoint");
extern const char ReportWriteAt[] asm("faultcases_reportwrite");
extern const char StackProbe[] asm(RTL_STACK_PROBE);

namespace {

// The slot, in words from a routine's frame, that holds the frame register of its caller: the link
// at [EBP] on i386; on x86-64 the saved RBP, which both compilers push first, below the return
// address.
constexpr int SavedFrameRegisterSlot = sizeof(void *) == 8 ? -1 : 0;

// Eight hex digits, for the FPU's registers.
void SayHex(const unsigned char *label, uint32_t value) {
  ShortString hex;
  hex[0] = 8;
  for (int i = 8; i >= 1; --i, value >>= 4)
    hex[i] = "0123456789ABCDEF"[value & 0xF];
  WriteString(0, Out(), label);
  WriteString(0, Out(), hex);
  WriteLnEnd(Out());
}

// The defined fields of the x87 control word; the reserved bits (6 reads back as 1) are left out.
uint16_t ControlWord() {
  uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw & 0x1F3F;
}

uint32_t Mxcsr() {
  uint32_t value;
  asm volatile("stmxcsr %0" : "=m"(value));
  return value;
}

uint16_t StatusWord() {
  uint16_t sw;
  asm volatile("fnstsw %0" : "=m"(sw));
  return sw;
}

// What the report must show, as the program finds it itself. The faulting instruction lies in
// [g_faultFrom, g_faultTo) (null when outside the program); g_faultFrame is its routine's frame (null
// when not known). The frame lines: the return into the routine that called the code that faulted
// (null when the faulting routine is the program's own), into the faulting routine's caller, into
// start-up.
const char *g_faultFrom, *g_faultTo;
FramePointer g_faultFrame;
const void *g_callReturn, *g_faultReturn, *g_bodyReturn;
// After a recursion's repeated lines, the return into the routine that started it (null elsewhere).
const void *g_outerReturn;

// The fault is expected at one instruction of the routine whose frame and return address are given.
void ExpectFault(const char *at, FramePointer frame, const void *ret) {
  g_faultFrom = at;
  g_faultTo = at + 1;
  g_faultFrame = frame;
  g_faultReturn = ret;
}

bool InProgram(const void *addr) {
  const char *base = reinterpret_cast<const char *>(GetModuleHandleW(nullptr));
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  const char *p = static_cast<const char *>(addr);
  return p >= base && p < base + nt->OptionalHeader.SizeOfImage;
}

// Whether the error lies where it is expected.
void SayAt(CodePointer addr) {
  const char *at = static_cast<const char *>(addr);
  if (g_faultFrom)
    Say(at >= g_faultFrom && at < g_faultTo ? ShortStr("at the faulting instruction").Ptr()
                                            : ShortStr("elsewhere").Ptr());
  else
    Say(InProgram(addr) ? ShortStr("in the program").Ptr() : ShortStr("outside the program").Ptr());
}

// The expected place of the error and its frame lines, one line each.
void SayPlace(CodePointer addr, FramePointer frame) {
  SayAt(addr);
  if (g_faultFrame)
    Say(frame == g_faultFrame ? ShortStr("in the faulting frame").Ptr()
                              : ShortStr("in another frame").Ptr());
  WriteString(0, Out(), ShortStr("frames").Ptr());
  const void *const lines[] = {g_callReturn, g_faultReturn, g_outerReturn, g_bodyReturn};
  for (const void *line : lines) {
    if (!line)
      continue;
    ShortString hex;
    HexStr(reinterpret_cast<uintptr_t>(line), hex);
    WriteString(0, Out(), ShortStr(" $").Ptr());
    WriteString(0, Out(), hex);
  }
  WriteLnEnd(Out());
}

// The error procedure: shows what the error routine receives and the FPU as it finds it.
void ShowFault(int32_t number, CodePointer addr, FramePointer frame) {
  SayNumber(ShortStr("error ").Ptr(), static_cast<uint32_t>(number));
  SayNumber(ShortStr("pending ").Ptr(), PendingFaultTable().Level);
  SayHex(ShortStr("cw ").Ptr(), ControlWord());
  SayNumber(ShortStr("fpu top ").Ptr(), (StatusWord() >> 11) & 7);
  if (has_sse_support)
    SayHex(ShortStr("mxcsr ").Ptr(), Mxcsr());
  SayPlace(addr, frame);
}

// The error procedure of a fault in the report: the first error with its place, then the number of
// each later one, and its place where a later fault is expected at an instruction of the program.
void ShowEachError(int32_t number, CodePointer addr, FramePointer frame) {
  static bool first = true;
  SayNumber(ShortStr("error ").Ptr(), static_cast<uint32_t>(number));
  if (first)
    SayPlace(addr, frame);
  else if (g_faultFrom)
    SayAt(addr);
  first = false;
  g_faultFrom = nullptr;
}

// Leaves the FPU in a state that a reset would change: rounding toward zero (the exception masks
// stay as start-up set them) and one value on the register stack; with SSE rounding toward zero too.
void DirtyTheFpu() {
  uint16_t cw = ControlWord() | 0x0C00;
  asm volatile("fldcw %0\n\t"
               "fld1"
               :
               : "m"(cw));
  uint32_t mxcsr = Mxcsr() | 0x6000;
  if (has_sse_support)
    asm volatile("ldmxcsr %0" : : "m"(mxcsr));
}

// Each fault routine records the faulting instruction, its own frame and its return address, then
// faults there.
__attribute__((noinline)) void DivideByZero() {
  ExpectFault(DivideAt, RTL_OWN_FRAME(), __builtin_return_address(0));
  asm volatile("xorl %%ecx, %%ecx\n\t"
               "movl $1, %%eax\n\t"
               "xorl %%edx, %%edx\n"
               "faultcases_divide:\n\t"
               "divl %%ecx"
               :
               :
               : "eax", "ecx", "edx", "cc");
}

__attribute__((noinline)) void WriteThroughNull() {
  ExpectFault(NullWriteAt, RTL_OWN_FRAME(), __builtin_return_address(0));
  asm volatile("faultcases_nullwrite:\n\t"
               "movl %0, (%1)"
               :
               : "r"(0), "r"(static_cast<int *>(nullptr))
               : "memory");
}

__attribute__((noinline)) void IllegalInstruction() {
  ExpectFault(IllegalAt, RTL_OWN_FRAME(), __builtin_return_address(0));
  asm volatile("faultcases_illegal:\n\t"
               "ud2");
}

__attribute__((noinline)) void PrivilegedInstruction() {
  ExpectFault(PrivilegedAt, RTL_OWN_FRAME(), __builtin_return_address(0));
  asm volatile("faultcases_privileged:\n\t"
               "hlt");
}

__attribute__((noinline)) void Breakpoint() {
  ExpectFault(BreakpointAt, RTL_OWN_FRAME(), __builtin_return_address(0));
  asm volatile("faultcases_breakpoint:\n\t"
               "int3");
}

// Code outside the program is called twice from one call site: first a routine that records the
// call's return address and puts the real target in its place, then the target.
volatile int g_rounds = 2;

void (*volatile g_callee)();
void RecordCallReturn() {
  g_callReturn = __builtin_return_address(0);
  g_callee = reinterpret_cast<void (*)()>(0xFFFF0000);
}

__attribute__((noinline)) void CallUnmapped() {
  g_faultFrom = reinterpret_cast<const char *>(0xFFFF0000); // no code is there
  g_faultTo = reinterpret_cast<const char *>(0xFFFF0001);
  g_faultReturn = __builtin_return_address(0);
  g_callee = RecordCallReturn;
  for (int i = 0; i < g_rounds; ++i)
    g_callee();
}

decltype(&RaiseException) volatile g_raise;
void WINAPI RecordRaiseReturn(DWORD, DWORD, DWORD, const ULONG_PTR *) {
  g_callReturn = __builtin_return_address(0);
  g_raise = RaiseException;
}

__attribute__((noinline)) void RaiseSoftwareException() {
  g_faultReturn = __builtin_return_address(0);
  g_raise = RecordRaiseReturn;
  for (int i = 0; i < g_rounds; ++i)
    g_raise(0xE0000001, 0, 0, nullptr);
}

volatile double g_zero = 0.0, g_one = 1.0, g_three = 3.0, g_big = 1e308, g_tiny = 1e-300;
volatile double g_result;

// Divides on the x87 and stores the quotient as a double. An x87 exception is reported at the next
// waiting instruction after the one that caused it: the store for a division that fails, the FWAIT
// for a quotient that does not fit the double.
__attribute__((noinline)) void X87Divide(double dividend, double divisor, const char *faultAt) {
  ExpectFault(faultAt, RTL_OWN_FRAME(), __builtin_return_address(0));
  asm volatile("fldl %1\n\t"
               "fdivl %2\n"
               "faultcases_fstore:\n\t"
               "fstpl %0\n"
               "faultcases_fwait:\n\t"
               "fwait"
               : "=m"(g_result)
               : "m"(dividend), "m"(divisor));
}

// Divides g_dividend by g_divisor in SSE, which reports an exception at the instruction that causes
// it. (The i386 build emits no SSE code of its own; this routine may use SSE registers, and takes no
// arguments, whose convention would differ from its callers'.)
volatile double g_dividend, g_divisor;
__attribute__((noinline, target("sse2"))) void SseDivide() {
  ExpectFault(SseDivideAt, RTL_OWN_FRAME(), __builtin_return_address(0));
  asm volatile("movsd %1, %%xmm0\n"
               "faultcases_ssedivide:\n\t"
               "divsd %2, %%xmm0\n\t"
               "movsd %%xmm0, %0"
               : "=m"(g_result)
               : "m"(g_dividend), "m"(g_divisor)
               : "xmm0");
}

// The same underflow and inexact quotient in SSE.
__attribute__((noinline, target("sse2"))) void SseQuiet() {
  asm volatile("movsd %1, %%xmm0\n\tmulsd %1, %%xmm0\n\t"
               "movsd %2, %%xmm0\n\tdivsd %3, %%xmm0\n\t"
               "movsd %%xmm0, %0"
               : "=m"(g_result)
               : "m"(g_tiny), "m"(g_one), "m"(g_three)
               : "xmm0");
}

// An underflow and an inexact quotient: both masked, so they only leave their flags, on the x87 and,
// with SSE, in MXCSR.
void QuietFloat() {
  double tiny = g_tiny, one = g_one, three = g_three;
  asm volatile("fnclex\n\t"
               "fldl %1\n\tfmull %1\n\tfstpl %0\n\t"
               "fldl %2\n\tfdivl %3\n\tfstpl %0\n\t"
               "fwait"
               : "=m"(g_result)
               : "m"(tiny), "m"(one), "m"(three));
  SayHex(ShortStr("exception flags ").Ptr(), StatusWord() & 0x3F);
  if (has_sse_support) {
    SseQuiet();
    SayHex(ShortStr("sse exception flags ").Ptr(), Mxcsr() & 0x3F);
  }
  Say(ShortStr("no trap").Ptr());
}

// Recurses until the stack is gone; the fault lies before the recursive call, whose return address
// fills every frame line the report writes.
__attribute__((noinline)) void Overflow(uint32_t depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth == 1) {
    g_faultFrom = reinterpret_cast<const char *>(&Overflow);
    g_faultTo = static_cast<const char *>(__builtin_return_address(0));
    g_faultReturn = g_faultTo;
    g_bodyReturn = nullptr;
  }
  if (depth < 0x7FFFFFFF)
    Overflow(depth + 1);
  asm volatile("" : : "r"(pad[0])); // keeps the call from becoming a jump
}

// The return address of the call to the stack probe in a routine's prologue: among its first bytes,
// the call (E8 and a 32-bit displacement) whose target is the probe; null if there is none.
const void *ProbeCallReturn(const void *routine) {
  for (const char *p = static_cast<const char *>(routine), *end = p + 32; p < end; ++p) {
    int32_t displacement;
    __builtin_memcpy(&displacement, p + 1, sizeof displacement);
    if (*p == '\xE8' && p + 5 + displacement == StackProbe)
      return p + 5;
  }
  return nullptr;
}

// A frame larger than a page, whose prologue calls the stack probe with the arguments in registers
// (all three on i386 too, there EAX holding the first, which the probe takes for its size). The
// recursion runs until the stack is gone, which the probe finds: the fault lies in the probe, and
// the report has the line of its call, then every return of the recursion. The arguments must come
// through each probe unchanged.
RTL_REGS __attribute__((noinline)) void BigOverflow(uint32_t depth, uint32_t twice,
                                                    uint32_t thrice) {
  char pad[8 * 4096];
  asm volatile("" : : "r"(pad) : "memory"); // the array is in use: the frame keeps its size
  if (twice != 2 * depth || thrice != 3 * depth) {
    Say(ShortStr("an argument changed").Ptr());
    Halt(98);
  }
  if (depth == 0) {
    g_faultFrom = StackProbe; // its code is shorter than 64 bytes
    g_faultTo = StackProbe + 64;
    g_callReturn = ProbeCallReturn(reinterpret_cast<const void *>(&BigOverflow));
    g_outerReturn = __builtin_return_address(0);
  } else if (depth == 1) {
    g_faultReturn = __builtin_return_address(0);
  }
  if (depth < 0x7FFFFFFF)
    BigOverflow(depth + 1, twice + 2, thrice + 3);
  asm volatile("" : : "r"(pad) : "memory");
}

// Allocates `size` bytes on the stack (with the stack probe's call), fills them and adds them up;
// the arguments, a local and the way back must come through it. 0xFFFFFFFF when they did not.
RTL_REGS __attribute__((noinline)) uint32_t SumOnStack(uint32_t size, uint32_t seed,
                                                       uint32_t thrice) {
  volatile uint32_t local = seed;
  auto *area = static_cast<volatile unsigned char *>(__builtin_alloca(size));
  for (uint32_t i = 0; i < size; ++i)
    area[i] = static_cast<unsigned char>(seed + i);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < size; ++i)
    sum += area[i];
  return local == seed && thrice == 3 * seed ? sum : 0xFFFFFFFF;
}

// Areas allocated on the stack, of sizes below, at and above a page, each used whole.
void AllocateOnStack() {
  static const uint32_t sizes[] = {0, 4, 8, 12, 16, 100, 4092, 4096, 4100, 3 * 4096 + 20, 65536};
  for (uint32_t size : sizes) {
    uint32_t seed = size + 7, expected = 0;
    for (uint32_t i = 0; i < size; ++i)
      expected += static_cast<unsigned char>(seed + i);
    if (SumOnStack(size, seed, 3 * seed) != expected) {
      SayNumber(ShortStr("lost the stack area of ").Ptr(), size);
      Halt(97);
    }
  }
  Say(ShortStr("stack areas kept").Ptr());
}

// Raises like IOCheck: the error is placed at this routine's caller.
__attribute__((noinline)) void RaiseNumber(int32_t number) {
  g_faultFrom = static_cast<const char *>(__builtin_return_address(0));
  g_faultTo = g_faultFrom + 1;
  HandleErrorFrame(number, RTL_OWN_FRAME());
}

// Replaces this routine's saved copy of its caller's frame register by an address that cannot be
// read, then raises: the report's frame dump writes this frame's line, and faults on the way to the
// next, by the damaged link (i386) or by unwinding the caller with the damaged RBP (x86-64). The
// error procedure sees that second fault, and the first error stays the program's.
__attribute__((noinline)) void RaiseInDamagedChain() {
  g_faultReturn = __builtin_return_address(0);
  static_cast<FramePointer *>(RTL_OWN_FRAME())[SavedFrameRegisterSlot] =
      reinterpret_cast<FramePointer>(0xFFFFF000);
  RaiseNumber(104);
  asm volatile("");
}

// On x86-64 the OS reaches the top-level filter only by unwinding the faulting thread's stack, which
// a damaged chain stops. A vectored handler, which the OS calls before it unwinds anything, hands the
// faults of that case to the runtime's filter.
LONG WINAPI ToTheFilter(EXCEPTION_POINTERS *ep) { return syswin32_i386_exception_handler(ep); }

// Writes the report's lines as the runtime does, but faults at the third, the return into start-up:
// that fault happens in the report of a fault, whose landing routine is on the stack between the
// report and the faulting routine. The OS unwinds through it to dispatch the second fault, and the
// dump, to find the faulting routine's caller before that line.
int g_backtraceLines;
void FaultingBacktraceStr(CodePointer addr, ShortString &result) {
  if (++g_backtraceLines == 3) {
    g_faultFrom = ReportWriteAt;
    g_faultTo = ReportWriteAt + 1;
    asm volatile("faultcases_reportwrite:\n\t"
                 "movl %0, (%1)"
                 :
                 : "r"(0), "r"(static_cast<int *>(nullptr))
                 : "memory");
  }
  SysBacktraceStr(addr, result);
}

void ShowFpuState() {
  SayHex(ShortStr("cw ").Ptr(), ControlWord());
  if (has_sse_support)
    SayHex(ShortStr("mxcsr ").Ptr(), Mxcsr());
  else
    Say(ShortStr("no sse").Ptr());
}

} // namespace

void ProgramMain() {
  InitializeUnits();
  g_bodyReturn = __builtin_return_address(0);
  if (Is("fpustate")) {
    ShowFpuState();
    do_exit();
  }
  if (Is("quietfloat")) {
    QuietFloat();
    do_exit();
  }
  if (Is("alloca")) {
    AllocateOnStack();
    do_exit();
  }
  ErrorProc = ShowEachError;
  if (Is("dumpfault")) {
    AddVectoredExceptionHandler(1, ToTheFilter);
    RaiseInDamagedChain();
  }
  if (Is("reportfault")) {
    BackTraceStrFunc = FaultingBacktraceStr;
    WriteThroughNull();
  }
  ErrorProc = ShowFault;
  DirtyTheFpu();
  if (Is("intdiv"))
    DivideByZero();
  else if (Is("fdivzero"))
    X87Divide(g_one, g_zero, FloatStoreAt);
  else if (Is("foverflow"))
    X87Divide(g_big, g_tiny, FloatWaitAt); // 1e608 does not fit a double
  else if (Is("finvalid"))
    X87Divide(g_zero, g_zero, FloatStoreAt);
  else if (Is("ssedivzero")) {
    g_dividend = g_one;
    g_divisor = g_zero;
    SseDivide();
  } else if (Is("sseoverflow")) {
    g_dividend = g_big;
    g_divisor = g_tiny;
    SseDivide();
  } else if (Is("sseinvalid")) {
    g_dividend = g_zero;
    g_divisor = g_zero;
    SseDivide();
  } else if (Is("nullwrite"))
    WriteThroughNull();
  else if (Is("unmapped"))
    CallUnmapped();
  else if (Is("illegal"))
    IllegalInstruction();
  else if (Is("privileged"))
    PrivilegedInstruction();
  else if (Is("stackoverflow"))
    Overflow(0);
  else if (Is("bigoverflow"))
    BigOverflow(0, 0, 0);
  else if (Is("raise"))
    RaiseSoftwareException();
  else if (Is("breakpoint"))
    Breakpoint();
  Say(ShortStr("no fault").Ptr());
  Halt(99);
}
