// One TMMBR/TMMBN entry: SSRC, bitrate as a 17-bit mantissa
// and 6-bit exponent, and a 9-bit measured overhead.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_TMMB_ITEM_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_TMMB_ITEM_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace webrtc_qos {
namespace rtcp {

class TmmbItem {
 public:
  static constexpr size_t kLength = 8;

  TmmbItem() : ssrc_(0), bitrate_bps_(0), packet_overhead_(0) {}
  TmmbItem(uint32_t ssrc, uint64_t bitrate_bps, uint16_t overhead);

  // False (error line) when mantissa × 2^exponent overflows 64 bits.
  bool Parse(const uint8_t* buffer);
  void Create(uint8_t* buffer) const;

  // The items filling a feedback payload after its first `offset` bytes:
  // false, with an error line naming `what`, when they are fewer than
  // `min_items`, do not fill it whole, or one overflows.
  static bool ParseList(const uint8_t* payload,
                        size_t payload_size,
                        size_t offset,
                        size_t min_items,
                        const char* what,
                        std::vector<TmmbItem>* items);
  // Writes the items in a row from `buffer` on.
  static void CreateList(const std::vector<TmmbItem>& items, uint8_t* buffer);

  void set_ssrc(uint32_t ssrc) { ssrc_ = ssrc; }
  void set_bitrate_bps(uint64_t bitrate_bps) { bitrate_bps_ = bitrate_bps; }
  // At most 511.
  void set_packet_overhead(uint16_t overhead);

  uint32_t ssrc() const { return ssrc_; }
  uint64_t bitrate_bps() const { return bitrate_bps_; }
  uint16_t packet_overhead() const { return packet_overhead_; }

 private:
  uint32_t ssrc_;
  uint64_t bitrate_bps_;
  uint16_t packet_overhead_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_TMMB_ITEM_H_
