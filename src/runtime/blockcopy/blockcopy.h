// Block copies: Move, FillChar and CompareByte through the variant that the processor's features choose.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "arch.h"

namespace rtl {

// Copies count bytes from source to dest; the two areas may overlap either way. A count of 0 or
// less does nothing.
RTL_REGS void Move(const void *source, void *dest, intptr_t count);
// Sets count bytes at dest to value; a count of 0 or less does nothing.
RTL_REGS void FillChar(void *dest, intptr_t count, uint8_t value);
// The first of count bytes in which a and b differ, as a[i] - b[i] (bytes unsigned); 0 when all
// agree or count is 0 or less.
RTL_REGS int32_t CompareByte(const void *a, const void *b, intptr_t count);

// The ways of copying that the runtime has; each architecture builds those it can run.
enum BlockCopyVariant : uint8_t {
  BlockCopyWords, // i386 without SSE2: rep movsd / rep stosd, bytes at the ends
  BlockCopySse2, // 16-byte loads and stores
  BlockCopySse2Erms, // the same, and rep movsb / rep stosb forward from BlockCopyRepThreshold up
  BlockCopyAvx2, // 32-byte loads and stores
  BlockCopyAvx2Erms, // the same, and rep movsb / rep stosb forward from BlockCopyRepThreshold up
  BlockCopyVariantCount
};

// One variant's operations, as slots. Counts are above 0 (Move, FillChar and the C names test it).
typedef void BlockMoveFunc(const void *source, void *dest, size_t count) RTL_REGS;
typedef void BlockFillFunc(void *dest, size_t count, uint8_t value) RTL_REGS;
typedef int32_t BlockCompareFunc(const void *a, const void *b, size_t count) RTL_REGS;
struct BlockCopyOps {
  BlockMoveFunc *Move;
  BlockFillFunc *Fill;
  BlockCompareFunc *Compare;
};

// The slots that every block copy of more than 16 bytes calls (16 or fewer every variant copies
// alike, in two pieces of one size class: the entry points do it themselves, a call less; FillChar
// fills up to 64 bytes itself on x86-64, in 16-byte stores). Until the first copy they choose
// (ChooseBlockCopyVariant) and then do their work through the chosen variant's slots, which they
// put in their place.
extern BlockCopyOps BlockCopies;
// The count from which the Erms variants copy and fill forward with rep movsb / rep stosb.
extern size_t BlockCopyRepThreshold;

// The variant in use, chosen now if no copy has chosen it yet.
BlockCopyVariant CurrentBlockCopyVariant();
// Puts variant in use instead of the chosen one, where this processor runs it; false (and nothing
// changed) where it does not. Call it before other threads copy.
bool SetBlockCopyVariant(BlockCopyVariant variant);
// Why this processor cannot run variant, as a length-prefixed text; null where it can.
const unsigned char *BlockCopyVariantLack(BlockCopyVariant variant);
// The variant's name ("words", "sse2", "sse2-erms", "avx2", "avx2-erms"), length-prefixed.
const unsigned char *BlockCopyVariantName(BlockCopyVariant variant);

// The architecture's part (arch/ARCH/blockcopy.cpp): what each variant lacks here, and each
// variant's slots (null where not built).
const unsigned char *ArchBlockCopyLack(BlockCopyVariant variant);
const BlockCopyOps *ArchBlockCopyOps(BlockCopyVariant variant);

} // namespace rtl
