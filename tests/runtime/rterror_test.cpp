// Tests of run-time errors and the exit path: the report's pieces in-process, whole exits in child programs.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fpuexcept.h"
#include "rterror.h"
#include "startup.h"
#include "testsupport.h"
#include "threadvars.h"

using namespace rtl;
using rtltest::AddressDigits;
using rtltest::CountLines;
using rtltest::Report;
using rtltest::RunProgram;
using rtltest::StdoutKind;

namespace {

std::string g_captured;
int g_writes;
// An in/out slot that keeps what the channel hands on instead of writing it.
void Capture(TextRec &t) {
  if (t.BufPos > 0) {
    g_captured.append(reinterpret_cast<char *>(t.BufPtr), t.BufPos);
    ++g_writes;
  }
  t.BufPos = 0;
}
void FailingWrite(TextRec &t) {
  t.BufPos = 0;
  InOutRes() = 101;
}

// A capturing output channel on the given handle (NUL is a character device, a pipe is not).
void OpenCapture(TextRec &t, HANDLE h) {
  Assign(t, ShortStr("").Ptr());
  t.Handle = reinterpret_cast<uintptr_t>(h);
  t.Mode = ModeOutput;
  t.InOutFunc = Capture;
  if (do_isdevice(t.Handle))
    t.FlushFunc = Capture;
  g_captured.clear();
  g_writes = 0;
}

std::string Str(const ShortString s) {
  return std::string(reinterpret_cast<const char *>(s + 1), s[0]);
}

// A frame dump's line for an address.
std::string Line(uintptr_t addr) { return "  $" + rtltest::Hex(addr) + "\r\n"; }
std::string Line(const void *addr) { return Line(reinterpret_cast<uintptr_t>(addr)); }

// A chain of frames built in memory as i386 lays them out, link then return address: frame i links
// to frame i + 1 and returns to 0x1000 + i.
struct FakeStack {
  explicit FakeStack(int n) : words(2 * n) {
    for (int i = 0; i < n; ++i) {
      words[2 * i] = i + 1 < n ? reinterpret_cast<uintptr_t>(&words[2 * i + 2]) : 0;
      words[2 * i + 1] = 0x1000 + i;
    }
  }
  FramePointer Frame(int i) { return &words[2 * i]; }
  std::vector<uintptr_t> words;
};

class ExitPathTest : public testing::Test {
protected:
  void SetUp() override {
    nul_ = CreateFileA("NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    CreatePipe(&pipeRead_, &pipeWrite_, nullptr, 0);
    InOutRes() = 0;
  }
  void TearDown() override {
    CloseHandle(nul_);
    CloseHandle(pipeRead_);
    CloseHandle(pipeWrite_);
    InOutRes() = 0;
    ErrorAddr = nullptr;
    max_frame_dump = 8;
  }
  HANDLE nul_, pipeRead_, pipeWrite_;
  TextRec t{};
};

// Addresses are written at the pointer's full width, upper case, with leading zeros.
TEST_F(ExitPathTest, HexAndBacktraceTexts) {
  const std::string zeros(AddressDigits - 8, '0');
  const struct Case {
    uintptr_t value;
    std::string text;
  } cases[] = {
      {0x0040103D, zeros + "0040103D"},
      {0, std::string(AddressDigits, '0')},
      {~static_cast<uintptr_t>(0), std::string(AddressDigits, 'F')},
      {static_cast<uintptr_t>(0xFEDCBA9876543210ull),
       std::string("FEDCBA9876543210").substr(16 - AddressDigits)},
  };
  ShortString s;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    HexStr(c.value, s);
    EXPECT_EQ(Str(s), c.text);
  }
  SysBacktraceStr(reinterpret_cast<CodePointer>(0xABC), s);
  EXPECT_EQ(Str(s), "  $" + zeros + "00000ABC");
  EXPECT_EQ(BackTraceStrFunc, &SysBacktraceStr);
}

TEST_F(ExitPathTest, WriteUnsignedInDecimal) {
  struct Case {
    int32_t width;
    uint32_t value;
    std::string text;
  } cases[] = {{0, 0, "0"},         {0, 101, "101"},
               {0, 65535, "65535"}, {0, 4294967295u, "4294967295"},
               {6, 42, "    42"},   {-3, 7, "7"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    OpenCapture(t, pipeWrite_);
    WriteUnsigned(c.width, t, c.value);
    Flush(t);
    EXPECT_EQ(g_captured, c.text);
  }
  OpenCapture(t, pipeWrite_);
  InOutRes() = 5;
  WriteUnsigned(0, t, 9);
  EXPECT_EQ(t.BufPos, 0);
}

// A real chain of calls under a body entered as start-up enters it, with the nil frame link that
// ends every chain: each routine notes where its call returns to, innermost first, and the
// innermost dumps the frames from its own.
CodePointer g_returns[4];
TextRec *g_dumpTo;
__attribute__((noinline)) void Level2() {
  g_returns[0] = __builtin_return_address(0);
  dump_stack(*g_dumpTo, RTL_OWN_FRAME());
  asm volatile(""); // keeps each call from becoming a jump
}
__attribute__((noinline)) void Level1() {
  g_returns[1] = __builtin_return_address(0);
  Level2();
  asm volatile("");
}
__attribute__((noinline)) void Level0() {
  g_returns[2] = __builtin_return_address(0);
  Level1();
  asm volatile("");
}
void Body() {
  g_returns[3] = __builtin_return_address(0);
  Level0();
  asm volatile("");
}

// The dump ends with the body's line; on a device it is cut after max_frame_dump + 1 lines.
TEST_F(ExitPathTest, FrameDumpOfRealFramesListsWhereEachCallReturnsUpToTheBody) {
  const struct Case {
    bool device;
    uint16_t maxFrames;
    int lines;
  } cases[] = {{true, 2, 3}, {true, 8, 4}, {false, 2, 4}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.device << ", " << c.maxFrames);
    OpenCapture(t, c.device ? nul_ : pipeWrite_);
    max_frame_dump = c.maxFrames;
    g_dumpTo = &t;
    CallWithNilFrameLink(Body);
    Flush(t);
    std::string expected;
    for (int i = 0; i < c.lines; ++i)
      expected += Line(g_returns[i]);
    EXPECT_EQ(g_captured, expected);
  }
  EXPECT_EQ(get_caller_addr(nullptr), nullptr);
  EXPECT_EQ(get_caller_frame(nullptr), nullptr);
}

// A recursion deeper than any bound: every line is the return into the recursion.
CodePointer g_nestReturn;
__attribute__((noinline)) void Nest(int depth) {
  if (depth == 0) {
    g_nestReturn = __builtin_return_address(0);
    dump_stack(*g_dumpTo, RTL_OWN_FRAME());
  } else {
    Nest(depth - 1);
  }
  asm volatile("");
}

TEST_F(ExitPathTest, FrameDumpIsBoundedOnADeviceAndOnAFile) {
  const int lineSize = 3 + AddressDigits + 2;
  const struct Case {
    bool device;
    uint16_t maxFrames;
    int lines;
  } cases[] = {{true, 8, 9}, {false, 8, 257}, {true, 200, 201}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.device << ", " << c.maxFrames);
    OpenCapture(t, c.device ? nul_ : pipeWrite_);
    max_frame_dump = c.maxFrames;
    g_dumpTo = &t;
    Nest(400);
    Flush(t);
    std::string expected;
    for (int i = 0; i < c.lines; ++i)
      expected += Line(g_nestReturn);
    EXPECT_EQ(g_captured, expected);
    EXPECT_EQ(g_writes, c.device ? c.lines : (c.lines * lineSize + 255) / 256);
  }
}

