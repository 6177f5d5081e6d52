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
  HandleErrorFrame(number, RTL_OWN_FRAME());
}

void SecondExitProc() { SayNumber(ShortStr("second exit procedure, status ").Ptr(), InOutRes()); }

void FirstExitProc() {
  SayNumber(ShortStr("first exit procedure, status ").Ptr(), InOutRes());
  InOutRes() = 77; // the next procedure must start from 0 again
  ExitProc = SecondExitProc;
}

// Writes " $" and the address, at the pointer's width.
void WriteAddress(const void *p) {
  ShortString hex;
  HexStr(reinterpret_cast<uintptr_t>(p), hex);
  WriteString(0, Out(), ShortStr(" $").Ptr());
  WriteString(0, Out(), hex);
}

// Writes the error record as it stands: code, address, frame.
void SayRecord(const unsigned char *label) {
  WriteString(0, Out(), label);
  WriteUnsigned(0, Out(), ErrorCode);
  WriteAddress(ErrorAddr);
  WriteAddress(ErrorBase);
  WriteLnEnd(Out());
}

// The body's own frame, noted by the cases whose error procedure looks at the frame it is given.
FramePointer g_bodyFrame;

// Shows what the error procedure is given: the full number, the address, and whether the frame
// is the body's (where RaiseNumber's caller runs).
void ShowErrorNumber(int32_t number, CodePointer addr, FramePointer frame) {
  WriteString(0, Out(), ShortStr("error procedure sees ").Ptr());
  WriteUnsigned(0, Out(), static_cast<uint32_t>(number));
  WriteAddress(addr);
  WriteLnEnd(Out());
  Say(frame == g_bodyFrame ? ShortStr("in the body's frame").Ptr()
                           : ShortStr("in another frame").Ptr());
  SayRecord(ShortStr("record before it ").Ptr());
}

// The cases named PLACE-halt and PLACE-raise end the program a second time at PLACE: Halt(4), or
// run-time error 106.
bool At(const char *place) {
  const char *c = CaseName();
  while (*place && *c == *place)
    ++c, ++place;
  return *place == 0 && *c == '-';
}

void Trouble() {
  const char *c = CaseName();
  while (*c != '-')
    ++c;
  if (c[1] == 'h')
    Halt(4);
  RaiseNumber(106);
}

void TroubleInExitProc() {
  Say(ShortStr("exit procedure").Ptr());
  if (At("exitproc"))
    Trouble();
}

void TroubleInFinal() {
  Say(ShortStr("finalisation").Ptr());
  if (At("final"))
    Trouble();
}

// The report's second line, outside the frame dump; the second report is an ordinary one.
void TroubleInReport(CodePointer, ShortString &) {
  BackTraceStrFunc = SysBacktraceStr;
  Trouble();
}

void TroubleInInit() { Trouble(); }
void SayFinal1() { Say(ShortStr("finalised 1").Ptr()); }
void SayFinal2() { Say(ShortStr("finalised 2").Ptr()); }
void SayFinal3() { Say(ShortStr("finalised 3").Ptr()); }

// The routine that each IOCheck calls, given the thread's block.
RTL_REGS void (*const CheckRoutine)(ThreadVars &) = IOCheck;

