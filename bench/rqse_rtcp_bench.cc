// The media stack's RTCP packets beside GStreamer's RTCP buffer
// (libgstrtp): an SR with 31 report blocks and an SDES, built and parsed;
// transport-wide feedback written and read at 100, 1000 and 10000 status
// entries (time per entry), beside GstRTCPBuffer writing and reading the
// same FCI bytes as a plain RTPFB packet. GStreamer's library has no
// transport-wide feedback decoder: its side of that pair places and finds
// the FCI bytes, ours encodes and decodes the chunks and deltas.
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/rtc_base/logging.h"
#include "benchmark/benchmark.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"
#include "rqse/rtp_rtcp/rtcp_packet/compound_packet.h"
#include "rqse/rtp_rtcp/rtcp_packet/sdes.h"
#include "rqse/rtp_rtcp/rtcp_packet/sender_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace {

using Bytes = std::vector<uint8_t>;
using webrtc_qos::rtcp::CommonHeader;
using webrtc_qos::rtcp::CompoundPacket;
using webrtc_qos::rtcp::ReportBlock;
using webrtc_qos::rtcp::RtcpPacket;
using webrtc_qos::rtcp::Sdes;
using webrtc_qos::rtcp::SenderReport;
using webrtc_qos::rtcp::TransportFeedback;

// Shared by our packets and GStreamer's, so that both sides write the same fields.
constexpr uint32_t kSsrc = 0x11223344;
const char kCname[] = "tavo-bench@example.org";

// Called first in the benchmarks here, ahead of any GStreamer call, because gst_init must come
// before other use of the library. The static makes later calls do nothing, and the cast to void
// only silences the unused-variable warning.
void Quiet() {
  static const bool once = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    gst_init(nullptr, nullptr);
    return true;
  }();
  (void)once;
}

// Stands in for a transport: it takes the finished packet and keeps its length, and sends nothing.
class Sink : public RtcpPacket::PacketReadyCallback {
 public:
  void OnPacketReady(uint8_t* data, size_t length) override {
    benchmark::DoNotOptimize(data);
    // Overwritten, not added up, so it holds the length of the latest packet delivered.
    size_ = length;
  }
  size_t size_ = 0;
};

// SR + 31 blocks + SDES: 4 + 24 + 744 + 32 bytes.
void FillReport(SenderReport* sr, Sdes* sdes) {
  sr->SetSenderSsrc(kSsrc);
  // Seconds and fraction of the NTP time. Joined, they are the single 64-bit value
  // 0xE123456789ABCDEF that the GStreamer side passes.
  sr->SetNtp(webrtc::NtpTime(0xE1234567, 0x89ABCDEF));
  sr->SetRtpTimestamp(90000);
  sr->SetPacketCount(1000);
  sr->SetOctetCount(1000000);
  // 31 is the most blocks one sender report can carry, as its count field has five bits. Jitter
  // equals the block's index, so the last block holds 30.
  for (uint32_t i = 0; i < 31; ++i) {
    ReportBlock block;
    block.SetMediaSsrc(1000 + i);
    block.SetFractionLost(static_cast<uint8_t>(i));
    block.SetCumulativeLost(i * 3);
    block.SetExtHighestSeqNum(0x10000 + i);
    block.SetJitter(i);
    block.SetLastSr(0x12345678);
    block.SetDelayLastSr(0x10000);
    sr->AddReportBlock(block);
  }
  sdes->AddCName(kSsrc, kCname);
}

