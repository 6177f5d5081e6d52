// The bodies of the block copies, inlined into each architecture's variants: short counts without
// loops, and the loops of 16-byte and 32-byte vectors. Built with -fno-builtin, so that no loop here
// becomes a call of memcpy or memset.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace rtl::copy {

#define RTL_COPY_BODY inline __attribute__((always_inline))

RTL_COPY_BODY const unsigned char *Bytes(const void *p) {
  return static_cast<const unsigned char *>(p);
}
RTL_COPY_BODY unsigned char *Bytes(void *p) { return static_cast<unsigned char *>(p); }

typedef char Vec16 __attribute__((vector_size(16)));
typedef char Vec32 __attribute__((vector_size(32)));

// Loads and stores at any address: through a packed record, which both compilers read and write with
// unaligned moves.
template <class T> struct __attribute__((packed, may_alias)) Unaligned { T Value; };
template <class T> RTL_COPY_BODY T Load(const unsigned char *p) {
  return reinterpret_cast<const Unaligned<T> *>(p)->Value;
}
template <class T> RTL_COPY_BODY void Store(unsigned char *p, T value) {
  reinterpret_cast<Unaligned<T> *>(p)->Value = value;
}

// Two pieces of a type, the first and the last of the area, both loaded before either is stored:
// any count from sizeof(T) to 2 * sizeof(T), overlapping in either direction.
template <class T> RTL_COPY_BODY void MoveEnds(const unsigned char *s, unsigned char *d, size_t n) {
  T head = Load<T>(s);
  T tail = Load<T>(s + n - sizeof(T));
  Store<T>(d, head);
  Store<T>(d + n - sizeof(T), tail);
}

// 1 to 16 bytes, by size class, without a loop.
RTL_COPY_BODY void MoveUpTo16(const unsigned char *s, unsigned char *d, size_t n) {
  if (n >= 8)
    MoveEnds<uint64_t>(s, d, n);
  else if (n >= 4)
    MoveEnds<uint32_t>(s, d, n);
  else if (n >= 2)
    MoveEnds<uint16_t>(s, d, n);
  else
    d[0] = s[0];
}

// The byte repeated through a word (a double word from two words: no 64-bit multiply on i386).
template <class T> RTL_COPY_BODY T Repeated(uint8_t value) {
  if constexpr (sizeof(T) == 8) {
    uint32_t word = Repeated<uint32_t>(value);
    return (static_cast<uint64_t>(word) << 32) | word;
  } else {
    return static_cast<T>(static_cast<T>(-1) / 0xFF * value);
  }
}

template <class T> RTL_COPY_BODY void FillEnds(unsigned char *d, size_t n, T pattern) {
  Store<T>(d, pattern);
  Store<T>(d + n - sizeof(T), pattern);
}

// 1 to 16 bytes.
RTL_COPY_BODY void FillUpTo16(unsigned char *d, size_t n, uint8_t value) {
  if (n >= 8)
    FillEnds<uint64_t>(d, n, Repeated<uint64_t>(value));
  else if (n >= 4)
    FillEnds<uint32_t>(d, n, Repeated<uint32_t>(value));
  else if (n >= 2)
    FillEnds<uint16_t>(d, n, Repeated<uint16_t>(value));
  else
    d[0] = value;
}

// Compares a word at a time, then byte by byte; the first difference found is the first of all.
RTL_COPY_BODY int32_t CompareWords(const unsigned char *a, const unsigned char *b, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4)
    if (Load<uint32_t>(a + i) != Load<uint32_t>(b + i))
      break;
  for (; i < n; ++i)
    if (a[i] != b[i])
      return a[i] - b[i];
  return 0;
}

// rep movsb / rep stosb, forward (the direction flag is clear at every call).
RTL_COPY_BODY void RepMoveBytes(const unsigned char *s, unsigned char *d, size_t n) {
  asm volatile("rep movsb" : "+S"(s), "+D"(d), "+c"(n) : : "memory");
}
RTL_COPY_BODY void RepFillBytes(unsigned char *d, size_t n, uint8_t value) {
  asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(value) : "memory");
}

