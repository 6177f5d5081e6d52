// The heap benchmarks' work, the same for the runtime's heap and its peers: each on an allocator.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "benchsupport.h"

namespace heapwork {

// The sizes of the pairs, 16 to 256 bytes, a new one each step (no division in the loop).
inline uint32_t PairSize(uint32_t &state) {
  state = state * 1103515245u + 12345u;
  return 16 + ((state >> 16) & 0xF0);
}

// One allocation and its free, count times; the thread's CPU time in 100 ns units.
template <typename Heap> uint64_t Pairs(uint32_t count) {
  uint32_t state = 1;
  uint64_t start = ThreadCpu();
  for (uint32_t i = 0; i < count; ++i) {
    auto *p = static_cast<volatile char *>(Heap::Alloc(PairSize(state)));
    p[0] = static_cast<char>(i);
    Heap::Free(const_cast<char *>(p));
  }
  return ThreadCpu() - start;
}

// Threads that each run Pairs at the same moment; each thread's CPU time.
template <typename Heap> struct PairThreads {
  static constexpr int Max = 8;
  uint32_t Count;
  volatile LONG Waiting;
  uint64_t Cpu[Max];

  static DWORD WINAPI Run(void *parameter) {
    auto *self = static_cast<PairThreads *>(*static_cast<void **>(parameter));
    int index = static_cast<int>(reinterpret_cast<uintptr_t>(static_cast<void **>(parameter)[1]));
    InterlockedDecrement(&self->Waiting);
    while (self->Waiting > 0)
      Sleep(0);
    self->Cpu[index] = Pairs<Heap>(self->Count);
    return 0;
  }

  void Start(int threads) {
    HANDLE handles[Max];
    void *args[Max][2];
    Waiting = threads;
    for (int i = 0; i < threads; ++i) {
      args[i][0] = this;
      args[i][1] = reinterpret_cast<void *>(static_cast<uintptr_t>(i));
      handles[i] = CreateThread(nullptr, 0, Run, args[i], 0, nullptr);
    }
    WaitForMultipleObjects(static_cast<DWORD>(threads), handles, TRUE, INFINITE);
    for (int i = 0; i < threads; ++i)
      CloseHandle(handles[i]);
  }
};

// A producer thread allocating, a consumer freeing, through a ring of slots: the process's CPU
// time for count blocks.
template <typename Heap> struct ProducerConsumer {
  static constexpr uint32_t Ring = 1024;
  void *volatile Slots[Ring];
  uint32_t Count;

  static DWORD WINAPI Produce(void *parameter) {
    auto *self = static_cast<ProducerConsumer *>(parameter);
    uint32_t state = 7;
    for (uint32_t i = 0; i < self->Count; ++i) {
      void *p = Heap::Alloc(PairSize(state));
      while (self->Slots[i % Ring])
        Sleep(0);
      self->Slots[i % Ring] = p;
    }
    return 0;
  }

  static DWORD WINAPI Consume(void *parameter) {
    auto *self = static_cast<ProducerConsumer *>(parameter);
    for (uint32_t i = 0; i < self->Count; ++i) {
      void *p;
      while ((p = self->Slots[i % Ring]) == nullptr)
        Sleep(0);
      self->Slots[i % Ring] = nullptr;
      Heap::Free(p);
    }
    return 0;
  }

  uint64_t Run(uint32_t count) {
    Count = count;
    for (void *volatile &s : Slots)
      s = nullptr;
    uint64_t start = ProcessCpu();
    HANDLE threads[2] = {CreateThread(nullptr, 0, Produce, this, 0, nullptr),
                         CreateThread(nullptr, 0, Consume, this, 0, nullptr)};
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    CloseHandle(threads[0]);
    CloseHandle(threads[1]);
    return ProcessCpu() - start;
  }
};

// Random allocations and frees of mixed sizes over a set of live blocks: mostly small (16 to 1024
// bytes), some to 16 KiB, a few to 256 KiB. Gives the peak of live bytes asked for.
template <typename Heap>
uint64_t Mixed(uint32_t steps, void **live, uint32_t *sizes, uint32_t slots) {
  uint32_t state = 3;
  uint64_t bytes = 0, peak = 0;
  for (uint32_t i = 0; i < slots; ++i)
    live[i] = nullptr;
  for (uint32_t i = 0; i < steps; ++i) {
    state = state * 1103515245u + 12345u;
    uint32_t slot = (state >> 8) % slots;
    if (live[slot]) {
      Heap::Free(live[slot]);
      bytes -= sizes[slot];
      live[slot] = nullptr;
      continue;
    }
    uint32_t pick = (state >> 20) & 1023, r = state >> 4;
    uint32_t size = pick < 900    ? 16 + r % 1009
                    : pick < 1015 ? 1024 + r % 15361
                                  : 16384 + r % 245761;
    live[slot] = Heap::Alloc(size);
    static_cast<char *>(live[slot])[size - 1] = 1;
    sizes[slot] = size;
    bytes += size;
    if (bytes > peak)
      peak = bytes;
  }
  return peak;
}

} // namespace heapwork
