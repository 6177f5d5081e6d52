// The fields of an OS exception's x86-64 context that the fault translation reads and writes.
#pragma once

#include <stdint.h>
#include <windows.h>

namespace rtl {

// The fields of the fault's context that the filter reads and writes.
inline uint16_t ContextStackSegment(const CONTEXT &c) { return c.SegSs; }
inline void *ContextPc(const CONTEXT &c) { return reinterpret_cast<void *>(c.Rip); }
inline void SetContextPc(CONTEXT &c, const void *pc) { c.Rip = reinterpret_cast<DWORD64>(pc); }
inline uint32_t ContextMxcsr(const CONTEXT &c) { return c.MxCsr; }
// The faulting routine's frame, by one step of the unwind tables from the fault's context.
void *FaultFrame(const CONTEXT &fault);

// A fault at address 0, a call through a null routine pointer: the context is stepped back to the
// call's return, the return address that the call left on top of the stack, as the called routine's
// return would have; the caller's frame is then found from there.
inline void ReturnFromNullCall(CONTEXT &c) {
  c.Rip = *reinterpret_cast<const DWORD64 *>(c.Rsp);
  c.Rsp += 8;
}

// Resumes the thread at the landing routine as if the faulting instruction had called it: the
// fault's address stands as the return address, so that an unwinder steps from the landing
// routine into the faulting one. Windows keeps no data below the stack pointer.
inline void EnterLanding(CONTEXT &c, void (*landing)()) {
  c.Rsp -= 8;
  *reinterpret_cast<DWORD64 *>(c.Rsp) = c.Rip;
  SetContextPc(c, reinterpret_cast<void *>(landing));
}

// The runtime's vectored handler (arch.cpp): Wine gives a stack overflow to vectored handlers only,
// and a fault on a stack that the OS cannot unwind never reaches the filter; the handler passes both
// to the filter. It stays installed to the end: the filter knows once the handlers are removed.
void InstallArchHandlers();
inline void RemoveArchHandlers() {}

} // namespace rtl
