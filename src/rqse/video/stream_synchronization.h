// The arithmetic of audio/video synchronisation: how far video lags audio
// from one pair of measurements, and how much extra playout delay each
// stream should get, moved in filtered, bounded steps.
#ifndef RQSE_VIDEO_STREAM_SYNCHRONIZATION_H_
#define RQSE_VIDEO_STREAM_SYNCHRONIZATION_H_

#include <cstdint>

#include "base/system_wrappers/rtp_to_ntp_estimator.h"

namespace webrtc_qos {

class StreamSynchronization {
 public:
  struct Measurements {
    webrtc::RtpToNtpEstimator rtp_to_ntp;
    int64_t latest_receive_time_ms = 0;
    uint32_t latest_timestamp = 0;
  };

  // Relative delays beyond this are taken for broken measurements.
  static constexpr int kMaxDeltaDelayMs = 10000;

  StreamSynchronization(int video_stream_id, int audio_stream_id);

  // Positive: video arrives later than audio captured at the same instant.
  // False when either capture time cannot be estimated or the result is
  // out of range (the value is written in that case too).
  static bool ComputeRelativeDelay(const Measurements& audio_measurement,
                                   const Measurements& video_measurement,
                                   int* relative_delay_ms);

  // Updates the running average of the difference; when it is large enough,
  // moves the extra delay of one stream by a bounded step and writes both
  // targets. False (nothing written) while the average stays small.
  // `*total_video_delay_target_ms` carries the video's current delay in.
  bool ComputeDelays(int relative_delay_ms,
                     int current_audio_delay_ms,
                     int* total_audio_delay_target_ms,
                     int* total_video_delay_target_ms);

  int avg_diff_ms() const { return avg_diff_ms_; }
  int extra_video_delay_ms() const { return extra_video_delay_ms_; }
  int extra_audio_delay_ms() const { return extra_audio_delay_ms_; }

 private:
  int extra_video_delay_ms_ = 0;
  int last_video_delay_ms_ = 0;
  int extra_audio_delay_ms_ = 0;
  int last_audio_delay_ms_ = 0;
  const int video_stream_id_;
  const int audio_stream_id_;
  const int base_target_delay_ms_ = 0;
  int avg_diff_ms_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_STREAM_SYNCHRONIZATION_H_
