// Echo delay measurement by audio fingerprints. A fingerprint extractor
// turns 16-bit mono audio into one 32-bit fingerprint per hop (signs of the
// change of spectral slope between 33 logarithmic bands) plus a level per
// hop; a matcher keeps far-end and near-end fingerprint histories, finds the
// lag at which they agree best by Hamming distance and decides whether the
// match can be trusted; the delay estimator turns that lag into a smoothed
// delay in ms; the leak monitor measures how often an echo canceller's
// output still matches its far end.
#ifndef APM_AUDIO_PROCESSING_AEC_FP_CERTIFY_H_
#define APM_AUDIO_PROCESSING_AEC_FP_CERTIFY_H_

#include <stdint.h>

#include "apm/audio_processing/common/rational_resampler.h"
#include "apm/audio_processing/common/real_fft.h"
#include "apm/audio_processing/common/sample_buffers.h"
#include "apm/audio_processing/common/signal_generator.h"
#include "apm/audio_processing/common/signal_helpers.h"

namespace webrtc {

constexpr int kWinoptOverlapMax = 2047;
constexpr int kWinoptWinMax = 2048;
constexpr int kAfpSpectrumMax = 1024;
constexpr int kAfpBands = 33;
constexpr int kAfpHop = 64;
constexpr int kAfpFrame = 256;

// Fingerprints and levels one matcher call handles; longer input blocks are
// processed in pieces of at most this many hops.
constexpr int kAfpMaxHopsPerCall = 15;

// Marks per-call results that were copied in from another matcher.
constexpr int32_t kAfpResultsReady = 123456789;

// Overlapping windowed frames from a stream of hops.
struct WinOpt {
  int16_t history[kWinoptOverlapMax];
  float fhistory[kWinoptOverlapMax];  // cleared, not used by the int16 path
  float window[kWinoptWinMax];
  int32_t N;       // frame length
  int32_t Offset;  // hop
  int32_t type;    // 0 Hann, 1 Hamming, 2 triangular
};

// Fingerprint extractor of one stream.
struct AfpExtractor {
  RationalResampler resampler;  // input rate -> analysis rate, linear
  Envelope envelope;            // per-hop level, release 300 ms
  SampleLine input;             // analysis-rate samples not yet framed
  WinOpt owas;                  // N 256, Offset 64, Hann
  OptRfftConfig fft;
  int32_t filled;  // samples framed since reset, up to N (warm-up)
  float prev_energy[kAfpBands];
  float re[kAfpSpectrumMax];
  float im[kAfpSpectrumMax];
  int32_t band_edges[kAfpBands + 1];
  int32_t mode;           // 0, 1 or 2
  int32_t input_rate;     // Hz
  int32_t level_flag;     // 1: one level per hop
  double frame_duration;  // s
  float top_frequency;    // Hz
  int32_t analysis_rate;  // Hz
  // Largest input block whose analysis-rate samples, with what may be left
  // over from earlier, make at most kAfpMaxHopsPerCall hops.
  int32_t max_chunk;
};

// Per-call results of one side of a matcher.
struct AfpCallResults {
  int32_t fingerprint_count;
  int32_t level_count;
  int32_t fingerprints[kAfpMaxHopsPerCall];
  float levels[kAfpMaxHopsPerCall];
};

// Fingerprint matcher: far (ori) history against the latest near (tbi)
// fingerprints. About 400 KB: keep it off the stack.
struct FpMatcher {
  MovingSum activity_window;  // 0/1 per far hop, length = match length
  AfpExtractor ori;
  AfpExtractor tbi;
  IntHistory far_history;
  IntHistory near_history;
  float delay_ms;  // smoothed; -123 after reset
  int32_t confirm_count;
  int32_t strong_lag;  // hops; -123 after reset
  int32_t consistent;
  int32_t lag;  // accepted lag, hops; -123 after reset
  int32_t found;
  int32_t best_distance;  // 8192 after reset
  int32_t best_index;     // candidate index of the last best match
  float activity;         // -1 after reset
  float far_max_level;    // dB
  float best_sim_start;
  float best_sim_quiet;
  float best_sim_full;
  int32_t silence_count;
  int32_t active_count;
  int32_t strong;
  int32_t weak;
  int32_t hold_count;
  int32_t weak_distance;
  int32_t strong_distance;
  int32_t found_distance;
  int32_t max_lag;  // hops
  int32_t skipped_bands;
  int32_t start_length;
  int32_t quiet_length;
  float min_frequency;  // Hz
  int32_t afp_mode;
  int32_t orisamplerate;
  int32_t tbisamplerate;
  int32_t match_length;
  int32_t full_length;
  float start_similarity;
  float similarity_threshold;
  float found_similarity;
  float level_threshold;  // dB
  float min_far_level;    // dB
  float activity_threshold;
  int32_t max_delay_ms;
  int32_t jump_ms;
  int32_t far_ready;
  int32_t near_ready;
  AfpCallResults far_results;
  AfpCallResults near_results;
  SignalGenerator generator;
  float leak_ms;
  float far_active_ms;
};

// Delay estimator: a matcher with one of four presets.
struct EcDelay {
  FpMatcher fp;
  int32_t predelayms;  // must be 0
  int32_t preset;      // 0..3
};

// Echo-leak monitor.
struct EcLeak {
  FpMatcher fp;
  LevelVad vad;
  int32_t rate;
};

}  // namespace webrtc

