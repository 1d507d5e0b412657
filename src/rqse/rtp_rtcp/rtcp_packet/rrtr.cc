/*
 * Converts the 12-byte block at fixed offsets; Parse reads just the two timestamp words, so the
 * caller must already have matched type and length.
 */
#include "rqse/rtp_rtcp/rtcp_packet/rrtr.h"

#include "rqse/rtp_rtcp/byte_io.h"

namespace webrtc_qos {
namespace rtcp {

void Rrtr::Parse(const uint8_t* buffer) {
  ntp_ = webrtc::NtpTime(ReadBE32(buffer + 4), ReadBE32(buffer + 8));
}

void Rrtr::Create(uint8_t* buffer) const {
  buffer[0] = kBlockType;
  buffer[1] = 0;
  WriteBE16(buffer + 2, kBlockLength);
  WriteBE32(buffer + 4, ntp_.seconds());
  WriteBE32(buffer + 8, ntp_.fractions());
}

}  // namespace rtcp
}  // namespace webrtc_qos
