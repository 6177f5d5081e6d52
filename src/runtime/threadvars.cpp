// Per-thread variables: the main thread's block and the TLS slot that leads each thread to its own.
#include "threadvars.h"

#include <windows.h>

namespace rtl {

ThreadVars MainThreadVars;
uint32_t ThreadVarsSlot = TLS_OUT_OF_INDEXES;

static const ThreadVarTable MainTable = {sizeof(ThreadVars)};
const ThreadVarTable *const PerThreadVarTables[] = {&MainTable, nullptr};

void BindThreadVars(ThreadVars &block) {
  if (ThreadVarsSlot == TLS_OUT_OF_INDEXES)
    ThreadVarsSlot = TlsAlloc();
  TlsSetValue(ThreadVarsSlot, &block);
}

ThreadVars &CurrentThreadSlow() { return *static_cast<ThreadVars *>(TlsGetValue(ThreadVarsSlot)); }

} // namespace rtl
