/*
 * Pins the numeric behaviour of three pacing helpers: a byte budget refilled by time, a prober
 * that spaces bursts of packets, and a detector of application-limited sending. The first tests
 * use hand-computed values at the edges of windows, thresholds and retry counts. After them come
 * small reference structs that repeat the arithmetic in plain form; the random tests feed one
 * seeded stream of operations to a reference and to the real class, and compare the two after
 * every operation. Time is passed in as plain integers, so no test waits on a clock. The budget
 * tests depend on the global BBR switch, which has to be set before the budget reads it.
 */
#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/rtc_base/random.h"
#include "base/system_wrappers/field_trial.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/pacing/alr_detector.h"
#include "rqse/pacing/bitrate_prober.h"
#include "rqse/pacing/interval_budget.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/log_recorder.h"

namespace webrtc_qos::test_pacing_helpers {

using ::webrtc_qos::testing::ScopedRqseState;

TEST(IntervalBudgetTest, CapFollowsTheModeAtEachCall) {
  ScopedRqseState state;
  struct Case {
    int32_t bbr;
    int32_t kbps;
    // The cap is a time window at the target rate: 100 ms in BBR mode and 500 ms otherwise. At
    // 1000 kbit/s that gives 1000 * 100 / 8 = 12500 bytes, or 62500 with the longer window.
    int32_t cap;
  };
  const Case kCases[] = {
      {1, 1000, 12500}, {0, 1000, 62500}, {1, 30000, 375000}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bbr);
    gray_switches.enable_bbr = c.bbr;
    IntervalBudget budget(c.kbps);
    EXPECT_EQ(c.cap, budget.max_bytes());
    budget.IncreaseBudget(5);
    // Since kbit/s times ms gives bits, dividing by 8 gives bytes: 1000 * 5 / 8 = 625. All the
    // refills stay far below the cap, so no clamping hides an error here.
    EXPECT_EQ(c.kbps * 5 / 8, budget.bytes_remaining());
  }
  // The window is read when the rate is set, not when the budget is made.
  gray_switches.enable_bbr = 1;
  IntervalBudget budget(1000);
  gray_switches.enable_bbr = 0;
  budget.set_target_rate_kbps(1000);
  EXPECT_EQ(62500, budget.max_bytes());
}

TEST(IntervalBudgetTest, RateDropScalesTheBalanceAndARiseOnlyClamps) {
  ScopedRqseState state;
  gray_switches.enable_bbr = 1;
  IntervalBudget budget(2000);
  budget.IncreaseBudget(40);          // 10000 bytes
  budget.set_target_rate_kbps(1000);  // cap 12500, 10000 kept, scaled by 1/2
  EXPECT_EQ(5000, budget.balance());
  budget.IncreaseBudget(40);
  EXPECT_EQ(10000, budget.balance());
  // The order of the two steps shows in the result: clamping 10000 to 6250 and halving gives 3125,
  // while halving first would give 5000, which already fits the cap.
  budget.set_target_rate_kbps(500);  // clamp to 6250, then scale by 1/2
  EXPECT_EQ(6250, budget.max_bytes());
  EXPECT_EQ(3125, budget.balance());
  budget.set_target_rate_kbps(2000);  // a rise keeps the balance
  EXPECT_EQ(3125, budget.balance());
  // A debt shrinks the same way; single precision: 1 - 1/3 of -3000.
  budget.UseBudget(6125);
  EXPECT_EQ(-3000, budget.balance());
  budget.set_target_rate_kbps(1333);
  // The expected value repeats the float expression and its cast, because 0.6665 * -3000 lies at
  // about -1999.5 and the cast cuts toward zero. An integer formula could differ by one byte.
  EXPECT_EQ(static_cast<int32_t>((1.0f - 667.0f / 2000.0f) * -3000.0f),
            budget.balance());
  // Outside BBR mode a drop only clamps.
  gray_switches.enable_bbr = 0;
  IntervalBudget plain(1000);
  plain.IncreaseBudget(80);
  plain.set_target_rate_kbps(500);
  // The new cap is 500 * 500 / 8 = 31250, so the 10000 bytes saved up at the old rate fit and stay
  // whole.
  EXPECT_EQ(10000, plain.balance());
}

