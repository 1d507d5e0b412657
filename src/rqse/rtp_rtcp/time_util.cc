#include "rqse/rtp_rtcp/time_util.h"

namespace webrtc_qos {

int64_t CompactNtpRttToMs(uint32_t compact_ntp_interval) {
  // Negative intervals are a clock mismatch (or a malicious peer): the
  // shortest round trip instead.
  if (compact_ntp_interval > 0x80000000)
    return 1;
  const int64_t value =
      (static_cast<int64_t>(compact_ntp_interval) * 1000 + (1 << 15)) >> 16;
  return value == 0 ? 1 : value;
}

}  // namespace webrtc_qos
