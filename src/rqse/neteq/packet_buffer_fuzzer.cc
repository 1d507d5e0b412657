// libFuzzer target for packet-buffer insertion with arbitrary timestamps,
// sequence numbers and priorities: 8-byte records (timestamp, sequence
// number, red level, a flag byte whose low bit makes the packet empty),
// inserted one by one into a small buffer, with discards and pops mixed in
// by the flag's other bits. Checked: a refused packet is counted and takes
// nothing already buffered with it; neighbours never share a timestamp and
// the buffer never holds more than its capacity after an insert.
#include <stdint.h>
#include <stdlib.h>

#include "rqse/neteq/packet_buffer.h"
#include "rqse/neteq/tick_timer.h"

namespace {

uint32_t ReadU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
         p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc_qos::TickTimer timer;
  constexpr size_t kCapacity = 16;
  webrtc_qos::PacketBuffer buffer(kCapacity, &timer);
  int refused = 0;
  for (size_t pos = 0; pos + 8 <= size; pos += 8) {
    const uint8_t* r = data + pos;
    const uint8_t flags = r[7];
    webrtc_qos::Packet p;
    p.timestamp = ReadU32(r);
    p.sequence_number = static_cast<uint16_t>(r[4] << 8 | r[5]);
    p.priority.red_level = r[6] & 3;
    p.priority.codec_level = (r[6] >> 2) & 1;
    p.payload_type = 96;
    const bool empty = flags & 1;
    if (!empty)
      p.payload.assign(1, r[6]);
    const size_t count = buffer.PacketCount();
    const int result = buffer.InsertPacket(std::move(p));
    if (empty) {
      ++refused;
      if (result != webrtc_qos::PacketBuffer::kInvalidPacket ||
          buffer.PacketCount() != count)
        abort();
    }
    if (buffer.PacketCount() > kCapacity)
      abort();
    if (flags & 2)
      buffer.DiscardOlderThan(ReadU32(r) ^ 0x5A5A5A5Au, 240000);
    if (flags & 4)
      buffer.PopFront();
    timer.Increment();
  }
  if (buffer.refused_packets() != refused)
    abort();
  // Neighbours never share a timestamp. (A global order is not checked:
  // wrap-around order is not transitive over arbitrary timestamps.)
  auto prev = buffer.PopFront();
  while (auto p = buffer.PopFront()) {
    if (p->timestamp == prev->timestamp)
      abort();
    prev = std::move(p);
  }
  return 0;
}
