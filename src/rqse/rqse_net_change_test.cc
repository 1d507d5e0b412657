/*
 * Feeds rqse_check_net_change a steady run of estimates on a made-up clock and looks at the times
 * of the requests. The gray switches it sets are global, hence the ScopedRqseState.
 */
#include "rqse/rqse_net_change.h"

#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/testing/scoped_rqse_state.h"

namespace webrtc_qos::test_net_change {

// Estimates every 100 ms for `span_ms`; the times of the requests.
std::vector<int64_t> Requests(float loss, int64_t rtt, int64_t span_ms) {
  // Both times start at 0, so the first estimate at 100000 is past both gaps.
  NetChangeState state;
  std::vector<int64_t> at;
  for (int64_t t = 100000; t < 100000 + span_ms; t += 100) {
    const int mode = rqse_check_net_change(&state, loss, rtt, t, true);
    if (mode >= 0) {
      EXPECT_EQ(mode, 1);
      at.push_back(t);
    }
  }
  return at;
}

TEST(RqseNetChangeTest, AtMostOncePerTenSecondsAndNeverOnALongRtt) {
  testing::ScopedRqseState state;
  gray_switches.net_change_mode_param = 2;
  gray_switches.net_change_loss_threshold = 1;  // 0.7
  const std::vector<int64_t> at = Requests(0.75f, 200, 25000);
  ASSERT_GE(at.size(), 2u);
  // Estimates 100 ms apart pass the 300 ms gap every 400 ms, so after 100000 the next request is
  // at 110400: 110000 is exactly 10000 later and still refused.
  for (size_t i = 1; i < at.size(); ++i)
    EXPECT_GT(at[i] - at[i - 1], 10000);
  EXPECT_TRUE(Requests(0.75f, 1000, 25000).empty());
  EXPECT_TRUE(Requests(0.65f, 200, 25000).empty());
  EXPECT_EQ(Requests(0.65f, 999, 1000).size(), 0u);
  gray_switches.net_change_loss_threshold = 0;  // 0.6
  EXPECT_EQ(Requests(0.65f, 999, 1000).size(), 1u);

  // Off, or no callback to ask.
  gray_switches.net_change_mode_param = 0;
  EXPECT_TRUE(Requests(0.95f, 100, 25000).empty());
  gray_switches.net_change_mode_param = 3;
  NetChangeState s;
  tavo_test::ScopedLogCapture log;
  EXPECT_EQ(rqse_check_net_change(&s, 0.95f, 100, 100000, false), -1);
  EXPECT_TRUE(log.Contains("<RQSE> do_net_change callback is null"));
  // The refused call left last_change_ms alone, so 301 ms later only the check gap matters.
  EXPECT_EQ(rqse_check_net_change(&s, 0.95f, 100, 100301, true), 2);
}

}  // namespace webrtc_qos::test_net_change
