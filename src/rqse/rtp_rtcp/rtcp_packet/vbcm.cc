/*
 * Reads and writes a feedback packet carrying a short octet string. Sending starts from one 64-bit
 * value given to SetVbcmString, which also fixes the block length that Create relies on. Parse
 * fills separate fields for payload type, length and octets, and leaves the value to send
 * untouched.
 */
#include "rqse/rtp_rtcp/rtcp_packet/vbcm.h"

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"
#include "rqse/rtp_rtcp/rtp_utility.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

// Payload bytes: the SSRCs, the zero SSRC word, the payload type's two
// bytes and the length.
constexpr size_t kOctetsOffset = 16;

// The cast keeps bits 32 to 39: 0x0060000211220000 gives 2.
size_t LengthOf(uint64_t vbcm_string) {
  return static_cast<uint8_t>(vbcm_string >> 32);
}

}  // namespace

Vbcm::Vbcm()
    : vbcm_string_(0),
      block_length_(20),
      payload_type_(0),
      length_(0),
      octet_string_(0) {}
Vbcm::~Vbcm() = default;

bool Vbcm::Parse(const CommonHeader& packet) {
  RTC_DCHECK_EQ(packet.type(), kPacketType);
  RTC_DCHECK_EQ(packet.fmt(), kFeedbackMessageType);
  const size_t size = packet.payload_size_bytes();
  if (size < kCommonFeedbackLength + 4) {
    RTC_LOG(LS_WARNING)
        << "<RQSE> Packet is too small to be a valid VBCM packet.";
    return false;
  }
  const uint8_t* const payload = packet.payload();
  // The length comes from the wire; octets past the payload fail.
  const uint16_t length =
      size >= kOctetsOffset ? ReadBE16(payload + 14) : uint16_t{0};
  // Payloads of 12 to 15 bytes end here with length 0, before the fixed fields are read; no member
  // has changed yet.
  if (size < kOctetsOffset || kOctetsOffset + length > size) {
    RTC_LOG(LS_WARNING) << "<RQSE> VBCM octet string of " << length
                        << " bytes does not fit a payload of " << size
                        << " bytes.";
    return false;
  }
  ParseCommonFeedback(payload);
  payload_type_ = payload[13];
  length_ = length;
  octet_string_ = 0;
  // The first octet ends up most significant: 0x11, 0x22 become 0x1122, whereas the value to send
  // holds them at the top of its low word.
  for (size_t i = 0; i < length; ++i)
    octet_string_ = (octet_string_ << 8) | payload[kOctetsOffset + i];
  return true;
}

void Vbcm::SetVbcmString(uint64_t vbcm_string) {
  vbcm_string_ = vbcm_string;
  // Lengths 1 to 4 all give 24; nothing is refused until Create.
  block_length_ = Word32Align(LengthOf(vbcm_string)) + 20;
}

bool Vbcm::Create(uint8_t* packet,
                  size_t* index,
                  size_t max_length,
                  PacketReadyCallback* callback) const {
  RTC_LOG(LS_VERBOSE) << "<RQSE> Vbcm::Create() vbcm_string= " << vbcm_string_
                      << ", BlockLength()= " << BlockLength();
  const size_t length = LengthOf(vbcm_string_);
  // The low word holds four octets at most. Zero also covers a packet whose string was never set.
  if (length < 1 || length > 4) {
    RTC_LOG(LS_WARNING) << "<RQSE> VBCM length " << length
                        << " is outside 1 to 4; not sent.";
    return false;
  }
  if (!MakeRoom(packet, index, max_length, callback))
    return false;
  // Taken after MakeRoom, which can change the index. Header 4, SSRCs 8, zero word 4 and string 8
  // make the 24 bytes checked below.
  const size_t index_end = *index + BlockLength();
  CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet,
               index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  WriteBE32(packet + *index, 0);  // the FCI's SSRC field
  *index += 4;
  // The high word puts the payload type and length where Parse reads them, at payload bytes 13 and
  // 14.
  WriteBE32(packet + *index, static_cast<uint32_t>(vbcm_string_ >> 32));
  WriteBE32(packet + *index + 4, static_cast<uint32_t>(vbcm_string_));
  *index += 8;
  RTC_CHECK_EQ(*index, index_end);
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
