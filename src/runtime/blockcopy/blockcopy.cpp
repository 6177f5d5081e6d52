// Move, FillChar and CompareByte, and the one choice of the variant that every block copy goes through.
#include "blockcopy/blockcopy.h"

#include "blockcopy/copybodies.h"
#include "textrec.h"

namespace rtl {

// BlockCopyVariantCount while no variant is in use.
static BlockCopyVariant InUse = BlockCopyVariantCount;

static void UseVariant(BlockCopyVariant variant) {
  const BlockCopyOps &ops = *ArchBlockCopyOps(variant);
  BlockCopies.Move = ops.Move;
  BlockCopies.Fill = ops.Fill;
  BlockCopies.Compare = ops.Compare;
  InUse = variant;
}

// The first that runs here of: the widest vectors, with rep movsb where the processor has it fast,
// then SSE2, then words (i386 always runs words, x86-64 always SSE2).
static BlockCopyVariant ChooseBlockCopyVariant() {
  static constexpr BlockCopyVariant Preferred[] = {BlockCopyAvx2Erms, BlockCopyAvx2,
                                                   BlockCopySse2Erms, BlockCopySse2};
  for (BlockCopyVariant variant : Preferred)
    if (!ArchBlockCopyLack(variant))
      return variant;
  return BlockCopyWords;
}

// Threads that copy for the first time at the same moment choose alike and store the same slots.
BlockCopyVariant CurrentBlockCopyVariant() {
  if (InUse == BlockCopyVariantCount)
    UseVariant(ChooseBlockCopyVariant());
  return InUse;
}

// The first copy's slots: they choose, then copy through the chosen slots.
static RTL_REGS void MoveChoosing(const void *source, void *dest, size_t count) {
  CurrentBlockCopyVariant();
  BlockCopies.Move(source, dest, count);
}
static RTL_REGS void FillChoosing(void *dest, size_t count, uint8_t value) {
  CurrentBlockCopyVariant();
  BlockCopies.Fill(dest, count, value);
}
static RTL_REGS int32_t CompareChoosing(const void *a, const void *b, size_t count) {
  CurrentBlockCopyVariant();
  return BlockCopies.Compare(a, b, count);
}

BlockCopyOps BlockCopies = {MoveChoosing, FillChoosing, CompareChoosing};
size_t BlockCopyRepThreshold = 2048;

bool SetBlockCopyVariant(BlockCopyVariant variant) {
  if (BlockCopyVariantLack(variant))
    return false;
  UseVariant(variant);
  return true;
}

const unsigned char *BlockCopyVariantLack(BlockCopyVariant variant) {
  static constexpr ShortStr Unknown("no such variant");
  if (variant >= BlockCopyVariantCount)
    return Unknown.Ptr();
  return ArchBlockCopyLack(variant);
}

const unsigned char *BlockCopyVariantName(BlockCopyVariant variant) {
  static constexpr ShortStr Words("words");
  static constexpr ShortStr Sse2("sse2");
  static constexpr ShortStr Sse2Erms("sse2-erms");
  static constexpr ShortStr Avx2("avx2");
  static constexpr ShortStr Avx2Erms("avx2-erms");
  static constexpr ShortStr Unknown("unknown");
  switch (variant) {
  case BlockCopyWords:
    return Words.Ptr();
  case BlockCopySse2:
    return Sse2.Ptr();
  case BlockCopySse2Erms:
    return Sse2Erms.Ptr();
  case BlockCopyAvx2:
    return Avx2.Ptr();
  case BlockCopyAvx2Erms:
    return Avx2Erms.Ptr();
  default:
    return Unknown.Ptr();
  }
}

RTL_REGS void Move(const void *source, void *dest, intptr_t count) {
  if (count > 16)
    BlockCopies.Move(source, dest, static_cast<size_t>(count));
  else if (count > 0)
    copy::MoveUpTo16(copy::Bytes(source), copy::Bytes(dest), static_cast<size_t>(count));
}

RTL_REGS void FillChar(void *dest, intptr_t count, uint8_t value) {
  size_t n = static_cast<size_t>(count); // 0 and below wrap round: n - 1 is then the largest
  if (n - 1 < copy::ShortFillMax)
    copy::FillShort(copy::Bytes(dest), n, value);
  else if (count > 0)
    BlockCopies.Fill(dest, n, value);
}

RTL_REGS int32_t CompareByte(const void *a, const void *b, intptr_t count) {
  return count > 0 ? BlockCopies.Compare(a, b, static_cast<size_t>(count)) : 0;
}

} // namespace rtl
