// Block copies of every variant this processor runs, checked against byte loops: the variant named on
// the command line (or "chosen": the one the runtime chooses), forced before the first copy.
//
// Move, FillChar, CompareByte and the C names: counts 0 to 130, around 2 KiB and 4 KiB and around the
// rep movsb threshold, every pair of source and destination alignment mod 64, overlaps forward and
// backward by 1 to 65 bytes, the bytes around the destination checked unchanged, the direction flag
// clear after every call. Prints "skipped: REASON" and exits with 77 where the processor lacks the
// variant, "failed: ..." and 1 at the first wrong byte, "passed VARIANT" and 0.
#include "blockcopy/blockcopy.h"
#include "caseprogram.h"

extern "C" {
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *dest, int value, size_t n);
int memcmp(const void *a, const void *b, size_t n);
}

namespace {

using rtl::ShortStr;
using rtltest::Say;

constexpr size_t Guard = 32; // bytes checked on either side of a destination (a vector less one)
constexpr size_t Area = 8192 + 4 * Guard; // room for the longest count with its guards and offsets

// At 64 bytes, so that an offset's alignment is its value mod 64.
alignas(64) unsigned char Source[Area];
alignas(64) unsigned char Dest[Area];
alignas(64) unsigned char Expected[Area];
alignas(64) unsigned char Pristine[Area]; // what Dest and Expected hold between cases

// The C names called through pointers, so that the compilers cannot expand them inline.
void *(*volatile MemCpy)(void *, const void *, size_t) = memcpy;
void *(*volatile MemMove)(void *, const void *, size_t) = memmove;
void *(*volatile MemSet)(void *, int, size_t) = memset;
int (*volatile MemCmp)(const void *, const void *, size_t) = memcmp;

// The reference loop, a byte at a time (the program is built with -fno-builtin).
void ByteMove(const unsigned char *s, unsigned char *d, size_t n) {
  if (d < s)
    for (size_t i = 0; i < n; ++i)
      d[i] = s[i];
  else
    for (size_t i = n; i-- > 0;)
      d[i] = s[i];
}

// Pseudo-random bytes, none of which repeats its neighbour's pattern (xorshift).
void Scramble(unsigned char *p, size_t n, uint32_t seed) {
  for (size_t i = 0; i < n; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    p[i] = static_cast<unsigned char>(seed >> 24);
  }
}

// With the direction flag clear, lodsb steps its pointer forward (and pushf would move the stack
// pointer in the middle of a routine, which x86-64 unwind information cannot describe).
bool DirectionFlagClear() {
  const unsigned char *p = Source + 1;
  unsigned char byte;
  asm volatile("lodsb" : "+S"(p), "=a"(byte) : : "memory");
  return p == Source + 2;
}

size_t FailCount, FailAt, FailSourceAlign, FailDestAlign; // FailCount: the count + 1, 0: no failure

// Records the first failure; true while none has happened.
bool Check(bool ok, size_t count, size_t sourceAlign, size_t destAlign, size_t offset) {
  if (ok || FailCount)
    return ok;
  FailCount = count + 1;
  FailAt = offset, FailSourceAlign = sourceAlign, FailDestAlign = destAlign;
  return false;
}

// Dest agrees with Expected over [from, to) (a case's area and its guards), and the direction flag
// is clear; both are Pristine there again afterwards.
bool Same(size_t from, size_t to, size_t count, size_t sourceAlign, size_t destAlign) {
  bool ok = Check(DirectionFlagClear(), count, sourceAlign, destAlign, Area);
  for (size_t i = from; i < to && ok; ++i)
    ok = Check(Dest[i] == Expected[i], count, sourceAlign, destAlign, i);
  ByteMove(Pristine + from, Dest + from, to - from);
  ByteMove(Pristine + from, Expected + from, to - from);
  return ok;
}

// Counts 0 to 130, around 2 KiB and 4 KiB, and around the rep movsb threshold.
size_t Counts[160];
size_t CountsLength;

void MakeCounts() {
  for (size_t n = 0; n <= 130; ++n)
    Counts[CountsLength++] = n;
  const size_t around[] = {2048, 4096, rtl::BlockCopyRepThreshold};
  for (size_t centre : around)
    for (size_t n = centre - 3; n <= centre + 3; ++n)
      if (n > 130 && n <= 8192)
        Counts[CountsLength++] = n;
}

using CopyFunc = void (*)(const unsigned char *s, unsigned char *d, size_t n);

// Copies between the two buffers: through Move every count, every pair of alignments mod 64 up to
// 130 bytes, every source alignment with every ninth destination alignment above; through the C
// names the counts up to 130, alignments a step of 7 apart.
bool CopyApart(CopyFunc copy, bool everything) {
  for (size_t c = 0; c < CountsLength; ++c) {
    size_t n = Counts[c];
    if (!everything && n > 130)
      continue;
    for (size_t sa = 0; sa < 64; sa += everything ? 1 : 7)
      for (size_t da = 0; da < 64; da += !everything ? 7 : n > 130 ? 9 : 1) {
        ByteMove(Source + Guard + sa, Expected + Guard + da, n);
        copy(Source + Guard + sa, Dest + Guard + da, n);
        if (!Same(da, 2 * Guard + da + n, n, sa, da))
          return false;
      }
  }
  return true;
}

// Copies inside one buffer, the destination 1 to 65 bytes before or after the source, every fifth
// source alignment mod 64 (every 13th above 130 bytes).
bool CopyOverlapping(CopyFunc copy) {
  for (size_t c = 0; c < CountsLength; ++c) {
    size_t n = Counts[c];
    for (size_t shift = 1; shift <= 65; ++shift)
      for (int backward = 0; backward < 2; ++backward)
        for (size_t sa = 0; sa<64; sa += n> 130 ? 13 : 5) {
          size_t from = 4 * Guard + sa; // room below for the shift and the guard
          size_t to = backward ? from + shift : from - shift;
          ByteMove(Expected + from, Expected + to, n);
          copy(Dest + from, Dest + to, n);
          size_t low = (backward ? from : to) - Guard;
          if (!Same(low, low + shift + n + 2 * Guard, n, from & 63, to & 63))
            return false;
        }
  }
  return true;
}

bool Fill(void (*fill)(unsigned char *d, size_t n, uint8_t value)) {
  for (size_t c = 0; c < CountsLength; ++c) {
    size_t n = Counts[c];
    uint8_t value = static_cast<uint8_t>(0x5A ^ n); // a value per count, as a pattern bug shows
    for (size_t da = 0; da < 64; ++da) {
      for (size_t i = 0; i < n; ++i)
        Expected[Guard + da + i] = value;
      fill(Dest + Guard + da, n, value);
      if (!Same(da, 2 * Guard + da + n, n, 0, da))
        return false;
    }
  }
  return true;
}

constexpr unsigned char Flips[] = {0x01, 0x80, 0xFF};

// Equal areas at every alignment pair (every ninth destination alignment above 130 bytes); then one byte changed, at every place of the area (below
// 131 bytes) or at its first, middle and last byte, both ways; and a change just past the end, which
// must not count.
// exact: the result is the difference of the bytes (CompareByte); otherwise its sign (memcmp).
bool Compare(int32_t (*compare)(const unsigned char *a, const unsigned char *b, size_t n),
             bool exact) {
  for (size_t c = 0; c < CountsLength; ++c) {
    size_t n = Counts[c];
    for (size_t sa = 0; sa < 64; ++sa)
      for (size_t da = 0; da<64; da += n> 130 ? 9 : 1) {
        const unsigned char *a = Source + Guard + sa;
        unsigned char *b = Dest + Guard + da;
        ByteMove(a, b, n + 1);
        b[n] ^= 0x80;
        if (!Check(compare(a, b, n) == 0 && DirectionFlagClear(), n, sa, da, n))
          return false;
        bool every = n <= 130 && (sa == da || sa == 3 || da == 5);
        for (size_t at = 0; at < n; at += every ? 1 : (n > 2 ? n / 2 : 1)) {
          for (unsigned char flip : Flips) {
            b[at] ^= flip;
            int32_t want = a[at] - b[at]; // the bytes before agree
            int32_t got = compare(a, b, n);
            b[at] ^= flip;
            if (!Check(exact ? got == want : (got < 0) == (want < 0) && got != 0, n, sa, da, at))
              return false;
          }
          if (!every && at + 1 < n && at + n / 2 >= n)
            at = n - 2; // the last byte next
        }
        ByteMove(Pristine + Guard + da, b, n + 1);
      }
  }
  return true;
}

void MoveCopy(const unsigned char *s, unsigned char *d, size_t n) {
  rtl::Move(s, d, static_cast<intptr_t>(n));
}
void MemCpyCopy(const unsigned char *s, unsigned char *d, size_t n) {
  if (MemCpy(d, s, n) != d)
    Check(false, n, 0, 0, Area + 1);
}
void MemMoveCopy(const unsigned char *s, unsigned char *d, size_t n) {
  if (MemMove(d, s, n) != d)
    Check(false, n, 0, 0, Area + 1);
}
void FillCharFill(unsigned char *d, size_t n, uint8_t value) {
  rtl::FillChar(d, static_cast<intptr_t>(n), value);
}
void MemSetFill(unsigned char *d, size_t n, uint8_t value) {
  if (MemSet(d, value | 0x100, n) != d) // memset takes the value's low byte
    Check(false, n, 0, 0, Area + 1);
}
int32_t CompareByteCompare(const unsigned char *a, const unsigned char *b, size_t n) {
  return rtl::CompareByte(a, b, static_cast<intptr_t>(n));
}
int32_t MemCmpCompare(const unsigned char *a, const unsigned char *b, size_t n) {
  return MemCmp(a, b, n);
}

// A negative count does nothing.
bool NegativeCounts() {
  rtl::Move(Source, Dest + Guard, -1);
  rtl::FillChar(Dest + Guard, -5, 0);
  bool ok = rtl::CompareByte(Source, Dest + 1, -3) == 0;
  return Check(ok, 0, 0, 0, 0) && Same(0, Area, 0, 0, 0);
}

const unsigned char *VariantName(rtl::BlockCopyVariant v) { return rtl::BlockCopyVariantName(v); }

bool NameIs(const unsigned char *name, const char *word) {
  size_t i = 0;
  for (; word[i]; ++i)
    if (i >= name[0] || name[i + 1] != static_cast<unsigned char>(word[i]))
      return false;
  return i == name[0];
}

void Fail(const unsigned char *what) {
  static constexpr ShortStr Failed("failed: ");
  static constexpr ShortStr CountText(" count ");
  static constexpr ShortStr SourceText(" source mod 64 ");
  static constexpr ShortStr DestText(" destination mod 64 ");
  static constexpr ShortStr OffsetText(" byte ");
  rtl::TextRec &out = rtltest::Out();
  rtl::WriteString(0, out, Failed.Ptr());
  rtl::WriteString(0, out, what);
  rtl::WriteString(0, out, CountText.Ptr());
  rtl::WriteUnsigned(0, out, static_cast<uint32_t>(FailCount - 1));
  rtl::WriteString(0, out, SourceText.Ptr());
  rtl::WriteUnsigned(0, out, static_cast<uint32_t>(FailSourceAlign));
  rtl::WriteString(0, out, DestText.Ptr());
  rtl::WriteUnsigned(0, out, static_cast<uint32_t>(FailDestAlign));
  rtl::WriteString(0, out, OffsetText.Ptr());
  rtl::WriteUnsigned(0, out, static_cast<uint32_t>(FailAt));
  rtl::WriteLnEnd(out);
  rtl::Halt(1);
}

} // namespace

