// Process start-up: Exe_Entry, the initialisation table, SystemInit and the five standard channels.
#include "startup.h"

#include <windows.h>

#include "fpuexcept.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace rtl {

TEntryInformation EntryInformation;
TResourceManager ResourceManager;

InitFinalTable INITFINAL = {2, 0, {{SystemInit, nullptr}, {InitResourceManager, nullptr}}};

void asm_exit() {}

void Exe_Entry(const TEntryInformation &info) {
  EntryInformation = info;
  BindThreadVars(MainThreadVars); // the main thread's per-thread variables, laid out statically
  GuaranteeFaultStack();
  Install_exception_handlers();
  _SS = StackSegment();
  CallWithNilFrameLink(EntryInformation.ProgramBody);
  do_exit(); // a body that returns ends the process like one that calls do_exit
}

void SystemInit() {
  CurrentThread().ExceptAddrStack = nullptr;
  CpuCodeInit();
  SysInitStdIO();
  InOutRes() = 0;
  Errno() = 0;
}

// Resources would be looked up in the executable's own image.
void InitResourceManager() { ResourceManager.Module = &__ImageBase; }

static uintptr_t StdHandle(DWORD which) { return reinterpret_cast<uintptr_t>(GetStdHandle(which)); }

void SysInitStdIO() {
  StdInputHandle = StdHandle(STD_INPUT_HANDLE);
  StdOutputHandle = StdHandle(STD_OUTPUT_HANDLE);
  StdErrorHandle = StdHandle(STD_ERROR_HANDLE);
  ThreadVars &vars = CurrentThread();
  OpenStdIO(vars.Input, ModeInput, StdInputHandle);
  OpenStdIO(vars.Output, ModeOutput, StdOutputHandle);
  OpenStdIO(vars.ErrOutput, ModeOutput, StdErrorHandle);
  OpenStdIO(vars.StdOut, ModeOutput, StdOutputHandle);
  OpenStdIO(vars.StdErr, ModeOutput, StdErrorHandle);
}

void OpenStdIO(TextRec &t, int32_t mode, uintptr_t handle) {
  Assign(t, ShortStr("").Ptr());
  t.Handle = handle;
  t.Mode = mode;
  t.CloseFunc = FileCloseFunc;
  if (mode == ModeInput)
    t.InOutFunc = FileReadFunc;
  if (mode == ModeOutput) {
    t.InOutFunc = FileWriteFunc;
    if (do_isdevice(handle))
      t.FlushFunc = FileWriteFunc;
  }
}

} // namespace rtl
