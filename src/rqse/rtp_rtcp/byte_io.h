/*
 * Builds and splits 16-, 24- and 32-bit integers one byte at a time, so the result depends on
 * neither the host's byte order nor the pointer's alignment. The caller provides 2, 3 or 4
 * accessible bytes.
 */
#ifndef RQSE_RTP_RTCP_BYTE_IO_H_
#define RQSE_RTP_RTCP_BYTE_IO_H_

#include <cstdint>

namespace webrtc_qos {

// Big-endian reads and writes of the wire formats.
inline uint16_t ReadBE16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t ReadBE24(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (p[1] << 8) | p[2];
}
inline uint32_t ReadBE32(const uint8_t* p) {
  // The cast comes before the shift because a byte of 0x80 or more shifted by 24 would not fit a
  // signed int.
  return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) |
         p[3];
}
inline void WriteBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// Only the low 24 bits are written; the top byte of v is dropped.
inline void WriteBE24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void WriteBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_BYTE_IO_H_
