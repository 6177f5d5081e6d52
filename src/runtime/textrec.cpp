// Text channel operations: binding, opening, buffered writing, flushing, closing, and the file slots.
#include "textrec.h"

#include "threadvars.h"

namespace rtl {

uint8_t FileMode = 2;
uint32_t fmShareDenyNoneFlags = 3;
uint32_t DefaultTextLineBreakStyle = LineBreakCRLF;
// Bit c % 8 of byte c / 8 stands for character c: here '/' (0x2F) and '\' (0x5C).
uint8_t AllowDirectorySeparators[32] = {0, 0, 0, 0, 0, 1 << 7, 0, 0, 0, 0, 0, 1 << 4};
uintptr_t StdInputHandle = 0;
uintptr_t StdOutputHandle = 0;
uintptr_t StdErrorHandle = 0;

// The core's own copy and fill, for the channels and the report: plain word loops that take no part
// in the choice of block-copy variant, so that a program that copies nothing itself (the writer)
// links none of that. This file is built with -fno-builtin: no loop here becomes a call of memmove
// or memset. Forward a word at a time, then the last bytes; backward byte by byte where the areas
// overlap so.
RTL_REGS void PlainMove(const void *source, void *dest, int32_t count) {
  unsigned char *d = static_cast<unsigned char *>(dest);
  const unsigned char *s = static_cast<const unsigned char *>(source);
  if (count <= 0)
    return;
  uint32_t n = static_cast<uint32_t>(count);
  if (d <= s || d >= s + n) {
    for (; n >= 4; n -= 4, d += 4, s += 4)
      *reinterpret_cast<Word *>(d) = *reinterpret_cast<const Word *>(s);
    for (; n > 0; --n)
      *d++ = *s++;
  } else {
    while (n > 0) {
      --n;
      d[n] = s[n];
    }
  }
}

RTL_REGS void PlainFill(void *dest, int32_t count, uint8_t value) {
  unsigned char *d = static_cast<unsigned char *>(dest);
  for (int32_t i = 0; i < count; ++i)
    d[i] = value;
}

static void SetLineEnd(TextRec &t) {
  switch (DefaultTextLineBreakStyle) {
  case LineBreakLF:
    t.LineEnd[0] = 1;
    t.LineEnd[1] = 0x0A;
    break;
  case LineBreakCRLF:
    t.LineEnd[0] = 2;
    t.LineEnd[1] = 0x0D;
    t.LineEnd[2] = 0x0A;
    break;
  case LineBreakCR:
    t.LineEnd[0] = 1;
    t.LineEnd[1] = 0x0D;
    break;
  default:
    break; // left empty
  }
}

void Assign(TextRec &t, const unsigned char *name) {
  PlainFill(&t, sizeof(TextRec), 0);
  t.Handle = UnusedHandle;
  t.Mode = ModeClosed;
  t.BufSize = sizeof(t.Buffer);
  t.BufPtr = t.Buffer;
  t.OpenFunc = FileOpenFunc;
  SetLineEnd(t);
  PlainMove(name + 1, t.Name, name[0]);
}

void Rewrite(TextRec &t) {
  if (InOutRes() != 0)
    return;
  OpenText(t, ModeOutput);
}

void OpenText(TextRec &t, int32_t mode) {
  switch (t.Mode) {
  case ModeClosed:
    break;
  case ModeInput:
  case ModeOutput:
  case ModeInOut:
    Close(t);
    break;
  default:
    InOutRes() = 102;
    return;
  }
  t.Mode = mode;
  t.BufPos = 0;
  t.BufEnd = 0;
  t.OpenFunc(t);
  if (InOutRes() != 0)
    t.Mode = ModeClosed;
}

// 1 to 3 bytes as one byte, or as two overlapping half-words.
static void CopyBytes(const unsigned char *src, unsigned char *dest, int32_t count) {
  if (count < 2) {
    dest[0] = src[0];
    return;
  }
  HalfWord first = *reinterpret_cast<const HalfWord *>(src);
  HalfWord last = *reinterpret_cast<const HalfWord *>(src + count - 2);
  *reinterpret_cast<HalfWord *>(dest) = first;
  *reinterpret_cast<HalfWord *>(dest + count - 2) = last;
}

// A piece of the buffer's filling: up to 16 bytes, the last bytes of a line's text or line end
// before and after a full buffer, without a loop, whose varying count the branch predictor would
// miss once in every block.
static void CopyShort(const unsigned char *src, unsigned char *dest, int32_t count) {
  if (count < 4) {
    if (count > 0)
      CopyBytes(src, dest, count);
  } else if (count <= 16) {
    CopyWords(src, dest, count);
  } else {
    PlainMove(src, dest, count);
  }
}

// Fills the buffer piece by piece, handing each full buffer to the in/out slot, which empties it.
void WriteBuffer(TextRec &t, const void *bytes, int32_t count) {
  const unsigned char *src = static_cast<const unsigned char *>(bytes);
  for (;;) {
    int32_t free = t.BufSize - t.BufPos;
    int32_t piece = count > free ? free : count;
    CopyShort(src, t.BufPtr + t.BufPos, piece);
    t.BufPos += piece;
    if (piece == count)
      return;
    src += piece;
    count -= piece;
    t.InOutFunc(t);
  }
}

void WriteBlanks(TextRec &t, int32_t count) {
  int32_t free = t.BufSize - t.BufPos;
  while (count > free) {
    PlainFill(t.BufPtr + t.BufPos, free, ' ');
    t.BufPos += free;
    count -= free;
    t.InOutFunc(t);
    free = t.BufSize - t.BufPos;
  }
  PlainFill(t.BufPtr + t.BufPos, count, ' ');
  t.BufPos += count;
}

void RefuseWrite(const TextRec &t) { InOutRes() = t.Mode == ModeInput ? 105 : 103; }

void Flush(TextRec &t) {
  if (InOutRes() != 0)
    return;
  if (t.Mode != ModeOutput)
    return RefuseWrite(t);
  t.InOutFunc(t);
}

static bool IsStandardHandle(uintptr_t h) {
  return h == StdInputHandle || h == StdOutputHandle || h == StdErrorHandle;
}

void Close(TextRec &t) {
  if (InOutRes() != 0)
    return;
  if (t.Mode != ModeInput && t.Mode != ModeOutput && t.Mode != ModeAppend) {
    InOutRes() = 103;
    return;
  }
  if (t.Mode == ModeOutput)
    t.InOutFunc(t);
  if (!IsStandardHandle(t.Handle))
    t.CloseFunc(t);
  t.Mode = ModeClosed;
  t.BufPos = 0;
  t.BufEnd = 0;
}

void FileOpenFunc(TextRec &t) {
  uint32_t flags;
  switch (t.Mode) {
  case ModeInput:
    flags = OpenNoCloseCheck;
    break;
  case ModeOutput:
    flags = OpenNoCloseCheck | OpenCreate | 1;
    break;
  case ModeAppend:
    flags = OpenNoCloseCheck | OpenAppend | 1;
    break;
  default:
    InOutRes() = 102;
    return;
  }
  do_open(t, t.Name, flags);
  t.CloseFunc = FileCloseFunc;
  t.FlushFunc = nullptr;
  if (t.Mode == ModeInput) {
    t.InOutFunc = FileReadFunc;
    return;
  }
  t.InOutFunc = FileWriteFunc;
  if (InOutRes() == 0 && do_isdevice(t.Handle))
    t.FlushFunc = FileWriteFunc;
}

void FileReadFunc(TextRec &t) {
  t.BufEnd = do_read(t.Handle, t.BufPtr, t.BufSize);
  t.BufPos = 0;
}

void FileCloseFunc(TextRec &t) {
  do_close(t.Handle);
  t.Handle = UnusedHandle;
}

} // namespace rtl
