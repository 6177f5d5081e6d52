// The x86-64 routines of the runtime: IOCheck, the landing routine, the body's call, frames by unwinding.
#include "archcontext.h"
#include "fpuexcept.h"
#include "rterror.h"
#include "threadvars.h"

// Each routine in assembly carries unwind information that matches its prologue (.seh_*), as every
// routine must on x86-64 Windows: the OS unwinds with it to find the exception filter.
//
// IOCheck runs twice for every line written and nearly always finds no error, so its no-error path
// is a test and a return with no frame. A failure jumps to IOCheckRaise with the return address into
// the caller still on top of the stack. The checks hand it the thread's block in RCX.
static_assert(__builtin_offsetof(rtl::ThreadVars, InOutRes) == 0);
asm(".text\n"
    ".globl _ZN3rtl7IOCheckERNS_10ThreadVarsE\n"
    ".def _ZN3rtl7IOCheckERNS_10ThreadVarsE; .scl 2; .type 32; .endef\n"
    ".seh_proc _ZN3rtl7IOCheckERNS_10ThreadVarsE\n"
    "_ZN3rtl7IOCheckERNS_10ThreadVarsE:\n"
    "  .seh_endprologue\n"
    "  cmpw $0, (%rcx)\n" // the block's InOutRes, its first field
    "  jne _ZN3rtl12IOCheckRaiseEv\n"
    "  ret\n"
    ".seh_endproc\n");

// GCC's CurrentThread (threadvars.h): the thread's block from its TLS slot, as TlsSlotValue reads it.
#ifndef __clang__
asm(".text\n"
    ".globl _ZN3rtl13CurrentThreadEv\n"
    ".def _ZN3rtl13CurrentThreadEv; .scl 2; .type 32; .endef\n"
    ".seh_proc _ZN3rtl13CurrentThreadEv\n"
    "_ZN3rtl13CurrentThreadEv:\n"
    "  .seh_endprologue\n"
    "  movl _rtl_ThreadVarsSlot(%rip), %eax\n"
    "  movq %gs:0x1480(,%rax,8), %rax\n"
    "  ret\n"
    ".seh_endproc\n");
#endif

// The landing routine: entered as if the faulting instruction had called it (EnterLanding), with
// the registers as the fault left them. Its frame keeps the fault's stack pointer in RBP, so that an
// unwinder steps from it into the faulting routine; then it aligns the stack for a call, with the 32
// bytes of home space, and calls RaiseNewestFault, which does not return.
asm(".text\n"
    ".globl _ZN3rtl22JumpToHandleErrorFrameEv\n"
    ".def _ZN3rtl22JumpToHandleErrorFrameEv; .scl 2; .type 32; .endef\n"
    ".seh_proc _ZN3rtl22JumpToHandleErrorFrameEv\n"
    "_ZN3rtl22JumpToHandleErrorFrameEv:\n"
    "  pushq %rbp\n"
    "  .seh_pushreg %rbp\n"
    "  movq %rsp, %rbp\n"
    "  .seh_setframe %rbp, 0\n"
    "  .seh_endprologue\n"
    "  andq $-16, %rsp\n"
    "  subq $32, %rsp\n"
    "  call _ZN3rtl16RaiseNewestFaultEv\n"
    "  ud2\n"
    ".seh_endproc\n");

// Calls the body (RCX) with the home space it is owed; the address behind the call, kept in
// rtl_BodyReturn, is the return address that ends every chain of frames.
extern "C" const DWORD64 rtl_BodyReturn;
asm(".text\n"
    ".globl rtl_CallBody\n"
    ".def rtl_CallBody; .scl 2; .type 32; .endef\n"
    ".seh_proc rtl_CallBody\n"
    "rtl_CallBody:\n"
    "  subq $40, %rsp\n"
    "  .seh_stackalloc 40\n"
    "  .seh_endprologue\n"
    "  call *%rcx\n"
    ".Lbody_return:\n"
    "  addq $40, %rsp\n"
    "  ret\n"
    ".seh_endproc\n"
    ".section .rdata,\"dr\"\n"
    ".globl rtl_BodyReturn\n"
    ".p2align 3\n"
    "rtl_BodyReturn:\n"
    "  .quad .Lbody_return\n"
    ".text\n");

