// Shortens (accelerate) or lengthens (preemptive expand) 30 ms of decoded
// audio by one pitch period: the period is found on the first channel at
// 4 kHz, the signal judged speech or not against the background noise, and
// one period cross-faded over the next on every channel.
#ifndef RQSE_NETEQ_TIME_STRETCH_H_
#define RQSE_NETEQ_TIME_STRETCH_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace webrtc_qos {

class AudioMultiVector;

// What time stretching reads of the background-noise model.
class NoiseLevelSource {
 public:
  virtual ~NoiseLevelSource() = default;
  virtual bool initialized() const = 0;
  // Mean energy a sample of `channel`'s noise.
  virtual int32_t Energy(size_t channel) const = 0;
};

class TimeStretch {
 public:
  enum ReturnCodes {
    kSuccess = 0,
    kSuccessLowEnergy = 1,
    kNoStretch = 2,
    kError = -1,
  };

  TimeStretch(int sample_rate_hz,
              size_t num_channels,
              const NoiseLevelSource& background_noise);
  virtual ~TimeStretch();
  TimeStretch(const TimeStretch&) = delete;
  TimeStretch& operator=(const TimeStretch&) = delete;

  // The common part: interleaved `input`, result into `output`, the samples
  // per channel removed or added into `length_change_samples`.
  ReturnCodes Process(const int16_t* input,
                      size_t input_len,
                      bool fast_mode,
                      AudioMultiVector* output,
                      size_t* length_change_samples);

 protected:
  // Not speech: no correlation needed; the period may be limited.
  virtual void AdjustForPassiveSpeech(size_t input_length,
                                      int16_t* best_correlation,
                                      size_t* peak_index) const = 0;
  // Stretches when the criteria hold; may change `peak_index` (the
  // samples per channel removed or added).
  virtual ReturnCodes StretchIfCriteriaMet(const int16_t* input,
                                           size_t input_length,
                                           size_t* peak_index,
                                           int16_t best_correlation,
                                           bool active_speech,
                                           bool fast_mode,
                                           AudioMultiVector* output) const = 0;

  static constexpr size_t kCorrelationLen = 50;
  static constexpr size_t kMinLag = 10;
  static constexpr size_t kMaxLag = 60;
  static constexpr size_t kDownsampledLen = kCorrelationLen + kMaxLag;
  static constexpr int kCorrelationThreshold = 14746;  // 0.9, Q14

  const int sample_rate_hz_;
  const int fs_mult_;  // rate / 8000
  const size_t num_channels_;
  const size_t master_channel_ = 0;
  const NoiseLevelSource& background_noise_;
  int16_t max_input_value_ = 0;
  int16_t downsampled_input_[kDownsampledLen] = {};
  // One spare value after the correlation: peak detection reads it.
  int16_t auto_correlation_[kCorrelationLen + 1] = {};

 private:
  void AutoCorrelation();
  bool SpeechDetection(int32_t vec1_energy,
                       int32_t vec2_energy,
                       size_t peak_index,
                       int scaling) const;
};

class Accelerate : public TimeStretch {
 public:
  using TimeStretch::TimeStretch;
  // -1 (input copied unchanged) below 239 x fs_mult samples per channel.
  ReturnCodes Process(const int16_t* input,
                      size_t input_length,
                      bool fast_accelerate,
                      AudioMultiVector* output,
                      size_t* length_change_samples);

 protected:
  void AdjustForPassiveSpeech(size_t input_length,
                              int16_t* best_correlation,
                              size_t* peak_index) const override;
  ReturnCodes StretchIfCriteriaMet(const int16_t* input,
                                   size_t input_length,
                                   size_t* peak_index,
                                   int16_t best_correlation,
                                   bool active_speech,
                                   bool fast_mode,
                                   AudioMultiVector* output) const override;
};

class PreemptiveExpand : public TimeStretch {
 public:
  PreemptiveExpand(int sample_rate_hz,
                   size_t num_channels,
                   const NoiseLevelSource& background_noise,
                   size_t overlap_samples)
      : TimeStretch(sample_rate_hz, num_channels, background_noise),
        overlap_samples_(overlap_samples) {}
  // `old_data_length` samples per channel at the start were played already
  // and stay as they are. -1 (input copied unchanged) when too short or
  // when the old data reaches into the last `overlap_samples`.
  ReturnCodes Process(const int16_t* input,
                      size_t input_length,
                      size_t old_data_length,
                      AudioMultiVector* output,
                      size_t* length_change_samples);

 protected:
  void AdjustForPassiveSpeech(size_t input_length,
                              int16_t* best_correlation,
                              size_t* peak_index) const override;
  ReturnCodes StretchIfCriteriaMet(const int16_t* input,
                                   size_t input_length,
                                   size_t* peak_index,
                                   int16_t best_correlation,
                                   bool active_speech,
                                   bool fast_mode,
                                   AudioMultiVector* output) const override;

 private:
  size_t old_data_length_per_channel_ = 0;
  const size_t overlap_samples_;
};

struct AccelerateFactory {
  virtual ~AccelerateFactory() = default;
  virtual std::unique_ptr<Accelerate> Create(
      int sample_rate_hz,
      size_t num_channels,
      const NoiseLevelSource& background_noise) const {
    return std::make_unique<Accelerate>(sample_rate_hz, num_channels,
                                        background_noise);
  }
};

struct PreemptiveExpandFactory {
  virtual ~PreemptiveExpandFactory() = default;
  virtual std::unique_ptr<PreemptiveExpand> Create(
      int sample_rate_hz,
      size_t num_channels,
      const NoiseLevelSource& background_noise,
      size_t overlap_samples) const {
    return std::make_unique<PreemptiveExpand>(
        sample_rate_hz, num_channels, background_noise, overlap_samples);
  }
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_TIME_STRETCH_H_
