// RTCP RR (packet type 201): the sender SSRC and up to 31
// report blocks.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_RECEIVER_REPORT_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_RECEIVER_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rqse/rtp_rtcp/rtcp_packet.h"
#include "rqse/rtp_rtcp/rtcp_packet/report_block.h"

namespace webrtc_qos {
namespace rtcp {

class CommonHeader;

class ReceiverReport : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 201;
  static constexpr size_t kMaxNumberOfReportBlocks = 0x1F;

  ReceiverReport();
  ~ReceiverReport() override;

  bool Parse(const CommonHeader& packet);

  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  // False ("Max report blocks reached.") when 31 are held.
  bool AddReportBlock(const ReportBlock& block);

  uint32_t sender_ssrc() const { return sender_ssrc_; }
  const std::vector<ReportBlock>& report_blocks() const {
    return report_blocks_;
  }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet,
              size_t* index,
              size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  static constexpr size_t kRrBaseLength = 4;

  uint32_t sender_ssrc_;
  std::vector<ReportBlock> report_blocks_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_RECEIVER_REPORT_H_
