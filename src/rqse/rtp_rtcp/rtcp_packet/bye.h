// RTCP BYE (packet type 203): the leaving source, up to 30
// CSRCs and an optional reason of at most 255 bytes.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_BYE_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_BYE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rqse/rtp_rtcp/rtcp_packet.h"

namespace webrtc_qos {
namespace rtcp {

class CommonHeader;

class Bye : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 203;
  static constexpr size_t kMaxNumberOfCsrcs = 0x1F - 1;
  static constexpr size_t kMaxReasonLength = 255;

  Bye();
  ~Bye() override;

  bool Parse(const CommonHeader& packet);

  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  // False ("Too many CSRCs for Bye packet.") above 30; the old list stays.
  bool SetCsrcs(std::vector<uint32_t> csrcs);
  // False above 255 bytes (the reason's length byte would wrap); the old
  // reason stays.
  bool SetReason(std::string reason);

  uint32_t sender_ssrc() const { return sender_ssrc_; }
  const std::vector<uint32_t>& csrcs() const { return csrcs_; }
  const std::string& reason() const { return reason_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet,
              size_t* index,
              size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  uint32_t sender_ssrc_;
  std::vector<uint32_t> csrcs_;
  std::string reason_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_BYE_H_