TEST(IntervalBudgetTest, DebtIsBoundedAndReadsAsZero) {
  ScopedRqseState state;
  gray_switches.enable_bbr = 1;
  IntervalBudget budget(1000);
  budget.UseBudget(100000);
  EXPECT_EQ(-12500, budget.balance());
  EXPECT_EQ(0, budget.bytes_remaining());
  budget.UseBudget(~uint64_t{0});  // no wrap from a huge size
  EXPECT_EQ(-12500, budget.balance());
  // The refill first pays off the debt of 12500, which leaves 112500, still far above the cap.
  budget.IncreaseBudget(1000);  // 125000, capped
  EXPECT_EQ(12500, budget.bytes_remaining());
}

TEST(BitrateProberTest, ClusterActivatesOnItsTwoMsSizeAndPacesItsProbes) {
  BitrateProber prober;
  test::LogRecorder log(rtc::LS_INFO);
  // The two minimums in the log follow from the bitrate: 15 ms at 1 Mbit/s is 1875 bytes, and a
  // cluster needs at least 5 probes.
  prober.CreateCluster(1000000, 1000);
  EXPECT_EQ(1, log.Count("Probe cluster (bitrate:min bytes:min packets): "
                         "(1000000:1875:5)"));
  EXPECT_FALSE(prober.IsActive());
  prober.OnPacketQueued(199);
  EXPECT_FALSE(prober.IsActive());
  // The threshold is the smaller of 2 ms of data and 200 bytes, so a packet of 199 bytes leaves
  // the prober inactive and one of 200 starts it.
  prober.OnPacketQueued(200);  // min(250, 200)
  ASSERT_TRUE(prober.IsActive());
  EXPECT_EQ(250, prober.MinProbeBytes());
  // Before the first probe there is no schedule yet, so the answer is 0 whatever the time.
  EXPECT_EQ(0, prober.MsUntilNextProbe(1000));
  prober.OnProbeSent(1000, 1200);
  // 1200 * 8000 / 1000000 is 9.6 ms, and adding half the bitrate before the division rounds it to
  // 10.
  EXPECT_EQ(10, prober.MsUntilNextProbe(1000));  // 1200 bytes at 1 Mbit/s
  for (int i = 1; i < 5; ++i)
    prober.OnProbeSent(1000 + 10 * i, 200);
  // 2000 bytes and 5 probes: the cluster is done.
  EXPECT_TRUE(prober.clusters().empty());
  EXPECT_EQ(BitrateProber::ProbingState::kSuspended, prober.state());
  EXPECT_EQ(-1, prober.MsUntilNextProbe(1100));
  // A new cluster wakes a suspended prober to inactive.
  prober.CreateCluster(500000, 1100);
  EXPECT_EQ(BitrateProber::ProbingState::kInactive, prober.state());
  // Ids count up from 0 over the life of the prober and are not reused, so the second cluster has
  // id 1 although the first is gone.
  EXPECT_EQ(1, prober.clusters().front().pace_info.cluster_id);
}

TEST(BitrateProberTest, LateProbesRetryThreeTimesThenDrop) {
  BitrateProber prober;
  prober.CreateCluster(1000000, 0);
  prober.OnPacketQueued(1200);
  prober.OnProbeSent(0, 1200);                // next at 10
  EXPECT_EQ(0, prober.MsUntilNextProbe(13));  // 3 ms late still answers 0
  for (int retry = 1; retry <= 3; ++retry) {
    SCOPED_TRACE(retry);
    // Now the probe is about a second late, beyond the 3 ms allowance. The cluster is made again
    // with the current time and a higher retry count, and the prober falls back to inactive.
    EXPECT_EQ(-1, prober.MsUntilNextProbe(1000 * retry + 14));
    ASSERT_EQ(1u, prober.clusters().size());
    EXPECT_EQ(retry, prober.clusters().front().retry_count);
    EXPECT_EQ(1000 * retry + 14, prober.clusters().front().created_ms);
    EXPECT_EQ(BitrateProber::ProbingState::kInactive, prober.state());
    // After a retry a large enough packet has to arrive again before probing resumes. The probe
    // sent below sets a new deadline 10 ms later, which the next round misses.
    prober.OnPacketQueued(1200);
    prober.OnProbeSent(1000 * retry + 20, 1200);
  }
  // The cluster has used its three retries, so a fourth miss removes it instead of making it
  // again.
  EXPECT_EQ(-1, prober.MsUntilNextProbe(5000));
  EXPECT_TRUE(prober.clusters().empty());
}

