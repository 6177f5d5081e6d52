// Tests of fault translation: the filter and the prefetch test in-process, whole faults in a child program.
#include <windows.h>

#include <cpuid.h>

#include <cstring>
#include <string>
#include <vector>

#include "fpuexcept.h"
#include "testsupport.h"

using namespace rtl;
using rtltest::Report;
using rtltest::RunProgram;
using rtltest::StdoutKind;

namespace {

uint32_t CurrentSS() {
  uint16_t ss;
  asm volatile("movw %%ss, %0" : "=r"(ss));
  return ss;
}

// An exception as Windows hands it to the filter, filled with a recognisable pattern so that any
// change outside the fields the filter may write shows.
struct Fault {
  Fault(DWORD code, const void *eip, DWORD segSs) {
    std::memset(&record, 0x5A, sizeof record);
    std::memset(&context, 0xA5, sizeof context);
    record.ExceptionCode = code;
    context.Eip = reinterpret_cast<DWORD>(eip);
    context.SegSs = segSs;
    pointers = {&record, &context};
  }
  LONG Filter() { return syswin32_i386_exception_handler(&pointers); }
  EXCEPTION_RECORD record;
  CONTEXT context;
  EXCEPTION_POINTERS pointers;
};

bool SameBytes(const void *a, const void *b, size_t n) { return std::memcmp(a, b, n) == 0; }

// The pending-fault table as a whole, to tell whether anything was recorded.
struct TableCopy {
  TableCopy() : level(ExceptLevel) {
    std::memcpy(eip, ExceptEip, sizeof eip);
    std::memcpy(error, ExceptError, sizeof error);
    std::memcpy(reset, ResetFPU, sizeof reset);
  }
  bool operator==(const TableCopy &o) const {
    return level == o.level && SameBytes(eip, o.eip, sizeof eip) &&
           SameBytes(error, o.error, sizeof error) && SameBytes(reset, o.reset, sizeof reset);
  }
  uint8_t level;
  CodePointer eip[ExceptTableSize];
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
    ExceptLevel = 0;
    std::memset(ExceptEip, 0, sizeof ExceptEip);
    std::memset(ExceptError, 0, sizeof ExceptError);
    std::memset(ResetFPU, 0, sizeof ResetFPU);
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
    ExceptLevel = level;
    Fault f(row.code, Nops, _SS);
    Fault before = f;
    EXPECT_EQ(f.Filter(), EXCEPTION_CONTINUE_EXECUTION);
    EXPECT_EQ(ExceptLevel, level + 1);
    EXPECT_EQ(ExceptEip[level], Nops);
    EXPECT_EQ(ExceptError[level], row.error);
    EXPECT_EQ(ResetFPU[level], row.reset);
    EXPECT_EQ(f.record.ExceptionCode, 0u);
    EXPECT_EQ(f.context.Eip, reinterpret_cast<DWORD>(&JumpToHandleErrorFrame));
    f.record.ExceptionCode = before.record.ExceptionCode; // nothing else may have changed
    f.context.Eip = before.context.Eip;
    EXPECT_TRUE(SameBytes(&f.record, &before.record, sizeof f.record));
    EXPECT_TRUE(SameBytes(&f.context, &before.context, sizeof f.context));
    ClearTable();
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
      ExceptLevel = row.level;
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
  EXPECT_EQ(f.Filter(), EXCEPTION_CONTINUE_EXECUTION);
  EXPECT_EQ(ExceptLevel, 1);
  EXPECT_EQ(ExceptError[0], 217);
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
    ExceptLevel = 5;
    Fault f(STATUS_ACCESS_VIOLATION, code, _SS);
    Fault before = f;
    TableCopy table;
    EXPECT_EQ(f.Filter(), EXCEPTION_CONTINUE_EXECUTION);
    EXPECT_TRUE(table == TableCopy());
    EXPECT_EQ(f.record.ExceptionCode, 0u);
    f.record.ExceptionCode = before.record.ExceptionCode;
    EXPECT_TRUE(SameBytes(&f.record, &before.record, sizeof f.record));
    EXPECT_TRUE(SameBytes(&f.context, &before.context, sizeof f.context)); // the same Eip again
  }
}

