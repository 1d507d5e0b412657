/*
 * Reads and writes full intra requests, a list of 8-byte entries after the two SSRCs. Parse checks
 * the size before it changes the object, then replaces the whole list. Create makes room first and
 * writes header, SSRCs and entries through one index, which must end where BlockLength said.
 */
#include "rqse/rtp_rtcp/rtcp_packet/fir.h"

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"

namespace webrtc_qos {
namespace rtcp {

Fir::Fir() = default;
Fir::~Fir() = default;

bool Fir::Parse(const CommonHeader& packet) {
  RTC_DCHECK_EQ(packet.type(), kPacketType);
  RTC_DCHECK_EQ(packet.fmt(), kFeedbackMessageType);
  const size_t size = packet.payload_size_bytes();
  if (size < kCommonFeedbackLength + kFciLength) {
    RTC_LOG(LS_WARNING)
        << "<RQSE> Packet is too small to be a valid FIR packet.";
    return false;
  }
  if ((size - kCommonFeedbackLength) % kFciLength != 0) {
    RTC_LOG(LS_WARNING) << "<RQSE> Invalid size for a valid FIR packet.";
    return false;
  }
  ParseCommonFeedback(packet.payload());
  const size_t number_of_fci_items =
      (size - kCommonFeedbackLength) / kFciLength;
  const uint8_t* next_fci = packet.payload() + kCommonFeedbackLength;
  // Resizing reuses old entries, but the loop overwrites both fields of each, so nothing from an
  // earlier parse survives.
  items_.resize(number_of_fci_items);
  for (Request& request : items_) {
    request.ssrc = ReadBE32(next_fci);
    request.seq_nr = next_fci[4];
    next_fci += kFciLength;
  }
  return true;
}

size_t Fir::BlockLength() const {
  return kHeaderLength + kCommonFeedbackLength + kFciLength * items_.size();
}

bool Fir::Create(uint8_t* packet,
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
  for (const Request& request : items_) {
    WriteBE32(packet + *index, request.ssrc);
    packet[*index + 4] = request.seq_nr;
    // The buffer may hold old data, so the three unused bytes are cleared explicitly. Parse skips
    // them.
    packet[*index + 5] = 0;
    packet[*index + 6] = 0;
    packet[*index + 7] = 0;
    *index += kFciLength;
  }
  RTC_CHECK_EQ(*index, index_end);
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
