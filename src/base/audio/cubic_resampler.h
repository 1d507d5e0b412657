// Block resampler of the audio sources: cubic (Keys, a = -0.75)
// interpolation per channel with Q13 integer weights, mono/stereo conversion
// on the way out. Each call takes one block; 8 input samples carry over to
// the next call, so the output lags the input by 4 input samples.
#ifndef BASE_AUDIO_CUBIC_RESAMPLER_H_
#define BASE_AUDIO_CUBIC_RESAMPLER_H_

#include <cstdint>
#include <vector>

namespace audio_process {

class CubicResampler {
 public:
  static constexpr int kRetained = 8;
  static constexpr int kMaxInputPerChannel = 7676;
  static constexpr int kMaxOutputPerChannel = 7680;
  static constexpr int kChannelBuffer = 15360;

  CubicResampler(int in_rate, int out_rate, int in_channels);

  // `count` interleaved samples over all input channels in, at most
  // `capacity` samples out in `out_channels` channels. 0, or -1 (nothing
  // written) for channel counts other than 1 and 2, and for blocks beyond
  // the per-call limits or the destination's capacity.
  int Resample(const int16_t* in,
               int count,
               int16_t* dst,
               int capacity,
               int out_channels,
               int* out_count);

  int in_channels() const { return in_channels_; }
  // Output samples per channel for `n` input samples per channel.
  int OutputLength(int n) const;

 private:
  struct Tap {
    int16_t k;
    int16_t w[4];
  };
  struct Channel {
    int last_length = -1;
    bool table_valid = false;
    std::vector<int16_t> buffer;
    std::vector<Tap> table;
  };

  void ResampleChannel(Channel* ch,
                       const int16_t* in,
                       int stride,
                       int n,
                       int16_t* out,
                       int m);

  const int in_channels_;
  const float ratio_;
  Channel channels_[2];
  std::vector<int16_t> scratch_[2];
};

}  // namespace audio_process

#endif  // BASE_AUDIO_CUBIC_RESAMPLER_H_
