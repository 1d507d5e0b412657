// The encoded video packet the video encoder plugin hands to the output
// plugins (data type 10): one access unit of length-prefixed NAL units, or
// the parameter sets alone, with the times the output plugin turns into
// delays.
#ifndef CORE_VIDEO_PACKET_H_
#define CORE_VIDEO_PACKET_H_

#include <cstdint>

#include "core/media_packet.h"

namespace avcore {

// packet_type values of video packets.
inline constexpr int32_t kVideoPacketDelta = kPacketVideo;             // 1
inline constexpr int32_t kVideoPacketKey = kPacketVideo | kPacketKey;  // 5
inline constexpr int32_t kVideoPacketConfig =
    kPacketVideo | kPacketConfig;  // 9

class VideoPacket : public Packet {
 public:
  static constexpr int32_t kCodecH264 = 1;
  static constexpr int32_t kCodecH265 = 2;

  explicit VideoPacket(int32_t size);
  ~VideoPacket() override;

  int32_t width = 0;
  int32_t height = 0;
  int32_t reserved_a = 5;
  int32_t reserved_b = 0;
  int32_t codec = kCodecH264;
  int64_t capture_time_ms = 0;
  int64_t time_a = 0;
  int64_t time_b = 0;
  // Wall clock when the frame entered the encoder plugin, else time_b.
  int64_t input_time_ms = 0;
  // Wall clock when the packet was made.
  int64_t output_time_ms = 0;
  int64_t encode_duration_ms = 0;
  // The encoder's picture id, temporal layer and how many picture ids back
  // the reference picture lies; the RTC output sends them with the frame so
  // the receiver can order and chain frames without waiting for every
  // earlier one.
  uint16_t picture_id = 0;
  uint8_t temporal_layer = 0;
  uint8_t reference_picture_delta = 0;
};

}  // namespace avcore

#endif  // CORE_VIDEO_PACKET_H_
