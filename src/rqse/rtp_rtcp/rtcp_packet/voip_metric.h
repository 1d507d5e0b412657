// XR VoIP metrics block (type 7, RFC 3611 section 4.7): 36
// bytes.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_VOIP_METRIC_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_VOIP_METRIC_H_

#include <cstddef>
#include <cstdint>

namespace webrtc_qos {

// The 20 metrics, with their wire widths.
struct RTCPVoIPMetric {
  uint8_t lossRate = 0;
  uint8_t discardRate = 0;
  uint8_t burstDensity = 0;
  uint8_t gapDensity = 0;
  uint16_t burstDuration = 0;
  uint16_t gapDuration = 0;
  uint16_t roundTripDelay = 0;
  uint16_t endSystemDelay = 0;
  uint8_t signalLevel = 0;
  uint8_t noiseLevel = 0;
  uint8_t RERL = 0;
  uint8_t Gmin = 0;
  uint8_t Rfactor = 0;
  uint8_t extRfactor = 0;
  uint8_t MOSLQ = 0;
  uint8_t MOSCQ = 0;
  uint8_t RXconfig = 0;
  uint16_t JBnominal = 0;
  uint16_t JBmax = 0;
  uint16_t JBabsMax = 0;
};

namespace rtcp {

class VoipMetric {
 public:
  static constexpr uint8_t kBlockType = 7;
  static constexpr uint16_t kBlockLength = 8;
  static constexpr size_t kLength = 4 * (kBlockLength + 1);  // 36

  VoipMetric() = default;

  // From the block's first byte (header included); 36 bytes there.
  void Parse(const uint8_t* buffer);
  // Writes 36 bytes.
  void Create(uint8_t* buffer) const;

  void SetMediaSsrc(uint32_t ssrc) { ssrc_ = ssrc; }
  void SetVoipMetric(const RTCPVoIPMetric& voip_metric) {
    voip_metric_ = voip_metric;
  }
  uint32_t ssrc() const { return ssrc_; }
  const RTCPVoIPMetric& voip_metric() const { return voip_metric_; }

 private:
  uint32_t ssrc_ = 0;
  RTCPVoIPMetric voip_metric_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_VOIP_METRIC_H_
