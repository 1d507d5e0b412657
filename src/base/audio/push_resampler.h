// Converts interleaved 16-bit audio of one or two channels from one rate to
// another, 10 ms at a time, with one mono resampler per channel.
#ifndef BASE_AUDIO_PUSH_RESAMPLER_H_
#define BASE_AUDIO_PUSH_RESAMPLER_H_

#include <stddef.h>
#include <stdint.h>

namespace webrtc {

template <typename T>
class PushResampler;

template <>
class PushResampler<short> {
 public:
  PushResampler();
  virtual ~PushResampler();
  PushResampler(const PushResampler&) = delete;
  PushResampler& operator=(const PushResampler&) = delete;

  // 0 on success or when nothing changed; -1 for a rate <= 0 or a channel
  // count other than 1 or 2; -2 when the resampler refuses the rate pair.
  int Configure(int src_sample_rate_hz,
                int dst_sample_rate_hz,
                size_t num_channels);

  // Returns the number of samples written over all channels. -1 when the
  // resampler is not configured, the source is longer than one 10 ms block
  // of the source rate, or the destination cannot hold the result.
  int Resample(const int16_t* src,
               size_t src_length,
               int16_t* dst,
               size_t dst_capacity);

 private:
  void* state_[2] = {nullptr, nullptr};
  int src_sample_rate_hz_ = 0;
  int dst_sample_rate_hz_ = 0;
  size_t num_channels_ = 0;
  bool configured_ = false;
  int16_t* src_left_ = nullptr;
  int16_t* src_right_ = nullptr;
  int16_t* dst_left_ = nullptr;
  int16_t* dst_right_ = nullptr;
};

}  // namespace webrtc

#endif  // BASE_AUDIO_PUSH_RESAMPLER_H_
