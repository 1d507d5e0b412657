/*
 * Fills one packet object after another with constants and moves each, with its name, into the
 * returned vector. The blocks of the sender and receiver reports come from one shared helper, so
 * they differ in SSRC alone. Neither a clock nor a random source is read, so a second call yields
 * the same values in the same order, in new objects the caller owns. Nothing is serialised here.
 */
#include "rqse/testing/rtcp_samples.h"

#include <utility>

#include "rqse/rtp_rtcp/rtcp_packet/app.h"
#include "rqse/rtp_rtcp/rtcp_packet/bye.h"
#include "rqse/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "rqse/rtp_rtcp/rtcp_packet/fir.h"
#include "rqse/rtp_rtcp/rtcp_packet/nack.h"
#include "rqse/rtp_rtcp/rtcp_packet/pli.h"
#include "rqse/rtp_rtcp/rtcp_packet/rapid_resync_request.h"
#include "rqse/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/remb.h"
#include "rqse/rtp_rtcp/rtcp_packet/rpsi.h"
#include "rqse/rtp_rtcp/rtcp_packet/sdes.h"
#include "rqse/rtp_rtcp/rtcp_packet/sender_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/snfs.h"
#include "rqse/rtp_rtcp/rtcp_packet/tmmbn.h"
#include "rqse/rtp_rtcp/rtcp_packet/tmmbr.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "rqse/rtp_rtcp/rtcp_packet/vbcm.h"

