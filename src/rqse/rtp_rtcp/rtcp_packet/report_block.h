// One 24-byte report block of an SR or RR.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_REPORT_BLOCK_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_REPORT_BLOCK_H_

#include <cstddef>
#include <cstdint>

namespace webrtc_qos {
namespace rtcp {

class ReportBlock {
 public:
  static constexpr size_t kLength = 24;

  ReportBlock() = default;

  // False (error log) below 24 bytes.
  bool Parse(const uint8_t* buffer, size_t length);
  // Writes 24 bytes; cumulative lost as its low 24 bits.
  void Create(uint8_t* buffer) const;

  void SetMediaSsrc(uint32_t ssrc) { source_ssrc_ = ssrc; }
  void SetFractionLost(uint8_t fraction_lost) {
    fraction_lost_ = fraction_lost;
  }
  // False (and the old value kept) from 2^24 on.
  bool SetCumulativeLost(uint32_t cumulative_lost);
  void SetExtHighestSeqNum(uint32_t ext_highest_seq_num) {
    extended_high_seq_num_ = ext_highest_seq_num;
  }
  void SetJitter(uint32_t jitter) { jitter_ = jitter; }
  void SetLastSr(uint32_t last_sr) { last_sr_ = last_sr; }
  void SetDelayLastSr(uint32_t delay_last_sr) {
    delay_since_last_sr_ = delay_last_sr;
  }

  uint32_t source_ssrc() const { return source_ssrc_; }
  uint8_t fraction_lost() const { return fraction_lost_; }
  uint32_t cumulative_lost() const { return cumulative_lost_; }
  uint32_t extended_high_seq_num() const { return extended_high_seq_num_; }
  uint32_t jitter() const { return jitter_; }
  uint32_t last_sr() const { return last_sr_; }
  uint32_t delay_since_last_sr() const { return delay_since_last_sr_; }

 private:
  uint32_t source_ssrc_ = 0;
  uint8_t fraction_lost_ = 0;
  uint32_t cumulative_lost_ = 0;
  uint32_t extended_high_seq_num_ = 0;
  uint32_t jitter_ = 0;
  uint32_t last_sr_ = 0;
  uint32_t delay_since_last_sr_ = 0;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_REPORT_BLOCK_H_
