/*
 * Reads and writes the TMMBN message: the common feedback SSRCs followed by a run of TmmbItem
 * entries. Parse replaces the entries and Create writes them after the header, with BlockLength
 * giving the size for both the room check and the final check.
 */
#include "rqse/rtp_rtcp/rtcp_packet/tmmbn.h"

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"

namespace webrtc_qos {
namespace rtcp {

Tmmbn::Tmmbn() = default;
Tmmbn::~Tmmbn() = default;

bool Tmmbn::Parse(const CommonHeader& packet) {
  RTC_DCHECK_EQ(packet.type(), kPacketType);
  RTC_DCHECK_EQ(packet.fmt(), kFeedbackMessageType);
  // A minimum of 0 accepts a message without entries. The SSRCs are read only after the size check
  // has passed.
  if (!TmmbItem::ParseList(packet.payload(), packet.payload_size_bytes(),
                           kCommonFeedbackLength, 0, "TMMBN", &items_))
    return false;
  ParseCommonFeedback(packet.payload());
  return true;
}

size_t Tmmbn::BlockLength() const {
  return kHeaderLength + kCommonFeedbackLength +
         TmmbItem::kLength * items_.size();
}

bool Tmmbn::Create(uint8_t* packet,
                   size_t* index,
                   size_t max_length,
                   PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback))
    return false;
  // Taken after MakeRoom, which receives the index by pointer and may move it.
  const size_t index_end = *index + BlockLength();
  CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet,
               index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  TmmbItem::CreateList(items_, packet + *index);
  *index += TmmbItem::kLength * items_.size();
  RTC_CHECK_EQ(index_end, *index);
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
