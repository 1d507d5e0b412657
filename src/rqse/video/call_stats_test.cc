#include "rqse/video/call_stats.h"

#include <vector>

#include "gtest/gtest.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_call_stats {

class RecordingRttObserver : public CallStatsObserver {
 public:
  void OnRttUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) override {
    updates.emplace_back(avg_rtt_ms, max_rtt_ms);
  }
  std::vector<std::pair<int64_t, int64_t>> updates;
};

TEST(CallStatsTest, SmoothsInSinglePrecisionAndExpiresReports) {
  rtc::ScopedSimulatedClock clock(10000);
  CallStats stats(clock.clock());
  RecordingRttObserver observer;
  stats.RegisterStatsObserver(&observer);
  stats.RegisterStatsObserver(&observer);  // kept once
  RtcpRttStats* rtt = stats.rtcp_rtt_stats();
  EXPECT_EQ(-1, rtt->LastProcessedRtt());

  clock.AdvanceMs(900);
  rtt->OnRttUpdate(80);
  clock.AdvanceMs(99);
  EXPECT_EQ(1, stats.TimeUntilNextProcess());
  stats.Process();  // not due yet
  EXPECT_TRUE(observer.updates.empty());
  clock.AdvanceMs(1);
  stats.Process();
  EXPECT_EQ(80, rtt->LastProcessedRtt());
  ASSERT_EQ(1u, observer.updates.size());
  EXPECT_EQ((std::pair<int64_t, int64_t>(80, 80)), observer.updates[0]);

  // One second later the 80 report (1100 ms old) still counts.
  clock.AdvanceMs(900);
  rtt->OnRttUpdate(180);
  clock.AdvanceMs(50);
  stats.Process();  // within the interval: nothing
  clock.AdvanceMs(50);
  stats.Process();
  EXPECT_EQ(95, rtt->LastProcessedRtt());  // 80*0.7 + 130*0.3
  ASSERT_EQ(2u, observer.updates.size());
  EXPECT_EQ((std::pair<int64_t, int64_t>(95, 180)), observer.updates[1]);

  // Then the 80 report has expired and 180 is alone: 95*0.7 + 180*0.3.
  clock.AdvanceMs(1000);
  stats.Process();
  EXPECT_EQ(120, rtt->LastProcessedRtt());
  EXPECT_EQ(3u, observer.updates.size());
  // Everything expired: -1 and no observer call.
  clock.AdvanceMs(1000);
  stats.Process();
  EXPECT_EQ(-1, rtt->LastProcessedRtt());
  EXPECT_EQ(3u, observer.updates.size());

  // A fresh report restarts the average from its own value.
  rtt->OnRttUpdate(300);
  clock.AdvanceMs(1000);
  stats.Process();
  EXPECT_EQ(300, rtt->LastProcessedRtt());

  stats.DeregisterStatsObserver(&observer);
  rtt->OnRttUpdate(300);
  clock.AdvanceMs(1000);
  stats.Process();
  EXPECT_EQ(4u, observer.updates.size());
}

TEST(CallStatsTest, AReportOneMillisecondPastItsLifeIsDropped) {
  for (int64_t age : {1500, 1501}) {
    SCOPED_TRACE(age);
    rtc::ScopedSimulatedClock clock(10000);
    CallStats stats(clock.clock());
    clock.AdvanceMs(600);  // the pass at 600 + age is due
    stats.rtcp_rtt_stats()->OnRttUpdate(50);
    clock.AdvanceMs(age);
    stats.Process();
    EXPECT_EQ(age <= 1500 ? 50 : -1,
              stats.rtcp_rtt_stats()->LastProcessedRtt());
  }
}

}  // namespace webrtc_qos::test_call_stats
