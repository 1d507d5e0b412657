/*
 * Drives the bandwidth allocator through its C interface: demands go in with a total bitrate, one
 * pass runs, and the results read back are compared with hand-worked figures or with bounds. The
 * fixture supplies a simulated clock, scoped engine state and one allocator, while a global switch
 * selects the round-based or the classic algorithm. An allocator keeps its results and its logging
 * state between passes, so some tests depend on the order of their passes. Seeded random demands
 * check caps, floors and budget, and a two-thread test checks that a query gets a complete set of
 * results.
 */
#include "rqse/components/congestion_control/qos_bandwidth_allocator.h"

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_bw_alloc {

// Lets unique_ptr release the opaque handle through the C interface, so a failed ASSERT that
// leaves a test early still frees the allocator.
struct AllocatorDeleter {
  void operator()(QosBandwidthAllocator* a) const {
    qos_bandwidth_allocator_destroy(a);
  }
};
using AllocatorPtr = std::unique_ptr<QosBandwidthAllocator, AllocatorDeleter>;

// Builds an active demand. The sent counters stay 0, so the whole share counts as media until a
// test sets them, and `carried` differs per type so that swapped results show up.
qos_bw_alloc_stream Demand(int32_t type,
                           uint32_t max_bps,
                           uint32_t down_limit = 0) {
  qos_bw_alloc_stream d;
  d.type = type;
  d.stream_type = type;
  d.master_max_bps = max_bps;
  d.in_push_reason = 1;
  d.down_limit = down_limit;
  d.carried = 0x1000u + type;
  return d;
}

// Runs one pass and returns what the allocator then holds. An empty `d` would return the results
// of the pass before, or the presets, because a count of 0 changes nothing.
std::vector<qos_bw_alloc_result> RunPass(
    QosBandwidthAllocator* a,
    const std::vector<qos_bw_alloc_stream>& d,
    uint32_t total) {
  qos_bandwidth_allocator_run(a, d.data(), static_cast<int>(d.size()), total,
                              0.0f, 0);
  // Eight slots are more than the five presets or any demand list used here; get_all lowers
  // `count` to the number really copied.
  std::vector<qos_bw_alloc_result> out(8);
  int count = static_cast<int>(out.size());
  qos_bandwidth_allocator_get_all(a, out.data(), &count);
  out.resize(count);
  return out;
}

// Gives the inputs of the budget check for its failure message; the sent mix is not included.
std::string Describe(const std::vector<qos_bw_alloc_stream>& d,
                     uint32_t total) {
  std::string s = "total " + std::to_string(total);
  for (const qos_bw_alloc_stream& x : d) {
    s += " {type " + std::to_string(x.type) + " max " +
         std::to_string(x.master_max_bps) + " limit " +
         std::to_string(x.down_limit) + " push " +
         std::to_string(x.in_push_reason) + "}";
  }
  return s;
}

class BandwidthAllocatorTest : public ::testing::Test {
 protected:
  // Called after allocator_ exists, and in one test between two passes, so the tests count on the
  // switch being read at each pass and not at creation.
  void UseNew(bool on) { gray_switches.enable_new_bandwidth_allocator = on; }

  // Declaration order matters: the clock and the engine state are built before the allocator and
  // destroyed after it.
  rtc::ScopedSimulatedClock clock_{5000};
  testing::ScopedRqseState state_;
  AllocatorPtr allocator_{qos_bandwidth_allocator_create()};
};

TEST_F(BandwidthAllocatorTest, PresetsStandUntilTheFirstPassWithStreams) {
  qos_bw_alloc_result r;
  qos_bandwidth_allocator_get(allocator_.get(), &r, QOS_BW_ALLOC_LARGE);
  EXPECT_EQ(r.out_alloc_media, 250000u);
  // A pass without demands leaves them; an unknown type leaves the output.
  qos_bandwidth_allocator_run(allocator_.get(), nullptr, 0, 1000000, 0, 0);
  qos_bw_alloc_result untouched;
  untouched.out_alloc_media = 7;
  qos_bandwidth_allocator_get(allocator_.get(), &untouched, 9);
  EXPECT_EQ(untouched.out_alloc_media, 7u);
  // Smaller than the set of five presets, so this also checks that get_all stops at the caller's
  // count.
  std::vector<qos_bw_alloc_result> all(3);
  int count = 3;
  qos_bandwidth_allocator_get_all(allocator_.get(), all.data(), &count);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(all[0].out_alloc_media, 80000u);
  EXPECT_EQ(all[2].out_alloc_media, 100000u);
  // The count exceeds the vector's three slots; that works only because a null allocator copies
  // nothing and sets the count to 0.
  count = 5;
  qos_bandwidth_allocator_get_all(nullptr, all.data(), &count);
  EXPECT_EQ(count, 0);
  qos_bandwidth_allocator_destroy(nullptr);
}

// The new, round-based algorithm. Expected figures follow the rounds by hand
// (each increment is truncate(share x round budget + 1)).
TEST_F(BandwidthAllocatorTest, NewAlgorithmTable) {
  UseNew(true);
  struct Case {
    const char* name;
    uint32_t total;
    std::vector<qos_bw_alloc_stream> demands;
    std::vector<uint32_t> stream_bps;  // per demand
    std::vector<uint8_t> is_max;
  };
  // The maximum stays well above zero, so only the push reason can bring this stream's share to 0.
  qos_bw_alloc_stream idle = Demand(QOS_BW_ALLOC_SMALL, 300000);
  idle.in_push_reason = 0;
  // Audio is served first and video divides the rest, with a floor of 20000 for audio and 10000
  // for the video target. With a total of 5000, audio gets 20000, the video target becomes 10000,
  // and the increment's +1 makes it 10001. Video caps double when the target covers the sum of the
  // maxima: 1000000 covers 300000, giving 400000 and 200000. With 250000 they stay single, so the
  // small stream stops at 100000 and the large one gets the remaining 150000, plus 1.
  const Case kCases[] = {
      {"audio only, capped by its max",
       1000000,
       {Demand(QOS_BW_ALLOC_AUDIO, 64000)},
       {64000},
       {0}},
      {"audio only, capped by the total",
       50000,
       {Demand(QOS_BW_ALLOC_AUDIO, 64000)},
       {50000},
       {0}},
      {"audio only, floor",
       10000,
       {Demand(QOS_BW_ALLOC_AUDIO, 64000)},
       {20000},
       {0}},
      {"100k: audio 64000, video 36000 (+1)",
       100000,
       {Demand(QOS_BW_ALLOC_AUDIO, 64000), Demand(QOS_BW_ALLOC_LARGE, 500000)},
       {64000, 36001},
       {0, 0}},
      {"below the floors",
       5000,
       {Demand(QOS_BW_ALLOC_AUDIO, 64000), Demand(QOS_BW_ALLOC_LARGE, 500000)},
       {20000, 10001},
       {0, 0}},
      {"enough bandwidth: twice the max",
       1000000,
       {Demand(QOS_BW_ALLOC_LARGE, 200000), Demand(QOS_BW_ALLOC_SMALL, 100000)},
       {400000, 200000},
       {1, 1}},
      {"not enough: at most the max, the rest to the others",
       250000,
       {Demand(QOS_BW_ALLOC_LARGE, 200000), Demand(QOS_BW_ALLOC_SMALL, 100000)},
       {150001, 100000},
       {0, 1}},
      {"down_limit holds, the rest redistributes",
       250000,
       {Demand(QOS_BW_ALLOC_LARGE, 200000, 50000),
        Demand(QOS_BW_ALLOC_SMALL, 200000)},
       {50000, 200000},
       {1, 1}},
      {"down_limit above the cap: the lower cap holds",
       300000,
       {Demand(QOS_BW_ALLOC_LARGE, 100000, 150000),
        Demand(QOS_BW_ALLOC_SMALL, 300000)},
       {100000, 200001},
       {1, 0}},
      // Shares of a round are of the weight it started with: a stream held
      // at its down_limit leaves the rest to the next round, not the whole
      // round budget to the next stream (2100000 in all).
      {"down_limit mid-round: never more than the target",
       2000000,
       {Demand(QOS_BW_ALLOC_LARGE, 1000000, 100000),
        Demand(QOS_BW_ALLOC_SMALL, 1000000)},
       {100000, 1900001},
       {1, 0}},
      {"inactive streams stay zero",
       300000,
       {idle, Demand(QOS_BW_ALLOC_LARGE, 500000)},
       {0, 300001},
       {0, 0}},
      {"two zero-max demands end after the first round",
       500000,
       {Demand(QOS_BW_ALLOC_LARGE, 0), Demand(QOS_BW_ALLOC_SMALL, 0)},
       {0, 0},
       {0, 0}},
      // A remaining weight under 1000 gives a share of 0 (no division by
      // zero); the floor and the cap end the rounds.
      {"weight 1..999: share 0",
       100000,
       {Demand(QOS_BW_ALLOC_LARGE, 500), Demand(QOS_BW_ALLOC_SMALL, 400)},
       {10000, 10000},
       {1, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new allocator for each case keeps results and logging state of one case out of the next.
    AllocatorPtr a(qos_bandwidth_allocator_create());
    const auto res = RunPass(a.get(), c.demands, c.total);
    ASSERT_EQ(res.size(), c.demands.size());
    for (size_t i = 0; i < res.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(res[i].type, c.demands[i].type);
      EXPECT_EQ(res[i].carried, c.demands[i].carried);
      EXPECT_EQ(res[i].out_stream_bps, c.stream_bps[i]);
      EXPECT_EQ(res[i].is_max_bitrate, c.is_max[i]);
      if (c.demands[i].in_push_reason != 0) {
        // Nothing sent yet: all media.
        EXPECT_EQ(res[i].out_alloc_media, res[i].out_stream_bps);
        // The ratio is taken of the whole total, not of the video target, and may exceed 1 where a
        // floor does: 20000 of 5000 gives 4.0.
        EXPECT_DOUBLE_EQ(res[i].out_steam_ratio,
                         double(res[i].out_stream_bps) / c.total);
      }
    }
  }
}

TEST_F(BandwidthAllocatorTest, RedundancyShareIsAtMost55Percent) {
  UseNew(true);
  // Retransmissions count as redundancy: (60000 + 20000) / 100000 = 0.8, which is cut to 0.55 and
  // leaves 0.45 for media.
  qos_bw_alloc_stream v = Demand(QOS_BW_ALLOC_LARGE, 500000);
  v.in_sent_media = 20000;
  v.in_sent_red = 60000;
  v.in_sent_arq = 20000;  // 80 % redundancy
  auto res = RunPass(allocator_.get(), {v}, 100000);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].out_stream_bps, 100001u);
  EXPECT_DOUBLE_EQ(res[0].out_media_ratio, 0.45);
  // Both parts are truncated separately: 0.45 and 0.55 of 100001 give 45000 and 55000, one less
  // than the stream's share.
  EXPECT_EQ(res[0].out_alloc_media, 45000u);
  EXPECT_EQ(res[0].out_alloc_red, 55000u);
  // Sent retransmissions raise the redundancy ratio, but their part of the budget is given out as
  // `out_alloc_red`.
  EXPECT_EQ(res[0].out_alloc_arq, 0u);

  v.in_sent_red = 10000;  // 10000 + 20000 of 50000: 60 % -> 55 %
  v.in_sent_media = 20000;
  res = RunPass(allocator_.get(), {v}, 100000);
  EXPECT_DOUBLE_EQ(res[0].out_media_ratio, 0.45);
  v.in_sent_red = 0;
  v.in_sent_arq = 5000;  // 20 %
  res = RunPass(allocator_.get(), {v}, 100000);
  // 5000 of 25000 is 0.2, below the limit, so it is used as it is: 0.2 x 100001 truncates to
  // 20000.
  EXPECT_DOUBLE_EQ(res[0].out_media_ratio, 0.8);
  EXPECT_EQ(res[0].out_alloc_red, 20000u);
}

TEST_F(BandwidthAllocatorTest, ClassicScreenSurplusGoesToCamerasInOrder) {
  UseNew(false);
  // Weights 1/2, 1/4, 1/4 of a budget of 524288: shares are exact.
  qos_bw_alloc_stream screen = Demand(QOS_BW_ALLOC_SCREEN, 524288);
  // The sent mix is half redundancy, so the screen's 262144 splits evenly. Profile and sent
  // redundancy together are what the screen keeps before its surplus is passed on.
  screen.prfile_bps = 100000;
  screen.in_sent_media = 50000;
  screen.in_sent_red = 50000;
  qos_bw_alloc_stream audio = Demand(QOS_BW_ALLOC_AUDIO, 64000);
  audio.in_red_br = 0;
  std::vector<qos_bw_alloc_stream> d = {audio, screen,
                                        Demand(QOS_BW_ALLOC_LARGE, 262144),
                                        Demand(QOS_BW_ALLOC_SMALL, 262144)};
  auto res = RunPass(allocator_.get(), d, 524288);
  ASSERT_EQ(res.size(), 4u);
  EXPECT_EQ(res[0].out_alloc_media, 64000u);  // min(64000, 0.7 x total)
  EXPECT_EQ(res[0].out_stream_bps, 0u);       // the audio RED sum
  // Half of the full 524288: the classic algorithm does not take the audio's 64000 out of the
  // video budget first.
  EXPECT_EQ(res[1].out_stream_bps, 262144u);
  EXPECT_EQ(res[1].out_alloc_media, 131072u);
  EXPECT_EQ(res[1].out_alloc_red, 131072u);
  // Surplus 262144 - (50000 + 100000): all to the first camera with room.
  EXPECT_EQ(res[2].out_alloc_media, 131072u + 112144u);
  // The first camera had room for 262144 - 131072 = 131072, more than the surplus of 112144, so
  // nothing reaches this one.
  EXPECT_EQ(res[3].out_alloc_media, 131072u);
  EXPECT_EQ(res[2].is_max_bitrate, 0);

  // A surplus larger than the first camera's room reaches the next one.
  d[1].prfile_bps = 0;
  d[1].in_sent_red = 0;
  d[1].in_sent_media = 0;
  d[1].in_sent_arq = 100000;  // r = 1 -> 0.55
  res = RunPass(allocator_.get(), d, 524288);
  // Repeats the split in double arithmetic to get the same truncation: 117964 + 144179 = 262143,
  // one less than the share. The first camera takes 131072 of it and the second the remaining
  // 131071, ending at 262143.
  const uint32_t media = static_cast<uint32_t>((1 - 0.55) * 262144);
  const uint32_t red = static_cast<uint32_t>(0.55 * 262144);
  const uint32_t surplus = media + red;  // minus 0 sent red, 0 profile
  EXPECT_EQ(res[2].out_alloc_media, 262144u);
  EXPECT_EQ(res[3].out_alloc_media, 131072u + (surplus - 131072u));
}

// The blocks share one allocator and must run in this order, since each pass is compared with the
// zero pattern the one before left behind.
TEST_F(BandwidthAllocatorTest, SummaryOnlyWhenTheZeroPatternChanges) {
  UseNew(true);
  const std::vector<qos_bw_alloc_stream> d = {
      Demand(QOS_BW_ALLOC_AUDIO, 64000), Demand(QOS_BW_ALLOC_LARGE, 500000)};
  {
    // The capture lives for one block, so each check sees the lines of a single pass.
    tavo_test::ScopedLogCapture log;
    RunPass(allocator_.get(), d, 1000000);
    EXPECT_TRUE(
        log.Contains("<RQSE> bw_alloc: total_bps:1000000, "
                     "has_enough_bitrate 1"))
        << log.All();
    // Video gets 1000000 - 64000 + 1 = 936001, below its doubled cap of 1000000, hence a ratio of
    // 0.936.
    EXPECT_TRUE(log.Contains("out_steam_ratio:0.936"));
  }
  {
    tavo_test::ScopedLogCapture log;
    RunPass(allocator_.get(), d, 700000);  // other figures, same pattern
    EXPECT_FALSE(log.Contains("bw_alloc: total_bps:")) << log.All();
  }
  {
    // The video stream stops: its type goes to zero.
    std::vector<qos_bw_alloc_stream> stopped = d;
    stopped[1].in_push_reason = 0;
    tavo_test::ScopedLogCapture log;
    RunPass(allocator_.get(), stopped, 700000);
    EXPECT_TRUE(log.Contains("bw_alloc: total_bps:700000")) << log.All();
  }
  // `d` brings the video stream back after the stopped pass, so the zero pattern changes here as
  // well; the classic line carries figures per type.
  UseNew(false);
  {
    tavo_test::ScopedLogCapture log;
    RunPass(allocator_.get(), d, 1000000);
    EXPECT_TRUE(
        log.Contains("bw_alloc: total_bps:1000000, type:0, "
                     "down_limit:0, alloc_stream:64000"))
        << log.All();
  }
}

// Seeded random demands: whatever the mix, the rounds end, the caps and
// floors hold and the video sum stays within the target plus the floors.
TEST_F(BandwidthAllocatorTest, RandomDemandsKeepCapsFloorsAndBudget) {
  UseNew(true);
  // The fixed seed repeats the same demands from run to run, but only with the same standard
  // library, because the mapping done by uniform_int_distribution is left to the implementation.
  std::mt19937 rng(52);
  auto pick = [&](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  };
  for (int iter = 0; iter < 3000; ++iter) {
    std::vector<qos_bw_alloc_stream> d;
    if (pick(0, 3) != 0)
      d.push_back(Demand(QOS_BW_ALLOC_AUDIO, pick(0, 128000)));
    const int videos = pick(0, 4);
    for (int v = 0; v < videos; ++v) {
      // One stream in four gets a tiny maximum, which reaches the zero maxima and the weights
      // under 1000 that a wide range would hardly ever produce.
      const uint32_t max = pick(0, 3) == 0 ? pick(0, 2000) : pick(0, 3000000);
      // A third of the streams get a down_limit; it is drawn from 1 upwards because 0 means no
      // limit.
      qos_bw_alloc_stream s =
          Demand(1 + v, max, pick(0, 2) == 0 ? pick(1, 2000000) : 0);
      s.in_push_reason = pick(0, 5) != 0;
      s.in_sent_media = pick(0, 1000000);
      s.in_sent_red = pick(0, 1000000);
      d.push_back(s);
    }
    // A pass without demands would leave the previous iteration's results, and the size check
    // would compare the wrong pass.
    if (d.empty())
      continue;
    // Half of the totals are at most 100000, where the floors decide the outcome.
    const uint32_t total = pick(0, 1) ? pick(0, 100000) : pick(0, 20000000);
    const auto res = RunPass(allocator_.get(), d, total);
    ASSERT_EQ(res.size(), d.size());

    int active_video = 0;
    uint64_t max_sum = 0;
    uint32_t audio_total = 0;
    for (size_t i = 0; i < d.size(); ++i) {
      if (d[i].in_push_reason == 0)
        continue;
      if (d[i].type == QOS_BW_ALLOC_AUDIO) {
        audio_total = res[i].out_stream_bps;
        // The floor wins over the audio maximum too, which may be drawn as low as 0.
        EXPECT_GE(audio_total, 20000u);
      } else {
        ++active_video;
        max_sum += d[i].master_max_bps;
      }
    }
    // Signed 64-bit arithmetic is needed because the audio floor can exceed the total: 5000 -
    // 20000 must become 10000 and not wrap around.
    const int64_t target =
        active_video == 0
            ? 0
            : std::max<int64_t>(int64_t{total} - audio_total, 10000);
    // The doubling rule again: once the target covers all active maxima, each stream may go up to
    // twice its own.
    const uint64_t max_count = target >= int64_t(max_sum) ? 2 : 1;
    uint64_t video_sum = 0;
    for (size_t i = 0; i < d.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "iter " << iter << " demand " << i);
      const qos_bw_alloc_result& r = res[i];
      if (d[i].in_push_reason == 0) {
        EXPECT_EQ(r.out_stream_bps, 0u);
        EXPECT_EQ(r.out_alloc_media, 0u);
        continue;
      }
      if (d[i].type == QOS_BW_ALLOC_AUDIO)
        continue;
      video_sum += r.out_stream_bps;
      // Zero is valid for an active stream, for example when all maxima are 0; a share above zero
      // is lifted to the floor.
      EXPECT_TRUE(r.out_stream_bps == 0 || r.out_stream_bps >= 10000u);
      // The floor outranks the cap, so a stream with a maximum of 500 may still get 10000. The
      // same holds for down_limit below.
      const uint64_t cap =
          std::max<uint64_t>(uint64_t{d[i].master_max_bps} * max_count, 10000);
      EXPECT_LE(r.out_stream_bps, cap);
      if (d[i].down_limit != 0)
        EXPECT_LE(r.out_stream_bps, std::max(d[i].down_limit, 10000u));
      // The two parts are truncated separately, so their sum may fall just short of the stream's
      // share.
      EXPECT_LE(uint64_t{r.out_alloc_media} + r.out_alloc_red,
                r.out_stream_bps);
      EXPECT_GE(r.out_media_ratio, 0.45 - 1e-12);
    }
    // Each stream may exceed its part by the +1 of each round and the floor
    // (the floor never takes from what remains). A floored stream capped in
    // a later round hands back only what it was charged: handing back its
    // floor too would spend that floor a second time on the others.
    EXPECT_LE(video_sum, uint64_t(target) + active_video * (10000u + 8u))
        << Describe(d, total);
  }
}

