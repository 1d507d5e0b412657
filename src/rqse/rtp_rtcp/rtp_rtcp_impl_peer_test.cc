// Our module against GStreamer's rtpbin over 127.0.0.1, each way delayed
// 20 ms by the test: rtpbin receives our RTP and reports, its receiver
// reports give our module the round trip, its jitter buffer asks for a lost
// packet with a NACK that our module answers, its depayloader's key-frame
// request arrives as a PLI, our BYE on stop reaches its session, and its RTX
// answer to our NACK is restored by our payload registry; our NACK, PLI and
// FIR reach its session's feedback signal (those pipelines run in this
// process, where signals and statistics can be read). Its session's own
// figures of our stream agree with its report blocks and our SR, and tshark
// reads every datagram of the video run. Each run takes about a second; one
// whose first round trip a loaded machine lengthened waits for rtpbin's
// next report (every 5 s).
#include <arpa/inet.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/rate_limiter.h"
#include "base/system_wrappers/clock.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_payload_registry.h"
#include "rqse/rtp_rtcp/rtp_rtcp_impl.h"
#include "rqse/rtp_rtcp/rtp_sender_audio.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/gstreamer.h"
#include "testing/pcap_writer.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/tshark.h"

namespace webrtc_qos::test_module_rtpbin {

constexpr uint32_t kOurSsrc = 0x0badcafe;
constexpr int8_t kL16 = 96;
constexpr int64_t kOneWayUs = 20000;

int64_t NowMs() {
  return webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds();
}
int64_t NowUs() {
  return webrtc::Clock::GetRealTimeClock()->TimeInMicroseconds();
}
constexpr int64_t kNtpToUnixSeconds = 2208988800;
// Microseconds since 1970 of an NTP time the module wrote: its fraction was
// rounded from whole microseconds, so rounding back gives them exactly.
int64_t NtpToUnixUs(uint32_t seconds, uint32_t fractions) {
  return (int64_t{seconds} - kNtpToUnixSeconds) * 1000000 +
         static_cast<int64_t>(
             (uint64_t{fractions} * 1000000 + (uint64_t{1} << 31)) >> 32);
}
// Wall time as the module's NTP clock reads it, to the microsecond: the time
// stamp of a datagram in the capture.
int64_t WallUs() {
  const webrtc::NtpTime ntp =
      webrtc::Clock::GetRealTimeClock()->CurrentNtpTime();
  return NtpToUnixUs(ntp.seconds(), ntp.fractions());
}
// tshark's "seconds.fraction" epoch time in whole microseconds.
int64_t EpochUs(const std::string& text) {
  const size_t dot = text.find('.');
  int64_t us = std::strtoll(text.substr(0, dot).c_str(), nullptr, 10) * 1000000;
  if (dot != std::string::npos)
    us += std::strtoll((text.substr(dot + 1) + "000000").substr(0, 6).c_str(),
                       nullptr, 10);
  return us;
}

// What our sender had handed to the path when it wrote an SR: the figures
// the SR should carry.
struct HandedAtSr {
  uint32_t packets = 0;
  uint32_t payload_octets = 0;
};

// UDP both ways with the 20 ms of the path added in each direction: what
// our module writes leaves 20 ms later, what arrives is handed on 20 ms
// after it came.
class DelayedUdp : public Transport {
 public:
  DelayedUdp(uint16_t rtp_port, uint16_t rtcp_port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(::test::PickFreeUdpPort());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    local_port_ = ntohs(addr.sin_port);
    rtp_ = addr;
    rtp_.sin_port = htons(rtp_port);
    rtcp_ = addr;
    rtcp_.sin_port = htons(rtcp_port);
  }
  ~DelayedUdp() override { close(fd_); }

  bool bound() const { return bound_; }
  uint16_t local_port() const { return local_port_; }
  void DropOnce(uint16_t sequence_number) { drop_.insert(sequence_number); }
  const std::set<uint16_t>& sent_sequence_numbers() const { return sent_; }
  // Every datagram the module hands over goes to `pcap` too, stamped with
  // the wall time of the hand-over.
  void CaptureTo(::test::PcapWriter* pcap) { pcap_ = pcap; }
  // Every datagram handed over, in order, `true` for RTCP.
  const std::vector<std::pair<bool, std::vector<uint8_t>>>& handed() const {
    return handed_;
  }
  // By the SR's RTP timestamp.
  const std::map<uint32_t, HandedAtSr>& handed_at_sr() const {
    return handed_at_sr_;
  }
  // RTP datagrams put on the socket (a dropped one is not).
  int rtp_on_wire() const { return rtp_on_wire_; }
  bool idle() const { return out_.empty() && in_.empty(); }
  double wire_jitter_8khz() const { return wire_jitter_; }

  bool SendRtp(const uint8_t* packet,
               size_t length,
               const PacketOptions&) override {
    Record(packet, length, false);
    const uint16_t seq = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
    const bool resend = !sent_.insert(seq).second;
    if (resend)
      ++resends_;
    ++handed_rtp_.packets;
    RtpPacketReceived parsed(nullptr, 0);
    if (parsed.Parse(packet, length))
      handed_rtp_.payload_octets += parsed.payload_size();
    if (drop_.erase(seq))
      return true;
    out_.push_back({NowUs() + kOneWayUs, {packet, packet + length}, false});
    return true;
  }
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    Record(packet, length, true);
    if (length >= 28 && packet[1] == 200) {
      const uint32_t rtp_time = static_cast<uint32_t>(
          packet[16] << 24 | packet[17] << 16 | packet[18] << 8 | packet[19]);
      handed_at_sr_[rtp_time] = handed_rtp_;
    }
    out_.push_back({NowUs() + kOneWayUs, {packet, packet + length}, true});
    return true;
  }
  int resends() const { return resends_; }