// While it lives, a fault on this thread becomes a run-time error as in a program on the runtime:
// the runtime's filter, the stack segment recorded. A fault that the filter leaves alone, or one
// while a translated fault is still pending (the resume went wrong), goes to the filter that was
// there before, which ends the test program with the fault's code. The translation resets the
// FPU; its control word and MXCSR are put back afterwards.
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter;
LONG WINAPI RuntimeFilterOnce(EXCEPTION_POINTERS *p) {
  if (PendingFaultTable().Level == 0) {
    LONG result = syswin32_i386_exception_handler(p);
    if (result != EXCEPTION_CONTINUE_SEARCH)
      return result;
  }
  return g_previousFilter ? g_previousFilter(p) : EXCEPTION_CONTINUE_SEARCH;
}

class FaultsAsErrors {
public:
  FaultsAsErrors() {
    g_previousFilter = SetUnhandledExceptionFilter(RuntimeFilterOnce);
    ss_ = _SS;
    _SS = StackSegment();
    asm volatile("fnstcw %0\n\tstmxcsr %1" : "=m"(cw_), "=m"(mxcsr_));
  }
  ~FaultsAsErrors() {
    asm volatile("fldcw %0\n\tldmxcsr %1" : : "m"(cw_), "m"(mxcsr_));
    _SS = ss_;
    SetUnhandledExceptionFilter(g_previousFilter);
  }

private:
  uint32_t ss_;
  uint16_t cw_;
  uint32_t mxcsr_;
};