TEST_F(FilterTest, TheSseProbeFaultClearsSseAndContinuesBehindTheProbe) {
  sse_check = true;
  os_supports_sse = true;
  ExceptLevel = 2;
  Fault f(STATUS_ILLEGAL_INSTRUCTION, Nops, _SS);
  Fault before = f;
  TableCopy table;
  EXPECT_EQ(f.Filter(), EXCEPTION_CONTINUE_EXECUTION);
  EXPECT_FALSE(os_supports_sse);
  EXPECT_TRUE(table == TableCopy());
  EXPECT_EQ(f.context.Eip, reinterpret_cast<DWORD>(Nops) + 3);
  EXPECT_EQ(f.record.ExceptionCode, 0u);
  f.record.ExceptionCode = before.record.ExceptionCode;
  f.context.Eip = before.context.Eip;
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

// Splits a program's output into what its error procedure wrote and the report that follows.
// What the error procedure sees: the FPU either reset to the start-up state or as the program left
// it (rounding toward zero, one value on the stack, SSE exceptions masked).
std::string FpuLines(bool reset) {
  std::string lines = reset ? "cw 00001332\r\nfpu top 0\r\n" : "cw 00001F32\r\nfpu top 7\r\n";
  if (CpuHasSse())
    lines += reset ? "mxcsr 00001900\r\n" : "mxcsr 00001F80\r\n";
  return lines;
}

TEST(FaultPrograms, EachFaultEndsWithItsRunTimeError) {
  const std::string atFault = "at the faulting instruction\r\nin the faulting frame\r\n";
  struct Row {
    const char *name;
    unsigned long code;
    bool reset;
    std::string place; // what the error procedure says of the address and the frame
    const char *addr = nullptr; // the reported address, where the test knows it
  } rows[] = {
      {"intdiv", 200, true, atFault},
      {"fdivzero", 200, true, atFault},
      {"foverflow", 205, true, atFault},
      {"finvalid", 207, true, atFault},
      {"nullwrite", 216, true, atFault},
      {"unmapped", 216, true, "in the faulting frame\r\n", "FFFF0000"}, // unreadable code bytes
      {"illegal", 216, true, atFault},
      {"privileged", 218, false, atFault},
      {"raise", 217, true, ""},
      {"breakpoint", 255, true, atFault},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    auto r = RunProgram("faultcases.exe", row.name);
    EXPECT_EQ(r.exitCode, row.code);
    Report report;
    ASSERT_TRUE(ParseReport(r.output, report)) << r.output;
    EXPECT_EQ(report.code, std::to_string(row.code));
    // The landing routine has taken the entry before the error routine runs.
    EXPECT_EQ(report.before, "error " + std::to_string(row.code) + "\r\npending 0\r\n" +
                                 FpuLines(row.reset) + row.place);
    EXPECT_GE(static_cast<int>(report.frames.size()),
              2); // the faulting routine's caller, then start-up
    if (row.addr) {
      EXPECT_EQ(report.addr, row.addr);
    }
  }
}

TEST(FaultPrograms, AStackOverflowGives202AndLeavesTheFpuAlone) {
  auto r = RunProgram("faultcases.exe", "stackoverflow");
  EXPECT_EQ(r.exitCode, 202u);
  Report report;
  ASSERT_TRUE(ParseReport(r.output, report)) << r.output.substr(0, 2000);
  EXPECT_EQ(report.before, "error 202\r\npending 0\r\n" + FpuLines(false));
  EXPECT_EQ(static_cast<int>(report.frames.size()), 257); // a deep chain, dumped to a file
}

TEST(FaultPrograms, UnderflowAndInexactResultsDoNotTrap) {
  auto r = RunProgram("faultcases.exe", "quietfloat");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.output, "exception flags 00000030\r\nno trap\r\n"); // precision and underflow flags
}

TEST(FaultPrograms, AFaultInTheFrameDumpCutsItShortAndKeepsTheFirstError) {
  for (StdoutKind kind : {StdoutKind::File, StdoutKind::Pipe}) {
    auto r = RunProgram("faultcases.exe", "dumpfault", kind);
    EXPECT_EQ(r.exitCode, 104u);
    Report report;
    ASSERT_TRUE(ParseReport(r.output, report)) << r.output;
    EXPECT_EQ(report.before, "");
    EXPECT_EQ(report.code, "104");
    EXPECT_EQ(static_cast<int>(report.frames.size()),
              1); // the damaged frame's own line; its link faults
  }
}

TEST(FaultPrograms, StartUpPutsTheFpuSettingsInForce) {
  auto r = RunProgram("faultcases.exe", "fpustate");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.output,
            std::string("cw 00001332\r\n") + (CpuHasSse() ? "mxcsr 00001900\r\n" : "no sse\r\n"));
}

} // namespace
