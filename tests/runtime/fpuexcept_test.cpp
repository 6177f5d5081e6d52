// Tests of fault translation: the filter and the prefetch test in-process, whole faults in a child program.
#include <windows.h>

#include <cpuid.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "archcontext.h"
#include "fpuexcept.h"
#include "testsupport.h"

using namespace rtl;
using rtltest::AddressDigits;
using rtltest::Report;
using rtltest::RunProgram;
using rtltest::StdoutKind;

namespace {

uint32_t CurrentSS() {
  uint16_t ss;
  asm volatile("movw %%ss, %0" : "=r"(ss));
  return ss;
}

// What differs between the architectures' contexts, by the fields' names: the stack pointer, which
// the entry into the landing routine may push onto, and MXCSR, which the x86-64 filter reads for SSE
// faults (the i386 context's filter reads none: false).
template <typename C> auto StackPointer(C &c) -> decltype((c.Rsp)) { return c.Rsp; }
template <typename C> auto StackPointer(C &c) -> decltype((c.Esp)) { return c.Esp; }
template <typename C> auto SetMxcsr(C &c, uint32_t v, int) -> decltype(c.MxCsr = v, true) {
  c.MxCsr = v;
  return true;
}
#ifndef _WIN64
// The 32-bit context holds MXCSR in its FXSAVE image, at byte 24.
template <typename C>
auto SetMxcsr(C &c, uint32_t v, int) -> decltype(c.ExtendedRegisters[0], true) {
  c.ContextFlags |= CONTEXT_EXTENDED_REGISTERS;
  std::memcpy(c.ExtendedRegisters + 24, &v, sizeof v);
  return true;
}
#endif
template <typename C> bool SetMxcsr(C &, uint32_t, long) { return false; }

// An exception as Windows hands it to the filter, filled with a recognisable pattern so that any
// change outside the fields the filter may write shows. Its stack pointer points into a stack of its
// own.
struct Fault {
  Fault(DWORD code, const void *pc, DWORD segSs) {
    std::memset(&record, 0x5A, sizeof record);
    std::memset(&context, 0xA5, sizeof context);
    std::memset(stack, 0x5A, sizeof stack);
    record.ExceptionCode = code;
    SetContextPc(context, pc);
    context.SegSs = static_cast<decltype(context.SegSs)>(segSs);
    StackPointer(context) = reinterpret_cast<uintptr_t>(stack + 4);
    pointers = {&record, &context};
  }
  LONG Filter() { return syswin32_i386_exception_handler(&pointers); }
  EXCEPTION_RECORD record;
  CONTEXT context;
  EXCEPTION_POINTERS pointers;
  uintptr_t stack[8];
};

bool SameBytes(const void *a, const void *b, size_t n) { return std::memcmp(a, b, n) == 0; }

// The pending-fault table as a whole, to tell whether anything was recorded.
struct TableCopy {
  TableCopy() : level(PendingFaultTable().Level) {
    std::memcpy(eip, PendingFaultTable().Eip, sizeof eip);
    std::memcpy(frame, PendingFaultTable().Frame, sizeof frame);
    std::memcpy(error, PendingFaultTable().Error, sizeof error);
    std::memcpy(reset, PendingFaultTable().Reset, sizeof reset);
  }
  bool operator==(const TableCopy &o) const {
    return level == o.level && SameBytes(eip, o.eip, sizeof eip) &&
           SameBytes(frame, o.frame, sizeof frame) && SameBytes(error, o.error, sizeof error) &&
           SameBytes(reset, o.reset, sizeof reset);
  }
  uint8_t level;
  CodePointer eip[ExceptTableSize];
  FramePointer frame[ExceptTableSize];
  uint8_t error[ExceptTableSize];
  bool reset[ExceptTableSize];
};

// Instruction bytes that are no prefetch.
const unsigned char Nops[16] = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                                0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};

