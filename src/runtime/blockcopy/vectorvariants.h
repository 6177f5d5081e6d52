// The vector variants of both architectures: the bodies of copybodies.h at 16 and 32 bytes, with and
// without rep movsb, and what the processor or OS lacks for one beyond SSE2.
#pragma once

#include "blockcopy/blockcopy.h"
#include "blockcopy/copybodies.h"
#include "blockcopy/cpufeatures.h"
#include "textrec.h"

namespace rtl::copy {

// SSE2 is in the default target on x86-64; on i386 only these routines are built for it. Each
// architecture's file takes the routines into its table of variants.
#ifdef __SSE2__
#define RTL_SSE2 __attribute__((unused)) static RTL_REGS
#else
#define RTL_SSE2 __attribute__((target("sse2"), unused)) static RTL_REGS
#endif
#define RTL_AVX2 __attribute__((target("avx2"), unused)) static RTL_REGS

RTL_SSE2 void MoveSse2(const void *s, void *d, size_t n) {
  MoveVectors<Vec16, false>(Bytes(s), Bytes(d), n, 0);
}
RTL_SSE2 void MoveSse2Erms(const void *s, void *d, size_t n) {
  MoveVectors<Vec16, true>(Bytes(s), Bytes(d), n, BlockCopyRepThreshold);
}
RTL_AVX2 void MoveAvx2(const void *s, void *d, size_t n) {
  MoveVectors<Vec32, false>(Bytes(s), Bytes(d), n, 0);
  RTL_AVX_END();
}
RTL_AVX2 void MoveAvx2Erms(const void *s, void *d, size_t n) {
  MoveVectors<Vec32, true>(Bytes(s), Bytes(d), n, BlockCopyRepThreshold);
  RTL_AVX_END();
}
RTL_SSE2 void FillSse2(void *d, size_t n, uint8_t value) {
  FillVectors<Vec16, false>(Bytes(d), n, value, 0);
}
RTL_SSE2 void FillSse2Erms(void *d, size_t n, uint8_t value) {
  FillVectors<Vec16, true>(Bytes(d), n, value, BlockCopyRepThreshold);
}
RTL_AVX2 void FillAvx2(void *d, size_t n, uint8_t value) {
  FillVectors<Vec32, false>(Bytes(d), n, value, 0);
  RTL_AVX_END();
}
RTL_AVX2 void FillAvx2Erms(void *d, size_t n, uint8_t value) {
  FillVectors<Vec32, true>(Bytes(d), n, value, BlockCopyRepThreshold);
  RTL_AVX_END();
}
RTL_SSE2 int32_t CompareSse2(const void *a, const void *b, size_t n) {
  return CompareVectors<Vec16>(Bytes(a), Bytes(b), n);
}
RTL_AVX2 int32_t CompareAvx2(const void *a, const void *b, size_t n) {
  int32_t result = CompareVectors<Vec32>(Bytes(a), Bytes(b), n);
  RTL_AVX_END();
  return result;
}

#undef RTL_SSE2
#undef RTL_AVX2

// What a vector variant needs beyond SSE2 and its state: AVX2 with the OS keeping the YMM state,
// ERMS or FSRM for rep movsb. Null where the processor has it all.
inline const unsigned char *VectorVariantLack(BlockCopyVariant variant, const CpuFeatures &f) {
  static constexpr ShortStr NoAvx2("the processor has no AVX2");
  static constexpr ShortStr NoYmmState("the OS does not keep the YMM state");
  static constexpr ShortStr NoErms("the processor has neither ERMS nor FSRM");
  bool erms = variant == BlockCopySse2Erms || variant == BlockCopyAvx2Erms;
  bool avx2 = variant == BlockCopyAvx2 || variant == BlockCopyAvx2Erms;
  if (avx2 && !f.Avx2)
    return NoAvx2.Ptr();
  if (avx2 && !f.YmmOs)
    return NoYmmState.Ptr();
  if (erms && !f.Erms)
    return NoErms.Ptr();
  return nullptr;
}

} // namespace rtl::copy
