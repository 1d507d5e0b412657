#include "rqse/rtp_rtcp/rtcp_packet.h"

#include <cstring>

#include "base/rtc_base/checks.h"
#include "rqse/rtp_rtcp/byte_io.h"

namespace webrtc_qos {

RtcpNackStats::RtcpNackStats()
    : max_sequence_number_(0), requests_(0), unique_requests_(0) {}

void RtcpNackStats::ReportRequest(uint16_t sequence_number) {
  const uint16_t forward =
      static_cast<uint16_t>(sequence_number - max_sequence_number_);
  const bool newer =
      forward != 0 &&
      (forward < 0x8000 ||
       (forward == 0x8000 && sequence_number > max_sequence_number_));
  if (requests_ == 0 || newer) {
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
  if (*index == 0)
    return false;
  RTC_DCHECK(callback);
  callback->OnPacketReady(packet, *index);
  *index = 0;
  return true;
}

size_t RtcpPacket::HeaderLength() const {
  const size_t length_in_bytes = BlockLength();
  RTC_DCHECK_GT(length_in_bytes, 0u);
  RTC_DCHECK_EQ(length_in_bytes % 4, 0u);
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

App::App() : sub_type_(0), ssrc_(0), name_(0) {}
App::~App() = default;

void App::SetData(const uint8_t* data, size_t length) {
  RTC_DCHECK_EQ(length % 4, 0u);
  data_.assign(data, data + length);
}

size_t App::BlockLength() const {
  return kHeaderLength + 8 + data_.size();
}

bool App::Create(uint8_t* packet,
                 size_t* index,
                 size_t max_length,
                 PacketReadyCallback* callback) const {
  while (*index + BlockLength() > max_length) {
    if (!OnBufferFull(packet, index, callback))
      return false;
  }
  CreateHeader(sub_type_, kPacketType, HeaderLength(), packet, index);
  WriteBE32(packet + *index, ssrc_);
  WriteBE32(packet + *index + 4, name_);
  if (!data_.empty())
    std::memcpy(packet + *index + 8, data_.data(), data_.size());
  *index += 8 + data_.size();
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
