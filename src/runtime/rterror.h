// Run-time errors and the one exit path: the error record, IOCheck, Halt, the report and the frame dump.
#pragma once

#include <stdint.h>

#include "textrec.h"

namespace rtl {

using CodePointer = void *; // a code address
using FramePointer =
    void *; // a frame: where an activation keeps its way back to its caller (arch.h)
using ExitProcedure = void (*)();
using ErrorProcedure = void (*)(int32_t number, CodePointer addr, FramePointer frame);
using BackTraceStrFunction = void (*)(CodePointer addr, ShortString &result);

// The process-wide record of the run-time error and the exit code.
extern uint16_t ErrorCode;
extern CodePointer ErrorAddr;
extern FramePointer ErrorBase;
extern ExitProcedure ExitProc;
extern ErrorProcedure ErrorProc;
extern BackTraceStrFunction BackTraceStrFunc;
extern uint16_t max_frame_dump;
extern int32_t operatingsystem_result;

// The initialisation table: per entry an initialisation and a finalisation routine, either may be null.
struct InitFinalEntry {
  void (*Init)();
  void (*Final)();
};
// The entries lie in an array of fixed capacity: clang, unlike GCC, allows no initialiser for a
// flexible array member in C++.
constexpr int32_t InitFinalCapacity = 8;
struct InitFinalTable {
  int32_t EntryCount; // at most InitFinalCapacity
  int32_t InitializedCount;
  InitFinalEntry Entries[InitFinalCapacity]; // the first EntryCount of them are the table's
};

// A protection: a resume point that receives the run-time errors raised while it is innermost.
struct ExceptAddr {
  void *ResumePoint[5]; // for __builtin_setjmp
  ExceptAddr *Next;
  CodePointer Addr; // where the error it received was raised
  FramePointer Frame;
};

// The exit path runs on one thread: the first that enters it (an error with no protection, Halt,
// do_exit, a fault after the exit path removed the exception handlers) owns it from then on, its
// own re-entries included; any other thread that enters it waits there until ExitProcess ends
// every thread.
extern volatile uint32_t ExitPathOwner; // the owner's thread id, 0 until one claims it
// Claims the exit path for the calling thread, unless its error goes to a protection; when another
// thread has it, sleeps until ExitProcess ends this one, never returning.
void ClaimExitPath(const ExceptAddr *protection = nullptr);

void InitializeUnits();
void FinalizeUnits();
// An inline wrapper whose code stands for its call site: clang gives it the call site's line; GCC
// gives it its own, and map-report then takes the line where it was inlined.
#ifdef __clang__
#define RTL_CALL_SITE_LINE __attribute__((nodebug))
#else
#define RTL_CALL_SITE_LINE __attribute__((artificial))
#endif

// IOCheck of the thread's block: the architecture's assembly (arch.cpp), which returns where the
// block's status is 0 and else jumps to IOCheckRaise.
RTL_REGS void IOCheck(ThreadVars &self);
// IOCheck of the calling thread: one call of the routine at each check site, with the block that
// CurrentThread finds (once for all of a routine's checks). Where it returns the status is 0, and
// the compiler takes that into the status tests that follow. The call maps to the check's line.
RTL_HOT RTL_CALL_SITE_LINE void IOCheck() {
  ThreadVars &self = CurrentThread();
  IOCheck(self);
  if (self.InOutRes != 0)
    __builtin_unreachable();
}
[[noreturn]] void IOCheckRaise(); // IOCheck's raise path, entered by a jump from IOCheck
[[noreturn]] void HandleErrorFrame(int32_t number, FramePointer frame);
[[noreturn]] void HandleErrorAddrFrame(int32_t number, CodePointer addr, FramePointer frame);
[[noreturn]] void Halt(int32_t code);
[[noreturn]] void do_exit();
void InternalExit();
[[noreturn]] void System_exit();
void SysFlushStdio();
void dump_stack(TextRec &t, FramePointer frame);
void SysBacktraceStr(CodePointer addr, ShortString &result);
void HexStr(uintptr_t value, ShortString &result); // at the width of an address
void WriteUnsigned(int32_t width, TextRec &t, uint32_t value);
CodePointer get_caller_addr(FramePointer frame);
FramePointer get_caller_frame(FramePointer frame);

} // namespace rtl
