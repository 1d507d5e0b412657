// The TMMBR bounding set: of the bitrate requests received,
// the ones a TMMBN announces, and questions about it.
#ifndef RQSE_RTP_RTCP_TMMBR_HELP_H_
#define RQSE_RTP_RTCP_TMMBR_HELP_H_

#include <cstdint>
#include <vector>

#include "rqse/rtp_rtcp/rtcp_packet/tmmb_item.h"

namespace webrtc_qos {

class TMMBRHelp {
 public:
  // The bounding set, in the order built; candidates of bitrate 0 are
  // dropped, and fewer than two left are the set as they are.
  static std::vector<rtcp::TmmbItem> FindBoundingSet(
      std::vector<rtcp::TmmbItem> candidates);
  // Whether an item of the set has `ssrc`.
  static bool IsOwner(const std::vector<rtcp::TmmbItem>& bounding,
                      uint32_t ssrc);
  // The lowest bitrate; the largest uint64 for an empty set.
  static uint64_t CalcMinBitrateBps(
      const std::vector<rtcp::TmmbItem>& candidates);
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_TMMBR_HELP_H_
