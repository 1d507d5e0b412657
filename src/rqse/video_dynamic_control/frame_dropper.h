// A leaky bucket of encoded kilobits, drained at the target rate, that
// decides when the next frame should be dropped, so that the encoder's output
// stays near the target rate. Key frames and unusually large delta frames are
// spread over several leaks.
// No lock: media optimization serialises every call.
#ifndef RQSE_VIDEO_DYNAMIC_CONTROL_FRAME_DROPPER_H_
#define RQSE_VIDEO_DYNAMIC_CONTROL_FRAME_DROPPER_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/rtc_base/exp_filter.h"
#include "base/rtc_base/rate_statistics.h"

namespace webrtc_qos {

struct rqse_context;

class FrameDropper {
 public:
  // `context` (may be null): its network-good bit doubles the budget.
  explicit FrameDropper(rqse_context* context);
  virtual ~FrameDropper();
  FrameDropper(const FrameDropper&) = delete;
  FrameDropper& operator=(const FrameDropper&) = delete;

  virtual void Reset();
  virtual void Enable(bool enable);
  virtual bool ShouldDrop();
  virtual void Fill(size_t bytes, bool delta_frame);
  virtual void Leak(uint32_t input_framerate);
  virtual void UpdateRates(float bitrate_kbps, float incoming_frame_rate);

  float accumulator() const { return accumulator_; }
  float accumulator_max() const { return accumulator_max_; }
  float target_bitrate() const { return target_bitrate_; }
  int large_frame_accumulation_count() const {
    return large_frame_accumulation_count_;
  }
  float large_frame_accumulation_chunk_size() const {
    return large_frame_accumulation_chunk_size_;
  }
  float drop_ratio() const { return drop_ratio_.filtered(); }
  // Tests: the drop ratio as if the filter had settled there.
  void SetDropRatioForTesting(float ratio);

 private:
  void UpdateDropRatio();
  std::optional<uint32_t> ActualRateKbps() const;

  rqse_context* const context_;
  rtc::ExpFilter key_frame_ratio_{0.99f};
  rtc::ExpFilter delta_frame_size_avg_kbits_{0.9f};
  float large_frame_accumulation_spread_ = 15.0f;
  int large_frame_accumulation_count_ = 0;
  float large_frame_accumulation_chunk_size_ = 0.0f;
  float accumulator_ = 0.0f;
  float accumulator_max_ = 150.0f;
  float target_bitrate_ = 300.0f;
  bool drop_next_ = false;
  rtc::ExpFilter drop_ratio_{0.9f, 0.96f};
  int drop_count_ = 0;
  float incoming_frame_rate_ = 30.0f;
  bool was_below_max_ = true;
  bool enabled_ = true;
  const float max_drop_duration_secs_ = 4.0f;
  float input_framerate_ = 30.0f;
  // Encoded kilobits per second over the last second.
  static constexpr int64_t kRateWindowMs = 1000;
  webrtc::RateStatistics encoded_rate_{kRateWindowMs, 1.0f};
  // When the first frame was counted (-1: none yet). Until a whole window
  // has passed, the rate is not read: over the first few frames it divides
  // a key frame by tens of milliseconds.
  int64_t first_fill_ms_ = -1;
  float last_frame_size_kbits_ = 0.0f;
  // When the bucket last leaked (-1: not since the reset).
  int64_t last_leak_ms_ = -1;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_DYNAMIC_CONTROL_FRAME_DROPPER_H_
