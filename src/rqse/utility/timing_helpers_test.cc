#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/utility/percentile_filter.h"
#include "rqse/utility/timestamp_extrapolator.h"
#include "rqse/utility/vcm_codec_timer.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace webrtc_qos {
namespace {

TEST(PercentileFilterTest, IndexIsTheTruncatedSinglePrecisionProduct) {
  PercentileFilter empty(0.95f);
  EXPECT_EQ(0, empty.GetPercentileValue());

  PercentileFilter p(0.95f);
  p.Insert(7);
  EXPECT_EQ(7, p.GetPercentileValue());
  EXPECT_TRUE(p.Erase(7));
  for (int64_t v = 20; v >= 1; --v)
    p.Insert(v);
  EXPECT_EQ(19, p.GetPercentileValue());  // (20 - 1) * 0.95 = 18.05

  PercentileFilter q(0.95f);
  for (int64_t v : {1, 5, 9})
    q.Insert(v);
  EXPECT_EQ(5, q.GetPercentileValue());  // position 1
  q.Insert(5);  // goes after the equal sample: position 2 is the new 5
  EXPECT_EQ(5, q.GetPercentileValue());
  EXPECT_TRUE(q.Erase(9));
  EXPECT_EQ(5, q.GetPercentileValue());
  EXPECT_FALSE(q.Erase(4));
  EXPECT_EQ(3u, q.size());
  EXPECT_TRUE(q.Erase(1));
  EXPECT_TRUE(q.Erase(5));
  EXPECT_TRUE(q.Erase(5));
  EXPECT_EQ(0, q.GetPercentileValue());
  EXPECT_FALSE(q.Erase(5));
}

// Against a sorted copy, over a seeded mix of inserts and erases with many
// duplicates, at percentiles whose float product sits on a boundary.
TEST(PercentileFilterTest, MatchesASortedCopy) {
  for (float pct : {0.0f, 0.05f, 0.5f, 0.9f, 0.95f, 1.0f}) {
    SCOPED_TRACE(pct);
    PercentileFilter f(pct);
    std::vector<int64_t> ref;  // kept sorted
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 1500; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const int64_t v = static_cast<int64_t>(x % 40);
      if (x % 3 == 0 && !ref.empty()) {
        auto it = std::lower_bound(ref.begin(), ref.end(), v);
        const bool present = it != ref.end() && *it == v;
        EXPECT_EQ(present, f.Erase(v));
        if (present)
          ref.erase(it);
      } else {
        f.Insert(v);
        ref.insert(std::upper_bound(ref.begin(), ref.end(), v), v);
      }
      const int64_t expected =
          ref.empty() ? 0
                      : ref[static_cast<size_t>(
                            static_cast<float>(ref.size() - 1) * pct)];
      ASSERT_EQ(expected, f.GetPercentileValue()) << "step " << i;
    }
  }
}

TEST(VCMCodecTimerTest, SkipsFiveDecodesAndKeepsTenSeconds) {
  VCMCodecTimer timer;
  for (int i = 0; i < 5; ++i)
    timer.AddTiming(100, 0);
  EXPECT_EQ(0, timer.RequiredDecodeTimeMs());
  timer.AddTiming(12, 0);
  EXPECT_EQ(12, timer.RequiredDecodeTimeMs());
  // At 10000 ms the sample of t = 0 is exactly 10 s old and stays:
  // {12, 20} answers position 0.
  timer.AddTiming(20, 10000);
  EXPECT_EQ(12, timer.RequiredDecodeTimeMs());
  // At 10001 ms it leaves: {1, 20} answers 1 (with it, {1, 12, 20} gives 12).
  timer.AddTiming(1, 10001);
  EXPECT_EQ(1, timer.RequiredDecodeTimeMs());
}

TEST(TimestampExtrapolatorTest, StartsAtMinusOneThenFollowsTheFirstUpdate) {
  TimestampExtrapolator ex(1000);
  EXPECT_EQ(-1, ex.ExtrapolateLocalTime(90000, 1000, 0));
  ex.Update(5000, 900000);
  // (900000 + 4545 - 900000) / 90 = 50.5 → 51.
  EXPECT_EQ(5051, ex.ExtrapolateLocalTime(904545, 5001, 0));
  EXPECT_EQ(5010, ex.ExtrapolateLocalTime(900900, 5002, 0));
}

