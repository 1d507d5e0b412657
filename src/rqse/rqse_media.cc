/*
 * Judges a received RTP packet by its length and, for a media packet with padding, walks the
 * header to prove that the padding fits before cutting it off.
 */
#include "rqse/rqse_media.h"

#include "base/rtc_base/logging.h"

namespace webrtc_qos {

namespace {

constexpr size_t kMinLength = 12;
constexpr size_t kLongLength = 1500;  // logged, still delivered
constexpr size_t kMaxLength = 10000;  // dropped above

uint16_t Read16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t Read32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
         p[3];
}

}  // namespace

bool rqse_check_rtp_packet(uint8_t* data, size_t* length, uint8_t for_bwe) {
  if (!data || !length)
    return false;
  const size_t len = *length;
  // An RTP header is at least 12 bytes, so a packet of exactly 12 carries nothing and is dropped
  // too. Past this check the reads up to data[11] stay inside the packet.
  if (len <= kMinLength) {
    RTC_LOG(LS_WARNING) << "<RQSE> error rtp pkt len:" << len
                        << ", for_bwe:" << int{for_bwe};
    return false;
  }
  const uint16_t seq = Read16(data + 2);
  const uint32_t ssrc = Read32(data + 8);
  if (len > kLongLength) {
    RTC_LOG(LS_WARNING) << "<RQSE> error rtp pkt len:" << len
                        << ", for_bwe:" << int{for_bwe} << ", ssrc:" << ssrc
                        << ", seq:" << seq;
    if (len > kMaxLength)
      return false;
  }
  if (for_bwe || (data[0] & 0x20) == 0)
    return true;

  // With first byte 0xB2 (padding, extension, two CSRCs) header is 12 + 8 = 20; an extension of 3
  // words makes it 20 + 4 + 12 = 36.
  size_t header = kMinLength + 4 * (data[0] & 0x0f);
  if (data[0] & 0x10) {
    if (len < header + 4) {
      RTC_LOG(LS_WARNING) << "<RQSE> error pkt ext profile, len:" << len;
      return false;
    }
    const size_t ext = 4 * size_t{Read16(data + header + 2)};
    header += 4 + ext;
    if (len < header) {
      RTC_LOG(LS_WARNING) << "<RQSE> error pkt extension, len:" << len
                          << ", ext_len:" << ext;
      return false;
    }
  }
  const size_t padding = data[len - 1];
  // Equality passes: header 36 and padding 64 in 100 bytes leave a packet with no payload.
  if (header + padding > len) {
    RTC_LOG(LS_WARNING) << "<RQSE> error padding pkt pad_len:" << padding
                        << ", header_len:" << header << ", pkt_len:" << len
                        << ", seq:" << seq << ", ssrc:" << ssrc
                        << ", pt:" << (data[1] & 0x7f);
    return false;
  }
  // Cleared together with the cut, or a later parser would read the last payload byte as a padding
  // count.
  data[0] &= ~0x20;
  *length = len - padding;
  return true;
}

}  // namespace webrtc_qos