TEST(BitrateProberTest, OldClustersGoOnlyWhenANewOneIsMade) {
  BitrateProber prober;
  prober.CreateCluster(1000000, 0);
  prober.OnPacketQueued(1200);
  // No probe has been sent, so there is no deadline to miss: even at 9000 the answer is 0 and the
  // cluster stays, long past the 5000 ms age limit.
  EXPECT_EQ(0, prober.MsUntilNextProbe(9000));
  EXPECT_EQ(1u, prober.clusters().size());
  prober.CreateCluster(2000000, 5000);  // exactly 5000 old: kept
  EXPECT_EQ(2u, prober.clusters().size());
  // The first cluster is now 5001 ms old and is removed, the second is 1 ms old and stays, and
  // with the new one the count is again 2.
  prober.CreateCluster(3000000, 5001);
  ASSERT_EQ(2u, prober.clusters().size());
  EXPECT_EQ(2000000, prober.clusters().front().pace_info.send_bitrate_bps);
}

TEST(BitrateProberTest, NonPositiveBitratesAreRefused) {
  BitrateProber prober;
  test::LogRecorder log(rtc::LS_WARNING);
  prober.CreateCluster(0, 0);
  prober.CreateCluster(-5, 0);
  EXPECT_TRUE(prober.clusters().empty());
  EXPECT_EQ(2, log.Count("Probe cluster refused"));
  // With no cluster waiting, even a large packet must not activate the prober.
  prober.OnPacketQueued(5000);
  EXPECT_FALSE(prober.IsActive());
}

TEST(AlrDetectorTest, UsageOpensAndClosesTheRegion) {
  AlrDetector alr;
  alr.SetEstimate(1000000);
  // Each case: a steady rate for 1 s, then whether an ALR is open.
  struct Case {
    int kbps;
    bool open;
  };
  // 710 kbit/s in whole bytes per 10 ms reads as 709.6: 720 stands for it.
  const Case kCases[] = {
      {590, true}, {650, true}, {720, false}, {650, false}, {590, true}};
  int64_t now = 0;
  // The cases run in order on one detector, because 650 has to give two answers. Between 60 and 70
  // percent the earlier decision stands, so it is open after 590 and closed after 720.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kbps);
    // One second is twice the 500 ms rate window, so by the end nothing from the previous case is
    // left in the average.
    for (int i = 0; i < 100; ++i) {
      now += 10;
      alr.OnSent(c.kbps * 10 / 8, now);
    }
    EXPECT_EQ(c.open, alr.AlrStartTimeMs().has_value());
  }
}

TEST(AlrDetectorTest, NoEstimateNoDecisionAndHighRatesDoNotOverflow) {
  AlrDetector alr;
  for (int64_t now = 10; now <= 1000; now += 10)
    alr.OnSent(10, now);
  EXPECT_FALSE(alr.AlrStartTimeMs());  // estimate 0: no division, no ALR
  // 30 Mbit/s against 40 Mbit/s: 75 %, no ALR; a 32-bit product would wrap.
  alr.SetEstimate(40000000);
  // The loop outlasts the 500 ms window, so the light traffic from before has left the average by
  // the time of the check. 37500 bytes every 10 ms are 30 Mbit/s, and 30000000 * 100 does not fit
  // in a signed 32-bit integer.
  for (int64_t now = 1010; now <= 2000; now += 10)
    alr.OnSent(37500, now);
  EXPECT_FALSE(alr.AlrStartTimeMs());
  alr.SetEstimate(60000000);  // 50 %
  alr.OnSent(37500, 2010);
  EXPECT_TRUE(alr.AlrStartTimeMs());
  // A send rate past 2^32 bit/s saturates instead of overflowing.
  alr.OnSent(uint64_t{1} << 33, 2020);
  EXPECT_FALSE(alr.AlrStartTimeMs());
}

