// A program on the runtime whose body runs one case of the heap named by its command line: a failure
// that ends the program, or threads that allocate and free across each other.
#include "caseprogram.h"
#include "heap/heap.h"
#include "rterror.h"
#include "startup.h"
#include "string/strings.h"
#include "threadmanager.h"

using namespace rtl;
using namespace rtltest;

namespace {

void *volatile g_sink;
// More than the address space holds, so that the OS refuses it at once.
constexpr uintptr_t Huge = ~static_cast<uintptr_t>(0) - 0x10000;
int g_local; // a pointer the heap never gave

// Each failure in a routine of its own, called from one place in the body, so that the report's
// first address is the return from the heap's routine into it and its first frame the return into
// the body.
__attribute__((noinline)) void AskTooMuch() { g_sink = GetMem(Huge); }
__attribute__((noinline)) void AskTooMuchZeroed() { g_sink = AllocMem(Huge); }
__attribute__((noinline)) void GrowTooMuch() {
  void *p = GetMem(100);
  g_sink = ReallocMem(p, Huge);
}
__attribute__((noinline)) void FreeForeign() { FreeMem(&g_local); }
__attribute__((noinline)) void FreeTwice(void *p) {
  FreeMem(p);
  FreeMem(p);
}
__attribute__((noinline)) void FreeInside() { FreeMem(static_cast<char *>(GetMem(64)) + 16); }
__attribute__((noinline)) void ReallocForeign() {
  void *p = &g_local;
  g_sink = ReallocMem(p, 10);
}
__attribute__((noinline)) void FreeLargeTwice(void *p) {
  FreeMem(p);
  FreeMem(p);
}
__attribute__((noinline)) void AppendTooMuch() {
  AnsiString s = ToAnsi("x");
  s.Append(s.Data(), static_cast<SizeInt>(Huge / 2));
}

// With ReturnNilIfGrowHeapFails: nil instead of 203, and a failed ReallocMem leaves the block.
void NilInsteadOf203() {
  ReturnNilIfGrowHeapFails = true;
  void *p = GetMem(32);
  for (int i = 0; i < 32; ++i)
    static_cast<unsigned char *>(p)[i] = static_cast<unsigned char>(i);
  void *q = p;
  bool kept = GetMem(Huge) == nullptr && AllocMem(Huge) == nullptr &&
              ReallocMem(q, Huge) == nullptr && q == p;
  for (int i = 0; i < 32; ++i)
    kept = kept && static_cast<unsigned char *>(p)[i] == i;
  FreeMem(p);
  Say(kept ? ShortStr("nil kept").Ptr() : ShortStr("wrong").Ptr());
  Halt(kept ? 0 : 1);
}

// Threads allocating and freeing across each other: each of Workers threads allocates blocks of
// sizes from a table, fills each with a pattern of its own, and hands them through a ring of
// mailboxes to the next thread, which checks and frees them. The program ends 0 when every check
// held and the heap has nothing in use at the end.
constexpr int Workers = 4;
constexpr int Rounds = 2000;
constexpr int Slots = 64;
const uint32_t Sizes[] = {1, 8, 16, 24, 100, 128, 129, 500, 1024, 4000, 8192, 8193, 70000};
// A slot holds a block with the index of its size in the four low bits (blocks are 16-aligned), or
// null.
uintptr_t g_boxes[Workers][Slots];
volatile uint32_t g_failures;

bool Holds(const unsigned char *p, uint32_t size, uint32_t seed) {
  for (uint32_t i = 0; i < size; ++i)
    if (p[i] != static_cast<unsigned char>(seed + i * 7))
      return false;
  return true;
}

void Fill(unsigned char *p, uint32_t size, uint32_t seed) {
  for (uint32_t i = 0; i < size; ++i)
    p[i] = static_cast<unsigned char>(seed + i * 7);
}

void Fail() { __atomic_fetch_add(&g_failures, 1, __ATOMIC_RELAXED); }

// Checks a block of the previous thread, grows some first, and frees it.
void TakeIn(uintptr_t entry, int round) {
  void *got = reinterpret_cast<void *>(entry & ~static_cast<uintptr_t>(15));
  uint32_t size = Sizes[entry & 15];
  if ((reinterpret_cast<uintptr_t>(got) & 15) != 0 || MemSize(got) < size ||
      !Holds(static_cast<unsigned char *>(got), size, size))
    Fail();
  if (round % 3 == 0 && size < 5000) {
    ReallocMem(got, size * 2 + 1);
    if (!Holds(static_cast<unsigned char *>(got), size, size))
      Fail();
  }
  FreeMem(got);
}

DWORD WINAPI CrossWorker(void *parameter) {
  int self = static_cast<int>(reinterpret_cast<uintptr_t>(parameter));
  uintptr_t(&out)[Slots] = g_boxes[(self + 1) % Workers];
  uintptr_t(&in)[Slots] = g_boxes[self];
  uint32_t state = 12345u + static_cast<uint32_t>(self);
  for (int round = 0; round < Rounds; ++round) {
    state = state * 1103515245u + 12345u;
    int slot = static_cast<int>((state >> 8) % Slots);
    uint32_t index = (state >> 16) % (sizeof Sizes / sizeof Sizes[0]);
    auto *p = static_cast<unsigned char *>(GetMem(Sizes[index]));
    Fill(p, Sizes[index], Sizes[index]);
    uintptr_t old =
        __atomic_exchange_n(&out[slot], reinterpret_cast<uintptr_t>(p) | index, __ATOMIC_ACQ_REL);
    if (old) // the next thread has not taken it: freed here, by the thread that made it
      FreeMem(reinterpret_cast<void *>(old & ~static_cast<uintptr_t>(15)));
    if (uintptr_t entry = __atomic_exchange_n(&in[slot], 0, __ATOMIC_ACQ_REL))
      TakeIn(entry, round);
  }
  return 0;
}

void Cross() {
  TThread threads[Workers];
  for (int i = 0; i < Workers; ++i)
    if (BeginThread(CrossWorker, reinterpret_cast<void *>(static_cast<uintptr_t>(i)), 0,
                    threads[i]) != ThreadOk)
      Halt(3);
  for (TThread &t : threads) {
    uint32_t code;
    WaitForThreadTerminate(t, WaitForever, code);
    CloseThread(t);
  }
  for (uintptr_t(&box)[Slots] : g_boxes)
    for (uintptr_t entry : box)
      if (entry)
        FreeMem(reinterpret_cast<void *>(entry & ~static_cast<uintptr_t>(15)));
  THeapStatus status = GetHeapStatus();
  SayNumber(ShortStr("failures ").Ptr(), g_failures);
  SayNumber(ShortStr("in use ").Ptr(), static_cast<uint32_t>(status.InUse));
  Halt(g_failures == 0 && status.InUse == 0 ? 0 : 1);
}

// A line of three kinds of text on StdOut: an AnsiString, a UnicodeString (on a console through
// WriteConsoleW, in the middle of the line's buffered bytes) and a length-prefixed string.
void UnicodeLine() {
  TextRec &out = CurrentThread().StdOut;
  WriteString(0, out, ToAnsi("ascii: "));
  WriteString(0, out,
              ToUnicode(L"Gr\x00FC\x00DF"
                        L"e, \x4E16\x754C \x03A9 \x2192"));
  WriteString(0, out, ShortStr(" ok").Ptr());
  WriteLnEnd(out);
  IOCheck();
  Halt(0);
}

// 203 on a thread: its report still comes, since the report takes no heap memory.
DWORD WINAPI ThreadAsksTooMuch(void *) {
  AskTooMuch();
  return 0;
}

// A thread that takes the address space block by block until the heap has no more: 203 there,
// with its report (i386 only: x86-64's address space would take hours).
__attribute__((noinline)) void Exhaust() {
  for (int i = 0; i < 1 << 20; ++i) // bounded, so that the call of it returns into its caller
    g_sink = GetMem(16 << 20);
}
DWORD WINAPI ThreadExhausts(void *) {
  Exhaust();
  return 0;
}

} // namespace

// Each routine is called from one place in the body.
void ProgramMain() {
  InitializeUnits();
  if (Is("getmem"))
    AskTooMuch();
  if (Is("allocmem"))
    AskTooMuchZeroed();
  if (Is("realloc"))
    GrowTooMuch();
  if (Is("foreign"))
    FreeForeign();
  if (Is("twice"))
    FreeTwice(GetMem(24));
  if (Is("inside"))
    FreeInside();
  if (Is("reallocforeign"))
    ReallocForeign();
  if (Is("largetwice"))
    FreeLargeTwice(GetMem(100000));
  if (Is("append"))
    AppendTooMuch();
  if (Is("nil"))
    NilInsteadOf203();
  if (Is("cross"))
    Cross();
  if (Is("unicode"))
    UnicodeLine();
  if (Is("thread") || Is("exhaust")) {
    TThread thread;
    uint32_t code;
    if (BeginThread(Is("thread") ? ThreadAsksTooMuch : ThreadExhausts, nullptr, 0, thread) ==
        ThreadOk)
      WaitForThreadTerminate(thread, WaitForever, code);
  }
  Say(ShortStr("no error").Ptr());
  Halt(99);
}
