// The controller alone on the scripted bottleneck (open loop): a media
// source at the target rate padded up to the pacing rate, held by the
// window, with the receiver's feedback every 50 ms. The closed loop with
// pacer, router and real feedback is the send-side congestion controller's
// to test.
//
// A sender that sends only at the pacing rate is run too, for the limits:
// the controller paces below its estimate outside the probing phase
// (0.99 × 0.9 of it while the window is full) and its estimate follows the
// sent rate, so such a sender ends below the capacity (near the 200 kbit/s
// floor at 5 % loss).
//
// Each scenario's target, pacing and window series is kept as a golden trace
// in testdata/; TAVO_BBR_LINK_REGOLD=1 rewrites them (say why in the issue
// note). TAVO_BBR_LINK_SCALE=n stretches every scenario n times (soak).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "rqse/congestion_controller/bbr/network_controller.h"
#include "rqse/rqse_context.h"
#include "rqse/testing/feedback_link.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace {

using testing::FeedbackLink;
using Samples = std::vector<FeedbackLink::Sample>;

int64_t Scale() {
  const char* v = std::getenv("TAVO_BBR_LINK_SCALE");
  const int64_t s = v ? std::atoll(v) : 1;
  return s > 0 ? s : 1;
}

void ExpectWithinLimits(const Samples& samples) {
  ASSERT_FALSE(samples.empty());
  for (const auto& s : samples) {
    ASSERT_GE(s.pacing_bps, 50000 - s.budget_step_bps) << "at " << s.time_ms;
    ASSERT_LE(s.pacing_bps, 6000000 + s.budget_step_bps) << "at " << s.time_ms;
    ASSERT_GE(s.window_bytes, 200) << "at " << s.time_ms;
    ASSERT_LE(s.window_bytes, 1250000) << "at " << s.time_ms;
  }
}

double MeanTarget(const Samples& samples, int64_t from_ms, int64_t to_ms) {
  double sum = 0;
  int n = 0;
  for (const auto& s : samples) {
    if (s.time_ms >= from_ms && s.time_ms < to_ms) {
      sum += static_cast<double>(s.target_bps);
      ++n;
    }
  }
  return n ? sum / n : 0;
}

std::string Serialize(const Samples& samples, int64_t start_ms) {
  std::ostringstream os;
  for (const auto& s : samples) {
    os << s.time_ms - start_ms << " " << s.target_bps << " " << s.pacing_bps
       << " " << s.window_bytes << "\n";
  }
  return os.str();
}

