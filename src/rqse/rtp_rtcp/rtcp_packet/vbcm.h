// Video back channel message (payload-specific feedback FMT 7, Part
// 17.122) in the system's own layout: after a zero SSRC word, a 64-bit
// value packing the payload type (bits 63-48), a length L (bits 47-32) and
// up to four octets (bits 31-0). L is 1 to 4 here; Create refuses other
// lengths, and Parse refuses octets that would end past the payload.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_VBCM_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_VBCM_H_

#include <cstddef>
#include <cstdint>

#include "rqse/rtp_rtcp/rtcp_packet/psfb.h"

namespace webrtc_qos {
namespace rtcp {

class CommonHeader;

class Vbcm : public Psfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 7;

  Vbcm();
  ~Vbcm() override;

  bool Parse(const CommonHeader& packet);

  // Also sets the block length: Word32Align(bits 32-39) + 20.
  void SetVbcmString(uint64_t vbcm_string);
  uint64_t vbcm_string() const { return vbcm_string_; }

  // The receive side's fields.
  uint8_t payload_type() const { return payload_type_; }
  uint16_t length() const { return length_; }
  uint32_t octet_string() const { return octet_string_; }

  size_t BlockLength() const override { return block_length_; }
  bool Create(uint8_t* packet,
              size_t* index,
              size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  uint64_t vbcm_string_;
  size_t block_length_;
  uint8_t payload_type_;
  uint16_t length_;
  uint32_t octet_string_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_VBCM_H_
