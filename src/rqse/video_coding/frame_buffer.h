// Holds the complete frames of one received video stream between the
// reference finder and the decoder's pull, ordered by picture id. Tracks for
// each frame whether everything it depends on has arrived (continuity) and
// has been handed out (decodability), feeds the jitter estimator and timing
// with every frame handed out, and decides when the next frame is due.
// NextFrame never blocks: it hands out a frame, says it is not due yet, or
// times out; the caller pulls again.
#ifndef RQSE_VIDEO_CODING_FRAME_BUFFER_H_
#define RQSE_VIDEO_CODING_FRAME_BUFFER_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "base/rtc_base/critical_section.h"

namespace webrtc {
class Clock;
}

namespace webrtc_qos {

class VCMJitterEstimator;
class VCMTiming;

struct FrameCounts;

// What the frame buffer and the video receiver report; the receive
// statistics implement it.
class VCMReceiveStatisticsCallback {
 public:
  virtual ~VCMReceiveStatisticsCallback() = default;
  virtual void OnReceiveRatesUpdated(uint32_t bitrate, uint32_t frame_rate) {}
  virtual void OnCompleteFrame(bool is_keyframe,
                               size_t size_bytes,
                               int64_t arrival_ms) = 0;
  virtual void OnFrameBufferOutputUpdated(int64_t frames_out,
                                          int64_t frames_received) = 0;
  virtual void OnFrameBufferTimingsUpdated(int decode_ms,
                                           int max_decode_ms,
                                           int current_delay_ms,
                                           int target_delay_ms,
                                           int jitter_buffer_ms,
                                           int min_playout_delay_ms,
                                           int render_delay_ms) = 0;
  virtual void OnDiscardedPacketsUpdated(int discarded_packets) {}
  virtual void OnFrameCountsUpdated(const FrameCounts& frame_counts) {}
};

namespace video_coding {

class FrameObject;

// The delay between consecutive handed-out frames: arrival spacing minus
// RTP timestamp spacing.
class FrameDelayTracker {
 public:
  explicit FrameDelayTracker(int64_t now_ms);
  void Reset(int64_t now_ms);
  // False (delay 0) for a timestamp older than the previous one.
  bool ComputeFrameDelay(uint32_t timestamp, int64_t* delay_ms, int64_t now_ms);

 private:
  int64_t reset_ms_;
  int32_t wraps_ = 0;
  uint32_t prev_timestamp_ = 0;
  int64_t prev_wall_ms_ = 0;
  int64_t last_ts_diff_ms_ = 0;
};

class FrameBuffer {
 public:
  enum ReturnReason { kFrameReady = 0, kWaitTimeout, kBufferStopped, kNotYet };

  FrameBuffer(uint32_t ssrc,
              webrtc::Clock* clock,
              VCMJitterEstimator* jitter_estimator,
              VCMTiming* timing,
              VCMReceiveStatisticsCallback* stats_callback);
  ~FrameBuffer();

  // Picture id of the last continuous frame, or -1.
  int InsertFrame(std::unique_ptr<FrameObject> frame);
  ReturnReason NextFrame(int64_t max_wait_ms,
                         std::unique_ptr<FrameObject>* frame_out);
  void SetProtectionMode(int mode);
  void Start();
  void Stop();
  void OnFrameDecoded();

  bool stream_jitter_opt() const { return stream_jitter_opt_; }
  int protection_mode() const { return protection_mode_; }
  const std::array<int32_t, 65>& jitter_opt_weights() const {
    return jitter_opt_weights_;
  }
  int64_t stream_jitter_delay_ms() const;
  // Entries of the frame table: frames held, decoded history and those
  // waited for by a held frame.
  size_t FramesHeldForTesting();

 private:
  static constexpr size_t kMaxNumDependentFrames = 8;
  static constexpr int kMaxFramesBuffered = 600;
  static constexpr int kMaxFramesHistory = 50;
  static constexpr int64_t kMaxAllowedRenderDelayMs = 10000;

  struct FrameKey {
    uint16_t picture_id;
    uint8_t spatial_layer;
  };
  struct FrameKeyOrder {
    bool operator()(const FrameKey& a, const FrameKey& b) const;
  };
  struct FrameInfo {
    std::array<FrameKey, kMaxNumDependentFrames> dependent_frames{};
    size_t num_dependent_frames = 0;
    size_t num_missing_continuous = 0;
    size_t num_missing_decodable = 0;
    bool continuous = false;
    std::unique_ptr<FrameObject> frame;
  };
  using FrameMap = std::map<FrameKey, FrameInfo, FrameKeyOrder>;

  bool HasValidReferences(const FrameObject& frame) const;
  bool UpdateFrameInfoWithIncomingFrame(const FrameObject& frame,
                                        FrameMap::iterator info);
  void PropagateContinuity(FrameMap::iterator start);
  void PropagateDecodability(const FrameInfo& info);
  void AdvanceLastDecodedFrame(FrameMap::iterator decoded);
  void UpdatePlayoutDelays(const FrameObject& frame);
  void UpdateStreamJitter(const FrameObject& frame);
  void UpdateJitterDelay();
  void ClearFramesAndHistory();
  void ClearEverything();
  bool IsRenderTimingOutOfBounds(const FrameObject& frame, int64_t now_ms);
  std::unique_ptr<FrameObject> HandOut(FrameMap::iterator entry,
                                       int64_t now_ms);
  static void InitJitterHistogram(std::array<int32_t, 65>* histogram);

  FrameMap frames_;
  rtc::CriticalSection crit_;
  const uint32_t ssrc_;
  webrtc::Clock* const clock_;
  // Set when an inserted frame becomes continuous; only polled.
  std::atomic<bool> new_continuous_frame_{false};
  VCMJitterEstimator* const jitter_estimator_;
  VCMTiming* const timing_;
  FrameDelayTracker inter_frame_delay_;
  uint32_t last_decoded_frame_timestamp_ = 0;
  FrameMap::iterator last_decoded_frame_it_;
  FrameMap::iterator last_continuous_frame_it_;
  FrameMap::iterator next_frame_it_;
  int num_frames_history_ = 0;
  int num_frames_buffered_ = 0;
  int dropped_while_full_ = 0;
  int64_t last_full_warning_ms_ = -1;
  bool stopped_ = false;
  int protection_mode_ = 3;  // NACK and FEC
  VCMReceiveStatisticsCallback* const stats_callback_;
  const bool stream_jitter_opt_;
  std::array<int32_t, 65> jitter_opt_weights_{};
  int64_t stream_jitter_delay_ms_ = 0;
  uint16_t last_jitter_picture_id_ = 0;
  uint32_t last_jitter_timestamp_ = 0;
  bool stream_jitter_started_ = false;
  int32_t frame_interval_ = 0;
  int last_inserted_stream_id_ = 0;
  int last_inserted_temporal_layer_ = -1;
  int64_t waiting_since_ms_ = 0;
  int64_t last_hand_out_ms_ = 0;
  int64_t keyframes_received_ = 0;
  int64_t frames_received_ = 0;
  int64_t frames_out_ = 0;
  std::atomic<int64_t> frames_decoded_{0};
  int64_t last_periodic_log_ms_ = 0;
};

}  // namespace video_coding
}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_CODING_FRAME_BUFFER_H_