TEST(TimestampExtrapolatorTest, SteadyStateFollowsTheClockRate) {
  TimestampExtrapolator ex(0);
  for (int i = 0; i < 100; ++i)
    ex.Update(1000 + i * 40, 3600u * i + 123456u);
  const auto s = ex.GetState();
  EXPECT_NEAR(90.0, s.w[0], 1e-6);
  EXPECT_EQ(2u, s.packet_count);
  EXPECT_EQ(1000 + 100 * 40,
            ex.ExtrapolateLocalTime(3600u * 100 + 123456u, 5000, 0));
}

TEST(TimestampExtrapolatorTest, GapOverTenSecondsResets) {
  TimestampExtrapolator ex(0);
  ex.Update(1000, 90000);
  ex.Update(1040, 93600);
  ex.Update(11040, 94000);  // exactly 10 s: no reset
  EXPECT_EQ(0, ex.GetState().start_ms);
  ex.Update(21041, 95000);
  EXPECT_EQ(21041, ex.GetState().start_ms);
  EXPECT_EQ(1u, ex.GetState().packet_count);
  EXPECT_EQ(21041 + 10, ex.ExtrapolateLocalTime(95900, 21041, 0));
}

TEST(TimestampExtrapolatorTest, WrapAddsTwoToTheThirtyTwo) {
  TimestampExtrapolator ex(0);
  ex.Update(1000, 4294967040u);
  ex.Update(1000, 256u);
  EXPECT_EQ(1, ex.GetState().wrap_arounds);
  ex.Update(1001, 4294967000u);  // and back down again
  EXPECT_EQ(0, ex.GetState().wrap_arounds);

  // Across the wrap the start-up rule spans the difference in whole ticks:
  // 4294967040 → 59 is 315 ticks (3.5 ms, rounds to 4); one tick less per
  // wrap would give 314 (3.49 ms, rounds to 3).
  TimestampExtrapolator one(0);
  one.Update(1000, 4294967040u);
  EXPECT_EQ(1004, one.ExtrapolateLocalTime(59u, 1000, 0));
}

TEST(TimestampExtrapolatorTest, LateTimestampFeedsDetectorsNotTheFilter) {
  TimestampExtrapolator ex(0);
  ex.Update(1000, 90000);
  ex.Update(1040, 93600);
  const auto before = ex.GetState();
  ex.Update(1080, 91800);  // older than the last accepted one
  const auto after = ex.GetState();
  EXPECT_EQ(before.w[0], after.w[0]);
  EXPECT_EQ(before.w[1], after.w[1]);
  EXPECT_EQ(before.p[1][1], after.p[1][1]);
}

// The fast-play value and the smoothing step move in milliseconds: a
// backlog of frames 40 ms apart (3600 ticks) plays 0.87 or 0.9 times as
// fast, never 90 times as far.
TEST(TimestampExtrapolatorTest, FastPlayStepsAreMilliseconds) {
  testing::ScopedRqseState state;
  gray_switches.enable_fix_gop_cache_fast_play_bug = true;
  TimestampExtrapolator ex(0);
  for (int i = 0; i < 20; ++i)
    ex.Update(1000 + i * 40, 3600u * i);
  int64_t last = ex.ExtrapolateLocalTime(3600u * 20, 1800, 10);
  EXPECT_EQ(1800, last);  // first fast-play result: the first call's time
  for (int i = 21; i < 30; ++i) {
    const int64_t r = ex.ExtrapolateLocalTime(3600u * i, 1810, 10);
    EXPECT_GE(r - last, 31) << i;
    EXPECT_LE(r - last, 36) << i;
    last = r;
  }
  // The backlog is gone: back to the filter, smoothed to at most 1.2 × 40 ms
  // a frame while it catches up.
  const int64_t r = ex.ExtrapolateLocalTime(3600u * 30, 1820, 2);
  EXPECT_GE(r - last, 36);
  EXPECT_LE(r - last, 48);
}

// A -1 answered before the first update is no result to continue from.
TEST(TimestampExtrapolatorTest, FastPlayStartsFromTheFirstCallNotMinusOne) {
  testing::ScopedRqseState state;
  gray_switches.enable_fix_gop_cache_fast_play_bug = true;
  TimestampExtrapolator ex(0);
  EXPECT_EQ(-1, ex.ExtrapolateLocalTime(0, 1000, 10));
  ex.Update(1000, 0);
  ex.Update(1040, 3600);
  EXPECT_EQ(1000, ex.ExtrapolateLocalTime(7200, 1080, 10));
  const int64_t next = ex.ExtrapolateLocalTime(10800, 1090, 10);
  EXPECT_GE(next, 1031);
  EXPECT_LE(next, 1036);
}

