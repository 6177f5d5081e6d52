// Run-time errors and program exit: raising, the exit procedures, the report, the flush, ExitProcess.
#include "rterror.h"

#include <windows.h>

#include "fpuexcept.h"
#include "startup.h"
#include "threadvars.h"

namespace rtl {

uint16_t ErrorCode = 0;
CodePointer ErrorAddr = nullptr;
FramePointer ErrorBase = nullptr;
ExitProcedure ExitProc = nullptr;
ErrorProcedure ErrorProc = nullptr;
BackTraceStrFunction BackTraceStrFunc = SysBacktraceStr;
uint16_t max_frame_dump = 8;
int32_t operatingsystem_result = 0;
volatile uint32_t ExitPathOwner = 0;

// The owner is taken in one atomic step, so of threads that enter at the same moment one wins.
void ClaimExitPath(const ExceptAddr *protection) {
  if (protection)
    return;
  uint32_t self = CurrentThreadId();
  uint32_t owner = __sync_val_compare_and_swap(&ExitPathOwner, 0, self);
  if (owner != 0 && owner != self) {
    Sleep(INFINITE); // a wait that is not alertable: it does not return
    __builtin_trap();
  }
}

void InitializeUnits() {
  InitFinalTable &table = *EntryInformation.InitTable;
  for (int32_t i = 1; i <= table.EntryCount; ++i) {
    if (table.Entries[i - 1].Init)
      table.Entries[i - 1].Init();
    table.InitializedCount = i;
  }
}

// Lowers the count before each call, so an entry that ends the process is not finalised twice.
void FinalizeUnits() {
  InitFinalTable &table = *EntryInformation.InitTable;
  while (table.InitializedCount > 0) {
    int32_t position = table.InitializedCount--;
    if (table.Entries[position - 1].Final)
      table.Entries[position - 1].Final();
  }
}

// IOCheck, on every line's path, is the architecture's assembly (arch.cpp): its no-error path is a
// test and a return with no frame, its failure a jump here.

// Entered by IOCheck's jump: the frame it builds holds the return into IOCheck's caller and that
// caller's frame, as IOCheck's own would, so the error is placed at the check's call site.
void IOCheckRaise() {
  uint16_t status = InOutRes();
  InOutRes() = 0;
  HandleErrorFrame(status, RTL_OWN_FRAME());
}

void HandleErrorFrame(int32_t number, FramePointer frame) {
  HandleErrorAddrFrame(number, get_caller_addr(frame), get_caller_frame(frame));
}

// The error record is the process's: a thread takes the exit path before it writes it. An error
// inside a protection stays the thread's own (the runtime's one protection, dump_stack's, is the
// exit path's).
void HandleErrorAddrFrame(int32_t number, CodePointer addr, FramePointer frame) {
  ExceptAddr *protection = CurrentThread().ExceptAddrStack;
  ClaimExitPath(protection);
  if (ErrorProc)
    ErrorProc(number, addr, frame);
  ErrorCode = static_cast<uint16_t>(number);
  ErrorAddr = addr;
  ErrorBase = frame;
  if (protection) {
    protection->Addr = addr;
    protection->Frame = frame;
    __builtin_longjmp(protection->ResumePoint, 1);
  }
  Halt(ErrorCode);
}

void Halt(int32_t code) {
  ClaimExitPath();
  operatingsystem_result = code;
  do_exit();
}

void do_exit() {
  ClaimExitPath();
  InternalExit();
  System_exit();
}

static void RunExitProcedures() {
  while (ExitProc) {
    InOutRes() = 0;
    ExitProcedure procedure = ExitProc;
    ExitProc = nullptr;
    procedure();
  }
}

// The report's texts as constants: a temporary would be built at run time by clang for x86-64.
static constexpr auto RuntimeErrorText = ShortStr("Runtime error ");
static constexpr auto AtText = ShortStr(" at $");
static constexpr auto EmptyText = ShortStr("");

// The last text of a line and its end; one routine for the report's lines, which are not on any
// hot path.
static void __attribute__((noinline)) WriteLine(TextRec &t, const unsigned char *s) {
  WriteString(0, t, s);
  WriteLnEnd(t);
}

static void WriteReport(TextRec &t) {
  ShortString text;
  WriteString(0, t, RuntimeErrorText.Ptr());
  WriteUnsigned(0, t, ErrorCode);
  WriteString(0, t, AtText.Ptr());
  HexStr(reinterpret_cast<uintptr_t>(ErrorAddr), text);
  WriteLine(t, text);
  BackTraceStrFunc(ErrorAddr, text);
  WriteLine(t, text);
  dump_stack(t, ErrorBase);
  WriteLine(t, EmptyText.Ptr());
}

// The report is the one text the runtime writes of its own, and losing it loses the error: it is
// written whatever status the program left unchecked. That status is set aside for it; where there
// was one, the report is flushed at once and the status then put back (unless the report failed),
// so that the flushes after it do nothing, as they do for any status left set.
static void WriteReportWhateverTheStatus(TextRec &t) {
  uint16_t &status = InOutRes();
  uint16_t left = status;
  status = 0;
  WriteReport(t);
  if (left != 0) {
    Flush(t);
    if (status == 0)
      status = left;
  }
}

void InternalExit() {
  RunExitProcedures();
  FinalizeUnits();
  TextRec &out = CurrentThread().StdOut;
  if (ErrorAddr)
    WriteReportWhateverTheStatus(out);
  SysFlushStdio();
}

void SysFlushStdio() {
  ThreadVars &vars = CurrentThread();
  TextRec *channels[] = {&vars.Output, &vars.ErrOutput, &vars.StdOut, &vars.StdErr};
  for (TextRec *t : channels)
    if (t->Mode == ModeOutput)
      Flush(*t);
}

void System_exit() {
  Remove_exception_handlers();
  if (EntryInformation.ExitHook)
    EntryInformation.ExitHook();
  ExitProcess(static_cast<UINT>(operatingsystem_result));
}

// Writes one line per frame, innermost first; a link that does not lie above its frame ends the walk.
static void WalkFrames(TextRec &t, FramePointer frame) {
  ShortString text;
  uintptr_t previous = reinterpret_cast<uintptr_t>(frame) - 1;
  uint32_t count = 0;
  bool device = do_isdevice(t.Handle);
  while (reinterpret_cast<uintptr_t>(frame) > previous) {
    CodePointer addr = get_caller_addr(frame);
    if (!addr)
      break;
    BackTraceStrFunc(addr, text);
    WriteLine(t, text);
    // Found after the line is written: where finding it faults (a damaged chain), the line stays.
    FramePointer link = get_caller_frame(frame);
    if (!link)
      break;
    ++count;
    if ((count > max_frame_dump && device) || count > 256)
      break;
    previous = reinterpret_cast<uintptr_t>(frame);
    frame = link;
  }
}

// The walk runs inside a protection: an error raised there (a frame that cannot be read) ends the
// dump, is discarded, and leaves no error address behind.
RTL_SETJMP_ROUTINE void dump_stack(TextRec &t, FramePointer frame) {
  ThreadVars &vars = CurrentThread();
  ExceptAddr protection;
  protection.Next = vars.ExceptAddrStack;
  if (RTL_SETJMP(protection.ResumePoint) == 0) {
    vars.ExceptAddrStack = &protection;
    WalkFrames(t, frame);
  } else {
    ErrorAddr = nullptr;
  }
  vars.ExceptAddrStack = protection.Next;
}

constexpr int AddressDigits = 2 * sizeof(uintptr_t);

void HexStr(uintptr_t value, ShortString &result) {
  static const char digits[] = "0123456789ABCDEF";
  result[0] = AddressDigits;
  for (int i = AddressDigits; i >= 1; --i, value >>= 4)
    result[i] = digits[value & 0xF];
}

void SysBacktraceStr(CodePointer addr, ShortString &result) {
  ShortString hex;
  HexStr(reinterpret_cast<uintptr_t>(addr), hex);
  result[0] = 3 + AddressDigits;
  result[1] = ' ';
  result[2] = ' ';
  result[3] = '$';
  Move(hex + 1, result + 4, AddressDigits);
}

// The digits go from the end of the text towards its front, the length byte ahead of the first.
void WriteUnsigned(int32_t width, TextRec &t, uint32_t value) {
  if (InOutRes() != 0)
    return;
  unsigned char text[11]; // the length, then at most 10 digits
  int first = 11;
  do {
    text[--first] = static_cast<unsigned char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  text[first - 1] = static_cast<unsigned char>(11 - first);
  WriteString(width, t, text + first - 1);
}

} // namespace rtl
