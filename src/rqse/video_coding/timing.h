// Turns RTP timestamps of received video into local render times and says how
// long a frame may still wait before decoding. One per receive stream, shared
// by the frame buffer, the receiver and the statistics; every call takes the
// timing's own lock.
#ifndef RQSE_VIDEO_CODING_TIMING_H_
#define RQSE_VIDEO_CODING_TIMING_H_

#include <cstdint>
#include <memory>

#include "base/rtc_base/critical_section.h"

namespace webrtc {
class Clock;
}

namespace webrtc_qos {

class TimestampExtrapolator;
class VCMCodecTimer;

class VCMTiming {
 public:
  explicit VCMTiming(webrtc::Clock* clock);
  virtual ~VCMTiming();

  void Reset();
  void SetRenderDelay(int delay_ms);
  void SetMinimumDelay(int delay_ms);
  void SetMaximumDelay(int delay_ms);
  // The first non-zero jitter delay also becomes the current delay.
  void SetJitterDelay(int delay_ms);
  void AdvanceCurrentDelay(int64_t render_time_ms, int64_t now_ms);
  int32_t OnFrameDecoded(int32_t decode_time_ms,
                         int64_t now_ms,
                         int64_t render_time_ms);
  void IncomingTimestamp(uint32_t timestamp, int64_t now_ms);

  virtual int64_t ComputeRenderTime(uint32_t timestamp,
                                    int64_t now_ms,
                                    int32_t frames_buffered);
  // Never negative.
  virtual int32_t WaitTimeUntilDecode(int64_t render_time_ms, int64_t now_ms);
  // False until a frame was decoded.
  virtual bool GetDelays(int* last_decode_ms,
                         int* required_decode_ms,
                         int* current_delay_ms,
                         int* target_delay_ms,
                         int* jitter_delay_ms,
                         int* min_playout_delay_ms,
                         int* render_delay_ms);
  int TargetDelay() const;
  int CurrentDelay() const;

 private:
  int RequiredDecodeTimeLocked() const;
  int TargetDelayLocked() const;

  rtc::CriticalSection crit_;
  webrtc::Clock* const clock_;
  std::unique_ptr<TimestampExtrapolator> ts_extrapolator_;
  std::unique_ptr<VCMCodecTimer> codec_timer_;
  int render_delay_ms_ = 10;
  int min_playout_delay_ms_ = 0;
  int max_playout_delay_ms_ = 10000;
  int jitter_delay_ms_ = 0;
  int current_delay_ms_ = 0;
  int last_decode_ms_ = 0;
  int64_t frames_decoded_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_CODING_TIMING_H_