// Two memory pages: one that can be read and written, and above it one that cannot be read.
struct GuardedPages {
  GuardedPages()
      : readable(static_cast<uintptr_t *>(
            VirtualAlloc(nullptr, 8192, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))),
        unreadable(readable + 4096 / sizeof(uintptr_t)) {
    DWORD old;
    ok = readable && VirtualProtect(unreadable, 4096, PAGE_NOACCESS, &old);
  }
  ~GuardedPages() { VirtualFree(readable, 0, MEM_RELEASE); }
  uintptr_t *readable;
  uintptr_t *unreadable;
  bool ok;
};

// The fault of reading a frame that cannot be read ends the dump where it stands; its error is
// discarded, and the dump works again afterwards.
TEST_F(ExitPathTest, AFrameThatCannotBeReadEndsTheDumpAndLeavesNoError) {
  GuardedPages pages;
  ASSERT_TRUE(pages.ok);
  {
    FaultsAsErrors faults;
    ErrorAddr = reinterpret_cast<CodePointer>(0x1234);
    OpenCapture(t, pipeWrite_);
    dump_stack(t, pages.unreadable);
    Flush(t);
  }
  EXPECT_EQ(g_captured, "");
  EXPECT_EQ(ErrorAddr, nullptr);
  EXPECT_EQ(PendingFaultTable().Level, 0);
  EXPECT_EQ(CurrentThread().ExceptAddrStack, nullptr);
  OpenCapture(t, nul_);
  g_dumpTo = &t;
  CallWithNilFrameLink(Body);
  EXPECT_EQ(CountLines(g_captured), 4);
}

// Where frames are a chain in memory (i386), a test lays one out and damages it; where they are
// found by the unwind tables from the running code (x86-64), a frame off the thread's chain has
// no caller and no chain can be faked.
bool FakeChainsWork() {
  FakeStack stack(2);
  return get_caller_frame(stack.Frame(0)) == stack.Frame(1);
}

class FakeChainTest : public ExitPathTest {
protected:
  void SetUp() override {
    ExitPathTest::SetUp();
    if (!FakeChainsWork())
      GTEST_SKIP() << "frames come from the unwind tables here: no chain of them can be built";
  }
};

TEST_F(FakeChainTest, FrameDumpStopsAtTheEndOfTheChain) {
  FakeStack stack(5);
  OpenCapture(t, pipeWrite_);
  dump_stack(t, stack.Frame(0));
  Flush(t);
  EXPECT_EQ(CountLines(g_captured), 5);

  stack.words[2 * 3 + 1] = 0; // a nil return address ends the dump before its line
  OpenCapture(t, pipeWrite_);
  dump_stack(t, stack.Frame(0));
  Flush(t);
  EXPECT_EQ(CountLines(g_captured), 3);
}

