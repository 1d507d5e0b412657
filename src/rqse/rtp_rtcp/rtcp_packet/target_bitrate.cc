/*
 * Converts the target bitrate block between its wire form and a list of layer and bitrate items.
 * Parse replaces the list and Create writes it in order into a buffer that must hold BlockLength()
 * bytes.
 */
#include "rqse/rtp_rtcp/rtcp_packet/target_bitrate.h"

#include "rqse/rtp_rtcp/byte_io.h"

namespace webrtc_qos {
namespace rtcp {

TargetBitrate::TargetBitrate() = default;
TargetBitrate::~TargetBitrate() = default;
TargetBitrate::TargetBitrate(const TargetBitrate&) = default;
TargetBitrate& TargetBitrate::operator=(const TargetBitrate&) = default;

void TargetBitrate::AddTargetBitrate(uint8_t spatial_layer,
                                     uint8_t temporal_layer,
                                     uint32_t target_bitrate_kbps) {
  bitrates_.emplace_back(spatial_layer, temporal_layer, target_bitrate_kbps);
}

void TargetBitrate::Parse(const uint8_t* block, uint16_t block_length) {
  bitrates_.clear();
  // Items start after the 4-byte header, and the caller must ensure that block_length words follow
  // it. Bytes 0x21, 0x00, 0x01, 0xF4 become spatial layer 2, temporal layer 1 and 500 kbps.
  const uint8_t* item = block + 4;
  for (size_t i = 0; i < block_length; ++i, item += 4)
    AddTargetBitrate(item[0] >> 4, item[0] & 0x0F, ReadBE24(item + 1));
}

size_t TargetBitrate::BlockLength() const {
  return 4 + 4 * bitrates_.size();
}

void TargetBitrate::Create(uint8_t* buffer) const {
  buffer[0] = kBlockType;
  buffer[1] = 0;
  // Each item is one word, so the item count is also the block length in words.
  WriteBE16(buffer + 2, static_cast<uint16_t>(bitrates_.size()));
  uint8_t* item = buffer + 4;
  for (const BitrateItem& b : bitrates_) {
    item[0] = static_cast<uint8_t>(((b.spatial_layer & 0x0F) << 4) |
                                   (b.temporal_layer & 0x0F));
    WriteBE24(item + 1, b.target_bitrate_kbps & 0xFFFFFF);
    item += 4;
  }
}

}  // namespace rtcp
}  // namespace webrtc_qos
