// The receive side's table of payload types: which payload type stands for
// which audio or video codec, which are RTX and what they repair, and which
// payload types arrived last. One per receive stream; every operation holds
// the registry's lock, since the receive path and configuration calls on
// other threads use it at once.
#ifndef RQSE_RTP_RTCP_RTP_PAYLOAD_REGISTRY_H_
#define RQSE_RTP_RTCP_RTP_PAYLOAD_REGISTRY_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <optional>
#include <set>

#include "base/rtc_base/critical_section.h"
#include "rqse/common_types.h"
#include "rqse/rtp_rtcp/rtp_format.h"

namespace webrtc_qos {
namespace RtpUtility {

struct AudioPayload {
  uint32_t frequency;  // clock rate, Hz
  size_t channels;
  uint32_t rate;  // bits per second
};

struct VideoPayload {
  RtpVideoCodecTypes video_codec_type;
  int32_t h264_profile;
};

union PayloadUnion {
  AudioPayload Audio;
  VideoPayload Video;
};

struct Payload {
  char name[32];  // zero-terminated, at most 31 characters
  bool is_audio;
  PayloadUnion typeSpecific;
};

}  // namespace RtpUtility

class RTPPayloadRegistry {
 public:
  RTPPayloadRegistry();
  ~RTPPayloadRegistry();
  RTPPayloadRegistry(const RTPPayloadRegistry&) = delete;
  RTPPayloadRegistry& operator=(const RTPPayloadRegistry&) = delete;

  // Replaces every registration with these audio formats.
  void SetAudioReceivePayloads(const std::map<int, SdpAudioFormat>& codecs);

  // 0, or -1 for an invalid or clashing payload type.
  int32_t RegisterReceivePayload(const CodecInst& audio_codec,
                                 bool* created_new_payload);
  int32_t RegisterReceivePayload(const VideoCodec& video_codec);
  int32_t DeRegisterReceivePayload(int payload_type);

  // The first payload type (in order) compatible with the codec; -1 if none.
  int32_t ReceivePayloadType(const VideoCodec& video_codec,
                             int8_t* payload_type) const;
  int GetPayloadTypeByName(const char* name) const;

  // A copy: a registration on another thread may replace the stored record
  // while the caller reads it.
  std::optional<RtpUtility::Payload> PayloadTypeToPayload(
      uint8_t payload_type) const;
  bool GetPayloadSpecifics(uint8_t payload_type,
                           RtpUtility::PayloadUnion* specifics) const;
  // The clock rate; 90000 for video, -1 when unregistered.
  int GetPayloadTypeFrequency(uint8_t payload_type) const;

  void SetRtxSsrc(uint32_t ssrc);
  // The first mapping of an RTX payload type stays in force.
  void SetRtxPayloadType(int payload_type, int associated_payload_type);
  bool RtxEnabled() const;
  bool IsRtx(const RTPHeader& header) const;
  bool IsRed(const RTPHeader& header) const;
  bool IsEncapsulated(const RTPHeader& header) const;

  // Writes the packet an RTX packet repairs into `restored_packet` (at most
  // `restored_capacity` bytes): the original sequence number from the
  // payload's first two bytes, `original_ssrc` and the mapped payload type.
  // `packet_length` is the RTX packet's length in, the restored one out
  // (2 less). False when the packet is too short for the header, padding and
  // original sequence number, when the output does not fit, or when the RTX
  // payload type has no mapping.
  bool RestoreOriginalPacket(uint8_t* restored_packet,
                             size_t restored_capacity,
                             const uint8_t* packet,
                             size_t* packet_length,
                             uint32_t original_ssrc,
                             const RTPHeader& header);

  void SetIncomingPayloadType(const RTPHeader& header);
  // True when unchanged since the last report; stores it otherwise.
  bool ReportMediaPayloadType(uint8_t media_payload_type);

  int8_t last_received_payload_type() const;
  void set_last_received_payload_type(int8_t last_received_payload_type);
  int8_t incoming_payload_type() const;

 private:
  bool IsRtxInternal(const RTPHeader& header) const;
  bool IsRedInternal(const RTPHeader& header) const;

  mutable rtc::CriticalSection crit_sect_;
  // Guarded by crit_sect_:
  std::map<int, RtpUtility::Payload> payload_type_map_;
  int8_t incoming_payload_type_ = -1;
  int8_t last_received_payload_type_ = -1;
  int8_t last_received_media_payload_type_ = -1;
  bool rtx_ = false;
  std::map<int, int> rtx_payload_type_map_;
  uint32_t ssrc_rtx_ = 0;
  std::set<int> payload_types_with_suppressed_warnings_;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTP_PAYLOAD_REGISTRY_H_
