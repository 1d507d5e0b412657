#include "rqse/rtp_rtcp/rtcp_packet/voip_metric.h"

#include "rqse/rtp_rtcp/byte_io.h"

namespace webrtc_qos {
namespace rtcp {

void VoipMetric::Parse(const uint8_t* buffer) {
  const uint8_t* b = buffer + 4;
  ssrc_ = ReadBE32(b);
  RTCPVoIPMetric& m = voip_metric_;
  m.lossRate = b[4];
  m.discardRate = b[5];
  m.burstDensity = b[6];
  m.gapDensity = b[7];
  m.burstDuration = ReadBE16(b + 8);
  m.gapDuration = ReadBE16(b + 10);
  m.roundTripDelay = ReadBE16(b + 12);
  m.endSystemDelay = ReadBE16(b + 14);
  m.signalLevel = b[16];
  m.noiseLevel = b[17];
  m.RERL = b[18];
  m.Gmin = b[19];
  m.Rfactor = b[20];
  m.extRfactor = b[21];
  m.MOSLQ = b[22];
  m.MOSCQ = b[23];
  m.RXconfig = b[24];
  // b[25] is reserved.
  m.JBnominal = ReadBE16(b + 26);
  m.JBmax = ReadBE16(b + 28);
  m.JBabsMax = ReadBE16(b + 30);
}

void VoipMetric::Create(uint8_t* buffer) const {
  buffer[0] = kBlockType;
  buffer[1] = 0;
  WriteBE16(buffer + 2, kBlockLength);
  uint8_t* b = buffer + 4;
  const RTCPVoIPMetric& m = voip_metric_;
  WriteBE32(b, ssrc_);
  b[4] = m.lossRate;
  b[5] = m.discardRate;
  b[6] = m.burstDensity;
  b[7] = m.gapDensity;
  WriteBE16(b + 8, m.burstDuration);
  WriteBE16(b + 10, m.gapDuration);
  WriteBE16(b + 12, m.roundTripDelay);
  WriteBE16(b + 14, m.endSystemDelay);
  b[16] = m.signalLevel;
  b[17] = m.noiseLevel;
  b[18] = m.RERL;
  b[19] = m.Gmin;
  b[20] = m.Rfactor;
  b[21] = m.extRfactor;
  b[22] = m.MOSLQ;
  b[23] = m.MOSCQ;
  b[24] = m.RXconfig;
  b[25] = 0;
  WriteBE16(b + 26, m.JBnominal);
  WriteBE16(b + 28, m.JBmax);
  WriteBE16(b + 30, m.JBabsMax);
}

}  // namespace rtcp
}  // namespace webrtc_qos
