/*
 * Chains packets by passing one buffer and index through each member's Create in the order of
 * Append. Lengths and bytes are computed on each call, so changes made to a member after Append
 * still count.
 */
#include "rqse/rtp_rtcp/rtcp_packet/compound_packet.h"

#include "base/rtc_base/checks.h"

namespace webrtc_qos {
namespace rtcp {

CompoundPacket::CompoundPacket() = default;
CompoundPacket::~CompoundPacket() = default;

void CompoundPacket::Append(RtcpPacket* packet) {
  RTC_CHECK(packet);
  appended_packets_.push_back(packet);
}

size_t CompoundPacket::BlockLength() const {
  size_t block_length = 0;
  for (const RtcpPacket* appended : appended_packets_)
    block_length += appended->BlockLength();
  return block_length;
}

// Members make their own room, so a long compound may be split between packets across several
// callbacks.
bool CompoundPacket::Create(uint8_t* packet,
                            size_t* index,
                            size_t max_length,
                            PacketReadyCallback* callback) const {
  for (const RtcpPacket* appended : appended_packets_) {
    if (!appended->Create(packet, index, max_length, callback))
      return false;
  }
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
