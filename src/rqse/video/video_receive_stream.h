// A subscribed video stream of the call. Declared here with the operations
// the QoS engine calls; the video receive stream completes it.
#ifndef RQSE_VIDEO_VIDEO_RECEIVE_STREAM_H_
#define RQSE_VIDEO_VIDEO_RECEIVE_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace webrtc_qos {

struct rqse_context;
class AudioReceiveStream;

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
    std::map<std::string, std::string> parameters;
  };
  std::vector<Decoder> decoders;
  // Retransmissions' SSRC; 0: none.
  uint32_t rtx_ssrc = 0;
  std::string sync_group;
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
  virtual ~VideoReceiveStream() = default;
  virtual void Start() = 0;
  virtual void OnDecodeResult(const VideoDecodeResult& result) = 0;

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
