/*
 * Reads and writes a feedback packet that carries a list of tagged items after its two SSRCs. The
 * directions differ: Parse looks for bitmask, small level and screen weak, while Create writes ack
 * value, text and bitmask. ComputeLength and Create must test the same conditions, because the
 * length is settled before the items are written.
 */
#include "rqse/rtp_rtcp/rtcp_packet/snfs.h"

#include <cstring>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"
#include "rqse/rtp_rtcp/rtcp_packet/tlv.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

// Header, the SSRCs and the TLV head.
constexpr size_t kFixedLength = 16;

}  // namespace

Snfs::Snfs()
    : bitmask_(0),
      has_bitmask_(false),
      small_level_(0),
      has_small_level_(false),
      screen_weak_(0),
      has_screen_weak_(false),
      ack_value_(0),
      has_ack_value_(false),
      msgid_(0),
      message_kind_(0) {}

Snfs::~Snfs() = default;

bool Snfs::Parse(const CommonHeader& packet) {
  RTC_DCHECK_EQ(packet.type(), kPacketType);
  RTC_DCHECK_EQ(packet.fmt(), kFeedbackMessageType);
  const size_t size = packet.payload_size_bytes();
  // The final 4 is the smallest item Parse looks for: 3 bytes of tag and length plus a one-byte
  // value.
  if (size < kCommonFeedbackLength + trtc_a::TLVHeader::kSize + 4) {
    RTC_LOG(LS_WARNING) << "<RQSE> Payload length " << size
                        << " is too small for Snfs packet.";
    return false;
  }
  ParseCommonFeedback(packet.payload());
  // The padding is already off the payload.
  const trtc_a::TLVReader reader(packet.payload() + kCommonFeedbackLength,
                                 size - kCommonFeedbackLength);
  if (reader.message_kind != 0 && reader.message_kind != 4)
    return false;
  message_kind_ = reader.message_kind;
  msgid_ = reader.msgid;
  // ReadU8 returns 0 when it finds the item; the last argument picks the first occurrence of the
  // tag.
  if (reader.ReadU8(kBitmaskTag, &bitmask_, 0) == 0) {
    has_bitmask_ = true;
    RTC_LOG(LS_INFO) << "<RQSE>  SNFS packet,  bitmask, msgid:" << msgid_;
  }
  if (reader.ReadU8(kSmallLevelTag, &small_level_, 0) == 0) {
    has_small_level_ = true;
    RTC_LOG(LS_INFO) << "<RQSE>  SNFS packet, small level, msgid:" << msgid_
                     << " small_level_:" << int{small_level_};
  }
  if (reader.ReadU8(kScreenWeakTag, &screen_weak_, 0) == 0) {
    has_screen_weak_ = true;
    RTC_LOG(LS_INFO) << "<RQSE>  SNFS packet, screen weak, msgid:" << msgid_
                     << " screen_weak_:" << int{screen_weak_};
  }
  // One known item is enough, and the others may be absent.
  if (has_bitmask_ || has_small_level_ || has_screen_weak_)
    return true;
  RTC_LOG(LS_WARNING) << "<RQSE> Invalid SNFS packet, no small level no "
                         "bitmask, no screen weak msgid:"
                      << msgid_;
  return false;
}

// Length before padding. Each item costs 3 bytes plus its value, so the ack value takes 7 and the
// bitmask 4. An item added to Create must be counted here too.
size_t Snfs::ComputeLength() const {
  size_t length = kFixedLength;
  if (has_ack_value_)
    length += 7;
  if (!text_.empty())
    length += 3 + text_.size();
  if (has_bitmask_)
    length += 4;
  return length;
}

size_t Snfs::BlockLength() const {
  // Rounds up to a whole word: an ack value alone gives 16 + 7 = 23, which becomes 24.
  return (ComputeLength() + 3) & ~size_t{3};
}

bool Snfs::Create(uint8_t* packet,
                  size_t* index,
                  size_t max_length,
                  PacketReadyCallback* callback) const {
  // The item's 16-bit length field could not describe it.
  if (text_.size() > 0xFFFF) {
    RTC_LOG(LS_WARNING) << "<RQSE> Snfs text of " << text_.size()
                        << " bytes is longer than 65535.";
    return false;
  }
  if (!MakeRoom(packet, index, max_length, callback))
    return false;
  const size_t index_end = *index + BlockLength();
  const size_t remainder = ComputeLength() % 4;
  // A two-byte text gives 16 + 5 = 21, so pad is 3 and the bytes written at the end are 0, 0, 3.
  const size_t pad = remainder == 0 ? 0 : 4 - remainder;
  // The padding flag has to match pad, since a receiver reads the last byte as a padding count
  // only when the flag is set.
  CreateHeaderWithPadding(kFeedbackMessageType, kPacketType, HeaderLength(),
                          pad > 0, packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  trtc_a::TLVWriter writer(2, 0, message_kind_, msgid_);
  writer.WriteHead();
  if (has_ack_value_)
    writer.WriteU32(kAckValueTag, ack_value_);
  if (!text_.empty())
    writer.WriteString(kTextTag, text_);
  if (has_bitmask_)
    writer.WriteU8(kBitmaskTag, bitmask_);
  std::memcpy(packet + *index, writer.data(), writer.size());
  *index += writer.size();
  if (pad > 0) {
    std::memset(packet + *index, 0, pad - 1);
    *index += pad - 1;
    packet[(*index)++] = static_cast<uint8_t>(pad);
  }
  // Stops the program if the items written and the length computed beforehand disagree.
  RTC_CHECK_EQ(*index, index_end);
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
