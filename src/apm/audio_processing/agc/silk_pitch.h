// Floating-point pitch analysis of the SILK speech coder (RFC 6716): an LPC
// residual front end and the three-stage pitch lag search (4 kHz coarse
// search, 8 kHz refinement, full-rate search over lag contours).
#ifndef APM_AUDIO_PROCESSING_AGC_SILK_PITCH_H_
#define APM_AUDIO_PROCESSING_AGC_SILK_PITCH_H_

#include <stdint.h>

namespace webrtc {

constexpr int kSilkPitchMaxSubframes = 4;
constexpr int kSilkStage3Lags = 5;
constexpr int kSilkStage3MaxCodebooks = 34;

// LPC residual of `length` samples of x: the prediction filter is estimated
// on the last `window` samples (its first and last `taper` samples shaped by
// half sine windows), with `order` coefficients, white-noise fraction 0.001
// and bandwidth expansion 0.99. The first `order` outputs are 0.
// window <= 384, taper a multiple of 4, order <= 16.
void SilkPitchResidual(const float* x,
                       int length,
                       int window,
                       int taper,
                       int order,
                       float* residual);

// Searches the pitch lags of `nb_subfr` 5 ms sub-frames (2 or 4) at the end
// of `frame`, which holds 20 ms of memory before them. Returns 0 when voiced
// (lags in pitch_out) and 1 when unvoiced (lags, indices and *ltp_corr 0).
// Rates other than 8, 12 or 16 kHz, complexity outside 0..2 or thresholds
// outside [0, 1] stop the process.
int SilkPitchAnalysisCore(const float* frame,
                          int* pitch_out,
                          int16_t* lag_index,
                          int8_t* contour_index,
                          float* ltp_corr,
                          int prev_lag,
                          float search_thres1,
                          float search_thres2,
                          int fs_khz,
                          int complexity,
                          int nb_subfr);

// Stage-3 helpers: correlations and energies of each sub-frame with its
// history for the lags start_lag + contour offset + 0..4, for every contour
// codebook entry searched at this complexity.
void SilkPitchStage3Correlations(
    float out[kSilkPitchMaxSubframes][kSilkStage3MaxCodebooks][kSilkStage3Lags],
    const float* frame,
    int start_lag,
    int sf_length,
    int nb_subfr,
    int complexity);
void SilkPitchStage3Energies(
    float out[kSilkPitchMaxSubframes][kSilkStage3MaxCodebooks][kSilkStage3Lags],
    const float* frame,
    int start_lag,
    int sf_length,
    int nb_subfr,
    int complexity);

}  // namespace webrtc

#endif  // APM_AUDIO_PROCESSING_AGC_SILK_PITCH_H_
