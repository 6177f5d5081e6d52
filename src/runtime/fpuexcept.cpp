// Processor state and OS exception translation: the filter, the pending faults, the landing routine.
#include "fpuexcept.h"

#include "archcontext.h"

namespace rtl {

uint32_t _SS = 0;

bool sse_check = false;
bool os_supports_sse = false;
bool has_sse_support = false;
uint16_t Default8087CW = 0x1332;
uint32_t MXCSR = 0x1900;

// Set once the handlers are removed: the filter stays, so that another thread that faults while the
// exit path ends the process waits for the end (not ending it first with Windows' handling).
static bool HandlersRemoved = false;

void Install_exception_handlers() {
  HandlersRemoved = false;
  SetUnhandledExceptionFilter(syswin32_i386_exception_handler);
  InstallArchHandlers();
}

// No earlier filter is restored.
void Remove_exception_handlers() {
  RemoveArchHandlers();
  HandlersRemoved = true;
}

// SSE arithmetic reports its faults as multiple traps; the raised exception flags (MXCSR bits 0 to
// 5) whose exceptions are unmasked (bits 7 to 12) tell which, those found before the operation first:
// the lowest such flag decides. A table by the flag's bit, not a chain of tests: fewer bytes of code.
static uint8_t ErrorForSseFlags(uint32_t mxcsr) {
  static const uint8_t errors[] = {
      207, // invalid operation
      206, // denormal operand
      200, // division by zero
      205, // overflow
      206, // underflow
      207, // inexact result
  };
  uint32_t raised = mxcsr & ~(mxcsr >> 7) & 0x3F;
  return raised ? errors[__builtin_ctz(raised)] : 217;
}

// The exception codes that stand for a run-time error of their own, and whether the FPU is reset
// before it is reported. Access violations and illegal instructions are looked at closer by the
// filter first. A table, not a switch: the same lookup in fewer bytes of code.
struct __attribute__((packed)) CodeError {
  DWORD Code;
  uint8_t Error;
  bool Reset;
};
static const CodeError CodeErrors[] = {
    {STATUS_ACCESS_VIOLATION, 216, true},        {STATUS_ILLEGAL_INSTRUCTION, 216, true},
    {STATUS_ARRAY_BOUNDS_EXCEEDED, 201, false},  {STATUS_FLOAT_DENORMAL_OPERAND, 206, true},
    {STATUS_FLOAT_UNDERFLOW, 206, true},         {STATUS_FLOAT_DIVIDE_BY_ZERO, 200, true},
    {STATUS_INTEGER_DIVIDE_BY_ZERO, 200, true},  {STATUS_FLOAT_INEXACT_RESULT, 207, true},
    {STATUS_FLOAT_INVALID_OPERATION, 207, true}, {STATUS_FLOAT_STACK_CHECK, 207, true},
    {STATUS_FLOAT_OVERFLOW, 205, true},          {STATUS_INTEGER_OVERFLOW, 215, false},
    {STATUS_PRIVILEGED_INSTRUCTION, 218, false}, {STATUS_STACK_OVERFLOW, 202, false},
};

// The run-time error that stands for an exception code, and whether the FPU is reset first: SSE's
// multiple faults or traps by the raised flags; any other code of error severity (the control-C
// exit among them) 217, any other at all 255, both with a reset.
static uint8_t ErrorForCode(DWORD code, uint32_t mxcsr, bool &reset) {
  reset = true;
  if (code == STATUS_FLOAT_MULTIPLE_FAULTS || code == STATUS_FLOAT_MULTIPLE_TRAPS)
    return ErrorForSseFlags(mxcsr);
  for (const CodeError &entry : CodeErrors)
    if (entry.Code == code) {
      reset = entry.Reset;
      return entry.Error;
    }
  return (code & 0xC0000000) == 0xC0000000 ? 217 : 255;
}

// Lets the thread go on at the context's (possibly changed) instruction; the exception is settled.
static LONG Resume(EXCEPTION_RECORD &record) {
  record.ExceptionCode = 0;
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Reads the exception code and the context's stack segment, instruction pointer and MXCSR, and the
// stack to find the faulting routine's frame; writes the code, and the context so that it enters the
// landing routine, only when it resumes.
LONG WINAPI syswin32_i386_exception_handler(EXCEPTION_POINTERS *ep) {
  // After Remove_exception_handlers: Windows' default handling, on the thread that claims the exit
  // path (the one on it, or the first to fault when none is); any other waits there.
  if (HandlersRemoved) {
    ClaimExitPath();
    return EXCEPTION_CONTINUE_SEARCH;
  }
  EXCEPTION_RECORD &record = *ep->ExceptionRecord;
  CONTEXT &context = *ep->ContextRecord;
  // A foreign stack, or a fault before start-up recorded ours; a thread without per-thread variables.
  ThreadVars *vars = BoundThreadVars();
  if (ContextStackSegment(context) != _SS || !vars)
    return EXCEPTION_CONTINUE_SEARCH;
  CodePointer pc = ContextPc(context);
  if (record.ExceptionCode == STATUS_ACCESS_VIOLATION && is_prefetch(pc))
    return Resume(record); // the prefetch runs again
  if (record.ExceptionCode == STATUS_ILLEGAL_INSTRUCTION && sse_check) {
    os_supports_sse = false; // the OS does not keep the SSE state: go on behind the probe
    SetContextPc(context, static_cast<char *>(pc) + 3);
    return Resume(record);
  }
  bool reset;
  uint8_t number = ErrorForCode(record.ExceptionCode, ContextMxcsr(context), reset);
  PendingFaults &table = vars->Faults;
  int level = table.Level;
  if (level >= ExceptTableSize) // table full: left to Windows' default handling
    return EXCEPTION_CONTINUE_SEARCH;
  // A call through a null pointer has no instruction of its own: it is placed at its call site, in
  // the caller's frame, as a raising call is (a nil address would give no report).
  if (!pc) {
    ReturnFromNullCall(context);
    pc = ContextPc(context);
  }
  table.Eip[level] = pc;
  table.Frame[level] = FaultFrame(context);
  table.Error[level] = number;
  table.Reset[level] = reset;
  table.Level = static_cast<uint8_t>(level + 1);
  EnterLanding(context, JumpToHandleErrorFrame);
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

// The handle of the calling process, as GetCurrentProcess returns it: the constant pseudo handle,
// so that no import is needed for it.
static void *const CurrentProcess = reinterpret_cast<void *>(-1);

// True for the two-byte prefetch opcodes 0F 0D and 0F 18 behind at most 14 legacy prefixes. All 16
// bytes must be readable, so an instruction closer than that to unreadable memory is not one.
bool is_prefetch(CodePointer addr) {
  uint8_t bytes[16];
  if (!ReadProcessMemory(CurrentProcess, addr, bytes, sizeof bytes, nullptr))
    return false;
  for (int i = 0; i < 15; ++i) {
    if (IsLegacyPrefix(bytes[i]))
      continue;
    return bytes[i] == 0x0F && (bytes[i + 1] == 0x0D || bytes[i + 1] == 0x18);
  }
  return false;
}

void RaiseNewestFault() {
  PendingFaults &table = PendingFaultTable();
  if (table.Level > 0)
    --table.Level;
  int i = table.Level;
  if (table.Reset[i])
    SysResetFPU();
  HandleErrorAddrFrame(table.Error[i], table.Eip[i], table.Frame[i]);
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

void CpuCodeInit() {
  os_supports_sse = true;
  os_supports_sse = SSE_Support();
  if (os_supports_sse) {
    // When the OS does not keep the SSE state the probe raises an illegal instruction, and the filter
    // clears os_supports_sse and resumes just behind it.
    sse_check = true;
    ProbeSseState();
    sse_check = false;
  }
  has_sse_support = os_supports_sse;
  SysResetFPU();
  SysInitFPU();
}

} // namespace rtl