// The end of a 32-byte variant: the upper halves of the YMM registers cleared, so that the SSE code
// of its callers pays no transition. In assembly, before the epilogue: the compilers' own
// vzeroupper would come between the epilogue and the return (clang's; the build turns it off with
// -mno-vzeroupper), where it leaves the routine without its frame and its epilogue unrecognisable to
// an unwinder, or (the builtin) clobber the callee-saved XMM registers. No vector is live after it.
#define RTL_AVX_END() asm volatile("vzeroupper" : : : "memory")

typedef uint32_t Lanes16 __attribute__((vector_size(16)));
typedef uint32_t Lanes32 __attribute__((vector_size(32)));
template <class V> struct LanesOf;
template <> struct LanesOf<Vec16> { using Type = Lanes16; };
template <> struct LanesOf<Vec32> { using Type = Lanes32; };

// The vector bodies, for V of 16 or 32 bytes; Rep: rep movsb / rep stosb forward from the threshold.
// The byte in every lane: the repeated word in every 32-bit lane (the compilers broadcast a word
// in a register or two; a vector plus a byte, GCC builds lane by lane through the stack).
template <class V> RTL_COPY_BODY V Splat(uint8_t value) {
  uint32_t word = Repeated<uint32_t>(value);
  typename LanesOf<V>::Type lanes = {};
  lanes += word;
  return reinterpret_cast<V>(lanes);
}

// The longest fill that the entry point does itself, without a call: up to 64 bytes in 16-byte
// stores where the target's baseline has SSE2 (every x86-64 processor), up to 16 elsewhere.
#ifdef __SSE2__
inline constexpr size_t ShortFillMax = 64;
#else
inline constexpr size_t ShortFillMax = 16;
#endif

// 1 to ShortFillMax bytes: above 16, the first and the last 16 bytes, and above 32 the two next to
// them, overlapping where the count is not a multiple of 16.
RTL_COPY_BODY void FillShort(unsigned char *d, size_t n, uint8_t value) {
#ifdef __SSE2__
  if (n > 16) {
    Vec16 pattern = Splat<Vec16>(value);
    Store<Vec16>(d, pattern);
    Store<Vec16>(d + n - 16, pattern);
    if (n > 32) {
      Store<Vec16>(d + 16, pattern);
      Store<Vec16>(d + n - 32, pattern);
    }
    return;
  }
#endif
  FillUpTo16(d, n, value);
}

// More than 4 vectors: the first and the last vector loaded before anything is stored, the rest a
// vector at a time at aligned destinations, forward or backward as the overlap needs; the two ends
// stored last.
template <class V, bool Rep>
RTL_COPY_BODY void MoveLong(const unsigned char *s, unsigned char *d, size_t n, size_t threshold) {
  constexpr size_t W = sizeof(V);
  V head = Load<V>(s);
  V tail = Load<V>(s + n - W);
  if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) >= n) {
    if (Rep && n >= threshold) {
      RepMoveBytes(s, d, n); // never backward: rep movsb with the direction flag set is slow
      return;
    }
    for (size_t k = W - (reinterpret_cast<uintptr_t>(d) & (W - 1)); k < n - W; k += W)
      Store<V>(d + k, Load<V>(s + k));
  } else {
    for (size_t e = n - (reinterpret_cast<uintptr_t>(d + n) & (W - 1)); e > W;) {
      e -= W;
      Store<V>(d + e, Load<V>(s + e));
    }
  }
  Store<V>(d, head);
  Store<V>(d + n - W, tail);
}

// 2 to 4 vectors' worth: two from each end, all four loaded before any is stored.
template <class V> RTL_COPY_BODY void MoveFour(const unsigned char *s, unsigned char *d, size_t n) {
  constexpr size_t W = sizeof(V);
  V a = Load<V>(s);
  V b = Load<V>(s + W);
  V c = Load<V>(s + n - 2 * W);
  V e = Load<V>(s + n - W);
  Store<V>(d, a);
  Store<V>(d + W, b);
  Store<V>(d + n - 2 * W, c);
  Store<V>(d + n - W, e);
}

