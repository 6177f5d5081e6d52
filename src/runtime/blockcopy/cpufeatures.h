// The processor's features that the choice of block-copy variant reads, by CPUID and XGETBV.
#pragma once

#include <cpuid.h>
#include <stdint.h>

namespace rtl::copy {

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
  __cpuid(0, eax, ebx, ecx, edx);
  unsigned maxLeaf = eax;
  __cpuid(1, eax, ebx, ecx, edx);
  f.Sse2 = (edx & bit_SSE2) != 0;
  if ((ecx & bit_OSXSAVE) && (ecx & bit_AVX)) {
    uint32_t xcr0, xcr0High;
    asm volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    f.YmmOs = (xcr0 & 6) == 6;
  }
  if (maxLeaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    f.Avx2 = (ebx & bit_AVX2) != 0;
    f.Erms = (ebx & (1u << 9)) != 0 || (edx & (1u << 4)) != 0;
  }
  return f;
}

} // namespace rtl::copy
