// RTCP APP (packet type 204): sent only, never parsed. The
// media stack's own class; the signaling has its own APP packets.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_APP_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_APP_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rqse/rtp_rtcp/rtcp_packet.h"

namespace webrtc_qos {
namespace rtcp {

class App : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 204;

  App();
  ~App() override;

  // 0 to 31; written unmasked into the count field.
  void SetSubType(uint8_t sub_type) { sub_type_ = sub_type; }
  void SetSsrc(uint32_t ssrc) { ssrc_ = ssrc; }
  // Four ASCII characters, big-endian.
  void SetName(uint32_t name) { name_ = name; }
  // Copies the bytes, replacing earlier data. Create refuses data that is
  // not a multiple of 4 bytes (the class does not pad).
  void SetData(const uint8_t* data, size_t length);

  uint8_t sub_type() const { return sub_type_; }
  uint32_t ssrc() const { return ssrc_; }
  uint32_t name() const { return name_; }
  const std::vector<uint8_t>& data() const { return data_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet,
              size_t* index,
              size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  uint8_t sub_type_;
  uint32_t ssrc_;
  uint32_t name_;
  std::vector<uint8_t> data_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_APP_H_
