// Conceals missing audio: each call adds one pitch period made of the last
// real pitch period (voiced), LPC-shaped noise with the recent spectrum
// (unvoiced) and background noise. Consecutive calls mute the first two and
// let the background noise take over. The first call after real audio
// analyses the sync buffer's history; later calls reuse the analysis.
#ifndef RQSE_NETEQ_EXPAND_H_
#define RQSE_NETEQ_EXPAND_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "rqse/neteq/audio_vector.h"

namespace webrtc_qos {

class AudioMultiVector;
class BackgroundNoise;
class RandomVector;
class SyncBuffer;

// Where a concealment period's length goes when real audio resumes (the
// statistics calculator implements it).
class OutageRecorder {
 public:
  virtual ~OutageRecorder() = default;
  virtual void RecordOutage(int64_t outage_duration_ms) = 0;
};

class Expand {
 public:
  static constexpr int kMaxConsecutiveExpands = 200;

  Expand(BackgroundNoise* background_noise,
         SyncBuffer* sync_buffer,
         RandomVector* random_vector,
         OutageRecorder* statistics,
         int fs,
         size_t num_channels);
  virtual ~Expand();
  Expand(const Expand&) = delete;
  Expand& operator=(const Expand&) = delete;

  virtual void Reset();
  // Writes one period of concealment per channel from position 0. Returns 0.
  virtual int Process(AudioMultiVector* output);
  virtual void PrepareForNormal();
  virtual void PrepareForMerge();
  virtual size_t OverlapLength() const { return overlap_length_; }

  size_t MaxLag() const { return max_lag_; }
  int16_t MuteFactor(size_t channel) const;
  bool IsMuted() const;
  bool TooManyExpands() const {
    return consecutive_expands_ >= kMaxConsecutiveExpands;
  }
  int consecutive_expands() const { return consecutive_expands_; }
  size_t expand_duration_samples() const { return expand_duration_samples_; }
  // The lag the last call used (tests and diagnostics).
  size_t current_lag() const { return current_lag_; }
  int current_lag_index() const { return current_lag_index_; }
  // True when the last Process call ran the analysis.
  bool analysed_last_call() const { return analysed_last_call_; }
  int16_t VoiceMixFactor(size_t channel) const;

 private:
  static constexpr size_t kUnvoicedLpcOrder = 6;
  static constexpr size_t kNumCorrelationCandidates = 3;
  static constexpr size_t kDistortionLength = 20;
  static constexpr size_t kLpcAnalysisLength = 160;
  static constexpr size_t kNumLags = 3;
  static constexpr int kMaxFsMult = 6;
  // Largest noise length (2 x 120 lag... bounded by 120 x fs_mult + 30).
  static constexpr size_t kMaxRandSamples = 120 * kMaxFsMult + 30;

  struct ChannelParameters {
    int16_t mute_factor = 16384;
    int16_t ar_filter[kUnvoicedLpcOrder + 1] = {};
    int16_t ar_filter_state[kUnvoicedLpcOrder] = {};
    int16_t ar_gain = 0;
    int16_t ar_gain_scale = 0;
    int16_t voice_mix_factor = 0;
    int16_t current_voice_mix_factor = 0;
    AudioVector expand_vector0;
    AudioVector expand_vector1;
    bool onset = false;
    int mute_slope = 0;
  };

  void AnalyzeSignal(int16_t* random_vector);
  void GenerateRandomVector(int16_t seed_increment,
                            size_t length,
                            int16_t* random_vector);
  void GenerateBackgroundNoise(const int16_t* random_vector,
                               size_t channel,
                               int mute_slope,
                               bool too_many_expands,
                               size_t num_noise_samples,
                               int16_t* buffer);
  void UpdateLagIndex();

  BackgroundNoise* const background_noise_;
  SyncBuffer* const sync_buffer_;
  RandomVector* const random_vector_;
  OutageRecorder* const statistics_;
  bool first_expand_ = true;
  const int fs_hz_;
  const size_t num_channels_;
  int consecutive_expands_ = 0;
  const size_t overlap_length_;
  size_t max_lag_ = 0;
  size_t expand_lags_[kNumLags] = {};
  int lag_index_direction_ = 0;
  int current_lag_index_ = 0;
  bool stop_muting_ = false;
  size_t expand_duration_samples_ = 0;
  std::unique_ptr<ChannelParameters[]> channel_parameters_;
  size_t current_lag_ = 0;
  bool analysed_last_call_ = false;
};

// Makes the jitter buffer's Expand, anew whenever the sample rate or the
// channel count changes.
struct ExpandFactory {
  virtual ~ExpandFactory() = default;
  virtual std::unique_ptr<Expand> Create(BackgroundNoise* background_noise,
                                         SyncBuffer* sync_buffer,
                                         RandomVector* random_vector,
                                         OutageRecorder* statistics,
                                         int fs,
                                         size_t num_channels) const {
    return std::make_unique<Expand>(background_noise, sync_buffer,
                                    random_vector, statistics, fs,
                                    num_channels);
  }
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_EXPAND_H_
