// Payload-specific feedback (packet type 206): PLI, RPSI, FIR, VBCM, REMB
// and the system's Snfs derive from it.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_PSFB_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_PSFB_H_

#include "rqse/rtp_rtcp/rtcp_packet/feedback_base.h"

namespace webrtc_qos {
namespace rtcp {

class Psfb : public FeedbackBase {
 public:
  static constexpr uint8_t kPacketType = 206;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_PSFB_H_
