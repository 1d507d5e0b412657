/*
 * Drives RtpControlHandler with a pacer whose drain times are set by hand, a clock moved by hand
 * and an observer that stores the reports. The tests post ControlUpdates and check the scaled
 * target, the published buffer lengths, the report timing and the pacer settings. Sampling needs
 * more than 100 ms since the last sample and repeat reports need at least 100 ms, so the exact
 * clock steps matter.
 */
#include "rqse/congestion_controller/rtp/rtp_control_handler.h"

#include <gtest/gtest.h>

#include <vector>

#include "rqse/pacing/paced_sender.h"
#include "rqse/rqse_context.h"
#include "rqse/testing/recording_packet_sender.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_control_handler {

// A pacer whose queue drain times the test sets.
class DrainPacer : public PacedSender {
 public:
  DrainPacer(webrtc::Clock* clock, PacketSender* sender, rqse_context* ctx)
      : PacedSender(clock, sender, nullptr, ctx) {}
  // Audio and retransmission queues stay at 0, so video_ms alone makes up the audio and video sum
  // and screen_ms the screen sum.
  int64_t AudioRetransQueueDrainMs() override { return 0; }
  int64_t VideoRetransQueueDrainMs() override { return 0; }
  int64_t ScreenRetransQueueDrainMs() override { return 0; }
  int64_t AudioQueueDrainMs() override { return 0; }
  int64_t VideoQueueDrainMs() override { return video_ms; }
  int64_t ScreenQueueDrainMs() override { return screen_ms; }
  int64_t video_ms = 0;
  int64_t screen_ms = 0;
};

// Leaves out the two OnNetworkChanged arguments that the handler passes as constants.
struct Reported {
  uint32_t bps;
  uint8_t fraction;
  int64_t rtt_ms;
  int64_t interval_ms;
};

class RecordingObserver : public SendSideCongestionController::Observer {
 public:
  void OnNetworkChanged(uint32_t bps,
                        uint8_t,
                        uint8_t fraction,
                        bool,
                        int64_t rtt_ms,
                        int64_t interval_ms) override {
    reports.push_back({bps, fraction, rtt_ms, interval_ms});
  }
  std::vector<Reported> reports;
};

// Carries a target and no pacer fields, so posting it changes no pacer setting and goes straight
// to the evaluation.
ControlUpdate Target(int64_t bps, int32_t rtt_ms = 50, float loss = 0) {
  ControlUpdate u;
  TargetRateReport r;
  r.target_rate = BitRate(bps);
  r.estimate.ori_rtt_ms = rtt_ms;
  r.estimate.loss_ratio_255 = loss;
  r.estimate.estimate_period = Duration(2499);  // 2.499 ms rounds to 2
  u.target = r;
  return u;
}

class ControlHandlerTest : public ::testing::Test {
 protected:
  // The switches must be set before a test builds its handler, whose constructor reads enable_bbr.
  // They are set anew for each test, so values left by an earlier one do not leak in.
  explicit ControlHandlerTest(int32_t bbr = 1) {
    gray_switches.enable_bbr = bbr;
    gray_switches.pacer_queue_scale_param() = 0;
    gray_switches.enable_low_bw_for_min_pacing = false;
  }
  // Lets the next evaluation sample the queues.
  void NextSample() { clock_.AdvanceMs(101); }

  // Declaration order matters: pacer_ is built from the clock, the router and the context, so it
  // comes after them and is destroyed before them. The handler reads the real-time clock itself,
  // and the tests count on this object to move it.
  rtc::ScopedSimulatedClock clock_{5000};
  rqse_context context_;
  testing::ScopedRqseState state_{&context_};
  testing::RecordingPacketSender router_;
  RecordingObserver observer_;
  DrainPacer pacer_{clock_.clock(), &router_, &context_};
};

