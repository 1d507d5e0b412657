// RTCP SR (packet type 200): sender information and up to 31
// report blocks.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_SENDER_REPORT_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_SENDER_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/system_wrappers/ntp_time.h"
#include "rqse/rtp_rtcp/rtcp_packet.h"
#include "rqse/rtp_rtcp/rtcp_packet/report_block.h"

namespace webrtc_qos {
namespace rtcp {

class CommonHeader;

// Holds one report for either direction: fill it through the setters and AddReportBlock before
// Create, or through Parse before using the getters.
class SenderReport : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 200;
  // 31 is the largest value the 5-bit count field of the RTCP header can hold.
  static constexpr size_t kMaxNumberOfReportBlocks = 0x1F;

  SenderReport();
  ~SenderReport() override;

  // On success the blocks held before are replaced, not added to.
  bool Parse(const CommonHeader& packet);

  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  // The NTP time and the RTP timestamp must describe the same instant, since receivers use the
  // pair to synchronise streams; nothing here checks that.
  void SetNtp(webrtc::NtpTime ntp) { ntp_ = ntp; }
  void SetRtpTimestamp(uint32_t rtp_timestamp) {
    rtp_timestamp_ = rtp_timestamp;
  }
  void SetPacketCount(uint32_t packet_count) {
    sender_packet_count_ = packet_count;
  }
  void SetOctetCount(uint32_t octet_count) {
    sender_octet_count_ = octet_count;
  }
  // False ("Max report blocks reached.") when 31 are held.
  bool AddReportBlock(const ReportBlock& block);

  uint32_t sender_ssrc() const { return sender_ssrc_; }
  webrtc::NtpTime ntp() const { return ntp_; }
  uint32_t rtp_timestamp() const { return rtp_timestamp_; }
  uint32_t sender_packet_count() const { return sender_packet_count_; }
  uint32_t sender_octet_count() const { return sender_octet_count_; }
  // The reference sees later changes, and a Parse or AddReportBlock may invalidate iterators taken
  // from it.
  const std::vector<ReportBlock>& report_blocks() const {
    return report_blocks_;
  }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet,
              size_t* index,
              size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  // Six 32-bit words: the SSRC, two for the NTP time, the RTP timestamp, the packet count and the
  // octet count.
  static constexpr size_t kSenderBaseLength = 24;

  uint32_t sender_ssrc_;
  webrtc::NtpTime ntp_;
  uint32_t rtp_timestamp_;
  uint32_t sender_packet_count_;
  uint32_t sender_octet_count_;
  std::vector<ReportBlock> report_blocks_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_SENDER_REPORT_H_
