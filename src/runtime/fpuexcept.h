// Processor state and the translation of OS exceptions into run-time errors.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "rterror.h"
#include "threadvars.h"

namespace rtl {

// The calling thread's pending-fault table (threadvars.h).
inline PendingFaults &PendingFaultTable() { return CurrentThread().Faults; }

extern uint32_t _SS; // the process's stack segment selector, recorded at entry

extern bool sse_check; // set only while the SSE probe instruction runs
extern bool os_supports_sse;
extern bool has_sse_support; // SSE is usable: the FPU set-up also loads MXCSR
extern uint16_t Default8087CW;
extern uint32_t MXCSR;

void Install_exception_handlers();
// Takes a stack overflow to the filter where the OS gives it to vectored handlers only.
LONG WINAPI StackOverflowHandler(EXCEPTION_POINTERS *ep);
// Gives the calling thread Windows' default handling back (the filter stays installed and passes
// every exception on); another thread that faults while this one is on the exit path waits there
// until ExitProcess ends it.
void Remove_exception_handlers();

// The top-level filter: turns a fault on this process's stack into a pending run-time error of the
// faulting thread and resumes the thread at JumpToHandleErrorFrame.
LONG WINAPI syswin32_i386_exception_handler(EXCEPTION_POINTERS *ep);
bool is_prefetch(CodePointer addr);

// The landing routine; entered only through a context that the filter rewrote, never called. It
// stands where the faulting instruction would have called it, and goes on to RaiseNewestFault.
[[noreturn]] void JumpToHandleErrorFrame();
// Takes the newest pending fault off the table and raises its run-time error at its place.
[[noreturn]] void RaiseNewestFault();

void SysInitFPU();
void SysResetFPU();
void CpuCodeInit();
bool CPUID_Support();
bool SSE_Support();
void ProbeSseState(); // an SSE instruction that faults where the OS does not keep the SSE state

} // namespace rtl
