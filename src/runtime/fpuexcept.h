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

// The stack that a thread keeps for the fault path after a stack overflow: the handler, the filter,
// the landing routine, the report with its frame walk, WriteFile and ExitProcess. Windows promises
// only the guard page there unless the thread asks for more. Under Wine the path used at most 1.7 KiB
// (i386) and 3.1 KiB (x86-64), most of it in the dispatch to the filter; this is five times that,
// for Windows' own dispatcher and exit.
constexpr ULONG FaultStackGuarantee = 16384;

// Asks Windows to keep FaultStackGuarantee bytes for the calling thread's stack-overflow handling;
// every thread of the runtime calls it as it starts (the main thread in Exe_Entry).
inline __attribute__((always_inline)) void GuaranteeFaultStack() {
  ULONG size = FaultStackGuarantee;
  SetThreadStackGuarantee(&size);
}

void Install_exception_handlers();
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
