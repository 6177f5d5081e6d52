// memcpy, memmove and memset for programs without a C runtime; the compiler emits calls to them.
#include <stddef.h>

extern "C" {

void *memmove(void *dest, const void *src, size_t n) {
  unsigned char *d = static_cast<unsigned char *>(dest);
  const unsigned char *s = static_cast<const unsigned char *>(src);
  if (d < s)
    for (size_t i = 0; i < n; ++i)
      d[i] = s[i];
  else
    for (size_t i = n; i > 0; --i)
      d[i - 1] = s[i - 1];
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
