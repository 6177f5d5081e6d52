// The layout of the channel record TextRec: the offsets of its fields and its size.
#pragma once

namespace rtl {

// Each architecture gives its layout as ArchTextRecLayout (arch.h); textrec.h asserts it where the
// record is declared.
struct TextRecLayout {
  unsigned Mode, BufSize, BufPos, BufEnd, BufPtr, OpenFunc, InOutFunc, FlushFunc, CloseFunc, Name,
      LineEnd, Buffer, Size;
};

} // namespace rtl
