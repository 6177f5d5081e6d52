// Block copies timed as whole processes (bench/copies.py): one case a run, set by the environment.
//
// BENCH_OP move|fill, BENCH_PEER (a variant's name, "msvcrt": its memmove / memset, loaded at run
// time, or "inline": the compiler's own expansion of a copy of that constant size), BENCH_SIZE
// bytes a copy (8, 64, 256, 4096, 65536, 1048576), BENCH_MISALIGN 1: source 1 and destination 3
// bytes past 64-byte alignment, BENCH_MS: the milliseconds of copying (0: start and exit only),
// BENCH_REP_FROM: the count from which the Erms variants use rep movsb / rep stosb.
// Prints the copies made and the variant in use; the script reads the process's CPU time.
#include <windows.h>

#include "benchsupport.h"
#include "blockcopy/blockcopy.h"
#include "caseprogram.h"
#include "inlinecopy.h"

namespace {

constexpr size_t MaxSize = 1 << 20;
alignas(64) unsigned char Source[MaxSize + 64];
alignas(64) unsigned char Dest[MaxSize + 64];

bool Equal(const char *a, const char *b) {
  while (*a && *a == *b)
    ++a, ++b;
  return *a == *b;
}

void Text(const char *name, char *text, DWORD room) {
  DWORD length = GetEnvironmentVariableA(name, text, room);
  if (length >= room)
    length = 0;
  text[length] = 0;
}

using MoveFunc = void *(*)(void *, const void *, size_t);
using FillFunc = void *(*)(void *, int, size_t);

} // namespace

void ProgramMain() {
  static constexpr rtl::ShortStr Copies("copies ");
  static constexpr rtl::ShortStr Variant("variant ");
  static constexpr rtl::ShortStr Unknown("unknown peer or variant");
  rtl::InitializeUnits();
  char op[16], peer[16];
  Text("BENCH_OP", op, sizeof op);
  Text("BENCH_PEER", peer, sizeof peer);
  size_t size = EnvNumber("BENCH_SIZE", 256);
  if (size > MaxSize)
    size = MaxSize;
  bool misaligned = EnvNumber("BENCH_MISALIGN", 0) != 0;
  uint32_t ms = EnvNumber("BENCH_MS", 300);
  bool fill = Equal(op, "fill");
  rtl::BlockCopyRepThreshold =
      EnvNumber("BENCH_REP_FROM", static_cast<uint32_t>(rtl::BlockCopyRepThreshold));
  MoveFunc move = nullptr; // msvcrt's; the runtime's Move and FillChar are called by name
  FillFunc set = nullptr;
  bool inlined = Equal(peer, "inline");
  if (Equal(peer, "msvcrt")) {
    HMODULE msvcrt = LoadLibraryA("msvcrt.dll");
    move = reinterpret_cast<MoveFunc>(reinterpret_cast<void *>(GetProcAddress(msvcrt, "memmove")));
    set = reinterpret_cast<FillFunc>(reinterpret_cast<void *>(GetProcAddress(msvcrt, "memset")));
  } else if (!inlined && !Equal(peer, "chosen")) {
    bool known = false;
    for (int v = 0; v < rtl::BlockCopyVariantCount; ++v) {
      const unsigned char *name = rtl::BlockCopyVariantName(rtl::BlockCopyVariant(v));
      char text[16];
      for (int i = 0; i < name[0] && i < 15; ++i)
        text[i] = static_cast<char>(name[i + 1]), text[i + 1] = 0;
      if (Equal(text, peer))
        known = rtl::SetBlockCopyVariant(rtl::BlockCopyVariant(v));
    }
    if (!known) {
      rtltest::Say(Unknown.Ptr());
      rtl::Halt(77);
    }
  }
  unsigned char *s = Source + (misaligned ? 1 : 0);
  unsigned char *d = Dest + (misaligned ? 3 : 0);
  // Copies in rounds of about a millisecond's worth, until the time is spent.
  LARGE_INTEGER frequency, start, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  uint32_t round = static_cast<uint32_t>(1000000 / (size + 64)) + 1;
  uint32_t copies = 0;
  for (;;) {
    QueryPerformanceCounter(&now);
    if (static_cast<uint64_t>(now.QuadPart - start.QuadPart) * 1000 >=
        static_cast<uint64_t>(frequency.QuadPart) * ms)
      break;
    if (inlined)
      InlineCopies(fill, size, s, d, round);
    else if (fill && set)
      for (uint32_t i = 0; i < round; ++i)
        set(d, static_cast<int>(i), size);
    else if (fill)
      for (uint32_t i = 0; i < round; ++i)
        rtl::FillChar(d, static_cast<intptr_t>(size), static_cast<uint8_t>(i));
    else if (move)
      for (uint32_t i = 0; i < round; ++i)
        move(d, s, size);
    else
      for (uint32_t i = 0; i < round; ++i)
        rtl::Move(s, d, static_cast<intptr_t>(size));
    copies += round;
  }
  rtl::WriteString(0, rtltest::Out(), Copies.Ptr());
  rtl::WriteUnsigned(0, rtltest::Out(), copies);
  rtl::WriteString(0, rtltest::Out(), rtl::ShortStr(" ").Ptr());
  rtl::WriteString(0, rtltest::Out(), Variant.Ptr());
  rtltest::Say(rtl::BlockCopyVariantName(rtl::CurrentBlockCopyVariant()));
  rtl::do_exit();
}
