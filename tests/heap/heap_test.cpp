// Tests of the heap manager through its interface: sizes and patterns, ReallocMem, the status, threads.
#include <windows.h>

#include <vector>

#include "heap/heap.h"
#include "testsupport.h"
#include "threadvars.h"

using namespace rtl;

namespace {

// The sizes around every boundary that matters: the classes' edges, the largest small block, the
// page and the span.
const uintptr_t kSizes[] = {1,     2,     7,     8,     15,     16,     17,   31,   32,
                            33,    127,   128,   129,   160,    161,    255,  256,  257,
                            1000,  1024,  1025,  4095,  4096,   4097,   8191, 8192, 8193,
                            12000, 65535, 65536, 65537, 200000, 1 << 20};

unsigned char Pattern(uintptr_t i, uintptr_t seed) {
  return static_cast<unsigned char>((i * 31 + seed * 7) ^ (i >> 8));
}

void Fill(void *p, uintptr_t size, uintptr_t seed) {
  for (uintptr_t i = 0; i < size; ++i)
    static_cast<unsigned char *>(p)[i] = Pattern(i, seed);
}

// The first byte that does not hold its pattern, or size.
uintptr_t FirstWrong(const void *p, uintptr_t size, uintptr_t seed) {
  for (uintptr_t i = 0; i < size; ++i)
    if (static_cast<const unsigned char *>(p)[i] != Pattern(i, seed))
      return i;
  return size;
}

constexpr uintptr_t kAlign = sizeof(void *) == 8 ? 16 : 8;

class HeapTest : public testing::Test {
protected:
  void SetUp() override { before_ = GetHeapStatus().InUse; }
  void TearDown() override { EXPECT_EQ(GetHeapStatus().InUse, before_) << "left in use"; }
  uintptr_t before_ = 0;
};

TEST_F(HeapTest, EveryBlockAlignedRoomyAndKeepsItsContentsWhileOthersLive) {
  std::vector<void *> blocks;
  for (uintptr_t size : kSizes) {
    void *p = GetMem(size);
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kAlign, 0u) << size;
    EXPECT_GE(MemSize(p), size);
    Fill(p, size, size);
    blocks.push_back(p);
  }
  EXPECT_GE(GetHeapStatus().InUse - before_, 1u << 20);
  for (size_t i = 0; i < blocks.size(); ++i)
    EXPECT_EQ(FirstWrong(blocks[i], kSizes[i], kSizes[i]), kSizes[i]) << kSizes[i];
  for (void *p : blocks)
    FreeMem(p);
}

TEST_F(HeapTest, ManyBlocksOfOneClassAreDistinctAndFreedInAnyOrder) {
  for (uintptr_t size : {16u, 48u, 640u, 8192u}) {
    std::vector<void *> blocks(3000);
    for (size_t i = 0; i < blocks.size(); ++i) {
      blocks[i] = GetMem(size);
      Fill(blocks[i], size, i);
    }
    for (size_t i = 0; i < blocks.size(); ++i)
      ASSERT_EQ(FirstWrong(blocks[i], size, i), size) << size << " block " << i;
    for (size_t i = 0; i < blocks.size(); i += 2) // every other one first, then the rest
      FreeMem(blocks[i]);
    for (size_t i = 1; i < blocks.size(); i += 2)
      FreeMem(blocks[i]);
  }
}

TEST_F(HeapTest, ZeroSizeAndNil) {
  EXPECT_EQ(GetMem(0), nullptr);
  EXPECT_EQ(AllocMem(0), nullptr);
  FreeMem(nullptr);
  void *p = nullptr;
  EXPECT_EQ(ReallocMem(p, 0), nullptr);
  EXPECT_EQ(ReallocMem(p, 40), p); // from nil it allocates
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ReallocMem(p, 0), nullptr); // to 0 it frees
  EXPECT_EQ(p, nullptr);
}

TEST_F(HeapTest, AllocMemZeroesEvenAReusedBlock) {
  for (uintptr_t size : kSizes) {
    void *dirty = GetMem(size);
    Fill(dirty, size, 1);
    FreeMem(dirty);
    auto *p = static_cast<unsigned char *>(AllocMem(size));
    uintptr_t nonzero = 0;
    for (uintptr_t i = 0; i < size; ++i)
      nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u) << size;
    FreeMem(p);
  }
}

// ReallocMem keeps the contents up to the smaller size, whether it grows or shrinks, in place or not.
TEST_F(HeapTest, ReallocKeepsContentsAcrossEverySizeChange) {
  for (uintptr_t from : kSizes)
    for (uintptr_t to : {1u, 24u, 130u, 4000u, 9000u, 70000u, 300000u}) {
      void *p = GetMem(from);
      Fill(p, from, from);
      void *q = ReallocMem(p, to);
      ASSERT_EQ(q, p);
      uintptr_t kept = from < to ? from : to;
      EXPECT_EQ(FirstWrong(p, kept, from), kept) << from << " to " << to;
      EXPECT_GE(MemSize(p), to);
      FreeMem(p);
    }
}