  // Sends what is due, reads what came, hands on what is due; waits for
  // the socket until the next due time, `wait_ms` at most. Due times are in
  // microseconds so that the path adds 20 ms, not 20 ms and a rounding.
  template <typename Deliver>
  void Pump(int wait_ms, Deliver deliver) {
    int64_t now = NowUs();
    while (!out_.empty() && out_.front().due_us <= now) {
      const Held& h = out_.front();
      const sockaddr_in& to = h.rtcp ? rtcp_ : rtp_;
      if (!h.rtcp) {
        ++rtp_on_wire_;
        NoteWireJitter(h.bytes, now);
      }
      sendto(fd_, h.bytes.data(), h.bytes.size(), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      out_.pop_front();
    }
    int64_t next_us = now + wait_ms * 1000;
    if (!out_.empty())
      next_us = std::min(next_us, out_.front().due_us);
    if (!in_.empty())
      next_us = std::min(next_us, in_.front().due_us);
    const int timeout_ms =
        static_cast<int>(std::max<int64_t>(0, (next_us - now) / 1000));
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) > 0) {
      uint8_t buffer[1500];
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n > 0)
        in_.push_back({NowUs() + kOneWayUs, {buffer, buffer + n}, true});
    }
    now = NowUs();
    while (!in_.empty() && in_.front().due_us <= now) {
      deliver(in_.front().bytes);
      in_.pop_front();
    }
  }

 private:
  struct Held {
    int64_t due_us;
    std::vector<uint8_t> bytes;
    bool rtcp;
  };
  // The interarrival jitter a receiver at the socket would see at 8 kHz
  // (in timestamp units), from the times datagrams leave; a resend, whose
  // timestamp is old, is left out as a receiver leaves out reordering.
  void NoteWireJitter(const std::vector<uint8_t>& rtp, int64_t now_us) {
    const uint32_t ts = static_cast<uint32_t>(rtp[4] << 24 | rtp[5] << 16 |
                                              rtp[6] << 8 | rtp[7]);
    const uint16_t seq = static_cast<uint16_t>(rtp[2] << 8 | rtp[3]);
    if (have_transit_ && static_cast<int16_t>(seq - last_wire_seq_) <= 0)
      return;
    const double transit = now_us * 8 / 1000.0 - ts;
    if (have_transit_)
      wire_jitter_ += (std::fabs(transit - last_transit_) - wire_jitter_) / 16;
    have_transit_ = true;
    last_transit_ = transit;
    last_wire_seq_ = seq;
  }
  void Record(const uint8_t* packet, size_t length, bool rtcp) {
    handed_.push_back({rtcp, {packet, packet + length}});
    if (pcap_) {
      pcap_->WriteUdp(packet, length, WallUs(), local_port_,
                      ntohs(rtcp ? rtcp_.sin_port : rtp_.sin_port));
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  ::test::PcapWriter* pcap_ = nullptr;
  std::vector<std::pair<bool, std::vector<uint8_t>>> handed_;
  std::map<uint32_t, HandedAtSr> handed_at_sr_;
  HandedAtSr handed_rtp_;
  int rtp_on_wire_ = 0;
  bool have_transit_ = false;
  double last_transit_ = 0;
  uint16_t last_wire_seq_ = 0;
  double wire_jitter_ = 0;
  uint16_t local_port_ = 0;
  sockaddr_in rtp_{};
  sockaddr_in rtcp_{};
  std::set<uint16_t> drop_;
  std::set<uint16_t> sent_;
  int resends_ = 0;
  std::deque<Held> out_;
  std::deque<Held> in_;
};

// Reads rtpbin's session "stats" for one source it did not create: the
// figures it keeps of a stream it receives. Null when it has none yet.
GstStructure* ItsStatsOf(GObject* session, uint32_t ssrc) {
  GstStructure* stats = nullptr;
  g_object_get(session, "stats", &stats, nullptr);
  if (!stats)
    return nullptr;
  GstStructure* found = nullptr;
  const GValue* sources = gst_structure_get_value(stats, "source-stats");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* array =
      sources ? static_cast<GValueArray*>(g_value_get_boxed(sources)) : nullptr;
  for (guint i = 0; array && i < array->n_values && !found; ++i) {
    const GstStructure* s = gst_value_get_structure(&array->values[i]);
    guint s_ssrc = 0;
    gboolean internal = TRUE;
    if (gst_structure_get_uint(s, "ssrc", &s_ssrc) && s_ssrc == ssrc &&
        gst_structure_get_boolean(s, "internal", &internal) && !internal) {
      found = gst_structure_copy(s);
    }
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  gst_structure_free(stats);
  return found;
}

std::string ItsText(const GstStructure* stats) {
  gchar* text = gst_structure_to_string(stats);
  std::string copy = text;
  g_free(text);
  return copy;
}

void OnItsByeSsrc(GObject*, GObject* source, gpointer data) {
  guint ssrc = 0;
  g_object_get(source, "ssrc", &ssrc, nullptr);
  if (ssrc == kOurSsrc)
    static_cast<std::atomic<bool>*>(data)->exchange(true);
}

TEST(ModuleRtpbinPeerTest, RoundTripNackAndBye) {
  const uint16_t rtp_port = ::test::PickFreeUdpPort();
  const uint16_t rtcp_port = ::test::PickFreeUdpPort();
  DelayedUdp udp(rtp_port, rtcp_port);
  ASSERT_TRUE(udp.bound());

  // AVPF lets its jitter buffer send NACKs at once. The pipeline runs in
  // this process so that its session's statistics and BYE signal can be
  // read.
  gst_init(nullptr, nullptr);
  const std::string description =
      "rtpbin name=rtpbin rtp-profile=avpf do-retransmission=true "
      "latency=200 udpsrc port=" +
      std::to_string(rtp_port) +
      " caps=\"application/x-rtp,media=audio,clock-rate=8000,"
      "encoding-name=L16,channels=1,payload=96\" ! rtpbin.recv_rtp_sink_0 "
      "rtpbin. ! rtpL16depay ! fakesink sync=false udpsrc port=" +
      std::to_string(rtcp_port) +
      " ! rtpbin.recv_rtcp_sink_0 rtpbin.send_rtcp_src_0 ! udpsink "
      "host=127.0.0.1 port=" +
      std::to_string(udp.local_port()) + " sync=false async=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline || error) {
    const std::string reason = error ? error->message : "no pipeline";
    if (error)
      g_error_free(error);
    if (pipeline)
      gst_object_unref(pipeline);
    TAVO_REQUIRE_PEERS("rtpbin pipeline: " + reason);
  }
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(pipeline), "rtpbin");
  ASSERT_NE(nullptr, rtpbin);
  ASSERT_NE(GST_STATE_CHANGE_FAILURE,
            gst_element_set_state(pipeline, GST_STATE_PLAYING));
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  ASSERT_NE(nullptr, session);
  // Stored, not only initialised, and exchanged by the handler: GLib hands
  // the signal to GStreamer's thread with locks ThreadSanitizer cannot see,
  // and the exchange reading this store orders the handler after it.
  std::atomic<bool> bye;
  bye.store(false);
  g_signal_connect(session, "on-bye-ssrc", G_CALLBACK(OnItsByeSsrc), &bye);
  ASSERT_TRUE(::test::WaitForUdpPort(rtp_port, 10000));

  rqse_context context;
  testing::ScopedRqseState state(&context);
  gray_switches.enable_audio_bw_adpt = 0;
  // Plain audio packets: our audio RED has no reader on the other side.
  context.duv_mode = 2;
  webrtc::RateLimiter limiter(webrtc::Clock::GetRealTimeClock(), 1000);
  RtpRtcp::Configuration config;
  config.audio = true;
  config.outgoing_transport = &udp;
  config.retransmission_rate_limiter = &limiter;
  config.link_status = &context;
  config.mode = 0;
  auto module = CreateRtpRtcp(config);
  module->SetSSRC(kOurSsrc);
  module->SetRTCPStatus(RtcpMode::kCompound);
  module->SetCNAME("module@127.0.0.1");
  // Away from the wrap: rtpbin's running loss counts a stream that starts
  // just below it 65536 off.
  module->SetSequenceNumber(1000);
  ASSERT_EQ(0, module->RegisterSendPayload("L16", kL16, 8000, 1, 0));
  module->SetRtpClockRate(kL16, 8000);
  module->SetStorePacketsStatus(true, 600);
  module->SetSendingStatus(true);
  module->SetSendingMediaStatus(true);

  context.twcc_rtt = -1;
  const auto deliver = [&](const std::vector<uint8_t>& d) {
    module->IncomingRtcpPacket(d.data(), d.size());
  };
  std::vector<uint8_t> samples(320, 0);  // 20 ms of L16 silence
  uint32_t timestamp = 0;
  int64_t next_frame = NowMs();
  int frames = 0;
  bool dropped = false;
  int64_t rtt = 0;
  const int64_t deadline = NowMs() + 20000;
  // Until a receiver report has given a round trip near the path's and a
  // NACK was answered. A loaded machine only lengthens a round trip, so a
  // later report may be the one that shows it.
  while (NowMs() < deadline && (rtt == 0 || rtt > 42 || udp.resends() == 0)) {
    if (NowMs() >= next_frame) {
      if (frames == 25 && !dropped) {
        udp.DropOnce(module->SequenceNumber());
        dropped = true;
      }
      ASSERT_TRUE(module->SendOutgoingData(
          kAudioFrameSpeech, kL16, timestamp, NowMs(), samples.data(),
          samples.size(), nullptr, nullptr, nullptr));
      // An SR at once, so that rtpbin's first report (its 5 s schedule
      // makes it early) already answers one.
      if (frames == 0)
        ASSERT_EQ(0, module->SendRTCP(kRtcpSr));
      timestamp += 160;
      next_frame += 20;
      ++frames;
    }
    if (module->TimeUntilNextProcess() <= 0)
      module->Process();
    udp.Pump(1, deliver);
    std::vector<RTCPReportBlock> blocks;
    module->RemoteRTCPStat(&blocks);
    for (const auto& b : blocks) {
      int64_t min_rtt = 0;
      if (module->RTT(b.sender_ssrc, nullptr, nullptr, &min_rtt, nullptr) ==
          0) {
        rtt = min_rtt;
      }
    }
  }
  // The smallest of its reports. The path holds each way 20 ms, so less
  // than 38 is a wrong figure; load on this machine only adds, and on a
  // busy two-core machine every report may come late by a few ms, which
  // says nothing of the arithmetic (a unit slip is off by far more).
  EXPECT_LE(38, rtt);
  EXPECT_GE(65, rtt);
  // Its report blocks are about our stream and what it received of it.
  std::vector<RTCPReportBlock> blocks;
  ASSERT_EQ(0, module->RemoteRTCPStat(&blocks));
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(kOurSsrc, blocks.back().source_ssrc);
  EXPECT_EQ(1u, udp.sent_sequence_numbers().count(static_cast<uint16_t>(
                    blocks.back().extended_highest_sequence_number)));
  EXPECT_LE(1, udp.resends()) << "no NACK answered";
  int64_t nacked[3] = {0, 0, 0};
  module->GetNackSequenceStats(true, kOurSsrc, nacked);
  EXPECT_LE(1, nacked[0] + nacked[2]);

  // Its session's own figures of our stream against its last report block
  // as our module holds it and against what our module sent. Media stops
  // first; then the path is drained until it has read every datagram and
  // our module holds the block it sent last (its reports come every few
  // seconds, so the two meet).
  GstStructure* its = nullptr;
  RTCPReportBlock block;
  guint64 its_packets = 0, its_octets = 0;
  guint its_rb_highest = 0;
  const int64_t settle_deadline = NowMs() + 20000;
  while (NowMs() < settle_deadline) {
    if (its)
      gst_structure_free(its);
    its = ItsStatsOf(session, kOurSsrc);
    blocks.clear();
    module->RemoteRTCPStat(&blocks);
    if (its && !blocks.empty()) {
      block = blocks.back();
      gst_structure_get_uint64(its, "packets-received", &its_packets);
      gst_structure_get_uint64(its, "octets-received", &its_octets);
      gst_structure_get_uint(its, "sent-rb-exthighestseq", &its_rb_highest);
      if (udp.idle() &&
          its_packets == static_cast<guint64>(udp.rtp_on_wire()) &&
          its_rb_highest == block.extended_highest_sequence_number) {
        break;
      }
    }
    if (module->TimeUntilNextProcess() <= 0)
      module->Process();
    udp.Pump(5, deliver);
  }
  ASSERT_NE(nullptr, its);
  // Packets: each datagram it read, the resend too, the dropped one not.
  EXPECT_EQ(static_cast<guint64>(udp.rtp_on_wire()), its_packets);
  EXPECT_EQ(its_rb_highest, block.extended_highest_sequence_number);
  guint rb_fraction = 0, rb_jitter = 0, its_jitter = 0;
  gint rb_lost = 0, its_lost = 0;
  gst_structure_get_uint(its, "sent-rb-fractionlost", &rb_fraction);
  gst_structure_get_int(its, "sent-rb-packetslost", &rb_lost);
  gst_structure_get_uint(its, "sent-rb-jitter", &rb_jitter);
  gst_structure_get_int(its, "packets-lost", &its_lost);
  gst_structure_get_uint(its, "jitter", &its_jitter);
  EXPECT_EQ(rb_fraction, block.fraction_lost);
  EXPECT_EQ(rb_lost, block.packets_lost);
  EXPECT_EQ(rb_jitter, block.jitter);
  // Its running loss is what it expected less what it read, a resend
  // counted as read (so a second answer to one NACK makes it negative):
  // sequence numbers sent against datagrams put on the socket. Its
  // probation may count the first packet as read yet start expecting at
  // the next one: one less.
  const int wire_lost =
      static_cast<int>(udp.sent_sequence_numbers().size()) - udp.rtp_on_wire();
  EXPECT_LE(wire_lost - 1, its_lost) << ItsText(its);
  EXPECT_GE(wire_lost, its_lost) << ItsText(its);
  // Its running jitter against the one the sending times give: its
  // socket, thread and start-up add their own (some 3 ms early in a quiet
  // run, more on a loaded machine), so within 40 ms (320 units at 8 kHz);
  // a figure in the wrong unit or left unscaled is far outside.
  EXPECT_NEAR(udp.wire_jitter_8khz(), static_cast<double>(its_jitter), 320)
      << ItsText(its);
  // Octets: the payload of every datagram it read.
  EXPECT_EQ(static_cast<guint64>(udp.rtp_on_wire()) * samples.size(),
            its_octets)
      << ItsText(its);
  // The SR it holds carries what our sender had handed over when it wrote
  // that SR: packets (the resend and the dropped one counted) and payload
  // octets.
  gboolean have_sr = FALSE;
  guint sr_rtp = 0, sr_packets = 0, sr_octets = 0;
  gst_structure_get_boolean(its, "have-sr", &have_sr);
  gst_structure_get_uint(its, "sr-rtptime", &sr_rtp);
  gst_structure_get_uint(its, "sr-packet-count", &sr_packets);
  gst_structure_get_uint(its, "sr-octet-count", &sr_octets);
  ASSERT_TRUE(have_sr);
  const auto handed = udp.handed_at_sr().find(sr_rtp);
  ASSERT_NE(udp.handed_at_sr().end(), handed) << sr_rtp;
  EXPECT_EQ(handed->second.packets, sr_packets);
  EXPECT_EQ(handed->second.payload_octets, sr_octets);
  gst_structure_free(its);

  // Stopping sends our BYE; rtpbin's session reads it.
  module->SetSendingStatus(false);
  const int64_t bye_deadline = NowMs() + 20000;
  while (NowMs() < bye_deadline && !bye)
    udp.Pump(5, deliver);
  EXPECT_TRUE(bye.load());
  g_signal_handlers_disconnect_by_data(session, &bye);
  g_object_unref(session);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(rtpbin);
  gst_object_unref(pipeline);
}

