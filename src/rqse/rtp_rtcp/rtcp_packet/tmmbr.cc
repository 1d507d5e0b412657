/*
 * Reads and writes the TMMBR message, which carries the common feedback SSRCs and a list of
 * TmmbItem entries. Entries come from AddTmmbr or Parse, and Create serializes them in list order
 * once MakeRoom has succeeded.
 */
#include "rqse/rtp_rtcp/rtcp_packet/tmmbr.h"

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"

namespace webrtc_qos {
namespace rtcp {

Tmmbr::Tmmbr() = default;
Tmmbr::~Tmmbr() = default;

bool Tmmbr::Parse(const CommonHeader& packet) {
  RTC_DCHECK_EQ(packet.type(), kPacketType);
  RTC_DCHECK_EQ(packet.fmt(), kFeedbackMessageType);
  // At least one entry is required here, so a payload of SSRCs alone is refused. On failure the
  // SSRC fields are not updated, though the entry list may be.
  if (!TmmbItem::ParseList(packet.payload(), packet.payload_size_bytes(),
                           kCommonFeedbackLength, 1, "a TMMBR", &items_))
    return false;
  ParseCommonFeedback(packet.payload());
  return true;
}

size_t Tmmbr::BlockLength() const {
  return kHeaderLength + kCommonFeedbackLength +
         TmmbItem::kLength * items_.size();
}

bool Tmmbr::Create(uint8_t* packet,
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
  TmmbItem::CreateList(items_, packet + *index);
  *index += TmmbItem::kLength * items_.size();
  // Stops the program if the bytes written differ from BlockLength(), which the header's length
  // field must match.
  RTC_CHECK_EQ(index_end, *index);
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
