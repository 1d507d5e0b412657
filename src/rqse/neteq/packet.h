// A received audio packet as the jitter buffer holds it: moved between the
// splitter, the packet buffer and the decoder, never copied.
#ifndef RQSE_NETEQ_PACKET_H_
#define RQSE_NETEQ_PACKET_H_

#include <stdint.h>

#include <list>
#include <memory>
#include <vector>

#include "rqse/neteq/audio_decoder.h"
#include "rqse/neteq/tick_timer.h"

namespace webrtc_qos {

// Whether `timestamp` comes after `prev`, with 32-bit wrap-around.
inline bool IsNewerTimestamp(uint32_t timestamp, uint32_t prev) {
  const uint32_t forward = timestamp - prev;
  return forward != 0 && (forward < 0x80000000u ||
                          (forward == 0x80000000u && timestamp > prev));
}

inline bool IsNewerSeq(uint16_t seq, uint16_t prev) {
  const uint16_t forward = static_cast<uint16_t>(seq - prev);
  return forward != 0 &&
         (forward < 0x8000 || (forward == 0x8000 && seq > prev));
}

struct Packet {
  // (0, 0) is the primary copy; larger levels are redundant copies.
  struct Priority {
    int codec_level = 0;
    int red_level = 0;
    bool operator==(const Priority& b) const {
      return codec_level == b.codec_level && red_level == b.red_level;
    }
    bool operator<(const Priority& b) const {
      return codec_level != b.codec_level ? codec_level < b.codec_level
                                          : red_level < b.red_level;
    }
  };

  Packet() = default;
  Packet(Packet&&) = default;
  Packet& operator=(Packet&&) = default;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  uint32_t timestamp = 0;
  uint16_t sequence_number = 0;
  uint8_t payload_type = 0;
  std::vector<uint8_t> payload;
  Priority priority;
  std::unique_ptr<TickTimer::Stopwatch> waiting_time;
  std::unique_ptr<AudioDecoder::EncodedAudioFrame> frame;

  bool empty() const { return !frame && payload.empty(); }

  // Sort order of the buffer: timestamp, then sequence number, then the
  // higher priority (lower levels) first.
  bool operator<(const Packet& b) const {
    if (timestamp != b.timestamp)
      return IsNewerTimestamp(b.timestamp, timestamp);
    if (sequence_number != b.sequence_number)
      return IsNewerSeq(b.sequence_number, sequence_number);
    return priority < b.priority;
  }
};

using PacketList = std::list<Packet>;

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_PACKET_H_
