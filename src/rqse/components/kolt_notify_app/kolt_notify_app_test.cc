/*
 * Drives the notification handlers with hand-built event structs and checks what they leave in the
 * context, the streams, the log and the callback. Upstream and downstream events change only
 * context_, so those tests read its fields back after moving a simulated clock across the time
 * limits. Codec changes and the raise hooks act on other objects, and strict mocks there fail on a
 * call that was not expected. The order of calls matters in the upstream tests, because the first
 * upstream event only starts a warm-up period and later ones are ignored until it is over.
 */
#include "rqse/components/kolt_notify_app/kolt_notify_app.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/kolt_subscription_list.h"
#include "rqse/testing/qos_bridge_fakes.h"
#include "rqse/video/video_send_stream.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_notify_app {

using ::testing::_;
using ::testing::StrictMock;

// Value-initialises the struct, so fields not set here are zero. The bounded print cuts an
// overlong msid instead of overrunning the array.
notify_stream_info StreamInfo(uint32_t ssrc, const char* msid = "m") {
  notify_stream_info s{};
  s.ssrc = ssrc;
  std::snprintf(s.msid, sizeof(s.msid), "%s", msid);
  s.alloc_bw = 300;
  return s;
}

// The rtt doubles as the suffix of the consumer id, so a test can tell from either field which
// notification was applied: an rtt of 70 gives "consumer-70".
notify_event_info Upstream(uint16_t rtt, std::vector<notify_stream_info>* s) {
  notify_event_info info{};
  info.upstream.rtt_ms = rtt;
  info.upstream.loss_rate = 12;
  info.upstream.video_bw_large_kbps = 400;
  std::snprintf(info.upstream.consumer_id, sizeof(info.upstream.consumer_id),
                "consumer-%u", rtt);
  // Borrows the vector's storage. The vector must outlive the returned struct and must not be
  // resized before the handler has run.
  info.upstream.stream_infos = s->data();
  info.upstream.stream_info_count = static_cast<int32_t>(s->size());
  return info;
}

// The clock is declared before the context so that simulated time is already in force when the
// context is built. Time starts at 100000 ms, which the absolute time checks below rely on.
class KoltNotifyAppTest : public ::testing::Test {
 protected:
  rtc::ScopedSimulatedClock clock_{100000};
  rqse_context context_;
};

// Pins the inclusive end of the warm-up. The call at 100000 ms opens it, the one at 103999 ms is
// still dropped whole, and the one at 104000 ms, exactly 4000 ms later, is applied.
TEST_F(KoltNotifyAppTest, UpstreamWarmUpThenApplied) {
  std::vector<notify_stream_info> s = {StreamInfo(11), StreamInfo(0)};
  ProcessUpstreamInfo(&context_, Upstream(50, &s));  // starts the clock
  clock_.AdvanceMs(3999);
  ProcessUpstreamInfo(&context_, Upstream(60, &s));
  // Neither the rtt of 50 from the opening call nor the 60 from this one may have leaked into the
  // context.
  EXPECT_EQ(context_.r_rtt, 0);
  EXPECT_TRUE(context_.upstream_streams.empty());
  clock_.AdvanceMs(1);
  ProcessUpstreamInfo(&context_, Upstream(70, &s));
  EXPECT_EQ(context_.r_rtt, 70);
  EXPECT_EQ(context_.r_los, 12);
  EXPECT_EQ(context_.r_lrg, 400);
  EXPECT_EQ(context_.r_consumer_id, "consumer-70");
  EXPECT_EQ(context_.last_upstream_info_ms, 104000);
  // SSRC 0 is never stored.
  ASSERT_EQ(context_.upstream_streams.size(), 1u);
  EXPECT_EQ(context_.upstream_streams.count(11), 1u);
}

// Both streams are stored at 104000 ms. The call at 108999 ms finds stream 11 with an age of 4999
// ms and keeps it; the call at 109000 ms drops it. Stream 12 survives because each of these calls
// reports it again.
TEST_F(KoltNotifyAppTest, UnreportedStreamExpiresAtTheNextAppliedOne) {
  std::vector<notify_stream_info> none;
  std::vector<notify_stream_info> a = {StreamInfo(11), StreamInfo(12)};
  std::vector<notify_stream_info> b = {StreamInfo(12)};
  // Spent on starting the warm-up, so that the next call is applied.
  ProcessUpstreamInfo(&context_, Upstream(1, &none));
  clock_.AdvanceMs(4000);
  ProcessUpstreamInfo(&context_, Upstream(1, &a));
  clock_.AdvanceMs(4999);
  ProcessUpstreamInfo(&context_, Upstream(1, &b));
  EXPECT_EQ(context_.upstream_streams.count(11), 1u);
  clock_.AdvanceMs(1);  // 5000 ms since 11 was last reported
  ProcessUpstreamInfo(&context_, Upstream(1, &b));
  EXPECT_EQ(context_.upstream_streams.count(11), 0u);
  EXPECT_EQ(context_.upstream_streams.count(12), 1u);
}

