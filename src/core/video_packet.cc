/*
 * Sets up an encoded video packet, marked delta until packet_type is changed.
 */
#include "core/video_packet.h"

namespace avcore {

VideoPacket::VideoPacket(int32_t size) : Packet(size, kPluginDataEncodedVideo) {
  packet_type = kVideoPacketDelta;
}

VideoPacket::~VideoPacket() = default;

}  // namespace avcore
