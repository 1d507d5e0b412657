/*
 * Converts between a REMB message and a 64-bit bitrate with a list of SSRCs. The wire format holds
 * the bitrate as an 18-bit mantissa and a 6-bit exponent, so Create may round it down, while Parse
 * shifts it back. The SSRC count is a single byte, which sets the limit in SetSsrcs.
 */
#include "rqse/rtp_rtcp/rtcp_packet/remb.h"

#include <utility>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"

namespace webrtc_qos {
namespace rtcp {

Remb::Remb() : bitrate_bps_(0) {}
Remb::~Remb() = default;

bool Remb::Parse(const CommonHeader& packet) {
  RTC_DCHECK_EQ(packet.type(), kPacketType);
  RTC_DCHECK_EQ(packet.fmt(), kFeedbackMessageType);
  const size_t size = packet.payload_size_bytes();
  // The fixed part is 8 bytes of common feedback, 4 of identifier and 4 of count and bitrate; the
  // reads below up to offset 15 depend on it.
  if (size < 16) {
    RTC_LOG(LS_WARNING) << "<RQSE> Payload length " << size
                        << " is too small for Remb packet.";
    return false;
  }
  const uint8_t* const payload = packet.payload();
  if (ReadBE32(payload + 8) != kUniqueIdentifier) {
    RTC_LOG(LS_WARNING)
        << "<RQSE> REMB identifier not found, not a REMB packet.";
    return false;
  }
  const uint8_t number_of_ssrcs = payload[12];
  // Three SSRCs, for example, need exactly 8 + (2 + 3) * 4 = 28 bytes.
  if (size != kCommonFeedbackLength + (2 + number_of_ssrcs) * 4u) {
    RTC_LOG(LS_WARNING) << "<RQSE> Payload size " << size << " does not match "
                        << int{number_of_ssrcs} << " ssrcs.";
    return false;
  }
  ParseCommonFeedback(payload);
  // Byte 13 is shared: its upper six bits are the exponent, its lower two the top of the mantissa.
  const uint8_t exponent = payload[13] >> 2;
  const uint64_t mantissa = (static_cast<uint32_t>(payload[13] & 0x03) << 16) |
                            ReadBE16(payload + 14);
  bitrate_bps_ = mantissa << exponent;
  // Shifting back reveals lost high bits: mantissa 1 with exponent 63 survives, mantissa 2 with
  // exponent 63 becomes 0 and is refused.
  if ((bitrate_bps_ >> exponent) != mantissa) {
    RTC_LOG(LS_ERROR) << "<RQSE> Invalid remb bitrate value : " << mantissa
                      << "*2^" << int{exponent};
    return false;
  }
  ssrcs_.clear();
  ssrcs_.reserve(number_of_ssrcs);
  for (size_t i = 0; i < number_of_ssrcs; ++i)
    ssrcs_.push_back(ReadBE32(payload + 16 + 4 * i));
  return true;
}

bool Remb::SetSsrcs(std::vector<uint32_t> ssrcs) {
  if (ssrcs.size() > kMaxNumberOfSsrcs) {
    RTC_LOG(LS_WARNING) << "<RQSE> Not enough space for all given SSRCs.";
    return false;
  }
  ssrcs_ = std::move(ssrcs);
  return true;
}

size_t Remb::BlockLength() const {
  return kHeaderLength + kCommonFeedbackLength + (2 + ssrcs_.size()) * 4;
}

bool Remb::Create(uint8_t* packet,
                  size_t* index,
                  size_t max_length,
                  PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback))
    return false;
  const size_t index_end = *index + BlockLength();
  CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet,
               index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  WriteBE32(packet + *index, kUniqueIdentifier);
  *index += 4;
  constexpr uint64_t kMaxMantissa = 0x3FFFF;  // 18 bits
  uint64_t mantissa = bitrate_bps_;
  uint8_t exponent = 0;
  // Halves the value until it fits 18 bits: 1000000 becomes 250000 with exponent 2, without loss,
  // while 262145 becomes 131072 with exponent 1 and reads back as 262144.
  while (mantissa > kMaxMantissa) {
    mantissa >>= 1;
    ++exponent;
  }
  packet[(*index)++] = static_cast<uint8_t>(ssrcs_.size());
  packet[(*index)++] = static_cast<uint8_t>((exponent << 2) | (mantissa >> 16));
  WriteBE16(packet + *index, static_cast<uint16_t>(mantissa & 0xFFFF));
  *index += 2;
  for (uint32_t ssrc : ssrcs_) {
    WriteBE32(packet + *index, ssrc);
    *index += 4;
  }
  RTC_CHECK_EQ(index_end, *index);
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