TEST_F(FakeChainTest, ALinkThatDoesNotLieAboveEndsTheDumpAfterItsLine) {
  for (int target : {1, 2}) { // frame 2 links back to frame 1, or to itself
    SCOPED_TRACE(target);
    FakeStack stack(6);
    stack.words[2 * 2] = reinterpret_cast<uintptr_t>(stack.Frame(target));
    OpenCapture(t, pipeWrite_);
    dump_stack(t, stack.Frame(0));
    Flush(t);
    EXPECT_EQ(g_captured, Line(0x1000) + Line(0x1001) + Line(0x1002));
  }
}

// Three frames whose last links above into memory that cannot be read: their lines stand.
TEST_F(FakeChainTest, ALinkThatCannotBeReadCutsTheDumpShort) {
  GuardedPages pages;
  ASSERT_TRUE(pages.ok);
  uintptr_t *words = pages.readable;
  for (int i = 0; i < 3; ++i) {
    words[2 * i] = reinterpret_cast<uintptr_t>(i < 2 ? &words[2 * i + 2] : pages.unreadable);
    words[2 * i + 1] = 0x1000 + i;
  }
  {
    FaultsAsErrors faults;
    OpenCapture(t, pipeWrite_);
    dump_stack(t, words);
    Flush(t);
  }
  EXPECT_EQ(g_captured, Line(0x1000) + Line(0x1001) + Line(0x1002));
  EXPECT_EQ(ErrorAddr, nullptr);
}

TEST_F(ExitPathTest, FrameDumpOfNoFrameWritesNothing) {
  OpenCapture(t, pipeWrite_);
  dump_stack(t, nullptr);
  Flush(t);
  EXPECT_EQ(g_captured, "");
}

TEST_F(ExitPathTest, FrameDumpLeavesNoProtectionBehind) {
  OpenCapture(t, pipeWrite_);
  g_dumpTo = &t;
  CallWithNilFrameLink(Body);
  EXPECT_EQ(CurrentThread().ExceptAddrStack, nullptr);
}

TEST_F(ExitPathTest, IOCheckWithStatusZeroChangesNothing) {
  ErrorAddr = nullptr;
  IOCheck();
  EXPECT_EQ(InOutRes(), 0);
  EXPECT_EQ(ErrorAddr, nullptr);
}

TEST_F(ExitPathTest, AFailedFlushStopsTheLaterFlushes) {
  ThreadVars &v = CurrentThread();
  TextRec *channels[] = {&v.Output, &v.ErrOutput, &v.StdOut, &v.StdErr};
  for (TextRec *c : channels) {
    OpenCapture(*c, pipeWrite_);
    WriteString(0, *c, ShortStr("x").Ptr());
  }
  v.ErrOutput.InOutFunc = FailingWrite;
  g_captured.clear();
  SysFlushStdio();
  EXPECT_EQ(InOutRes(), 101);
  EXPECT_EQ(g_captured, "x"); // Output only; StdOut and StdErr keep their bytes
  EXPECT_EQ(v.StdOut.BufPos, 1);
  InOutRes() = 0;
  v.ErrOutput.Mode = ModeClosed; // closed channels are left alone
  g_captured.clear();
  SysFlushStdio();
  EXPECT_EQ(g_captured, "xx");
  for (TextRec *c : channels)
    c->Mode = ModeClosed;
}

std::vector<int> g_order;
void InitA() { g_order.push_back(1); }
void InitB() { g_order.push_back(2); }
InitFinalTable *g_table;
void FinalA() { g_order.push_back(-1 * 10 - g_table->InitializedCount); }
void FinalB() { g_order.push_back(-2 * 10 - g_table->InitializedCount); }
InitFinalTable Table = {3, 0, {{InitA, FinalA}, {nullptr, nullptr}, {InitB, FinalB}}};

TEST_F(ExitPathTest, UnitsInitialiseInOrderAndFinaliseInReverse) {
  InitFinalTable *saved = EntryInformation.InitTable;
  EntryInformation.InitTable = g_table = &Table;
  InitializeUnits();
  EXPECT_EQ(Table.InitializedCount, 3);
  FinalizeUnits();
  EntryInformation.InitTable = saved;
  EXPECT_EQ(Table.InitializedCount, 0);
  // Each finalisation runs with the count already lowered past its own entry.
  EXPECT_EQ(g_order, (std::vector<int>{1, 2, -22, -10}));
}

