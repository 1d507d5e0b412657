// Two audio delays for the engine's statistics: uplink, capture to hand-over
// to the network for each audio frame sent, summarised once a second; and
// downlink, the delay the jitter buffer measures per received packet,
// summarised once a second per SSRC. One instance per process (Instance());
// tests may build their own. Reads the process-wide real-time clock, which
// honours the test clock override.
#ifndef RQSE_RTP_RTCP_AUDIO_DELAY_STATISTICS_H_
#define RQSE_RTP_RTCP_AUDIO_DELAY_STATISTICS_H_

#include <stdint.h>

#include <map>
#include <vector>

#include "base/rtc_base/critical_section.h"

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

struct UplinkDelayStats {
  uint32_t ssrc = 0;
  int32_t max_delay_ms = 0;
  int32_t avg_delay_ms = 0;
  int32_t min_delay_ms = -1;  // -1: none
};

struct DownlinkDelayStats {
  int32_t sum_ms = 0;
  int32_t count = 0;
  int32_t max_ms = 0;
  int32_t min_ms = -1;
  int32_t reported_max_ms = 0;
  int32_t reported_avg_ms = 0;
  int32_t reported_min_ms = -1;
};

class AudioDelayStatistics {
 public:
  // Frames captured and never sent are dropped after this long.
  static constexpr int64_t kCaptureEntryMaxAgeMs = 5000;

  static AudioDelayStatistics& Instance();

  AudioDelayStatistics();
  ~AudioDelayStatistics();
  AudioDelayStatistics(const AudioDelayStatistics&) = delete;
  AudioDelayStatistics& operator=(const AudioDelayStatistics&) = delete;

  // Keyed by the RTP timestamp the frame's packets will carry.
  void RecordCaptureTime(uint32_t rtp_timestamp, int64_t capture_time_ms);
  // Moves an entry to `rtp_timestamp + offset`, for a sender whose packets
  // carry the timestamp with that offset added.
  void ApplyTimestampOffset(uint32_t offset, uint32_t rtp_timestamp);
  void OnPacketSent(uint32_t rtp_timestamp,
                    int64_t send_time_ms,
                    uint32_t ssrc);
  // A frame without payload was sent: nothing to time, only counted.
  void CountEmptyFrame();
  int64_t empty_frame_count() const;
  void GetUplinkDelay(int32_t* max_ms,
                      int32_t* min_ms,
                      int32_t* avg_ms,
                      uint32_t* ssrc) const;
  void ResetUplink();

  void AddDownlinkDelay(int32_t delay_ms, uint32_t ssrc);
  // Leaves the outputs untouched for an unknown SSRC.
  void GetDownlinkDelay(uint32_t ssrc,
                        int32_t* max_ms,
                        int32_t* min_ms,
                        int32_t* avg_ms) const;
  void RemoveStream(uint32_t ssrc);
  void Reset();

  size_t PendingCaptureCountForTesting() const;

 private:
  void ResetUplinkLocked();

  mutable rtc::CriticalSection uplink_lock_;
  mutable rtc::CriticalSection downlink_lock_;
  // Guarded by uplink_lock_:
  std::map<uint32_t, int64_t> capture_times_;
  std::vector<int32_t> uplink_delays_;
  UplinkDelayStats uplink_stats_;
  webrtc::Clock* const clock_;
  int64_t last_uplink_compute_ms_ = 0;
  int64_t last_capture_purge_ms_ = 0;
  int64_t empty_frames_ = 0;
  // Guarded by downlink_lock_:
  std::map<uint32_t, DownlinkDelayStats> downlink_stats_;
  int64_t last_downlink_rollover_ms_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_AUDIO_DELAY_STATISTICS_H_