TEST(TimestampExtrapolatorTest, FastPlayNeedsItsSwitch) {
  testing::ScopedRqseState state;
  gray_switches.enable_fix_gop_cache_fast_play_bug = false;
  TimestampExtrapolator ex(0);
  for (int i = 0; i < 20; ++i)
    ex.Update(1000 + i * 40, 3600u * i);
  EXPECT_EQ(1800, ex.ExtrapolateLocalTime(3600u * 20, 1800, 10));
  EXPECT_EQ(1840, ex.ExtrapolateLocalTime(3600u * 21, 1801, 10));
}

uint64_t NextRandom(uint64_t& x) {
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  return x * 0x2545F4914F6CDD1Dull;
}

bool Close(double a, double b) {
  return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b));
}

// The filter against an independent numpy transliteration over 10^4 seeded
// series with jitter, delay spikes, late timestamps and wrap-arounds.
TEST(TimestampExtrapolatorTest, KalmanStepsMatchNumpyReference) {
  const std::string python = std::filesystem::exists("/usr/bin/python3")
                                 ? "/usr/bin/python3"
                                 : "python3";
  int code = -1;
  test::RunProgram({python, "-c", "import numpy"}, &code);
  TAVO_REQUIRE_PEERS(code == 0 ? "" : python + " with numpy is not installed");
  constexpr int kSeries = 10000;
  constexpr int kSteps = 60;
  const std::string script =
      std::string(TAVO_SOURCE_DIR) +
      "/src/rqse/utility/timestamp_extrapolator_reference.py";
  const std::string out = test::RunProgram(
      {python, script, std::to_string(kSeries), std::to_string(kSteps)}, &code);
  ASSERT_EQ(0, code) << out;
  std::istringstream lines(out);
  int mismatches = 0;
  int wrapped = 0;
  for (int s = 0; s < kSeries; ++s) {
    uint64_t x = (static_cast<uint64_t>(s) + 1) * 0x9E3779B97F4A7C15ull;
    uint64_t r = NextRandom(x);
    int64_t now = 1000 + s;
    int64_t ts_nominal = static_cast<int64_t>(r >> 32);
    if (s % 8 == 0)
      ts_nominal = (int64_t{1} << 32) - 90000 + ts_nominal % 1000;
    TimestampExtrapolator ex(now);
    for (int k = 0; k < kSteps; ++k) {
      r = NextRandom(x);
      int64_t dt = 20 + static_cast<int64_t>((r >> 33) % 30);
      if (((r >> 20) & 31) == 0)
        dt += 150;
      now += dt;
      const bool late = ((r >> 8) & 15) == 0 && k > 0;
      if (!late)
        ts_nominal += 3000 + static_cast<int64_t>((r >> 40) % 7) - 3;
      const uint32_t ts = static_cast<uint32_t>(
          (late ? ts_nominal - 1500 : ts_nominal) & 0xFFFFFFFF);
      ex.Update(now, ts);
    }
    double w0, w1, p00, p01, p10, p11;
    uint32_t count;
    int32_t wraps;
    ASSERT_TRUE(lines >> w0 >> w1 >> p00 >> p01 >> p10 >> p11 >> count >> wraps)
        << "series " << s;
    const auto st = ex.GetState();
    const bool ok = Close(st.w[0], w0) && Close(st.w[1], w1) &&
                    Close(st.p[0][0], p00) && Close(st.p[0][1], p01) &&
                    Close(st.p[1][0], p10) && Close(st.p[1][1], p11) &&
                    st.packet_count == count && st.wrap_arounds == wraps;
    if (!ok && ++mismatches <= 3) {
      ADD_FAILURE() << "series " << s << ": w0 " << st.w[0] << " vs " << w0
                    << ", w1 " << st.w[1] << " vs " << w1;
    }
    wrapped += wraps != 0;
  }
  EXPECT_EQ(0, mismatches);
  // The seeded series do cross the 32-bit boundary.
  EXPECT_GT(wrapped, 0);
}

}  // namespace
}  // namespace webrtc_qos
