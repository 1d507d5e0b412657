// One media stream as audio/video synchronisation sees it. The audio and the
// video receive streams implement it; the synchronizer reads when their
// latest packets were captured and received and raises the minimum playout
// delay of the stream that runs ahead.
#ifndef RQSE_VIDEO_SYNCABLE_H_
#define RQSE_VIDEO_SYNCABLE_H_

#include <cstdint>
#include <optional>

namespace webrtc_qos {

class Syncable {
 public:
  struct Info {
    int64_t latest_receive_time_ms = 0;
    uint32_t latest_received_capture_timestamp = 0;
    // The last sender report's NTP time and its RTP timestamp.
    uint32_t capture_time_ntp_secs = 0;
    uint32_t capture_time_ntp_frac = 0;
    uint32_t capture_time_source_clock = 0;
    int current_delay_ms = 0;
  };

  virtual ~Syncable() = default;

  virtual int id() const = 0;
  // Empty until the stream has received packets and a sender report.
  virtual std::optional<Info> GetInfo() const = 0;
  // The RTP timestamp playing out now.
  virtual uint32_t GetPlayoutTimestamp() const = 0;
  virtual void SetMinimumPlayoutDelay(int delay_ms) = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_SYNCABLE_H_
