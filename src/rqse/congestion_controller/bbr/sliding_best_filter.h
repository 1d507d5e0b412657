// Best-of-window estimator over a 64-bit time axis (round counts, feedback
// counters or milliseconds, whichever the owner uses). Slots 0, 1 and 2 hold
// the best, second-best and third-best estimates of the window; slot 3
// receives the value a reset starts from. A filter whose best still equals
// its zero value resets on its next sample.
//
//   SlidingBestFilter<Duration, MinOf> min_rtt(10000, Duration::PlusInfinity(),
//                                              Duration::PlusInfinity(), now);
//   min_rtt.Update(sample, now_ms);
//   Duration best = min_rtt.GetBest();
#ifndef RQSE_CONGESTION_CONTROLLER_BBR_SLIDING_BEST_FILTER_H_
#define RQSE_CONGESTION_CONTROLLER_BBR_SLIDING_BEST_FILTER_H_

#include <cstdint>

#include "rqse/congestion_controller/bbr/network_types.h"

namespace webrtc_qos {

struct MaxOf {
  template <typename T>
  bool operator()(const T& a, const T& b) const {
    return a >= b;
  }
};
struct MinOf {
  template <typename T>
  bool operator()(const T& a, const T& b) const {
    return a <= b;
  }
};

template <typename T, typename Better>
class SlidingBestFilter {
 public:
  struct Slot {
    T sample;
    int64_t time;
  };

  SlidingBestFilter(int64_t window_length,
                    T zero_value,
                    T initial_sample,
                    int64_t initial_time)
      : window_length_(window_length), zero_value_(zero_value) {
    for (Slot& s : slots_)
      s = {initial_sample, initial_time};
  }

  void Update(T sample, int64_t time) {
    const int64_t w = window_length_;
    if (slots_[0].sample == zero_value_ || better_(sample, slots_[0].sample) ||
        Elapsed(time, slots_[2].time) > w) {
      Reset(sample, time);
      return;
    }
    if (better_(sample, slots_[1].sample)) {
      slots_[1] = {sample, time};
      slots_[2] = slots_[1];
    } else if (better_(sample, slots_[2].sample)) {
      slots_[2] = {sample, time};
    }
    if (Elapsed(time, slots_[0].time) > w) {
      slots_[0] = slots_[1];
      slots_[1] = slots_[2];
      slots_[2] = {sample, time};
      if (Elapsed(time, slots_[0].time) > w) {
        slots_[0] = slots_[1];
        slots_[1] = slots_[2];
      }
      return;
    }
    if (slots_[1].sample == slots_[0].sample &&
        Elapsed(time, slots_[1].time) > (w >> 2)) {
      slots_[1] = {sample, time};
      slots_[2] = slots_[1];
      return;
    }
    if (slots_[2].sample == slots_[1].sample &&
        Elapsed(time, slots_[2].time) > (w >> 1)) {
      slots_[2] = {sample, time};
    }
  }

  // Writes (sample, time) into slot 3 and every estimate.
  void Reset(T sample, int64_t time) {
    slots_[3] = {sample, time};
    slots_[0] = slots_[1] = slots_[2] = slots_[3];
  }

  T GetBest() const { return slots_[0].sample; }
  T GetSecondBest() const { return slots_[1].sample; }
  T GetThirdBest() const { return slots_[2].sample; }
  const Slot& slot(int i) const { return slots_[i]; }

 private:
  // Saturating, so absurd times from the network stay defined.
  static int64_t Elapsed(int64_t now, int64_t then) {
    return SaturatingSub(now, then);
  }

  int64_t window_length_;
  T zero_value_;
  Slot slots_[4];
  Better better_;
};

}  // namespace webrtc_qos

#endif  // RQSE_CONGESTION_CONTROLLER_BBR_SLIDING_BEST_FILTER_H_