// Checks that the error is placed just after the call of IOCheck in the body, in the body's frame.
void CheckPlacement(int32_t, CodePointer addr, FramePointer frame) {
  const unsigned char *after = static_cast<const unsigned char *>(addr);
  int32_t offset;
  Move(after - 4, &offset, 4);
  bool callsIOCheck =
      after[-5] == 0xE8 && after + offset == reinterpret_cast<const void *>(CheckRoutine);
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
InitFinalTable WithFinal = {2, 0, {{SystemInit, nullptr}, {nullptr, TroubleInFinal}}};
InitFinalTable FailingInit = {
    3, 0, {{SystemInit, SayFinal1}, {TroubleInInit, SayFinal2}, {nullptr, SayFinal3}}};

// Reports any standard channel that start-up did not bind as it should, and which output channels
// got a flush slot (the test knows what kind of standard output it gave).
void CheckStartState() {
  ThreadVars &v = CurrentThread();
  struct Expect {
    TextRec *t;
    int32_t mode;
    uintptr_t handle;
    DWORD os; // the OS's name of the standard handle
  } channels[] = {{&v.Input, ModeInput, StdInputHandle, STD_INPUT_HANDLE},
                  {&v.Output, ModeOutput, StdOutputHandle, STD_OUTPUT_HANDLE},
                  {&v.ErrOutput, ModeOutput, StdErrorHandle, STD_ERROR_HANDLE},
                  {&v.StdOut, ModeOutput, StdOutputHandle, STD_OUTPUT_HANDLE},
                  {&v.StdErr, ModeOutput, StdErrorHandle, STD_ERROR_HANDLE}};
  uint32_t faults = 0;
  ShortString slots = {0};
  for (const Expect &e : channels) {
    TextRec &t = *e.t;
    TextFunc io = e.mode == ModeInput ? FileReadFunc : FileWriteFunc;
    bool good = t.Mode == e.mode && t.Handle == e.handle &&
                e.handle == reinterpret_cast<uintptr_t>(GetStdHandle(e.os)) && t.Name[0] == 0 &&
                t.BufPos == 0 && t.BufEnd == 0 && t.BufPtr == t.Buffer && t.InOutFunc == io &&
                t.CloseFunc == FileCloseFunc && t.OpenFunc == FileOpenFunc && t.LineEnd[0] == 2;
    if (e.mode == ModeInput)
      good = good && t.FlushFunc == nullptr;
    else if (t.FlushFunc == nullptr || t.FlushFunc == FileWriteFunc)
      slots[++slots[0]] = t.FlushFunc ? '1' : '0';
    else
      good = false;
    faults = faults * 2 + !good;
  }
  SayNumber(ShortStr("channel faults ").Ptr(), faults);
  WriteString(0, Out(), ShortStr("flush slots ").Ptr());
  WriteString(0, Out(), slots);
  WriteLnEnd(Out());
  SayNumber(ShortStr("status ").Ptr(), InOutRes() + Errno());
  SayNumber(ShortStr("initialized ").Ptr(), INITFINAL.InitializedCount);
  SayNumber(ShortStr("resource manager ").Ptr(), ResourceManager.Module != nullptr);
  SayNumber(ShortStr("stack segment recorded ").Ptr(), _SS != 0);
}

} // namespace

void ProgramMain() {
  if (Is("twoentries"))
    EntryInformation.InitTable = &TwoEntries;
  if (At("exitproc") || At("final") || At("report"))
    EntryInformation.InitTable = &WithFinal;
  if (At("init"))
    EntryInformation.InitTable = &FailingInit;
  InitializeUnits();
  if (At("exitproc") || At("final") || At("report")) {
    ExitProc = TroubleInExitProc;
    if (At("report"))
      BackTraceStrFunc = TroubleInReport;
    RaiseIoError(101);
  }
  if (Is("halt3")) {
    Say(ShortStr("pending").Ptr());
    Halt(3);
  } else if (Is("exitprocs")) {
    ExitProc = FirstExitProc;
    RaiseIoError(101);
  } else if (Is("statusleft") || Is("statusleft-exitproc")) {
    Say(ShortStr("pending").Ptr());
    WriteString(0, CurrentThread().Output, ShortStr("held").Ptr()); // a flush's to write
    if (Is("statusleft-exitproc"))
      ExitProc = SecondExitProc;
    InOutRes() = 5;
    RaiseNumber(106);
  } else if (Is("failedcreate")) {
    ThreadVars &v = CurrentThread();
    WriteString(0, v.Output, ShortStr("dropped").Ptr());
    WriteString(0, v.ErrOutput, ShortStr("e").Ptr());
    WriteString(0, v.StdErr, ShortStr("r").Ptr());
    Assign(v.Output, ShortStr("missing-dir\\Output.txt").Ptr());
    Rewrite(v.Output);
    IOCheck();
  } else if (Is("closestdout")) {
    do_close(StdOutputHandle); // a console stays open; a pipe or a file is closed
    Say(ShortStr("written after do_close").Ptr());
  } else if (Is("code0")) {
    RaiseNumber(0);
  } else if (Is("noaddr")) {
    HandleErrorAddrFrame(5, nullptr, RTL_OWN_FRAME());
  } else if (Is("errorproc")) {
    g_bodyFrame = RTL_OWN_FRAME();
    ErrorProc = ShowErrorNumber;
    RaiseNumber(65536 + 101);
  } else if (Is("placement")) {
    g_bodyFrame = RTL_OWN_FRAME();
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