// Each test sees the process's stack segment recorded, an empty table and no SSE probe running.
class FilterTest : public testing::Test {
protected:
  void SetUp() override {
    savedSS_ = _SS;
    savedOsSse_ = os_supports_sse;
    _SS = CurrentSS();
    ClearTable();
  }
  void TearDown() override {
    _SS = savedSS_;
    os_supports_sse = savedOsSse_;
    sse_check = false;
    ClearTable();
  }
  static void ClearTable() {
    PendingFaultTable().Level = 0;
    std::memset(PendingFaultTable().Eip, 0, sizeof PendingFaultTable().Eip);
    std::memset(PendingFaultTable().Frame, 0, sizeof PendingFaultTable().Frame);
    std::memset(PendingFaultTable().Error, 0, sizeof PendingFaultTable().Error);
    std::memset(PendingFaultTable().Reset, 0, sizeof PendingFaultTable().Reset);
  }
  // The filter turns the fault into a pending error at the table's given level and resumes at the
  // landing routine, entered as the architecture enters it; nothing else in the record, the context
  // or the fault's stack changes.
  static void ExpectEntered(DWORD code, uint8_t level, uint8_t error, bool reset,
                            uint32_t mxcsr = 0) {
    PendingFaultTable().Level = level;
    Fault f(code, Nops, _SS);
    SetMxcsr(f.context, mxcsr, 0);
    Fault entered = f;
    EnterLanding(entered.context, JumpToHandleErrorFrame); // pushes onto f's stack, if anything
    uintptr_t stack[8];
    std::memcpy(stack, f.stack, sizeof stack);
    std::memset(f.stack, 0x5A, sizeof f.stack);
    FramePointer frame = FaultFrame(f.context);
    EXPECT_EQ(f.Filter(), EXCEPTION_CONTINUE_EXECUTION);
    EXPECT_EQ(PendingFaultTable().Level, level + 1);
    EXPECT_EQ(PendingFaultTable().Eip[level], Nops);
    EXPECT_EQ(PendingFaultTable().Frame[level], frame);
    EXPECT_EQ(PendingFaultTable().Error[level], error);
    EXPECT_EQ(PendingFaultTable().Reset[level], reset);
    EXPECT_EQ(f.record.ExceptionCode, 0u);
    EXPECT_EQ(ContextPc(f.context), reinterpret_cast<void *>(&JumpToHandleErrorFrame));
    f.record.ExceptionCode = code;
    EXPECT_TRUE(SameBytes(&f.record, &entered.record, sizeof f.record));
    EXPECT_TRUE(SameBytes(&f.context, &entered.context, sizeof f.context));
    EXPECT_TRUE(SameBytes(f.stack, stack, sizeof stack));
    ClearTable();
  }
  uint32_t savedSS_;
  bool savedOsSse_;
};

TEST_F(FilterTest, EachCodeBecomesAPendingErrorAndResumesAtTheLandingRoutine) {
  struct Row {
    DWORD code;
    uint8_t error;
    bool reset;
  } rows[] = {
      {STATUS_ACCESS_VIOLATION, 216, true},
      {STATUS_ILLEGAL_INSTRUCTION, 216, true},
      {STATUS_ARRAY_BOUNDS_EXCEEDED, 201, false},
      {STATUS_FLOAT_DENORMAL_OPERAND, 206, true},
      {STATUS_FLOAT_DIVIDE_BY_ZERO, 200, true},
      {STATUS_FLOAT_INEXACT_RESULT, 207, true},
      {STATUS_FLOAT_INVALID_OPERATION, 207, true},
      {STATUS_FLOAT_OVERFLOW, 205, true},
      {STATUS_FLOAT_STACK_CHECK, 207, true},
      {STATUS_FLOAT_UNDERFLOW, 206, true},
      {STATUS_INTEGER_DIVIDE_BY_ZERO, 200, true},
      {STATUS_INTEGER_OVERFLOW, 215, false},
      {STATUS_PRIVILEGED_INSTRUCTION, 218, false},
      {STATUS_STACK_OVERFLOW, 202, false},
      {STATUS_CONTROL_C_EXIT, 217, true},
      {0xE0000001, 217, true}, // error severity
      {0xC0000001, 217, true},
      {STATUS_BREAKPOINT, 255, true}, // warning
      {STATUS_SINGLE_STEP, 255, true},
      {0x40010005, 255, true}, // informational
      {0x00000001, 255, true}, // success
  };
  int i = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.code);
    uint8_t level = i++ % ExceptTableSize; // fill entries at every index
    ExpectEntered(row.code, level, row.error, row.reset);
  }
}

