// The heap benchmarks' peers, a program with the C runtime: HeapAlloc/HeapFree on the process heap
// or msvcrt's malloc/free ("heapalloc", "malloc"), and std::string ("string").
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "heapwork.h"

namespace {

// Runs one set of heap or string timings per process, picked by the first argument, and prints
// "name value" lines. main stores the process heap here before Run starts the heapwork.h loads,
// whose threads reach it through the static Alloc and Free of the chosen struct. Strings uses
// neither struct. An unknown or absent argument ends with exit code 2.
HANDLE g_heap;
struct ProcessHeap {
  static void *Alloc(uint32_t size) { return HeapAlloc(g_heap, 0, size); }
  static void Free(void *p) { HeapFree(g_heap, 0, p); }
};
struct Malloc {
  static void *Alloc(uint32_t size) { return malloc(size); }
  static void Free(void *p) { free(p); }
};

template <typename Heap> void Run(uint32_t pairs, uint32_t threadPairs) {
  printf("pairs_count %u\n", pairs);
  printf("pairs_1 %llu\n", static_cast<unsigned long long>(heapwork::Pairs<Heap>(pairs)));
  printf("threads_count %u\n", threadPairs);
  static heapwork::PairThreads<Heap> threads;
  threads.Count = threadPairs;
  for (int n : {4, 8}) {
    // Start returns only after its n threads have ended, so Cpu[0] to Cpu[n - 1] are complete here
    // and the next pass may overwrite them.
    threads.Start(n);
    for (int i = 0; i < n; ++i)
      printf("pairs_%d %llu\n", n, static_cast<unsigned long long>(threads.Cpu[i]));
  }
  static heapwork::ProducerConsumer<Heap> ring;
  // A quarter of the count: the default 4000000 gives 1000000 blocks through the ring.
  printf("prodcons %llu\n", static_cast<unsigned long long>(ring.Run(threadPairs / 4)));
}

// A string of 1 MiB by appending 10-byte pieces, as heapbench.cpp builds its AnsiString.
void Strings() {
  const uint32_t builds = 100;
  std::string piece = "0123456789";
  uint64_t start = ThreadCpu();
  for (uint32_t b = 0; b < builds; ++b) {
    // Declared inside the loop, so each build grows from empty and its release is timed too.
    std::string s;
    while (s.size() < (1u << 20))
      s += piece;
    // 1048576 is no multiple of 10: the loop stops after 104858 appends, at 1048580 bytes, 4 past
    // 1 MiB.
    if (s.size() != (1u << 20) + 4)
      exit(1);
  }
  printf("strings_builds %u\nstrings %llu\n", builds,
         static_cast<unsigned long long>(ThreadCpu() - start));
}

} // namespace

int main(int argc, char **argv) {
  g_heap = GetProcessHeap();
  uint32_t pairs = EnvNumber("BENCH_HEAP_PAIRS", 4000000);
  uint32_t threadPairs = EnvNumber("BENCH_HEAP_THREAD_PAIRS", pairs);
  const char *what = argc > 1 ? argv[1] : "";
  if (strcmp(what, "heapalloc") == 0)
    Run<ProcessHeap>(pairs, threadPairs);
  else if (strcmp(what, "malloc") == 0)
    Run<Malloc>(pairs, threadPairs);
  else if (strcmp(what, "string") == 0)
    Strings();
  else
    return 2;
  return 0;
}
