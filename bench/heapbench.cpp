// The heap benchmarks on the runtime's heap and strings: the figures that bench/heap.py sets beside
// their peers' (heappeer.cpp), one "name value" line each.
#include "heap/heap.h"
#include "heapwork.h"
#include "rterror.h"
#include "startup.h"
#include "string/strings.h"
#include "threadvars.h"

namespace {

struct RuntimeHeap {
  static void *Alloc(uint32_t size) { return rtl::GetMem(size); }
  static void Free(void *p) { rtl::FreeMem(p); }
};

// The number through the runtime's own conversion: no 64-bit division routine on i386.
void Line(const char *name, uint64_t value) {
  rtl::TextRec &out = rtl::CurrentThread().StdOut;
  rtl::WriteString(
      0, out, rtl::ToAnsi(name) + rtl::ToAnsi(" ") + rtl::IntToStr(static_cast<int64_t>(value)));
  rtl::WriteLnEnd(out);
}

// 1000 threads, eight at a time, each allocating 200 blocks of mixed sizes, freeing three of each
// four and ending with the rest live; then what the heap holds from the OS against the peak of the
// live bytes asked for.
constexpr int Rounds = 125, AtOnce = 8, PerThread = 200;
void *g_kept[Rounds * AtOnce][PerThread / 4];
uint32_t g_keptSizes[Rounds * AtOnce][PerThread / 4];
volatile uint64_t g_liveBytes, g_peakBytes;

DWORD WINAPI AllocateAndEnd(void *parameter) {
  auto index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(parameter));
  uint32_t state = index * 2654435761u + 1;
  void *blocks[PerThread];
  uint32_t sizes[PerThread];
  for (int i = 0; i < PerThread; ++i) {
    state = state * 1103515245u + 12345u;
    sizes[i] = (state >> 20) < 3900 ? 16 + (state >> 8) % 2033 : 4096 + (state >> 8) % 61441;
    blocks[i] = rtl::GetMem(sizes[i]);
    uint64_t now = __atomic_add_fetch(&g_liveBytes, sizes[i], __ATOMIC_RELAXED);
    uint64_t peak = g_peakBytes;
    while (now > peak && !__atomic_compare_exchange_n(&g_peakBytes, &peak, now, true,
                                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
  }
  for (int i = 0; i < PerThread; ++i) {
    if (i % 4 == 0) {
      g_kept[index][i / 4] = blocks[i];
      g_keptSizes[index][i / 4] = sizes[i];
    } else {
      rtl::FreeMem(blocks[i]);
      __atomic_sub_fetch(&g_liveBytes, sizes[i], __ATOMIC_RELAXED);
    }
  }
  return 0;
}

void ThreadsThatEnd() {
  for (int round = 0; round < Rounds; ++round) {
    HANDLE threads[AtOnce];
    for (int i = 0; i < AtOnce; ++i)
      threads[i] = CreateThread(
          nullptr, 0, AllocateAndEnd,
          reinterpret_cast<void *>(static_cast<uintptr_t>(round * AtOnce + i)), 0, nullptr);
    WaitForMultipleObjects(AtOnce, threads, TRUE, INFINITE);
    for (HANDLE h : threads)
      CloseHandle(h);
  }
  rtl::THeapStatus status = rtl::GetHeapStatus();
  Line("threads_peak_live", g_peakBytes);
  Line("threads_live", g_liveBytes);
  Line("threads_in_use", status.InUse);
  Line("threads_from_os", status.FromOS);
  for (auto &kept : g_kept)
    for (void *p : kept)
      rtl::FreeMem(p);
  Line("threads_after_free_in_use", rtl::GetHeapStatus().InUse);
}

// A string of 1 MiB by appending 10-byte pieces, Builds times.
constexpr uint32_t Builds = 100;
uint64_t Strings() {
  rtl::AnsiString piece = rtl::ToAnsi("0123456789");
  uint64_t start = ThreadCpu();
  for (uint32_t b = 0; b < Builds; ++b) {
    rtl::AnsiString s;
    while (rtl::Length(s) < (1 << 20))
      s += piece;
    if (rtl::Length(s) != (1 << 20) + 4)
      rtl::Halt(1);
  }
  return ThreadCpu() - start;
}

} // namespace

void ProgramMain() {
  rtl::InitializeUnits();
  const uint32_t pairs = EnvNumber("BENCH_HEAP_PAIRS", 4000000);
  Line("pairs_count", pairs);
  Line("pairs_1", heapwork::Pairs<RuntimeHeap>(pairs));
  const uint32_t threadPairs = EnvNumber("BENCH_HEAP_THREAD_PAIRS", pairs);
  Line("threads_count", threadPairs);
  static heapwork::PairThreads<RuntimeHeap> threads;
  threads.Count = threadPairs;
  static const int Counts[] = {4, 8};
  for (int n : Counts) {
    threads.Start(n);
    for (int i = 0; i < n; ++i)
      Line(n == 4 ? "pairs_4" : "pairs_8", threads.Cpu[i]);
  }
  static heapwork::ProducerConsumer<RuntimeHeap> ring;
  Line("prodcons", ring.Run(threadPairs / 4));
  static void *live[65536];
  static uint32_t sizes[65536];
  uint64_t peak = heapwork::Mixed<RuntimeHeap>(1000000, live, sizes, 65536);
  rtl::THeapStatus status = rtl::GetHeapStatus();
  Line("mixed_peak_live", peak);
  Line("mixed_in_use", status.InUse);
  Line("mixed_from_os", status.FromOS);
  for (void *p : live)
    if (p)
      rtl::FreeMem(p);
  Line("mixed_after_free_from_os", rtl::GetHeapStatus().FromOS);
  ThreadsThatEnd();
  Line("strings_builds", Builds);
  Line("strings", Strings());
  rtl::Flush(rtl::CurrentThread().StdOut);
  rtl::Halt(0);
}
