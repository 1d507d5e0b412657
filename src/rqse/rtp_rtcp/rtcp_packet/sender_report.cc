/*
 * Converts a sender report between its fields and its wire form. Parse takes a packet whose common
 * header is already decoded, checks the length once, then reads the fixed sender part and the
 * report blocks behind it. Create writes the same layout, and the position it ends at must agree
 * with BlockLength.
 */
#include "rqse/rtp_rtcp/rtcp_packet/sender_report.h"

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"

namespace webrtc_qos {
namespace rtcp {

SenderReport::SenderReport()
    : sender_ssrc_(0),
      rtp_timestamp_(0),
      sender_packet_count_(0),
      sender_octet_count_(0) {}

SenderReport::~SenderReport() = default;

bool SenderReport::Parse(const CommonHeader& packet) {
  RTC_DCHECK_EQ(packet.type(), kPacketType);
  const uint8_t report_block_count = packet.count();
  // With 24-byte report blocks, a count of 2 needs 24 + 48 = 72 bytes. A longer payload is
  // accepted and the excess ignored. No field is assigned before this check, so a refused packet
  // leaves the object as it was.
  if (packet.payload_size_bytes() <
      kSenderBaseLength + report_block_count * ReportBlock::kLength) {
    RTC_LOG(LS_WARNING)
        << "<RQSE> Packet is too small to contain all the data.";
    return false;
  }
  const uint8_t* const payload = packet.payload();
  sender_ssrc_ = ReadBE32(payload);
  ntp_ = webrtc::NtpTime(ReadBE32(payload + 4), ReadBE32(payload + 8));
  rtp_timestamp_ = ReadBE32(payload + 12);
  sender_packet_count_ = ReadBE32(payload + 16);
  sender_octet_count_ = ReadBE32(payload + 20);
  report_blocks_.resize(report_block_count);
  const uint8_t* next_block = payload + kSenderBaseLength;
  for (ReportBlock& block : report_blocks_) {
    // The call stays outside the DCHECK because a build without DCHECKs would otherwise skip the
    // parsing itself.
    const bool ok = block.Parse(next_block, ReportBlock::kLength);
    RTC_DCHECK(ok);
    next_block += ReportBlock::kLength;
  }
  return true;
}

bool SenderReport::AddReportBlock(const ReportBlock& block) {
  if (report_blocks_.size() >= kMaxNumberOfReportBlocks) {
    RTC_LOG(LS_WARNING) << "<RQSE> Max report blocks reached.";
    return false;
  }
  report_blocks_.push_back(block);
  return true;
}

size_t SenderReport::BlockLength() const {
  return kHeaderLength + kSenderBaseLength +
         report_blocks_.size() * ReportBlock::kLength;
}

bool SenderReport::Create(uint8_t* packet,
                          size_t* index,
                          size_t max_length,
                          PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback))
    return false;
  // Taken after MakeRoom, which gets index by pointer and so can move it.
  const size_t index_end = *index + BlockLength();
  CreateHeader(report_blocks_.size(), kPacketType, HeaderLength(), packet,
               index);
  WriteBE32(packet + *index, sender_ssrc_);
  WriteBE32(packet + *index + 4, ntp_.seconds());
  WriteBE32(packet + *index + 8, ntp_.fractions());
  WriteBE32(packet + *index + 12, rtp_timestamp_);
  WriteBE32(packet + *index + 16, sender_packet_count_);
  WriteBE32(packet + *index + 20, sender_octet_count_);
  *index += kSenderBaseLength;
  for (const ReportBlock& block : report_blocks_) {
    block.Create(packet + *index);
    *index += ReportBlock::kLength;
  }
  RTC_DCHECK_EQ(*index, index_end);
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