// The percents come from the third and fourth numbers of the trial string, with or without a
// suffix. If one of the numbers is absent, both defaults, 60 and 70, apply.
TEST(AlrDetectorTest, ScreenshareTrialSetsThePercents) {
  struct Case {
    const char* trials;
    int32_t start;
    int32_t end;
  };
  const Case kCases[] = {
      {"WebRTC-ProbingScreenshareBwe/2.5-2000-50-80_Dogfood/", 50, 80},
      {"WebRTC-ProbingScreenshareBwe/2.5-2000-50-80/", 50, 80},
      {"WebRTC-ProbingScreenshareBwe/2.5-2000-50_Dogfood/", 60, 70},
      {"", 60, 70},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.trials);
    webrtc::field_trial::InitFieldTrialsFromString(c.trials);
    AlrDetector alr;
    // The trials are cleared before the percents are read, so the expected values can only have
    // been taken in the constructor. It also keeps one case from leaking into the next.
    webrtc::field_trial::InitFieldTrialsFromString(nullptr);
    EXPECT_EQ(c.start, alr.alr_start_usage_percent());
    EXPECT_EQ(c.end, alr.alr_end_usage_percent());
  }
}

// Reference models written from the description, driven with the same
// seeded operation streams as the classes.
struct RefBudget {
  int32_t rate = 0, cap = 0, balance = 0, last = 0;
  // Clamps to the new cap first and scales second, and scales only on a drop in BBR mode. With f =
  // 1 - (last - r) / last, a fall from 2000 to 1000 halves credit and debt alike.
  void SetRate(int32_t r, bool bbr) {
    rate = r;
    cap = static_cast<int32_t>(int64_t{r} * (bbr ? 100 : 500) / 8);
    balance = std::min(std::max(balance, -cap), cap);
    if (bbr && last != 0 && r < last) {
      float f = 1.0f - static_cast<float>(last - r) / static_cast<float>(last);
      balance = static_cast<int32_t>(f * static_cast<float>(balance));
    }
    last = r;
  }
  // Only the upper bound needs checking, since the elapsed time is not negative. The sum is taken
  // in 64 bits, and the minimum brings it back into the 32-bit range before the cast.
  void Increase(int64_t ms) {
    balance = static_cast<int32_t>(
        std::min<int64_t>(balance + int64_t{rate} * ms / 8, cap));
  }
  // Widening the balance to 64 bits keeps the subtraction signed; with the unsigned byte count in
  // 32 bits, a debt would turn into a huge positive number.
  void Use(uint32_t bytes) {
    balance = static_cast<int32_t>(
        std::max<int64_t>(int64_t{balance} - bytes, -int64_t{cap}));
  }
};

TEST(IntervalBudgetTest, MatchesTheReferenceOnRandomStreams) {
  ScopedRqseState state;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    webrtc::Random rng(seed);
    // Odd seeds run in BBR mode and even ones outside it. The switch is set before the budget is
    // built because the constructor already uses it for the cap.
    gray_switches.enable_bbr = static_cast<int32_t>(seed % 2);
    const bool bbr = seed % 2;
    RefBudget ref;
    ref.SetRate(300, bbr);
    IntervalBudget budget(300);
    for (int op = 0; op < 2000; ++op) {
      switch (rng.Rand(0, 2)) {
        case 0: {
          const int32_t r = static_cast<int32_t>(rng.Rand(1, 20000));
          ref.SetRate(r, bbr);
          budget.set_target_rate_kbps(r);
          break;
        }
        case 1: {
          const int64_t ms = rng.Rand(0, 200);
          ref.Increase(ms);
          budget.IncreaseBudget(ms);
          break;
        }
        default: {
          const uint32_t b = rng.Rand(0, 5000);
          ref.Use(b);
          budget.UseBudget(b);
        }
      }
      // Comparing after each operation stops the test at the first difference, before later clamps
      // can hide it.
      ASSERT_EQ(ref.balance, budget.balance()) << "seed " << seed;
      ASSERT_EQ(ref.cap, budget.max_bytes());
    }
  }
}

