// The encoder's target rate, input and sent frame rates and sent bitrate of
// one published track, with the frame dropper that keeps the output near
// the target. Every operation takes the lock: the control calls it from its
// queue and its statistics are read from the engine's thread.
#ifndef RQSE_VIDEO_DYNAMIC_CONTROL_MEDIA_OPTIMIZATION_H_
#define RQSE_VIDEO_DYNAMIC_CONTROL_MEDIA_OPTIMIZATION_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "rqse/video_dynamic_control/frame_dropper.h"

namespace webrtc_qos {

struct rqse_context;

class MediaOptimization {
 public:
  explicit MediaOptimization(rqse_context* context);
  ~MediaOptimization();
  MediaOptimization(const MediaOptimization&) = delete;
  MediaOptimization& operator=(const MediaOptimization&) = delete;

  void SetEncodingData(int32_t max_bit_rate,
                       int32_t target_bitrate,
                       uint16_t width,
                       uint16_t height,
                       uint32_t frame_rate,
                       int num_temporal_layers,
                       int32_t mtu);
  // Returns the target: the bitrate, capped by the maximum when one is set.
  int32_t SetTargetRates(int32_t target_bitrate);
  void EnableFrameDropper(bool enable);
  // `length` in bytes, the whole frame; `timestamp` in ms.
  void UpdateWithEncodedData(size_t length, uint32_t timestamp, bool key);
  // Counts an input frame and answers whether to drop the next one.
  bool DropFrame();
  uint32_t InputFrameRate();
  int32_t SentFrameRate();
  int32_t SentBitRate();

  // Tests reach the dropper's state through here (under no lock).
  FrameDropper* frame_dropper_for_testing() { return frame_dropper_.get(); }

 private:
  struct EncodedFrameSample {
    size_t size_bytes;
    uint32_t timestamp;
    int64_t time_complete_ms;
  };
  static constexpr int kFrameCountHistorySize = 90;
  static constexpr int64_t kFrameHistoryWinMs = 2000;
  static constexpr int64_t kBitrateAverageWinMs = 1000;

  void UpdateIncomingFrameRate(int64_t now_ms);
  void ProcessIncomingFrameRate(int64_t now_ms);
  void PurgeOldFrameSamples(int64_t now_ms);
  void UpdateSentBitrate(int64_t now_ms);
  void UpdateSentFramerate();

  std::mutex lock_;
  rqse_context* const context_;
  int32_t max_bit_rate_ = 0;
  int32_t target_bitrate_ = 0;
  float user_frame_rate_ = 0;
  uint16_t codec_width_ = 0;
  uint16_t codec_height_ = 0;
  int num_layers_ = 1;
  int32_t max_payload_size_ = 1460;
  int64_t incoming_frame_times_[kFrameCountHistorySize];
  float incoming_frame_rate_ = 0;
  std::deque<EncodedFrameSample> encoded_frame_samples_;
  uint32_t avg_sent_bit_rate_bps_ = 0;
  uint32_t avg_sent_framerate_ = 0;
  std::unique_ptr<FrameDropper> frame_dropper_;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_DYNAMIC_CONTROL_MEDIA_OPTIMIZATION_H_
