// A subscribed video stream of the call. Declared here with the operations
// the QoS engine calls; the video receive stream completes it.
#ifndef RQSE_VIDEO_VIDEO_RECEIVE_STREAM_H_
#define RQSE_VIDEO_VIDEO_RECEIVE_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rqse/video_coding/encoded_frame.h"

namespace rqse_qos {
class StatEventCallback;
}

namespace rtc {
class Thread;
}

namespace webrtc_qos {

struct rqse_context;
struct VideoReceiveStreamStats;
class AudioReceiveStream;
class NotifyCallback;
class Transport;

struct VideoReceiveStreamConfig {
  uint32_t ssrc = 0;
  std::string track_name;
  int32_t stream_type = 0;
  std::string cname;
  int32_t rtcp_report_interval_ms = 1000;
  int32_t mode = 4;
  rqse_context* context = nullptr;
  std::vector<std::pair<std::string, int32_t>> extensions;  // (url, id)
  uint16_t pt = 0;
  uint16_t red_pt = 0;
  uint16_t fec_type = 0;
  uint16_t ulpfec_pt = 0;  // fec_type 1
  uint16_t rsfec_pt = 0;   // any other fec_type
  bool ltr = false;
  bool scc = false;
  bool rcc = false;
  struct Decoder {
    uint16_t payload_type = 0;
    std::string payload_name;
    std::map<std::string, std::string> codec_params;
  };
  std::vector<Decoder> decoders;
  // Retransmissions' SSRC; 0: none.
  uint32_t rtx_ssrc = 0;
  std::string sync_group;
  // Where the stream's RTCP goes; may be null (nothing sent).
  Transport* rtcp_send_transport = nullptr;
  // 0: no NACK module.
  int32_t nack_history_ms = 1000;
  // First-packet and first-frame events; may be null.
  rqse_qos::StatEventCallback* stat_event_callback = nullptr;
  // Handed back to the call table's remove-stream entries; may be null.
  NotifyCallback* notify = nullptr;
  // Receive-side RS-FEC repair, on `rsfec_worker` when set.
  bool rsfec_receive = false;
  rtc::Thread* rsfec_worker = nullptr;
};

// One frame the bridge pulled, ready for its decoder. `image.buffer` points
// into `bitstream`, which the record owns.
struct PulledVideoFrame {
  EncodedImage image;
  uint8_t payload_type = 0;
  int32_t codec_type = kVideoCodecUnknown;
  CodecSpecificInfo codec_specific;
  int64_t render_time_ms = 0;
  uint16_t picture_id = 0;
  std::unique_ptr<uint8_t[]> bitstream;
};

// The outcome of the bridge's decode of the frame it pulled last.
struct VideoDecodeResult {
  int32_t result = 0;  // 0 decoded, else the decoder's error code
  int32_t idr_nr = 0;
  int32_t cur_fn = 0;
  int64_t rpsi = 0;
  uint8_t send_rpsi = 0;
  uint8_t hardware_decoding = 0;
  uint16_t picture_id = 0;
  int32_t decode_cost_ms = 0;
  int32_t qp = 0;
  int32_t further = 0;  // passed on to the decoded-frame statistics
  int64_t render_time_ms = 0;
  uint8_t complete = 0;
  uint8_t non_stand_scc = 0;
  uint8_t non_stand_rcc = 0;
};

class VideoReceiveStream {
 public:
  using Stats = VideoReceiveStreamStats;

  virtual ~VideoReceiveStream() = default;
  virtual void Start() = 0;
  virtual void OnDecodeResult(const VideoDecodeResult& result) = 0;
  // One pull of the next decodable frame: true when `out` was filled.
  virtual bool Decode(PulledVideoFrame* out) { return false; }
  // False when the stream keeps no statistics.
  virtual bool GetStats(Stats* stats) { return false; }

  // What the call does with the stream. The stream's RTP receiver registers
  // itself as a sink of the call's video demuxer when it is made and removes
  // itself when it goes.
  // Called under the call's receive lock: must not call back into the call.
  virtual void SetSyncChannel(AudioReceiveStream* audio) {}
  // 0 up (RTCP on), anything else down.
  virtual void SignalNetworkState(int32_t state) {}
  // True when the stream took the packet.
  virtual bool DeliverRtcp(const uint8_t* packet, size_t length) {
    return false;
  }
  // The engine's RTT override, given to the stream's RTP receiver.
  virtual void SetRtt(int64_t avg_rtt_ms, int64_t max_rtt_ms) {}
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_VIDEO_RECEIVE_STREAM_H_
