// XR delay since last receiver report block (type 5): 12-byte
// sub-blocks; empty means absent.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_DLRR_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_DLRR_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace webrtc_qos {
namespace rtcp {

struct ReceiveTimeInfo {
  ReceiveTimeInfo() = default;
  ReceiveTimeInfo(uint32_t ssrc, uint32_t last_rr, uint32_t delay)
      : ssrc(ssrc), last_rr(last_rr), delay_since_last_rr(delay) {}
  uint32_t ssrc = 0;
  uint32_t last_rr = 0;
  uint32_t delay_since_last_rr = 0;
};

class Dlrr {
 public:
  static constexpr uint8_t kBlockType = 5;

  Dlrr();
  ~Dlrr();
  Dlrr(const Dlrr&);
  Dlrr& operator=(const Dlrr&);

  explicit operator bool() const { return !sub_blocks_.empty(); }

  // From the block's first byte, with the header's length in words; false
  // ("Invalid size for dlrr block.") when that is not a multiple of 3.
  bool Parse(const uint8_t* buffer, uint16_t block_length_32bits);
  // 0 when empty, else 4 + 12 per sub-block.
  size_t BlockLength() const;
  // Writes BlockLength bytes (nothing when empty).
  void Create(uint8_t* buffer) const;

  void ClearItems() { sub_blocks_.clear(); }
  void AddDlrrItem(const ReceiveTimeInfo& time_info) {
    sub_blocks_.push_back(time_info);
  }
  const std::vector<ReceiveTimeInfo>& sub_blocks() const { return sub_blocks_; }

 private:
  static constexpr size_t kBlockHeaderLength = 4;
  static constexpr size_t kSubBlockLength = 12;

  std::vector<ReceiveTimeInfo> sub_blocks_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_DLRR_H_
