/*
 * Converts delay sub-blocks between a vector and their wire form inside an extended report.
 * Neither direction receives a buffer size: the caller must ensure the block is readable before
 * Parse and reserve BlockLength bytes before Create.
 */
#include "rqse/rtp_rtcp/rtcp_packet/dlrr.h"

#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"

namespace webrtc_qos {
namespace rtcp {

Dlrr::Dlrr() = default;
Dlrr::~Dlrr() = default;
Dlrr::Dlrr(const Dlrr&) = default;
Dlrr& Dlrr::operator=(const Dlrr&) = default;

// The type byte and length field in the buffer are not looked at; the argument alone sets the
// count. A length of 6 gives two sub-blocks, and 0 leaves the object empty. A refused length keeps
// the old items.
bool Dlrr::Parse(const uint8_t* buffer, uint16_t block_length_32bits) {
  if (block_length_32bits % 3 != 0) {
    RTC_LOG(LS_WARNING) << "<RQSE> Invalid size for dlrr block.";
    return false;
  }
  const size_t blocks_count = block_length_32bits / 3;
  const uint8_t* read_at = buffer + kBlockHeaderLength;
  sub_blocks_.resize(blocks_count);
  for (ReceiveTimeInfo& sub_block : sub_blocks_) {
    sub_block.ssrc = ReadBE32(read_at);
    sub_block.last_rr = ReadBE32(read_at + 4);
    sub_block.delay_since_last_rr = ReadBE32(read_at + 8);
    read_at += kSubBlockLength;
  }
  return true;
}

size_t Dlrr::BlockLength() const {
  if (sub_blocks_.empty())
    return 0;
  return kBlockHeaderLength + kSubBlockLength * sub_blocks_.size();
}

void Dlrr::Create(uint8_t* buffer) const {
  if (sub_blocks_.empty())
    return;
  buffer[0] = kBlockType;
  buffer[1] = 0;
  // Counts words after the block header: two sub-blocks give 6, for 28 bytes in all.
  WriteBE16(buffer + 2, static_cast<uint16_t>(3 * sub_blocks_.size()));
  uint8_t* write_at = buffer + kBlockHeaderLength;
  for (const ReceiveTimeInfo& sub_block : sub_blocks_) {
    WriteBE32(write_at, sub_block.ssrc);
    WriteBE32(write_at + 4, sub_block.last_rr);
    WriteBE32(write_at + 8, sub_block.delay_since_last_rr);
    write_at += kSubBlockLength;
  }
}

}  // namespace rtcp
}  // namespace webrtc_qos
