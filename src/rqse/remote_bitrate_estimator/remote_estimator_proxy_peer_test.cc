// GStreamer's rtpbin as the sender, in this process: a raw video stream whose
// payloader carries the transport-wide sequence number extension
// (rtphdrexttwcc). Its RTP packets go to our remote estimator proxy, whose
// feedback leaves through a receive-only module and goes back into
// rtpbin's RTCP input. rtpbin must take the feedback without calling it
// malformed, and its own TWCC statistics then count the packets our
// feedback reported. No sockets: every buffer is pulled, the proxy runs on
// the simulated clock stepped by the buffers' timestamps.
#include <gst/gst.h>
#include <gst/rtp/gstrtphdrext.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/congestion_controller/rtp/send_side_congestion_controller.h"
#include "rqse/gray_config.h"
#include "rqse/pacing/packet_router.h"
#include "rqse/remote_bitrate_estimator/remote_estimator_proxy.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/receive_statistics_impl.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_header_extension_map.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_rtcp_impl.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_proxy_rtpbin_peer {

constexpr uint8_t kTwccExtensionId = 5;
constexpr uint32_t kRtpbinSsrc = 0x11223344;

std::string MissingRtpbinElements() {
  static const bool once = [] {
    gst_init(nullptr, nullptr);
    return true;
  }();
  (void)once;
  std::string missing;
  for (const char* name : {"videotestsrc", "rtpvrawpay", "rtpbin",
                           "rtphdrexttwcc", "appsrc", "appsink", "fakesink"}) {
    GstElementFactory* f = gst_element_factory_find(name);
    if (!f) {
      missing += missing.empty() ? "GStreamer elements missing:" : "";
      missing += std::string(" ") + name;
      continue;
    }
    gst_object_unref(f);
  }
  return missing;
}

// GStreamer's debug lines that name malformed TWCC feedback. Stored, not
// only initialised, as FeedbackCount below.
struct MalformedLog {
  MalformedLog() {
    count.store(0);
    lines.store(0);
  }
  std::atomic<int> count;
  std::atomic<int> lines;  // every line seen: the hook is in place
};

void OnGstLog(GstDebugCategory*,
              GstDebugLevel,
              const gchar*,
              const gchar*,
              gint,
              GObject*,
              GstDebugMessage* message,
              gpointer user_data) {
  const gchar* text = gst_debug_message_get(message);
  static_cast<MalformedLog*>(user_data)->lines++;
  if (text && std::strstr(text, "Malformed TWCC"))
    static_cast<MalformedLog*>(user_data)->count++;
}

// Collects the RTCP our receive module writes.
class RtcpCollector : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override {
    return true;
  }
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    packets.emplace_back(packet, packet + length);
    return true;
  }
  std::vector<std::vector<uint8_t>> packets;
};

// Transport-wide feedback blocks (RTPFB, format 15) in compound packets.
int CountTwccBlocks(const std::vector<std::vector<uint8_t>>& packets) {
  int n = 0;
  for (const auto& p : packets) {
    for (size_t at = 0; at + 4 <= p.size();) {
      if (p[at + 1] == 205 && (p[at] & 0x1F) == 15)
        ++n;
      at += 4 * (static_cast<size_t>(p[at + 2] << 8 | p[at + 3]) + 1);
    }
  }
  return n;
}

// Stored, not only initialised: GLib hands the signal to GStreamer's
// thread with locks ThreadSanitizer cannot see, and the handler's increment
// reading this store orders it after what this stack held before.
struct FeedbackCount {
  FeedbackCount() { twcc.store(0); }
  std::atomic<int> twcc;
};

void OnFeedbackRtcp(GObject*,
                    guint type,
                    guint fbtype,
                    guint,
                    guint,
                    GstBuffer*,
                    gpointer user_data) {
  if (type == 205 && fbtype == 15)
    static_cast<FeedbackCount*>(user_data)->twcc++;
}

