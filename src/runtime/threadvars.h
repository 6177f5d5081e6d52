// Per-thread variables: the block each thread owns and how the calling thread reaches it.
#pragma once

#include <stdint.h>

#include "textrec.h"

namespace rtl {

struct ExceptAddr;

// The thread's pending faults, which the exception filter records and the landing routine takes:
// entries 0 to Level - 1 are in use, the newest last. Each thread has its own, so two threads that
// fault at once never take each other's.
constexpr int ExceptTableSize = 16;
struct PendingFaults {
  uint8_t Level;
  bool Reset[ExceptTableSize]; // reset the FPU before the error routine runs
  uint8_t Error[ExceptTableSize]; // the run-time error number
  void *Eip[ExceptTableSize]; // the faulting instruction
  void *Frame[ExceptTableSize]; // the faulting routine's frame
};

// One thread's own variables. The main thread's block is static storage; every other thread's is
// the loader's per-thread data of the executable (or, in a program on the C runtime, pages of its
// own); a TLS slot points each thread at its block, so no heap and no emulated TLS are needed.
struct ThreadVars {
  uint16_t InOutRes; // I/O status: 0, or the code of the first failure
  int32_t Errno; // last OS error, until Errno2InOutRes translates it
  ExceptAddr *ExceptAddrStack; // innermost active protection, or null
  TextRec Input;
  TextRec Output;
  TextRec ErrOutput;
  TextRec StdOut;
  TextRec StdErr;
  PendingFaults Faults;
  ArchThreadVars Arch; // what the architecture keeps per thread (arch.h)
  void *Heap; // the thread's heap (heap/heap.cpp), null until its first allocation
};

// What the thread callback runs at the end of every thread that has a block: SysFlushStdio, until
// the heap, on its first use, puts its own there, which flushes as SysFlushStdio does and then
// hands the thread's heap back; so programs without a heap link none of it, and the callback
// makes one call either way.
extern void (*ThreadEndHook)();

// Describes a per-thread block so that a thread manager could lay one out for a new thread.
struct ThreadVarTable {
  uint32_t Size;
};
extern const ThreadVarTable *const PerThreadVarTables[]; // null-terminated

// Clang reaches a global of another unit through an auto-import pointer, one more dependent
// load on every lookup, unless the global is declared local to the program (GCC reaches it
// directly and takes no visibility on this target).
#ifdef __clang__
#define RTL_LOCAL __attribute__((visibility("hidden")))
#else
#define RTL_LOCAL
#endif

extern ThreadVars MainThreadVars RTL_LOCAL;
// The TLS slot of the per-thread blocks. The first BindThreadVars sets it, at start-up, before any
// code reads it, and nothing changes it after; so it is declared constant here, and the compiler may
// keep one lookup of the calling thread's block across calls and loops (threadvars.cpp holds its
// writable definition under the same symbol).
extern const uint32_t ThreadVarsSlot __asm__("_rtl_ThreadVarsSlot") RTL_LOCAL;

// Points the calling thread's slot at the block; allocates the slot on first use, which must be
// one of the 64 slots inside the thread environment block.
void BindThreadVars(ThreadVars &block);

// The thread's block through its TLS slot in the thread environment block: one load, no call. Not
// volatile, and the slot constant: a thread is bound once, before its first lookup, and from then on
// the result is the same for it, so the compiler may share one lookup among the operations of a
// routine and keep it across calls and loops. Clang shares the lookups inline; GCC shares no two
// lookups written as inline assembly until it has compiled them, too late for the loads through
// them, so with GCC the lookup is a routine (arch.cpp) declared const, which it shares at once. A
// const routine may move ahead of any statement: the routines that bind a thread's slot (start-up,
// the TLS callback) reach the block only through the routines they call.
#ifdef __clang__
RTL_HOT ThreadVars &CurrentThread() {
  return *static_cast<ThreadVars *>(TlsSlotValue(ThreadVarsSlot));
}
#else
__attribute__((const)) ThreadVars &CurrentThread();
#endif

// The calling thread's block, or null for a thread that has none (one that began before start-up,
// or one of a program on the C runtime whose pages could not be had).
inline ThreadVars *BoundThreadVars() {
  return static_cast<ThreadVars *>(TlsSlotValue(ThreadVarsSlot));
}

RTL_HOT uint16_t &InOutRes() { return CurrentThread().InOutRes; }
RTL_HOT int32_t &Errno() { return CurrentThread().Errno; }
// The calling thread's standard output channel.
RTL_HOT TextRec &GetOutput() { return CurrentThread().Output; }

} // namespace rtl