void BM_RtcpReportBuild_Ours(benchmark::State& state) {
  Quiet();
  uint8_t buffer[1500];
  Sink sink;
  for (auto _ : state) {
    // The packets are made anew in each iteration, so filling in the fields is part of the
    // measured cost, as it is in WriteReportGst.
    SenderReport sr;
    Sdes sdes;
    FillReport(&sr, &sdes);
    CompoundPacket compound;
    compound.Append(&sr);
    compound.Append(&sdes);
    compound.BuildExternalBuffer(buffer, sizeof(buffer), &sink);
    // Makes the compiler treat the buffer as read, so the writes into it cannot be removed.
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(sink.size_);
}
BENCHMARK(BM_RtcpReportBuild_Ours);

// The same compound with GstRTCPBuffer, into one reused buffer.
void WriteReportGst(GstBuffer* buffer) {
  // The buffer still has the previous iteration's packet. At size 0 the mapping starts empty, and
  // the first packet is added at the front instead of after the old ones.
  gst_buffer_set_size(buffer, 0);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp);
  GstRTCPPacket packet;
  // `packet` is a cursor into the mapped buffer. The calls up to the next add_packet fill this
  // sender report, then the same variable moves on to the SDES.
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SR, &packet);
  gst_rtcp_packet_sr_set_sender_info(&packet, kSsrc, 0xE123456789ABCDEFull,
                                     90000, 1000, 1000000);
  for (uint32_t i = 0; i < 31; ++i) {
    gst_rtcp_packet_add_rb(&packet, 1000 + i, static_cast<guint8>(i), i * 3,
                           0x10000 + i, i, 0x12345678, 0x10000);
  }
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SDES, &packet);
  // The item carries the SSRC and has to exist before an entry can be added to it.
  gst_rtcp_packet_sdes_add_item(&packet, kSsrc);
  // The length leaves out the terminating zero of the C string, giving 22 characters.
  gst_rtcp_packet_sdes_add_entry(&packet, GST_RTCP_SDES_CNAME,
                                 sizeof(kCname) - 1,
                                 reinterpret_cast<const guint8*>(kCname));
  // Unmapping also sets the buffer's size to the length of the packets added, which the caller
  // reads as its byte count.
  gst_rtcp_buffer_unmap(&rtcp);
}

void BM_RtcpReportBuild_Gst(benchmark::State& state) {
  Quiet();
  GstBuffer* buffer = gst_rtcp_buffer_new(1500);
  for (auto _ : state) {
    WriteReportGst(buffer);
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(gst_buffer_get_size(buffer));
  gst_buffer_unref(buffer);
}
BENCHMARK(BM_RtcpReportBuild_Gst);

// Serializes the report once as input for both parsers, so they read identical bytes. The vector
// takes its size from BlockLength, and Create writes from index 0.
Bytes ReportBytes() {
  SenderReport sr;
  Sdes sdes;
  FillReport(&sr, &sdes);
  CompoundPacket compound;
  compound.Append(&sr);
  compound.Append(&sdes);
  Bytes out(compound.BlockLength());
  size_t index = 0;
  Sink sink;
  compound.Create(out.data(), &index, out.size(), &sink);
  return out;
}

void BM_RtcpReportParse_Ours(benchmark::State& state) {
  Quiet();
  const Bytes bytes = ReportBytes();
  uint64_t check = 0;
  for (auto _ : state) {
    // Declared outside the inner loop because the step expression asks it for the next packet. It
    // may do so only after a successful Parse, which is why a refused header breaks out.
    CommonHeader header;
    const uint8_t* const end = bytes.data() + bytes.size();
    for (const uint8_t* p = bytes.data(); p < end; p = header.NextPacket()) {
      if (!header.Parse(p, end - p))
        break;
      if (header.type() == SenderReport::kPacketType) {
        SenderReport sr;
        sr.Parse(header);
        // back() needs at least one block and FillReport wrote 31. Adding the last jitter, 30,
        // keeps the parsed result in use.
        check += sr.report_blocks().back().jitter();
      } else if (header.type() == Sdes::kPacketType) {
        Sdes sdes;
        sdes.Parse(header);
        // FillReport adds a single CNAME, so the first chunk is the one to read.
        check += sdes.chunks()[0].cname.size();
      }
    }
  }
  benchmark::DoNotOptimize(check);
}
BENCHMARK(BM_RtcpReportParse_Ours);

// GStreamer reads the same fields: sender info, every block's seven
// values, the chunk's SSRC and CNAME (copied out, as ours keeps it).
void BM_RtcpReportParse_Gst(benchmark::State& state) {
  Quiet();
  const Bytes bytes = ReportBytes();
  // GStreamer gets its own copy of the bytes, made once ahead of the timed loop.
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  uint64_t check = 0;
  for (auto _ : state) {
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp);
    GstRTCPPacket packet;
    // False for a buffer without a valid first packet, which then skips the loop; move_to_next
    // ends it in the same way after the last packet.
    gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet);
    while (more) {
      if (gst_rtcp_packet_get_type(&packet) == GST_RTCP_TYPE_SR) {
        guint32 ssrc, rtptime, packets, octets;
        guint64 ntp;
        gst_rtcp_packet_sr_get_sender_info(&packet, &ssrc, &ntp, &rtptime,
                                           &packets, &octets);
        const guint count = gst_rtcp_packet_get_rb_count(&packet);
        for (guint i = 0; i < count; ++i) {
          guint32 rb_ssrc, highest, jitter, lsr, dlsr;
          guint8 fraction;
          gint32 lost;
          gst_rtcp_packet_get_rb(&packet, i, &rb_ssrc, &fraction, &lost,
                                 &highest, &jitter, &lsr, &dlsr);
          check += jitter;
        }
      } else if (gst_rtcp_packet_get_type(&packet) == GST_RTCP_TYPE_SDES) {
        // The cursor must be placed on the first item before the SSRC is read, and on its first
        // entry before the entry is fetched.
        gst_rtcp_packet_sdes_first_item(&packet);
        check += gst_rtcp_packet_sdes_get_ssrc(&packet);
        gst_rtcp_packet_sdes_first_entry(&packet);
        GstRTCPSDESType type;
        guint8 length;
        guint8* data;
        gst_rtcp_packet_sdes_get_entry(&packet, &type, &length, &data);
        // The entry's data points into the mapped buffer and has no terminating zero, so the copy
        // is made with an explicit length and before the unmap.
        const std::string cname(reinterpret_cast<char*>(data), length);
        check += cname.size();
      }
      more = gst_rtcp_packet_move_to_next(&packet);
    }
    gst_rtcp_buffer_unmap(&rtcp);
  }
  benchmark::DoNotOptimize(check);
  gst_buffer_unref(buffer);
}
BENCHMARK(BM_RtcpReportParse_Gst);