TEST(RemoteEstimatorProxyPeerTest, RtpbinTakesOurTransportFeedback) {
  TAVO_REQUIRE_PEERS(MissingRtpbinElements());
  rtc::ScopedSimulatedClock clock(50000);
  rqse_context context;
  testing::ScopedRqseState state(&context);

  MalformedLog malformed;
  gst_debug_set_threshold_for_name("rtpsession", GST_LEVEL_DEBUG);
  gst_debug_set_threshold_for_name("rtptwcc", GST_LEVEL_DEBUG);
  // Our function only: the default one would print every debug line.
  gst_debug_remove_log_function(gst_debug_log_default);
  gst_debug_add_log_function(OnGstLog, &malformed, nullptr);

  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc num-buffers=1000 pattern=ball is-live=false "
      "! video/x-raw,format=RGB,width=64,height=48,framerate=30/1 "
      "! rtpvrawpay name=pay pt=96 ssrc=287454020 mtu=1200 "
      "! rtpbin.send_rtp_sink_0 "
      "rtpbin name=rtpbin rtpbin.send_rtp_src_0 "
      "! appsink name=rtp sync=false max-buffers=64 "
      "appsrc name=rtcp caps=application/x-rtcp format=time "
      "! rtpbin.recv_rtcp_sink_0 "
      "rtpbin.send_rtcp_src_0 ! fakesink sync=false async=false",
      &error);
  ASSERT_TRUE(pipeline) << (error ? error->message : "");
  GstElement* pay = gst_bin_get_by_name(GST_BIN(pipeline), "pay");
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(pipeline), "rtpbin");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "rtp");
  GstElement* rtcp_in = gst_bin_get_by_name(GST_BIN(pipeline), "rtcp");
  GstElement* ext = gst_element_factory_make("rtphdrexttwcc", nullptr);
  ASSERT_TRUE(pay && rtpbin && sink && rtcp_in && ext);
  gst_rtp_header_extension_set_id(GST_RTP_HEADER_EXTENSION(ext),
                                  kTwccExtensionId);
  g_signal_emit_by_name(pay, "add-extension", ext);
  gst_object_unref(ext);
  ASSERT_NE(GST_STATE_CHANGE_FAILURE,
            gst_element_set_state(pipeline, GST_STATE_PLAYING));
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  ASSERT_TRUE(session);
  FeedbackCount feedback_count;
  g_signal_connect(session, "on-feedback-rtcp", G_CALLBACK(OnFeedbackRtcp),
                   &feedback_count);

  // Our receive side: the proxy reports through a receive-only module.
  RtcpCollector collector;
  PacketRouter router(&context);
  std::unique_ptr<ReceiveStatistics> statistics(
      ReceiveStatistics::Create(clock.clock()));
  RtpRtcp::Configuration config;
  config.receiver_only = true;
  config.clock = clock.clock();
  config.receive_statistics = statistics.get();
  config.outgoing_transport = &collector;
  config.link_status = &context;
  config.mode = 0;
  std::unique_ptr<ModuleRtpRtcpImpl> module = CreateRtpRtcp(config);
  module->SetSSRC(0x0BADF00D);
  module->SetRemoteSSRC(kRtpbinSsrc);
  module->SetRTCPStatus(RtcpMode::kCompound);
  router.AddReceiveRtpModule(module.get());
  RemoteEstimatorProxy proxy(clock.clock(), &router);
  RtpHeaderExtensionMap map;
  map.RegisterByType(kTwccExtensionId, kRtpExtensionTransportSequenceNumber);

  int64_t first_pts_ms = -1;
  const int64_t start_ms = clock.TimeMs();
  int received = 0;
  int with_number = 0;
  size_t pushed = 0;
  // About 50 frames; the stream goes on (held by the appsink's queue) so
  // that every feedback reaches a running session.
  while (received < 400) {
    GstSample* sample = nullptr;
    g_signal_emit_by_name(sink, "try-pull-sample", 20 * GST_SECOND, &sample);
    if (!sample)
      break;  // a stall, caught by the counts below
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo info;
    ASSERT_TRUE(gst_buffer_map(buffer, &info, GST_MAP_READ));
    const int64_t pts_ms =
        GST_BUFFER_PTS_IS_VALID(buffer)
            ? static_cast<int64_t>(GST_BUFFER_PTS(buffer) / GST_MSECOND)
            : 0;
    if (first_pts_ms < 0)
      first_pts_ms = pts_ms;
    const int64_t due_ms = start_ms + (pts_ms - first_pts_ms);
    if (due_ms > clock.TimeMs())
      clock.AdvanceMs(due_ms - clock.TimeMs());
    RtpPacketReceived packet(&map, clock.TimeMs());
    ASSERT_TRUE(packet.Parse(info.data, info.size));
    gst_buffer_unmap(buffer, &info);
    gst_sample_unref(sample);
    ++received;
    RTPHeader header;
    packet.GetHeader(&header);
    if (!header.extension.hasTransportSequenceNumber)
      continue;
    ++with_number;
    statistics->IncomingPacket(header, packet.size(), false);
    proxy.IncomingPacket(clock.TimeMs(), packet.payload_size(), header);
    // The proxy sends what is due when asked for its next process time.
    proxy.TimeUntilNextProcess();
    for (; pushed < collector.packets.size(); ++pushed) {
      const auto& bytes = collector.packets[pushed];
      GstBuffer* out = gst_buffer_new_memdup(bytes.data(), bytes.size());
      GstFlowReturn flow = GST_FLOW_OK;
      g_signal_emit_by_name(rtcp_in, "push-buffer", out, &flow);
      gst_buffer_unref(out);
      ASSERT_EQ(GST_FLOW_OK, flow);
    }
  }
  EXPECT_EQ(400, received);
  EXPECT_EQ(received, with_number);
  const int sent_feedback = CountTwccBlocks(collector.packets);
  ASSERT_GT(sent_feedback, 5);

  // rtpbin handles the feedback on the appsrc's thread: wait for all of it.
  for (int i = 0; i < 2000 && feedback_count.twcc.load() < sent_feedback; ++i) {
    g_usleep(10000);
  }
  EXPECT_EQ(sent_feedback, feedback_count.twcc.load());
  EXPECT_GT(malformed.lines.load(), 0);
  EXPECT_EQ(0, malformed.count.load());
  GstStructure* stats = nullptr;
  GstElement* session_element = nullptr;
  g_signal_emit_by_name(rtpbin, "get-session", 0u, &session_element);
  ASSERT_TRUE(session_element);
  g_object_get(session_element, "twcc-stats", &stats, nullptr);
  if (stats) {
    gchar* text = gst_structure_to_string(stats);
    RecordProperty("twcc_stats", text);
    g_free(text);
    guint recv = 0;
    if (gst_structure_get_uint(stats, "packets-recv", &recv))
      EXPECT_GT(recv, 0u);
    gst_structure_free(stats);
  }
  gst_object_unref(session_element);

  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_debug_remove_log_function(OnGstLog);
  gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
  gst_debug_unset_threshold_for_name("rtpsession");
  gst_debug_unset_threshold_for_name("rtptwcc");
  g_object_unref(session);
  gst_object_unref(rtcp_in);
  gst_object_unref(sink);
  gst_object_unref(rtpbin);
  gst_object_unref(pay);
  gst_object_unref(pipeline);
  router.RemoveReceiveRtpModule(module.get());
}