// SSE arithmetic faults arrive as multiple traps or faults; the raised flags of the context's MXCSR
// whose exceptions are unmasked tell the error, those found before the operation first.
TEST_F(FilterTest, AnSseFaultIsTheErrorOfItsUnmaskedRaisedFlag) {
  CONTEXT probe;
  if (!SetMxcsr(probe, 0, 0))
    GTEST_SKIP() << "this architecture's context holds no MXCSR";
  struct Row {
    uint32_t mxcsr;
    uint8_t error;
  } rows[] = {
      {0x1900 | 0x04, 200}, // division by zero, as start-up unmasks it
      {0x1900 | 0x08, 205}, // overflow
      {0x1900 | 0x01, 207}, // invalid operation
      {0x1900 | 0x0D, 207}, // invalid operation is found first
      {0x1900 | 0x0C, 200}, // division by zero before overflow
      {0x0000 | 0x02, 206}, // denormal operand
      {0x0000 | 0x10, 206}, // underflow
      {0x0000 | 0x20, 207}, // inexact result
      {0x1900 | 0x30 | 0x08, 205}, // masked flags do not count
      {0x1F80 | 0x3F, 217}, // every flag masked: no SSE error at all
      {0x1900, 217}, // no flag raised
  };
  for (DWORD code : {STATUS_FLOAT_MULTIPLE_TRAPS, STATUS_FLOAT_MULTIPLE_FAULTS}) {
    for (const Row &row : rows) {
      SCOPED_TRACE(testing::Message() << std::hex << code << ", MXCSR " << row.mxcsr);
      ExpectEntered(code, 0, row.error, true, row.mxcsr);
    }
  }
}

TEST_F(FilterTest, AFaultOnAForeignStackBeforeStartUpOrWithAFullTableIsPassedOn) {
  struct Row {
    const char *what;
    uint32_t ss;
    uint32_t segSs;
    uint8_t level;
  } rows[] = {
      {"foreign stack segment", CurrentSS(), CurrentSS() + 8, 0},
      {"stack segment not yet recorded", 0, CurrentSS(), 0},
      {"sixteen faults pending", CurrentSS(), CurrentSS(), 16},
  };
  for (const Row &row : rows) {
    for (DWORD code : {STATUS_INTEGER_DIVIDE_BY_ZERO, STATUS_ACCESS_VIOLATION, STATUS_BREAKPOINT}) {
      SCOPED_TRACE(testing::Message() << row.what << ", code " << std::hex << code);
      _SS = row.ss;
      PendingFaultTable().Level = row.level;
      Fault f(code, Nops, row.segSs);
      Fault before = f;
      TableCopy table;
      EXPECT_EQ(f.Filter(), EXCEPTION_CONTINUE_SEARCH);
      EXPECT_TRUE(table == TableCopy());
      EXPECT_TRUE(SameBytes(&f.record, &before.record, sizeof f.record));
      EXPECT_TRUE(SameBytes(&f.context, &before.context, sizeof f.context));
    }
  }
}

// Wine captures the context of RaiseException with other bits in the upper half of SegSs.
TEST_F(FilterTest, TheStackSegmentIsComparedAsA16BitSelector) {
  Fault f(0xE0000001, Nops, 0x00630000 | _SS);
  if (sizeof f.context.SegSs < 4)
    GTEST_SKIP() << "this architecture's context holds SegSs in 16 bits: it has no upper half";
  EXPECT_EQ(f.Filter(), EXCEPTION_CONTINUE_EXECUTION);
  EXPECT_EQ(PendingFaultTable().Level, 1);
  EXPECT_EQ(PendingFaultTable().Error[0], 217);
}

