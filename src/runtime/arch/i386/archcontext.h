// The fields of an OS exception's 32-bit x86 context that the fault translation reads and writes.
#pragma once

#include <stdint.h>
#include <windows.h>

namespace rtl {

// The fields of the fault's context that the filter reads and writes.
inline uint16_t ContextStackSegment(const CONTEXT &c) {
  // The selector is the low 16 bits: Wine leaves other bits in the upper half of SegSs of a context
  // captured by RaiseException.
  return static_cast<uint16_t>(c.SegSs);
}
inline void *ContextPc(const CONTEXT &c) { return reinterpret_cast<void *>(c.Eip); }
inline void SetContextPc(CONTEXT &c, const void *pc) { c.Eip = reinterpret_cast<DWORD>(pc); }
// MXCSR from the context's FXSAVE image, where it holds one (0 where not): a 32-bit program's SSE
// faults come as multiple traps, which its raised flags tell apart.
inline uint32_t ContextMxcsr(const CONTEXT &c) {
  if ((c.ContextFlags & CONTEXT_EXTENDED_REGISTERS) != CONTEXT_EXTENDED_REGISTERS)
    return 0;
  uint32_t mxcsr;
  __builtin_memcpy(&mxcsr, c.ExtendedRegisters + 24, sizeof mxcsr);
  return mxcsr;
}
// The faulting routine's frame: EBP as the fault left it.
inline void *FaultFrame(const CONTEXT &c) { return reinterpret_cast<void *>(c.Ebp); }

// A fault at address 0, a call through a null routine pointer: the context is stepped back to the
// call's return, the return address that the call left on top of the stack, as the called routine's
// return would have; EBP is still the caller's frame.
inline void ReturnFromNullCall(CONTEXT &c) {
  c.Eip = *reinterpret_cast<const DWORD *>(c.Esp);
  c.Esp += 4;
}

// Resumes the thread at the landing routine, which finds the fault's address and frame itself.
inline void EnterLanding(CONTEXT &c, void (*landing)()) {
  SetContextPc(c, reinterpret_cast<void *>(landing));
}

// A stack overflow reaches the top-level filter here: nothing more to install.
inline void InstallArchHandlers() {}
inline void RemoveArchHandlers() {}

} // namespace rtl