// What our sender's module hands on: the sequence numbers rtpbin reports
// received, then the controller takes the same feedback.
class RecordingFeedbackObserver : public TransportFeedbackObserver {
 public:
  explicit RecordingFeedbackObserver(SendSideCongestionControllerBbr* cc)
      : cc_(cc) {}
  void AddPacket(uint32_t ssrc,
                 uint16_t seq,
                 uint64_t length,
                 const PacingInfo& info) override {
    cc_->AddPacket(ssrc, seq, length, info);
  }
  void OnTransportFeedback(const rtcp::TransportFeedback& feedback) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& p : feedback.GetReceivedPackets())
        acknowledged_.insert(p.sequence_number());
      ++reports_;
    }
    cc_->OnTransportFeedback(feedback);
  }
  std::vector<PacketFeedback> GetTransportFeedbackVector() const override {
    return {};
  }
  void GetNetworkParameters(uint32_t*,
                            uint8_t*,
                            uint8_t*,
                            uint8_t*,
                            int64_t*,
                            uint8_t*,
                            uint64_t*) override {}
  std::set<uint16_t> acknowledged() {
    std::lock_guard<std::mutex> lock(mutex_);
    return acknowledged_;
  }
  int reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  SendSideCongestionControllerBbr* const cc_;
  std::mutex mutex_;
  std::set<uint16_t> acknowledged_;
  int reports_ = 0;
};