TEST_F(FilterTest, AnAccessViolationOfAPrefetchIsRetriedWithNothingRecorded) {
  const std::vector<unsigned char> prefetches[] = {
      {0x0F, 0x18, 0x08}, // prefetcht0 (%eax)
      {0x0F, 0x0D, 0x08}, // prefetchw (%eax)
      {0xF3, 0x64, 0x3E, 0x0F, 0x18, 0x00},
  };
  for (const auto &bytes : prefetches) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    unsigned char code[32];
    std::memset(code, 0x90, sizeof code);
    std::memcpy(code, bytes.data(), bytes.size());
    PendingFaultTable().Level = 5;
    Fault f(STATUS_ACCESS_VIOLATION, code, _SS);
    Fault before = f;
    TableCopy table;
    EXPECT_EQ(f.Filter(), EXCEPTION_CONTINUE_EXECUTION);
    EXPECT_TRUE(table == TableCopy());
    EXPECT_EQ(f.record.ExceptionCode, 0u);
    f.record.ExceptionCode = before.record.ExceptionCode;
    EXPECT_TRUE(SameBytes(&f.record, &before.record, sizeof f.record));
    EXPECT_TRUE(SameBytes(&f.context, &before.context, sizeof f.context)); // the same PC again
  }
}

TEST_F(FilterTest, TheSseProbeFaultClearsSseAndContinuesBehindTheProbe) {
  sse_check = true;
  os_supports_sse = true;
  PendingFaultTable().Level = 2;
  Fault f(STATUS_ILLEGAL_INSTRUCTION, Nops, _SS);
  Fault before = f;
  TableCopy table;
  EXPECT_EQ(f.Filter(), EXCEPTION_CONTINUE_EXECUTION);
  EXPECT_FALSE(os_supports_sse);
  EXPECT_TRUE(table == TableCopy());
  EXPECT_EQ(ContextPc(f.context), Nops + 3);
  EXPECT_EQ(f.record.ExceptionCode, 0u);
  f.record.ExceptionCode = before.record.ExceptionCode;
  SetContextPc(f.context, ContextPc(before.context));
  EXPECT_TRUE(SameBytes(&f.record, &before.record, sizeof f.record));
  EXPECT_TRUE(SameBytes(&f.context, &before.context, sizeof f.context));
}

TEST(PrefetchTest, RecognisesTheTwoOpcodesBehindAtMost14Prefixes) {
  const std::vector<unsigned char> all = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65,
                                          0x66, 0x67, 0xF0, 0xF2, 0xF3};
  auto behind = [](std::vector<unsigned char> prefixes, std::vector<unsigned char> op) {
    prefixes.insert(prefixes.end(), op.begin(), op.end());
    return prefixes;
  };
  struct Row {
    const char *what;
    std::vector<unsigned char> bytes;
    bool prefetch;
  } rows[] = {
      {"0F 18", {0x0F, 0x18}, true},
      {"0F 0D", {0x0F, 0x0D}, true},
      {"behind every kind of prefix", behind(all, {0x0F, 0x18}), true},
      {"behind 14 prefixes", behind(std::vector<unsigned char>(14, 0x3E), {0x0F, 0x0D}), true},
      {"behind 15 prefixes", behind(std::vector<unsigned char>(15, 0x3E), {0x0F, 0x18}), false},
      {"another two-byte opcode", {0x0F, 0x28}, false},
      {"0F alone", {0x0F, 0x90}, false},
      {"second byte without 0F", {0x18, 0x0F}, false},
      {"no prefix: REX-like byte", {0x40, 0x0F, 0x18}, false},
      {"no prefix: FWAIT", {0x9B, 0x0F, 0x18}, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    unsigned char code[32];
    std::memset(code, 0x90, sizeof code);
    std::memcpy(code, row.bytes.data(), row.bytes.size());
    EXPECT_EQ(is_prefetch(code), row.prefetch);
  }
}

