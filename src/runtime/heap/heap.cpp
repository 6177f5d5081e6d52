// The heap manager: small blocks by size class in 64 KiB spans, each span owned by one thread's heap;
// large blocks straight from VirtualAlloc; a registry of the heap's regions that tells its pointers.
#include "heap.h"

#include <windows.h>

#include "rterror.h"
#include "threadvars.h"

namespace rtl {

bool ReturnNilIfGrowHeapFails = false;

namespace {

// A span and a large block's region both begin at a 64 KiB boundary (VirtualAlloc's granularity),
// where their header lies: the header of a block's region is its address masked.
constexpr uintptr_t SpanSize = 0x10000;
constexpr uintptr_t SpanMask = ~(SpanSize - 1);
constexpr uintptr_t PageSize = 0x1000;
constexpr uintptr_t SmallMax = 8192;
constexpr uint32_t ClassCount = 32;
constexpr uint32_t SpanMagic = 0x4E415053; // "SPAN"
constexpr uint32_t LargeMagic = 0x4752414C; // "LARG"
constexpr uintptr_t LargeHeader = 64; // keeps the block 16-aligned
// A request above this would overflow the rounding; the OS could not serve it anyway.
constexpr uintptr_t LargeMax = ~static_cast<uintptr_t>(0) / 2;

struct FreeBlock {
  FreeBlock *Next;
};

struct ThreadHeap;

// A span of one size class. Its owner alone takes blocks from it, puts its own frees on Free and
// keeps Used; another thread's free goes onto Deferred (an atomic push), and the first such push
// onto an empty Deferred also pushes the span onto the owner's Noticed list, which the owner alone
// drains. So a span is on Noticed at most once, and its owner empties Deferred only after taking
// it off Noticed: while another thread is inside its free, the block still counts in Used and the
// span is not released under it.
struct Span {
  uint32_t Magic;
  uint32_t Class;
  uint32_t BlockSize;
  uint32_t Reciprocal; // 2^32 / BlockSize rounded up: a block's index by one multiplication
  uint32_t Capacity;
  uint32_t Used; // blocks handed out and not yet back on Free
  ThreadHeap *Owner; // fixed for the span's life: heaps outlive their threads
  char *Blocks;
  char *Bump; // the blocks from here to End have never been handed out
  char *End;
  FreeBlock *Free;
  FreeBlock *Deferred;
  Span *NextNoticed;
  Span *Prev, *Next; // in the owner's list of spans with room, for this class
  bool Listed;
  uint8_t State[1]; // per block: 1 handed out, 0 free; Capacity of them
};

struct LargeBlock {
  uint32_t Magic;
  uint32_t Live; // 1 until it is freed: two frees at once find it so once
  uintptr_t Reserved; // the region's bytes, a multiple of SpanSize
  uintptr_t Committed; // from the region's start, a multiple of PageSize
};

// A thread's heap. It outlives its thread: at a thread's end it is tidied and put aside, and the
// next thread that needs a heap takes it over with its spans.
struct ThreadHeap {
  Span *Avail[ClassCount]; // the spans with room, the one to take from first
  Span *Noticed;
  uintptr_t InUse; // written by the owner alone, read by GetHeapStatus
  ThreadHeap *NextAll;
  ThreadHeap *NextAside;
};

// The lock of the heaps put aside, the list of all heaps and the shared heap: held for a few steps,
// rarely contended, so a word taken by exchange, with the rest of the time slice given up while
// another thread holds it.
uint32_t LockWord;
ThreadHeap *AllHeaps;
ThreadHeap *AsideHeaps;
ThreadHeap SharedHeap; // for a thread without a block of its own, used under the lock
char *RecordsNext, *RecordsEnd; // the chunk that new heaps are carved from
uintptr_t SpanBytes, LargeUsed, LargeCommitted, RecordBytes; // atomic

// The registry: one bit for each 64 KiB granule of the address space at which a span or a large
// block begins, in leaves of 2^18 granules made on first use.
#ifdef _WIN64
constexpr unsigned AddressBits = 47;
#else
constexpr unsigned AddressBits = 32;
#endif
constexpr unsigned LeafBits = 18;
constexpr uintptr_t GranuleCount = static_cast<uintptr_t>(1) << (AddressBits - 16);
constexpr uintptr_t LeafCount = (GranuleCount + (1u << LeafBits) - 1) >> LeafBits;
constexpr uintptr_t LeafBytes = (static_cast<uintptr_t>(1) << LeafBits) / 8;
uint32_t *Leaves[LeafCount];

template <typename T> T Load(T &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
template <typename T> void Store(T &v, T value) { __atomic_store_n(&v, value, __ATOMIC_RELAXED); }
void Add(uintptr_t &v, uintptr_t n) { __atomic_fetch_add(&v, n, __ATOMIC_RELAXED); }
void Sub(uintptr_t &v, uintptr_t n) { __atomic_fetch_sub(&v, n, __ATOMIC_RELAXED); }

void Acquire() {
  while (__atomic_exchange_n(&LockWord, 1, __ATOMIC_ACQUIRE))
    while (__atomic_load_n(&LockWord, __ATOMIC_RELAXED))
      Sleep(0);
}
void Release() { __atomic_store_n(&LockWord, 0, __ATOMIC_RELEASE); }

void *OsAlloc(uintptr_t size) {
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}
void OsFree(void *p) { VirtualFree(p, 0, MEM_RELEASE); }

bool Registered(uintptr_t base) {
  uintptr_t g = base >> 16;
  if (g >= GranuleCount)
    return false;
  uint32_t *leaf = Load(Leaves[g >> LeafBits]);
  uintptr_t bit = g & ((1u << LeafBits) - 1);
  return leaf && ((Load(leaf[bit / 32]) >> (bit % 32)) & 1) != 0;
}

bool Register(uintptr_t base) {
  uintptr_t g = base >> 16;
  uint32_t *&slot = Leaves[g >> LeafBits];
  uint32_t *leaf = Load(slot);
  if (!leaf) {
    auto *made = static_cast<uint32_t *>(OsAlloc(LeafBytes));
    if (!made)
      return false;
    uint32_t *expected = nullptr;
    if (__atomic_compare_exchange_n(&slot, &expected, made, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      Add(RecordBytes, LeafBytes);
      leaf = made;
    } else {
      OsFree(made);
      leaf = expected;
    }
  }
  uintptr_t bit = g & ((1u << LeafBits) - 1);
  __atomic_fetch_or(&leaf[bit / 32], 1u << (bit % 32), __ATOMIC_RELEASE);
  return true;
}

void Unregister(uintptr_t base) {
  uintptr_t g = base >> 16;
  uintptr_t bit = g & ((1u << LeafBits) - 1);
  __atomic_fetch_and(&Leaves[g >> LeafBits][bit / 32], ~(1u << (bit % 32)), __ATOMIC_RELEASE);
}

// Size classes: 16 to 128 by 16, then four to each doubling up to SmallMax.
uint32_t ClassOf(uintptr_t size) {
  if (size <= 128)
    return static_cast<uint32_t>((size + 15) / 16) - 1;
  uint32_t s = static_cast<uint32_t>(size - 1);
  uint32_t b = 31 - static_cast<uint32_t>(__builtin_clz(s));
  return 8 + (b - 7) * 4 + ((s >> (b - 2)) & 3);
}

uint32_t ClassSize(uint32_t c) {
  if (c < 8)
    return 16 * (c + 1);
  uint32_t g = (c - 8) / 4, r = (c - 8) % 4;
  return (128u << g) + (r + 1) * (32u << g);
}

uint32_t IndexOf(const Span &s, const char *p) {
  return static_cast<uint32_t>((static_cast<uint64_t>(p - s.Blocks) * s.Reciprocal) >> 32);
}

void Link(ThreadHeap &h, Span &s) {
  Span *&head = h.Avail[s.Class];
  s.Prev = nullptr;
  s.Next = head;
  if (head)
    head->Prev = &s;
  head = &s;
  s.Listed = true;
}

void Unlink(ThreadHeap &h, Span &s) {
  if (s.Prev)
    s.Prev->Next = s.Next;
  else
    h.Avail[s.Class] = s.Next;
  if (s.Next)
    s.Next->Prev = s.Prev;
  s.Listed = false;
}

Span *NewSpan(ThreadHeap &h, uint32_t c) {
  void *memory = OsAlloc(SpanSize);
  if (!memory)
    return nullptr;
  if (!Register(reinterpret_cast<uintptr_t>(memory))) {
    OsFree(memory);
    return nullptr;
  }
  auto *s = static_cast<Span *>(memory);
  uint32_t size = ClassSize(c);
  // The header and one state byte a block, then the blocks, 16-aligned.
  uint32_t capacity = static_cast<uint32_t>((SpanSize - sizeof(Span)) / (size + 1));
  uintptr_t first = (sizeof(Span) + capacity + 15) & ~static_cast<uintptr_t>(15);
  uint32_t fits = static_cast<uint32_t>((SpanSize - first) / size);
  capacity = fits < capacity ? fits : capacity; // never more blocks than state bytes
  s->Magic = SpanMagic;
  s->Class = c;
  s->BlockSize = size;
  s->Reciprocal = 0xFFFFFFFFu / size + 1; // 2^32 / size, rounded up
  s->Capacity = capacity;
  s->Owner = &h;
  s->Blocks = static_cast<char *>(memory) + first;
  s->Bump = s->Blocks;
  s->End = s->Blocks + static_cast<uintptr_t>(capacity) * size;
  Add(SpanBytes, SpanSize);
  Link(h, *s);
  return s;
}

void ReleaseSpan(ThreadHeap &h, Span &s) {
  Unlink(h, s);
  Unregister(reinterpret_cast<uintptr_t>(&s));
  Sub(SpanBytes, SpanSize);
  OsFree(&s);
}

// A block back on its span, on the owner's side. A span that was full goes to the front of its
// class, where an empty one there gives way; an empty span goes back to the OS unless it is its
// class's only span, so that a thread that takes and frees one block after another keeps its span.
void TakeBack(ThreadHeap &h, Span &s, FreeBlock *b) {
  b->Next = s.Free;
  s.Free = b;
  --s.Used;
  Store(h.InUse, h.InUse - s.BlockSize);
  if (!s.Listed) {
    Span *head = h.Avail[s.Class];
    if (head && head->Used == 0)
      ReleaseSpan(h, *head);
    Link(h, s);
  } else if (s.Used == 0 && (h.Avail[s.Class] != &s || s.Next)) {
    ReleaseSpan(h, s);
  }
}

// The owner takes back what other threads freed into its spans.
void DrainNoticed(ThreadHeap &h) {
  if (!Load(h.Noticed))
    return;
  Span *s = __atomic_exchange_n(&h.Noticed, nullptr, __ATOMIC_ACQ_REL);
  while (s) {
    Span *next = s->NextNoticed;
    FreeBlock *b = __atomic_exchange_n(&s->Deferred, nullptr, __ATOMIC_ACQ_REL);
    while (b) {
      FreeBlock *after = b->Next;
      TakeBack(h, *s, b);
      b = after;
    }
    s = next;
  }
}

void PushDeferred(Span &s, FreeBlock *b) {
  FreeBlock *head = Load(s.Deferred);
  do
    b->Next = head;
  while (!__atomic_compare_exchange_n(&s.Deferred, &head, b, true, __ATOMIC_RELEASE,
                                      __ATOMIC_RELAXED));
  if (head)
    return;
  ThreadHeap &owner = *s.Owner;
  Span *first = Load(owner.Noticed);
  do
    s.NextNoticed = first;
  while (!__atomic_compare_exchange_n(&owner.Noticed, &first, &s, true, __ATOMIC_RELEASE,
                                      __ATOMIC_RELAXED));
}

// A heap that no thread runs on: its returns drained, its empty spans back to the OS.
void Tidy(ThreadHeap &h) {
  DrainNoticed(h);
  for (Span *&head : h.Avail) {
    Span *s = head;
    while (s) {
      Span *next = s->Next;
      if (s->Used == 0)
        ReleaseSpan(h, *s);
      s = next;
    }
  }
}

// Runs at a thread's end (the thread callback's hook): its channels are flushed, as without the
// heap, then its heap is tidied and put aside.
void HeapThreadEnd() {
  SysFlushStdio();
  ThreadVars *self = BoundThreadVars();
  if (!self || !self->Heap)
    return;
  auto *h = static_cast<ThreadHeap *>(self->Heap);
  self->Heap = nullptr;
  Tidy(*h);
  Acquire();
  h->NextAside = AsideHeaps;
  AsideHeaps = h;
  Release();
}

// Under the lock: a heap put aside, or a new one carved from the records' chunk.
ThreadHeap *TakeHeap() {
  if (ThreadHeap *h = AsideHeaps) {
    AsideHeaps = h->NextAside;
    return h;
  }
  if (RecordsEnd - RecordsNext < static_cast<intptr_t>(sizeof(ThreadHeap))) {
    auto *chunk = static_cast<char *>(OsAlloc(SpanSize));
    if (!chunk)
      return nullptr;
    Add(RecordBytes, SpanSize);
    RecordsNext = chunk;
    RecordsEnd = chunk + SpanSize;
  }
  auto *h = reinterpret_cast<ThreadHeap *>(RecordsNext); // zeroed by the OS
  RecordsNext += (sizeof(ThreadHeap) + 63) & ~static_cast<uintptr_t>(63);
  h->NextAll = AllHeaps;
  AllHeaps = h;
  return h;
}

__attribute__((noinline)) ThreadHeap *AttachHeap(ThreadVars &self) {
  Acquire();
  ThreadHeap *h = TakeHeap();
  Release();
  if (h) {
    self.Heap = h;
    ThreadEndHook = HeapThreadEnd;
  }
  return h;
}

// The slow path of a small block: the spans' returns, another span with room, or a new span.
__attribute__((noinline)) Span *Refill(ThreadHeap &h, uint32_t c) {
  DrainNoticed(h);
  if (Span *s = h.Avail[c])
    return s;
  return NewSpan(h, c);
}

void *SmallAlloc(ThreadHeap &h, uint32_t c) {
  Span *s = h.Avail[c];
  if (RTL_RARELY(!s)) {
    s = Refill(h, c);
    if (!s)
      return nullptr;
  }
  char *b = reinterpret_cast<char *>(s->Free);
  if (b) {
    s->Free = s->Free->Next;
  } else {
    b = s->Bump;
    s->Bump += s->BlockSize;
  }
  if (!s->Free && s->Bump == s->End)
    Unlink(h, *s);
  ++s->Used;
  s->State[IndexOf(*s, b)] = 1;
  Store(h.InUse, h.InUse + s->BlockSize);
  return b;
}

// A large block's region: room for room bytes reserved (address space only), size committed.
void *LargeAlloc(uintptr_t size, uintptr_t room) {
  if (size > LargeMax)
    return nullptr;
  if (room < size || room > LargeMax)
    room = size;
  uintptr_t committed = (size + LargeHeader + PageSize - 1) & ~(PageSize - 1);
  uintptr_t reserved = (room + LargeHeader + SpanSize - 1) & SpanMask;
  void *base = VirtualAlloc(nullptr, reserved, MEM_RESERVE, PAGE_NOACCESS);
  if (!base)
    return nullptr;
  if (!VirtualAlloc(base, committed, MEM_COMMIT, PAGE_READWRITE) ||
      !Register(reinterpret_cast<uintptr_t>(base))) {
    OsFree(base);
    return nullptr;
  }
  auto *l = static_cast<LargeBlock *>(base);
  l->Magic = LargeMagic;
  l->Live = 1;
  l->Reserved = reserved;
  l->Committed = committed;
  Add(LargeUsed, committed - LargeHeader);
  Add(LargeCommitted, committed);
  return static_cast<char *>(base) + LargeHeader;
}

// The calling thread's heap, or the shared one (then under the lock) for a thread without a block.
template <typename F> auto WithHeap(F f) {
  ThreadVars *self = BoundThreadVars();
  if (RTL_RARELY(!self)) {
    Acquire();
    auto r = f(&SharedHeap);
    Release();
    return r;
  }
  auto *h = static_cast<ThreadHeap *>(self->Heap);
  if (RTL_RARELY(!h))
    h = AttachHeap(*self);
  return f(h);
}

void *Allocate(uintptr_t size) {
  if (size > SmallMax)
    return LargeAlloc(size, size);
  if (size == 0)
    return nullptr;
  uint32_t c = ClassOf(size);
  return WithHeap([c](ThreadHeap *h) { return h ? SmallAlloc(*h, c) : nullptr; });
}

// What the heap's records say of a pointer: a small block of a span, a large block, or neither.
struct BlockInfo {
  Span *SpanOf; // null for a large block
  LargeBlock *LargeOf; // null for a small block
  uint32_t Index;
};

bool Identify(void *p, BlockInfo &info) {
  uintptr_t base = reinterpret_cast<uintptr_t>(p) & SpanMask;
  if (!Registered(base))
    return false;
  info.SpanOf = nullptr;
  info.LargeOf = nullptr;
  if (reinterpret_cast<LargeBlock *>(base)->Magic == LargeMagic) {
    info.LargeOf = reinterpret_cast<LargeBlock *>(base);
    return reinterpret_cast<uintptr_t>(p) == base + LargeHeader && Load(info.LargeOf->Live);
  }
  auto *s = reinterpret_cast<Span *>(base);
  auto *c = static_cast<char *>(p);
  if (s->Magic != SpanMagic || c < s->Blocks || c >= s->End)
    return false;
  info.SpanOf = s;
  info.Index = IndexOf(*s, c);
  return static_cast<uintptr_t>(c - s->Blocks) ==
             static_cast<uintptr_t>(info.Index) * s->BlockSize &&
         Load(s->State[info.Index]) == 1;
}

uintptr_t UsableSize(const BlockInfo &info) {
  return info.SpanOf ? info.SpanOf->BlockSize : info.LargeOf->Committed - LargeHeader;
}

// Gives false where the records show the block is not one handed out (a second free included, also
// two at once on two threads: the state is taken in one atomic step).
bool ReleaseSmall(Span &s, uint32_t index, void *p) {
  if (__atomic_exchange_n(&s.State[index], 0, __ATOMIC_ACQ_REL) != 1)
    return false;
  auto *b = static_cast<FreeBlock *>(p);
  ThreadVars *self = BoundThreadVars();
  ThreadHeap *mine = self ? static_cast<ThreadHeap *>(self->Heap) : nullptr;
  if (mine && mine == s.Owner) {
    TakeBack(*mine, s, b);
  } else if (!self && s.Owner == &SharedHeap) {
    Acquire();
    TakeBack(SharedHeap, s, b);
    Release();
  } else {
    PushDeferred(s, b);
  }
  return true;
}

bool ReleaseLarge(LargeBlock &l) {
  if (__atomic_exchange_n(&l.Live, 0, __ATOMIC_ACQ_REL) != 1)
    return false;
  Sub(LargeUsed, l.Committed - LargeHeader);
  Sub(LargeCommitted, l.Committed);
  Unregister(reinterpret_cast<uintptr_t>(&l));
  OsFree(&l);
  return true;
}

bool Release(void *p) {
  BlockInfo info;
  if (!Identify(p, info))
    return false;
  return info.SpanOf ? ReleaseSmall(*info.SpanOf, info.Index, p) : ReleaseLarge(*info.LargeOf);
}

// The outcome of a resize: done, no memory, or not a block of the heap.
enum class Resized { Done, NoMemory, Foreign };

// Grows a large block in place by committing more of its region (a size above LargeMax would
// overflow the rounding to pages).
bool GrowLarge(LargeBlock &l, uintptr_t size) {
  if (size > LargeMax)
    return false;
  uintptr_t committed = (size + LargeHeader + PageSize - 1) & ~(PageSize - 1);
  if (committed > l.Reserved)
    return false;
  if (committed > l.Committed) {
    if (!VirtualAlloc(&l, committed, MEM_COMMIT, PAGE_READWRITE))
      return false;
    Add(LargeUsed, committed - l.Committed);
    Add(LargeCommitted, committed - l.Committed);
    l.Committed = committed;
  }
  return true;
}

Resized Resize(void *&p, uintptr_t size) {
  BlockInfo info;
  if (!Identify(p, info))
    return Resized::Foreign;
  uintptr_t usable = UsableSize(info);
  // In place: within the block when it is not left more than half empty, or a large block that
  // grows within its region.
  if (size <= usable && (size > usable / 2 || usable == 16))
    return Resized::Done;
  if (info.LargeOf && size > SmallMax && size > usable && GrowLarge(*info.LargeOf, size))
    return Resized::Done;
  // A large block that moves to grow gets a region of twice its size, so that it grows in place
  // next time (the room is address space, not memory, until it is committed).
  bool growing = size > usable && size > SmallMax;
  void *moved = growing ? LargeAlloc(size, size * 2) : Allocate(size);
  if (!moved && growing)
    moved = Allocate(size);
  if (!moved)
    return size <= usable ? Resized::Done : Resized::NoMemory; // a shrink may stay where it is
  __builtin_memcpy(moved, p, size < usable ? size : usable);
  Release(p);
  p = moved;
  return Resized::Done;
}

} // namespace

void *TryGetMem(uintptr_t size) { return Allocate(size); }

void *TryReallocMem(void *p, uintptr_t size) {
  if (!p)
    return Allocate(size);
  return Resize(p, size) == Resized::Done ? p : nullptr;
}

// The raising routines call the error routine from their own bodies, with their own frames, so
// that the error is placed at their callers.
void *GetMem(uintptr_t size) {
  void *p = Allocate(size);
  if (RTL_RARELY(!p && size != 0 && !ReturnNilIfGrowHeapFails))
    HandleErrorFrame(203, RTL_OWN_FRAME());
  return p;
}

void *AllocMem(uintptr_t size) {
  void *p = Allocate(size);
  if (RTL_RARELY(!p && size != 0 && !ReturnNilIfGrowHeapFails))
    HandleErrorFrame(203, RTL_OWN_FRAME());
  if (p)
    __builtin_memset(p, 0, size);
  return p;
}

void FreeMem(void *p) {
  if (p && RTL_RARELY(!Release(p)))
    HandleErrorFrame(204, RTL_OWN_FRAME());
}

void *ReallocMem(void *&p, uintptr_t size) {
  if (size == 0) {
    if (p && !Release(p))
      HandleErrorFrame(204, RTL_OWN_FRAME());
    p = nullptr;
    return nullptr;
  }
  void *q = p;
  Resized r = q ? Resize(q, size) : (q = Allocate(size)) ? Resized::Done : Resized::NoMemory;
  if (RTL_RARELY(r == Resized::Foreign))
    HandleErrorFrame(204, RTL_OWN_FRAME());
  if (RTL_RARELY(r == Resized::NoMemory)) {
    if (ReturnNilIfGrowHeapFails)
      return nullptr;
    HandleErrorFrame(203, RTL_OWN_FRAME());
  }
  p = q;
  return q;
}

uintptr_t MemSize(void *p) {
  BlockInfo info;
  if (!Identify(p, info))
    HandleErrorFrame(204, RTL_OWN_FRAME());
  return UsableSize(info);
}

// The calling thread's returns and the heaps put aside are taken in first, so that what the program
// has freed on ended threads no longer counts; what other running threads have not yet taken back
// of their returns still does.
THeapStatus GetHeapStatus() {
  ThreadVars *self = BoundThreadVars();
  if (self && self->Heap)
    DrainNoticed(*static_cast<ThreadHeap *>(self->Heap));
  Acquire();
  for (ThreadHeap *h = AsideHeaps; h; h = h->NextAside)
    Tidy(*h);
  Tidy(SharedHeap);
  uintptr_t inUse = Load(SharedHeap.InUse) + Load(LargeUsed);
  for (ThreadHeap *h = AllHeaps; h; h = h->NextAll)
    inUse += Load(h->InUse);
  Release();
  return {inUse, Load(SpanBytes) + Load(LargeCommitted) + Load(RecordBytes)};
}

} // namespace rtl
