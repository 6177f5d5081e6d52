// Benchmark: the real writer's body and runtime with its WriteFile timed by the time-stamp counter.
//
// Linked beside src/main/writer.cpp, this file takes the place of the program's import of
// WriteFile: it reads the time-stamp counter before and after every call, so the ticks between
// two writes are the writer's own work for one block (its 17.07 lines and the slot's call), with
// the caches and predictors as each system call leaves them. With RTL_BENCH_WARM set it makes no
// system call at all and only counts the block as written: the same code, warm.
//
// After BENCH_BLOCKS blocks the write fails, the writer ends with run-time error 101, and an exit
// procedure prints the figures on standard output, one "name value" line each (integers):
// blocks, median and mean ticks between writes and inside them, ticks per second.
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

void Say(TextRec &out, const unsigned char *name, uint64_t value) {
  WriteString(0, out, name);
  WriteUnsigned(0, out, static_cast<uint32_t>(value));
  WriteLnEnd(out);
}

// The exit procedure: prints the figures and flushes them itself, since the exit path's flush of
// Output fails first (its write fails too) and then flushes nothing more.
void Report() {
  g_reporting = true;
  LARGE_INTEGER frequency, endCount;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&endCount);
  uint64_t seconds1e6 =
      uint64_t(endCount.QuadPart - g_startCount.QuadPart) * 1000000 / uint64_t(frequency.QuadPart);
  uint32_t counted = g_blocks > kSkipped ? g_blocks - kSkipped : 0;
  TextRec &out = CurrentThread().StdOut;
  Say(out, ShortStr("blocks ").Ptr(), counted);
  Say(out, ShortStr("between_median ").Ptr(), Median(g_between, counted));
  Say(out, ShortStr("between_mean_x1000 ").Ptr(), counted ? g_sumBetween * 1000 / counted : 0);
  Say(out, ShortStr("inside_median ").Ptr(), Median(g_inside, counted));
  Say(out, ShortStr("inside_mean_x1000 ").Ptr(), counted ? g_sumInside * 1000 / counted : 0);
  Say(out, ShortStr("ticks_per_second ").Ptr(),
      seconds1e6 ? (Ticks() - g_startTicks) * 1000000 / seconds1e6 : 0);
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

// The import slot of WriteFile that the runtime's OS layer calls through.
extern "C" {
extern void *ImportedWriteFile __asm__("__imp__WriteFile@20");
void *ImportedWriteFile = reinterpret_cast<void *>(&TimedWriteFile);
}
