// Per-bin kernels of the echo canceller core and its 256-point real FFT.
//
// Spectra have 129 bins, stored as two rows (real row, then imaginary row).
// The far-end spectrum store and the filter weights hold up to 42 partitions
// of 129 bins per row: element [row][p * 129 + k].
//
// The core reaches the kernels through one table of ten routines. The table
// is filled once per process with the plain forms and replaced as a whole
// by the SSE2 forms when the processor query reports SSE2; both compute the
// same quantities up to float rounding.
#ifndef APM_AUDIO_PROCESSING_AEC_AEC_CORE_KERNELS_H_
#define APM_AUDIO_PROCESSING_AEC_AEC_CORE_KERNELS_H_

#include <stdint.h>

namespace webrtc {

constexpr int kAecBlockLen = 128;  // samples per block (one partition)
constexpr int kAecFftLen = 256;    // two blocks
constexpr int kAecBins = 129;      // kAecFftLen / 2 + 1
constexpr int kAecMaxPartitions = 42;
constexpr int kAecStoreLen = kAecMaxPartitions * kAecBins;

// 256-point real FFT in the packed layout of Ooura's real DFT: element 0 =
// bin 0, element 1 = bin 128, then for k = 1..127 element 2k = sum x[j]
// cos(2 pi j k / 256) and element 2k + 1 = sum x[j] sin(2 pi j k / 256)
// (imaginary parts carry the opposite sign of the usual DFT). The inverse
// is unscaled: forward then inverse gives 128 x.
struct AecFft {
  uint8_t use_sse2;  // vectorised butterflies (same operations per lane)
  uint64_t work[2];  // sizes the tables were built for
  float table[128];  // twiddles and cosines for 256 points
};

// The other name the vector-kernel code uses for the same transform.
using RealFft128 = AecFft;

// Smoothed spectra of the coherence suppressor, per bin.
struct AecCoherenceState {
  float sde[kAecBins][2];  // near x conj(error), (re, im)
  float sxd[kAecBins][2];  // near x conj(far), (re, im)
  float sx[kAecBins];      // far power
  float sd[kAecBins];      // near power
  float se[kAecBins];      // error power
};

// Constant tables, 129 entries each.
extern const float kAecWeightCurve[kAecBins];     // 0.1 + 0.3 sqrt((k-1)/127)
extern const float kAecOverdriveCurve[kAecBins];  // 1 + sqrt(k / 128)
extern const float kAecSqrtHanning[kAecBins];     // sin(pi k / 256)

// 1. y += sum over partitions i of X[(w + i) mod P] * W[i] (complex).
using AecEchoEstimateFn = void (*)(int partitions,
                                   int write_pos,
                                   const float far_store[2][kAecStoreLen],
                                   const float weights[2][kAecStoreLen],
                                   float y[2][kAecBins]);

// 2. E /= far_power + 1e-10; |E| limited to threshold; E *= mu.
using AecScaleErrorFn = void (*)(float mu,
                                 float threshold,
                                 const float far_power[kAecBins],
                                 float e[2][kAecBins]);

// 3. Constrained gradient step: W[i] += F(first half of F^-1(conj(X) E)).
using AecAdaptFn = void (*)(AecFft* fft,
                            int partitions,
                            int write_pos,
                            const float far_store[2][kAecStoreLen],
                            const float e[2][kAecBins],
                            float weights[2][kAecStoreLen]);

// 4. Blends gains above the references toward `ref` (bins 0..63 against
// `ref`, bins 64..128 against `upper_ref`), then g = max(g, 0)^(v o[k]).
using AecOverdriveFn = void (*)(float overdrive,
                                float ref,
                                float upper_ref,
                                float gains[kAecBins]);

// 5. Both rows times the gains.
using AecApplyGainFn = void (*)(const float gains[kAecBins],
                                float spectrum[2][kAecBins]);

// 6. Coherence near/error and near/far per bin.
using AecCoherenceFn = void (*)(const AecCoherenceState* state,
                                float c_ne[kAecBins],
                                float c_nf[kAecBins]);

// 7. Smooths the spectra (weights by rate_factor 1 or 2 and the extended
// flag) and sets the divergence flag (with 5 % hysteresis) and the extreme
// divergence flag.
using AecUpdateSpectraFn = void (*)(int rate_factor,
                                    int extended,
                                    const float e[2][kAecBins],
                                    const float d[2][kAecBins],
                                    const float x[2][kAecBins],
                                    AecCoherenceState* state,
                                    int16_t* divergence,
                                    int* extreme_divergence);

// 8. Packed FFT output to two rows (imaginary parts of bins 0, 128 are 0).
using AecStoreAsComplexFn = void (*)(const float packed[kAecFftLen],
                                     float spectrum[2][kAecBins]);

// 9. Partition with the largest weight energy; the lowest index on ties.
using AecPeakPartitionFn = int (*)(int partitions,
                                   const float weights[2][kAecStoreLen]);

// 10. out = in times the square-root Hann window (rising, then falling).
using AecWindowFn = void (*)(const float in[kAecFftLen], float out[kAecFftLen]);

// The routine table, in the order the SSE2 installer fills it.
struct AecKernels {
  AecEchoEstimateFn echo_estimate;
  AecScaleErrorFn scale_error;
  AecAdaptFn adapt;
  AecOverdriveFn overdrive;
  AecApplyGainFn apply_gain;
  AecCoherenceFn coherence;
  AecUpdateSpectraFn update_spectra;
  AecStoreAsComplexFn store_as_complex;
  AecPeakPartitionFn peak_partition;
  AecWindowFn window;
};

const AecKernels& AecPlainKernels();

// The plain kernels again where the build has no SSE2.
const AecKernels& AecSse2Kernels();

// The process-wide table: filled on the first call with the plain forms,
// then replaced as a whole by the SSE2 forms when the processor query
// reports SSE2. Later calls return the same table.
const AecKernels& AecCoreKernels();

// True when the process-wide table holds the SSE2 forms (the core logs it).
bool AecCoreKernelsUseSse2();

}  // namespace webrtc

// use_sse2: 1 or 0; -1 asks the processor query.
void AecFft_Init(webrtc::AecFft* fft, int use_sse2);
void AecFft_Forward(webrtc::AecFft* fft, float a[webrtc::kAecFftLen]);
void AecFft_Inverse(webrtc::AecFft* fft, float a[webrtc::kAecFftLen]);
inline void RealFft128_Init(webrtc::RealFft128* fft) {
  AecFft_Init(fft, -1);
}
inline void RealFft128_Forward(webrtc::RealFft128* fft,
                               float a[webrtc::kAecFftLen]) {
  AecFft_Forward(fft, a);
}
inline void RealFft128_Inverse(webrtc::RealFft128* fft,
                               float a[webrtc::kAecFftLen]) {
  AecFft_Inverse(fft, a);
}

// Replaces all ten entries of `table` by the SSE2 forms.
void aec_install_sse2_kernels(webrtc::AecKernels* table);

#endif  // APM_AUDIO_PROCESSING_AEC_AEC_CORE_KERNELS_H_