// Transport-wide feedback of `entries` status entries: about 1 in 12 lost,
// small deltas with an occasional negative one.
void FillFeedback(TransportFeedback* feedback, int entries) {
  feedback->SetSenderSsrc(kSsrc);
  feedback->SetMediaSsrc(kSsrc + 1);
  // The base time is 64 s, a whole multiple of the 64 ms unit in which the format stores it, so
  // nothing is lost to rounding.
  feedback->SetBase(1000, 64000 * 1000);
  int64_t time_us = 64000 * 1000;
  for (int i = 0; i < entries; ++i) {
    // Leaves out 5, 17, 29 and so on: 8 of 100 entries, 83 of 1000 and 833 of 10000. The clock
    // does not advance for these either.
    if (i % 12 == 5)
      continue;
    // In the format's ticks of 250 microseconds the usual step is 4 to 10, which fits a one-byte
    // delta. Every 40th entry steps back 2000 microseconds, or -8 ticks, and a negative delta
    // takes two bytes. Entry 0 is one of these, so the first packet lies before the base time.
    time_us += (i % 40 == 0) ? -2000 : 1000 + (i % 7) * 250;
    feedback->AddReceivedPacket(static_cast<uint16_t>(1000 + i), time_us);
  }
  // The last entry received, so the count is `entries`.
}

Bytes FeedbackBytes(int entries) {
  TransportFeedback feedback;
  FillFeedback(&feedback, entries);
  Bytes out(feedback.BlockLength());
  size_t index = 0;
  Sink sink;
  feedback.Create(out.data(), &index, out.size(), &sink);
  return out;
}

void SetPerEntry(benchmark::State& state, int entries) {
  // The library multiplies the count by the iterations, divides by the time, then inverts, which
  // leaves seconds per entry. For example, 1000 iterations of 10000 entries in 2 s give 200 ns.
  state.counters["per_entry"] = benchmark::Counter(
      entries, benchmark::Counter::kIsIterationInvariantRate |
                   benchmark::Counter::kInvert);
}

// Ours: adding the packets and writing the block.
void BM_TwccBuildAndCreate_Ours(benchmark::State& state) {
  Quiet();
  const int entries = static_cast<int>(state.range(0));
  // 262144 bytes, allocated once. 10000 entries need at most two bytes of delta each plus the
  // chunks, so the largest case fits easily.
  std::vector<uint8_t> buffer(1 << 18);
  Sink sink;
  for (auto _ : state) {
    // A new object for every iteration, since the packets are added inside the timed part.
    TransportFeedback feedback;
    FillFeedback(&feedback, entries);
    size_t index = 0;
    feedback.Create(buffer.data(), &index, buffer.size(), &sink);
    benchmark::DoNotOptimize(index);
  }
  SetPerEntry(state, entries);
}
BENCHMARK(BM_TwccBuildAndCreate_Ours)->Arg(100)->Arg(1000)->Arg(10000);

