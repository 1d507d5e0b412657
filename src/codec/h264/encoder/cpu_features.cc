/*
 * Builds a word of processor features from CPUID and XGETBV, then can narrow it to a named level.
 * Detection runs first on the real hardware, and the level read from the environment only removes
 * bits from its result. Two tables drive the levels: one says which features a level may keep, the
 * other which ones it cannot do without.
 */
#include "codec/h264/encoder/cpu_features.h"

#include <cpuid.h>

#include <cstdlib>
#include <cstring>

namespace WelsCommon {
inline namespace TAVO_WELS_ABI {

namespace {

// The bits a level can remove. A flag outside this set, such as CMOV or a cache line size,
// survives even the portable level, so a new SIMD flag has to be added here to be masked.
constexpr uint32_t kSimdBits =
    WELS_CPU_MMX | WELS_CPU_MMXEXT | WELS_CPU_SSE | WELS_CPU_SSE2 |
    WELS_CPU_SSE3 | WELS_CPU_SSE41 | WELS_CPU_3DNOW | WELS_CPU_3DNOWEXT |
    WELS_CPU_SSSE3 | WELS_CPU_SSE42 | WELS_CPU_AVX | WELS_CPU_MOVBE |
    WELS_CPU_AES | WELS_CPU_FMA | WELS_CPU_AVX2;

// Everything each level may keep.
uint32_t LevelBits(CpuLevel level) {
  const uint32_t sse2 =
      WELS_CPU_MMX | WELS_CPU_MMXEXT | WELS_CPU_SSE | WELS_CPU_SSE2;
  // The sets are cumulative, each adding to the one below. SSE4.2, AVX, FMA and the 3DNow bits
  // pass only at the AVX2 level.
  const uint32_t ssse3 = sse2 | WELS_CPU_SSE3 | WELS_CPU_SSSE3;
  const uint32_t sse41 = ssse3 | WELS_CPU_SSE41;
  switch (level) {
    case CpuLevel::kPortable:
      return 0;
    case CpuLevel::kSse2:
      return sse2;
    case CpuLevel::kSsse3:
      return ssse3;
    case CpuLevel::kSse41:
      return sse41;
    case CpuLevel::kAvx2:
      return kSimdBits;
  }
  return 0;
}

// The features a level binds kernels for.
uint32_t LevelNeeds(CpuLevel level) {
  switch (level) {
    case CpuLevel::kPortable:
      return 0;
    case CpuLevel::kSse2:
      return WELS_CPU_SSE2;
    case CpuLevel::kSsse3:
      return WELS_CPU_SSE2 | WELS_CPU_SSSE3;
    case CpuLevel::kSse41:
      return WELS_CPU_SSE2 | WELS_CPU_SSSE3 | WELS_CPU_SSE41;
    case CpuLevel::kAvx2:
      // Narrower than what the level may keep: a processor without FMA or MOVBE still qualifies.
      return WELS_CPU_SSE2 | WELS_CPU_SSSE3 | WELS_CPU_SSE41 | WELS_CPU_AVX |
             WELS_CPU_AVX2;
  }
  return 0;
}

}  // namespace

const char* CpuLevelName(CpuLevel level) {
  switch (level) {
    case CpuLevel::kPortable:
      return "portable";
    case CpuLevel::kSse2:
      return "sse2";
    case CpuLevel::kSsse3:
      return "ssse3";
    case CpuLevel::kSse41:
      return "sse41";
    case CpuLevel::kAvx2:
      return "avx2";
  }
  return "?";
}

// The match is exact and case-sensitive, and `level` is written only on success.
bool WelsParseCpuLevel(const char* name, CpuLevel* level) {
  if (name == nullptr)
    return false;
  for (CpuLevel l : kAllCpuLevels) {
    if (std::strcmp(name, CpuLevelName(l)) == 0) {
      *level = l;
      return true;
    }
  }
  return false;
}

uint32_t WelsCpuFeatureDetectRaw() {
  unsigned a, b, c, d;
  // Leaf 0 returns the highest basic leaf in eax, needed below before leaf 7 is asked for.
  if (!__get_cpuid(0, &a, &b, &c, &d))
    return 0;
  const unsigned max_leaf = a;
  uint32_t flags = 0;
  __cpuid(1, a, b, c, d);
  if (d & (1u << 0))
    flags |= WELS_CPU_FPU;
  if (d & (1u << 15))
    flags |= WELS_CPU_CMOV;
  if (d & (1u << 23))
    flags |= WELS_CPU_MMX;
  if (d & (1u << 25))
    flags |= WELS_CPU_SSE | WELS_CPU_MMXEXT;  // SSE carries the MMX additions
  if (d & (1u << 26))
    flags |= WELS_CPU_SSE2;
  if (d & (1u << 28))
    flags |= WELS_CPU_HTT;
  if (c & (1u << 0))
    flags |= WELS_CPU_SSE3;
  if (c & (1u << 9))
    flags |= WELS_CPU_SSSE3;
  if (c & (1u << 19))
    flags |= WELS_CPU_SSE41;
  if (c & (1u << 20))
    flags |= WELS_CPU_SSE42;
  if (c & (1u << 22))
    flags |= WELS_CPU_MOVBE;
  if (c & (1u << 25))
    flags |= WELS_CPU_AES;
  // AVX registers are usable only when the system saves their state on a
  // context switch: OSXSAVE set and XCR0 holding both XMM and YMM.
  bool os_avx = false;
  // Bit 27 is OSXSAVE and bit 28 AVX. The test must come first, since xgetbv raises an
  // invalid-opcode fault when the system has not enabled it.
  if ((c & (1u << 27)) && (c & (1u << 28))) {
    uint32_t xcr0_lo, xcr0_hi;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    // Bit 1 is the XMM state and bit 2 the YMM state: 7 passes, 3 does not.
    os_avx = (xcr0_lo & 6) == 6;
  }
  if (os_avx) {
    flags |= WELS_CPU_AVX;
    if (c & (1u << 12))
      flags |= WELS_CPU_FMA;
    if (max_leaf >= 7) {
      // Separate variables keep leaf 1's ebx intact for the cache line size below.
      unsigned a7, b7, c7, d7;
      __cpuid_count(7, 0, a7, b7, c7, d7);
      if (b7 & (1u << 5))
        flags |= WELS_CPU_AVX2;
    }
  }
  // clflush line size, in 8-byte units.
  const unsigned line = ((b >> 8) & 0xff) * 8;
  if (line == 16)
    flags |= WELS_CPU_CACHELINE_16;
  else if (line == 32)
    flags |= WELS_CPU_CACHELINE_32;
  else if (line == 64)
    flags |= WELS_CPU_CACHELINE_64;
  else if (line == 128)
    flags |= WELS_CPU_CACHELINE_128;
  // Leaf 0x80000000 reports the highest extended leaf, so the next one is read only if it exists.
  if (__get_cpuid(0x80000000, &a, &b, &c, &d) && a >= 0x80000001) {
    __cpuid(0x80000001, a, b, c, d);
    if (d & (1u << 22))
      flags |= WELS_CPU_MMXEXT;
    if (d & (1u << 31))
      flags |= WELS_CPU_3DNOW;
    if (d & (1u << 30))
      flags |= WELS_CPU_3DNOWEXT;
  }
  return flags;
}

uint32_t WelsCpuFlagsAtLevel(uint32_t flags, CpuLevel level) {
  // Both halves are masked by `flags`, so a level never adds a feature the processor lacks.
  return (flags & ~kSimdBits) | (flags & LevelBits(level));
}

bool WelsCpuHasLevel(uint32_t flags, CpuLevel level) {
  // The portable level needs nothing, so it holds for any flags, even 0.
  return (flags & LevelNeeds(level)) == LevelNeeds(level);
}

uint32_t WelsCPUFeatureDetect() {
  const uint32_t flags = WelsCpuFeatureDetectRaw();
  CpuLevel level;
  // An unset variable arrives as null and, like an unknown name, leaves the raw word in force.
  if (WelsParseCpuLevel(std::getenv("TAVO_H264_CPU_LEVEL"), &level))
    return WelsCpuFlagsAtLevel(flags, level);
  return flags;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsCommon
