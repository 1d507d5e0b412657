// Linear stage of the echo canceller core: a partitioned block
// frequency-domain adaptive filter (partitions of 128 taps, 129 complex
// weights each) that estimates the echo of the far end in the near-end block
// and subtracts it; or, with the core's MDF flag on, the MDF canceller in its
// place. Also keeps the far-end power spectrum and the delay index (the
// partition holding most of the echo).
#ifndef APM_AUDIO_PROCESSING_AEC_AEC_LINEAR_H_
#define APM_AUDIO_PROCESSING_AEC_AEC_LINEAR_H_

#include "apm/audio_processing/aec/aec_core_state.h"

// Step size and error threshold from the refined and extended flags and the
// sample rate.
void AecLinear_SetStepSize(webrtc::AecCore* core);

// Flag, step size and threshold, and 42 (on) or 12 (off) partitions. The
// weights stay; partitions beyond the new count are kept and ignored.
void AecLinear_SetExtendedFilter(webrtc::AecCore* core, int flag);
void AecLinear_SetRefinedFilter(webrtc::AecCore* core, int flag);

// Init: clears the far-end store, weights, far-end power, write position,
// delay counter and extreme-divergence flag; delay index -1; 12
// partitions; step size and threshold from the table.
void AecLinear_Reset(webrtc::AecCore* core);

// 256 samples to 129 bins (no window). `mag_plus1` (may be null) receives
// |X| + 1 per bin.
void AecCore_TimeToFreq(webrtc::AecCore* core,
                        const float in[webrtc::kAecFftLen],
                        float spectrum[2][webrtc::kAecBins],
                        float* mag_plus1);

// 129 bins to 256 samples, scaled by 1/128 so that it inverts TimeToFreq.
void AecCore_FreqToTime(webrtc::AecCore* core,
                        const float spectrum[2][webrtc::kAecBins],
                        float out[webrtc::kAecFftLen]);

// Far-end power for this block, right after the far-end FFT and before the
// stage runs: with the refined filter the sum over the stored P slots of
// |X|^2, else 0.9 power + 0.1 P |X_current|^2.
void AecLinear_UpdateFarPower(webrtc::AecCore* core,
                              const float far_spec[2][webrtc::kAecBins]);

// One block: `far_spec` is the spectrum of the 256 far-end samples `far`
// (previous block, current block), `near` band 0's current block. Writes
// the error block e (128 samples). With the MDF flag on, the MDF runs on
// 16-bit copies, sets the delay index, and a reported MDF reset sets the
// start-up budget back to 150.
void AecLinear_Run(webrtc::AecCore* core,
                   const float far_spec[2][webrtc::kAecBins],
                   const float far[webrtc::kAecFftLen],
                   const float near[webrtc::kAecBlockLen],
                   float e[webrtc::kAecBlockLen]);

// Delay index bookkeeping of the partitioned filter (the suppressor of
// modes 1 and 2 calls it once per block): every 10 x rate_factor blocks the
// index becomes the peak partition. Nothing with the MDF flag on.
void AecLinear_UpdateDelayIndex(webrtc::AecCore* core);

#endif  // APM_AUDIO_PROCESSING_AEC_AEC_LINEAR_H_
