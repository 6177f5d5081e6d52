// The entry stub of a program on the runtime: describes the program and hands it to Exe_Entry.
#include "startup.h"

void SetupEntryInformation(rtl::TEntryInformation &info) {
  info.InitTable = &rtl::INITFINAL;
  info.PerThreadTables = rtl::PerThreadVarTables;
  info.ExitHook = rtl::asm_exit;
  info.ProgramBody = ProgramMain;
  info.MemCheckerUsed = false;
}

void mainCRTStartup() {
  rtl::TEntryInformation info;
  SetupEntryInformation(info);
  rtl::Exe_Entry(info);
}
