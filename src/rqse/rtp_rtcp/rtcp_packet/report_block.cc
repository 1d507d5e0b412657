/*
 * Packs and unpacks one report block at fixed big-endian offsets, with Parse and Create mirroring
 * each other field by field. Cumulative lost is the one field that is narrower on the wire than in
 * memory, hence the range check in its setter.
 */
#include "rqse/rtp_rtcp/rtcp_packet/report_block.h"

#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"

namespace webrtc_qos {
namespace rtcp {

bool ReportBlock::Parse(const uint8_t* buffer, size_t length) {
  // A longer buffer is accepted and read up to byte 24; on failure the fields keep their values.
  if (length < kLength) {
    RTC_LOG(LS_ERROR) << "<RQSE> Report Block should be 24 bytes long";
    return false;
  }
  source_ssrc_ = ReadBE32(buffer);
  fraction_lost_ = buffer[4];
  cumulative_lost_ = ReadBE24(buffer + 5);
  extended_high_seq_num_ = ReadBE32(buffer + 8);
  jitter_ = ReadBE32(buffer + 12);
  last_sr_ = ReadBE32(buffer + 16);
  delay_since_last_sr_ = ReadBE32(buffer + 20);
  return true;
}

void ReportBlock::Create(uint8_t* buffer) const {
  WriteBE32(buffer, source_ssrc_);
  buffer[4] = fraction_lost_;
  WriteBE24(buffer + 5, cumulative_lost_ & 0xFFFFFF);
  WriteBE32(buffer + 8, extended_high_seq_num_);
  WriteBE32(buffer + 12, jitter_);
  WriteBE32(buffer + 16, last_sr_);
  WriteBE32(buffer + 20, delay_since_last_sr_);
}

bool ReportBlock::SetCumulativeLost(uint32_t cumulative_lost) {
  if (cumulative_lost >= (1u << 24)) {
    RTC_LOG(LS_WARNING)
        << "<RQSE> Cumulative lost is too big to fit into Report Block";
    return false;
  }
  cumulative_lost_ = cumulative_lost;
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
