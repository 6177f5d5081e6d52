// The processor's features that the choice of block-copy variant reads, by CPUID and XGETBV.
#pragma once

#include <cpuid.h> // the bit_* names
#include <stdint.h>

namespace rtl::copy {

// CPUID of leaf and subleaf into eax, ebx, ecx, edx. Not <cpuid.h>'s __cpuid: clang's swaps RBX
// with another register around the instruction, a change of a saved register in the body that the
// unwind information cannot describe; here the compiler saves RBX in the prologue.
inline void Cpuid(uint32_t leaf, uint32_t subleaf, unsigned &eax, unsigned &ebx, unsigned &ecx,
                  unsigned &edx) {
  asm volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(leaf), "c"(subleaf));
}

struct CpuFeatures {
  bool Sse2; // CPUID 1, EDX bit 26
  bool Avx2; // CPUID 7, EBX bit 5
  bool YmmOs; // CPUID 1: OSXSAVE and AVX, and XGETBV 0: the OS keeps the XMM and YMM state
  bool Erms; // CPUID 7: enhanced rep movsb / stosb (EBX bit 9) or fast short rep movsb (EDX bit 4)
};

// hasCpuid: whether the processor has CPUID at all (i386 tests the ID flag).
inline CpuFeatures ReadCpuFeatures(bool hasCpuid) {
  CpuFeatures f{};
  if (!hasCpuid)
    return f;
  unsigned eax, ebx, ecx, edx;
  Cpuid(0, 0, eax, ebx, ecx, edx);
  unsigned maxLeaf = eax;
  Cpuid(1, 0, eax, ebx, ecx, edx);
  f.Sse2 = (edx & bit_SSE2) != 0;
  if ((ecx & bit_OSXSAVE) && (ecx & bit_AVX)) {
    uint32_t xcr0, xcr0High;
    asm volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    f.YmmOs = (xcr0 & 6) == 6;
  }
  if (maxLeaf >= 7) {
    Cpuid(7, 0, eax, ebx, ecx, edx);
    f.Avx2 = (ebx & bit_AVX2) != 0;
    f.Erms = (ebx & (1u << 9)) != 0 || (edx & (1u << 4)) != 0;
  }
  return f;
}

} // namespace rtl::copy
