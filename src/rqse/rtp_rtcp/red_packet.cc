/*
 * Assembles the packet in one zero-filled buffer whose size is fixed at construction. CreateHeader
 * has to run before AssignPayload, because it sets the offset at which the payload is copied.
 */
#include "rqse/rtp_rtcp/red_packet.h"

#include <cstring>

#include "base/rtc_base/checks.h"

namespace webrtc_qos {

RedPacket::RedPacket(size_t length)
    : data_(new uint8_t[length]()), length_(length), header_length_(0) {}

RedPacket::~RedPacket() = default;

void RedPacket::CreateHeader(const uint8_t* rtp_header,
                             size_t header_length,
                             int red_payload_type,
                             int payload_type) {
  // The extra byte is the block header; a packet that does not fit ends in a failed check before
  // anything is written.
  RTC_CHECK_LE(header_length + 1, length_);
  std::memcpy(data_.get(), rtp_header, header_length);
  data_[1] =
      static_cast<uint8_t>((data_[1] & 0x80) | (red_payload_type & 0x7F));
  // One block: F clear, the media payload type.
  data_[header_length] = static_cast<uint8_t>(payload_type & 0x7F);
  header_length_ = header_length + 1;
}

void RedPacket::AssignPayload(const uint8_t* payload, size_t length) {
  RTC_CHECK_LE(header_length_ + length, length_);
  std::memcpy(data_.get() + header_length_, payload, length);
}

void RedPacket::ClearMarkerBit() {
  data_[1] &= 0x7F;
}

}  // namespace webrtc_qos
