// Reading text channels: the buffer's refill, lines, characters, numbers, the end tests, SetTextBuf.
#include "textin.h"

#include "threadvars.h"

namespace rtl {

namespace {

constexpr unsigned char LF = 0x0A;
constexpr unsigned char CR = 0x0D;

bool IsBlank(int c) { return c == ' ' || c == '\t'; }
bool IsBlankOrLineEnd(int c) { return IsBlank(c) || c == CR || c == LF; }

// Whether the channel may be read now: the status clear, and the channel open for input (else 104).
bool Readable(TextRec &t) {
  if (InOutRes() != 0)
    return false;
  if (t.Mode != ModeInput) {
    InOutRes() = 104;
    return false;
  }
  return true;
}

// A console hands over one line a read; a line of Ctrl+Z alone ends its input. (Wine's console
// hands over that line; Windows' hands over nothing for a line that begins with Ctrl+Z.)
bool IsEndOfInputLine(const unsigned char *p, int32_t count) {
  if (count < 1 || count > 3 || p[0] != EndOfInputChar)
    return false;
  if (count == 1)
    return true;
  if (count == 2)
    return p[1] == LF;
  return p[1] == CR && p[2] == LF;
}

// Fills the buffer through the in/out slot, keeping the keep unread bytes that end it (they move
// to its front, and the slot reads behind them). True when new bytes came; false at the end of the
// input, after a failed read, or when the buffer has no room behind the kept bytes.
bool Refill(TextRec &t, int32_t keep) {
  unsigned char *buffer = t.BufPtr;
  if (keep > 0)
    Move(buffer + t.BufPos, buffer, keep);
  t.BufPos = 0;
  t.BufEnd = keep;
  int32_t room = t.BufSize - keep;
  if (room <= 0 || !t.InOutFunc || InOutRes() != 0)
    return false;
  t.BufPtr = buffer + keep;
  t.BufSize = room;
  t.InOutFunc(t);
  int32_t got = t.BufEnd;
  t.BufPtr = buffer;
  t.BufSize = room + keep;
  if (got < 0 || got > room)
    got = 0; // the slot reports what it read; a count outside the room is none
  t.BufPos = 0;
  t.BufEnd = keep + got;
  bool ended = got == 0 ? InOutRes() == 0 : keep == 0 && IsEndOfInputLine(buffer, got);
  if (ended && do_isdevice(t.Handle)) {
    // A console's end of input is its user's word, not the state of a file: it is kept, and the
    // channel reads no more (a next read would wait for another line) until it is opened again.
    t.BufEnd = keep;
    t.InOutFunc = nullptr;
    return false;
  }
  return got > 0;
}

// The next byte without consuming it, or -1 at the end of the input.
int Peek(TextRec &t) {
  if (t.BufPos >= t.BufEnd && !Refill(t, 0))
    return -1;
  return t.BufPtr[t.BufPos];
}

// Whether the next bytes are a line end: LF, or CR followed by LF (which may need a refill).
bool AtLineEnd(TextRec &t) {
  int c = Peek(t);
  if (c == LF)
    return true;
  if (c != CR)
    return false;
  if (t.BufPos + 1 >= t.BufEnd && !Refill(t, 1))
    return false;
  return t.BufPtr[t.BufPos + 1] == LF;
}

// Consumes blanks (and line ends, if asked) and gives the next byte, or -1 at the end of the input.
int SkipBlanks(TextRec &t, bool lineEnds) {
  for (;;) {
    int c = Peek(t);
    if (!(IsBlank(c) || (lineEnds && (c == CR || c == LF))))
      return c;
    ++t.BufPos;
  }
}

using Words = uintptr_t __attribute__((may_alias, aligned(1)));
constexpr uintptr_t Ones = ~static_cast<uintptr_t>(0) / 0xFF;

// The bytes of a word that are LF, each marked by its high bit (and maybe bytes above the first LF).
uintptr_t LineFeedsIn(uintptr_t word) {
  uintptr_t v = word ^ (Ones * LF);
  return (v - Ones) & ~v & (Ones << 7);
}

// The index of the first marked byte: the lowest, the bytes being little-endian.
int32_t FirstMarked(uintptr_t marks) {
  return (sizeof(uintptr_t) == 8 ? __builtin_ctzll(marks) : __builtin_ctz(marks)) / 8;
}

// The first LF in [p, end), or null; a word at a time, never reading at or past end.
const unsigned char *FindLineFeed(const unsigned char *p, const unsigned char *end) {
  while (end - p >= static_cast<intptr_t>(sizeof(uintptr_t))) {
    if (uintptr_t marks = LineFeedsIn(*reinterpret_cast<const Words *>(p)))
      return p + FirstMarked(marks);
    p += sizeof(uintptr_t);
  }
  for (; p < end; ++p)
    if (*p == LF)
      return p;
  return nullptr;
}

// Copies from src to dest up to the first LF among the first scan bytes, at most copy bytes (copy
// is scan or one less): one pass, a word at a time. Returns the LF's index, or scan if none. Bytes
// at and past the LF may be copied too, never more than copy of them.
int32_t CopyToLineFeed(const unsigned char *src, unsigned char *dest, int32_t scan, int32_t copy) {
  constexpr int32_t W = sizeof(uintptr_t);
  int32_t i = 0;
  for (; copy - i >= W; i += W) {
    uintptr_t word = *reinterpret_cast<const Words *>(src + i);
    *reinterpret_cast<Words *>(dest + i) = word;
    if (uintptr_t marks = LineFeedsIn(word))
      return i + FirstMarked(marks);
  }
  for (; i < scan; ++i) {
    if (src[i] == LF)
      return i;
    if (i < copy)
      dest[i] = src[i];
  }
  return scan;
}

// The rest of the line into dest, at most room bytes; the line end stays unread. Returns the count.
int32_t ReadLine(TextRec &t, unsigned char *dest, int32_t room) {
  int32_t stored = 0;
  for (;;) {
    if (t.BufPos >= t.BufEnd && !Refill(t, 0))
      return stored;
    const unsigned char *buffer = t.BufPtr + t.BufPos;
    int32_t pos = t.BufPos, end = t.BufEnd;
    int32_t left = room - stored;
    // One byte past the room is looked at too, so that a line end just behind it is seen.
    int32_t n = end - pos > left ? left + 1 : end - pos;
    int32_t lf = CopyToLineFeed(buffer, dest + stored, n, n > left ? left : n);
    if (lf < n) {
      if (lf > 0 && buffer[lf - 1] == CR)
        --lf;
      t.BufPos = pos + lf;
      return stored + lf;
    }
    if (n > left) { // the line goes on past the room
      t.BufPos = pos + left;
      return room;
    }
    if (buffer[n - 1] != CR) {
      stored += n;
      t.BufPos = end;
      continue;
    }
    // A CR ends the buffer: whether it begins a line end shows only after the refill behind it.
    stored += n - 1;
    t.BufPos = end - 1;
    if (!Refill(t, 1)) { // at the end of the input the CR is a character of the line
      dest[stored++] = CR;
      t.BufPos = 1;
      return stored;
    }
  }
}

// A number as read: its sign and its magnitude.
struct NumberText {
  uint64_t Magnitude = 0;
  bool Negative = false;
};

int DigitValue(int c, unsigned base) {
  int d;
  if (c >= '0' && c <= '9')
    d = c - '0';
  else if (c >= 'a' && c <= 'f')
    d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    d = c - 'A' + 10;
  else
    return -1;
  return d < static_cast<int>(base) ? d : -1;
}

// Whether magnitude * base + digit passes 64 bits, for base 10 or 16: without a 64-bit division,
// which would come from libgcc without a frame of its own.
bool Overflows(uint64_t magnitude, unsigned base, int digit) {
  if (base == 16)
    return magnitude >> 60 != 0;
  constexpr uint64_t tenth = ~static_cast<uint64_t>(0) / 10; // 1844674407370955161, remainder 5
  return magnitude > tenth || (magnitude == tenth && digit > 5);
}

// Reads one number's characters, up to the next blank, line end or the end of the input. False,
// with 106 set unless a status already is, when there is none or it is malformed or above 64 bits.
bool ScanNumber(TextRec &t, NumberText &number) {
  if (!Readable(t))
    return false;
  int c = SkipBlanks(t, true);
  bool bad = c < 0, overflow = false;
  int digits = 0, index = 0, signLength = 0;
  unsigned base = 10;
  for (; c >= 0 && !IsBlankOrLineEnd(c); ++t.BufPos, c = Peek(t), ++index) {
    if (index == 0 && (c == '+' || c == '-')) {
      number.Negative = c == '-';
      signLength = 1;
      continue;
    }
    if (index == signLength && c == '$') {
      base = 16;
      continue;
    }
    if (base == 10 && digits == 1 && number.Magnitude == 0 && index == signLength + 1 &&
        (c == 'x' || c == 'X')) {
      base = 16;
      digits = 0;
      continue;
    }
    int d = DigitValue(c, base);
    if (d < 0) {
      bad = true;
      continue;
    }
    ++digits;
    if (Overflows(number.Magnitude, base, d))
      overflow = true;
    else
      number.Magnitude = number.Magnitude * base + d;
  }
  if (InOutRes() != 0)
    return false; // a failed read while the number was read
  if (bad || overflow || digits == 0) {
    InOutRes() = 106;
    return false;
  }
  return true;
}

// Stores the number if it lies in [-negLimit, posLimit] (as magnitudes), else sets 106.
template <typename T>
void StoreNumber(const NumberText &n, uint64_t negLimit, uint64_t posLimit, T &value) {
  if (n.Negative ? n.Magnitude > negLimit : n.Magnitude > posLimit) {
    InOutRes() = 106;
    return;
  }
  value = n.Negative ? static_cast<T>(0 - n.Magnitude) : static_cast<T>(n.Magnitude);
}

} // namespace

void Reset(TextRec &t) {
  if (InOutRes() != 0)
    return;
  OpenText(t, ModeInput);
}

void SetTextBuf(TextRec &t, void *buffer, int32_t size) {
  unsigned char *bytes = static_cast<unsigned char *>(buffer);
  if (!bytes || size < 2) {
    bytes = t.Buffer;
    size = sizeof(t.Buffer);
  }
  // What is still to be written or read: output's waiting bytes, input's unread ones.
  int32_t first = t.Mode == ModeInput ? t.BufPos : 0;
  int32_t count = t.Mode == ModeInput ? t.BufEnd - t.BufPos : t.BufPos;
  if (t.Mode != ModeInput && t.Mode != ModeOutput)
    first = count = 0;
  if (count > size)
    return;
  Move(t.BufPtr + first, bytes, count);
  t.BufPtr = bytes;
  t.BufSize = size;
  if (t.Mode == ModeInput) {
    t.BufPos = 0;
    t.BufEnd = count;
  } else if (t.Mode == ModeOutput) {
    t.BufPos = count;
  } else {
    t.BufPos = 0;
    t.BufEnd = 0;
  }
}

unsigned char ReadChar(TextRec &t) {
  if (!Readable(t))
    return EndOfInputChar;
  int c = Peek(t);
  if (c < 0)
    return EndOfInputChar;
  ++t.BufPos;
  return static_cast<unsigned char>(c);
}

void ReadString(TextRec &t, ShortString &s) {
  s[0] = Readable(t) ? static_cast<unsigned char>(ReadLine(t, s + 1, 255)) : 0;
}

int32_t ReadString(TextRec &t, unsigned char *dest, int32_t capacity) {
  if (!Readable(t))
    return 0;
  return ReadLine(t, dest, capacity > 0 ? capacity : 0);
}

void ReadInteger(TextRec &t, int32_t &value) {
  NumberText n;
  if (ScanNumber(t, n))
    StoreNumber(n, 0x80000000u, 0x7FFFFFFFu, value);
}

void ReadInteger(TextRec &t, int64_t &value) {
  NumberText n;
  if (ScanNumber(t, n))
    StoreNumber(n, 0x8000000000000000u, 0x7FFFFFFFFFFFFFFFu, value);
}

void ReadUnsigned(TextRec &t, uint32_t &value) {
  NumberText n;
  if (ScanNumber(t, n))
    StoreNumber(n, 0, 0xFFFFFFFFu, value);
}

void ReadUnsigned(TextRec &t, uint64_t &value) {
  NumberText n;
  if (ScanNumber(t, n))
    StoreNumber(n, 0, ~static_cast<uint64_t>(0), value);
}

void ReadLnEnd(TextRec &t) {
  if (!Readable(t))
    return;
  // After a line's text comes its line end, mostly within the buffer.
  int32_t pos = t.BufPos;
  if (pos + 1 < t.BufEnd && t.BufPtr[pos] == CR && t.BufPtr[pos + 1] == LF) {
    t.BufPos = pos + 2;
    return;
  }
  for (;;) {
    if (t.BufPos >= t.BufEnd && !Refill(t, 0))
      return;
    const unsigned char *buffer = t.BufPtr;
    if (const unsigned char *lf = FindLineFeed(buffer + t.BufPos, buffer + t.BufEnd)) {
      t.BufPos = static_cast<int32_t>(lf - buffer) + 1;
      return;
    }
    t.BufPos = t.BufEnd;
  }
}

bool Eof(TextRec &t) { return !Readable(t) || Peek(t) < 0; }

bool Eoln(TextRec &t) { return !Readable(t) || Peek(t) < 0 || AtLineEnd(t); }

bool SeekEof(TextRec &t) { return !Readable(t) || SkipBlanks(t, true) < 0; }

bool SeekEoln(TextRec &t) { return !Readable(t) || SkipBlanks(t, false) < 0 || AtLineEnd(t); }

} // namespace rtl
