// The x86-64 block copies: the vector variants and the choice (every x86-64 processor has SSE2).
#include "blockcopy/blockcopy.h"
#include "blockcopy/copybodies.h"
#include "blockcopy/cpufeatures.h"
#include "blockcopy/vectorvariants.h"
#include "textrec.h"

namespace rtl {

using namespace copy;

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
  CpuFeatures f = ReadCpuFeatures(true);
  if (variant == BlockCopyWords)
    return NotBuilt.Ptr();
  return VectorVariantLack(variant, f);
}

} // namespace rtl
