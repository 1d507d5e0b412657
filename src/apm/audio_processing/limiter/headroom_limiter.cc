/*
 * Limits peaks by working out, for each incoming frame, the gain its loudest channel needs, and
 * applying a smoothed gain to the frame leaving a delay ring. That gain comes from a sliding
 * minimum, then a mean over the same span, then a slow recovery. All of this state runs on between
 * calls, so one object serves one stream.
 */
#include "apm/audio_processing/limiter/headroom_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace webrtc {

// The minima start at 1 and their sum at the look-ahead, so the first mean is unity gain. A
// release of zero or less gives coefficient 0: recovery is immediate.
HeadroomLimiter::HeadroomLimiter(int channels,
                                 int lookahead,
                                 double ceiling,
                                 double release)
    : channels_(std::max(channels, 1)),
      lookahead_(std::max(lookahead, 1)),
      ceiling_(std::clamp(ceiling, 1e-6, 1.0) * 32767.0),
      release_(release > 0 ? std::exp(-1.0 / release) : 0.0),
      minima_(lookahead_, 1.0),
      minima_sum_(lookahead_),
      delay_(static_cast<size_t>(lookahead_ - 1) * channels_, 0) {}

// At 48000 Hz this gives 48 frames of look-ahead and a release of 2880 frames.
HeadroomLimiter HeadroomLimiter::ForCapture(int sample_rate, int channels) {
  const int per_ms = std::max(sample_rate / 1000, 1);
  return HeadroomLimiter(channels, per_ms,
                         std::pow(10.0, kCaptureCeilingDb / 20.0),
                         60.0 * per_ms);
}

void HeadroomLimiter::Process(int16_t* interleaved, int frames) {
  Run(interleaved, interleaved, frames);
}

void HeadroomLimiter::Process(const float* in, int16_t* out, int frames) {
  Run(in, out, frames);
}

// `in` may be `out`: each frame is read before it is written.
template <typename Sample>
void HeadroomLimiter::Run(const Sample* in, int16_t* out, int frames) {
  const size_t ring_frames = static_cast<size_t>(lookahead_ - 1);
  for (int f = 0; f < frames; ++f) {
    const Sample* x = in + static_cast<size_t>(f) * channels_;
    int16_t* y = out + static_cast<size_t>(f) * channels_;
    double peak = 0;
    for (int c = 0; c < channels_; ++c) {
      const double a = std::fabs(static_cast<double>(x[c]));
      if (a > peak)
        peak = a;
    }
    const double need = peak > ceiling_ ? ceiling_ / peak : 1.0;

    // An older frame asking for an equal or higher gain can no longer be the minimum. With 0.7 and
    // 0.9 queued, 0.8 removes 0.9.
    while (!window_min_.empty() && window_min_.back().second >= need)
      window_min_.pop_back();
    window_min_.emplace_back(frame_, need);
    while (window_min_.front().first <= frame_ - lookahead_)
      window_min_.pop_front();
    const size_t slot = static_cast<size_t>(frame_ % lookahead_);
    // The slot still holds the minimum from one look-ahead ago, so it must be subtracted before
    // being overwritten.
    minima_sum_ += window_min_.front().second - minima_[slot];
    minima_[slot] = window_min_.front().second;
    if (slot == 0) {
      // Re-added now and then, so that rounding cannot build up in the sum.
      minima_sum_ = 0;
      for (double m : minima_)
        minima_sum_ += m;
    }
    const double smoothed = minima_sum_ / lookahead_;
    // A fall is taken at once; a rise closes in from below, so the gain never passes the mean.
    gain_ =
        smoothed < gain_ ? smoothed : smoothed + (gain_ - smoothed) * release_;

    // The frame leaving is the one `lookahead_ - 1` frames back.
    for (int c = 0; c < channels_; ++c) {
      double leaving = static_cast<double>(x[c]);
      if (ring_frames > 0) {
        const size_t at =
            static_cast<size_t>(frame_ % static_cast<int64_t>(ring_frames)) *
                channels_ +
            c;
        // Read before the overwrite: this slot holds the oldest frame.
        leaving = delay_[at];
        delay_[at] = static_cast<float>(x[c]);
      }
      double v = std::round(leaving * gain_);
      if (std::isnan(v))
        v = 0;  // a float caller's garbage stays silent, never undefined
      y[c] = static_cast<int16_t>(std::clamp(v, -ceiling_, ceiling_));
    }
    ++frame_;
  }
}

}  // namespace webrtc