namespace rtl {

namespace {

// The calling thread's stack: its base (GS:0x08) and its committed limit (GS:0x10) in the thread
// environment block.
struct StackBounds {
  DWORD64 base, limit;
  StackBounds() {
    asm("movq %%gs:0x08, %0\n\t"
        "movq %%gs:0x10, %1"
        : "=r"(base), "=r"(limit));
  }
  bool Holds(DWORD64 p) const { return p >= limit && p < base; }
};

// Whether the OS could take a routine's unwind step without reading off the stack: a routine whose
// frame its unwind information finds from a frame register needs that register to point into the
// stack. A routine that has not set it yet is in its prologue, where only a stack overflow faults.
bool FrameFindable(const CONTEXT &c, DWORD64 base, const RUNTIME_FUNCTION &entry,
                   const StackBounds &stack) {
  uint8_t frame = reinterpret_cast<const uint8_t *>(base + entry.UnwindData)[3];
  return (frame & 15) == 0 || stack.Holds((&c.Rax)[frame & 15] - (frame & 0xF0u)); // offset * 16
}

// Steps the context out of its routine into the caller, by the routine's unwind information (a
// routine without any is a leaf, its return address on top of the stack). Afterwards the stepped
// activation's frame is Rsp - 8. False where the chain ends: no return address, one off the stack,
// or a frame that cannot be found.
bool StepOut(CONTEXT &c) {
  DWORD64 before = c.Rsp, base;
  StackBounds stack;
  if (PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(c.Rip, &base, nullptr)) {
    if (!FrameFindable(c, base, *entry, stack))
      return false;
    void *data;
    DWORD64 establisher;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, c.Rip, entry, &c, &data, &establisher, nullptr);
  } else {
    if (!stack.Holds(c.Rsp))
      return false;
    c.Rip = *reinterpret_cast<DWORD64 *>(c.Rsp);
    c.Rsp += 8;
  }
  return c.Rip != 0 && c.Rsp > before && stack.Holds(c.Rsp - 8);
}

FramePointer FrameOf(const CONTEXT &c) { return reinterpret_cast<FramePointer>(c.Rsp - 8); }

// The calling thread's context for the walks, in its block.
__attribute__((noinline)) CONTEXT &WalkContext() { return CurrentThread().Arch.WalkContext; }

} // namespace

CodePointer get_caller_addr(FramePointer frame) {
  return frame ? *static_cast<CodePointer *>(frame) : nullptr;
}

// Unwinds the calling thread from here until it steps out of the activation whose frame is given,
// then once more. Frames grow towards the stack's base, so one passed by ends the search.
FramePointer get_caller_frame(FramePointer frame) {
  if (!frame)
    return nullptr;
  CONTEXT &c = WalkContext();
  RtlCaptureContext(&c);
  while (StepOut(c)) {
    if (FrameOf(c) > frame)
      break;
    if (FrameOf(c) == frame) {
      if (c.Rip == rtl_BodyReturn)
        return nullptr; // the body's frame, which ends every chain
      return StepOut(c) ? FrameOf(c) : nullptr;
    }
  }
  return nullptr;
}

#ifdef __clang__
// Two steps: out of this routine, then out of its caller.
FramePointer CallersOwnFrame() {
  CONTEXT &c = WalkContext();
  RtlCaptureContext(&c);
  for (int step = 0; step < 2; ++step)
    if (!StepOut(c))
      return nullptr;
  return FrameOf(c);
}
#endif

FramePointer FaultFrame(const CONTEXT &fault) {
  CONTEXT &c = WalkContext();
  PlainMove(&fault, &c,
            sizeof c); // not memcpy: the filter's path takes no part in the block copies
  return StepOut(c) ? FrameOf(c) : nullptr;
}

namespace {

// Whether the OS can unwind the fault's context to the end of the stack, as it must to reach the
// filter (the start routines' handler calls it): the steps are taken on a copy, FaultFrame's, as the
// OS takes them, up to the return address 0 that ends every thread's stack.
bool CanUnwind(const CONTEXT &fault) {
  CONTEXT &c = WalkContext();
  if (FaultFrame(fault))
    while (StepOut(c)) {
    }
  return c.Rip == 0;
}

// The runtime's vectored handler, which the OS calls before it unwinds anything. A stack overflow
// goes to the filter (Wine gives it to vectored handlers only); any other exception goes the OS's
// usual way, so that a program's own handlers see it, unless the OS could not unwind the stack to the
// filter: then the filter takes it here.
LONG WINAPI FirstHandler(EXCEPTION_POINTERS *ep) {
  if (ep->ExceptionRecord->ExceptionCode == STATUS_STACK_OVERFLOW || !CanUnwind(*ep->ContextRecord))
    return syswin32_i386_exception_handler(ep);
  return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

void InstallArchHandlers() { AddVectoredExceptionHandler(1, FirstHandler); }

// Every x86-64 processor has CPUID and SSE, and every x86-64 OS keeps the SSE state: no probe.
bool CPUID_Support() { return true; }
bool SSE_Support() { return true; }
void ProbeSseState() {}

} // namespace rtl