// The two areas do not overlap.
RTL_COPY_BODY bool Apart(const unsigned char *s, const unsigned char *d, size_t n) {
  uintptr_t from = reinterpret_cast<uintptr_t>(s), to = reinterpret_cast<uintptr_t>(d);
  return to - from >= n && from - to >= n;
}

template <class V, bool Rep>
RTL_COPY_BODY void MoveVectors(const unsigned char *s, unsigned char *d, size_t n,
                               size_t threshold) {
  constexpr size_t W = sizeof(V);
  if (n <= 16) {
    MoveUpTo16(s, d, n);
  } else if (n <= 32) {
    MoveEnds<Vec16>(s, d, n);
  } else if (W == 32 && n <= 64) {
    MoveEnds<V>(s, d, n);
  } else if (n <= 4 * W) {
    MoveFour<V>(s, d, n);
  } else if (n <= 8 * W && Apart(s, d, n)) {
    MoveFour<V>(s, d, 4 * W);
    MoveFour<V>(s + n - 4 * W, d + n - 4 * W, 4 * W);
  } else {
    MoveLong<V, Rep>(s, d, n, threshold);
  }
}

template <class V, bool Rep>
RTL_COPY_BODY void FillVectors(unsigned char *d, size_t n, uint8_t value, size_t threshold) {
  constexpr size_t W = sizeof(V);
  if (n <= 16) {
    FillUpTo16(d, n, value);
  } else if (n <= 32) {
    FillEnds<Vec16>(d, n, Splat<Vec16>(value));
  } else if (n <= 2 * W) {
    FillEnds<V>(d, n, Splat<V>(value));
  } else if (n <= 8 * W) {
    V pattern = Splat<V>(value);
    Store<V>(d, pattern);
    Store<V>(d + W, pattern);
    Store<V>(d + n - 2 * W, pattern);
    Store<V>(d + n - W, pattern);
    if (n > 4 * W) {
      Store<V>(d + 2 * W, pattern);
      Store<V>(d + 3 * W, pattern);
      Store<V>(d + n - 4 * W, pattern);
      Store<V>(d + n - 3 * W, pattern);
    }
  } else if (Rep && n >= threshold) {
    RepFillBytes(d, n, value);
  } else {
    V pattern = Splat<V>(value);
    Store<V>(d, pattern);
    for (size_t k = W - (reinterpret_cast<uintptr_t>(d) & (W - 1)); k < n - W; k += W)
      Store<V>(d + k, pattern);
    Store<V>(d + n - W, pattern);
  }
}

// The offset of the first byte in which the vectors at a and b differ, sizeof(V) where none does:
// the lanes of the comparison as 32-bit words (no pmovmskb, whose builtins need a target that only
// the variants' own routines have).
template <class V>
RTL_COPY_BODY size_t FirstDifference(const unsigned char *a, const unsigned char *b) {
  V differ = Load<V>(a) != Load<V>(b);
  auto lanes = reinterpret_cast<typename LanesOf<V>::Type>(differ);
  uint32_t any = 0;
  for (size_t j = 0; j < sizeof(V) / 4; ++j)
    any |= lanes[j];
  if (any == 0)
    return sizeof(V);
  size_t j = 0;
  while (lanes[j] == 0)
    ++j;
  return j * 4 + static_cast<size_t>(__builtin_ctz(lanes[j])) / 8;
}

// A vector at a time; the last vector of the area overlaps the one before it, whose bytes agree, so
// its first difference is the first of all.
template <class V>
RTL_COPY_BODY int32_t CompareVectors(const unsigned char *a, const unsigned char *b, size_t n) {
  constexpr size_t W = sizeof(V);
  if (n < W)
    return CompareWords(a, b, n);
  for (size_t i = 0;; i += W) {
    if (i + W > n)
      i = n - W;
    size_t at = FirstDifference<V>(a + i, b + i);
    if (at < W)
      return a[i + at] - b[i + at];
    if (i + W == n)
      return 0;
  }
}

} // namespace rtl::copy
