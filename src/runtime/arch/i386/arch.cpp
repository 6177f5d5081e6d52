// The 32-bit x86 routines of the runtime: IOCheck, the landing routine, frames, CPUID and the SSE probe.
#include <cpuid.h>

#include "fpuexcept.h"
#include "rterror.h"
#include "threadvars.h"

namespace rtl {

CodePointer get_caller_addr(FramePointer frame) {
  return frame ? static_cast<CodePointer *>(frame)[1] : nullptr;
}

FramePointer get_caller_frame(FramePointer frame) {
  return frame ? static_cast<FramePointer *>(frame)[0] : nullptr;
}

// IOCheck runs twice for every line written and nearly always finds no error, so its no-error path
// is a test and a return with no frame; the runtime is compiled with a frame (and with GCC a
// profiler nop) in every routine, so this one is assembly of its own. A failure jumps to
// IOCheckRaise with the return address into the caller still on top of the stack. The checks hand
// it the thread's block in EAX (RTL_REGS).
static_assert(__builtin_offsetof(ThreadVars, InOutRes) == 0);
asm(".text\n"
    ".globl __ZN3rtl7IOCheckERNS_10ThreadVarsE\n"
    ".def __ZN3rtl7IOCheckERNS_10ThreadVarsE; .scl 2; .type 32; .endef\n"
    "__ZN3rtl7IOCheckERNS_10ThreadVarsE:\n"
    "  cmpw $0, (%eax)\n" // the block's InOutRes, its first field
    "  jne __ZN3rtl12IOCheckRaiseEv\n"
    "  ret\n");

// GCC's CurrentThread (threadvars.h): the thread's block from its TLS slot, as TlsSlotValue reads it.
#ifndef __clang__
asm(".text\n"
    ".globl __ZN3rtl13CurrentThreadEv\n"
    ".def __ZN3rtl13CurrentThreadEv; .scl 2; .type 32; .endef\n"
    "__ZN3rtl13CurrentThreadEv:\n"
    "  movl _rtl_ThreadVarsSlot, %eax\n"
    "  movl %fs:0xE10(,%eax,4), %eax\n"
    "  ret\n");
#endif

// Runs on the faulting thread with its registers as the fault left them, EBP still the frame of the
// faulting routine. It puts the faulting address where the return address of a call made by the
// faulting instruction would stand and jumps into RaiseNewestFault, whose frame then links to the
// faulting routine's frame, as that of a routine called from there.
__attribute__((naked)) void JumpToHandleErrorFrame() {
  asm("movl %0, %%eax\n\t"
      "movl %%fs:0xE10(,%%eax,4), %%eax\n\t" // the thread's block, as CurrentThread reads it
      "movzbl %c1(%%eax), %%ecx\n\t" // its pending faults' Level
      "pushl %c2-4(%%eax,%%ecx,4)\n\t" // and their Eip[Level - 1]
      "jmp %P3"
      :
      : "m"(ThreadVarsSlot), "i"(__builtin_offsetof(ThreadVars, Faults.Level)),
        "i"(__builtin_offsetof(ThreadVars, Faults.Eip)), "i"(RaiseNewestFault));
}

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

// MOVAPS xmm6, xmm7 as its 3 bytes, which the filter steps over when they fault. The runtime is
// built without SSE code, so nothing lives in xmm6 (and the compiler cannot be told otherwise).
void ProbeSseState() { asm volatile(".byte 0x0F, 0x28, 0xF7" : : : "memory"); }

} // namespace rtl
