/*
 * Converts between an RTCP packet and a sender SSRC followed by a list of report blocks. The list
 * length travels in the count field of the header: Parse sizes its list from it and Create writes
 * the list size back there. The bytes inside a block are left to ReportBlock.
 */
#include "rqse/rtp_rtcp/rtcp_packet/receiver_report.h"

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"

namespace webrtc_qos {
namespace rtcp {

ReceiverReport::ReceiverReport() : sender_ssrc_(0) {}
ReceiverReport::~ReceiverReport() = default;

bool ReceiverReport::Parse(const CommonHeader& packet) {
  RTC_DCHECK_EQ(packet.type(), kPacketType);
  const uint8_t report_block_count = packet.count();
  // A count of 2 needs 4 + 2 * 24 = 52 bytes. Bytes beyond that are ignored, and nothing is stored
  // until this check has passed.
  if (packet.payload_size_bytes() <
      kRrBaseLength + report_block_count * ReportBlock::kLength) {
    RTC_LOG(LS_WARNING)
        << "<RQSE> Packet is too small to contain all the data.";
    return false;
  }
  sender_ssrc_ = ReadBE32(packet.payload());
  report_blocks_.resize(report_block_count);
  const uint8_t* next_block = packet.payload() + kRrBaseLength;
  for (ReportBlock& block : report_blocks_) {
    const bool ok = block.Parse(next_block, ReportBlock::kLength);
    RTC_DCHECK(ok);
    next_block += ReportBlock::kLength;
  }
  return true;
}

bool ReceiverReport::AddReportBlock(const ReportBlock& block) {
  // The count field of the header has five bits, so a 32nd block could not be announced.
  if (report_blocks_.size() >= kMaxNumberOfReportBlocks) {
    RTC_LOG(LS_WARNING) << "<RQSE> Max report blocks reached.";
    return false;
  }
  report_blocks_.push_back(block);
  return true;
}

size_t ReceiverReport::BlockLength() const {
  return kHeaderLength + kRrBaseLength +
         report_blocks_.size() * ReportBlock::kLength;
}

bool ReceiverReport::Create(uint8_t* packet,
                            size_t* index,
                            size_t max_length,
                            PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback))
    return false;
  // Taken before CreateHeader advances *index, because BlockLength already includes the header.
  const size_t index_end = *index + BlockLength();
  CreateHeader(report_blocks_.size(), kPacketType, HeaderLength(), packet,
               index);
  WriteBE32(packet + *index, sender_ssrc_);
  *index += kRrBaseLength;
  for (const ReportBlock& block : report_blocks_) {
    block.Create(packet + *index);
    *index += ReportBlock::kLength;
  }
  RTC_DCHECK_EQ(*index, index_end);
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
