// memcpy, memmove and memset for programs without a C runtime; the compiler emits calls to them.
#include <stddef.h>
#include <stdint.h>

// A 32-bit word that may sit at any address and alias any object.
typedef uint32_t __attribute__((may_alias, aligned(1))) Word;

extern "C" {

// Copies forward a word at a time, then the tail; backward byte by byte when the areas overlap so.
void *memmove(void *dest, const void *src, size_t n) {
  unsigned char *d = static_cast<unsigned char *>(dest);
  const unsigned char *s = static_cast<const unsigned char *>(src);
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
  return dest;
}

void *memcpy(void *dest, const void *src, size_t n) { return memmove(dest, src, n); }

void *memset(void *dest, int value, size_t n) {
  unsigned char *d = static_cast<unsigned char *>(dest);
  for (size_t i = 0; i < n; ++i)
    d[i] = static_cast<unsigned char>(value);
  return dest;
}
}