class IntraRequests : public RtcpIntraFrameObserver,
                      public RtcpPacketTypeCounterObserver {
 public:
  void RtcpPacketTypesCounterUpdated(
      uint32_t ssrc,
      const RtcpPacketTypeCounter& counter) override {
    if (ssrc == kOurSsrc)
      received_plis = counter.pli_packets;
  }
  void OnReceivedIntraFrameRequest(uint32_t ssrc, bool self) override {
    if (!self)
      ++count;
  }
  void OnReceivedRPSI(uint32_t, uint64_t, bool) override {}
  void OnReceivedVBCM(uint32_t, uint8_t) override {}
  int count = 0;
  uint32_t received_plis = 0;
};

// tshark over every datagram the module handed to the path in a video run:
// each dissects cleanly as what it is, the NACK copies are identical
// datagrams back to back, and the SR's NTP time and RTP timestamp, applied
// to each later packet's timestamp at 90 kHz, give that packet's capture
// time. The capture stamps a packet when the module hands it over, after
// its frame was captured, so a late stamp (a loaded machine) only puts the
// capture after the mapped time; at least one packet meets it within 1 ms.
void CheckCaptureWithTshark(
    const std::string& pcap_path,
    uint16_t rtp_port,
    uint16_t rtcp_port,
    const std::vector<std::pair<bool, std::vector<uint8_t>>>& handed) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"tshark"}));
  std::string error;
  const auto rows = ::test::TsharkFields(
      pcap_path,
      {"-d", "udp.port==" + std::to_string(rtp_port) + ",rtp", "-d",
       "udp.port==" + std::to_string(rtcp_port) + ",rtcp"},
      {"_ws.malformed", "rtp.seq", "rtp.timestamp", "rtcp.pt",
       "rtcp.timestamp.ntp.msw", "rtcp.timestamp.ntp.lsw", "rtcp.timestamp.rtp",
       "frame.time_epoch", "udp.payload"},
      &error);
  ASSERT_EQ("", error);
  ASSERT_EQ(handed.size(), rows.size());
  size_t nack_run = 0;
  size_t longest_nack_run = 0;
  bool have_sr = false;
  int64_t sr_us = 0;
  uint32_t sr_rtp = 0;
  int later_packets = 0;
  double closest_ms = 1e9;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(i);
    EXPECT_EQ("", row[0]) << "malformed";
    if (handed[i].first) {
      EXPECT_NE("", row[3]) << "not read as RTCP";
    } else {
      EXPECT_NE("", row[1]) << "not read as RTP";
    }
    const bool nack = row[3].find("205") != std::string::npos;
    if (nack && i > 0 && handed[i].second == handed[i - 1].second &&
        rows[i - 1][3] == row[3]) {
      ++nack_run;
    } else {
      nack_run = nack ? 1 : 0;
    }
    longest_nack_run = std::max(longest_nack_run, nack_run);
    if (!have_sr && row[3].rfind("200", 0) == 0) {
      have_sr = true;
      sr_us = NtpToUnixUs(
          static_cast<uint32_t>(std::strtoull(row[4].c_str(), nullptr, 10)),
          static_cast<uint32_t>(std::strtoull(row[5].c_str(), nullptr, 10)));
      sr_rtp =
          static_cast<uint32_t>(std::strtoull(row[6].c_str(), nullptr, 10));
      continue;
    }
    if (have_sr && !row[2].empty()) {
      const uint32_t rtp =
          static_cast<uint32_t>(std::strtoull(row[2].c_str(), nullptr, 10));
      // Where the SR puts the packet's capture on the wall clock, against
      // when it was handed over. The SR's RTP time comes from a reading of
      // the millisecond clock taken after its NTP time and truncated, so it
      // can map a capture up to 999 us late; later than that is wrong.
      // Both times are exact microseconds (not seconds since 1970 in a
      // double, whose steps are a quarter microsecond).
      const double late_ms =
          static_cast<double>(EpochUs(row[7]) - sr_us) / 1000 -
          static_cast<int32_t>(rtp - sr_rtp) / 90.0;
      EXPECT_LE(-1.0, late_ms) << "mapped after its capture";
      closest_ms = std::min(closest_ms, std::fabs(late_ms));
      ++later_packets;
    }
  }
  // Three identical NACK datagrams in a row (loss 30 at 300 kbit/s).
  EXPECT_EQ(3u, longest_nack_run);
  ASSERT_TRUE(have_sr);
  ASSERT_LE(1, later_packets);
  EXPECT_GE(1.0, closest_ms);
}