// Whole exits, each in a program of its own on the runtime.
TEST(ExitPrograms, HaltEndsWithItsCodeAndNoReport) {
  auto r = RunProgram("exitcases.exe", "halt3");
  EXPECT_EQ(r.exitCode, 3u);
  EXPECT_EQ(r.output, "pending\r\n");
}

TEST(ExitPrograms, ExitProceduresRunOnceWithAClearStatusBeforeTheReport) {
  auto r = RunProgram("exitcases.exe", "exitprocs");
  EXPECT_EQ(r.exitCode, 101u);
  Report report;
  ASSERT_TRUE(ParseReport(r.output, report)) << r.output;
  EXPECT_EQ(report.before, "first exit procedure, status 0\r\nsecond exit procedure, status 0\r\n");
}

// The error procedure is given the number, the address and the frame of the raise, before the record
// is stored: it still sees the one before, here the initial one.
TEST(ExitPrograms, ErrorProcedureSeesTheFullNumberAndTheCodeIsCut) {
  auto r = RunProgram("exitcases.exe", "errorproc");
  EXPECT_EQ(r.exitCode, 101u);
  Report report;
  ASSERT_TRUE(ParseReport(r.output, report)) << r.output;
  EXPECT_EQ(report.code, "101");
  const std::string zero(AddressDigits, '0');
  EXPECT_EQ(report.before, "error procedure sees 65637 $" + report.addr +
                               "\r\nin the body's frame\r\nrecord before it 0 $" + zero + " $" +
                               zero + "\r\n");
}

TEST(ExitPrograms, TheErrorIsPlacedJustAfterTheCheckInTheCallersFrame) {
  for (StdoutKind kind : {StdoutKind::File, StdoutKind::Pipe}) {
    auto r = RunProgram("exitcases.exe", "placement", kind);
    EXPECT_EQ(r.exitCode, 2u);
    Report report;
    ASSERT_TRUE(ParseReport(r.output, report)) << r.output;
    EXPECT_EQ(report.before, "placed at the check\r\n");
    EXPECT_EQ(report.code, "2");
    ASSERT_EQ(report.frames.size(), 1u); // the body's frame: the return address into start-up
    EXPECT_NE(report.frames[0], report.addr);
    EXPECT_EQ(r.output, "placed at the check\r\nRuntime error 2 at $" + report.addr + "\r\n  $" +
                            report.addr + "\r\n  $" + report.frames[0] + "\r\n\r\n");
  }
}

// The raise's caller returns into the recursion once, then each level into the one above it.
TEST(ExitPrograms, ADeepChainDumpsAtMost257FramesToAFile) {
  auto r = RunProgram("exitcases.exe", "deep");
  EXPECT_EQ(r.exitCode, 101u);
  Report report;
  ASSERT_TRUE(ParseReport(r.output, report)) << r.output.substr(0, 2000);
  ASSERT_EQ(report.frames.size(), 257u);
  EXPECT_NE(report.frames[0], report.frames[1]);
  for (size_t i = 2; i < report.frames.size(); ++i)
    ASSERT_EQ(report.frames[i], report.frames[1]) << i;
}

TEST(ExitPrograms, ANormalEndFlushesPendingOutputAndExitsWithZero) {
  auto r = RunProgram("exitcases.exe", "normalend");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.output, "ACB"); // two buffers on one handle, flushed Output first
}

// Whether text matches pattern, in which '?' stands for any one character.
bool Like(const std::string &text, const std::string &pattern) {
  if (text.size() != pattern.size())
    return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (pattern[i] != '?' && pattern[i] != text[i])
      return false;
  return true;
}

// How a case of the exit-case program ends: its exit code, what it writes before the report ('?'
// for any character), and the number of the report at the end ("": no report at all).
struct End {
  const char *name;
  unsigned long exitCode;
  std::string before;
  std::string code;
};

