// Temporary maximum media bitrate request (transport-layer feedback FMT 3).
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_TMMBR_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_TMMBR_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rqse/rtp_rtcp/rtcp_packet/rtpfb.h"
#include "rqse/rtp_rtcp/rtcp_packet/tmmb_item.h"

namespace webrtc_qos {
namespace rtcp {

class CommonHeader;

class Tmmbr : public Rtpfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 3;

  Tmmbr();
  ~Tmmbr() override;

  // Fails at the first entry that fails.
  bool Parse(const CommonHeader& packet);

  void AddTmmbr(const TmmbItem& item) { items_.push_back(item); }
  const std::vector<TmmbItem>& items() const { return items_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet,
              size_t* index,
              size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  std::vector<TmmbItem> items_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_TMMBR_H_
