// Coherence suppressor of the echo canceller core (nlpmode 1 and 2): per-bin
// gains from the coherence of error and near end and of near end and
// delayed far end, sharpened by an overdrive exponent, applied to the
// windowed error spectrum, with comfort noise shaped like the near-end
// noise floor and overlap-add synthesis; also the upper bands at 32 and
// 48 kHz. The noise estimate, comfort noise, synthesis, upper bands and
// start-up hold are shared with the alternative suppressors.
#ifndef APM_AUDIO_PROCESSING_AEC_AEC_SUPPRESSOR_H_
#define APM_AUDIO_PROCESSING_AEC_AEC_SUPPRESSOR_H_

#include "apm/audio_processing/aec/aec_core_state.h"

// Init: every suppressor field to its start value (near minimum 2000,
// coherence powers near/error/far 1/0/1, minima and shares 1, overdrives 2,
// seed 777, start-up budget 150, the alternative suppressors' arrays).
void AecSuppressor_Reset(webrtc::AecCore* core);

// Every block, every mode, right after the near-end FFT (D unwindowed):
// smoothed near-end power, its slow minimum and the start-up noise; points
// core->noise_estimate at the one in use.
void AecSuppressor_UpdateNoise(webrtc::AecCore* core,
                               const float d[2][webrtc::kAecBins]);

// One block of nlpmode 1 or 2. `far` is the 256 far-end samples, `near` the
// current blocks of the core->num_bands bands, `e` the linear stage's error
// block. Writes band 0's output block and, with more than one band, the
// upper bands' (their previous near-end blocks, scaled).
void AecSuppressor_Run(webrtc::AecCore* core,
                       const float far[webrtc::kAecFftLen],
                       const float* const near[],
                       const float e[webrtc::kAecBlockLen],
                       float* const out[]);

// Gains before the overdrive from the coherences (also updates the lowest
// far-free share, the near-end and echo states and, while no echo has been
// seen, the overdrive targets): g per bin, the gain reference r, the low
// reference l (minimum tracking) and the upper reference u (bins 64..128).
void AecSuppressor_Gains(webrtc::AecCore* core,
                         const float c_ne[webrtc::kAecBins],
                         const float c_nf[webrtc::kAecBins],
                         float g[webrtc::kAecBins],
                         float* ref,
                         float* low_ref,
                         float* upper_ref);

// --- Shared steps -------------------------------------------------------

// Windowed 256-point FFT of `in` (square-root Hann) into two rows.
void AecCore_WindowedFft(webrtc::AecCore* core,
                         const float in[webrtc::kAecFftLen],
                         float spectrum[2][webrtc::kAecBins]);

// Adds comfort noise for gains `gains` to `spectrum` (bins 1..128) from the
// core's seed and noise estimate; `upper_noise` (two rows) receives the
// upper-band noise spectrum, all zero with one band.
void AecCore_ComfortNoise(webrtc::AecCore* core,
                          const float gains[webrtc::kAecBins],
                          float spectrum[2][webrtc::kAecBins],
                          float upper_noise[2][webrtc::kAecBins]);

// Inverse FFT, window, overlap-add and saturation into band 0's output;
// nlpG = mean of `gains` over bins 64..127; upper bands from their previous
// near-end blocks times nlpG, band 1 plus 0.4 x the upper-band noise.
void AecCore_Synthesize(webrtc::AecCore* core,
                        const float spectrum[2][webrtc::kAecBins],
                        const float gains[webrtc::kAecBins],
                        const float upper_noise[2][webrtc::kAecBins],
                        float* const out[]);

#endif  // APM_AUDIO_PROCESSING_AEC_AEC_SUPPRESSOR_H_
