// Benchmark baseline: the bare copy of the writer's 15-byte line into a 256-byte buffer, in a loop.
#include "barecopy.h"

namespace {

unsigned char g_sink[256];
const char kLine[] = "Hello, world!\r\n";

} // namespace

// The same 15 bytes copied into a 256-byte buffer, emptied when full.
void BareLoop(int lines) {
  int pos = 0;
  for (int i = 0; i < lines; ++i) {
    if (pos + 15 > 256)
      pos = 0;
    __builtin_memcpy(g_sink + pos, kLine, 15);
    pos += 15;
    asm volatile("" ::"r"(g_sink) : "memory");
  }
}
