// Receiver estimated maximum bitrate (payload-specific feedback FMT 15,
// "REMB"): mantissa × 2^exponent bits per second for up to
// 255 SSRCs.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_REMB_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_REMB_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rqse/rtp_rtcp/rtcp_packet/psfb.h"

namespace webrtc_qos {
namespace rtcp {

class CommonHeader;

class Remb : public Psfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 15;
  static constexpr size_t kMaxNumberOfSsrcs = 0xFF;

  Remb();
  ~Remb() override;

  // False (error line) when mantissa × 2^exponent overflows 64 bits.
  bool Parse(const CommonHeader& packet);

  // False ("Not enough space for all given SSRCs.") above 255; the old
  // list stays.
  bool SetSsrcs(std::vector<uint32_t> ssrcs);
  void SetBitrateBps(uint64_t bitrate_bps) { bitrate_bps_ = bitrate_bps; }

  uint64_t bitrate_bps() const { return bitrate_bps_; }
  const std::vector<uint32_t>& ssrcs() const { return ssrcs_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet,
              size_t* index,
              size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  static constexpr uint32_t kUniqueIdentifier = 0x52454D42;  // 'R' 'E' 'M' 'B'

  uint64_t bitrate_bps_;
  std::vector<uint32_t> ssrcs_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_REMB_H_
