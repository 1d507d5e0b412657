/*
 * Counts NACK requests and provides the common steps for writing RTCP packets into a caller's
 * buffer. A packet's Create() gets the buffer and a running index; MakeRoom hands the filled part
 * to the callback when the next block would not fit, and BuildExternalBuffer hands over the
 * remainder at the end.
 */
#include "rqse/rtp_rtcp/rtcp_packet.h"

#include "base/rtc_base/checks.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/sequence_number_util.h"

namespace webrtc_qos {

RtcpNackStats::RtcpNackStats()
    : max_sequence_number_(0), requests_(0), unique_requests_(0) {}

// Only a number newer than the highest so far counts as unique: 5, 7, 5, 6 gives four requests and
// two unique ones. The requests_ test lets the first number count even if it is 0.
void RtcpNackStats::ReportRequest(uint16_t sequence_number) {
  if (requests_ == 0 ||
      IsNewerSequenceNumber(sequence_number, max_sequence_number_)) {
    max_sequence_number_ = sequence_number;
    ++unique_requests_;
  }
  ++requests_;
}

namespace rtcp {

bool RtcpPacket::BuildExternalBuffer(uint8_t* buffer,
                                     size_t max_length,
                                     PacketReadyCallback* callback) const {
  size_t index = 0;
  if (!Create(buffer, &index, max_length, callback))
    return false;
  return OnBufferFull(buffer, &index, callback);
}

bool RtcpPacket::OnBufferFull(uint8_t* packet,
                              size_t* index,
                              PacketReadyCallback* callback) const {
  // An empty buffer reports failure, which also ends the loop in MakeRoom when a block is larger
  // than max_length: after one flush the index is 0 and a second cannot help.
  if (*index == 0)
    return false;
  RTC_DCHECK(callback);
  // The index restarts at 0 afterwards and the buffer is reused, so the callback must finish with
  // the bytes before it returns.
  callback->OnPacketReady(packet, *index);
  *index = 0;
  return true;
}

bool RtcpPacket::MakeRoom(uint8_t* packet,
                          size_t* index,
                          size_t max_length,
                          PacketReadyCallback* callback) const {
  while (*index + BlockLength() > max_length) {
    if (!OnBufferFull(packet, index, callback))
      return false;
  }
  return true;
}

size_t RtcpPacket::HeaderLength() const {
  const size_t length_in_bytes = BlockLength();
  RTC_DCHECK_GT(length_in_bytes, 0u);
  RTC_DCHECK_EQ(length_in_bytes % 4, 0u);
  // RTCP gives the length in 32-bit words minus one, so a 12-byte block yields 2.
  return (length_in_bytes - kHeaderLength) / 4;
}

void RtcpPacket::CreateHeader(size_t count_or_format,
                              uint8_t packet_type,
                              size_t length,
                              uint8_t* buffer,
                              size_t* pos) {
  CreateHeaderWithPadding(count_or_format, packet_type, length, false, buffer,
                          pos);
}

// Writes four bytes without a bounds check, so the caller must have made room for them.
void RtcpPacket::CreateHeaderWithPadding(size_t count_or_format,
                                         uint8_t packet_type,
                                         size_t length,
                                         bool padding,
                                         uint8_t* buffer,
                                         size_t* pos) {
  RTC_DCHECK_LE(count_or_format, 0x1Fu);
  RTC_DCHECK_LE(length, 0xFFFFu);
  buffer[*pos] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) |
                                      (count_or_format & 0x1F));
  buffer[*pos + 1] = packet_type;
  WriteBE16(buffer + *pos + 2, static_cast<uint16_t>(length));
  *pos += kHeaderLength;
}

}  // namespace rtcp
}  // namespace webrtc_qos
