// Acoustic feedback ("howling") detection and suppression on the captured
// signal. Detection combines three cues, judged every 20 ms: a spectral peak
// that persists in one band, the stability of a detected pitch, and the
// fingerprint similarity between the input and what the module passed on one
// loop delay earlier. Once howling has been found the module latches into
// suppression: by default a dedicated echo canceller removes the module's
// own delayed output (the loop's feedback) from the input.
#ifndef APM_AUDIO_PROCESSING_AEC_HOWLING_H_
#define APM_AUDIO_PROCESSING_AEC_HOWLING_H_

#include <stdint.h>

#include "apm/audio_processing/aec/fp_certify.h"
#include "apm/audio_processing/common/filters.h"
#include "apm/audio_processing/common/signal_generator.h"
#include "apm/audio_processing/common/signal_helpers.h"
#include "base/audio/silk_resampler.h"

namespace webrtc {

struct VantelAecHandle;

constexpr int kHowlingRingLength = 52810;
constexpr int kHowlingPeakBands = 16;
constexpr int kHowlingPeakFrames = 150;
constexpr int kHowlingMaxPitches = 200;

// Pitch estimator on 160-sample frames at 8 kHz.
struct PitchEstimator {
  Fliter lowpass;  // sixth-coefficient IIR low-pass
  int16_t previous[160];
  int16_t current[160];
  int32_t enabled;           // 1 after reset
  float level_threshold;     // dB, 30
  float strength_threshold;  // 1.0
  float strength;            // of the last frame
};

// Keeps only pitch lags that persist without large jumps.
struct PitchTracker {
  int32_t history[6];                      // [0] oldest
  int32_t newer_nonzero;                   // 1
  int32_t older_nonzero;                   // 1
  int32_t window;                          // 1
  int32_t min_run;                         // 2
  int32_t max_rise_older, max_fall_older;  // 20, 20
  int32_t max_rise_newer, max_fall_newer;  // 20, 20
  int32_t ring[50];
  int32_t ring_index;
  int32_t sum;
  int32_t run;
  float mean;
  int32_t mean_count;
  int32_t jump_allowed;
};

struct HowlingInst {
  // Configuration, filled by the owner before howling_cfg.
  int32_t delaymin;      // ms, strictly between 100 and 300
  int32_t channels;      // 1 (2: interleaved, the first channel is used)
  int32_t samplerate;    // 8000 or 16000
  int32_t workmode;      // 1..4
  int32_t alwaysdetect;  // 0 or 1
  int32_t sensitivity;   // 0..2
  int32_t longloud_mode;
  int32_t bands;

  int32_t memneedhowling;
  VantelAecHandle* aec;
  SilkResampler resampler;  // to 8000 Hz
  int16_t ring[kHowlingRingLength];
  int32_t ring_write;
  int32_t ref_delay;  // samples

  FpMatcher comparator;
  SignalGenerator generator;
  Envelope envelope;
  float min_level;
  float collected[40];
  int32_t collected_count;
  int32_t loud_time;
  int32_t quiet_time;
  int32_t flag_a;
  int32_t flag_b;
  int32_t score;
  int32_t loud_frames;
  int32_t loud_hold;  // workmode 3, ms

  PitchEstimator pitch;
  PitchTracker tracker;
  int32_t last_pitch;
  int32_t changes;
  int32_t rises;
  int32_t falls;
  int32_t pitch_frames;
  int32_t pitches[kHowlingMaxPitches];
  int32_t pitch_count;
  int32_t pitch_hold;
  int32_t level_countdown;

  uint8_t peak_flags[kHowlingPeakBands][kHowlingPeakFrames];  // [0] newest
  int32_t peak_band;  // persistent peak band of the last block, -1 none
  int32_t early;      // the last block decided early

  int16_t pair[640];
  int32_t pair_state;
  int32_t last_result;
  int32_t detected;
};

}  // namespace webrtc

void pitch_reset(webrtc::PitchEstimator* p);
void pitch_cfg(webrtc::PitchEstimator* p);

// Lag in samples of a clear pitch, else 0. `count` must be 160.
int pitch_proc(webrtc::PitchEstimator* p, const int16_t* x, int count);

void pitchtrack_reset(webrtc::PitchTracker* t);

// The stable lag, or 0.
int pitchtrack_proc(webrtc::PitchTracker* t, int value);

webrtc::HowlingInst* howling_create();
void howling_reset(webrtc::HowlingInst* h);
void howling_cfg(webrtc::HowlingInst* h);
void howling_set_workmode(webrtc::HowlingInst* h, int mode);

// 10 ms of int16; detection runs on every second call. Returns the last
// result (0 or 1).
int howling_proc_detectonly10(webrtc::HowlingInst* h, const int16_t* x, int n);

// Detector on 20 ms of the instance's signal; 1 for howling.
int howling_proc_detectonly(webrtc::HowlingInst* h, const int16_t* x, int n);

// Per 10 ms frame on the band pointers; returns memneedhowling * workmode,
// or the detector's 0/1 in workmode 1.
int howling_proc2(webrtc::HowlingInst* h,
                  float* const* in,
                  int n,
                  float* const* out);
float howling_get_delay(webrtc::HowlingInst* h);
void howling_free(webrtc::HowlingInst* h);

// Score a detection needs at loudness class `t` and minimum level `level`.
int howling_score_threshold(int t, float level);

#endif  // APM_AUDIO_PROCESSING_AEC_HOWLING_H_