// Compares with (or, on request, rewrites) the scenario's golden trace.
void CheckGolden(const std::string& name, const std::string& trace) {
  if (Scale() != 1)
    return;
  const std::string path = std::string(TAVO_SOURCE_DIR) +
                           "/src/rqse/congestion_controller/bbr/testdata/" +
                           name + ".txt";
  if (std::getenv("TAVO_BBR_LINK_REGOLD")) {
    std::ofstream(path) << trace;
    return;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream golden;
  golden << in.rdbuf();
  if (golden.str() == trace)
    return;
  std::istringstream a(golden.str()), b(trace);
  std::string la, lb;
  int line = 1;
  while (std::getline(a, la) && std::getline(b, lb) && la == lb)
    ++line;
  ADD_FAILURE() << name << " differs from its golden trace at line " << line
                << ": golden \"" << la << "\", now \"" << lb << "\"";
}

class BbrSimulatedLinkTest : public ::testing::Test {
 protected:
  BbrSimulatedLinkTest() : state_(&context_) {}

  std::unique_ptr<NetworkControllerInterface> NewController() {
    ControllerConfig config;
    config.engine_record = &context_;
    return BbrNetworkControllerFactory().Create(config);
  }

  rqse_context context_;
  webrtc_qos::testing::ScopedRqseState state_;
  rtc::ScopedSimulatedClock clock_{10000};
};

TEST_F(BbrSimulatedLinkTest, SteadyOneMegabit) {
  auto controller = NewController();
  FeedbackLink link(&clock_,
                    {.capacity_bps = 1000000, .queue_bytes = 12500, .seed = 7});
  const int64_t start = clock_.TimeMs();
  link.Run(controller.get(), 30000 * Scale());
  ExpectWithinLimits(link.samples());
  const double mean =
      MeanTarget(link.samples(), start + 15000, start + 30000 * Scale());
  RecordProperty("mean_target_bps_from_15s", std::to_string(mean));
  EXPECT_GE(mean, 750000);
  EXPECT_LE(mean, 1050000);
  CheckGolden("steady_1mbps", Serialize(link.samples(), start));
}

TEST_F(BbrSimulatedLinkTest, PacingOnlySenderStaysWithinLimits) {
  const struct {
    int64_t capacity_bps;
    double loss;
  } kCases[] = {{1000000, 0}, {2000000, 0}, {1000000, 0.05}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.capacity_bps);
    auto controller = NewController();
    FeedbackLink link(&clock_, {.capacity_bps = c.capacity_bps,
                                .loss = c.loss,
                                .seed = 5,
                                .pad_to_pacing_only = true});
    const int64_t start = clock_.TimeMs();
    link.Run(controller.get(), 20000 * Scale());
    ExpectWithinLimits(link.samples());
    RecordProperty("pacing_only_mean_target_bps_" +
                       std::to_string(c.capacity_bps) + "_" +
                       std::to_string(static_cast<int>(c.loss * 100)),
                   std::to_string(MeanTarget(link.samples(), start + 15000,
                                             start + 20000 * Scale())));
  }
}

TEST_F(BbrSimulatedLinkTest, StepFromTwoToOneMegabit) {
  auto controller = NewController();
  FeedbackLink link(
      &clock_, {.capacity_bps = 2000000, .queue_bytes = 25000, .seed = 11});
  const int64_t start = clock_.TimeMs();
  link.Run(controller.get(), 20000 * Scale());
  link.SetCapacity(1000000);
  const int64_t step = clock_.TimeMs();
  link.Run(controller.get(), 10000 * Scale());
  ExpectWithinLimits(link.samples());
  int64_t settled_ms = -1;
  for (const auto& s : link.samples()) {
    if (s.time_ms >= step && s.target_bps <= 1150000) {
      settled_ms = s.time_ms - step;
      break;
    }
  }
  RecordProperty("step_settle_ms", std::to_string(settled_ms));
  EXPECT_GE(settled_ms, 0);
  EXPECT_LE(settled_ms, 4000);
  CheckGolden("step_2_to_1mbps", Serialize(link.samples(), start));
}

TEST_F(BbrSimulatedLinkTest, FivePercentRandomLoss) {
  auto controller = NewController();
  FeedbackLink link(&clock_, {.capacity_bps = 1000000,
                              .queue_bytes = 12500,
                              .loss = 0.05,
                              .seed = 13});
  const int64_t start = clock_.TimeMs();
  link.Run(controller.get(), 20000 * Scale());
  ExpectWithinLimits(link.samples());
  EXPECT_GT(link.dropped_at_random(), 0);
  CheckGolden("loss_5pct_1mbps", Serialize(link.samples(), start));
}

// Every time read goes through the base clock: the same seeded trace gives
// the same updates, to the bit.
TEST_F(BbrSimulatedLinkTest, ReplayIsBitIdentical) {
  std::string first;
  for (int run = 0; run < 2; ++run) {
    rtc::ScopedSimulatedClock clock(50000);
    auto controller = NewController();
    FeedbackLink link(&clock,
                      {.capacity_bps = 1500000, .loss = 0.02, .seed = 99});
    link.Run(controller.get(), 8000);
    const std::string trace = Serialize(link.samples(), 50000);
    if (run == 0)
      first = trace;
    else
      EXPECT_EQ(first, trace);
  }
}

}  // namespace
}  // namespace webrtc_qos