// rtpbin's H.264 depayloader asks for a key frame while it has none it can
// use (our slices carry no parameter sets): its session's PLI reaches our
// intra-frame observer.
TEST(ModuleRtpbinPeerTest, PliFromItsDepayloader) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"gst-launch-1.0"}));
  const uint16_t rtp_port = ::test::PickFreeUdpPort();
  const uint16_t rtcp_port = ::test::PickFreeUdpPort();
  DelayedUdp udp(rtp_port, rtcp_port);
  ASSERT_TRUE(udp.bound());
  ::test::GstLaunch gst(
      {"rtpbin",
       "name=rtpbin",
       "rtp-profile=avpf",
       "do-lost=true",
       "latency=100",
       "udpsrc",
       "port=" + std::to_string(rtp_port),
       "caps=application/x-rtp,media=video,clock-rate=90000,"
       "encoding-name=H264,payload=96,rtcp-fb-nack-pli=(boolean)true",
       "!",
       "rtpbin.recv_rtp_sink_0",
       "rtpbin.",
       "!",
       "rtph264depay",
       "request-keyframe=true",
       "!",
       "fakesink",
       "sync=false",
       "udpsrc",
       "port=" + std::to_string(rtcp_port),
       "!",
       "rtpbin.recv_rtcp_sink_0",
       "rtpbin.send_rtcp_src_0",
       "!",
       "udpsink",
       "host=127.0.0.1",
       "port=" + std::to_string(udp.local_port()),
       "sync=false",
       "async=false"});
  ASSERT_TRUE(gst.started());
  ASSERT_TRUE(::test::WaitForUdpPort(rtp_port, 10000)) << gst.Output();

  rqse_context context;
  testing::ScopedRqseState state(&context);
  webrtc::RateLimiter limiter(webrtc::Clock::GetRealTimeClock(), 1000);
  IntraRequests intra;
  RtpRtcp::Configuration config;
  config.outgoing_transport = &udp;
  config.intra_frame_callback = &intra;
  config.rtcp_packet_type_counter_observer = &intra;
  config.retransmission_rate_limiter = &limiter;
  config.link_status = &context;
  config.mode = 0;
  auto module = CreateRtpRtcp(config);
  module->SetSSRC(kOurSsrc);
  module->SetRTCPStatus(RtcpMode::kCompound);
  module->RegisterVideoSendPayload(96, "H264");
  module->SetRtpClockRate(96, 90000);
  module->SetSendingStatus(true);
  module->SetSendingMediaStatus(true);

  // Everything the module writes in this run goes to a capture for tshark.
  ::test::ScopedTempDir dir;
  const std::string pcap_path = dir.path() + "/module.pcap";
  ::test::PcapWriter pcap(pcap_path);
  ASSERT_TRUE(pcap.ok());
  udp.CaptureTo(&pcap);
  // Our receive side's loss figures ask for NACK copies (three datagrams).
  context.hwl_nack_sn = true;
  context.twcc_loss_rate = 30;
  context.up_bwe = 300000;
  module->SetRemoteSSRC(0x5eed);

  const auto deliver = [&](const std::vector<uint8_t>& d) {
    module->IncomingRtcpPacket(d.data(), d.size());
  };
  // Each frame's RTP timestamp is its capture time at 90 kHz.
  const int64_t first_capture_ms = NowMs();
  int64_t next_frame = first_capture_ms;
  int frames = 0;
  const int64_t deadline = NowMs() + 15000;
  while (NowMs() < deadline && (intra.count == 0 || frames < 4)) {
    if (NowMs() >= next_frame) {
      const int64_t capture_ms = NowMs();
      const uint32_t timestamp =
          static_cast<uint32_t>(90 * (capture_ms - first_capture_ms));
      // Single-NAL frames: an IDR first, then non-IDR slices.
      std::vector<uint8_t> nal(800, 0x42);
      nal[0] = frames == 0 ? 0x65 : 0x41;
      RTPFragmentationHeader fragmentation;
      fragmentation.fragmentationOffset = {0};
      fragmentation.fragmentationLength = {nal.size()};
      RTPVideoHeader header;
      header.codec = kRtpVideoH264;
      ASSERT_TRUE(module->SendOutgoingData(
          frames == 0 ? kVideoFrameKey : kVideoFrameDelta, 96, timestamp,
          capture_ms, nal.data(), nal.size(), &fragmentation, &header,
          nullptr));
      // An SR after the first frame, so that later frames follow one; a
      // NACK after the second.
      if (frames == 0)
        ASSERT_EQ(0, module->SendRTCP(kRtcpSr));
      if (frames == 1) {
        const uint16_t lost = 1;
        ASSERT_EQ(0, module->SendNACK(&lost, 1));
      }
      next_frame += 33;
      ++frames;
    }
    if (module->TimeUntilNextProcess() <= 0)
      module->Process();
    udp.Pump(2, deliver);
  }
  EXPECT_LE(1, intra.count) << gst.Output();
  EXPECT_LE(1u, intra.received_plis);
  gst.Interrupt();
  udp.CaptureTo(nullptr);
  pcap.Close();
  CheckCaptureWithTshark(pcap_path, rtp_port, rtcp_port, udp.handed());
}

