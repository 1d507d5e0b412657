/*
 * Add stores each new running total at slot count_ modulo (window + 1), and Average subtracts the
 * total from k samples earlier.
 */
#include "rqse/video_coding/running_average.h"

#include <algorithm>

namespace webrtc_qos {
namespace video_coding {

RunningAverage::RunningAverage(size_t window)
    : window_(window), history_(window + 1, 0) {}

void RunningAverage::Add(int32_t sample) {
  ++count_;
  sum_ += sample;
  history_[count_ % history_.size()] = sum_;
}

size_t RunningAverage::SampleCount() const {
  return static_cast<size_t>(std::min<uint64_t>(count_, window_));
}

std::optional<int32_t> RunningAverage::Average(size_t k) const {
  if (k == 0 || k > SampleCount())
    return std::nullopt;
  // After 10 and 20, Average(1) gives 30 - 10 = 20. When k equals count_, slot 0 still holds its
  // initial zero.
  const int64_t before = history_[(count_ - k) % history_.size()];
  return static_cast<int32_t>((sum_ - before) / static_cast<int64_t>(k));
}

void RunningAverage::Reset() {
  count_ = 0;
  sum_ = 0;
  std::fill(history_.begin(), history_.end(), 0);
}

}  // namespace video_coding
}  // namespace webrtc_qos
