// Benchmark: the real writer's body and runtime with its WriteFile timed by the time-stamp counter.
//
// Linked beside src/main/writer.cpp, this file takes the place of the program's import of
// WriteFile: it reads the time-stamp counter before and after every call, so the ticks between
// two writes are the writer's own work for one block (its 17.07 lines and the slot's call), with
// the caches and predictors as each system call leaves them. With RTL_BENCH_WARM set it makes no
// system call at all and only counts the block as written: the same code, warm.
//
// After 100000 blocks the write fails, the writer ends with run-time error 101, and an exit
// procedure prints the figures on standard output, each as two lines "NAME_hi N" and "NAME_lo N":
// blocks, median and sum of the ticks between writes and inside them, the sum over the middle half
// of the blocks between writes and their number, the ticks and the performance counter's counts
// over the run, and its counts per second.
#include <windows.h>

#include "rterror.h"
#include "threadvars.h"

using namespace rtl;

namespace {

using WriteFileFunction = BOOL(WINAPI *)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);

constexpr uint32_t kBlocks = 100000; // 25.6 MB
constexpr uint32_t kSkipped = 1000; // the first blocks warm up caches and the file's pages
constexpr uint32_t kBuckets = 1 << 16; // one per tick; longer intervals count in the last

WriteFileFunction g_realWrite;
bool g_warm;
bool g_reporting; // the report's own writes pass through untimed
uint32_t g_blocks;
uint64_t g_lastEnd;
uint64_t g_sumBetween, g_sumInside;
uint32_t g_between[kBuckets], g_inside[kBuckets];
LARGE_INTEGER g_startCount;
uint64_t g_startTicks;

uint64_t Ticks() { return __builtin_ia32_rdtsc(); }

void Count(uint32_t *histogram, uint64_t &sum, uint64_t ticks) {
  sum += ticks;
  ++histogram[ticks < kBuckets ? ticks : kBuckets - 1];
}

uint32_t Median(const uint32_t *histogram, uint32_t count) {
  uint32_t seen = 0;
  for (uint32_t i = 0; i < kBuckets; ++i)
    if ((seen += histogram[i]) * 2 >= count)
      return i;
  return kBuckets - 1;
}

// The sum of the ticks of the middle half of the blocks (ranks count/4 to count - count/4) and
// their number: the counter steps by about 24 ticks on these machines, which the median moves by
// whole steps, while the mean of the middle half resolves below a step and drops the outliers.
uint64_t MiddleSum(const uint32_t *histogram, uint32_t count, uint32_t &taken) {
  uint32_t lo = count / 4, hi = count - count / 4, seen = 0;
  uint64_t sum = 0;
  taken = 0;
  for (uint32_t i = 0; i < kBuckets; ++i) {
    uint32_t first = seen > lo ? seen : lo;
    seen += histogram[i];
    uint32_t last = seen < hi ? seen : hi;
    if (last > first) {
      sum += uint64_t(i) * (last - first);
      taken += last - first;
    }
  }
  return sum;
}

// A figure of up to 64 bits as two lines, NAME_hi and NAME_lo: the program divides nothing (a
// 64-bit division would link in libgcc's, which keeps no frame), bench/run.py does.
void Say(TextRec &out, const unsigned char *name, uint64_t value) {
  for (int half = 0; half < 2; ++half) {
    WriteString(0, out, name);
    WriteString(0, out, half ? ShortStr("_lo ").Ptr() : ShortStr("_hi ").Ptr());
    WriteUnsigned(0, out, static_cast<uint32_t>(half ? value : value >> 32));
    WriteLnEnd(out);
  }
}

// The exit procedure: prints the figures and flushes them itself, since the exit path's flush of
// Output fails first (its write fails too) and then flushes nothing more.
void Report() {
  g_reporting = true;
  LARGE_INTEGER frequency, endCount;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&endCount);
  uint32_t counted = g_blocks > kSkipped ? g_blocks - kSkipped : 0;
  TextRec &out = CurrentThread().StdOut;
  Say(out, ShortStr("blocks").Ptr(), counted);
  Say(out, ShortStr("between_median").Ptr(), Median(g_between, counted));
  Say(out, ShortStr("between_sum").Ptr(), g_sumBetween);
  uint32_t middle;
  Say(out, ShortStr("between_middle_sum").Ptr(), MiddleSum(g_between, counted, middle));
  Say(out, ShortStr("between_middle_blocks").Ptr(), middle);
  Say(out, ShortStr("inside_median").Ptr(), Median(g_inside, counted));
  Say(out, ShortStr("inside_sum").Ptr(), g_sumInside);
  Say(out, ShortStr("ticks").Ptr(), Ticks() - g_startTicks);
  Say(out, ShortStr("counts").Ptr(), uint64_t(endCount.QuadPart - g_startCount.QuadPart));
  Say(out, ShortStr("counts_per_second").Ptr(), uint64_t(frequency.QuadPart));
  Flush(out);
}

void Start() {
  g_realWrite = reinterpret_cast<WriteFileFunction>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "WriteFile")));
  g_warm = GetEnvironmentVariableA("RTL_BENCH_WARM", nullptr, 0) != 0;
  ExitProc = Report;
  QueryPerformanceCounter(&g_startCount);
  g_startTicks = Ticks();
}

BOOL WINAPI TimedWriteFile(HANDLE h, LPCVOID bytes, DWORD count, LPDWORD written,
                           LPOVERLAPPED overlapped) {
  if (g_reporting)
    return g_realWrite(h, bytes, count, written, overlapped);
  uint64_t start = Ticks();
  if (!g_realWrite)
    Start();
  if (g_blocks++ >= kBlocks) {
    *written = 0;
    return FALSE;
  }
  BOOL ok = TRUE;
  if (g_warm)
    *written = count;
  else
    ok = g_realWrite(h, bytes, count, written, overlapped);
  uint64_t end = Ticks();
  if (g_blocks > kSkipped) {
    Count(g_between, g_sumBetween, start - g_lastEnd);
    Count(g_inside, g_sumInside, end - start);
  }
  g_lastEnd = Ticks(); // the counting above is not the writer's work
  return ok;
}

} // namespace

// The import slot of WriteFile that the runtime's OS layer calls through; its symbol, which
// depends on the architecture, comes from bench/CMakeLists.txt.
extern "C" {
extern void *ImportedWriteFile __asm__(RTL_WRITEFILE_IMPORT);
void *ImportedWriteFile = reinterpret_cast<void *>(&TimedWriteFile);
}
