/*
 * Converts an RTCP extended report to block objects and back. Parse walks the length-prefixed
 * blocks that follow the sender SSRC and hands each known type to a helper, which decides whether
 * the block is kept; unknown types are stepped over. Create writes the blocks that are present
 * through one moving index. BlockLength and Create test the same members, so a new block type has
 * to be added to both, or the check at the end of Create stops the program.
 */
#include "rqse/rtp_rtcp/rtcp_packet/extended_reports.h"

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"

namespace webrtc_qos {
namespace rtcp {

ExtendedReports::ExtendedReports() : sender_ssrc_(0) {}
ExtendedReports::~ExtendedReports() = default;

// A payload below 4 bytes leaves the object as it was. A later failure returns false with the new
// SSRC and the blocks read so far still in place.
bool ExtendedReports::Parse(const CommonHeader& packet) {
  RTC_DCHECK_EQ(packet.type(), kPacketType);
  const size_t payload_size = packet.payload_size_bytes();
  if (payload_size < kXrBaseLength) {
    RTC_LOG(LS_WARNING)
        << "<RQSE> Packet is too small to be an ExtendedReports packet.";
    return false;
  }
  const uint8_t* const payload = packet.payload();
  sender_ssrc_ = ReadBE32(payload);
  // Old blocks are dropped before the loop because the RRTR, DLRR and VoIP helpers take a block
  // that is already set for a duplicate; a reused object would otherwise refuse the new ones.
  rrtr_block_.reset();
  dlrr_block_.ClearItems();
  voip_metric_block_.reset();
  target_bitrate_.reset();

  constexpr size_t kBlockHeaderSizeBytes = 4;
  size_t current = kXrBaseLength;
  while (current + kBlockHeaderSizeBytes <= payload_size) {
    const uint8_t* const block = payload + current;
    const uint8_t block_type = block[0];
    const uint16_t block_length = ReadBE16(block + 2);
    // The length counts 32-bit words after the 4-byte block header: at offset 4 with length 2,
    // next is 4 + 4 + 8 = 16. Even length 0 moves on by 4 bytes, so the loop ends.
    const size_t next = current + kBlockHeaderSizeBytes + block_length * 4u;
    if (next > payload_size) {
      RTC_LOG(LS_WARNING)
          << "<RQSE> Report block in extended report packet is too big.";
      return false;
    }
    switch (block_type) {
      case Rrtr::kBlockType:
        ParseRrtrBlock(block, block_length);
        break;
      case Dlrr::kBlockType:
        ParseDlrrBlock(block, block_length);
        break;
      case VoipMetric::kBlockType:
        ParseVoipMetricBlock(block, block_length);
        break;
      case TargetBitrate::kBlockType:
        ParseTargetBitrateBlock(block, block_length);
        break;
      default:
        RTC_LOG(LS_WARNING)
            << "<RQSE> Unknown extended report block type " << int{block_type};
        break;
    }
    current = next;
  }
  return true;
}

void ExtendedReports::SetRrtr(const Rrtr& rrtr) {
  if (rrtr_block_)
    RTC_LOG(LS_WARNING) << "<RQSE> Rrtr already set, overwriting.";
  rrtr_block_.emplace(rrtr);
}

void ExtendedReports::AddDlrrItem(const ReceiveTimeInfo& time_info) {
  dlrr_block_.AddDlrrItem(time_info);
}

void ExtendedReports::SetVoipMetric(const VoipMetric& voip_metric) {
  if (voip_metric_block_)
    RTC_LOG(LS_WARNING) << "<RQSE> Voip metric already set, overwriting.";
  voip_metric_block_.emplace(voip_metric);
}

void ExtendedReports::SetTargetBitrate(const TargetBitrate& target_bitrate) {
  if (target_bitrate_)
    RTC_LOG(LS_WARNING) << "<RQSE> TargetBitrate already set, overwriting.";
  target_bitrate_ = target_bitrate;
}

size_t ExtendedReports::BlockLength() const {
  // An empty DLRR block has to count as 0 here, because Create leaves it out.
  return kHeaderLength + kXrBaseLength + (rrtr_block_ ? Rrtr::kLength : 0) +
         dlrr_block_.BlockLength() +
         (voip_metric_block_ ? VoipMetric::kLength : 0) +
         (target_bitrate_ ? target_bitrate_->BlockLength() : 0);
}

bool ExtendedReports::Create(uint8_t* packet,
                             size_t* index,
                             size_t max_length,
                             PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback))
    return false;
  // Computed after MakeRoom, which gets the index by pointer and may have moved it.
  const size_t index_end = *index + BlockLength();
  CreateHeader(0, kPacketType, HeaderLength(), packet, index);
  WriteBE32(packet + *index, sender_ssrc_);
  *index += kXrBaseLength;
  if (rrtr_block_) {
    rrtr_block_->Create(packet + *index);
    *index += Rrtr::kLength;
  }
  if (dlrr_block_) {
    dlrr_block_.Create(packet + *index);
    *index += dlrr_block_.BlockLength();
  }
  if (voip_metric_block_) {
    voip_metric_block_->Create(packet + *index);
    *index += VoipMetric::kLength;
  }
  if (target_bitrate_) {
    target_bitrate_->Create(packet + *index);
    *index += target_bitrate_->BlockLength();
  }
  RTC_CHECK_EQ(*index, index_end);
  return true;
}

void ExtendedReports::ParseRrtrBlock(const uint8_t* block,
                                     uint16_t block_length) {
  // Rrtr::Parse gets only a pointer, so the size has to be checked before it reads the block.
  if (block_length != Rrtr::kBlockLength) {
    RTC_LOG(LS_WARNING) << "<RQSE> Incorrect rrtr block size " << block_length
                        << " Should be " << Rrtr::kBlockLength;
    return;
  }
  // The first RRTR block in a packet is kept and later ones are ignored.
  if (rrtr_block_) {
    RTC_LOG(LS_WARNING)
        << "<RQSE> Two rrtr blocks found in same Extended Report packet";
    return;
  }
  rrtr_block_.emplace();
  rrtr_block_->Parse(block);
}

void ExtendedReports::ParseDlrrBlock(const uint8_t* block,
                                     uint16_t block_length) {
  // A DLRR block that left the member empty does not count as the first one, so a later block is
  // still read.
  if (dlrr_block_) {
    RTC_LOG(LS_WARNING)
        << "<RQSE> Two Dlrr blocks found in same Extended Report packet";
    return;
  }
  dlrr_block_.Parse(block, block_length);
}

void ExtendedReports::ParseVoipMetricBlock(const uint8_t* block,
                                           uint16_t block_length) {
  if (block_length != VoipMetric::kBlockLength) {
    RTC_LOG(LS_WARNING) << "<RQSE> Incorrect voip metric block size "
                        << block_length << " Should be "
                        << VoipMetric::kBlockLength;
    return;
  }
  if (voip_metric_block_) {
    RTC_LOG(LS_WARNING)
        << "<RQSE> Two Voip Metric blocks found in same Extended Report packet";
    return;
  }
  voip_metric_block_.emplace();
  voip_metric_block_->Parse(block);
}

void ExtendedReports::ParseTargetBitrateBlock(const uint8_t* block,
                                              uint16_t block_length) {
  // There is no duplicate test here: the last target bitrate block in a packet replaces earlier
  // ones, while for the other types the first is kept.
  target_bitrate_.emplace();
  target_bitrate_->Parse(block, block_length);
}

}  // namespace rtcp
}  // namespace webrtc_qos
