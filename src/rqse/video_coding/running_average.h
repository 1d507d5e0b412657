// The average of the last N integer samples in constant time: a ring of
// N + 1 running sums, so the window's sum is one difference.
#ifndef RQSE_VIDEO_CODING_RUNNING_AVERAGE_H_
#define RQSE_VIDEO_CODING_RUNNING_AVERAGE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace webrtc_qos {
namespace video_coding {

class RunningAverage {
 public:
  explicit RunningAverage(size_t window);

  void Add(int32_t sample);
  // min(samples added, window).
  size_t SampleCount() const;
  // The integer mean of the last `k` samples; none when `k` is 0 or more
  // than SampleCount.
  std::optional<int32_t> Average(size_t k) const;
  std::optional<int32_t> Average() const { return Average(SampleCount()); }
  void Reset();

 private:
  const size_t window_;
  // The running sums are 64 bits: the frame-drop average adds 100 a frame,
  // and a 32-bit sum overflowed after days of streaming.
  std::vector<int64_t> history_;
  uint64_t count_ = 0;
  int64_t sum_ = 0;
};

}  // namespace video_coding
}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_CODING_RUNNING_AVERAGE_H_