// rtpbin as the sender: our NACK reaches its session, whose rtprtxsend
// answers with an RTX packet that our payload registry restores to the
// packet we asked for; its sender report and CNAME are what our module
// holds.
TEST(ModuleRtpbinPeerTest, NackAnsweredWithRtxThatWeRestore) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"gst-launch-1.0"}));
  constexpr uint32_t kGstSsrc = 0x12345678;
  const uint16_t gst_rtcp_port = ::test::PickFreeUdpPort();
  DelayedUdp udp(gst_rtcp_port, gst_rtcp_port);
  ASSERT_TRUE(udp.bound());
  const std::string our_port = std::to_string(udp.local_port());
  ::test::GstLaunch gst(
      {"rtpbin",
       "name=rtpbin",
       "rtp-profile=avpf",
       "audiotestsrc",
       "is-live=true",
       "!",
       "audio/x-raw,rate=8000,channels=1",
       "!",
       "rtpL16pay",
       "pt=96",
       "ssrc=" + std::to_string(kGstSsrc),
       "!",
       "rtprtxsend",
       "payload-type-map=application/x-rtp-pt-map,96=(uint)97",
       "max-size-packets=500",
       "!",
       "rtpbin.send_rtp_sink_0",
       "rtpbin.send_rtp_src_0",
       "!",
       "udpsink",
       "host=127.0.0.1",
       "port=" + our_port,
       "sync=false",
       "async=false",
       "rtpbin.send_rtcp_src_0",
       "!",
       "udpsink",
       "host=127.0.0.1",
       "port=" + our_port,
       "sync=false",
       "async=false",
       "udpsrc",
       "port=" + std::to_string(gst_rtcp_port),
       "!",
       "rtpbin.recv_rtcp_sink_0"});
  ASSERT_TRUE(gst.started());

  rqse_context context;
  testing::ScopedRqseState state(&context);
  RtpRtcp::Configuration config;
  config.receiver_only = true;
  config.outgoing_transport = &udp;
  config.link_status = &context;
  config.mode = 0;
  auto module = CreateRtpRtcp(config);
  module->SetSSRC(kOurSsrc);
  module->SetRemoteSSRC(kGstSsrc);
  module->SetRTCPStatus(RtcpMode::kCompound);

  std::map<uint16_t, std::vector<uint8_t>> originals;
  std::vector<uint8_t> rtx;
  std::vector<uint8_t> last_sr;
  const auto deliver = [&](const std::vector<uint8_t>& d) {
    if (d.size() >= 2 && d[1] >= 200 && d[1] <= 207) {
      if (d[1] == 200)
        last_sr = d;
      module->IncomingRtcpPacket(d.data(), d.size());
      return;
    }
    RtpPacketReceived packet(nullptr, 0);
    if (!packet.Parse(d.data(), d.size()))
      return;
    if (packet.PayloadType() == 96 && packet.Ssrc() == kGstSsrc)
      originals[packet.SequenceNumber()] = d;
    else if (packet.PayloadType() == 97 && rtx.empty())
      rtx = d;
  };
  int64_t deadline = NowMs() + 10000;
  while (NowMs() < deadline && originals.size() < 20)
    udp.Pump(5, deliver);
  ASSERT_LE(20u, originals.size()) << gst.Output();
  const uint16_t asked = originals.begin()->first;
  ASSERT_EQ(0, module->SendNACK(&asked, 1));
  deadline = NowMs() + 10000;
  while (NowMs() < deadline && rtx.empty())
    udp.Pump(5, deliver);
  ASSERT_FALSE(rtx.empty()) << gst.Output();

  RtpPacketReceived rtx_packet(nullptr, 0);
  ASSERT_TRUE(rtx_packet.Parse(rtx.data(), rtx.size()));
  RTPHeader header;
  rtx_packet.GetHeader(&header);
  RTPPayloadRegistry registry;
  registry.SetRtxSsrc(header.ssrc);
  registry.SetRtxPayloadType(97, 96);
  ASSERT_TRUE(registry.IsRtx(header));
  std::vector<uint8_t> restored(rtx.size());
  size_t length = rtx.size();
  ASSERT_TRUE(registry.RestoreOriginalPacket(
      restored.data(), restored.size(), rtx.data(), &length, kGstSsrc, header));
  restored.resize(length);
  EXPECT_EQ(originals[asked], restored);

  // Its sender report (it sends one with its first RTCP) as our module
  // holds it, against libgstrtp's reading of the same datagram.
  deadline = NowMs() + 10000;
  while (NowMs() < deadline && last_sr.empty())
    udp.Pump(5, deliver);
  ASSERT_FALSE(last_sr.empty());
  gst_init(nullptr, nullptr);
  GstBuffer* buffer = gst_buffer_new_memdup(last_sr.data(), last_sr.size());
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  ASSERT_TRUE(gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp));
  GstRTCPPacket first;
  ASSERT_TRUE(gst_rtcp_buffer_get_first_packet(&rtcp, &first));
  guint32 ssrc = 0, rtptime = 0, packets = 0, octets = 0;
  guint64 ntp = 0;
  gst_rtcp_packet_sr_get_sender_info(&first, &ssrc, &ntp, &rtptime, &packets,
                                     &octets);
  gst_rtcp_buffer_unmap(&rtcp);
  gst_buffer_unref(buffer);
  uint32_t secs = 0, frac = 0, rtp = 0;
  ASSERT_EQ(0, module->RemoteNTP(&secs, &frac, nullptr, nullptr, &rtp));
  EXPECT_EQ(kGstSsrc, ssrc);
  EXPECT_EQ(static_cast<uint32_t>(ntp >> 32), secs);
  EXPECT_EQ(static_cast<uint32_t>(ntp), frac);
  EXPECT_EQ(rtptime, rtp);
  RTCPSenderInfo info;
  ASSERT_EQ(0, module->RemoteRTCPStat(&info));
  EXPECT_EQ(packets, info.sendPacketCount);
  EXPECT_EQ(octets, info.sendOctetCount);
  char cname[256] = {};
  EXPECT_EQ(0, module->RemoteCNAME(kGstSsrc, cname));
  EXPECT_NE('\0', cname[0]);
  // Nothing is read from its exit: gst-launch sometimes sits through SIGINT
  // with a live source, so do not wait the default 20 s for it.
  gst.Interrupt(1000);
}