// Ours: writing a filled block.
void BM_TwccCreate_Ours(benchmark::State& state) {
  Quiet();
  const int entries = static_cast<int>(state.range(0));
  TransportFeedback feedback;
  FillFeedback(&feedback, entries);
  std::vector<uint8_t> buffer(1 << 18);
  Sink sink;
  for (auto _ : state) {
    // Create writes at this index and moves it on, so it goes back to 0 to write over the same
    // place each time.
    size_t index = 0;
    feedback.Create(buffer.data(), &index, buffer.size(), &sink);
    benchmark::DoNotOptimize(index);
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(feedback.BlockLength());
  SetPerEntry(state, entries);
}
BENCHMARK(BM_TwccCreate_Ours)->Arg(100)->Arg(1000)->Arg(10000);

// GStreamer: a plain RTPFB packet (FMT 15) carrying the same FCI bytes.
void BM_TwccCreate_Gst(benchmark::State& state) {
  Quiet();
  const int entries = static_cast<int>(state.range(0));
  const Bytes bytes = FeedbackBytes(entries);
  // The FCI follows 12 bytes: the common header, the sender's SSRC and the media SSRC, four bytes
  // each.
  const uint8_t* const fci = bytes.data() + 12;
  const size_t fci_words = (bytes.size() - 12) / 4;
  GstBuffer* buffer = gst_rtcp_buffer_new(1 << 18);
  for (auto _ : state) {
    gst_buffer_set_size(buffer, 0);
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp);
    GstRTCPPacket packet;
    gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RTPFB, &packet);
    gst_rtcp_packet_fb_set_type(&packet, GST_RTCP_RTPFB_TYPE_TWCC);
    gst_rtcp_packet_fb_set_sender_ssrc(&packet, kSsrc);
    gst_rtcp_packet_fb_set_media_ssrc(&packet, kSsrc + 1);
    // The length is counted in 32-bit words and must be set before the copy, since it reserves the
    // room in the packet that the next line fills.
    gst_rtcp_packet_fb_set_fci_length(&packet, fci_words);
    memcpy(gst_rtcp_packet_fb_get_fci(&packet), fci, fci_words * 4);
    gst_rtcp_buffer_unmap(&rtcp);
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(gst_buffer_get_size(buffer));
  gst_buffer_unref(buffer);
  SetPerEntry(state, entries);
}
BENCHMARK(BM_TwccCreate_Gst)->Arg(100)->Arg(1000)->Arg(10000);

void BM_TwccParse_Ours(benchmark::State& state) {
  Quiet();
  const int entries = static_cast<int>(state.range(0));
  const Bytes bytes = FeedbackBytes(entries);
  // Declared outside the loop so the counter below can show the last parse's result. From what
  // FillFeedback adds, 92, 917 and 9167 are expected for the three sizes.
  size_t received = 0;
  for (auto _ : state) {
    CommonHeader header;
    header.Parse(bytes.data(), bytes.size());
    TransportFeedback feedback;
    feedback.Parse(header);
    received = feedback.GetReceivedPackets().size();
    benchmark::DoNotOptimize(received);
  }
  state.counters["received"] = static_cast<double>(received);
  SetPerEntry(state, entries);
}
BENCHMARK(BM_TwccParse_Ours)->Arg(100)->Arg(1000)->Arg(10000);

// GStreamer: map, find the feedback block, its SSRCs and FCI.
void BM_TwccParse_Gst(benchmark::State& state) {
  Quiet();
  const int entries = static_cast<int>(state.range(0));
  const Bytes bytes = FeedbackBytes(entries);
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  uint64_t check = 0;
  for (auto _ : state) {
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp);
    GstRTCPPacket packet;
    gst_rtcp_buffer_get_first_packet(&rtcp, &packet);
    check += gst_rtcp_packet_fb_get_type(&packet);
    check += gst_rtcp_packet_fb_get_sender_ssrc(&packet);
    check += gst_rtcp_packet_fb_get_media_ssrc(&packet);
    const guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
    // Reading the first FCI byte makes this side touch the block and not only compute its address.
    // It is the high byte of the base sequence number 1000, which is 3.
    check += fci[0] + gst_rtcp_packet_fb_get_fci_length(&packet);
    gst_rtcp_buffer_unmap(&rtcp);
  }
  benchmark::DoNotOptimize(check);
  gst_buffer_unref(buffer);
  SetPerEntry(state, entries);
}
BENCHMARK(BM_TwccParse_Gst)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
