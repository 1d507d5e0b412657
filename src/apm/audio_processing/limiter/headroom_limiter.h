// A look-ahead peak limiter for interleaved 16-bit PCM: keeps every sample
// at or below a ceiling under full scale, so that a lossy encoder's
// overshoot does not reach full scale after decoding. The gain falls
// smoothly over the look-ahead before a peak and recovers slowly after it;
// the channels share one gain. The output is the input delayed by
// delay_frames().
#ifndef APM_AUDIO_PROCESSING_LIMITER_HEADROOM_LIMITER_H_
#define APM_AUDIO_PROCESSING_LIMITER_HEADROOM_LIMITER_H_

#include <stdint.h>

#include <deque>
#include <utility>
#include <vector>

namespace webrtc {

class HeadroomLimiter {
 public:
  // The ceiling as a fraction of full scale (0 < ceiling <= 1); look-ahead
  // in frames (at least 1); release: the time constant of the recovery in
  // frames.
  HeadroomLimiter(int channels, int lookahead, double ceiling, double release);

  // The capture path's ceiling. AAC at the push's rates (64 kbit/s mono)
  // decodes limited speech up to about 1.25 times its input peak, more on
  // loud onsets and on what the gain control clipped: -3 dBFS (0.71) keeps
  // the decoded sound under 0.9 of full scale.
  static constexpr double kCaptureCeilingDb = -3.0;

  // The settings the capture path uses at `sample_rate`: a 1 ms look-ahead,
  // a 60 ms release and a ceiling of kCaptureCeilingDb.
  static HeadroomLimiter ForCapture(int sample_rate, int channels);

  // Limits `frames` frames in place.
  void Process(int16_t* interleaved, int frames);
  // Limits `frames` frames of `in`, in 16-bit sample units but free to lie
  // past full scale (a gain applied before the limiter must not clip the
  // sound first: a clipped wave's flat tops make a lossy encoder overshoot
  // whatever the ceiling), into `out`.
  void Process(const float* in, int16_t* out, int frames);

  int delay_frames() const { return lookahead_ - 1; }
  double gain() const { return gain_; }

 private:
  const int channels_;
  const int lookahead_;
  const double ceiling_;  // in sample units
  const double release_;  // per-frame recovery coefficient
  // The smallest gain any frame of the last `lookahead_` asks for, kept as
  // (frame number, gain) with rising gains.
  std::deque<std::pair<int64_t, double>> window_min_;
  // The last `lookahead_` window minima and their sum: their mean never
  // exceeds the gain any frame inside the window asks for.
  std::vector<double> minima_;
  double minima_sum_;
  template <typename Sample>
  void Run(const Sample* in, int16_t* out, int frames);

  std::vector<float> delay_;  // (lookahead_ - 1) frames, a ring
  int64_t frame_ = 0;
  double gain_ = 1.0;
};

}  // namespace webrtc

#endif  // APM_AUDIO_PROCESSING_LIMITER_HEADROOM_LIMITER_H_