bool Readable(const void *addr) {
  unsigned char byte;
  return ReadProcessMemory(GetCurrentProcess(), addr, &byte, 1, nullptr);
}

// A writable block whose end is followed by memory that ReadProcessMemory cannot read. On Windows
// that is a PAGE_NOACCESS page; Wine reads such pages all the same, so there the block is placed in
// free address space just below a region that it cannot read.
struct EdgeOfReadableMemory {
  EdgeOfReadableMemory() {
    const DWORD size = 0x10000; // the allocation granularity
    block = static_cast<unsigned char *>(
        VirtualAlloc(nullptr, 2 * size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    if (block && VirtualProtect(block + size, size, PAGE_NOACCESS, &old) &&
        !Readable(block + size)) {
      end = block + size;
      return;
    }
    VirtualFree(block, 0, MEM_RELEASE);
    block = nullptr;
    MEMORY_BASIC_INFORMATION free, next;
    for (uintptr_t a = size; VirtualQuery(reinterpret_cast<void *>(a), &free, sizeof free);) {
      a = reinterpret_cast<uintptr_t>(free.BaseAddress) + free.RegionSize;
      if (free.State != MEM_FREE || free.RegionSize < size || a % size != 0 ||
          !VirtualQuery(reinterpret_cast<void *>(a), &next, sizeof next) ||
          Readable(reinterpret_cast<void *>(a)))
        continue;
      block = static_cast<unsigned char *>(VirtualAlloc(reinterpret_cast<void *>(a - size), size,
                                                        MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
      if (block) {
        end = block + size;
        return;
      }
    }
  }
  ~EdgeOfReadableMemory() {
    if (block)
      VirtualFree(block, 0, MEM_RELEASE);
  }
  unsigned char *block = nullptr;
  unsigned char *end = nullptr; // the first byte that cannot be read
};

TEST(PrefetchTest, NeedsAll16BytesReadable) {
  EdgeOfReadableMemory edge;
  if (!edge.end)
    GTEST_SKIP() << "found no memory that ReadProcessMemory cannot read next to memory of our own";
  for (int distance : {16, 15, 2}) {
    SCOPED_TRACE(distance);
    std::memset(edge.end - 32, 0x90, 32);
    edge.end[-distance] = 0x0F;
    edge.end[-distance + 1] = 0x18;
    EXPECT_EQ(is_prefetch(edge.end - distance), distance >= 16);
  }
  EXPECT_FALSE(is_prefetch(edge.end));
}

// Whole faults, each in a program of its own on the runtime.
bool CpuHasSse() {
  unsigned eax, ebx, ecx, edx;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (edx & bit_SSE);
}

// What the architecture makes of a program's floating point and calls. On x86-64 the arithmetic is
// SSE, and every processor has it; the i386 runtime does its arithmetic on the x87, and translates
// a program's SSE faults where the processor has SSE. On x86-64 a call into code that has no routine leaves its return address on top of the
// stack, where the unwinder finds it, and the report has its line; on i386 the frame chain starts at
// the calling routine's frame (EBP), from the return into that routine's caller.
constexpr bool X64 = sizeof(void *) == 8;
const bool HasSse = X64 || CpuHasSse();
const bool SseFaultsTranslated = HasSse;
constexpr bool ReportsACallIntoNoRoutine = X64;

// What the error procedure sees: the FPU either reset to the start-up state or as the program left
// it (rounding toward zero, one value on the stack; in SSE rounding toward zero).
std::string FpuLines(bool reset) {
  std::string lines = reset ? "cw 00001332\r\nfpu top 0\r\n" : "cw 00001F32\r\nfpu top 7\r\n";
  if (HasSse)
    lines += reset ? "mxcsr 00001900\r\n" : "mxcsr 00007900\r\n";
  return lines;
}

// The program's own line of the frame lines that its report must have ("frames $A $B ..."), and
// its addresses.
std::string FramesLine(const std::string &out, std::vector<std::string> &frames) {
  std::smatch m;
  static const std::regex line("frames((?: \\$[0-9A-F]+)*)\r\n");
  if (!std::regex_search(out, m, line))
    return "(no frames line)";
  frames.clear();
  std::string list = m[1];
  for (size_t p = 0; p < list.size(); p += 2 + AddressDigits)
    frames.push_back(list.substr(p + 2, AddressDigits));
  return m[0];
}

// Each fault ends with its error, seen by the error procedure after the landing routine has taken
// the fault off the table, with the FPU reset where the error asks for it, and with a report that
// is exact: the faulting instruction, then the return into each caller up to start-up, as the
// program finds them itself (its fault routines mark their faulting instructions with labels).
TEST(FaultPrograms, EachFaultEndsWithItsRunTimeErrorAndAnExactReport) {
  const std::string atFault = "at the faulting instruction\r\nin the faulting frame\r\n";
  struct Row {
    const char *name;
    unsigned long code;
    bool reset;
    std::string place; // what the error procedure says of the address and the frame
    size_t lineless = 0; // frame lines the program expects that the report leaves out
  };
  std::vector<Row> rows = {
      {"intdiv", 200, true, atFault},
      {"fdivzero", 200, true, atFault}, // on the x87
      {"foverflow", 205, true, atFault},
      {"finvalid", 207, true, atFault},
      {"nullwrite", 216, true, atFault},
      {"unmapped", 216, true, "at the faulting instruction\r\n",
       ReportsACallIntoNoRoutine ? 0u : 1u},
      {"illegal", 216, true, atFault},
      {"privileged", 218, false, atFault},
      {"raise", 217, true, "outside the program\r\n"}, // in RaiseException
      {"breakpoint", 255, true, atFault},
  };
  if (SseFaultsTranslated) {
    rows.push_back({"ssedivzero", 200, true, atFault});
    rows.push_back({"sseoverflow", 205, true, atFault});
    rows.push_back({"sseinvalid", 207, true, atFault});
  }
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    auto r = RunProgram("faultcases.exe", row.name);
    EXPECT_EQ(r.exitCode, row.code);
    Report report;
    ASSERT_TRUE(ParseReport(r.output, report)) << r.output;
    EXPECT_EQ(report.code, std::to_string(row.code));
    std::vector<std::string> frames;
    std::string framesLine = FramesLine(report.before, frames);
    EXPECT_EQ(report.before, "error " + std::to_string(row.code) + "\r\npending 0\r\n" +
                                 FpuLines(row.reset) + row.place + framesLine);
    ASSERT_GE(frames.size(), 2 + row.lineless) << framesLine;
    frames.erase(frames.begin(), frames.begin() + static_cast<long>(row.lineless));
    EXPECT_EQ(report.frames, frames) << r.output;
  }
}

// Runs a case that overflows the stack: 202, with the FPU left alone, at the instruction the
// program expects. Gives the report's frame lines and the program's own list of them.
void RunStackOverflow(const char *name, std::vector<std::string> &lines,
                      std::vector<std::string> &frames) {
  auto r = RunProgram("faultcases.exe", name);
  EXPECT_EQ(r.exitCode, 202u);
  Report report;
  ASSERT_TRUE(ParseReport(r.output, report)) << r.output.substr(0, 2000);
  std::string framesLine = FramesLine(report.before, frames);
  EXPECT_EQ(report.before, "error 202\r\npending 0\r\n" + FpuLines(false) +
                               "at the faulting instruction\r\n" + framesLine);
  lines = report.frames;
}

// The stack's last page is enough for the error procedure and the report; the fault lies in the
// recursive routine before its recursive call, whose return address fills every frame line.
TEST(FaultPrograms, AStackOverflowGives202AndLeavesTheFpuAlone) {
  std::vector<std::string> lines, frames;
  ASSERT_NO_FATAL_FAILURE(RunStackOverflow("stackoverflow", lines, frames));
  ASSERT_EQ(frames.size(), 1u);
  // A deep chain, dumped to a file: 257 lines, as many as the dump writes at most.
  EXPECT_EQ(lines, std::vector<std::string>(257, frames[0]));
}

// After a stack overflow the fault path (the dispatch to the filter, the landing routine, the report
// with its frame walk and WriteFile, up to ExitProcess) runs in the stack that is left, which the
// guarantee that start-up asks of Windows must hold. The program measures the bytes that the path
// changed below the overflow's stack pointer up to the call of ExitProcess, the room there was, and
// reads the guarantee in force. Wine leaves only its guard page there: that the program ends with
// its code shows that the whole path, ExitProcess's own stack included, fits that room.
TEST(FaultPrograms, TheFaultPathOfAStackOverflowFitsTheStackGuarantee) {
  auto r = RunProgram("faultcases.exe", "stackuse");
  EXPECT_EQ(r.exitCode, 202u);
  std::smatch m;
  static const std::regex figures("\r\nstack used (\\d+)\r\nroom below (\\d+)\r\nexit called at "
                                  "(\\d+)\r\nguarantee (\\d+)\r\n$");
  ASSERT_TRUE(std::regex_search(r.output, m, figures)) << r.output.substr(r.output.size() - 200);
  unsigned long used = std::stoul(m[1]), room = std::stoul(m[2]), exitAt = std::stoul(m[3]);
  std::printf(
      "fault path after a stack overflow: %lu bytes of stack used up to ExitProcess, called "
      "%lu bytes below the overflow; %lu bytes left to it in all\n",
      used, exitAt, room);
  EXPECT_EQ(std::stoul(m[4]), FaultStackGuarantee);
  EXPECT_GT(used, sizeof(CONTEXT)); // the dispatch alone puts the fault's context on the stack
  EXPECT_LT(used, FaultStackGuarantee);
  EXPECT_LT(room, FaultStackGuarantee);
}

// A frame larger than a page is probed a page at a time by the runtime's stack probe: the stack
// grows through each frame of a recursion, and overflows in the probe. The report has the line of the
// probe's call in the prologue, then every return of the recursion, its first caller's, start-up's.
TEST(FaultPrograms, AStackOverflowInTheStackProbeHasTheLineOfItsCall) {
  std::vector<std::string> lines, frames;
  ASSERT_NO_FATAL_FAILURE(RunStackOverflow("bigoverflow", lines, frames));
  ASSERT_EQ(frames.size(), 4u);
  ASSERT_GE(lines.size(), 10u);
  std::vector<std::string> expected(lines.size(), frames[1]);
  expected.front() = frames[0];
  expected.end()[-2] = frames[2];
  expected.back() = frames[3];
  EXPECT_EQ(lines, expected);
}

// The stack probe's other use: areas allocated on the stack, of any size down to none.
TEST(FaultPrograms, AreasAllocatedOnTheStackKeepTheFrame) {
  auto r = RunProgram("faultcases.exe", "alloca");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.output, "stack areas kept\r\n");
}

TEST(FaultPrograms, UnderflowAndInexactResultsDoNotTrap) {
  auto r = RunProgram("faultcases.exe", "quietfloat");
  EXPECT_EQ(r.exitCode, 0u);
  // The precision and underflow flags, on the x87 and in SSE.
  EXPECT_EQ(r.output, std::string("exception flags 00000030\r\n") +
                          (HasSse ? "sse exception flags 00000030\r\n" : "") + "no trap\r\n");
}

// A report whose frame dump faults: the error procedure sees the second fault, the dump ends there
// and the program's error and exit code stay the first. The output up to the report, then the
// report's address lines given (the error's address, then the frame lines) and the rest.
void ExpectCutShortReport(const std::string &out, const std::string &firstError,
                          const std::string &afterFirstLine) {
  std::vector<std::string> frames;
  std::string framesLine = FramesLine(out, frames);
  ASSERT_EQ(frames.size(), 2u) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Runtime error \\d+ at \\$([0-9A-F]+)\r\n")))
      << out;
  const std::string addr = m[1];
  EXPECT_EQ(out, firstError + framesLine + m[0].str() + "  $" + addr + "\r\n  $" + frames[0] +
                     "\r\n" + afterFirstLine + "\r\n");
}

// A frame link that cannot be read ends the dump after the damaged frame's line: on i386 by a fault in
// the walk, which the error procedure sees; on x86-64 the walk finds, before it unwinds, that the
// caller's frame register points off the stack.
const std::string DumpStopsAfterADamagedFrame = X64 ? "" : "error 216\r\n";

TEST(FaultPrograms, AFaultInTheFrameDumpOfADamagedChainCutsItShortAndKeepsTheFirstError) {
  for (StdoutKind kind : {StdoutKind::File, StdoutKind::Pipe}) {
    auto r = RunProgram("faultcases.exe", "dumpfault", kind);
    EXPECT_EQ(r.exitCode, 104u);
    // The damaged frame's own line, then the end of the walk on the way to the next.
    ExpectCutShortReport(r.output, "error 104\r\nat the faulting instruction\r\n",
                         DumpStopsAfterADamagedFrame);
  }
}

// A fault after the faulting routine overwrote its saved copy of its caller's frame register, which
// the caller keeps its frame in: on x86-64 the OS cannot unwind the stack to the filter, and the
// runtime's vectored handler, which finds so first, takes the fault. It ends as on a sound stack, with
// its error and a report from the faulting instruction, whose frame lines stop at the damage.
TEST(FaultPrograms, AFaultOnADamagedStackEndsWithItsErrorAndAReportFromTheFaultingInstruction) {
  for (StdoutKind kind : {StdoutKind::File, StdoutKind::Pipe}) {
    auto r = RunProgram("faultcases.exe", "damagedwrite", kind);
    EXPECT_EQ(r.exitCode, 216u);
    ExpectCutShortReport(r.output,
                         "error 216\r\nat the faulting instruction\r\nin the faulting frame\r\n",
                         DumpStopsAfterADamagedFrame);
  }
}

// The same fault on a sound stack goes the OS's usual way first: a handler of the program's own takes
// it and the program goes on. A vectored handler added after the runtime's; and on x86-64 a handler
// named in the unwind information of a routine on the stack, which the OS finds by unwinding.
void ExpectTakenByTheProgram(const char *name) {
  auto r = RunProgram("faultcases.exe", name);
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.output, "taken by the program's own handler\r\nwent on\r\n");
}

TEST(FaultPrograms, AFaultOnASoundStackReachesTheProgramsOwnVectoredHandler) {
  ExpectTakenByTheProgram("vectoredwrite");
}

TEST(FaultPrograms, AFaultOnASoundStackReachesTheProgramsOwnFrameHandler) {
  if (!X64)
    GTEST_SKIP() << "an i386 routine registers its handler at FS:0, not in unwind information";
  ExpectTakenByTheProgram("guardedwrite");
}

// The report of a fault, whose landing routine stands on the stack between the report and the
// faulting routine: the dump finds the faulting routine's caller through it, and a fault in the
// report (here in writing the next line) is dispatched through it.
TEST(FaultPrograms, AFaultDuringTheReportOfAFaultIsDispatchedToo) {
  auto r = RunProgram("faultcases.exe", "reportfault");
  EXPECT_EQ(r.exitCode, 216u);
  ExpectCutShortReport(r.output,
                       "error 216\r\nat the faulting instruction\r\nin the faulting frame\r\n",
                       "error 216\r\nat the faulting instruction\r\n");
}

TEST(FaultPrograms, StartUpPutsTheFpuSettingsInForce) {
  auto r = RunProgram("faultcases.exe", "fpustate");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.output,
            std::string("cw 00001332\r\n") + (HasSse ? "mxcsr 00001900\r\n" : "no sse\r\n"));
}

} // namespace
