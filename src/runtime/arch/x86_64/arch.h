// What the runtime needs of an x86-64 processor: TLS slot, stack segment, frames by the unwind tables.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "textreclayout.h"

namespace rtl {

// Arguments travel in registers by the calling convention already.
#define RTL_REGS

// The record layout of a text channel, checked where the record is declared: the handle, the
// buffer pointer and the slots are pointer-sized.
constexpr TextRecLayout ArchTextRecLayout = {8, 12, 16, 20, 24, 32, 40, 48, 56, 64, 320, 324, 584};

// A thread's TLS slot in its thread environment block (GS:0x1480 + 8 * slot, for the 64 slots
// inside it): one load, no call. Not volatile: a thread's slot does not change under its code.
inline __attribute__((always_inline)) void *TlsSlotValue(uint32_t slot) {
  void *p;
  asm("movq %%gs:0x1480(,%1,8), %0" : "=r"(p) : "r"(static_cast<uint64_t>(slot)));
  return p;
}

inline void SetTlsSlotValue(uint32_t slot, void *p) {
  asm volatile("movq %0, %%gs:0x1480(,%1,8)"
               :
               : "r"(p), "r"(static_cast<uint64_t>(slot))
               : "memory");
}

// The OS's id of the calling thread, from its thread environment block (GS:0x48).
inline uint32_t CurrentThreadId() {
  uint32_t id;
  asm volatile("movl %%gs:0x48, %0" : "=r"(id));
  return id;
}

// The calling thread's copy of the executable's per-thread data, which the loader made for it: entry
// `index` of the array at GS:0x58 in the thread environment block.
inline void *LoaderTlsBlock(uint32_t index) {
  void **array;
  asm volatile("movq %%gs:0x58, %0" : "=r"(array));
  return array[index];
}

// What the runtime keeps per thread for this architecture: the context that the frame walks step,
// off the stack (after a stack overflow the filter and the report have only the stack's last guard
// page). A fault during a walk ends the walk, so the filter's step may take the same (arch.cpp).
struct ArchThreadVars {
  CONTEXT WalkContext;
};

// The selector of the running thread's stack.
inline uint16_t StackSegment() {
  uint16_t ss;
  asm volatile("movw %%ss, %0" : "=r"(ss));
  return ss;
}

// A frame is the stack address of an activation's return address: the routine's caller is found
// from it by the unwind tables, as Windows unwinds. The calling routine's own frame: the canonical
// frame address is the stack pointer before the call, just above the return address. Clang 14
// takes that address from the frame register without the offset at which the routine set it (wrong
// in every routine that keeps anything on the stack), so there the unwind tables find it: a call
// that steps out of itself and out of the routine that called it (not as a tail call).
#ifdef __clang__
void *CallersOwnFrame();
#define RTL_OWN_FRAME() ::rtl::CallersOwnFrame()
#else
#define RTL_OWN_FRAME() (static_cast<void *>(static_cast<char *>(__builtin_dwarf_cfa()) - 8))
#endif

// A routine that calls __builtin_setjmp. Clang saves and restores all ten callee-saved XMM
// registers in one, about 320 bytes of code; the runtime's such routines do no floating point, so
// clang compiles them without SSE. (GCC saves none, and inlines nothing into such a routine.)
// RTL_SETJMP is its call. Clang stores in the buffer, as the frame register to resume with, the
// frame's base (the stack pointer after the prologue), while its routines here set the frame
// register at an offset from that base: resumed so, a routine would address its locals off by the
// offset. The frame register itself is stored over it, before anything can jump back.
#ifdef __clang__
#define RTL_SETJMP_ROUTINE __attribute__((target("no-sse")))
#define RTL_SETJMP(buf)                                                                            \
  __extension__({                                                                                  \
    int resumed_ = __builtin_setjmp(buf);                                                          \
    if (!resumed_)                                                                                 \
      asm volatile("movq %%rbp, %0" : "=m"((buf)[0]));                                             \
    resumed_;                                                                                      \
  })
#else
#define RTL_SETJMP_ROUTINE
#define RTL_SETJMP(buf) __builtin_setjmp(buf)
#endif

// The stack probe that both compilers' prologues call when they allocate more than a page (RAX
// bytes); it leaves RSP to its caller (stackprobe.cpp).
#define RTL_STACK_PROBE "___chkstk_ms"

// Calls the body from the one call site whose return address ends every chain of frames.
extern "C" void rtl_CallBody(void (*body)());
inline void CallWithNilFrameLink(void (*body)()) { rtl_CallBody(body); }

} // namespace rtl
