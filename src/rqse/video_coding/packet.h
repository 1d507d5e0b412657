// One depacketized video RTP payload as the packet buffer stores it: a plain
// record copied whole into the buffer's slot; the payload array is owned by
// whoever holds the record last (the buffer, once inserted).
#ifndef RQSE_VIDEO_CODING_PACKET_H_
#define RQSE_VIDEO_CODING_PACKET_H_

#include <cstddef>
#include <cstdint>

#include "rqse/rtp_rtcp/rtp_format.h"

namespace webrtc_qos {

struct WebRtcRTPHeader;

enum VCMNaluCompleteness : int32_t {
  kNaluUnset = 0,
  kNaluComplete = 1,
  kNaluStart = 2,
  kNaluIncomplete = 3,
  kNaluEnd = 4,
};

class VCMPacket {
 public:
  // An empty slot: times NACKed -1, codec unknown, no playout delay.
  VCMPacket();
  // `payload` is an array from new[]; the record takes it.
  VCMPacket(uint8_t* payload, size_t size, const WebRtcRTPHeader& rtp_header);

  uint8_t payloadType = 0;
  uint32_t timestamp = 0;
  int64_t ntp_time_ms_ = 0;
  uint16_t seqNum = 0;
  uint32_t ssrc = 0;
  uint8_t* dataPtr = nullptr;
  size_t sizeBytes = 0;
  bool markerBit = false;
  int32_t timesNacked = -1;
  int32_t frameType = kVideoFrameDelta;
  int32_t codec = 9;  // VideoCodecType
  bool is_first_packet_in_frame = false;
  int32_t completeNALU = kNaluUnset;
  bool insertStartCode = false;
  int32_t width = 0;
  int32_t height = 0;
  RTPVideoHeader video_header;
  // Set when the packet carried the video-timing extension.
  bool has_video_timing = false;
  int64_t receive_time_ms = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_CODING_PACKET_H_
