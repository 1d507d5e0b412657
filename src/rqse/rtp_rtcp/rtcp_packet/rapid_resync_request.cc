/*
 * Converts between an RTCP packet and a message whose whole body is the common feedback part, so
 * no state is kept beyond what the base classes hold. Parse fills that state from a received
 * payload and Create writes it back behind a header, both relying on the same fixed body length.
 */
#include "rqse/rtp_rtcp/rtcp_packet/rapid_resync_request.h"

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"

namespace webrtc_qos {
namespace rtcp {

RapidResyncRequest::RapidResyncRequest() = default;
RapidResyncRequest::~RapidResyncRequest() = default;

bool RapidResyncRequest::Parse(const CommonHeader& packet) {
  RTC_DCHECK_EQ(packet.type(), kPacketType);
  RTC_DCHECK_EQ(packet.fmt(), kFeedbackMessageType);
  // The size has to match exactly: a longer payload is refused like a shorter one, and the state
  // from before is left as it was.
  if (packet.payload_size_bytes() != kCommonFeedbackLength) {
    RTC_LOG(LS_WARNING) << "<RQSE> Packet payload size should be "
                        << kCommonFeedbackLength << " instead of "
                        << packet.payload_size_bytes()
                        << " to be a valid Rapid Resynchronisation Request";
    return false;
  }
  ParseCommonFeedback(packet.payload());
  return true;
}

size_t RapidResyncRequest::BlockLength() const {
  return kHeaderLength + kCommonFeedbackLength;
}

bool RapidResyncRequest::Create(uint8_t* packet,
                                size_t* index,
                                size_t max_length,
                                PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback))
    return false;
  CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet,
               index);
  // CreateHeader has already moved *index past the header, so this writes the body right behind
  // it.
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