// Models the prober as a queue of clusters plus one state and one deadline. Only the front cluster
// sends; Queued starts it, Sent moves its deadline, and Until returns the wait or, when a probe is
// too late, rebuilds the queue.
struct RefProber {
  struct C {
    int32_t bps, id, probes = 0, bytes = 0;
    int64_t created, started = -1;
    int32_t retry = 0;
  };
  int state = 0;  // 0 inactive, 1 active, 2 suspended
  std::deque<C> q;
  // A negative value means that no probe has been sent since activation, and the next one is due
  // at once.
  int64_t next = -1;
  int32_t next_id = 0;
  // A refused bitrate returns before anything changes, so it neither uses up an id nor removes old
  // clusters.
  void Create(int32_t bps, int64_t now) {
    if (bps <= 0)
      return;
    while (!q.empty() && now - q.front().created > 5000)
      q.pop_front();
    q.push_back(C{bps, next_id++, 0, 0, now});
    // An active prober keeps going when a cluster is added; a suspended one returns to inactive
    // and waits for a packet.
    if (state != 1)
      state = 0;
  }
  void Queued(uint64_t bytes) {
    // bps / 4000 is 2 ms of data in bytes: 500000 gives 125, while 1000000 gives 250 and is held
    // to 200.
    if (state == 0 && !q.empty() &&
        bytes >= static_cast<uint64_t>(std::min(q.front().bps / 4000, 200))) {
      next = -1;
      state = 1;
    }
  }
  int32_t Until(int64_t now) {
    if (state != 1 || q.empty())
      return -1;
    if (next < 0)
      return 0;
    int32_t d = static_cast<int32_t>(next - now);
    if (d >= -3)
      return std::max(d, 0);
    // The queue is emptied before the loop because Create appends to it. Walking the live queue
    // would meet the new clusters too.
    std::deque<C> old;
    old.swap(q);
    for (const C& c : old) {
      if (c.retry > 2)
        continue;
      // The new cluster gets a fresh id, zeroed counts and the current time; only the bitrate and
      // the retry count carry over. Create cannot refuse it, since the bitrate was positive when
      // first accepted, so back() below is valid.
      Create(c.bps, now);
      q.back().retry = c.retry + 1;
    }
    state = 0;
    return -1;
  }
  void Sent(int64_t now, uint64_t bytes) {
    if (q.empty())
      return;
    C& c = q.front();
    if (c.probes == 0)
      c.started = now;
    c.bytes += static_cast<int32_t>(bytes);
    c.probes += 1;
    // The deadline is computed from the cluster's start and its total bytes, so rounding does not
    // add up from probe to probe. It also outlives the cluster: the first probe of the next one
    // waits for it.
    next = c.started + (int64_t{c.bytes} * 8000 + c.bps / 2) / c.bps;
    // Both minimums must be met: 15 ms of data and 5 probes. Five small packets, or one large one,
    // do not finish a cluster.
    if (c.bytes >= static_cast<int32_t>(int64_t{c.bps} * 15 / 8000) &&
        c.probes >= 5)
      q.pop_front();
    if (q.empty())
      state = 2;
  }
};

TEST(BitrateProberTest, MatchesTheReferenceOnRandomStreams) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    webrtc::Random rng(seed);
    RefProber ref;
    BitrateProber prober;
    int64_t now = 0;
    for (int op = 0; op < 2000; ++op) {
      now += rng.Rand(0, 8);
      switch (rng.Rand(0, 3)) {
        case 0: {
          // The range starts at -1000, so refused bitrates occur in the stream as well.
          const int32_t bps = static_cast<int32_t>(rng.Rand(0, 8000000)) - 1000;
          ref.Create(bps, now);
          prober.CreateCluster(bps, now);
          break;
        }
        case 1: {
          const uint32_t b = rng.Rand(0, 1500);
          ref.Queued(b);
          prober.OnPacketQueued(b);
          break;
        }
        case 2:
          // Until may rebuild the queue, so it belongs to the operations and not only to the
          // checks; both sides have to be asked at the same points.
          ASSERT_EQ(ref.Until(now), prober.MsUntilNextProbe(now));
          break;
        default:
          // The reference does not check its state in Sent, so the guard is here. Asking only the
          // real prober is enough, as the two states were compared after the previous operation.
          if (prober.IsActive()) {
            const uint32_t b = rng.Rand(1, 1500);
            ref.Sent(now, b);
            prober.OnProbeSent(now, b);
          }
      }
      ASSERT_EQ(ref.state == 1, prober.IsActive()) << "seed " << seed;
      ASSERT_EQ(ref.q.size(), prober.clusters().size());
      if (!ref.q.empty()) {
        ASSERT_EQ(ref.q.front().id,
                  prober.clusters().front().pace_info.cluster_id);
        ASSERT_EQ(ref.q.front().retry, prober.clusters().front().retry_count);
      }
    }
  }
}