// One handler runs through all rows, so the average and the ratio pass from each row to the next
// and the rows cannot be reordered. Row 6, for example, starts from 40: 0.9 * 40 + 0.1 * 13650 =
// 1401, just above the scaled threshold of 4 * 350. Row 7 falls to exactly 200, which does not
// exceed 4 * 50, and row 8 rises to 180 + 21 = 201, which does.
TEST_F(ControlHandlerTest, QueueSamplingTiers) {
  struct Step {
    int32_t scale_param;
    bool network_ok;
    int64_t video_ms;
    int64_t screen_ms;
    uint64_t average;
    double ratio;
    int32_t video_buffer_ms;
    int32_t screen_buffer_ms;
  };
  const Step kSteps[] = {
      {0, true, 400, 0, 40, 1.0, 40, 0},           // rises by a tenth only
      {0, true, 3640, 0, 400, 0.3, 400, 1500},     // tier 1
      {0, true, 60, 0, 60, 0.3, 60, 200},          // falls at once; ratio stays
      {0, true, 40, 0, 40, 1.0, 40, 0},            // no tier: back to 1.0
      {0, false, 40, 0, 40, 0.9, 40, 0},           // network not OK: 0.9
      {3, true, 13650, 0, 1401, 0.3, 1401, 1500},  // scaled tier 1: 1400
      {3, true, 200, 0, 200, 1.0, 200, 0},         // scaled tier 5 is 200
      {3, true, 210, 0, 201, 0.9, 201, 200},
      {-5, true, 0, 7510, 0, 0.5, 250, 751},  // screen tier 2; scale 1
  };
  RtpControlHandler handler(&observer_, &pacer_, &context_);
  for (const Step& s : kSteps) {
    SCOPED_TRACE(::testing::Message() << s.video_ms << " " << s.screen_ms);
    gray_switches.pacer_queue_scale_param() = s.scale_param;
    context_.g_is_network_ok = s.network_ok;
    pacer_.video_ms = s.video_ms;
    pacer_.screen_ms = s.screen_ms;
    // Steps 101 ms, enough both for a new queue sample and for the report timer, so each row
    // yields a report even if its target repeats.
    NextSample();
    handler.PostUpdates(Target(1000000));
    EXPECT_EQ(s.average, handler.pacer_len_ms_av());
    EXPECT_DOUBLE_EQ(s.ratio, handler.encoding_rate_ratio());
    EXPECT_EQ(s.video_buffer_ms, context_.video_buffer_ms.load());
    EXPECT_EQ(s.screen_buffer_ms, context_.screen_buffer_ms.load());
    // The raw drain time is expected here, not the average.
    EXPECT_EQ(s.video_ms + 0, context_.video_t2_buffer_ms.load());
    ASSERT_FALSE(observer_.reports.empty());
    EXPECT_EQ(static_cast<uint32_t>(1000000 * s.ratio),
              observer_.reports.back().bps);
  }
}

// The cases cover both sides of the two limits. The empty queues match no tier, so the
// low-bandwidth adjustment shows alone.
TEST_F(ControlHandlerTest, LowBandwidthFloor) {
  gray_switches.enable_low_bw_for_min_pacing = true;
  const std::pair<int64_t, uint32_t> kCases[] = {
      {80000, 50000}, {50000, 20000}, {0, 20000}, {100000, 100000}};
  for (auto [target, reported] : kCases) {
    // A new handler and observer per case keep the count at one report and the comparison free of
    // earlier values.
    RecordingObserver observer;
    RtpControlHandler handler(&observer, &pacer_, &context_);
    handler.PostUpdates(Target(target));
    ASSERT_EQ(1u, observer.reports.size()) << target;
    EXPECT_EQ(reported, observer.reports[0].bps) << target;
  }
}

