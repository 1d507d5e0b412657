// RTCPReceiver::IncomingPacket of SR + block + SDES + NACK + REMB (parse,
// state, callbacks into empty observers) beside GStreamer's RTCP buffer
// walking the same compound and reading the same fields.
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "benchmark/benchmark.h"
#include "rqse/rtp_rtcp/rtcp_packet.h"
#include "rqse/rtp_rtcp/rtcp_packet/compound_packet.h"
#include "rqse/rtp_rtcp/rtcp_packet/nack.h"
#include "rqse/rtp_rtcp/rtcp_packet/remb.h"
#include "rqse/rtp_rtcp/rtcp_packet/report_block.h"
#include "rqse/rtp_rtcp/rtcp_packet/sdes.h"
#include "rqse/rtp_rtcp/rtcp_packet/sender_report.h"
#include "rqse/rtp_rtcp/rtcp_receiver.h"

namespace {

using namespace webrtc_qos;

// kLocal is the media SSRC in the report block, the NACK and the REMB, and the receiver is told it
// through SetSsrcs. kPeer is the sender SSRC in each part and the one given to SetRemoteSSRC.
// Change them on both sides together.
constexpr uint32_t kLocal = 0x1000;
constexpr uint32_t kPeer = 0x2000;

// Appends instead of assigning, so the bytes would still be whole and in order if the builder
// handed them over in several pieces.
class Collect : public rtcp::RtcpPacket::PacketReadyCallback {
 public:
  void OnPacketReady(uint8_t* data, size_t length) override {
    bytes.insert(bytes.end(), data, data + length);
  }
  std::vector<uint8_t> bytes;
};

// Builds the input for both benchmarks, so they walk identical bytes. The sender report is
// appended first because a compound RTCP packet has to begin with a report.
std::vector<uint8_t> CompoundBytes() {
  rtcp::SenderReport sr;
  sr.SetSenderSsrc(kPeer);
  sr.SetNtp(webrtc::NtpTime(1000, 2000));
  rtcp::ReportBlock block;
  block.SetMediaSsrc(kLocal);
  block.SetExtHighestSeqNum(5000);
  block.SetJitter(12);
  sr.AddReportBlock(block);
  rtcp::Sdes sdes;
  sdes.AddCName(kPeer, "peer@bench");
  rtcp::Nack nack;
  nack.SetSenderSsrc(kPeer);
  nack.SetMediaSsrc(kLocal);
  // A NACK item holds one sequence number and a bitmask for the 16 after it. Here 100 is the base,
  // 101 and 103 set bits 0 and 2 (mask 5), and 120 lies 20 past the base, so it needs a second
  // item: 8 bytes of items in all.
  const uint16_t ids[] = {100, 101, 103, 120};
  nack.SetPacketIds(ids, 4);
  rtcp::Remb remb;
  remb.SetSenderSsrc(kPeer);
  remb.SetBitrateBps(800000);
  remb.SetSsrcs({kLocal});
  rtcp::CompoundPacket compound;
  compound.Append(&sr);
  compound.Append(&sdes);
  compound.Append(&nack);
  compound.Append(&remb);
  uint8_t buffer[1500];
  Collect collect;
  compound.BuildExternalBuffer(buffer, sizeof(buffer), &collect);
  return collect.bytes;
}

// Stands in for both the owning module and the bandwidth observer. The callbacks do next to
// nothing, so the time measured is the receiver's own.
class NullModule : public RTCPReceiver::ModuleRtpRtcp,
                   public RtcpBandwidthObserver {
 public:
  void SetTmmbn(std::vector<rtcp::TmmbItem>) override {}
  void OnRequestSendReport() override {}
  bool TakeVideoDroppedFlag() override { return false; }
  bool IsHardwareEncoder() override { return false; }
  void OnReceivedNack(const std::vector<uint16_t>& l) override {
    n += l.size();
  }
  void OnReceivedRtcpReportBlocks(
      const std::list<RTCPReportBlock>& b) override {
    n += b.size();
  }
  // Adds the bitrate itself, not a count, so n has no meaning as a statistic; it only gives the
  // callbacks a visible result.
  void OnReceivedEstimatedBitrate(uint32_t b) override { n += b; }
  void OnReceivedRtcpReceiverReport(const std::list<RTCPReportBlock>& b,
                                    int64_t,
                                    int64_t) override {
    n += b.size();
  }
  uint64_t n = 0;
};

// One receiver lives through the whole run, so after the first iteration it is measured with its
// state already filled by the same packet.
void BM_RtcpIncomingPacket_Ours(benchmark::State& state) {
  rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
  const std::vector<uint8_t> bytes = CompoundBytes();
  // The clock is never advanced, so all packets arrive at the same simulated time.
  webrtc::SimulatedClock clock(int64_t{1000000000});
  NullModule module;
  RTCPReceiver receiver(&clock, false, nullptr, &module, nullptr, nullptr,
                        &module, nullptr);
  // These must match the SSRCs CompoundBytes writes, so that the report block, NACK and REMB name
  // a stream the receiver knows.
  receiver.SetSsrcs(kLocal, {kLocal});
  receiver.SetRemoteSSRC(kPeer);
  for (auto _ : state)
    receiver.IncomingPacket(bytes.data(), bytes.size());
  benchmark::DoNotOptimize(module.n);
}
BENCHMARK(BM_RtcpIncomingPacket_Ours);

// Mapping and unmapping sit inside the loop, so each iteration pays for opening the compound as
// well as for walking it.
void BM_RtcpIncomingPacket_GstWalk(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  const std::vector<uint8_t> bytes = CompoundBytes();
  // The buffer holds its own copy of the bytes and is released by the unref after the loop.
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  uint64_t check = 0;
  for (auto _ : state) {
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp);
    GstRTCPPacket packet;
    gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet);
    while (more) {
      switch (gst_rtcp_packet_get_type(&packet)) {
        case GST_RTCP_TYPE_SR: {
          guint32 ssrc, rtptime, packets, octets;
          guint64 ntp;
          gst_rtcp_packet_sr_get_sender_info(&packet, &ssrc, &ntp, &rtptime,
                                             &packets, &octets);
          guint32 rb_ssrc, highest, jitter, lsr, dlsr;
          guint8 fraction;
          gint32 lost;
          // Index 0 is enough, since the sender report carries a single block.
          gst_rtcp_packet_get_rb(&packet, 0, &rb_ssrc, &fraction, &lost,
                                 &highest, &jitter, &lsr, &dlsr);
          check += jitter + ntp;
          break;
        }
        case GST_RTCP_TYPE_SDES: {
          // The first two calls only move the packet's cursor to the first chunk and its first
          // entry; get_entry then reads at that position. One CNAME was written, so there is no
          // loop.
          gst_rtcp_packet_sdes_first_item(&packet);
          gst_rtcp_packet_sdes_first_entry(&packet);
          GstRTCPSDESType type;
          guint8 length;
          guint8* data;
          gst_rtcp_packet_sdes_get_entry(&packet, &type, &length, &data);
          // The entry is not null-terminated, so its length has to be passed; "peer@bench" gives
          // 10.
          const std::string cname(reinterpret_cast<char*>(data), length);
          check += cname.size();
          break;
        }
        // The NACK is transport feedback and the REMB is payload feedback, but both share the
        // layout of two SSRCs followed by the control information, so one branch reads both.
        case GST_RTCP_TYPE_RTPFB:
        case GST_RTCP_TYPE_PSFB: {
          check += gst_rtcp_packet_fb_get_media_ssrc(&packet);
          const guint16 words = gst_rtcp_packet_fb_get_fci_length(&packet);
          const guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
          // The length is in 32-bit words: the NACK's two items are 2 words, so 8 bytes are read.
          for (guint16 i = 0; i < words * 4; ++i)
            check += fci[i];
          break;
        }
        default:
          break;
      }
      more = gst_rtcp_packet_move_to_next(&packet);
    }
    gst_rtcp_buffer_unmap(&rtcp);
  }
  benchmark::DoNotOptimize(check);
  gst_buffer_unref(buffer);
}
BENCHMARK(BM_RtcpIncomingPacket_GstWalk);

}  // namespace
