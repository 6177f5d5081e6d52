// The i386 block copies: rep movsd where there is no SSE2, the vector variants, and the choice.
#include "blockcopy/blockcopy.h"
#include "blockcopy/copybodies.h"
#include "blockcopy/cpufeatures.h"
#include "blockcopy/vectorvariants.h"
#include "fpuexcept.h"
#include "textrec.h"

namespace rtl {

using namespace copy;

// Forward: bytes up to an aligned destination, rep movsd, the last bytes; backward: the same from
// the end down, a word at a time, as rep movsd would only with the direction flag set (which a fault
// inside would leave set for the report).
static RTL_REGS void MoveWords(const void *source, void *dest, size_t n) {
  const unsigned char *s = Bytes(source);
  unsigned char *d = Bytes(dest);
  if (n <= 16)
    return MoveUpTo16(s, d, n);
  if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) >= n) {
    for (; reinterpret_cast<uintptr_t>(d) & 3; --n)
      *d++ = *s++;
    size_t words = n / 4;
    asm volatile("rep movsl" : "+S"(s), "+D"(d), "+c"(words) : : "memory");
    for (n &= 3; n > 0; --n)
      *d++ = *s++;
  } else {
    for (; reinterpret_cast<uintptr_t>(d + n) & 3; --n)
      d[n - 1] = s[n - 1];
    for (; n >= 4; n -= 4)
      Store<uint32_t>(d + n - 4, Load<uint32_t>(s + n - 4));
    for (; n > 0; --n)
      d[n - 1] = s[n - 1];
  }
}

// The ends as two unaligned words, the aligned words between them by rep stosd.
static RTL_REGS void FillWords(void *dest, size_t n, uint8_t value) {
  unsigned char *d = Bytes(dest);
  if (n <= 16)
    return FillUpTo16(d, n, value);
  uint32_t pattern = Repeated<uint32_t>(value);
  FillEnds<uint32_t>(d, n, pattern);
  size_t skip = -reinterpret_cast<uintptr_t>(d) & 3;
  unsigned char *at = d + skip;
  size_t words = (n - skip) / 4;
  asm volatile("rep stosl" : "+D"(at), "+c"(words) : "a"(pattern) : "memory");
}

static RTL_REGS int32_t CompareWordsFunc(const void *a, const void *b, size_t n) {
  return CompareWords(Bytes(a), Bytes(b), n);
}

static constexpr BlockCopyOps Variants[BlockCopyVariantCount] = {
    {MoveWords, FillWords, CompareWordsFunc},
    {MoveSse2, FillSse2, CompareSse2},
    {MoveSse2Erms, FillSse2Erms, CompareSse2},
    {MoveAvx2, FillAvx2, CompareAvx2},
    {MoveAvx2Erms, FillAvx2Erms, CompareAvx2}};

const BlockCopyOps *ArchBlockCopyOps(BlockCopyVariant variant) { return &Variants[variant]; }

// SSE2 needs the OS to keep the XMM state too, which the start-up's probe found (has_sse_support).
const unsigned char *ArchBlockCopyLack(BlockCopyVariant variant) {
  static constexpr ShortStr NoSse2("the processor has no SSE2");
  static constexpr ShortStr NoSseState("the OS does not keep the SSE state");
  CpuFeatures f = ReadCpuFeatures(CPUID_Support());
  if (variant != BlockCopyWords && !f.Sse2)
    return NoSse2.Ptr();
  if (variant != BlockCopyWords && !has_sse_support)
    return NoSseState.Ptr();
  return VectorVariantLack(variant, f);
}

} // namespace rtl
