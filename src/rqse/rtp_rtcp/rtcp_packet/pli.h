// Picture loss indication (payload-specific feedback FMT 1):
// the two SSRCs only.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_PLI_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_PLI_H_

#include <cstddef>
#include <cstdint>

#include "rqse/rtp_rtcp/rtcp_packet/psfb.h"

namespace webrtc_qos {
namespace rtcp {

class CommonHeader;

class Pli : public Psfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 1;

  Pli();
  ~Pli() override;

  bool Parse(const CommonHeader& packet);

  size_t BlockLength() const override;
  bool Create(uint8_t* packet,
              size_t* index,
              size_t max_length,
              PacketReadyCallback* callback) const override;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_PLI_H_
