// The unit the screen-share bridge moves between the broadcast extension and
// its host: a 64-byte little-endian header followed by a payload of raw
// video, H.264 (Annex B) or 16-bit PCM audio.
//
//   auto packet = ZephBroadcastPacket::packetWithSampleBuffer(sample, 1);
//   std::vector<uint8_t> wire = ZephBroadcastPacket::packetToNSData(packet);
//   auto back = ZephBroadcastPacket::packetWithNSData(wire);
//
// Lengths read from a peer are never trusted: a packet is made only from
// bytes that hold its whole payload, and payloads above
// kZephMaxPacketDataLength are refused.
#ifndef API_PUSHER_SCREENSHARE_ZEPH_BROADCAST_PACKET_H_
#define API_PUSHER_SCREENSHARE_ZEPH_BROADCAST_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "api/tavo_export.h"
#include "platform/media/sample_buffer.h"

// The header as it lies on the wire. The struct mirrors the layout for
// readers of this file; bytes are always written and read field by field,
// so the host's byte order and alignment never matter.
struct zeph_broadcast_packet_t {
  uint64_t magic;
  uint32_t version;
  uint16_t dataType;
  uint16_t format;
  uint32_t width;
  uint32_t height;
  uint32_t strideY;
  uint32_t strideU;
  uint32_t strideV;
  uint32_t dataLenght;
  uint32_t rotation;
  uint16_t channels;
  uint16_t sampleRate;
  uint16_t sampleSize;
  uint64_t pts;
  uint16_t videoEncoding;
  uint32_t videoEncodeCostMs;
} __attribute__((packed));

inline constexpr size_t kZephPacketHeaderSize = 64;
static_assert(sizeof(zeph_broadcast_packet_t) == kZephPacketHeaderSize);

inline constexpr uint64_t kZephPacketMagic = 255;
inline constexpr uint32_t kZephPacketVersion = 1;
// The largest payload accepted from bytes: a 3840x2160 BGRA frame is about
// 33 MiB, so 64 MiB leaves room while keeping a hostile length from making
// the host allocate gigabytes.
inline constexpr uint32_t kZephMaxPacketDataLength = 64u << 20;

// Payload formats.
inline constexpr uint16_t kZephFormatBGRA = 0;
inline constexpr uint16_t kZephFormatNV12 = 3;
inline constexpr uint16_t kZephFormatH264 = 11;

class TAVO_EXPORT ZephBroadcastPacket {
 public:
  ZephBroadcastPacket();

  // 64 + dataLenght bytes; 64 zero bytes for a null packet.
  static std::vector<uint8_t> packetToNSData(
      const std::shared_ptr<ZephBroadcastPacket>& packet);
  // Null unless the bytes hold the header and the whole announced payload
  // (and the payload is within the limit). dataLenght 0: header only.
  static std::shared_ptr<ZephBroadcastPacket> packetWithNSData(
      const std::vector<uint8_t>& data);
  static std::shared_ptr<ZephBroadcastPacket> packetWithRawData(
      const uint8_t* bytes,
      size_t size);
  // Reads a header alone (the socket's first read). Null for fewer than 64
  // bytes or a payload above the limit; the header says how much follows.
  static std::optional<zeph_broadcast_packet_t> headerWithRawData(
      const uint8_t* bytes,
      size_t size);
  // Writes `header` as its 64 wire bytes at `out`.
  static void writeHeader(const zeph_broadcast_packet_t& header, uint8_t* out);

  // Video sample ('420f', '420v' or 'BGRA') -> raw video packet, else null.
  static std::shared_ptr<ZephBroadcastPacket> packetWithSampleBuffer(
      platform::CMSampleBufferRef sample);
  // Linear PCM sample -> 16-bit interleaved audio packet of `type`, or null.
  static std::shared_ptr<ZephBroadcastPacket> audioPacketWithSampleBuffer(
      platform::CMSampleBufferRef sample,
      uint64_t type);
  // Type 1: video; any other: audio.
  static std::shared_ptr<ZephBroadcastPacket> packetWithSampleBuffer(
      platform::CMSampleBufferRef sample,
      uint64_t type);
  // Encoded sample -> Annex B packet (parameter sets in front of key frames).
  static std::shared_ptr<ZephBroadcastPacket> h264PacketWithSampleBuffer(
      platform::CMSampleBufferRef sample);
  // One input sample at `index` as signed 16 bits: floats are scaled by
  // 32767 and clamped to +-32767; integers are byte-swapped when big-endian.
  static int16_t getSampleWithRawData(const uint8_t* data,
                                      uint64_t index,
                                      bool isFloat,
                                      bool isBigEndian);
  // Raw video rotation (degrees) for an orientation attachment value.
  static uint32_t rotationForOrientation(int64_t orientation);

  bool isMatchedVersion() const;
  int packetSize() const;

  const zeph_broadcast_packet_t& header() const { return header_; }
  void setHeader(const zeph_broadcast_packet_t& header) { header_ = header; }
  // Null when the packet has no payload.
  const std::shared_ptr<const std::vector<uint8_t>>& data() const {
    return data_;
  }
  void setData(std::shared_ptr<const std::vector<uint8_t>> data) {
    data_ = std::move(data);
  }

 private:
  zeph_broadcast_packet_t header_;
  std::shared_ptr<const std::vector<uint8_t>> data_;
};

#endif  // API_PUSHER_SCREENSHARE_ZEPH_BROADCAST_PACKET_H_
