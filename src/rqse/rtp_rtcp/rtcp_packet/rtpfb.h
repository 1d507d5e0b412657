// Transport-layer feedback (packet type 205): NACK, TMMBR, TMMBN, rapid
// resynchronisation and transport-wide feedback derive from it.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_RTPFB_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_RTPFB_H_

#include "rqse/rtp_rtcp/rtcp_packet/feedback_base.h"

namespace webrtc_qos {
namespace rtcp {

class Rtpfb : public FeedbackBase {
 public:
  static constexpr uint8_t kPacketType = 205;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_RTPFB_H_
