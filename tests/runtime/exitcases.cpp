// A program on the runtime whose body runs one exit-path case, named by its command-line argument.
#include <windows.h>

#include "caseprogram.h"
#include "fpuexcept.h"
#include "rterror.h"
#include "startup.h"
#include "textrec.h"

using namespace rtl;
using namespace rtltest;

namespace {

__attribute__((noinline)) void RaiseIoError(uint16_t status) {
  InOutRes() = status;
  IOCheck();
}

// Raises like IOCheck: the error is placed at this routine's caller.
__attribute__((noinline)) void RaiseNumber(int32_t number) {
  HandleErrorFrame(number, __builtin_frame_address(0));
}

void SecondExitProc() { SayNumber(ShortStr("second exit procedure, status ").Ptr(), InOutRes()); }

void FirstExitProc() {
  SayNumber(ShortStr("first exit procedure, status ").Ptr(), InOutRes());
  InOutRes() = 77; // the next procedure must start from 0 again
  ExitProc = SecondExitProc;
}

void ShowErrorNumber(int32_t number, CodePointer, FramePointer) {
  SayNumber(ShortStr("error procedure sees ").Ptr(), static_cast<uint32_t>(number));
}

// Checks that the error is placed just after the call of IOCheck in the body, in the body's frame.
FramePointer g_bodyFrame;
void CheckPlacement(int32_t, CodePointer addr, FramePointer frame) {
  const unsigned char *after = static_cast<const unsigned char *>(addr);
  int32_t offset;
  Move(after - 4, &offset, 4);
  bool callsIOCheck =
      after[-5] == 0xE8 && after + offset == reinterpret_cast<const void *>(&IOCheck);
  Say(callsIOCheck && frame == g_bodyFrame ? ShortStr("placed at the check").Ptr()
                                           : ShortStr("misplaced").Ptr());
}

__attribute__((noinline)) void Recurse(int depth) {
  if (depth == 0)
    RaiseIoError(101);
  else
    Recurse(depth - 1);
  asm volatile(""); // keeps the call from becoming a jump
}

InitFinalTable TwoEntries = {2, 0, {{SystemInit, nullptr}, {nullptr, nullptr}}};

// Reports any standard channel that start-up did not bind as it should.
void CheckStartState() {
  ThreadVars &v = CurrentThread();
  struct Expect {
    TextRec *t;
    int32_t mode;
    uint32_t handle;
  } channels[] = {{&v.Input, ModeInput, StdInputHandle},
                  {&v.Output, ModeOutput, StdOutputHandle},
                  {&v.ErrOutput, ModeOutput, StdErrorHandle},
                  {&v.StdOut, ModeOutput, StdOutputHandle},
                  {&v.StdErr, ModeOutput, StdErrorHandle}};
  uint32_t faults = 0;
  for (const Expect &e : channels) {
    TextRec &t = *e.t;
    TextFunc io = e.mode == ModeInput ? FileReadFunc : FileWriteFunc;
    TextFunc flush = e.mode == ModeOutput && do_isdevice(e.handle) ? FileWriteFunc : nullptr;
    bool good = t.Mode == e.mode && t.Handle == e.handle && t.Name[0] == 0 && t.BufPos == 0 &&
                t.BufEnd == 0 && t.BufPtr == t.Buffer && t.InOutFunc == io &&
                t.FlushFunc == flush && t.CloseFunc == FileCloseFunc &&
                t.OpenFunc == FileOpenFunc && t.LineEnd[0] == 2;
    faults = faults * 2 + !good;
  }
  SayNumber(ShortStr("channel faults ").Ptr(), faults);
  SayNumber(ShortStr("status ").Ptr(), InOutRes() + Errno());
  SayNumber(ShortStr("initialized ").Ptr(), INITFINAL.InitializedCount);
  SayNumber(ShortStr("resource manager ").Ptr(), ResourceManager.Module != nullptr);
  SayNumber(ShortStr("stack segment recorded ").Ptr(), _SS != 0);
}

} // namespace

void ProgramMain() {
  if (Is("twoentries"))
    EntryInformation.InitTable = &TwoEntries;
  InitializeUnits();
  if (Is("halt3")) {
    Say(ShortStr("pending").Ptr());
    Halt(3);
  } else if (Is("exitprocs")) {
    ExitProc = FirstExitProc;
    RaiseIoError(101);
  } else if (Is("errorproc")) {
    ErrorProc = ShowErrorNumber;
    RaiseNumber(65536 + 101);
  } else if (Is("placement")) {
    g_bodyFrame = __builtin_frame_address(0);
    ErrorProc = CheckPlacement;
    InOutRes() = 2;
    IOCheck();
  } else if (Is("deep")) {
    Recurse(300);
  } else if (Is("normalend")) {
    WriteString(0, CurrentThread().Output, ShortStr("A").Ptr());
    WriteString(0, Out(), ShortStr("B").Ptr());
    WriteString(0, CurrentThread().Output, ShortStr("C").Ptr());
  } else if (Is("startstate")) {
    CheckStartState();
  } else if (Is("twoentries")) {
    SayNumber(ShortStr("initialized ").Ptr(), TwoEntries.InitializedCount);
  } else {
    Say(ShortStr("unknown case").Ptr());
    Halt(99);
  }
  do_exit();
}