void ExpectEnd(const End &e) {
  SCOPED_TRACE(e.name);
  auto r = RunProgram("exitcases.exe", e.name);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, e.exitCode);
  if (e.code.empty()) {
    EXPECT_EQ(r.output, e.before);
    return;
  }
  Report report;
  ASSERT_TRUE(ParseReport(r.output, report)) << r.output;
  EXPECT_EQ(report.code, e.code);
  EXPECT_TRUE(Like(report.before, e.before)) << report.before;
}

TEST(ExitPrograms, TheReportDependsOnTheErrorAddressAlone) {
  const End cases[] = {{"code0", 0, "", "0"}, {"noaddr", 5, "", ""}};
  for (const End &e : cases)
    ExpectEnd(e);
}

// The body raises 101 with an exit procedure and a finalisation entry installed; the case ends the
// program again (Halt(4) or error 106) inside one of them or in the report's second line. Nothing
// runs twice, the last exit code holds, and the last error is reported.
TEST(ExitPrograms, AnEndDuringTheExitPathStartsItAgain) {
  const std::string ran = "exit procedure\r\nfinalisation\r\n";
  const std::string line1 = // written before the trouble
      "Runtime error 101 at $" + std::string(AddressDigits, '?') + "\r\n";
  const End cases[] = {
      {"exitproc-halt", 4, ran, "101"},       {"exitproc-raise", 106, ran, "106"},
      {"final-halt", 4, ran, "101"},          {"final-raise", 106, ran, "106"},
      {"report-halt", 4, ran + line1, "101"}, {"report-raise", 106, ran + line1, "106"},
  };
  for (const End &e : cases)
    ExpectEnd(e);
}

// Entry 2 of three ends the program in its initialisation: only entry 1 is finalised.
TEST(ExitPrograms, AnInitialisationThatEndsTheProgramIsNotFinalised) {
  const End cases[] = {{"init-halt", 4, "finalised 1\r\n", ""},
                       {"init-raise", 106, "finalised 1\r\n", "106"}};
  for (const End &e : cases)
    ExpectEnd(e);
}

// A status left set when the exit path starts does not silence the report: the report is written
// and flushed with StdOut's earlier lines, and the flushes after it still do nothing ("held" stays in
// Output). An exit procedure starts with the status cleared, and then everything is flushed.
TEST(ExitPrograms, AStatusLeftSetSilencesTheFlushesButNotTheReport) {
  const End cases[] = {
      {"statusleft", 106, "pending\r\n", "106"},
      {"statusleft-exitproc", 106, "heldpending\r\nsecond exit procedure, status 0\r\n", "106"}};
  for (const End &e : cases)
    ExpectEnd(e);
}

TEST(ExitPrograms, AfterAFailedCreationTheOtherOutputChannelsAreFlushed) {
  auto r = RunProgram("exitcases.exe", "failedcreate"); // standard error on the same file
  EXPECT_EQ(r.exitCode, 3u);
  ASSERT_TRUE(!r.output.empty() && r.output.back() == 'r') << r.output; // StdErr comes last
  Report report;
  ASSERT_TRUE(ParseReport(r.output.substr(0, r.output.size() - 1), report)) << r.output;
  EXPECT_EQ(report.code, "3");
  EXPECT_EQ(report.before, "e"); // ErrOutput; what Output held went with its Assign
}

TEST(ExitPrograms, StartUpBindsTheStandardChannels) {
  for (StdoutKind kind : {StdoutKind::File, StdoutKind::Pipe}) {
    auto r = RunProgram("exitcases.exe", "startstate", kind);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.output, "channel faults 0\r\nflush slots 0000\r\nstatus 0\r\ninitialized 2\r\n"
                        "resource manager 1\r\nstack segment recorded 1\r\n");
  }
  auto r = RunProgram("exitcases.exe", "twoentries");
  EXPECT_EQ(r.output, "initialized 2\r\n");
}

} // namespace
