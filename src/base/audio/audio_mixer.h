// The audio mixer of the push pipeline: every 10 ms it asks its sources for
// one block each, keeps the three loudest, fades new sources in, sums them in
// float with a peak limiter so that loud sums never wrap, and returns one
// block at a native rate chosen from the sources' preferred rates.
#ifndef BASE_AUDIO_AUDIO_MIXER_H_
#define BASE_AUDIO_AUDIO_MIXER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/audio/audio_frame.h"

namespace webrtc {

// A 10 ms block with its format. A muted block reads as zeros; asking for
// its writable data zeroes the storage first and clears the flag.
class PcmFrame : public AudioFrame {
 public:
  uint32_t timestamp_ = 0;
  int sample_rate_hz_ = 0;
  int speech_type_ = 0;
  int vad_activity_ = 0;

  int16_t* mutable_data();
  // Marks the frame silent without touching its storage.
  void Mute() { muted_ = true; }
};

class AudioMixer {
 public:
  enum class FrameState { kNormal = 0, kMuted = 1, kError = 2 };

  class Source {
   public:
    using FrameState = AudioMixer::FrameState;
    virtual ~Source() = default;
    // Fills `frame` with one block; the mixer reads rate / 100 samples per
    // channel of it. kError leaves the source out of this mix.
    virtual FrameState GetAudioFrame(int sample_rate_hz, PcmFrame* frame) = 0;
    virtual int SourceId() const = 0;
    virtual int PreferredRate() const = 0;
  };

  virtual ~AudioMixer() = default;
  virtual bool AddSource(Source* source) = 0;
  virtual void RemoveSource(Source* source) = 0;
  virtual void Mix(size_t channels, PcmFrame* out) = 0;
};

}  // namespace webrtc

namespace duv {

class OutputRateCalculator {
 public:
  virtual ~OutputRateCalculator() = default;
  virtual int CalculateOutputRate(const int* preferred_rates, size_t count) = 0;
};

// The first native rate (8, 16, 32, 48 kHz) not below the highest preferred
// rate; 48000 with no rates and for anything above 48000.
class DefaultOutputRateCalculator : public OutputRateCalculator {
 public:
  int CalculateOutputRate(const int* preferred_rates, size_t count) override;
};

}  // namespace duv

namespace webrtc {

// Gain of the limiter for a smoothed peak level on the 16-bit scale.
float LimiterGainCurve(float level);

// Look-ahead peak limiter over 20 sub-frames of a 10 ms block; state carries
// from block to block.
class PeakLimiter {
 public:
  static constexpr int kSubFrames = 20;
  static constexpr int kMaxSamples = 480;

  explicit PeakLimiter(int sample_rate_hz);
  // Samples per block follow the rate; the filter state is kept.
  void SetSampleRate(int sample_rate_hz);
  // `channels[c]` points at `samples` floats of channel c.
  void Process(float* const* channels, size_t num_channels, size_t samples);

 private:
  int samples_per_frame_;
  float filter_state_ = 0.f;
  std::array<float, kSubFrames + 1> scaling_{};
  std::array<float, kMaxSamples> per_sample_{};
  float last_scaling_ = 1.f;
};

class AudioMixerImpl : public AudioMixer {
 public:
  static constexpr size_t kMaxChannels = 8;
  static constexpr size_t kMaxSamples = 480;

  AudioMixerImpl(std::unique_ptr<duv::OutputRateCalculator> calculator,
                 bool use_limiter,
                 int max_sources_to_mix);
  ~AudioMixerImpl() override;

  // A source added twice is asked twice per mix.
  bool AddSource(Source* source) override;
  // Removes the first entry of `source`; an unknown source is ignored.
  void RemoveSource(Source* source) override;
  void Mix(size_t channels, PcmFrame* out) override;

  // Whether the entry at `index` (in AddSource order) took part in the last
  // mix; for tests and diagnostics.
  bool IsMixed(size_t index) const;

 private:
  struct SourceEntry {
    Source* source;
    bool mixed = false;
    float gain = 0.f;
    PcmFrame frame;
  };
  struct Candidate {
    SourceEntry* entry;
    PcmFrame* frame;
    bool muted;
    uint32_t peak;
  };

  void ResizeScratch(size_t n);
  void Combine(size_t channels, int rate, PcmFrame* out);

  mutable std::mutex mutex_;
  const int max_sources_;
  std::unique_ptr<duv::OutputRateCalculator> calculator_;
  std::vector<std::unique_ptr<SourceEntry>> entries_;
  std::vector<PcmFrame*> to_mix_;
  std::vector<Candidate> candidates_;
  std::vector<Candidate> ramp_list_;
  std::vector<int> rates_;
  // Mixing buffer, channel-major.
  std::vector<float> mix_buffer_;
  PeakLimiter limiter_;
  const bool use_limiter_;
};

}  // namespace webrtc

#endif  // BASE_AUDIO_AUDIO_MIXER_H_
