#include "apm/audio_processing/common/cpu_features.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

using webrtc::CpuFeatureQuery;
using webrtc::CpuHasFeature;
using webrtc::CpuHasFeatureNative;
using webrtc::kCpuSse2;
using webrtc::kCpuSse3;
using webrtc::SetCpuFeatureQuery;

namespace {

// The native answers, none with TAVO_APM_SIMD=portable (sse2, or unset,
// keeps them) so that one machine can run the plain kernels everywhere;
// read once.
int CpuHasFeatureDefault(int feature) {
  static const bool portable = [] {
    const char* level = std::getenv("TAVO_APM_SIMD");
    return level != nullptr && std::strcmp(level, "portable") == 0;
  }();
  return portable ? 0 : CpuHasFeatureNative(feature);
}

std::atomic<CpuFeatureQuery> g_query{&CpuHasFeatureDefault};

}  // namespace

namespace webrtc {

int CpuHasFeatureNative(int feature) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
    return 0;
  if (feature == kCpuSse2)
    return (edx >> 26) & 1u;
  if (feature == kCpuSse3)
    return ecx & 1u;
#else
  (void)feature;
#endif
  return 0;
}

int CpuHasFeature(int feature) {
  return g_query.load()(feature);
}

CpuFeatureQuery SetCpuFeatureQuery(CpuFeatureQuery query) {
  return g_query.exchange(query != nullptr ? query : &CpuHasFeatureDefault);
}

}  // namespace webrtc
