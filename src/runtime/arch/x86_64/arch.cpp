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
// the caller still on top of the stack.
static_assert(__builtin_offsetof(rtl::ThreadVars, InOutRes) == 0);
asm(".text\n"
    ".globl _ZN3rtl7IOCheckEv\n"
    ".def _ZN3rtl7IOCheckEv; .scl 2; .type 32; .endef\n"
    ".seh_proc _ZN3rtl7IOCheckEv\n"
    "_ZN3rtl7IOCheckEv:\n"
    "  .seh_endprologue\n"
    "  movl _rtl_ThreadVarsSlot(%rip), %eax\n"
    "  movq %gs:0x1480(,%rax,8), %rax\n" // the thread's block, as CurrentThread reads it
    "  cmpw $0, (%rax)\n" // its InOutRes, the block's first field
    "  jne _ZN3rtl12IOCheckRaiseEv\n"
    "  ret\n"
    ".seh_endproc\n");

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

// Whether an address lies inside the calling thread's stack: below its base (GS:0x08) and at or
// above its committed limit (GS:0x10) in the thread environment block.
bool OnStack(DWORD64 p) {
  DWORD64 base, limit;
  asm("movq %%gs:0x08, %0\n\t"
      "movq %%gs:0x10, %1"
      : "=r"(base), "=r"(limit));
  return p >= limit && p < base;
}

// Steps the context out of its routine into the caller, by the routine's unwind information (a
// routine without any is a leaf, its return address on top of the stack). Afterwards the stepped
// activation's frame is Rsp - 8. False where the chain ends: no return address, or one off the stack.
bool StepOut(CONTEXT &c) {
  DWORD64 before = c.Rsp, base;
  if (PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(c.Rip, &base, nullptr)) {
    void *data;
    DWORD64 establisher;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, c.Rip, entry, &c, &data, &establisher, nullptr);
  } else {
    if (!OnStack(c.Rsp))
      return false;
    c.Rip = *reinterpret_cast<DWORD64 *>(c.Rsp);
    c.Rsp += 8;
  }
  return c.Rip != 0 && c.Rsp > before && OnStack(c.Rsp - 8);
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
  c = fault;
  return StepOut(c) ? FrameOf(c) : nullptr;
}

static void *StackOverflowHandle = nullptr;

void InstallArchHandlers() {
  StackOverflowHandle = AddVectoredExceptionHandler(1, StackOverflowHandler);
}

void RemoveArchHandlers() { RemoveVectoredExceptionHandler(StackOverflowHandle); }

// Every x86-64 processor has CPUID and SSE, and every x86-64 OS keeps the SSE state: no probe.
bool CPUID_Support() { return true; }
bool SSE_Support() { return true; }
void ProbeSseState() {}

} // namespace rtl
