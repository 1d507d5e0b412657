// RTCP XR (packet type 207): the sender SSRC and up to one
// each of RRTR, DLRR, VoIP metrics and target bitrate blocks, written in
// that order. A bad RRTR, DLRR or VoIP block only skips itself; a block
// that runs past the payload fails the whole packet.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_EXTENDED_REPORTS_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_EXTENDED_REPORTS_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "rqse/rtp_rtcp/rtcp_packet.h"
#include "rqse/rtp_rtcp/rtcp_packet/dlrr.h"
#include "rqse/rtp_rtcp/rtcp_packet/rrtr.h"
#include "rqse/rtp_rtcp/rtcp_packet/target_bitrate.h"
#include "rqse/rtp_rtcp/rtcp_packet/voip_metric.h"

namespace webrtc_qos {
namespace rtcp {

class CommonHeader;

class ExtendedReports : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 207;

  ExtendedReports();
  ~ExtendedReports() override;

  bool Parse(const CommonHeader& packet);

  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  // The three setters replace a block set before, with a warning.
  void SetRrtr(const Rrtr& rrtr);
  void AddDlrrItem(const ReceiveTimeInfo& time_info);
  void SetVoipMetric(const VoipMetric& voip_metric);
  void SetTargetBitrate(const TargetBitrate& target_bitrate);

  uint32_t sender_ssrc() const { return sender_ssrc_; }
  const std::optional<Rrtr>& rrtr() const { return rrtr_block_; }
  const Dlrr& dlrr() const { return dlrr_block_; }
  const std::optional<VoipMetric>& voip_metric() const {
    return voip_metric_block_;
  }
  const std::optional<TargetBitrate>& target_bitrate() const {
    return target_bitrate_;
  }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet,
              size_t* index,
              size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  static constexpr size_t kXrBaseLength = 4;

  void ParseRrtrBlock(const uint8_t* block, uint16_t block_length);
  void ParseDlrrBlock(const uint8_t* block, uint16_t block_length);
  void ParseVoipMetricBlock(const uint8_t* block, uint16_t block_length);
  void ParseTargetBitrateBlock(const uint8_t* block, uint16_t block_length);

  uint32_t sender_ssrc_;
  std::optional<Rrtr> rrtr_block_;
  Dlrr dlrr_block_;  // empty means absent
  std::optional<VoipMetric> voip_metric_block_;
  std::optional<TargetBitrate> target_bitrate_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_EXTENDED_REPORTS_H_