// Builds the window. Settings that do not fit the record stop the process.
void winopt_cfg(webrtc::WinOpt* w);
void winopt_reset(webrtc::WinOpt* w);

// `Offset` new samples in, `N` windowed values out.
void winopt_proc(webrtc::WinOpt* w, const int16_t* in, float* frame);

void afp_reset(webrtc::AfpExtractor* afp);

// Configures from mode and input rate. An unknown mode stops the process.
void afp_cfg(webrtc::AfpExtractor* afp);

// Extracts from `count` samples. At most `capacity` hops are taken per call
// (the rest stays buffered). Returns 0.
int afp_proc(webrtc::AfpExtractor* afp,
             const int16_t* samples,
             int count,
             int32_t* fingerprints,
             int* fingerprint_count,
             float* levels,
             int* level_count,
             int capacity);

// Bits compared per fingerprint.
int fpcertify_bits(const webrtc::FpMatcher* fp);
void fpcertify_reset(webrtc::FpMatcher* fp);
void fpcertify_cfg(webrtc::FpMatcher* fp);

// Far-end samples in. Unequal rates stop the process.
void fpcertify_proc_ecdelay_far(webrtc::FpMatcher* fp,
                                const int16_t* far,
                                int count);

// Near-end samples in; matches and decides. `first_match_mode` 1 keeps the
// matcher from becoming consistent (every usable match is accepted).
void fpcertify_proc_ecdelay_near(webrtc::FpMatcher* fp,
                                 const int16_t* near,
                                 int count,
                                 int first_match_mode);

// Both streams of equal length at once; returns the strong flag.
int fpcertify_proc(webrtc::FpMatcher* fp,
                   const int16_t* far,
                   int far_count,
                   const int16_t* near,
                   int near_count);

// The smoothed delay in ms after the latest call.
float fpcertify_delayms(webrtc::FpMatcher* fp);

// Takes `src`'s far results of its latest call as this matcher's next far
// results.
void fpcertify_copyfar(webrtc::FpMatcher* dst, const webrtc::FpMatcher* src);

// Loads the preset and configures the matcher and its generator. A preset
// outside 0..3 stops the process.
void ECDelay_cfg(webrtc::EcDelay* d);

// 1 and the delay in ms, or 0 and -2345.6 while no delay is known.
int ECDelay_procnear(webrtc::EcDelay* d,
                     float* delay_ms,
                     const int16_t* near,
                     int count);

// Far-end samples in, with the generator's noise added to a copy.
void ECDelay_procfar(webrtc::EcDelay* d, const int16_t* far, int count);

void ECLeak_reset(webrtc::EcLeak* leak);

// `leak->rate` must be set.
void ECLeak_cfg(webrtc::EcLeak* leak);
void ECLeak_profar(webrtc::EcLeak* leak, const int16_t* far, int count);

// 1 when the output block counts as leaked echo.
int ECLeak_procout(webrtc::EcLeak* leak, const int16_t* out, int count);

#endif  // APM_AUDIO_PROCESSING_AEC_FP_CERTIFY_H_
