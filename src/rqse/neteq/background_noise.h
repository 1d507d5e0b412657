// Learns, per channel, an 8th-order LPC model and the energy of the quiet
// stretches of the output, for concealment to synthesise noise from and for
// the stretching and merging code to compare energies with.
#ifndef RQSE_NETEQ_BACKGROUND_NOISE_H_
#define RQSE_NETEQ_BACKGROUND_NOISE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "rqse/neteq/time_stretch.h"

namespace webrtc_qos {

class AudioMultiVector;
class PostDecodeVad;

class BackgroundNoise : public NoiseLevelSource {
 public:
  enum Mode { kOn = 0, kFade = 1, kOff = 2 };
  static constexpr size_t kMaxLpcOrder = 8;

  explicit BackgroundNoise(size_t num_channels);
  virtual ~BackgroundNoise();
  BackgroundNoise(const BackgroundNoise&) = delete;
  BackgroundNoise& operator=(const BackgroundNoise&) = delete;

  void Reset();
  // Learns from the end of `input` unless the VAD hears speech.
  void Update(const AudioMultiVector& input, const PostDecodeVad& vad);

  int32_t Energy(size_t channel) const override;
  bool initialized() const override { return initialized_; }
  bool Initialized() const { return initialized_; }

  void SetMuteFactor(size_t channel, int16_t value);
  int16_t MuteFactor(size_t channel) const;
  // kMaxLpcOrder + 1 coefficients, Q12.
  const int16_t* Filter(size_t channel) const;
  // kMaxLpcOrder samples.
  const int16_t* FilterState(size_t channel) const;
  // Copies at most kMaxLpcOrder samples.
  void SetFilterState(size_t channel, const int16_t* input, size_t length);
  int16_t Scale(size_t channel) const;
  int16_t ScaleShift(size_t channel) const;
  int32_t EnergyUpdateThreshold(size_t channel) const;

  Mode mode() const { return mode_; }
  void set_mode(Mode mode) { mode_ = mode; }

 private:
  static constexpr size_t kVecLen = 256;
  static constexpr int kLogVecLen = 8;
  static constexpr size_t kResidualLength = 64;
  static constexpr int kLogResidualLength = 6;
  static constexpr int32_t kThresholdIncrement = 229;  // 0.0035, Q16

  struct ChannelParameters {
    void Reset();
    int32_t energy = 2500;
    int32_t max_energy = 0;
    int32_t energy_update_threshold = 500000;
    int32_t low_energy_update_threshold = 0;
    int16_t filter_state[kMaxLpcOrder] = {};
    int16_t filter[kMaxLpcOrder + 1] = {};
    int16_t mute_factor = 0;
    int16_t scale = 20000;
    int16_t scale_shift = 24;
  };

  void IncrementEnergyThreshold(size_t channel, int32_t sample_energy);
  void SaveParameters(size_t channel,
                      const int16_t* lpc,
                      const int16_t* filter_state,
                      int32_t sample_energy,
                      int32_t residual_energy);

  const size_t num_channels_;
  std::unique_ptr<ChannelParameters[]> channel_parameters_;
  bool initialized_ = false;
  Mode mode_ = kOn;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_BACKGROUND_NOISE_H_