TEST_F(HeapTest, ReallocGrowsInPlaceWhereTheBlockHasRoom) {
  void *p = GetMem(100); // a 112-byte block
  void *at = p;
  ReallocMem(p, 112);
  EXPECT_EQ(p, at);
  FreeMem(p);
  p = GetMem(100000); // a large block: its region is whole 64 KiB units
  at = p;
  ReallocMem(p, 120000);
  EXPECT_EQ(p, at);
  FreeMem(p);
}

TEST_F(HeapTest, ReturnNilIfGrowHeapFailsKeepsTheOldBlock) {
  ReturnNilIfGrowHeapFails = true;
  const uintptr_t most = ~static_cast<uintptr_t>(0);
  // Requests no address space holds, up to the largest (where rounding to pages would overflow),
  // for a small block and for a large one, which grows by committing more of its region.
  for (uintptr_t huge : {most - 0x10000, most - 0x100, most})
    for (uintptr_t size : {300u, 100000u}) {
      void *p = GetMem(size);
      Fill(p, size, 3);
      void *q = p;
      EXPECT_EQ(GetMem(huge), nullptr);
      EXPECT_EQ(AllocMem(huge), nullptr);
      EXPECT_EQ(ReallocMem(q, huge), nullptr) << size << " to " << huge;
      EXPECT_EQ(q, p);
      EXPECT_EQ(FirstWrong(p, size, 3), size);
      EXPECT_EQ(TryGetMem(huge), nullptr);
      EXPECT_EQ(TryReallocMem(p, huge), nullptr) << size << " to " << huge;
      FreeMem(p);
    }
  ReturnNilIfGrowHeapFails = false;
}

TEST_F(HeapTest, StatusCountsTheLiveBlocksAndTheOsMemoryBehindThem) {
  THeapStatus start = GetHeapStatus();
  std::vector<void *> blocks;
  for (int i = 0; i < 1000; ++i)
    blocks.push_back(GetMem(1000)); // 1024-byte blocks
  THeapStatus full = GetHeapStatus();
  EXPECT_EQ(full.InUse - start.InUse, 1000u * 1024);
  EXPECT_GE(full.FromOS, full.InUse);
  for (void *p : blocks)
    FreeMem(p);
  THeapStatus end = GetHeapStatus();
  EXPECT_EQ(end.InUse, start.InUse);
  EXPECT_LT(end.FromOS, full.FromOS - 900 * 1024); // the empty spans went back to the OS
}

// Blocks made on one thread and freed on another go back to their owner's spans.
struct Batch {
  std::vector<void *> blocks;
  uintptr_t size;
};

DWORD WINAPI MakeBatch(void *parameter) {
  auto &batch = *static_cast<Batch *>(parameter);
  for (void *&p : batch.blocks) {
    p = GetMem(batch.size);
    Fill(p, batch.size, batch.size);
  }
  return 0;
}

DWORD WINAPI FreeBatch(void *parameter) {
  auto &batch = *static_cast<Batch *>(parameter);
  for (void *p : batch.blocks) {
    if (FirstWrong(p, batch.size, batch.size) != batch.size)
      return 1;
    FreeMem(p);
  }
  return 0;
}

DWORD RunThread(LPTHREAD_START_ROUTINE routine, void *parameter) {
  HANDLE thread = CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  DWORD code = 99;
  GetExitCodeThread(thread, &code);
  CloseHandle(thread);
  return code;
}

TEST_F(HeapTest, BlocksFreedOnOtherThreadsAndThreadsThatEndLeakNothing) {
  for (uintptr_t size : {24u, 3000u, 100000u}) {
    Batch batch{std::vector<void *>(500), size};
    EXPECT_EQ(RunThread(MakeBatch, &batch), 0u); // made on a thread that has ended since
    EXPECT_GE(GetHeapStatus().InUse - before_, 500 * size);
    EXPECT_EQ(RunThread(FreeBatch, &batch), 0u) << size; // freed on another
  }
  EXPECT_EQ(GetHeapStatus().InUse, before_);
  // Threads that come and go, each allocating and freeing: what the heap holds stays bounded.
  uintptr_t held = GetHeapStatus().FromOS;
  for (int i = 0; i < 200; ++i) {
    Batch batch{std::vector<void *>(50), static_cast<uintptr_t>(16 + i * 40)};
    ASSERT_EQ(RunThread(MakeBatch, &batch), 0u);
    ASSERT_EQ(FreeBatch(&batch), 0u);
  }
  EXPECT_EQ(GetHeapStatus().InUse, before_);
  EXPECT_LE(GetHeapStatus().FromOS, held + (1u << 20));
}

} // namespace
