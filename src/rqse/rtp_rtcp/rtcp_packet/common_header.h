// The 4-byte header every RTCP block starts with, parsed in
// place: the payload points into the caller's buffer.
//
//   CommonHeader header;
//   for (const uint8_t* p = data; p < data + size; p = header.NextPacket())
//     if (!header.Parse(p, data + size - p)) break; ... header.type() ...
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_COMMON_HEADER_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_COMMON_HEADER_H_

#include <cstddef>
#include <cstdint>

namespace webrtc_qos {
namespace rtcp {

class CommonHeader {
 public:
  static constexpr size_t kHeaderSizeBytes = 4;

  CommonHeader() = default;
  CommonHeader(const CommonHeader&) = default;
  CommonHeader& operator=(const CommonHeader&) = default;

  // False (with a warning) for a malformed header; the fields stored
  // before the failing check keep their new values.
  bool Parse(const uint8_t* buffer, size_t size_bytes);

  uint8_t type() const { return packet_type_; }
  // The low 5 bits of byte 0, by either name.
  uint8_t fmt() const { return count_or_format_; }
  uint8_t count() const { return count_or_format_; }
  // Payload bytes, the padding already taken off.
  size_t payload_size_bytes() const { return payload_size_; }
  const uint8_t* payload() const { return payload_; }
  uint8_t padding_size() const { return padding_size_; }
  // Header, payload and padding.
  size_t packet_size() const {
    return kHeaderSizeBytes + payload_size_ + padding_size_;
  }
  // Where the next block of a compound packet begins.
  const uint8_t* NextPacket() const {
    return payload_ + payload_size_ + padding_size_;
  }

 private:
  uint8_t packet_type_ = 0;
  uint8_t count_or_format_ = 0;
  uint8_t padding_size_ = 0;
  uint32_t payload_size_ = 0;
  const uint8_t* payload_ = nullptr;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_COMMON_HEADER_H_
