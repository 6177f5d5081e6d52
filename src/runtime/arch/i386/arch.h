// What the runtime needs of a 32-bit x86 processor: registers in calls, TLS slot, stack segment, frames.
#pragma once

#include <stdint.h>

#include "textreclayout.h"

namespace rtl {

// Arguments in registers for the channel operations that are called out of line: shorter call
// sites, and no stores and loads of the arguments on the way in.
#define RTL_REGS __attribute__((regparm(3)))

// The record layout of a text channel, checked where the record is declared.
constexpr TextRecLayout ArchTextRecLayout = {4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 296, 300, 556};

// A thread's TLS slot in its thread environment block (FS:0xE10 + 4 * slot, for the 64 slots
// inside it): one load, no call. Not volatile: a thread's slot does not change under its code.
inline __attribute__((always_inline)) void *TlsSlotValue(uint32_t slot) {
  void *p;
  asm("movl %%fs:0xE10(,%1,4), %0" : "=r"(p) : "r"(slot));
  return p;
}

inline void SetTlsSlotValue(uint32_t slot, void *p) {
  asm volatile("movl %0, %%fs:0xE10(,%1,4)" : : "r"(p), "r"(slot) : "memory");
}

// The OS's id of the calling thread, from its thread environment block (FS:0x24).
inline uint32_t CurrentThreadId() {
  uint32_t id;
  asm volatile("movl %%fs:0x24, %0" : "=r"(id));
  return id;
}

// The calling thread's copy of the executable's per-thread data, which the loader made for it: entry
// `index` of the array at FS:0x2C in the thread environment block.
inline void *LoaderTlsBlock(uint32_t index) {
  void **array;
  asm volatile("movl %%fs:0x2C, %0" : "=r"(array));
  return array[index];
}

// What the runtime keeps per thread for this architecture: nothing.
struct ArchThreadVars {};

// The selector of the running thread's stack.
inline uint16_t StackSegment() {
  uint16_t ss;
  asm volatile("movw %%ss, %0" : "=r"(ss));
  return ss;
}

// A frame is EBP's chain: the link to the caller's frame at [EBP], the return address at [EBP+4].
// The calling routine's own frame:
#define RTL_OWN_FRAME() __builtin_frame_address(0)

// A routine that calls __builtin_setjmp, and the call: nothing to add here.
#define RTL_SETJMP_ROUTINE
#define RTL_SETJMP(buf) __builtin_setjmp(buf)

// The stack probe that the compiler's prologues call when they allocate more than a page (EAX
// bytes): GCC's leaves ESP to its caller, clang's lowers it. The runtime has both (stackprobe.cpp).
#ifdef __clang__
#define RTL_STACK_PROBE "__alloca"
#else
#define RTL_STACK_PROBE "___chkstk_ms"
#endif

// Calls the body with a nil frame link in EBP, so that its frame ends every chain of frames.
inline void CallWithNilFrameLink(void (*body)()) {
  asm volatile("pushl %%ebp\n\t"
               "xorl %%ebp, %%ebp\n\t"
               "call *%0\n\t"
               "popl %%ebp"
               :
               : "r"(body)
               : "eax", "ecx", "edx", "memory", "cc");
}

} // namespace rtl
