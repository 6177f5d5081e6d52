// The x86-64 block copies: the vector variants and the choice (every x86-64 processor has SSE2).
#include "blockcopy/blockcopy.h"
#include "blockcopy/copybodies.h"
#include "blockcopy/cpufeatures.h"
#include "textrec.h"

namespace rtl {

using namespace copy;

// The vector variants: the bodies of copybodies.h at 16 and 32 bytes, with and without rep movsb.
#define RTL_SSE2 static
#define RTL_AVX2 __attribute__((target("avx2"))) static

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

static constexpr BlockCopyOps Variants[BlockCopyVariantCount] = {
    {nullptr, nullptr, nullptr},
    {MoveSse2, FillSse2, CompareSse2},
    {MoveSse2Erms, FillSse2Erms, CompareSse2},
    {MoveAvx2, FillAvx2, CompareAvx2},
    {MoveAvx2Erms, FillAvx2Erms, CompareAvx2}};

const BlockCopyOps *ArchBlockCopyOps(BlockCopyVariant variant) { return &Variants[variant]; }

// The words variant is the i386 one for processors without SSE2, which x86-64 always has.
const unsigned char *ArchBlockCopyLack(BlockCopyVariant variant) {
  static constexpr ShortStr NotBuilt("not built for x86-64, where every processor has SSE2");
  static constexpr ShortStr NoAvx2("the processor has no AVX2");
  static constexpr ShortStr NoYmmState("the OS does not keep the YMM state");
  static constexpr ShortStr NoErms("the processor has neither ERMS nor FSRM");
  CpuFeatures f = ReadCpuFeatures(true);
  bool erms = variant == BlockCopySse2Erms || variant == BlockCopyAvx2Erms;
  bool avx2 = variant == BlockCopyAvx2 || variant == BlockCopyAvx2Erms;
  if (variant == BlockCopyWords)
    return NotBuilt.Ptr();
  if (avx2 && !f.Avx2)
    return NoAvx2.Ptr();
  if (avx2 && !f.YmmOs)
    return NoYmmState.Ptr();
  if (erms && !f.Erms)
    return NoErms.Ptr();
  return nullptr;
}

// The first that runs here of: the widest vectors, with rep movsb where the processor has it fast.
BlockCopyVariant ChooseBlockCopyVariant() {
  static constexpr BlockCopyVariant Preferred[] = {BlockCopyAvx2Erms, BlockCopyAvx2,
                                                   BlockCopySse2Erms, BlockCopySse2};
  for (BlockCopyVariant variant : Preferred)
    if (!ArchBlockCopyLack(variant))
      return variant;
  return BlockCopySse2;
}

} // namespace rtl
