// Wrap-aware comparison of 16-bit RTP sequence numbers.
#ifndef RQSE_RTP_RTCP_SEQUENCE_NUMBER_UTIL_H_
#define RQSE_RTP_RTCP_SEQUENCE_NUMBER_UTIL_H_

#include <cstdint>

namespace webrtc_qos {

// Whether `number` comes after `previous`: the forward distance is below
// half the number space, or exactly half and `number` is the larger.
inline bool IsNewerSequenceNumber(uint16_t number, uint16_t previous) {
  const uint16_t forward = static_cast<uint16_t>(number - previous);
  return forward != 0 &&
         (forward < 0x8000 || (forward == 0x8000 && number > previous));
}

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_SEQUENCE_NUMBER_UTIL_H_