namespace webrtc_qos {
namespace rtcp_test {
namespace {

// The loss fraction is in 1/256 and the delay in 1/65536 s: 64 is 25 % loss and 0x00020000 is 2 s.
// The extended sequence number 0x00015678 is one wrap plus sequence number 0x5678.
rtcp::ReportBlock Block(uint32_t ssrc) {
  rtcp::ReportBlock block;
  block.SetMediaSsrc(ssrc);
  block.SetFractionLost(64);
  block.SetCumulativeLost(1234);
  block.SetExtHighestSeqNum(0x00015678);
  block.SetJitter(99);
  block.SetLastSr(0x12345678);
  block.SetDelayLastSr(0x00020000);
  return block;
}

// T is deduced from the caller's unique_ptr, and the push converts it to the base-class pointer
// RtcpSample holds. The caller's pointer is null afterwards, so finish filling a packet before
// adding it.
template <typename T>
void Add(std::vector<RtcpSample>* out,
         std::string name,
         std::unique_ptr<T> packet) {
  out->push_back({std::move(name), std::move(packet)});
}

}  // namespace

std::vector<RtcpSample> MakeRtcpSamples() {
  std::vector<RtcpSample> out;

  auto sr = std::make_unique<rtcp::SenderReport>();
  sr->SetSenderSsrc(kSenderSsrc);
  sr->SetNtp(webrtc::NtpTime(0xE1234567, 0x80000000));
  sr->SetRtpTimestamp(0x01020304);
  sr->SetPacketCount(1000);
  sr->SetOctetCount(123456);
  sr->AddReportBlock(Block(kMediaSsrc));
  sr->AddReportBlock(Block(kMediaSsrc + 1));
  Add(&out, "SR", std::move(sr));

  auto rr = std::make_unique<rtcp::ReceiverReport>();
  rr->SetSenderSsrc(kSenderSsrc);
  rr->AddReportBlock(Block(kMediaSsrc));
  Add(&out, "RR", std::move(rr));

  auto sdes = std::make_unique<rtcp::Sdes>();
  sdes->AddCName(kSenderSsrc, "tavo@example");
  // In the SDES format this chunk is 4 bytes of SSRC, 2 of item header and 2 of text. That is
  // already aligned, so the required null terminator costs another 4-byte word; the 12-character
  // name above ends at 18 and needs just 2 bytes.
  sdes->AddCName(kMediaSsrc, "ab");
  Add(&out, "SDES", std::move(sdes));

  auto bye = std::make_unique<rtcp::Bye>();
  bye->SetSenderSsrc(kSenderSsrc);
  bye->SetCsrcs({kMediaSsrc});
  bye->SetReason("gone");
  Add(&out, "BYE", std::move(bye));

  auto app = std::make_unique<rtcp::App>();
  app->SetSubType(5);
  app->SetSsrc(kSenderSsrc);
  app->SetName(0x54415630);  // "TAV0"
  const uint8_t app_data[] = {1, 2, 3, 4, 5, 6, 7, 8};
  app->SetData(app_data, sizeof(app_data));
  Add(&out, "APP", std::move(app));

  auto xr = std::make_unique<rtcp::ExtendedReports>();
  xr->SetSenderSsrc(kSenderSsrc);
  rtcp::Rrtr rrtr;
  rrtr.SetNtp(webrtc::NtpTime(0xE1234567, 0x40000000));
  xr->SetRrtr(rrtr);
  // The second argument is the middle 32 bits of the RRTR time above: 0x4567 from the seconds and
  // 0x4000 from the fraction. Change both together. The delay 0x00018000 is 1.5 s in units of
  // 1/65536 s.
  xr->AddDlrrItem(rtcp::ReceiveTimeInfo(kMediaSsrc, 0x45674000, 0x00018000));
  rtcp::VoipMetric voip;
  voip.SetMediaSsrc(kMediaSsrc);
  RTCPVoIPMetric metric;
  metric.lossRate = 10;
  metric.discardRate = 20;
  metric.burstDensity = 30;
  metric.gapDensity = 40;
  metric.burstDuration = 500;
  metric.gapDuration = 600;
  metric.roundTripDelay = 70;
  metric.endSystemDelay = 80;
  metric.signalLevel = 0xF6;  // -10 dBm
  metric.noiseLevel = 0xC4;   // -60 dBm
  metric.RERL = 25;
  metric.Gmin = 16;
  metric.Rfactor = 90;
  metric.extRfactor = 127;
  metric.MOSLQ = 41;
  metric.MOSCQ = 42;
  metric.RXconfig = 0x80;
  metric.JBnominal = 40;
  metric.JBmax = 80;
  metric.JBabsMax = 200;
  voip.SetVoipMetric(metric);
  xr->SetVoipMetric(voip);
  Add(&out, "XR", std::move(xr));

  auto xr42 = std::make_unique<rtcp::ExtendedReports>();
  xr42->SetSenderSsrc(kSenderSsrc);
  rtcp::TargetBitrate target;
  target.AddTargetBitrate(0, 0, 300);
  target.AddTargetBitrate(1, 2, 1500);
  xr42->SetTargetBitrate(target);
  Add(&out, "XR target bitrate", std::move(xr42));

  auto nack = std::make_unique<rtcp::Nack>();
  nack->SetSenderSsrc(kSenderSsrc);
  nack->SetMediaSsrc(kMediaSsrc);
  // A NACK item names one packet and has a 16-bit mask for the next 16. The item for 100 reaches
  // 101 (first bit) to 116 (last bit); 117 is just out of reach and starts a second item, and 300
  // needs a third.
  const uint16_t ids[] = {100, 101, 116, 117, 300};
  nack->SetPacketIds(ids, 5);
  Add(&out, "NACK", std::move(nack));

  auto tmmbr = std::make_unique<rtcp::Tmmbr>();
  tmmbr->SetSenderSsrc(kSenderSsrc);
  // TMMBR carries a 17-bit mantissa (at most 131071) and an exponent. 1000000 is sent exactly as
  // 125000 x 2^3, while the 100000 of the TMMBN below fits with exponent 0.
  tmmbr->AddTmmbr(rtcp::TmmbItem(kMediaSsrc, 1000000, 40));
  Add(&out, "TMMBR", std::move(tmmbr));

  auto tmmbn = std::make_unique<rtcp::Tmmbn>();
  tmmbn->SetSenderSsrc(kSenderSsrc);
  tmmbn->AddTmmbr(rtcp::TmmbItem(kMediaSsrc, 100000, 60));
  Add(&out, "TMMBN", std::move(tmmbn));

  auto rrr = std::make_unique<rtcp::RapidResyncRequest>();
  rrr->SetSenderSsrc(kSenderSsrc);
  rrr->SetMediaSsrc(kMediaSsrc);
  Add(&out, "RapidResync", std::move(rrr));

  auto pli = std::make_unique<rtcp::Pli>();
  pli->SetSenderSsrc(kSenderSsrc);
  pli->SetMediaSsrc(kMediaSsrc);
  Add(&out, "PLI", std::move(pli));

  auto fir = std::make_unique<rtcp::Fir>();
  fir->SetSenderSsrc(kSenderSsrc);
  fir->AddRequestTo(kMediaSsrc, 7);
  Add(&out, "FIR", std::move(fir));

  auto remb = std::make_unique<rtcp::Remb>();
  remb->SetSenderSsrc(kSenderSsrc);
  remb->SetBitrateBps(1500000);
  remb->SetSsrcs({kMediaSsrc, kMediaSsrc + 1});
  Add(&out, "REMB", std::move(remb));

  auto rpsi = std::make_unique<rtcp::Rpsi>();
  rpsi->SetSenderSsrc(kSenderSsrc);
  rpsi->SetMediaSsrc(kMediaSsrc);
  rpsi->SetPayloadType(96);
  rpsi->SetPictureId(258);
  Add(&out, "RPSI", std::move(rpsi));

  auto vbcm = std::make_unique<rtcp::Vbcm>();
  vbcm->SetSenderSsrc(kSenderSsrc);
  vbcm->SetMediaSsrc(kMediaSsrc);
  // The 64-bit casts are needed because shifting a plain int by 32 or 48 is undefined. The value
  // comes to 0x00600002ABCD0000.
  vbcm->SetVbcmString((uint64_t{96} << 48) | (uint64_t{2} << 32) |
                      (0xABCDu << 16));
  Add(&out, "VBCM", std::move(vbcm));

  auto twcc = std::make_unique<rtcp::TransportFeedback>();
  twcc->SetSenderSsrc(kSenderSsrc);
  twcc->SetMediaSsrc(kMediaSsrc);
  twcc->SetFeedbackSequenceNumber(3);
  twcc->SetBase(1000, 64000 * 100);
  int64_t time_us = 64000 * 100;
  // Indices 4, 13, 22 and 31 are left out, so 36 of the 40 packets are added. The skip comes
  // before the time step, so a gap does not advance the arrival time. The time goes back 1 ms at
  // 0, 26 and 39 (13 is skipped), which gives negative deltas, the first of them 1 ms before the
  // base time.
  for (uint16_t i = 0; i < 40; ++i) {
    if (i % 9 == 4)
      continue;  // not received
    time_us += (i % 13 == 0) ? -1000 : 5000;
    twcc->AddReceivedPacket(1000 + i, time_us);
  }
  Add(&out, "TransportFeedback", std::move(twcc));

  auto snfs = std::make_unique<rtcp::Snfs>();
  snfs->SetSenderSsrc(kSenderSsrc);
  snfs->SetMediaSsrc(kMediaSsrc);
  snfs->SetMsgId(7);
  snfs->SetMessageKind(3);
  snfs->SetAckValue(1);
  Add(&out, "Snfs", std::move(snfs));
  return out;
}

}  // namespace rtcp_test
}  // namespace webrtc_qos
