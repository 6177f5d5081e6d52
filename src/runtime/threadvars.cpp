// Per-thread variables: the main thread's block and the TLS slot that leads each thread to its own.
#include "threadvars.h"

#include "rterror.h"

#include <windows.h>

namespace rtl {

ThreadVars MainThreadVars;
void (*ThreadEndHook)() = SysFlushStdio;
// The slot that threadvars.h declares constant, as BindThreadVars alone writes it.
uint32_t WritableSlot __asm__("_rtl_ThreadVarsSlot") RTL_LOCAL = TLS_OUT_OF_INDEXES;

static const ThreadVarTable MainTable = {sizeof(ThreadVars)};
const ThreadVarTable *const PerThreadVarTables[] = {&MainTable, nullptr};

// TlsAlloc hands out the slots inside the thread environment block first, and at start-up they are
// free; a process without one cannot keep per-thread variables and ends as on an unhandled fault.
void BindThreadVars(ThreadVars &block) {
  if (WritableSlot == TLS_OUT_OF_INDEXES)
    WritableSlot = TlsAlloc();
  if (WritableSlot >= TLS_MINIMUM_AVAILABLE)
    ExitProcess(217);
  SetTlsSlotValue(WritableSlot, &block); // into the slot as CurrentThread reads it
}

} // namespace rtl
