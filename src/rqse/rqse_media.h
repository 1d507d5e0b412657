// The checks rqse_add_rtp makes before a received datagram reaches the
// call: length limits, and padding stripped from media packets.
#ifndef RQSE_RQSE_MEDIA_H_
#define RQSE_RQSE_MEDIA_H_

#include <cstddef>
#include <cstdint>

namespace webrtc_qos {

// False: drop (with a warning line). True: deliver `*length` bytes of
// `data`; for a media packet (for_bwe 0) with padding, the padding bit is
// cleared in `data` and the padding left out of `*length`.
bool rqse_check_rtp_packet(uint8_t* data, size_t* length, uint8_t for_bwe);

}  // namespace webrtc_qos

#endif  // RQSE_RQSE_MEDIA_H_
