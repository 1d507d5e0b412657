/*
 * Allocates packet payloads with malloc under shared ownership, so the bytes outlive the packet
 * while another holder keeps `buffer`.
 */
#include "core/media_packet.h"

#include <cstdlib>

namespace avcore {

Packet::Packet(int32_t size, int32_t data_type) : PluginData(data_type) {
  if (size <= 0)
    return;
  auto* bytes = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
  if (!bytes)
    return;
  buffer.reset(bytes, [](uint8_t* p) { free(p); });
  data = bytes;
  // `this` is needed because the parameter hides the member.
  this->size = size;
}

Packet::~Packet() = default;

AudioPacket::AudioPacket(int32_t size)
    : Packet(size, kPluginDataEncodedAudio) {}

AudioPacket::~AudioPacket() = default;

}  // namespace avcore
