// The compiler's own expansion of a copy or fill of a constant size: __builtin_memmove and
// __builtin_memset, which it expands inline where it judges that faster and otherwise calls
// memmove and memset (the runtime's).
#include "inlinecopy.h"

namespace {

template <size_t N>
void Copies(bool fill, const unsigned char *s, unsigned char *d, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (fill)
      __builtin_memset(d, static_cast<int>(i), N);
    else
      __builtin_memmove(d, s, N);
    asm volatile("" : : "r"(d) : "memory"); // each copy made, none merged away
  }
}

} // namespace

void InlineCopies(bool fill, size_t size, const unsigned char *s, unsigned char *d,
                  uint32_t count) {
  switch (size) {
  case 8:
    return Copies<8>(fill, s, d, count);
  case 64:
    return Copies<64>(fill, s, d, count);
  case 256:
    return Copies<256>(fill, s, d, count);
  case 4096:
    return Copies<4096>(fill, s, d, count);
  case 65536:
    return Copies<65536>(fill, s, d, count);
  default:
    return Copies<1048576>(fill, s, d, count);
  }
}
