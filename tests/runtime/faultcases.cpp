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
extern const char BreakpointAt[] asm("faultcases_breakpoint");

namespace {

void SayHex(const unsigned char *label, uint32_t value) {
  ShortString hex;
  HexStr(value, hex);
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

// Where the fault is expected: the faulting instruction (null when not known) and its routine's frame.
const void *g_faultAt;
FramePointer g_faultFrame;

// The error procedure: shows what the error routine receives and the FPU as it finds it.
void ShowFault(int32_t number, CodePointer addr, FramePointer frame) {
  SayNumber(ShortStr("error ").Ptr(), static_cast<uint32_t>(number));
  SayNumber(ShortStr("pending ").Ptr(), ExceptLevel);
  SayHex(ShortStr("cw ").Ptr(), ControlWord());
  SayNumber(ShortStr("fpu top ").Ptr(), (StatusWord() >> 11) & 7);
  if (has_sse_support)
    SayHex(ShortStr("mxcsr ").Ptr(), Mxcsr());
  if (g_faultAt)
    Say(addr == g_faultAt ? ShortStr("at the faulting instruction").Ptr()
                          : ShortStr("elsewhere").Ptr());
  if (g_faultFrame)
    Say(frame == g_faultFrame ? ShortStr("in the faulting frame").Ptr()
                              : ShortStr("in another frame").Ptr());
}

// Leaves the FPU in a state that a reset would change: rounding toward zero (the exception masks
// stay as start-up set them), one value on the register stack and, with SSE, every SSE exception
// masked.
void DirtyTheFpu() {
  uint16_t cw = ControlWord() | 0x0C00;
  asm volatile("fldcw %0\n\t"
               "fld1"
               :
               : "m"(cw));
  uint32_t mxcsr = 0x1F80;
  if (has_sse_support)
    asm volatile("ldmxcsr %0" : : "m"(mxcsr));
}

// Each fault routine records its own frame and the faulting instruction, then faults there.
__attribute__((noinline)) void DivideByZero() {
  g_faultFrame = __builtin_frame_address(0);
  g_faultAt = DivideAt;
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
  g_faultFrame = __builtin_frame_address(0);
  g_faultAt = NullWriteAt;
  asm volatile("xorl %%eax, %%eax\n"
               "faultcases_nullwrite:\n\t"
               "movl %%eax, (%%eax)"
               :
               :
               : "eax", "memory");
}

__attribute__((noinline)) void IllegalInstruction() {
  g_faultFrame = __builtin_frame_address(0);
  g_faultAt = IllegalAt;
  asm volatile("faultcases_illegal:\n\t"
               "ud2");
}

__attribute__((noinline)) void PrivilegedInstruction() {
  g_faultFrame = __builtin_frame_address(0);
  g_faultAt = PrivilegedAt;
  asm volatile("faultcases_privileged:\n\t"
               "hlt");
}

__attribute__((noinline)) void Breakpoint() {
  g_faultFrame = __builtin_frame_address(0);
  g_faultAt = BreakpointAt;
  asm volatile("faultcases_breakpoint:\n\t"
               "int3");
}

__attribute__((noinline)) void CallUnmapped() {
  g_faultFrame = __builtin_frame_address(0); // the call never reaches a routine of its own
  reinterpret_cast<void (*)()>(0xFFFF0000)();
  asm volatile("");
}

volatile double g_zero = 0.0, g_one = 1.0, g_three = 3.0, g_big = 1e308, g_tiny = 1e-300;
volatile double g_dividend, g_divisor, g_result;

// Divides g_dividend by g_divisor and stores the quotient as a double. An x87 exception is
// reported at the next waiting instruction after the one that caused it: the store for a division
// that fails, the FWAIT for a quotient that does not fit the double.
__attribute__((noinline)) void DivideAndStore() {
  g_faultFrame = __builtin_frame_address(0);
  double dividend = g_dividend, divisor = g_divisor;
  asm volatile("fldl %1\n\t"
               "fdivl %2\n"
               "faultcases_fstore:\n\t"
               "fstpl %0\n"
               "faultcases_fwait:\n\t"
               "fwait"
               : "=m"(g_result)
               : "m"(dividend), "m"(divisor));
}

void FloatDivide(double dividend, double divisor, const char *faultAt) {
  g_faultAt = faultAt;
  g_dividend = dividend;
  g_divisor = divisor;
  DivideAndStore();
}

// An underflow and an inexact quotient: both masked, so they only leave their flags.
void QuietFloat() {
  double tiny = g_tiny, one = g_one, three = g_three;
  asm volatile("fnclex\n\t"
               "fldl %1\n\tfmull %1\n\tfstpl %0\n\t"
               "fldl %2\n\tfdivl %3\n\tfstpl %0\n\t"
               "fwait"
               : "=m"(g_result)
               : "m"(tiny), "m"(one), "m"(three));
  SayHex(ShortStr("exception flags ").Ptr(), StatusWord() & 0x3F);
  Say(ShortStr("no trap").Ptr());
}

__attribute__((noinline)) void Overflow(uint32_t depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth < 0x7FFFFFFF)
    Overflow(depth + 1);
  asm volatile("" : : "r"(pad[0])); // keeps the call from becoming a jump
}

// Raises like IOCheck: the error is placed at this routine's caller.
__attribute__((noinline)) void RaiseNumber(int32_t number) {
  HandleErrorFrame(number, __builtin_frame_address(0));
}

// Replaces this routine's link to its caller by an address that cannot be read but lies above the
// frame, then raises: the report's frame dump writes this frame's line and faults on the next.
__attribute__((noinline)) void RaiseInDamagedChain() {
  FramePointer *frame = static_cast<FramePointer *>(__builtin_frame_address(0));
  frame[0] = reinterpret_cast<FramePointer>(0xFFFFF000);
  RaiseNumber(104);
  asm volatile("");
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
  if (Is("fpustate")) {
    ShowFpuState();
    do_exit();
  }
  if (Is("dumpfault"))
    RaiseInDamagedChain();
  if (Is("quietfloat")) {
    QuietFloat();
    do_exit();
  }
  ErrorProc = ShowFault;
  DirtyTheFpu();
  if (Is("intdiv"))
    DivideByZero();
  else if (Is("fdivzero"))
    FloatDivide(g_one, g_zero, FloatStoreAt);
  else if (Is("foverflow"))
    FloatDivide(g_big, g_tiny, FloatWaitAt); // 1e608 does not fit a double
  else if (Is("finvalid"))
    FloatDivide(g_zero, g_zero, FloatStoreAt);
  else if (Is("nullwrite"))
    WriteThroughNull();
  else if (Is("unmapped"))
    CallUnmapped();
  else if (Is("illegal"))
    IllegalInstruction();
  else if (Is("privileged"))
    PrivilegedInstruction();
  else if (Is("stackoverflow"))
    Overflow(0);
  else if (Is("raise"))
    RaiseException(0xE0000001, 0, 0, nullptr);
  else if (Is("breakpoint"))
    Breakpoint();
  Say(ShortStr("no fault").Ptr());
  Halt(99);
}
