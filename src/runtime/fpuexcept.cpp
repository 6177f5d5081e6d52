// Processor state and OS exception translation: the filter, the pending faults, the landing routine.
#include "fpuexcept.h"

#include <cpuid.h>

namespace rtl {

uint8_t ExceptLevel = 0;
CodePointer ExceptEip[ExceptTableSize] = {};
uint8_t ExceptError[ExceptTableSize] = {};
bool ResetFPU[ExceptTableSize] = {};

uint32_t _SS = 0;

bool sse_check = false;
bool os_supports_sse = false;
bool has_sse_support = false;
uint16_t Default8087CW = 0x1332;
uint32_t MXCSR = 0x1900;

void Install_exception_handlers() { SetUnhandledExceptionFilter(syswin32_i386_exception_handler); }

// Gives Windows its default handling back; no earlier filter is restored.
void Remove_exception_handlers() { SetUnhandledExceptionFilter(nullptr); }

// The run-time error that stands for an exception code, and whether the FPU is reset before it is
// reported. Access violations and illegal instructions are looked at closer by the filter first.
static uint8_t ErrorForCode(DWORD code, bool &reset) {
  reset = true;
  switch (code) {
  case STATUS_ACCESS_VIOLATION:
  case STATUS_ILLEGAL_INSTRUCTION:
    return 216;
  case STATUS_ARRAY_BOUNDS_EXCEEDED:
    reset = false;
    return 201;
  case STATUS_FLOAT_DENORMAL_OPERAND:
  case STATUS_FLOAT_UNDERFLOW:
    return 206;
  case STATUS_FLOAT_DIVIDE_BY_ZERO:
  case STATUS_INTEGER_DIVIDE_BY_ZERO:
    return 200;
  case STATUS_FLOAT_INEXACT_RESULT:
  case STATUS_FLOAT_INVALID_OPERATION:
  case STATUS_FLOAT_STACK_CHECK:
    return 207;
  case STATUS_FLOAT_OVERFLOW:
    return 205;
  case STATUS_INTEGER_OVERFLOW:
    reset = false;
    return 215;
  case STATUS_PRIVILEGED_INSTRUCTION:
    reset = false;
    return 218;
  case STATUS_STACK_OVERFLOW:
    reset = false;
    return 202;
  case STATUS_CONTROL_C_EXIT:
    return 217;
  }
  return (code & 0xC0000000) == 0xC0000000 ? 217 : 255; // error severity, or any other
}

// Lets the thread go on at the context's (possibly changed) Eip; the exception is settled.
static LONG Resume(EXCEPTION_RECORD &record) {
  record.ExceptionCode = 0;
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Reads ExceptionCode, SegSs and Eip only; writes ExceptionCode and Eip only when it resumes.
LONG WINAPI syswin32_i386_exception_handler(EXCEPTION_POINTERS *ep) {
  EXCEPTION_RECORD &record = *ep->ExceptionRecord;
  CONTEXT &context = *ep->ContextRecord;
  // A foreign stack, or a fault before start-up recorded ours. The selector is the low 16 bits:
  // Wine leaves other bits in the upper half of SegSs of a context captured by RaiseException.
  if (static_cast<uint16_t>(context.SegSs) != _SS)
    return EXCEPTION_CONTINUE_SEARCH;
  CodePointer eip = reinterpret_cast<CodePointer>(context.Eip);
  if (record.ExceptionCode == STATUS_ACCESS_VIOLATION && is_prefetch(eip))
    return Resume(record); // the prefetch runs again
  if (record.ExceptionCode == STATUS_ILLEGAL_INSTRUCTION && sse_check) {
    os_supports_sse = false; // the OS does not keep the SSE state: go on behind the probe
    context.Eip += 3;
    return Resume(record);
  }
  bool reset;
  uint8_t number = ErrorForCode(record.ExceptionCode, reset);
  if (ExceptLevel >= ExceptTableSize) // table full: left to Windows' default handling
    return EXCEPTION_CONTINUE_SEARCH;
  ExceptEip[ExceptLevel] = eip;
  ExceptError[ExceptLevel] = number;
  ResetFPU[ExceptLevel] = reset;
  ++ExceptLevel;
  context.Eip = reinterpret_cast<DWORD>(&JumpToHandleErrorFrame);
  return Resume(record);
}

// The segment overrides ES, CS, SS, DS, FS, GS; operand and address size; LOCK, REPNE, REP.
static bool IsLegacyPrefix(uint8_t b) {
  static const uint8_t prefixes[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65,
                                     0x66, 0x67, 0xF0, 0xF2, 0xF3};
  for (uint8_t p : prefixes)
    if (b == p)
      return true;
  return false;
}

// True for the two-byte prefetch opcodes 0F 0D and 0F 18 behind at most 14 legacy prefixes. All 16
// bytes must be readable, so an instruction closer than that to unreadable memory is not one.
bool is_prefetch(CodePointer addr) {
  uint8_t bytes[16];
  if (!ReadProcessMemory(GetCurrentProcess(), addr, bytes, sizeof bytes, nullptr))
    return false;
  for (int i = 0; i < 15; ++i) {
    if (IsLegacyPrefix(bytes[i]))
      continue;
    return bytes[i] == 0x0F && (bytes[i + 1] == 0x0D || bytes[i + 1] == 0x18);
  }
  return false;
}

// Takes the newest pending fault for the landing routine and resets the FPU if it asks for that.
// The 64-bit result carries the error number in EAX and the faulting address in EDX.
static uint64_t TakeNewestFault() asm("rtl_TakeNewestFault") __attribute__((used));
static uint64_t TakeNewestFault() {
  if (ExceptLevel > 0)
    --ExceptLevel;
  uint32_t addr = reinterpret_cast<uint32_t>(ExceptEip[ExceptLevel]);
  uint8_t number = ExceptError[ExceptLevel];
  if (ResetFPU[ExceptLevel])
    SysResetFPU();
  return static_cast<uint64_t>(addr) << 32 | number;
}

// The error routine's entry, for the landing routine's jump.
static void (*const ErrorRoutine)(int32_t, CodePointer, FramePointer) asm("rtl_ErrorRoutine")
    __attribute__((used)) = HandleErrorAddrFrame;

// Runs on the faulting thread with its registers as the fault left them, EBP still the frame of the
// faulting routine (TakeNewestFault keeps it, as every routine does). It then builds the call that
// the faulting instruction would have made, HandleErrorAddrFrame(number, address, frame) returning
// to the faulting address, and jumps into it with EBP unchanged.
__attribute__((naked)) void JumpToHandleErrorFrame() {
  asm("call rtl_TakeNewestFault\n\t" // EAX = error number, EDX = faulting address
      "pushl %ebp\n\t" // frame
      "pushl %edx\n\t" // address
      "pushl %eax\n\t" // error number
      "pushl %edx\n\t" // where the return address stands: the faulting instruction
      "jmp *rtl_ErrorRoutine");
}

void SysInitFPU() {
  asm volatile("fninit\n\t"
               "fwait\n\t"
               "fldcw %0"
               :
               : "m"(Default8087CW));
  if (has_sse_support)
    asm volatile("ldmxcsr %0" : : "m"(MXCSR));
}

// The same set-up, for a translated fault: empty register stack, no pending exception.
void SysResetFPU() { SysInitFPU(); }

// The ID flag (bit 21 of EFLAGS) can be toggled exactly when CPUID exists; EFLAGS is put back.
bool CPUID_Support() {
  uint32_t before, after;
  asm volatile("pushfl\n\t"
               "popl %0\n\t"
               "movl %0, %1\n\t"
               "xorl $0x200000, %1\n\t"
               "pushl %1\n\t"
               "popfl\n\t"
               "pushfl\n\t"
               "popl %1\n\t"
               "pushl %0\n\t"
               "popfl"
               : "=&r"(before), "=&r"(after)
               :
               : "cc");
  return ((before ^ after) & 0x200000) != 0;
}

bool SSE_Support() {
  if (!CPUID_Support())
    return false;
  uint32_t eax, ebx, ecx, edx;
  __cpuid(1, eax, ebx, ecx, edx);
  return (edx & bit_SSE) != 0 && os_supports_sse;
}

void CpuCodeInit() {
  os_supports_sse = true;
  os_supports_sse = SSE_Support();
  if (os_supports_sse) {
    // MOVAPS xmm6, xmm7 as its 3 bytes: when the OS does not keep the SSE state it raises an illegal
    // instruction, and the filter clears os_supports_sse and resumes just behind it. The runtime is
    // built without SSE code, so nothing lives in xmm6 (and the compiler cannot be told otherwise).
    sse_check = true;
    asm volatile(".byte 0x0F, 0x28, 0xF7" : : : "memory");
    sse_check = false;
  }
  has_sse_support = os_supports_sse;
  SysResetFPU();
  SysInitFPU();
}

} // namespace rtl
