// The core's own copy and fill, for the channels and the report: plain word loops that take no part
// in the choice of block-copy variant, so that a program that copies nothing itself (the writer)
// links none of that. Built with -fno-builtin: no loop here becomes a call of memmove or memset.
#include "textrec.h"

namespace rtl {

// Forward a word at a time, then the last bytes; backward byte by byte where the areas overlap so.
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

} // namespace rtl
