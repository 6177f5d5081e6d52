// Frames sized at the allocation encodings' edges, as the compilers lay them out; linked only.
//
// A frame holds its locals, the 32 bytes of a call's home area and padding to 16 bytes; a routine
// that also saves RBX (the empty asm takes it) allocates 8 bytes more or less. With RBP alone:
// Plain96 allocates 128 (GCC: add $-128,%rsp), Plain4064 4096, Plain524256 524288. With RBX:
// Saved80 120, Saved96 136, Saved4048 4088, Saved4064 4104, Saved524240 524280, Saved524256 524296.
// Over a page the stack probe sizes the allocation; clang gives Leaf8 its 8 bytes by a push.
#include <windows.h>

extern "C" __attribute__((noinline)) void Use(volatile char *p) { p[0] = 1; }

#define PLAIN(n)                                                                                   \
  extern "C" __attribute__((noinline)) int Plain##n() {                                            \
    volatile char b[n];                                                                            \
    Use(b);                                                                                        \
    return b[1];                                                                                   \
  }
#define SAVED(n)                                                                                   \
  extern "C" __attribute__((noinline)) int Saved##n() {                                            \
    volatile char b[n];                                                                            \
    asm volatile("" ::: "rbx");                                                                    \
    Use(b);                                                                                        \
    return b[1];                                                                                   \
  }

extern "C" __attribute__((noinline)) int Leaf8(int x) {
  volatile int y = x;
  asm volatile("" ::: "rbx");
  return y;
}

SAVED(80)
PLAIN(96)
SAVED(96)
SAVED(4048)
PLAIN(4064)
SAVED(4064)
SAVED(524240)
PLAIN(524256)
SAVED(524256)
PLAIN(1048576)

extern "C" void mainCRTStartup() {
  int r = Leaf8(int(GetTickCount() & 7)) + Saved80() + Plain96() + Saved96() + Saved4048() +
          Plain4064() + Saved4064() + Saved524240() + Plain524256() + Saved524256() +
          Plain1048576();
  ExitProcess(UINT(r) & 0);
}