void ProgramMain() {
  static constexpr ShortStr Skipped("skipped: ");
  static constexpr ShortStr Passed("passed ");
  static constexpr ShortStr Chosen("chosen ");
  static constexpr ShortStr Unknown("no such variant");
  static constexpr ShortStr MoveText("Move");
  static constexpr ShortStr MoveBack("Move overlapping");
  static constexpr ShortStr MemCpyText("memcpy");
  static constexpr ShortStr MemMoveText("memmove");
  static constexpr ShortStr MemMoveBack("memmove overlapping");
  static constexpr ShortStr FillText("FillChar");
  static constexpr ShortStr MemSetText("memset");
  static constexpr ShortStr CompareText("CompareByte");
  static constexpr ShortStr MemCmpText("memcmp");
  static constexpr ShortStr NegativeText("negative counts");
  rtl::InitializeUnits();
  rtl::TextRec &out = rtltest::Out();
  rtl::BlockCopyVariant variant = rtl::BlockCopyVariantCount;
  for (int v = 0; v < rtl::BlockCopyVariantCount; ++v)
    if (NameIs(VariantName(rtl::BlockCopyVariant(v)), rtltest::CaseName()))
      variant = rtl::BlockCopyVariant(v);
  if (rtltest::Is("chosen")) {
    variant = rtl::CurrentBlockCopyVariant();
    rtl::WriteString(0, out, Chosen.Ptr());
    Say(VariantName(variant));
  } else if (variant == rtl::BlockCopyVariantCount) {
    Say(Unknown.Ptr());
    rtl::Halt(2);
  } else if (!rtl::SetBlockCopyVariant(variant)) {
    rtl::WriteString(0, out, Skipped.Ptr());
    Say(rtl::BlockCopyVariantLack(variant));
    rtl::Halt(77);
  }
  if (rtl::CurrentBlockCopyVariant() != variant)
    rtl::Halt(3);
  Scramble(Source, Area, 0x9E3779B9u);
  Scramble(Pristine, Area, 0x7F4A7C15u);
  ByteMove(Pristine, Dest, Area);
  ByteMove(Pristine, Expected, Area);
  MakeCounts();
  struct {
    const unsigned char *name;
    bool ok;
  } runs[] = {{MoveText.Ptr(), CopyApart(MoveCopy, true)},
              {MoveBack.Ptr(), CopyOverlapping(MoveCopy)},
              {MemCpyText.Ptr(), CopyApart(MemCpyCopy, false)},
              {MemMoveText.Ptr(), CopyApart(MemMoveCopy, false)},
              {MemMoveBack.Ptr(), CopyOverlapping(MemMoveCopy)},
              {FillText.Ptr(), Fill(FillCharFill)},
              {MemSetText.Ptr(), Fill(MemSetFill)},
              {CompareText.Ptr(), Compare(CompareByteCompare, true)},
              {MemCmpText.Ptr(), Compare(MemCmpCompare, false)},
              {NegativeText.Ptr(), NegativeCounts()}};
  for (auto &run : runs)
    if (!run.ok)
      Fail(run.name);
  rtl::WriteString(0, out, Passed.Ptr());
  Say(VariantName(variant));
  rtl::do_exit();
}