TEST_F(ControlHandlerTest, ReportsOnChangeAndEvery100Ms) {
  RtpControlHandler handler(&observer_, &pacer_, &context_);
  handler.PostUpdates(Target(500000, 40, 12.7f));
  ASSERT_EQ(1u, observer_.reports.size());
  // The loss of 12.7 is cut to 12, not rounded.
  EXPECT_EQ(12, observer_.reports[0].fraction);
  EXPECT_EQ(40, observer_.reports[0].rtt_ms);
  EXPECT_EQ(2, observer_.reports[0].interval_ms);
  uint32_t bps, rtt;
  uint8_t fraction;
  bool reported;
  handler.GetLastReported(&bps, &fraction, &rtt, &reported);
  EXPECT_TRUE(reported);
  EXPECT_EQ(500000u, bps);
  handler.GetLastReported(&bps, &fraction, &rtt, &reported);
  EXPECT_FALSE(reported);  // the read clears it

  // At 99 ms the timer has not expired; one more millisecond makes it exactly 100, which is enough
  // for a report.
  clock_.AdvanceMs(99);
  handler.PostUpdates(Target(500000, 40, 12.7f));
  EXPECT_EQ(1u, observer_.reports.size());  // same values, within 100 ms
  clock_.AdvanceMs(1);
  handler.PostUpdates(Target(500000, 40, 12.7f));
  EXPECT_EQ(2u, observer_.reports.size());
  // No time has passed since the last report, so the change of RTT from 40 to 41 alone must cause
  // this one.
  handler.PostUpdates(Target(500000, 41, 12.7f));
  EXPECT_EQ(3u, observer_.reports.size());  // RTT changed

  // A repeated target of 0 counts as unchanged whatever the RTT.
  handler.PostUpdates(Target(0, 41));
  // Counted from here because the drop from 500000 to 0 is itself a change and is reported.
  const size_t after_zero = observer_.reports.size();
  clock_.AdvanceMs(50);
  handler.PostUpdates(Target(0, 99));
  EXPECT_EQ(after_zero, observer_.reports.size());
  // The timer last restarted at the 100 ms mark, so these two steps of 50 ms complete its next
  // interval.
  clock_.AdvanceMs(50);
  handler.PostUpdates(Target(0, 99));
  EXPECT_EQ(after_zero + 1, observer_.reports.size());
}

TEST_F(ControlHandlerTest, ProcessUsesCachedValues) {
  RtpControlHandler handler(&observer_, &pacer_, &context_);
  EXPECT_EQ(50, handler.TimeUntilNextProcess());
  clock_.AdvanceMs(60);
  EXPECT_EQ(0, handler.TimeUntilNextProcess());  // never negative
  // Without a target no report is made, but the call still restarts the 50 ms process interval, as
  // the check below shows.
  handler.Process(true);  // nothing evaluated yet: no report
  EXPECT_TRUE(observer_.reports.empty());
  EXPECT_EQ(50, handler.TimeUntilNextProcess());

  handler.PostUpdates(Target(700000));
  ASSERT_EQ(1u, observer_.reports.size());
  clock_.AdvanceMs(100);
  handler.Process(false);  // no packets sent: no evaluation
  EXPECT_EQ(1u, observer_.reports.size());
  // The clock stands where Process(false) left it: that call did not use up the report timer.
  handler.Process(true);  // the 100 ms timer reports the cached target
  ASSERT_EQ(2u, observer_.reports.size());
  EXPECT_EQ(700000u, observer_.reports[1].bps);
}

// The updates hold a window and no target, so the pacer changes while nothing is reported and no
// last target exists. An infinite window reaches the pacer as -1.
TEST_F(ControlHandlerTest, PacerSettings) {
  RtpControlHandler handler(&observer_, &pacer_, &context_);
  ControlUpdate u;
  u.congestion_window = ByteCount(30000);
  handler.PostUpdates(u);
  EXPECT_GT(pacer_.congestion_window_bytes(), 0);
  u.congestion_window = ByteCount::PlusInfinity();
  handler.PostUpdates(u);
  EXPECT_EQ(-1, pacer_.congestion_window_bytes());
  EXPECT_TRUE(observer_.reports.empty());
  EXPECT_FALSE(handler.GetLastTargetRate());
}

// Passes 0 for enable_bbr, so handlers built in these tests start outside BBR mode.
class ControlHandlerGccTest : public ControlHandlerTest {
 protected:
  ControlHandlerGccTest() : ControlHandlerTest(0) {}
};

TEST_F(ControlHandlerGccTest, TargetPassesUnscaledWithoutBbr) {
  RtpControlHandler handler(&observer_, &pacer_, &context_);
  gray_switches.enable_bbr = 1;  // fixed at construction
  // In BBR mode the first sample would give an average of 10000 ms and a ratio of 0.3; here the
  // queues must not be sampled at all.
  pacer_.video_ms = 100000;
  for (int i = 0; i < 3; ++i) {
    NextSample();
    handler.PostUpdates(Target(1000000));
  }
  ASSERT_FALSE(observer_.reports.empty());
  EXPECT_EQ(1000000u, observer_.reports.back().bps);
  EXPECT_DOUBLE_EQ(1.0, handler.encoding_rate_ratio());
}

}  // namespace webrtc_qos::test_control_handler
