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

extern ThreadVars MainThreadVars;
extern uint32_t ThreadVarsSlot;

// Points the calling thread's slot at the block; allocates the slot on first use, which must be
// one of the 64 slots inside the thread environment block.
void BindThreadVars(ThreadVars &block);

// Always inlined, also where the runtime is optimised for size: these are on every line's path.
#define RTL_HOT inline __attribute__((always_inline))

// The thread's block through its TLS slot in the thread environment block (FS:0xE10 + 4 * slot):
// one load, no call.
RTL_HOT ThreadVars &CurrentThread() {
  ThreadVars *p;
  asm volatile("movl %%fs:0xE10(,%1,4), %0" : "=r"(p) : "r"(ThreadVarsSlot));
  return *p;
}

RTL_HOT uint16_t &InOutRes() { return CurrentThread().InOutRes; }
RTL_HOT int32_t &Errno() { return CurrentThread().Errno; }
// The calling thread's standard output channel.
RTL_HOT TextRec &GetOutput() { return CurrentThread().Output; }

} // namespace rtl