TEST_F(KoltNotifyAppTest, EveryTenthNotificationIsLogged) {
  std::vector<notify_stream_info> none;
  // This warm-up call must not take a turn in the log count. If it did, the loop below would hold
  // only the 11th and 21st turns and give two lines.
  ProcessUpstreamInfo(&context_, Upstream(1, &none));
  clock_.AdvanceMs(4000);
  tavo_test::ScopedLogCapture log;
  notify_event_info down{};
  down.downstream.sub_rtt = 80;
  down.downstream.sub_loss_rate = 51;
  down.downstream.sub_total_bw = 900;
  for (int i = 0; i < 21; ++i) {
    ProcessUpstreamInfo(&context_, Upstream(1, &none));
    ProcessDownstreamInfo(&context_, down);
  }
  int up_lines = 0;
  int down_lines = 0;
  for (const std::string& l : log.lines) {
    // The comparison binds tighter than the addition, so a matching line adds one and any other
    // adds zero.
    up_lines +=
        l.find("ProcessUpstreamInfo  downlink_net_info: ") != std::string::npos;
    down_lines +=
        l.find("ProcessDownstreamInfo netinfo: ") != std::string::npos;
  }
  EXPECT_EQ(up_lines, 3);  // the 1st, 11th and 21st
  EXPECT_EQ(down_lines, 3);
  EXPECT_TRUE(log.Contains("sub_loss_rate=20,")) << log.All();  // 51/255
  EXPECT_EQ(context_.s_rtt, 80);
  EXPECT_EQ(context_.s_bw, 900);
}

// A request value of 1 triggers an answer, and scc is looked at before rcc. With both set to 1
// only kind 1 is sent; with scc 3 and rcc 1 the scc value is passed over and kind 2 is sent.
TEST_F(KoltNotifyAppTest, ModifyCodec) {
  struct Case {
    const char* msid;
    int32_t scc;
    int32_t rcc;
    int kind;  // expected back-channel kind on SSRC 5, 0 for none
  };
  const Case kCases[] = {
      {"cam", 1, 0, 1}, {"cam", 0, 1, 2}, {"cam", 1, 1, 1},   {"cam", 2, 0, 0},
      {"cam", 3, 1, 2}, {"cam", 4, 2, 0}, {"other", 1, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.msid << " " << c.scc << c.rcc);
    // Strict, so the rows with kind 0 also prove that no message goes out.
    StrictMock<testing::MockVideoDynamicControl> control;
    // Two streams carry the label: the first by SSRC answers.
    testing::FakeVideoSendStream first{5, "cam", 1, 1, &control};
    testing::FakeVideoSendStream second{9, "cam", 1, 1, &control};
    // Listed with 9 first on purpose: the map orders by key, so stream 5 is still met before
    // stream 9.
    std::map<uint32_t, VideoSendStream*> streams = {{9, &second}, {5, &first}};
    if (c.kind != 0)
      EXPECT_CALL(control, OnReceivedVBCM(5u, c.kind));
    notify_event_info info{};
    std::snprintf(info.modify_codec.msid, sizeof(info.modify_codec.msid), "%s",
                  c.msid);
    info.modify_codec.scc = c.scc;
    info.modify_codec.rcc = c.rcc;
    ProcessModifyCodec(streams, &context_, info);
    // Both flags start at 1 and only the one belonging to the answered kind is cleared. For kind 0
    // both stay at 1.
    EXPECT_EQ(first.scc, c.kind == 1 ? 0 : 1);
    EXPECT_EQ(first.rcc, c.kind == 2 ? 0 : 1);
    EXPECT_EQ(second.scc + second.rcc, 2);
  }
  tavo_test::ScopedLogCapture log;
  // The msid is left empty while scc asks for a change, so the label check has to stop it.
  notify_event_info empty{};
  empty.modify_codec.scc = 1;
  ProcessModifyCodec({}, &context_, empty);
  EXPECT_TRUE(log.Contains("<RQSE> ProcessModifyCodec: Invalid empty msid! "));
}

// Subscribing to a published label reports a change once; repeating the same request returns false
// and leaves the label pushing.
TEST_F(KoltNotifyAppTest, VideoSubAndRaiseHooks) {
  context_.subscription_list->OnPublishUpdate({{0, "cam", 1}});
  std::string cam = "cam";
  // The array points into the string's own buffer, so both must stay alive until the last use of
  // the event.
  char* labels[] = {cam.data()};
  notify_event_info sub{};
  sub.video_sub.labels = labels;
  sub.video_sub.count = 1;
  EXPECT_TRUE(ProcessVideoSub(&context_, sub));
  EXPECT_FALSE(ProcessVideoSub(&context_, sub));
  EXPECT_TRUE(context_.subscription_list->IsPushing("cam"));

  kolt_notify_scc("cam", 1, 5, nullptr);  // no callback: nothing
  StrictMock<testing::MockNotifyCallback> callback;
  EXPECT_CALL(callback, Scc("cam", 1, 5u));
  EXPECT_CALL(callback, Rcc("cam", 0, 6u));
  EXPECT_CALL(callback, RealSn("cam", 1, 7u, _));
  kolt_notify_scc("cam", 1, 5, &callback);
  kolt_notify_rcc("cam", 0, 6, &callback);
  kolt_notify_real_sn("cam", 1, 7, RealSnReport{}, &callback);
}

}  // namespace webrtc_qos::test_notify_app
