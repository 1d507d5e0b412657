/*
 * Reads and writes one picture-id feedback block. Parse makes its size checks before it stores a
 * field, so a rejected packet leaves the object as it was. Create first gets room through
 * MakeRoom, then writes header, SSRCs, padding count, payload type and id in wire order, with
 * *index moving past each part.
 */
#include "rqse/rtp_rtcp/rtcp_packet/rpsi.h"

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"

namespace webrtc_qos {
namespace rtcp {

Rpsi::Rpsi() : payload_type_(0), picture_id_(0), block_length_(kBlockLength) {}
Rpsi::~Rpsi() = default;

bool Rpsi::Parse(const CommonHeader& packet) {
  RTC_DCHECK_EQ(packet.type(), kPacketType);
  RTC_DCHECK_EQ(packet.fmt(), kFeedbackMessageType);
  const size_t size = packet.payload_size_bytes();
  if (size < kCommonFeedbackLength + 4) {
    RTC_LOG(LS_WARNING)
        << "<RQSE> Packet is too small to be a valid RPSI packet.";
    return false;
  }
  const uint8_t* const payload = packet.payload();
  const uint8_t padding_bits = payload[8];
  if (padding_bits % 8 != 0) {
    RTC_LOG(LS_WARNING)
        << "<RQSE> Unknown rpsi packet with fractional number of bytes.";
    return false;
  }
  const size_t padding_bytes = padding_bits / 8;
  // At least one id byte must remain after the ten fixed bytes: with size 12, one padding byte
  // passes (11 < 12) and two are refused.
  if (10 + padding_bytes >= size) {
    RTC_LOG(LS_WARNING) << "<RQSE> Too many padding bytes in a RPSI packet.";
    return false;
  }
  ParseCommonFeedback(payload);
  payload_type_ = payload[9] & 0x7F;
  picture_id_ = 0;
  for (size_t i = 10; i < size - padding_bytes; ++i)
    picture_id_ = (picture_id_ << 8) | payload[i];  // the last 8 bytes stay
  // Create writes a six-byte id whatever width was parsed, so the length stays 20.
  block_length_ = kBlockLength;
  return true;
}

void Rpsi::SetPictureId(uint64_t picture_id) {
  picture_id_ = picture_id;
  block_length_ = kBlockLength;
}

bool Rpsi::Create(uint8_t* packet,
                  size_t* index,
                  size_t max_length,
                  PacketReadyCallback* callback) const {
  RTC_LOG(LS_VERBOSE) << "<RQSE> Rpsi::Create() picture_id_= " << picture_id_
                      << ", BlockLength()= " << BlockLength()
                      << ", pt=" << int{payload_type_};
  if (!MakeRoom(packet, index, max_length, callback))
    return false;
  const size_t index_end = *index + BlockLength();
  CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet,
               index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  packet[(*index)++] = 0;  // padding bits
  packet[(*index)++] = payload_type_;
  for (int shift = 40; shift >= 0; shift -= 8)
    packet[(*index)++] = static_cast<uint8_t>(picture_id_ >> shift);
  // Header 4, SSRCs 8, padding count and payload type 2, id 6: the 20 bytes BlockLength() promised
  // to MakeRoom.
  RTC_CHECK_EQ(*index, index_end);
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
