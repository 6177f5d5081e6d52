// Text channels: the TextRec record, its modes, the channel operations and the OS file layer.
#pragma once

#include <stdint.h>

#include "arch.h"
#include "blockcopy/blockcopy.h"

namespace rtl {

// Always inlined, also where the runtime is optimised for size: these are on every line's path.
#define RTL_HOT inline __attribute__((always_inline))

// A length-prefixed string: one length byte, then at most 255 8-bit characters.
using ShortString = unsigned char[256];

// A length-prefixed constant built at compile time from a string literal.
template <int N> struct ShortStr {
  unsigned char Bytes[N]; // the length, then the N - 1 characters of the literal
  constexpr ShortStr(const char (&s)[N]) : Bytes{} {
    static_assert(N - 1 <= 255, "a length-prefixed string holds at most 255 characters");
    Bytes[0] = N - 1;
    for (int i = 0; i < N - 1; ++i)
      Bytes[i + 1] = static_cast<unsigned char>(s[i]);
  }
  const unsigned char *Ptr() const { return Bytes; }
};

struct TextRec;
// An operation slot: empty (null) or an operation on the channel record.
using TextFunc = void (*)(TextRec &);

struct TextRec {
  uintptr_t Handle; // an OS handle, pointer-sized
  int32_t Mode;
  int32_t BufSize;
  int32_t BufPos;
  int32_t BufEnd;
  unsigned char *BufPtr;
  TextFunc OpenFunc;
  TextFunc InOutFunc;
  TextFunc FlushFunc;
  TextFunc CloseFunc;
  unsigned char Name[256]; // zero-terminated
  unsigned char LineEnd[4]; // length-prefixed, at most 3 characters
  unsigned char Buffer[256];
};

// The layout that the architecture's table gives (arch.h).
static_assert(__builtin_offsetof(TextRec, Handle) == 0);
static_assert(__builtin_offsetof(TextRec, Mode) == ArchTextRecLayout.Mode);
static_assert(__builtin_offsetof(TextRec, BufSize) == ArchTextRecLayout.BufSize);
static_assert(__builtin_offsetof(TextRec, BufPos) == ArchTextRecLayout.BufPos);
static_assert(__builtin_offsetof(TextRec, BufEnd) == ArchTextRecLayout.BufEnd);
static_assert(__builtin_offsetof(TextRec, BufPtr) == ArchTextRecLayout.BufPtr);
static_assert(__builtin_offsetof(TextRec, OpenFunc) == ArchTextRecLayout.OpenFunc);
static_assert(__builtin_offsetof(TextRec, InOutFunc) == ArchTextRecLayout.InOutFunc);
static_assert(__builtin_offsetof(TextRec, FlushFunc) == ArchTextRecLayout.FlushFunc);
static_assert(__builtin_offsetof(TextRec, CloseFunc) == ArchTextRecLayout.CloseFunc);
static_assert(__builtin_offsetof(TextRec, Name) == ArchTextRecLayout.Name);
static_assert(__builtin_offsetof(TextRec, LineEnd) == ArchTextRecLayout.LineEnd);
static_assert(__builtin_offsetof(TextRec, Buffer) == ArchTextRecLayout.Buffer);
static_assert(sizeof(TextRec) == ArchTextRecLayout.Size);

constexpr int32_t ModeClosed = 0xD7B0;
constexpr int32_t ModeInput = 0xD7B1;
constexpr int32_t ModeOutput = 0xD7B2;
constexpr int32_t ModeInOut = 0xD7B3;
constexpr int32_t ModeAppend = 0xD7B4;

constexpr uint32_t LineBreakLF = 0;
constexpr uint32_t LineBreakCRLF = 1;
constexpr uint32_t LineBreakCR = 2;

// Open flags of do_open: bits 0 and 1 give the access (0 read, 1 write, 2 both).
constexpr uint32_t OpenAppend = 0x100;
constexpr uint32_t OpenCreate = 0x1000;
constexpr uint32_t OpenNoCloseCheck = 0x10000;

// Process-wide settings.
extern uint8_t FileMode;
extern uint32_t fmShareDenyNoneFlags;
extern uint32_t DefaultTextLineBreakStyle;
constexpr uintptr_t UnusedHandle = ~static_cast<uintptr_t>(0); // INVALID_HANDLE_VALUE
extern uint8_t AllowDirectorySeparators[32]; // a set of 8-bit characters, one bit each
extern uintptr_t StdInputHandle;
extern uintptr_t StdOutputHandle;
extern uintptr_t StdErrorHandle;

// Channel operations. WriteString and WriteLnEnd are inline, below.
void Assign(TextRec &t, const unsigned char *name);
void Rewrite(TextRec &t);
void OpenText(TextRec &t, int32_t mode);
void Flush(TextRec &t);
void Close(TextRec &t);
RTL_REGS void WriteBuffer(TextRec &t, const void *bytes, int32_t count);
RTL_REGS void WriteBlanks(TextRec &t, int32_t count);
// Sets the status of a write to a channel that is not open for output: 105 for input, else 103.
RTL_REGS void RefuseWrite(const TextRec &t);

// Slot operations of handle-based channels.
void FileOpenFunc(TextRec &t);
void FileWriteFunc(TextRec &t);
void FileReadFunc(TextRec &t);
void FileCloseFunc(TextRec &t);

// OS layer on Windows file handles.
void do_open(TextRec &t, unsigned char *name, uint32_t flags);
int32_t do_write(uintptr_t handle, const void *bytes, int32_t count);
int32_t do_read(uintptr_t handle, void *bytes, int32_t count);
void do_close(uintptr_t handle);
int64_t do_seekend(uintptr_t handle);
bool do_isdevice(uintptr_t handle);
void DoDirSeparators(unsigned char *name);
void Errno2InOutRes();

// The core's own memory copy (overlap allowed) and fill, plain loops (textrec.cpp); a count of 0
// or less does nothing. A program's copies take Move and FillChar (blockcopy/blockcopy.h).
RTL_REGS void PlainMove(const void *source, void *dest, int32_t count);
RTL_REGS void PlainFill(void *dest, int32_t count, uint8_t value);

RTL_HOT uint16_t &InOutRes(); // the calling thread's I/O status (threadvars.h)

// A 32-bit word, a 16-bit half-word and a 64-bit double word, that may sit at any address and alias
// any object.
typedef uint32_t __attribute__((may_alias, aligned(1))) Word;
typedef uint16_t __attribute__((may_alias, aligned(1))) HalfWord;

typedef uint64_t __attribute__((may_alias, aligned(1))) DoubleWord;

RTL_HOT Word LoadWord(const unsigned char *p) { return *reinterpret_cast<const Word *>(p); }
RTL_HOT uint64_t LoadDouble(const unsigned char *p) {
  return *reinterpret_cast<const DoubleWord *>(p);
}

// Stores into a channel's buffer, at any address, through types that no field of a record or of a
// thread's block has: the compiler then keeps the fields it has read across the stores.
template <typename T> struct __attribute__((packed)) BufferBytes { T Bits; };
// NOLINTNEXTLINE(readability-non-const-parameter): the store goes through p
template <typename T> RTL_HOT void StoreBytes(unsigned char *p, T bits) {
  reinterpret_cast<BufferBytes<T> *>(p)->Bits = bits;
}
RTL_HOT void StoreWord(unsigned char *p, uint32_t w) { StoreBytes(p, w); }
RTL_HOT void StoreDouble(unsigned char *p, uint64_t w) { StoreBytes(p, w); }

// The copy of a line's text into the buffer runs no loop and calls nothing, so no branch on a
// count is missed: 4 to 16 bytes go as four overlapping words, or on x86-64 8 to 16 bytes as two
// overlapping double words.
RTL_HOT void CopyWords(const unsigned char *src, unsigned char *dest, int32_t count) {
  if (sizeof(uintptr_t) == 8 && count >= 8) {
    uint64_t first = LoadDouble(src), last = LoadDouble(src + count - 8);
    StoreDouble(dest, first);
    StoreDouble(dest + count - 8, last);
    return;
  }
  Word first = LoadWord(src), last = LoadWord(src + count - 4);
  if (count > 8) {
    Word second = LoadWord(src + 4), third = LoadWord(src + count - 8);
    StoreWord(dest + 4, second);
    StoreWord(dest + count - 8, third);
  }
  StoreWord(dest, first);
  StoreWord(dest + count - 4, last);
}

// A count of lo to hi, in one unsigned comparison.
RTL_HOT bool InRange(int32_t count, int32_t lo, int32_t hi) {
  return static_cast<uint32_t>(count - lo) <= static_cast<uint32_t>(hi - lo);
}

// The rare paths of the line's operations (a status set, a channel not open for output, a full
// buffer) are marked so, so that the compiler lays the usual path out straight.
#define RTL_RARELY(condition) __builtin_expect(static_cast<bool>(condition), false)

// A routine that runs lines, flattened: the inline operations go into it whole. GCC's -Os lays out
// blocks in their source order, whatever their likelihood, which leaves each rare path inside the
// loop with a jump around it; GCC compiles such a routine for speed (without alignment padding), so
// that the usual path runs straight and the rare paths sit after the loop.
#ifdef __clang__
#define RTL_LINE_ROUTINE __attribute__((flatten))
#else
#define RTL_LINE_ROUTINE                                                                           \
  __attribute__((flatten, optimize("O2", "no-align-loops", "no-align-jumps", "no-align-labels")))
#endif

// Where a write of count bytes leaves BufPos if it fits: BufPos is 0 to BufSize, count at most 255,
// so the sum needs no test of its own.
RTL_HOT uint32_t EndOf(const TextRec &t, uint32_t count) {
  return static_cast<uint32_t>(t.BufPos) + count;
}

RTL_HOT bool Fits(const TextRec &t, uint32_t count) {
  return EndOf(t, count) <= static_cast<uint32_t>(t.BufSize);
}

// Inline, so that a caller on the hot path (the writer's line) can take them in whole; everyone
// else calls the one out-of-line copy the linker keeps. The rare paths (a status set, a channel
// not open for output, a full buffer) are each one test and a call.
inline RTL_REGS void WriteString(int32_t width, TextRec &t, const unsigned char *s) {
  if (RTL_RARELY(InOutRes() != 0))
    return;
  if (RTL_RARELY(t.Mode != ModeOutput))
    return RefuseWrite(t);
  int32_t length = s[0];
  if (length < width)
    WriteBlanks(t, width - length);
  if (RTL_RARELY(!InRange(length, 4, 16) || !Fits(t, length)))
    return WriteBuffer(t, s + 1, length);
  CopyWords(s + 1, t.BufPtr + static_cast<uint32_t>(t.BufPos), length);
  t.BufPos = static_cast<int32_t>(EndOf(t, length));
}

inline void WriteLnEnd(TextRec &t) {
  if (RTL_RARELY(InOutRes() != 0))
    return;
  if (RTL_RARELY(t.Mode != ModeOutput))
    return RefuseWrite(t);
  uint32_t length = t.LineEnd[0];
  // The line end goes as one word, its three characters and the byte after them, where the buffer
  // has room for the word after the line end: what lands past a shorter line end is in the buffer's
  // free part, where nothing reads it, and the one room test also bounds a length byte above 3.
  uint32_t end = EndOf(t, length);
  if (RTL_RARELY(end + 4 > static_cast<uint32_t>(t.BufSize))) {
    WriteBuffer(t, t.LineEnd + 1, static_cast<int32_t>(length));
  } else {
    StoreWord(t.BufPtr + static_cast<uint32_t>(t.BufPos), LoadWord(t.LineEnd + 1));
    t.BufPos = static_cast<int32_t>(end);
  }
  // The slot is tested in memory and read again on the rare path, so that the usual path does not
  // load it into a register first.
  if (RTL_RARELY(t.FlushFunc))
    (*reinterpret_cast<TextFunc volatile *>(&t.FlushFunc))(t);
}

} // namespace rtl

#include "threadvars.h" // InOutRes, which the inline operations read
