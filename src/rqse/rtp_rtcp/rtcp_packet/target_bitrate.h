// XR target bitrate block (type 42, the system's own): one
// word per (spatial layer, temporal layer, kbps) item.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_TARGET_BITRATE_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_TARGET_BITRATE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace webrtc_qos {
namespace rtcp {

class TargetBitrate {
 public:
  static constexpr uint8_t kBlockType = 42;

  struct BitrateItem {
    BitrateItem() = default;
    BitrateItem(uint8_t spatial, uint8_t temporal, uint32_t kbps)
        : spatial_layer(spatial),
          temporal_layer(temporal),
          target_bitrate_kbps(kbps) {}
    uint8_t spatial_layer = 0;
    uint8_t temporal_layer = 0;
    uint32_t target_bitrate_kbps = 0;
  };

  TargetBitrate();
  ~TargetBitrate();
  TargetBitrate(const TargetBitrate&);
  TargetBitrate& operator=(const TargetBitrate&);

  // Layers of 4 bits each, kbps of 24 bits on the wire.
  void AddTargetBitrate(uint8_t spatial_layer,
                        uint8_t temporal_layer,
                        uint32_t target_bitrate_kbps);
  const std::vector<BitrateItem>& GetTargetBitrates() const {
    return bitrates_;
  }

  // From the block's first byte: `block_length` words of items follow the
  // header.
  void Parse(const uint8_t* block, uint16_t block_length);
  // 4 + 4 per item.
  size_t BlockLength() const;
  void Create(uint8_t* buffer) const;

 private:
  std::vector<BitrateItem> bitrates_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_TARGET_BITRATE_H_
