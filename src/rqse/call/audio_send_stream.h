// The published audio stream of the call. Declared here with the operations
// the QoS engine calls; the call's audio send stream completes it.
#ifndef RQSE_CALL_AUDIO_SEND_STREAM_H_
#define RQSE_CALL_AUDIO_SEND_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct rqse_audio_frame;

namespace rqse_qos {
class StatEventCallback;
}  // namespace rqse_qos

namespace webrtc_qos {

struct rqse_context;
class NotifyCallback;
class Transport;
class AudioDynamicControl;
class RtpTransportControllerSendInterface;
struct ReceivedMediaEntry;

struct AudioSendStreamConfig {
  uint32_t ssrc = 0;
  std::string track_name;
  int32_t stream_type = 0;
  std::string cname;
  int32_t rtcp_report_interval_ms = 1000;
  int32_t mode = 4;
  rqse_context* context = nullptr;
  std::vector<std::pair<std::string, int32_t>> extensions;  // (url, id)
  std::string payload_name;
  std::string codec;
  uint16_t pt = 0;
  uint32_t def_bw = 0;
  uint32_t min_bw = 0;
  uint32_t spl_rt = 0;
  uint8_t chn_cnt = 0;
  uint8_t engine_mode = 0;
  NotifyCallback* notify = nullptr;
  rqse_qos::StatEventCallback* stat_event = nullptr;
  Transport* transport = nullptr;
  // The send transport controller of the call (not owned).
  RtpTransportControllerSendInterface* transport_controller = nullptr;
};

// Bitrates in bps.
struct AudioSendStreamStats {
  uint32_t all_bw = 0;
  uint32_t src_bw = 0;
  uint32_t pad_bw = 0;
  uint32_t retr_bw = 0;
  uint32_t rtp_ct = 0;
  uint32_t rtp_ls = 0;
  uint32_t padding_rtp_cnt = 0;
  uint32_t enc_ms = 0;
  uint8_t ranking = 0;
  uint32_t nack_ct = 0;
  uint32_t enc_br = 0;
  uint32_t updly = 0;
  // Since the last reset: the smallest audio level (-1 none) and the
  // largest frame duration value handed in, and the retransmitted and
  // padding packets.
  int32_t min_audio_level = -1;
  int64_t max_frame_value = 0;
  uint32_t retransmitted_packets = 0;
  uint32_t padding_packets = 0;
  // Process-wide audio delay figures (ms) and the end-to-end delay.
  int32_t delay_max_ms = 0;
  int32_t delay_min_ms = 0;
  int32_t uplink_delay_ms = 0;
  int32_t end_to_end_delay_ms = 0;
};

class AudioSendStream {
 public:
  virtual ~AudioSendStream() = default;
  virtual void Start() = 0;
  virtual void SetSuspended(bool suspended) = 0;
  // `reset` starts the interval counters over.
  virtual void GetStats(AudioSendStreamStats* stats, bool reset) = 0;
  virtual AudioDynamicControl* dynamic_control() = 0;
  // True when the RTP module took the frame.
  virtual bool SendAudioData(const rqse_audio_frame& frame) = 0;
  // The stream logs its first send once.
  virtual void OnSendTime(int64_t now_ms) = 0;

  // What the call does with the stream: RTCP and acknowledged packets go to
  // its RTP/RTCP module. IncomingRtcpPacket answers non-zero when taken.
  virtual int32_t IncomingRtcpPacket(const uint8_t* packet, size_t length) {
    return 0;
  }
  virtual void OnPacketArrive(const std::vector<ReceivedMediaEntry>& packets) {}
};

}  // namespace webrtc_qos

#endif  // RQSE_CALL_AUDIO_SEND_STREAM_H_
