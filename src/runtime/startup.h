// Process start-up: the entry information, Exe_Entry, the runtime's initialisation and the standard channels.
#pragma once

#include <stdint.h>

#include "rterror.h"
#include "textrec.h"
#include "threadvars.h"

namespace rtl {

// What the entry stub tells Exe_Entry about the program.
struct TEntryInformation {
  InitFinalTable *InitTable;
  const ThreadVarTable *const *PerThreadTables;
  void (*ExitHook)();
  void (*ProgramBody)();
  bool MemCheckerUsed;
};

extern TEntryInformation EntryInformation; // the runtime's copy, made by Exe_Entry
extern InitFinalTable INITFINAL;

// The resource manager: how resources of the executable would be looked up (the module they live in).
struct TResourceManager {
  const void *Module;
};
extern TResourceManager ResourceManager;

[[noreturn]] void Exe_Entry(const TEntryInformation &info);
void SystemInit();
void InitResourceManager();
void SysInitStdIO();
void OpenStdIO(TextRec &t, int32_t mode, uintptr_t handle);
void asm_exit();

} // namespace rtl

// The entry stub's side, linked into every program on the runtime.
void SetupEntryInformation(rtl::TEntryInformation &info);
extern "C" [[noreturn]] void mainCRTStartup();

// The program body, defined by each program: entered before the runtime is initialised, its first
// statement is rtl::InitializeUnits().
void ProgramMain();
