// What the two feedback bases share: the sender and media
// SSRCs that are the first 8 payload bytes of every feedback message.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_FEEDBACK_BASE_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_FEEDBACK_BASE_H_

#include <cstddef>
#include <cstdint>

#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtcp_packet.h"

namespace webrtc_qos {
namespace rtcp {

class FeedbackBase : public RtcpPacket {
 public:
  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  void SetMediaSsrc(uint32_t ssrc) { media_ssrc_ = ssrc; }
  uint32_t sender_ssrc() const { return sender_ssrc_; }
  uint32_t media_ssrc() const { return media_ssrc_; }

 protected:
  static constexpr size_t kCommonFeedbackLength = 8;

  // Reads both SSRCs from payload bytes 0-7.
  void ParseCommonFeedback(const uint8_t* payload) {
    sender_ssrc_ = ReadBE32(payload);
    media_ssrc_ = ReadBE32(payload + 4);
  }
  // Writes both SSRCs into 8 bytes; the caller advances its index.
  void CreateCommonFeedback(uint8_t* payload) const {
    WriteBE32(payload, sender_ssrc_);
    WriteBE32(payload + 4, media_ssrc_);
  }

 private:
  uint32_t sender_ssrc_ = 0;
  uint32_t media_ssrc_ = 0;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_FEEDBACK_BASE_H_
