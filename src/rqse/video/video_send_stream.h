// One published video stream of the call. Declared here with what the QoS
// bridge touches; the video send stream completes the class.
#ifndef RQSE_VIDEO_VIDEO_SEND_STREAM_H_
#define RQSE_VIDEO_VIDEO_SEND_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct rqse_pub_stream;

namespace rqse_qos {
class StatEventCallback;
}  // namespace rqse_qos

namespace webrtc_qos {

struct rqse_context;
class NotifyCallback;
class Transport;
class VideoDynamicControl;
struct EncodedImage;
struct ReceivedMediaEntry;

// The codec-specific header of a frame handed to the send stream.
struct CodecSpecificHeader {
  uint32_t codec_type = 0;  // 2 H.264, 3 HEVC
  uint8_t temp_idx = 0;
  int16_t pic_id = 0;
  // Distance back to the referenced picture id; 0 marks a picture coded
  // from a long-term reference (rqse_video_frame::ref_pic_delta).
  int8_t ref_pic_delta = 0;
  uint8_t header[4] = {};
  bool key = false;
};

struct VideoSendStreamConfig {
  uint32_t ssrc = 0;
  std::string track_name;
  int32_t stream_type = 0;
  std::string cname;
  int32_t rtcp_report_interval_ms = 1000;
  int32_t mode = 4;
  rqse_context* context = nullptr;
  std::vector<std::pair<std::string, int32_t>> extensions;  // (url, id)
  std::string payload_name;
  bool hevc = false;
  uint16_t pt = 0;
  uint16_t red_pt = 0;
  uint16_t fec_type = 0;
  uint16_t fec_pt = 0;
  uint32_t def_bw = 0;
  uint32_t min_bw = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t fps = 0;
  bool screen = false;
  bool ltr = false;
  bool scc = false;
  bool rcc = false;
  NotifyCallback* notify = nullptr;
  rqse_qos::StatEventCallback* stat_event = nullptr;
  Transport* transport = nullptr;
};

// Bitrates in bps.
struct VideoSendStreamStats {
  uint32_t all_bw = 0;
  uint32_t src_bw = 0;
  uint32_t pad_bw = 0;
  uint32_t fec_bw = 0;
  uint32_t retr_bw = 0;
  uint32_t rtp_ct = 0;
  uint32_t rtp_ls = 0;
  uint32_t nack_ct = 0;
  uint32_t key_frames = 0;
  uint32_t delta_frames = 0;
  uint32_t enc_ms = 0;
  uint32_t sfimax = 0;
  // The interval figures of the send stream itself.
  uint32_t frames_encoded = 0;  // handed in since the last reset
  uint32_t fec_packets = 0;
  uint32_t retransmitted_packets = 0;
  uint32_t nack_requests = 0;
  uint32_t unique_nack_requests = 0;
  uint32_t padding_packets = 0;
  int32_t frame_interval_max_ms = -1;
  int32_t frame_interval_min_ms = -1;
  int32_t frame_count_interval_max_ms = 0;
  int32_t frame_count_interval_min_ms = 0;
  uint32_t avg_qp = 0;
  uint32_t encoded_kbits = 0;
  uint32_t refused_frames = 0;  // frames without a NAL unit
};

class VideoSendStream {
 public:
  virtual ~VideoSendStream() = default;
  virtual void Start() = 0;
  virtual void SetSuspended(bool suspended) = 0;
  // Width, height, fps, def_bw and min_bw of the record.
  virtual void Reconfigure(const rqse_pub_stream& record) = 0;
  // `reset` starts the interval counters over.
  virtual void GetStats(VideoSendStreamStats* stats, bool reset) = 0;
  // True when sent. `fragmentation` null: built from the bitstream.
  // `frame_extra`: the engine's frame record, which carries the frame's QP
  // byte.
  virtual bool onEncodedFrame(const EncodedImage& image,
                              const CodecSpecificHeader& header,
                              const void* fragmentation,
                              const void* frame_extra) = 0;

  // What the call does with the stream.
  // Cleared before the stream is destroyed.
  virtual void ClearStarted() {}
  // True when the stream took the packet.
  virtual bool DeliverRtcp(const uint8_t* packet, size_t length) {
    return false;
  }
  // Packets the receiver acknowledged, marked as arrived in the history.
  virtual void OnPacketArrive(const std::vector<ReceivedMediaEntry>& packets) {}

  uint32_t ssrc = 0;
  std::string track_label;  // the msid
  uint8_t scc = 0;          // a receiver asked for screen-content coding
  uint8_t rcc = 0;          // a receiver asked for a codec change
  VideoDynamicControl* dynamic_control = nullptr;  // not owned here
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_VIDEO_SEND_STREAM_H_
