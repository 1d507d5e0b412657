// The processor's feature word, in the bits the kernel binding reads, and
// the level mask that lets one machine run every binding: the environment
// variable TAVO_H264_CPU_LEVEL (portable, sse2, ssse3, sse41, avx2) drops
// every feature above the level named.
#ifndef CODEC_H264_ENCODER_CPU_FEATURES_H_
#define CODEC_H264_ENCODER_CPU_FEATURES_H_

#include <cstdint>

#include "codec/h264/encoder/wels_namespace.h"

namespace WelsCommon {
inline namespace TAVO_WELS_ABI {

enum : uint32_t {
  WELS_CPU_MMX = 0x1,
  WELS_CPU_MMXEXT = 0x2,
  WELS_CPU_SSE = 0x4,
  WELS_CPU_SSE2 = 0x8,
  WELS_CPU_SSE3 = 0x10,
  WELS_CPU_SSE41 = 0x20,
  WELS_CPU_3DNOW = 0x40,
  WELS_CPU_3DNOWEXT = 0x80,
  WELS_CPU_ALTIVEC = 0x100,
  WELS_CPU_SSSE3 = 0x200,
  WELS_CPU_SSE42 = 0x400,
  WELS_CPU_AVX = 0x800,
  WELS_CPU_FPU = 0x1000,
  WELS_CPU_HTT = 0x2000,
  WELS_CPU_CMOV = 0x4000,
  WELS_CPU_MOVBE = 0x8000,
  WELS_CPU_AES = 0x10000,
  WELS_CPU_FMA = 0x20000,
  WELS_CPU_AVX2 = 0x40000,
  WELS_CPU_CACHELINE_16 = 0x10000000,
  WELS_CPU_CACHELINE_32 = 0x20000000,
  WELS_CPU_CACHELINE_64 = 0x40000000,
  WELS_CPU_CACHELINE_128 = 0x80000000,
};

// The binding levels, lowest first.
enum class CpuLevel { kPortable, kSse2, kSsse3, kSse41, kAvx2 };
inline constexpr CpuLevel kAllCpuLevels[] = {CpuLevel::kPortable,
                                             CpuLevel::kSse2, CpuLevel::kSsse3,
                                             CpuLevel::kSse41, CpuLevel::kAvx2};
const char* CpuLevelName(CpuLevel level);

// What the processor and the operating system offer: AVX, FMA and AVX2
// only when the system saves the YMM state (xgetbv). No level mask.
uint32_t WelsCpuFeatureDetectRaw();

// The raw word under TAVO_H264_CPU_LEVEL when it is set and valid.
uint32_t WelsCPUFeatureDetect();

// `flags` without the features above `level`; the non-SIMD bits stay.
uint32_t WelsCpuFlagsAtLevel(uint32_t flags, CpuLevel level);
// Whether the processor described by `flags` has everything `level` binds.
bool WelsCpuHasLevel(uint32_t flags, CpuLevel level);
// Parses a level name; false for an unknown one.
bool WelsParseCpuLevel(const char* name, CpuLevel* level);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsCommon

#endif  // CODEC_H264_ENCODER_CPU_FEATURES_H_
