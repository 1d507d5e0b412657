// Rapid resynchronisation request (transport-layer feedback FMT 5, Part
// 17.122): the two SSRCs only.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_RAPID_RESYNC_REQUEST_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_RAPID_RESYNC_REQUEST_H_

#include <cstddef>
#include <cstdint>

#include "rqse/rtp_rtcp/rtcp_packet/rtpfb.h"

namespace webrtc_qos {
namespace rtcp {

class CommonHeader;

class RapidResyncRequest : public Rtpfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 5;

  RapidResyncRequest();
  ~RapidResyncRequest() override;

  bool Parse(const CommonHeader& packet);

  size_t BlockLength() const override;
  bool Create(uint8_t* packet,
              size_t* index,
              size_t max_length,
              PacketReadyCallback* callback) const override;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_RAPID_RESYNC_REQUEST_H_
