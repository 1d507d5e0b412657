// Keeps the best three samples of a sliding time window (best first), so
// that the best of the window is known without storing every sample. One
// shape for the minimum and the maximum; the samples are ints or floats.
// The network-quality evaluator, the audio receive statistics and the audio
// dynamic control use it.
#ifndef RQSE_CALL_WINDOWED_FILTER_H_
#define RQSE_CALL_WINDOWED_FILTER_H_

#include <cstdint>

namespace webrtc_qos {

template <class T>
struct MaxFilterOrder {
  bool operator()(T a, T b) const { return a >= b; }
};
template <class T>
struct MinFilterOrder {
  bool operator()(T a, T b) const { return a <= b; }
};

// `AtLeastAsGood(a, b)`: a is at least as good as b.
template <class T, class AtLeastAsGood>
class WindowedFilter {
 public:
  struct Sample {
    T sample;
    int64_t time;
  };

  // All three estimates start as (zero, now).
  WindowedFilter(int64_t window_length, T zero_value, int64_t now)
      : window_length_(window_length), zero_value_(zero_value) {
    Reset(zero_value, now);
  }

  void Reset(T sample, int64_t time) {
    estimates_[0] = estimates_[1] = estimates_[2] = Sample{sample, time};
  }

  void Update(T sample, int64_t time) {
    const AtLeastAsGood better;
    if (estimates_[0].sample == zero_value_ ||
        better(sample, estimates_[0].sample) ||
        time - estimates_[2].time > window_length_) {
      Reset(sample, time);
      return;
    }
    if (better(sample, estimates_[1].sample)) {
      estimates_[1] = estimates_[2] = Sample{sample, time};
    } else if (better(sample, estimates_[2].sample)) {
      estimates_[2] = Sample{sample, time};
    }
    if (time - estimates_[0].time > window_length_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = Sample{sample, time};
      if (time - estimates_[0].time > window_length_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    if (estimates_[1].sample == estimates_[0].sample &&
        time - estimates_[1].time > (window_length_ >> 2)) {
      estimates_[1] = estimates_[2] = Sample{sample, time};
      return;
    }
    if (estimates_[2].sample == estimates_[1].sample &&
        time - estimates_[2].time > (window_length_ >> 1)) {
      estimates_[2] = Sample{sample, time};
    }
  }

  T GetBest() const { return estimates_[0].sample; }
  T GetSecondBest() const { return estimates_[1].sample; }
  T GetThirdBest() const { return estimates_[2].sample; }

 private:
  const int64_t window_length_;
  const T zero_value_;
  Sample estimates_[3];
};

}  // namespace webrtc_qos

#endif  // RQSE_CALL_WINDOWED_FILTER_H_
