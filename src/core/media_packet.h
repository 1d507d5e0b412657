// Encoded packets that the encoder plugins hand to the output plugins:
// the common packet record and the audio packet.
#ifndef CORE_MEDIA_PACKET_H_
#define CORE_MEDIA_PACKET_H_

#include <cstdint>
#include <memory>

#include "core/plugin_interface.h"

namespace avcore {

// Bits of Packet::packet_type.
inline constexpr int32_t kPacketVideo = 1;
inline constexpr int32_t kPacketAudio = 2;
inline constexpr int32_t kPacketKey = 4;
inline constexpr int32_t kPacketConfig = 8;

class Packet : public PluginData {
 public:
  // Allocates `size` uninitialised payload bytes (none for a size of 0 or
  // less, or when memory is short: `data` is then null and `size` 0).
  Packet(int32_t size, int32_t data_type);
  ~Packet() override;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  // 1 on the first key or parameter-set packet after the encoder was
  // created, reconfigured or switched.
  uint8_t sps_pps_update = 0;
  int64_t pts = 0;  // µs
  int64_t dts = 0;  // µs
  int64_t cts = 0;  // ms
  uint8_t* data = nullptr;
  int32_t size = 0;
  int32_t packet_type = kPacketAudio;
  // Owns `data` (freed with free); output plugins may share it.
  std::shared_ptr<uint8_t> buffer;
};

// AAC audio (data type 1). The encoder plugin sends the AudioSpecificConfig
// as packet type 10 (audio, configuration), access units as 6 (audio, key).
class AudioPacket : public Packet {
 public:
  // The packet codec number of AAC, on every audio packet.
  static constexpr int32_t kCodecAac = 1001;

  explicit AudioPacket(int32_t size);
  ~AudioPacket() override;

  int32_t channels = 0;
  int32_t sample_rate = 0;
  int32_t reserved_id = -1;
  int32_t codec_id = kCodecAac;
};

}  // namespace avcore

#endif  // CORE_MEDIA_PACKET_H_
