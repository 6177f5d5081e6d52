// Per-thread variables: the block each thread owns and how the calling thread reaches it.
#pragma once

#include <stdint.h>

#include "textrec.h"

namespace rtl {

struct ExceptAddr;

// One thread's own variables. The main thread's block is static storage; a TLS slot points
// each thread at its block, so no heap and no emulated TLS are needed.
struct ThreadVars {
  uint16_t InOutRes; // I/O status: 0, or the code of the first failure
  int32_t Errno; // last OS error, until Errno2InOutRes translates it
  ExceptAddr *ExceptAddrStack; // innermost active protection, or null
  TextRec Input;
  TextRec Output;
  TextRec ErrOutput;
  TextRec StdOut;
  TextRec StdErr;
};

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
// routine and keep it across calls and loops.
RTL_HOT ThreadVars &CurrentThread() {
  return *static_cast<ThreadVars *>(TlsSlotValue(ThreadVarsSlot));
}

RTL_HOT uint16_t &InOutRes() { return CurrentThread().InOutRes; }
RTL_HOT int32_t &Errno() { return CurrentThread().Errno; }
// The calling thread's standard output channel.
RTL_HOT TextRec &GetOutput() { return CurrentThread().Output; }

} // namespace rtl
