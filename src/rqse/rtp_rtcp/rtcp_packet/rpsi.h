// Reference picture selection indication (payload-specific feedback FMT 3).
// Unlike RFC 4585's bit string, the picture id goes as a
// 48-bit big-endian number: 20 bytes in all, no padding bits.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_RPSI_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_RPSI_H_

#include <cstddef>
#include <cstdint>

#include "rqse/rtp_rtcp/rtcp_packet/psfb.h"

namespace webrtc_qos {
namespace rtcp {

class CommonHeader;

class Rpsi : public Psfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 3;

  Rpsi();
  ~Rpsi() override;

  bool Parse(const CommonHeader& packet);

  void SetPayloadType(uint8_t payload) { payload_type_ = payload; }
  // Bits 47-0 are sent.
  void SetPictureId(uint64_t picture_id);

  uint8_t payload_type() const { return payload_type_; }
  uint64_t picture_id() const { return picture_id_; }

  size_t BlockLength() const override { return block_length_; }
  bool Create(uint8_t* packet,
              size_t* index,
              size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  static constexpr size_t kBlockLength = 20;

  uint8_t payload_type_;
  uint64_t picture_id_;
  size_t block_length_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_RPSI_H_
