// XR receiver reference time block (type 4): 12 bytes.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_RRTR_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_RRTR_H_

#include <cstddef>
#include <cstdint>

#include "base/system_wrappers/ntp_time.h"

namespace webrtc_qos {
namespace rtcp {

class Rrtr {
 public:
  static constexpr uint8_t kBlockType = 4;
  static constexpr uint16_t kBlockLength = 2;
  static constexpr size_t kLength = 4 * (kBlockLength + 1);  // 12

  Rrtr() = default;

  // From the block's first byte (header included); 12 bytes there.
  void Parse(const uint8_t* buffer);
  // Writes 12 bytes.
  void Create(uint8_t* buffer) const;

  void SetNtp(webrtc::NtpTime ntp) { ntp_ = ntp; }
  webrtc::NtpTime ntp() const { return ntp_; }

 private:
  webrtc::NtpTime ntp_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_RRTR_H_