// The pass and the queries come from different engine threads; a query
// sees the presets or a whole pass, never half of one (run under TSan too).
TEST_F(BandwidthAllocatorTest, QueriesNeverSeeAHalfBuiltPass) {
  UseNew(true);
  const std::vector<qos_bw_alloc_stream> d = {
      Demand(QOS_BW_ALLOC_AUDIO, 64000), Demand(QOS_BW_ALLOC_SMALL, 300000),
      Demand(QOS_BW_ALLOC_LARGE, 1200000)};
  std::atomic<bool> done{false};
  std::thread passes([&] {
    for (int i = 0; i < 300; ++i) {
      // The total changes from pass to pass, so consecutive passes yield different video figures
      // while audio stays at its maximum of 64000.
      qos_bandwidth_allocator_run(allocator_.get(), d.data(), 3,
                                  1000000 + 1000 * (i % 7), 0.0f, 0);
    }
    done = true;
  });
  int bad = 0;
  while (!done) {
    qos_bw_alloc_result out[8];
    int count = 8;
    qos_bandwidth_allocator_get_all(allocator_.get(), out, &count);
    if (count == 3) {
      // Three results must be one whole pass: types in demand order, audio at 64000 and a share
      // for the small stream.
      bad += out[0].type != 0 || out[1].type != 1 || out[2].type != 2 ||
             out[0].out_alloc_media != 64000 || out[1].out_stream_bps == 0;
    } else {
      // Five results are the presets, seen until the first pass is complete; any other count is a
      // torn state.
      bad += count != 5;
    }
  }
  // The thread must end before the fixture destroys the allocator it uses.
  passes.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace webrtc_qos::test_bw_alloc
