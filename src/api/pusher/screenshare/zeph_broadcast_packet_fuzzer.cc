// Feeds arbitrary bytes to what reads a peer's bytes on the host: the
// packet parser (whole packets and the header-then-payload cycle the
// server follows) and the frame-dictionary reader of the shared defaults.
// A packet made from the bytes must write back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/pusher/screenshare/zeph_broadcast_packet.h"
#include "api/pusher/screenshare/zeph_user_defaults_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  if (auto packet = ZephBroadcastPacket::packetWithNSData(bytes)) {
    const std::vector<uint8_t> back =
        ZephBroadcastPacket::packetToNSData(packet);
    if (back.size() > bytes.size() ||
        !std::equal(back.begin(), back.end(), bytes.begin()))
      std::abort();
  }
  // The server's cycle: a header, then the payload it announces.
  size_t at = 0;
  while (size - at >= kZephPacketHeaderSize) {
    auto header = ZephBroadcastPacket::headerWithRawData(data + at, size - at);
    if (!header || header->magic != kZephPacketMagic ||
        header->version != kZephPacketVersion)
      break;
    at += kZephPacketHeaderSize;
    if (header->dataLenght > size - at)
      break;
    at += header->dataLenght;
  }
  ZephDecodeFrame(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
