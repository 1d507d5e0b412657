// Several RTCP packets written one after another. The
// appended packets are not owned and must outlive the compound's use.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_COMPOUND_PACKET_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_COMPOUND_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rqse/rtp_rtcp/rtcp_packet.h"

namespace webrtc_qos {
namespace rtcp {

class CompoundPacket : public RtcpPacket {
 public:
  CompoundPacket();
  ~CompoundPacket() override;
  CompoundPacket(const CompoundPacket&) = delete;
  CompoundPacket& operator=(const CompoundPacket&) = delete;

  // A null packet is the fatal check "Check failed: packet".
  void Append(RtcpPacket* packet);

  // The sum of the appended packets'; 0 when empty.
  size_t BlockLength() const override;
  // Each appended packet in order; false at the first that fails (later
  // ones are not written).
  bool Create(uint8_t* packet,
              size_t* index,
              size_t max_length,
              PacketReadyCallback* callback) const override;

 protected:
  std::vector<RtcpPacket*> appended_packets_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_COMPOUND_PACKET_H_
