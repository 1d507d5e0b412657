// Time conversions of the RTP/RTCP transport.
#ifndef RQSE_RTP_RTCP_TIME_UTIL_H_
#define RQSE_RTP_RTCP_TIME_UTIL_H_

#include <cstdint>

namespace webrtc_qos {

// A round-trip time in compact NTP units (1/65536 s) in milliseconds,
// rounded; at least 1, and 1 for a negative interval (above 0x80000000).
int64_t CompactNtpRttToMs(uint32_t compact_ntp_interval);

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_TIME_UTIL_H_
