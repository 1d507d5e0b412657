/*
 * Reads and writes BYE blocks, treating the first source on the wire as the sender and the rest as
 * CSRCs. Parse takes a header that CommonHeader has already checked and copies everything out of
 * its payload, so the object does not depend on the buffer afterwards. The setters enforce the
 * limits that Create relies on: the source count fits 5 bits and the reason length fits one byte.
 */
#include "rqse/rtp_rtcp/rtcp_packet/bye.h"

#include <cstring>
#include <utility>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"

namespace webrtc_qos {
namespace rtcp {

Bye::Bye() : sender_ssrc_(0) {}
Bye::~Bye() = default;

// Both size checks come before the first store, so a refused packet leaves the old contents in
// place.
bool Bye::Parse(const CommonHeader& packet) {
  RTC_DCHECK_EQ(packet.type(), kPacketType);
  const uint8_t src_count = packet.count();
  const size_t payload_size = packet.payload_size_bytes();
  if (payload_size < 4u * src_count) {
    RTC_LOG(LS_WARNING)
        << "<RQSE> Packet is too small to contain CSRCs it promise to have.";
    return false;
  }
  const uint8_t* const payload = packet.payload();
  const bool has_reason = payload_size > 4u * src_count;
  uint8_t reason_length = 0;
  if (has_reason) {
    reason_length = payload[4u * src_count];
    // has_reason guarantees at least one byte after the sources, so the subtraction cannot wrap.
    // With 4 bytes left, a reason length of 3 passes and 4 is refused.
    if (payload_size - 4u * src_count < 1u + reason_length) {
      RTC_LOG(LS_WARNING) << "<RQSE> Invalid reason length: "
                          << int{reason_length};
      return false;
    }
  }
  // Needs its own branch: src_count - 1 would be -1 here and resize would be asked for a huge
  // size.
  if (src_count == 0) {  // valid, if useless
    sender_ssrc_ = 0;
    csrcs_.clear();
  } else {
    sender_ssrc_ = ReadBE32(payload);
    csrcs_.resize(src_count - 1);
    for (size_t i = 1; i < src_count; ++i)
      csrcs_[i - 1] = ReadBE32(payload + 4 * i);
  }
  if (has_reason) {
    reason_.assign(reinterpret_cast<const char*>(payload + 4u * src_count + 1),
                   reason_length);
  } else {
    reason_.clear();
  }
  return true;
}

bool Bye::SetCsrcs(std::vector<uint32_t> csrcs) {
  if (csrcs.size() > kMaxNumberOfCsrcs) {
    RTC_LOG(LS_WARNING) << "<RQSE> Too many CSRCs for Bye packet.";
    return false;
  }
  csrcs_ = std::move(csrcs);
  return true;
}

bool Bye::SetReason(std::string reason) {
  if (reason.size() > kMaxReasonLength) {
    RTC_LOG(LS_WARNING) << "<RQSE> Bye reason of " << reason.size()
                        << " bytes is longer than 255.";
    return false;
  }
  reason_ = std::move(reason);
  return true;
}

size_t Bye::BlockLength() const {
  const size_t src_count = 1 + csrcs_.size();
  // The length byte plus the text, rounded up to whole words: 3 characters take 1 word, 4 take 2,
  // and 255 take 64.
  const size_t reason_size_in_32bits =
      reason_.empty() ? 0 : (reason_.size() / 4 + 1);
  return kHeaderLength + 4 * (src_count + reason_size_in_32bits);
}

bool Bye::Create(uint8_t* packet,
                 size_t* index,
                 size_t max_length,
                 PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback))
    return false;
  // Taken after MakeRoom, which may restart *index at 0, and before CreateHeader moves it.
  const size_t index_end = *index + BlockLength();
  CreateHeader(1 + csrcs_.size(), kPacketType, HeaderLength(), packet, index);
  WriteBE32(packet + *index, sender_ssrc_);
  *index += 4;
  for (uint32_t csrc : csrcs_) {
    WriteBE32(packet + *index, csrc);
    *index += 4;
  }
  if (!reason_.empty()) {
    packet[(*index)++] = static_cast<uint8_t>(reason_.size());
    std::memcpy(packet + *index, reason_.data(), reason_.size());
    *index += reason_.size();
    // The zeros fill the last word: a 4-byte reason uses 5 of its 8 bytes, leaving 3 to pad.
    const size_t bytes_to_pad = index_end - *index;
    RTC_DCHECK_LE(bytes_to_pad, 3u);
    std::memset(packet + *index, 0, bytes_to_pad);
    *index += bytes_to_pad;
  }
  RTC_CHECK_EQ(*index, index_end);
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
