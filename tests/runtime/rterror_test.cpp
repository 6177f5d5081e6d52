// Tests of run-time errors and the exit path: the report's pieces in-process, whole exits in child programs.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rterror.h"
#include "startup.h"
#include "testsupport.h"
#include "threadvars.h"

using namespace rtl;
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
  t.Handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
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

// A chain of frames built in memory: frame i links to frame i + 1 and returns to 0x1000 + i.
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

TEST_F(ExitPathTest, HexAndBacktraceTexts) {
  ShortString s;
  HexStr(0x0040103D, s);
  EXPECT_EQ(Str(s), "0040103D");
  HexStr(0, s);
  EXPECT_EQ(Str(s), "00000000");
  HexStr(0xFEDCBA98, s);
  EXPECT_EQ(Str(s), "FEDCBA98");
  SysBacktraceStr(reinterpret_cast<CodePointer>(0xABC), s);
  EXPECT_EQ(Str(s), "  $00000ABC");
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

// A real chain of calls, each level noting where its call returns to.
CodePointer g_returns[3];
TextRec *g_dumpTo;
__attribute__((noinline)) void Level2() {
  g_returns[2] = __builtin_return_address(0);
  dump_stack(*g_dumpTo, __builtin_frame_address(0));
  asm volatile(""); // keeps each call from becoming a jump
}
__attribute__((noinline)) void Level1() {
  g_returns[1] = __builtin_return_address(0);
  Level2();
  asm volatile("");
}
__attribute__((noinline)) void Level0() {
  g_returns[0] = __builtin_return_address(0);
  Level1();
  asm volatile("");
}

TEST_F(ExitPathTest, FrameDumpOfRealFramesListsWhereEachCallReturns) {
  OpenCapture(t, nul_);
  max_frame_dump = 2; // three lines on a device
  g_dumpTo = &t;
  Level0();
  char expected[64];
  snprintf(expected, sizeof expected, "  $%08X\r\n  $%08X\r\n  $%08X\r\n",
           reinterpret_cast<unsigned>(g_returns[2]), reinterpret_cast<unsigned>(g_returns[1]),
           reinterpret_cast<unsigned>(g_returns[0]));
  EXPECT_EQ(g_captured, expected);
  EXPECT_EQ(get_caller_addr(nullptr), nullptr);
  EXPECT_EQ(get_caller_frame(nullptr), nullptr);
}

TEST_F(ExitPathTest, FrameDumpIsBoundedOnADeviceAndOnAFile) {
  FakeStack stack(400);
  struct Case {
    bool device;
    int lines;
  } cases[] = {{true, 9}, {false, 257}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.device);
    OpenCapture(t, c.device ? nul_ : pipeWrite_);
    dump_stack(t, stack.Frame(0));
    Flush(t);
    EXPECT_EQ(CountLines(g_captured), c.lines);
    EXPECT_EQ(g_captured.substr(0, 26), "  $00001000\r\n  $00001001\r\n");
    EXPECT_EQ(g_writes, c.device ? c.lines : (c.lines * 13 + 255) / 256);
  }
  max_frame_dump = 2;
  OpenCapture(t, nul_);
  dump_stack(t, stack.Frame(0));
  EXPECT_EQ(CountLines(g_captured), 3);
}

TEST_F(ExitPathTest, FrameDumpStopsAtTheEndOfTheChain) {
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

  OpenCapture(t, pipeWrite_);
  dump_stack(t, nullptr);
  Flush(t);
  EXPECT_EQ(g_captured, "");
}

TEST_F(ExitPathTest, ALinkThatDoesNotLieAboveEndsTheDumpAfterItsLine) {
  for (int target : {1, 2}) { // frame 2 links back to frame 1, or to itself
    SCOPED_TRACE(target);
    FakeStack stack(6);
    stack.words[2 * 2] = reinterpret_cast<uintptr_t>(stack.Frame(target));
    OpenCapture(t, pipeWrite_);
    dump_stack(t, stack.Frame(0));
    Flush(t);
    EXPECT_EQ(g_captured, "  $00001000\r\n  $00001001\r\n  $00001002\r\n");
  }
}

TEST_F(ExitPathTest, FrameDumpLeavesNoProtectionBehind) {
  FakeStack stack(3);
  OpenCapture(t, pipeWrite_);
  dump_stack(t, stack.Frame(0));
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

TEST(ExitPrograms, ErrorProcedureSeesTheFullNumberAndTheCodeIsCut) {
  auto r = RunProgram("exitcases.exe", "errorproc");
  EXPECT_EQ(r.exitCode, 101u);
  Report report;
  ASSERT_TRUE(ParseReport(r.output, report)) << r.output;
  EXPECT_EQ(report.code, "101");
  // the hook runs before the record is stored: it still sees the one before, here the initial one
  EXPECT_EQ(report.before,
            "error procedure sees 65637\r\nrecord before it 0 $00000000 $00000000\r\n");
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
    EXPECT_EQ(r.output.size(), 21u + 58u);
  }
}

TEST(ExitPrograms, ADeepChainDumpsAtMost257FramesToAFile) {
  auto r = RunProgram("exitcases.exe", "deep");
  EXPECT_EQ(r.exitCode, 101u);
  EXPECT_EQ(CountLines(r.output), 1 + 1 + 257 + 1);
  EXPECT_EQ(r.output.substr(r.output.size() - 4), "\r\n\r\n");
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
  const std::string line1 = "Runtime error 101 at $????????\r\n"; // written before the trouble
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

// A status left set when the exit path starts stops every write of it, unless an exit procedure
// runs (each starts with the status cleared).
TEST(ExitPrograms, AStatusLeftSetSilencesTheExitPath) {
  const End cases[] = {
      {"statusleft", 106, "", ""},
      {"statusleft-exitproc", 106, "pending\r\nsecond exit procedure, status 0\r\n", "106"}};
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
