/*
 * Drives the evaluator through timed probes on a simulated clock, then checks a threshold change
 * and the filter alone. Each table case gets a fresh clock and evaluator, while its probes share
 * one evaluator, so later verdicts depend on earlier samples.
 */
#include "rqse/call/calulate_network_is_ok_impl.h"

#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/call/windowed_filter.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_network_is_ok {

// One call of IsNetworkOK `at_ms` after the evaluator was made.
struct Probe {
  // Counted from the start of the case, not from the previous probe, so the values must not
  // decrease within a case.
  int64_t at_ms;
  int64_t rtt;
  float loss;
  int64_t bandwidth;
  bool ok;
};

struct EvaluatorCase {
  const char* name;
  int64_t rtt_threshold, loss_threshold, bandwidth_threshold;
  std::vector<Probe> probes;
};

TEST(CalulateNetWorkIsOKTest, DecidesOnTheWindowedExtremes) {
  // In the RTT case, 601 is still the best at 10000 because ageing needs strictly more than the
  // window; at 10001 the 100 moves up. In the loss case, 50 fills all three estimates at 0, and
  // only at 2501, past a quarter of 10000, do the second and third become 5.
  const EvaluatorCase kCases[] = {
      {"449 of 500 fails", 0, 10, 500, {{0, 0, 0, 449, false}}},
      {"450 of 500 passes", 0, 10, 500, {{0, 0, 0, 450, true}}},
      {"smallest of 3 s decides",
       0,
       10,
       500,
       {{0, 0, 0, 400, false},
        {1000, 0, 0, 900, false},
        {3001, 0, 0, 900, true}}},
      {"local_downlink: RTT 601 for 10 s",
       600,
       10,
       0,
       {{0, 601, 0, 0, false},
        {1000, 100, 0, 0, false},
        {5000, 100, 0, 0, false},
        {10000, 100, 0, 0, false},
        {10001, 100, 0, 0, true}}},
      {"loss spike held by the third estimate for 2500 ms",
       0,
       10,
       100,
       {{0, 0, 50, 0, false},
        {1000, 0, 5, 0, false},
        {2500, 0, 5, 0, false},
        {2501, 0, 5, 0, true}}},
      {"0 bandwidth untested, then reset by the next positive one",
       0,
       10,
       100,
       {{0, 0, 0, 50, false}, {100, 0, 0, 0, true}, {200, 0, 0, 200, true}}},
  };
  for (const EvaluatorCase& c : kCases) {
    SCOPED_TRACE(c.name);
    rtc::ScopedSimulatedClock clock(100000);
    // The constructor reads the time, so the simulated clock has to exist first.
    CalulateNetWorkIsOKImpl eval(c.name, c.rtt_threshold, c.loss_threshold,
                                 c.bandwidth_threshold);
    int64_t elapsed = 0;
    for (const Probe& p : c.probes) {
      SCOPED_TRACE(p.at_ms);
      clock.AdvanceMs(p.at_ms - elapsed);
      elapsed = p.at_ms;
      EXPECT_EQ(p.ok, eval.IsNetworkOK(p.rtt, p.loss, p.bandwidth));
    }
  }
}

TEST(CalulateNetWorkIsOKTest, SetChangesTheBandwidthThreshold) {
  rtc::ScopedSimulatedClock clock(100000);
  CalulateNetWorkIsOKImpl eval("remote_small", 0, 10, 100);
  tavo_test::ScopedLogCapture log;
  EXPECT_TRUE(eval.set(1000));
  EXPECT_TRUE(log.Contains("calc_net::set bw_th 1000 track_id remote_small"));
  // The floor is now 900, so 800 fails; under the original 100 it would have passed.
  EXPECT_FALSE(eval.IsNetworkOK(0, 0, 800));
  EXPECT_TRUE(log.Contains("IsNetworkOK: ret 0 max_bd 800"));
}

TEST(WindowedFilterTest, FloatMinimumAgesOut) {
  WindowedFilter<float, MinFilterOrder<float>> f(100, 0.0f, 0);
  f.Update(0.5f, 0);
  // 60 is past a quarter of the window, so 0.7 takes the second and third places and is ready when
  // 0.5 expires.
  f.Update(0.7f, 60);
  EXPECT_FLOAT_EQ(0.5f, f.GetBest());
  f.Update(0.9f, 101);  // 0.5 is older than the window: 0.7 is best now
  EXPECT_FLOAT_EQ(0.7f, f.GetBest());
  f.Update(0.1f, 102);  // better than the best: everything restarts
  EXPECT_FLOAT_EQ(0.1f, f.GetThirdBest());
}

}  // namespace webrtc_qos::test_network_is_ok