// Stored, not only initialised: GLib hands the signal to GStreamer's
// thread with locks ThreadSanitizer cannot see, and the handler's increment
// reading these stores orders it after what this stack held before.
struct FeedbackSeen {
  FeedbackSeen() {
    nack.store(0);
    pli.store(0);
    fir.store(0);
  }
  std::atomic<int> nack;
  std::atomic<int> pli;
  std::atomic<int> fir;
};

void OnFeedbackRtcp(GObject*,
                    guint type,
                    guint fbtype,
                    guint sender_ssrc,
                    guint,
                    GstBuffer*,
                    gpointer data) {
  auto* seen = static_cast<FeedbackSeen*>(data);
  if (sender_ssrc != kOurSsrc)
    return;
  if (type == 205 && fbtype == 1)
    ++seen->nack;
  if (type == 206 && fbtype == 1)
    ++seen->pli;
  if (type == 206 && fbtype == 4)
    ++seen->fir;
}

// Our NACK, PLI and FIR reach rtpbin's session as its feedback signal. The
// pipeline runs in this process so that the signal can be watched.
TEST(ModuleRtpbinPeerTest, FeedbackReachesItsSession) {
  constexpr uint32_t kGstSsrc = 0x2468ace0;
  gst_init(nullptr, nullptr);
  const uint16_t gst_rtcp_port = ::test::PickFreeUdpPort();
  DelayedUdp udp(gst_rtcp_port, gst_rtcp_port);
  ASSERT_TRUE(udp.bound());
  const std::string our_port = std::to_string(udp.local_port());
  const std::string description =
      "rtpbin name=rtpbin rtp-profile=avpf audiotestsrc is-live=true ! "
      "audio/x-raw,rate=8000,channels=1 ! rtpL16pay pt=96 ssrc=" +
      std::to_string(kGstSsrc) +
      " ! rtpbin.send_rtp_sink_0 rtpbin.send_rtp_src_0 ! udpsink "
      "host=127.0.0.1 port=" +
      our_port +
      " sync=false async=false rtpbin.send_rtcp_src_0 ! udpsink "
      "host=127.0.0.1 port=" +
      our_port +
      " sync=false async=false udpsrc port=" + std::to_string(gst_rtcp_port) +
      " ! rtpbin.recv_rtcp_sink_0";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline || error) {
    const std::string reason = error ? error->message : "no pipeline";
    if (error)
      g_error_free(error);
    if (pipeline)
      gst_object_unref(pipeline);
    TAVO_REQUIRE_PEERS("rtpbin pipeline: " + reason);
  }
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(pipeline), "rtpbin");
  ASSERT_NE(nullptr, rtpbin);
  ASSERT_NE(GST_STATE_CHANGE_FAILURE,
            gst_element_set_state(pipeline, GST_STATE_PLAYING));
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  ASSERT_NE(nullptr, session);
  FeedbackSeen seen;
  g_signal_connect(session, "on-feedback-rtcp", G_CALLBACK(OnFeedbackRtcp),
                   &seen);

  rqse_context context;
  testing::ScopedRqseState state(&context);
  RtpRtcp::Configuration config;
  config.receiver_only = true;
  config.outgoing_transport = &udp;
  config.link_status = &context;
  config.mode = 0;
  auto module = CreateRtpRtcp(config);
  module->SetSSRC(kOurSsrc);
  module->SetRemoteSSRC(kGstSsrc);
  module->SetRTCPStatus(RtcpMode::kCompound);

  ASSERT_TRUE(::test::WaitForUdpPort(gst_rtcp_port, 10000));
  const auto ignore = [](const std::vector<uint8_t>&) {};
  const uint16_t asked = 7;
  // Each request again every 500 ms until rtpbin has seen it: a datagram
  // that left before its socket was read is not waited for.
  const int64_t deadline = NowMs() + 20000;
  int64_t next_request = 0;
  while (NowMs() < deadline &&
         (seen.nack == 0 || seen.pli == 0 || seen.fir == 0)) {
    if (NowMs() >= next_request) {
      if (seen.nack == 0)
        ASSERT_EQ(0, module->SendNACK(&asked, 1));
      if (seen.pli == 0) {
        module->SetKeyFrameRequestMethod(0);
        ASSERT_EQ(0, module->RequestKeyFrame());
      }
      if (seen.fir == 0) {
        module->SetKeyFrameRequestMethod(1);
        ASSERT_EQ(0, module->RequestKeyFrame());
      }
      next_request = NowMs() + 500;
    }
    udp.Pump(5, ignore);
  }
  EXPECT_LE(1, seen.nack.load());
  EXPECT_LE(1, seen.pli.load());
  EXPECT_LE(1, seen.fir.load());

  g_signal_handlers_disconnect_by_data(session, &seen);
  g_object_unref(session);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(rtpbin);
  gst_object_unref(pipeline);
}

}  // namespace webrtc_qos::test_module_rtpbin
