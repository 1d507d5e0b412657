#ifndef RQSE_RTP_RTCP_RTP_FORMAT_H_
#define RQSE_RTP_RTCP_RTP_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rqse/rtp_rtcp/rtp_packet.h"

namespace webrtc_qos {

// Codec numbers of the RTP video header (not VideoCodecType values).
enum RtpVideoCodecTypes : int {
  kRtpVideoNone = 0,
  kRtpVideoGeneric = 1,
  kRtpVideoVp8 = 2,
  kRtpVideoVp9 = 3,
  kRtpVideoH264 = 4,
  kRtpVideoHEVC = 5,
};

enum FrameType : int {
  kVideoFrameKey = 3,
  kVideoFrameDelta = 4,
};

enum class H264PacketizationMode : int {
  NonInterleaved = 0,  // single NAL unit, STAP-A and FU-A packets
  SingleNalUnit = 1,   // one NAL unit per packet
};
const char* ToString(H264PacketizationMode mode);

enum H264PacketizationTypes : int {
  kH264SingleNalu = 0,
  kH264StapA = 1,
  kH264FuA = 2,
};

struct NaluInfo {
  uint8_t type = 0;
  int32_t sps_id = -1;
  int32_t pps_id = -1;
  uint8_t nal_ref_idc = 0;
};

constexpr size_t kMaxNalusPerPacket = 10;

struct RTPVideoHeaderH264 {
  uint8_t nalu_type = 0;
  H264PacketizationTypes packetization_type = kH264SingleNalu;
  NaluInfo nalus[kMaxNalusPerPacket];
  size_t nalus_length = 0;
  H264PacketizationMode packetization_mode =
      H264PacketizationMode::NonInterleaved;
};

constexpr size_t kMaxVp9RefPics = 3;
constexpr size_t kMaxVp9NumberOfSpatialLayers = 8;
constexpr size_t kMaxVp9FramesInGof = 0xFF;
constexpr uint8_t kNoTemporalIdx = 0xFF;
constexpr uint8_t kNoSpatialIdx = 0xFF;
constexpr uint8_t kNoGofIdx = 0xFF;
constexpr int16_t kNoPictureId = -1;
constexpr int16_t kNoTl0PicIdx = -1;
constexpr int kNoKeyIdx = -1;

struct RTPVideoHeaderVP8 {
  bool nonReference = false;
  int16_t pictureId = kNoPictureId;
  int16_t tl0PicIdx = kNoTl0PicIdx;
  uint8_t temporalIdx = kNoTemporalIdx;
  bool layerSync = false;
  int keyIdx = kNoKeyIdx;
};

// A VP9 group-of-pictures description. The counts come from the wire and may
// exceed the arrays; readers clamp them.
struct GofInfoVP9 {
  size_t num_frames_in_gof = 0;
  uint8_t temporal_idx[kMaxVp9FramesInGof] = {};
  bool temporal_up_switch[kMaxVp9FramesInGof] = {};
  uint8_t num_ref_pics[kMaxVp9FramesInGof] = {};
  uint8_t pid_diff[kMaxVp9FramesInGof][kMaxVp9RefPics] = {};
};

struct RTPVideoHeaderVP9 {
  bool inter_pic_predicted = false;
  bool flexible_mode = false;
  uint8_t num_ref_pics = 0;  // may exceed kMaxVp9RefPics on the wire
  uint8_t pid_diff[kMaxVp9RefPics] = {};
  bool ss_data_available = false;
  int16_t picture_id = kNoPictureId;
  int16_t tl0_pic_idx = kNoTl0PicIdx;
  uint8_t temporal_idx = kNoTemporalIdx;
  bool temporal_up_switch = false;
  uint8_t spatial_idx = kNoSpatialIdx;
  bool inter_layer_predicted = false;
  uint8_t gof_idx = kNoGofIdx;
  size_t num_spatial_layers = 0;  // may exceed the arrays on the wire
  bool spatial_layer_resolution_present = false;
  uint16_t width[kMaxVp9NumberOfSpatialLayers] = {};
  uint16_t height[kMaxVp9NumberOfSpatialLayers] = {};
  // Shared and immutable: the description is large and every packet of a
  // stream would otherwise carry a copy. Null without a scalability
  // structure.
  std::shared_ptr<const GofInfoVP9> gof;
};

// What the sender knows of the codec beyond its number.
struct RTPVideoTypeHeader {
  RTPVideoHeaderH264 H264;
  RTPVideoHeaderVP8 VP8;
  RTPVideoHeaderVP9 VP9;
};

struct RTPVideoHeader {
  uint16_t width = 0;
  uint16_t height = 0;
  bool is_first_packet_in_frame = false;
  RtpVideoCodecTypes codec = kRtpVideoNone;
  RTPVideoTypeHeader codecHeader;
  // What the video sender reads of a frame.
  int32_t rotation = 0;      // 0, 90, 180, 270
  uint8_t content_type = 0;  // 1: screen share
  VideoSendTiming video_timing;
  bool is_timing_frame = false;
  PlayoutDelay playout_delay;
  int16_t picture_id = -1;
  int16_t temporal_id = -1;
  int16_t ref_picid_delta = -1;
  // Frame marks carried in the picture-id extension.
  uint8_t first_mark = 0;  // the hardware-encoder mark
  uint8_t non_stand_scc = 0;
  uint8_t non_stand_rcc = 0;
  uint8_t keyframe_mark = 0;
  uint8_t last_mark = 0;  // the frame tag
  uint8_t frame_begin = 0;
  // Simulcast stream marks of the picture-id extension (0: none).
  uint8_t has_stream_index = 0;
  uint8_t stream_index = 0;
  uint8_t has_frame_offsets = 0;
  uint8_t start_offset = 0;  // packets from the frame's first to this one
  uint8_t end_offset = 0;
};

// Where each NAL unit of an encoded frame sits (without start codes).
struct RTPFragmentationHeader {
  std::vector<size_t> fragmentationOffset;
  std::vector<size_t> fragmentationLength;
  size_t fragmentationVectorSize() const { return fragmentationOffset.size(); }
};

class RtpPacketizer {
 public:
  static std::unique_ptr<RtpPacketizer> Create(
      RtpVideoCodecTypes type,
      size_t max_payload_len,
      size_t last_packet_reduction_len,
      const RTPVideoTypeHeader* rtp_type_header,
      FrameType frame_type);

  virtual ~RtpPacketizer() = default;

  // Returns the number of packets the frame takes; one frame per packetizer.
  virtual size_t SetPayloadData(
      const uint8_t* payload_data,
      size_t payload_size,
      const RTPFragmentationHeader* fragmentation) = 0;
  // Writes the next packet's payload and marker; false when none is left.
  virtual bool NextPacket(RtpPacketToSend* packet) = 0;
  virtual int ProtectionClass() const { return 1; }
  virtual int StorageClass(int retransmission_settings) const { return 1; }
  virtual std::string ToString() = 0;
};

class RtpDepacketizer {
 public:
  struct ParsedPayload {
    // Valid until the next Parse on the same depacketizer.
    const uint8_t* payload = nullptr;
    size_t payload_length = 0;
    FrameType frame_type = kVideoFrameDelta;
    RTPVideoHeader type;
    bool frame_begin = false;
  };

  static std::unique_ptr<RtpDepacketizer> Create(RtpVideoCodecTypes type);

  virtual ~RtpDepacketizer() = default;

  virtual bool Parse(ParsedPayload* parsed_payload,
                     const uint8_t* payload_data,
                     size_t payload_data_length) = 0;
  virtual void SetNonStandardRcc(bool rcc) = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTP_FORMAT_H_