// The detector's send rate as the rate statistics describe it (a 500 ms
// window of per-millisecond sums, the rate in single precision), the usage
// in 64 bits and no decision without an estimate.
struct RefAlr {
  static constexpr int64_t kWindowMs = 500;
  int32_t estimate = 0;
  // Holds one entry per accepted send, even for zero bytes or a repeated time, so its size is the
  // number of sends in the window.
  std::deque<std::pair<int64_t, uint64_t>> samples;
  uint64_t sum = 0;
  bool initialised = false;
  int64_t oldest = 0;
  std::optional<int64_t> start;

  void Erase(int64_t now) {
    if (!initialised)
      return;
    // The window includes the current millisecond: at 1000 it reaches from 501 to 1000, which is
    // 500 ms.
    const int64_t new_oldest = now - kWindowMs + 1;
    // The left edge only moves forward. Until the window has filled, it stays at the first send,
    // so the active span grows from 1 to 500 ms.
    if (new_oldest <= oldest)
      return;
    while (!samples.empty() && samples.front().first < new_oldest) {
      sum -= samples.front().second;
      samples.pop_front();
    }
    oldest = new_oldest;
  }
  void OnSent(uint64_t bytes, int64_t now) {
    if (!initialised || now >= oldest) {
      Erase(now);
      if (!initialised) {
        initialised = true;
        oldest = now;
      }
      samples.emplace_back(now, bytes);
      sum += bytes;
    }
    Erase(now);
    const int64_t active = now - oldest + 1;
    // A span of one millisecond, or a single send in a window not yet full, gives no usable rate.
    // The earlier decision then stands.
    if (samples.empty() || active <= 1 ||
        (samples.size() <= 1 && active < kWindowMs)) {
      return;
    }
    const float scale = 8000.0f / static_cast<float>(active);
    const float r = static_cast<float>(sum) * scale + 0.5f;
    // Casting a float outside the range of the target type is undefined in C++, so the limit is
    // tested before the cast.
    const uint32_t rate = r >= 4294967295.0f
                              ? std::numeric_limits<uint32_t>::max()
                              : static_cast<uint32_t>(r);
    if (estimate <= 0)
      return;
    const int64_t usage = int64_t{rate} * 100 / estimate;
    // The gap between 60 and 70 percent prevents flapping, and start keeps the time of opening for
    // as long as the region stays open.
    if (usage < 60 && !start)
      start = now;
    else if (usage > 70 && start)
      start.reset();
  }
};

TEST(AlrDetectorTest, MatchesTheReferenceOnRandomStreams) {
  int changes = 0;  // the streams must cross both thresholds often
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    webrtc::Random rng(seed);
    RefAlr ref;
    AlrDetector alr;
    int64_t now = 0;
    for (int op = 0; op < 3000; ++op) {
      // Passes 0 to 12 ms apart (several at one time too), now and then
      // a long idle gap that empties the window.
      now += rng.Rand(0, 40) == 0 ? rng.Rand(400, 900) : rng.Rand(0, 12);
      if (rng.Rand(0, 30) == 0) {
        // Estimates around the sent rate, and 0 and negative ones.
        const int32_t bps = static_cast<int32_t>(rng.Rand(0, 3000000)) - 100000;
        ref.estimate = bps;
        alr.SetEstimate(bps);
      }
      const uint64_t bytes = rng.Rand(0, 3) == 0 ? 0 : rng.Rand(1, 3000);
      const bool was_open = ref.start.has_value();
      ref.OnSent(bytes, now);
      alr.OnSent(bytes, now);
      changes += was_open != ref.start.has_value();
      // Compares the optional values themselves, so the start time must agree as well as whether a
      // region is open.
      ASSERT_EQ(ref.start, alr.AlrStartTimeMs())
          << "seed " << seed << " op " << op;
    }
  }
  // Guards against a stream that rarely opens or closes a region, where the two sides would agree
  // without testing much.
  EXPECT_LT(500, changes);
}

}  // namespace webrtc_qos::test_pacing_helpers
