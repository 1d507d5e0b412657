/*
 * Converts between a list of lost packet ids and the NACK wire form, in which an item names one id
 * and flags the 16 after it in a bitmask. Setting ids runs Pack, and Parse runs Unpack, so that
 * both lists describe the same ids. Create works from the packed items alone and starts a new
 * block with its own header whenever the buffer fills up.
 */
#include "rqse/rtp_rtcp/rtcp_packet/nack.h"

#include <algorithm>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"

namespace webrtc_qos {
namespace rtcp {

Nack::Nack() = default;
Nack::~Nack() = default;

bool Nack::Parse(const CommonHeader& packet) {
  RTC_DCHECK_EQ(packet.type(), kPacketType);
  RTC_DCHECK_EQ(packet.fmt(), kFeedbackMessageType);
  const size_t size = packet.payload_size_bytes();
  if (size < kCommonFeedbackLength + kNackItemLength) {
    RTC_LOG(LS_WARNING) << "<RQSE> Payload length " << size
                        << " is too small for a Nack.";
    return false;
  }
  const size_t nack_items = (size - kCommonFeedbackLength) / kNackItemLength;
  ParseCommonFeedback(packet.payload());
  const uint8_t* next_nack = packet.payload() + kCommonFeedbackLength;
  // Unpack appends, so ids from an earlier use have to go first.
  packet_ids_.clear();
  packed_items_.resize(nack_items);
  for (PackedNack& item : packed_items_) {
    item.first_pid = ReadBE16(next_nack);
    item.bitmask = ReadBE16(next_nack + 2);
    next_nack += kNackItemLength;
  }
  Unpack();
  return true;
}

size_t Nack::BlockLength() const {
  return kHeaderLength + kCommonFeedbackLength +
         packed_items_.size() * kNackItemLength;
}

bool Nack::Create(uint8_t* packet,
                  size_t* index,
                  size_t max_length,
                  PacketReadyCallback* callback) const {
  constexpr size_t kNackHeaderLength = kHeaderLength + kCommonFeedbackLength;
  // The length field holds at most 0xFFFF words, two of them the SSRCs.
  constexpr size_t kMaxItemsPerBlock = 0xFFFF - 2;
  for (size_t nack_index = 0; nack_index < packed_items_.size();) {
    // The index must not be past max_length, since the unsigned subtraction would wrap to a huge
    // value.
    const size_t bytes_left_in_buffer = max_length - *index;
    if (bytes_left_in_buffer < kNackHeaderLength + kNackItemLength) {
      // This can fail after earlier blocks were already handed out, so false does not mean that
      // nothing was sent.
      if (!OnBufferFull(packet, index, callback))
        return false;
      // No item was consumed; the space is measured again with the index that OnBufferFull left.
      continue;
    }
    // With 32 bytes free, (32 - 12) / 4 = 5 items fit. The check above guarantees at least one, so
    // the loop makes progress.
    const size_t num_nack_fields =
        std::min({(bytes_left_in_buffer - kNackHeaderLength) / kNackItemLength,
                  packed_items_.size() - nack_index, kMaxItemsPerBlock});
    // The header's length leaves out its own word: 5 items give (8 + 20) / 4 = 7.
    const size_t payload_size_32bits =
        (kCommonFeedbackLength + num_nack_fields * kNackItemLength) / 4;
    CreateHeader(kFeedbackMessageType, kPacketType, payload_size_32bits, packet,
                 index);
    CreateCommonFeedback(packet + *index);
    *index += kCommonFeedbackLength;
    const size_t nack_end_index = nack_index + num_nack_fields;
    for (; nack_index < nack_end_index; ++nack_index) {
      const PackedNack& item = packed_items_[nack_index];
      WriteBE16(packet + *index, item.first_pid);
      WriteBE16(packet + *index + 2, item.bitmask);
      *index += kNackItemLength;
    }
  }
  return true;
}

void Nack::SetPacketIds(const uint16_t* nack_list, size_t length) {
  RTC_DCHECK(nack_list || length == 0);
  packet_ids_.assign(nack_list, nack_list + length);
  Pack();
}

void Nack::SetPacketIdsWithExtra(const uint16_t* nack_list,
                                 size_t length,
                                 uint16_t extra) {
  RTC_DCHECK(nack_list || length == 0);
  packet_ids_.assign(nack_list, nack_list + length);
  packet_ids_.push_back(extra);
  Pack();
}

void Nack::Pack() {
  auto it = packet_ids_.begin();
  const auto end = packet_ids_.end();
  while (it != end) {
    PackedNack item;
    item.first_pid = *it++;
    item.bitmask = 0;
    while (it != end) {
      // The cast wraps at 16 bits, so ids continue across 65535 to 0. A repeated or smaller id
      // usually gives a large value and ends the item.
      const uint16_t shift = static_cast<uint16_t>(*it - item.first_pid - 1);
      if (shift > 15)
        break;
      item.bitmask |= static_cast<uint16_t>(1 << shift);
      ++it;
    }
    packed_items_.push_back(item);
  }
}

// Walks the mask from its lowest bit: first_pid 100 with 0x8001 gives 100, 101 and 116. The 16-bit
// pid wraps from 65535 to 0, as in Pack.
void Nack::Unpack() {
  for (const PackedNack& item : packed_items_) {
    packet_ids_.push_back(item.first_pid);
    uint16_t pid = item.first_pid + 1;
    for (uint16_t bitmask = item.bitmask; bitmask != 0; bitmask >>= 1, ++pid) {
      if (bitmask & 1)
        packet_ids_.push_back(pid);
    }
  }
}

}  // namespace rtcp
}  // namespace webrtc_qos
