// Processor feature query for choosing vectorised kernels. Callers go
// through a process-wide function pointer so tests can swap in a query that
// reports no features and exercise the plain kernels.
#ifndef APM_AUDIO_PROCESSING_COMMON_CPU_FEATURES_H_
#define APM_AUDIO_PROCESSING_COMMON_CPU_FEATURES_H_

namespace webrtc {

enum CpuFeature { kCpuSse2 = 0, kCpuSse3 = 1 };

using CpuFeatureQuery = int (*)(int feature);

// Non-zero when present: 0 = SSE2 (CPUID leaf 1, EDX bit 26), 1 = SSE3
// (ECX bit 0); any other number, or a non-x86 processor, gives 0.
int CpuHasFeatureNative(int feature);

// The process-wide query: unless replaced, CpuHasFeatureNative's answers,
// or none when the environment variable TAVO_APM_SIMD is "portable" (read
// once; "sse2" keeps them), which runs the plain kernels on any machine.
int CpuHasFeature(int feature);

// Installs `query` (null restores the default one); returns the previous
// one.
CpuFeatureQuery SetCpuFeatureQuery(CpuFeatureQuery query);

}  // namespace webrtc

#endif  // APM_AUDIO_PROCESSING_COMMON_CPU_FEATURES_H_