// Our packets as they leave the module: kept for the relay, and the
// controller hears each was sent.
class CapturingTransport : public Transport {
 public:
  CapturingTransport(SendSideCongestionControllerBbr* cc, webrtc::Clock* clock)
      : cc_(cc), clock_(clock) {}
  bool SendRtp(const uint8_t* packet,
               size_t length,
               const PacketOptions& options) override {
    rtp.emplace_back(packet, packet + length);
    transport_numbers.push_back(options.packet_id);
    SentPacketNotice n;
    n.rtp_sequence_number = options.sequence_number;
    n.ssrc = options.ssrc;
    n.packet_id = options.packet_id;
    n.send_time_ms = clock_->TimeInMilliseconds();
    cc_->OnSentPacket(n);
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  std::vector<std::vector<uint8_t>> rtp;
  std::vector<int32_t> transport_numbers;

 private:
  SendSideCongestionControllerBbr* const cc_;
  webrtc::Clock* const clock_;
};

void LinkToFakeSink(GstElement*, GstPad* pad, gpointer user_data) {
  GstElement* sink = static_cast<GstElement*>(user_data);
  GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
  if (GST_PAD_IS_SRC(pad) && !gst_pad_is_linked(sink_pad))
    gst_pad_link(pad, sink_pad);
  gst_object_unref(sink_pad);
}

TEST(RemoteEstimatorProxyPeerTest, OurControllerTakesRtpbinFeedback) {
  TAVO_REQUIRE_PEERS(MissingRtpbinElements());
  rtc::ScopedSimulatedClock clock(50000);
  rqse_context context;
  testing::ScopedRqseState state(&context);
  gray_switches.enable_bbr = 1;

  PacketRouter router(&context);
  SendSideCongestionControllerBbr cc(
      clock.clock(), nullptr, &router,
      SendSideCongestionControllerBbr::kStartBps,
      SendSideCongestionControllerBbr::kCreationMinBps,
      SendSideCongestionControllerBbr::kCreationMaxBps, &context, 4);
  RecordingFeedbackObserver observer(&cc);
  CapturingTransport transport(&cc, clock.clock());
  RtpRtcp::Configuration send;
  send.clock = clock.clock();
  send.outgoing_transport = &transport;
  send.transport_sequence_number_allocator = &router;
  send.transport_feedback_callback = &observer;
  send.link_status = &context;
  send.mode = 0;
  std::unique_ptr<ModuleRtpRtcpImpl> module = CreateRtpRtcp(send);
  module->SetSSRC(0x5EED0001);
  module->SetRTCPStatus(RtcpMode::kCompound);
  module->SetRtpClockRate(98, 90000);
  module->RegisterVideoSendPayload(98, "generic");
  module->RegisterSendRtpHeaderExtension(kRtpExtensionTransportSequenceNumber,
                                         kTwccExtensionId);
  module->SetSendingStatus(true);
  module->SetSendingMediaStatus(true);
  router.AddSendRtpModule(module.get());

  // 30 frames of two or three packets, 33 ms apart on our clock.
  uint32_t timestamp = 0;
  for (int i = 0; i < 30; ++i) {
    std::vector<uint8_t> frame(2000 + 300 * (i % 3), 0x42);
    RTPVideoHeader header;
    header.codec = kRtpVideoGeneric;
    timestamp += 2970;
    ASSERT_TRUE(module->SendOutgoingData(
        i % 15 == 0 ? kVideoFrameKey : kVideoFrameDelta, 98, timestamp,
        clock.TimeMs(), frame.data(), frame.size(), nullptr, &header, nullptr));
    clock.AdvanceMs(33);
  }
  ASSERT_GT(transport.rtp.size(), 40u);

  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=rtp format=time is-live=true do-timestamp=true "
      "caps=\"application/x-rtp,media=video,clock-rate=90000,"
      "encoding-name=X-GENERIC,payload=98,extmap-5=(string)"
      "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-"
      "extensions-01\" "
      "! rtpbin.recv_rtp_sink_0 rtpbin name=rtpbin "
      "rtpbin.send_rtcp_src_0 ! appsink name=rtcp sync=false async=false "
      "fakesink name=media sync=false async=false",
      &error);
  ASSERT_TRUE(pipeline) << (error ? error->message : "");
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(pipeline), "rtpbin");
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "rtp");
  GstElement* rtcp = gst_bin_get_by_name(GST_BIN(pipeline), "rtcp");
  GstElement* media = gst_bin_get_by_name(GST_BIN(pipeline), "media");
  ASSERT_TRUE(rtpbin && src && rtcp && media);
  g_signal_connect(rtpbin, "pad-added", G_CALLBACK(LinkToFakeSink), media);
  ASSERT_NE(GST_STATE_CHANGE_FAILURE,
            gst_element_set_state(pipeline, GST_STATE_PLAYING));
  GstElement* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-session", 0u, &session);
  ASSERT_TRUE(session);
  // RTCP (and the feedback in it) every 100 ms or so, not every 5 s.
  g_object_set(session, "rtcp-min-interval", guint64{100} * GST_MSECOND,
               nullptr);

  // The relay: every seventh packet is lost.
  std::set<uint16_t> delivered;
  for (size_t i = 0; i < transport.rtp.size(); ++i) {
    if (i % 7 == 3)
      continue;
    delivered.insert(static_cast<uint16_t>(transport.transport_numbers[i]));
    const auto& bytes = transport.rtp[i];
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    GstFlowReturn flow = GST_FLOW_OK;
    g_signal_emit_by_name(src, "push-buffer", buffer, &flow);
    gst_buffer_unref(buffer);
    ASSERT_EQ(GST_FLOW_OK, flow);
  }

  // rtpbin's RTCP back into our module, until every delivered packet is
  // acknowledged (bounded: its RTCP runs on real time). rtpbin never
  // reports the newest packet of a stream that has stopped (measured: it is
  // missing however long the wait), so that one is left out.
  const uint16_t newest = *delivered.rbegin();
  std::set<uint16_t> expected_acks = delivered;
  expected_acks.erase(newest);
  auto all_acknowledged = [&] {
    const std::set<uint16_t> acked = observer.acknowledged();
    return std::includes(acked.begin(), acked.end(), expected_acks.begin(),
                         expected_acks.end());
  };
  for (int i = 0; i < 400 && !all_acknowledged(); ++i) {
    GstSample* sample = nullptr;
    g_signal_emit_by_name(rtcp, "try-pull-sample", 50 * GST_MSECOND, &sample);
    if (!sample)
      continue;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo info;
    if (gst_buffer_map(buffer, &info, GST_MAP_READ)) {
      module->IncomingRtcpPacket(info.data, info.size);
      gst_buffer_unmap(buffer, &info);
    }
    gst_sample_unref(sample);
  }
  {
    const std::set<uint16_t> acked = observer.acknowledged();
    std::string missing, extra;
    for (uint16_t n : expected_acks)
      if (!acked.count(n))
        missing += " " + std::to_string(n);
    for (uint16_t n : acked)
      if (!delivered.count(n))
        extra += " " + std::to_string(n);
    EXPECT_EQ("", missing) << "delivered, not acknowledged";
    EXPECT_EQ("", extra) << "acknowledged, not delivered";
  }
  EXPECT_GT(observer.reports(), 0);
  // The controller took the last report: each packet in it carries the
  // send time we noted, and the arrival rtpbin gave only if delivered.
  const std::vector<PacketFeedback> last = cc.GetTransportFeedbackVector();
  ASSERT_FALSE(last.empty());
  for (const PacketFeedback& f : last) {
    SCOPED_TRACE(f.sequence_number);
    EXPECT_GE(f.send_time_ms, 0);
    EXPECT_EQ(delivered.count(f.sequence_number) == 1, f.arrival_time_ms >= 0);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(session);
  gst_object_unref(media);
  gst_object_unref(rtcp);
  gst_object_unref(src);
  gst_object_unref(rtpbin);
  gst_object_unref(pipeline);
  router.RemoveSendRtpModule(module.get());
}

}  // namespace webrtc_qos::test_proxy_rtpbin_peer
