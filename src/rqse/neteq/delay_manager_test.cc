#include "rqse/neteq/delay_manager.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/neteq/delay_peak_detector.h"
#include "rqse/neteq/tick_timer.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::delay_manager_test {

constexpr int kFs = 48000;
constexpr int kSamplesPer20Ms = 960;

int64_t HistogramSum(const DelayManager& dm) {
  const auto& h = dm.ArrivalHistogram();
  return std::accumulate(h.begin(), h.end(), int64_t{0});
}

class DelayManagerTest : public ::testing::Test {
 protected:
  void Make(size_t capacity = 200) {
    detector_ = std::make_unique<DelayPeakDetector>(&timer_);
    dm_ = std::make_unique<DelayManager>(capacity, detector_.get(), &timer_);
    dm_->SetPacketAudioLength(20);
  }
  void Advance(int ms) {
    clock_.AdvanceMs(ms);
    timer_.Increment(ms / 10);
  }
  // `n` packets of `packet_ms`, each arriving exactly on time.
  void OnTime(int n, int packet_ms = 20) {
    for (int i = 0; i < n; ++i) {
      Advance(packet_ms);
      Arrive(packet_ms);
    }
  }
  void Arrive(int packet_ms = 20, int seq_step = 1) {
    seq_ = static_cast<uint16_t>(seq_ + seq_step);
    ts_ += static_cast<uint32_t>(seq_step * packet_ms * kFs / 1000);
    ASSERT_EQ(0, dm_->OnPacketArrival(seq_, ts_, kFs));
  }

  testing::ScopedRqseState state_;
  rtc::ScopedSimulatedClock clock_{100000};
  TickTimer timer_;
  std::unique_ptr<DelayPeakDetector> detector_;
  std::unique_ptr<DelayManager> dm_;
  uint16_t seq_ = 65000;  // crosses the wrap
  uint32_t ts_ = 0xFFFF0000u;
};

TEST_F(DelayManagerTest, OnTimePacketsSettleOnOneBucketYetKeepThreePackets) {
  Make();
  EXPECT_EQ(int64_t{1} << 30, HistogramSum(*dm_));
  Arrive();
  OnTime(4000);  // 80 s: the forgetting factor has long converged
  const auto& h = dm_->ArrivalHistogram();
  EXPECT_EQ(1, std::max_element(h.begin(), h.end()) - h.begin());
  EXPECT_EQ(1, dm_->BaseTargetLevel());
  EXPECT_GE(dm_->cumu_iat(), 768);
  EXPECT_EQ(3 * 256, dm_->TargetLevelQ8());
  EXPECT_NEAR(0.0, dm_->ClockDriftPpm(), 2e5);
  EXPECT_EQ(int64_t{1} << 30, HistogramSum(*dm_));

  // The NACK lag goes on top, capped by mode and switch.
  dm_->SetArqLagMs(100);
  OnTime(1);
  EXPECT_EQ(8 * 256, dm_->TargetLevelQ8());  // 60 + 100 ms
}

TEST_F(DelayManagerTest, NackLagCaps) {
  struct Row {
    bool streaming;
    bool large_limit;
    int packets;
  };
  const Row kRows[] = {{true, true, 60}, {false, true, 30}, {false, false, 15}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.packets);
    gray_switches.enable_audio_nack_arq_large_limit_opt = row.large_limit;
    Make();
    dm_->SetMaxDelayMs(0);
    dm_->SetStreamingMode(row.streaming);
    dm_->SetArqLagMs(5000);
    Arrive();
    OnTime(20);
    EXPECT_EQ(row.packets * 256, dm_->TargetLevelQ8());
  }
}

TEST_F(DelayManagerTest, LongPacketsNeverUpdate) {
  for (int packet_ms : {40, 60}) {
    SCOPED_TRACE(packet_ms);
    Make();
    const auto before = dm_->ArrivalHistogram();
    Arrive(packet_ms);
    Advance(2000);  // a long stall would move the target if counted
    Arrive(packet_ms);
    OnTime(50, packet_ms);
    EXPECT_EQ(before, dm_->ArrivalHistogram());
    EXPECT_EQ(1024, dm_->TargetLevelQ8());
  }
}

TEST_F(DelayManagerTest, SequenceStepsAndLatePackets) {
  Make();
  Arrive();
  OnTime(10);
  Advance(40);
  Arrive(20, 2);  // one packet lost: 2 packets of time, 1 of them missing
  EXPECT_EQ(1, dm_->cur_iat());
  Advance(40);
  Arrive(20, 1);
  EXPECT_EQ(2, dm_->cur_iat());

  // A late retransmission 1 s after the newest packet.
  struct Row {
    bool large_limit;
    int iat;
  };
  for (const Row& row : {Row{false, 15}, Row{true, 53}}) {
    SCOPED_TRACE(row.large_limit);
    gray_switches.enable_audio_nack_arq_large_limit_opt = row.large_limit;
    Make();
    Arrive();
    OnTime(10);
    Advance(1000);
    Arrive(20, -2);  // 1000 / 20, plus 3 for arriving 2 behind the last
    EXPECT_EQ(row.iat, dm_->cur_iat());
  }
}

// A paced call sends padding-only packets on numbers of their own between
// the media, and on a jittery link they arrive before or after the media
// around them: the estimate must come out as it does without them.
TEST_F(DelayManagerTest, PaddingNumbersInAnyOrderLeaveTheEstimateAlone) {
  struct Event {
    int64_t ms;
    bool padding;
    uint16_t seq;
    uint32_t ts;
  };
  auto run = [&](bool with_padding) {
    std::mt19937 rng(107), padding_rng(108);
    std::uniform_int_distribution<int> jitter(0, 40);
    std::vector<Event> events;
    for (int i = 0; i < 1500; ++i) {
      const int per_media = with_padding ? 10 : 1;
      const uint16_t seq = static_cast<uint16_t>(65000 + i * per_media);
      const uint32_t ts = static_cast<uint32_t>(i * kSamplesPer20Ms);
      events.push_back({i * 20 + jitter(rng), false, seq, ts});
      for (int j = 1; j < per_media; ++j) {
        events.push_back({i * 20 + 2 * j + jitter(padding_rng), true,
                          static_cast<uint16_t>(seq + j), ts});
      }
    }
    std::stable_sort(
        events.begin(), events.end(),
        [](const Event& a, const Event& b) { return a.ms < b.ms; });
    Make();
    int64_t now = 0;
    for (const Event& e : events) {
      const int64_t tick = e.ms / 10 * 10;
      if (tick > now) {
        Advance(static_cast<int>(tick - now));
        now = tick;
      }
      if (e.padding)
        dm_->CountEmptyPacket();
      else
        EXPECT_EQ(0, dm_->OnPacketArrival(e.seq, e.ts, kFs));
    }
    return std::make_pair(dm_->TargetLevelQ8(), dm_->cumu_iat());
  };
  const auto plain = run(false);
  const auto padded = run(true);
  EXPECT_EQ(plain.first, padded.first);
  EXPECT_EQ(plain.second, padded.second);
  EXPECT_LE(plain.first, 5 * 256);  // 40 ms of jitter
}

TEST_F(DelayManagerTest, DelayBoundsAndLimits) {
  Make(10);
  EXPECT_TRUE(dm_->SetMaxDelayMs(0));
  EXPECT_TRUE(dm_->SetMinDelayMs(100));
  EXPECT_FALSE(dm_->SetMaxDelayMs(99));  // below the minimum
  EXPECT_TRUE(dm_->SetMaxDelayMs(100));
  EXPECT_FALSE(dm_->SetMinDelayMs(101));  // above the maximum
  EXPECT_TRUE(dm_->SetMaxDelayMs(0));
  EXPECT_FALSE(dm_->SetMinDelayMs(151));  // over 3/4 of 10 x 20 ms
  EXPECT_TRUE(dm_->SetMinDelayMs(150));
  dm_->SetMinDelayMs(0);
  EXPECT_FALSE(dm_->SetMaxDelayMs(19));  // below one packet

  // The target stays within [1 packet, 3/4 of the capacity].
  Arrive();
  Advance(3000);
  Arrive();
  EXPECT_LE(dm_->TargetLevelQ8(), 768 * 10 / 4);
  EXPECT_GE(dm_->TargetLevelQ8(), 256);

  ::test::LogRecorder log;
  int lower = -5;
  dm_->BufferLimits(&lower, nullptr);
  EXPECT_EQ(-5, lower);
  EXPECT_EQ(1, log.Count("BufferLimits: NULL pointers supplied as input"));
  EXPECT_EQ(-1, dm_->SetPacketAudioLength(0));
  EXPECT_EQ(1, log.Count("SetPacketAudioLength: length_ms = 0"));

  dm_->Reset();  // packet length unknown again
  int higher = 0;
  dm_->BufferLimits(&lower, &higher);
  EXPECT_EQ(768, lower);
  EXPECT_EQ(768 + 32767, higher);
  dm_->SetPacketAudioLength(20);
  dm_->BufferLimits(&lower, &higher);
  EXPECT_EQ(768 + 256, higher);
  dm_->SetStreamingMode(true);
  dm_->BufferLimits(&lower, &higher);
  EXPECT_EQ(896, lower);
}

TEST_F(DelayManagerTest, NonPositiveRateChangesNothing) {
  Make();
  Arrive();
  OnTime(5);
  const auto before = dm_->ArrivalHistogram();
  const int target = dm_->TargetLevelQ8();
  Advance(500);
  EXPECT_EQ(-1, dm_->OnPacketArrival(static_cast<uint16_t>(seq_ + 30),
                                     ts_ + 99999, 0));
  EXPECT_EQ(-1, dm_->OnPacketArrival(static_cast<uint16_t>(seq_ + 30),
                                     ts_ + 99999, -8000));
  EXPECT_EQ(before, dm_->ArrivalHistogram());
  EXPECT_EQ(target, dm_->TargetLevelQ8());
  // The next real packet is measured against the last accepted one.
  Arrive();
  EXPECT_EQ(25, dm_->cur_iat());
}

// Seeded arrival traces on the simulated clock: 20 ms packets sent on time
// and delayed by Pareto jitter, with optional reordering, duplicates, loss
// bursts and periodic stalls (every packet sent during a stall arrives when
// it ends). The driver pulls 10 ms blocks, delivering what has arrived.
struct TraceConfig {
  uint32_t seed = 1;
  double jitter_scale_ms = 1.0;  // Pareto, shape 3, capped at 15 ms
  double reorder = 0;            // swap with the next packet
  double duplicate = 0;
  double burst_loss = 0;  // starts a 3-packet loss burst
  int stall_every_ms = 0;
  int stall_ms = 0;
  int stall_until_ms = 1 << 30;  // no stalls from here on
};

struct Arrival {
  int64_t at_ms;
  uint16_t seq;
  uint32_t ts;
};

std::vector<Arrival> MakeTrace(const TraceConfig& c, int duration_ms) {
  std::mt19937 rng(c.seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Arrival> out;
  for (int n = 0; n * 20 < duration_ms; ++n) {
    if (c.burst_loss > 0 && u(rng) < c.burst_loss) {
      n += 2;
      continue;
    }
    const int64_t sent = int64_t{n} * 20;
    double jitter = c.jitter_scale_ms / std::pow(1.0 - u(rng), 1.0 / 3.0) -
                    c.jitter_scale_ms;
    int64_t at = sent + static_cast<int64_t>(std::min(jitter, 15.0));
    if (c.stall_every_ms > 0 && sent < c.stall_until_ms) {
      const int64_t phase = sent % c.stall_every_ms;
      const int64_t start = c.stall_every_ms - c.stall_ms;
      if (phase >= start)
        at = std::max(at, sent - phase + c.stall_every_ms);
    }
    out.push_back(
        {at, static_cast<uint16_t>(n), static_cast<uint32_t>(n * 960)});
    if (c.duplicate > 0 && u(rng) < c.duplicate)
      out.push_back(out.back());
  }
  std::stable_sort(
      out.begin(), out.end(),
      [](const Arrival& a, const Arrival& b) { return a.at_ms < b.at_ms; });
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (c.reorder > 0 && u(rng) < c.reorder) {
      std::swap(out[i], out[i + 1]);
      ++i;
    }
  }
  return out;
}

class ArrivalTraceTest : public DelayManagerTest {
 protected:
  // Delivers the trace up to `until_ms`, one 10 ms block at a time, and
  // calls `check` after every block.
  template <typename Check>
  void Drive(const std::vector<Arrival>& trace, int64_t until_ms, Check check) {
    while (now_ms_ < until_ms) {
      while (next_ < trace.size() && trace[next_].at_ms <= now_ms_) {
        const Arrival& a = trace[next_++];
        ASSERT_EQ(0, dm_->OnPacketArrival(a.seq, a.ts, kFs));
      }
      check();
      Advance(10);
      now_ms_ += 10;
    }
  }
  int64_t now_ms_ = 0;
  size_t next_ = 0;
};

TEST_F(ArrivalTraceTest, StallsEveryFiveSecondsRaiseTheTargetThenFade) {
  Make(50);
  TraceConfig c;
  c.seed = 7;
  c.stall_every_ms = 5000;
  c.stall_ms = 400;
  c.stall_until_ms = 15000;  // stalls end at 10 s and 15 s
  const auto trace = MakeTrace(c, 60000);
  int64_t found_at = -1;
  Drive(trace, 14000, [&] {
    if (found_at < 0 && dm_->HasPeak())
      found_at = now_ms_;
  });
  // The stalls end at 5, 10 and 15 s: the third completes the pattern.
  EXPECT_EQ(-1, found_at);
  Drive(trace, 15100, [&] {
    if (found_at < 0 && dm_->HasPeak())
      found_at = now_ms_;
  });
  EXPECT_GE(found_at, 15000);
  EXPECT_GE(dm_->TargetLevelQ8(), 20 * 256);
  EXPECT_LE(dm_->TargetLevelQ8(), 768 * 50 / 4);
  // No stall for 25 s: the pattern lapses, and the next late burst finds
  // the detector reset.
  Drive(trace, 40100, [] {});
  EXPECT_FALSE(dm_->HasPeak());
  Advance(600);  // one 600 ms hole
  now_ms_ += 600;
  Drive(trace, 41000, [] {});
  EXPECT_FALSE(dm_->HasPeak());
  EXPECT_EQ(0u, detector_->MaxPeakPeriodMs());
}

TEST_F(ArrivalTraceTest, ImpairedTracesKeepTheInvariants) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Make(50);
    now_ms_ = 0;
    next_ = 0;
    TraceConfig c;
    c.seed = seed;
    c.jitter_scale_ms = 4;
    c.reorder = 0.03;
    c.duplicate = 0.02;
    c.burst_loss = 0.01;
    c.stall_every_ms = 3000;
    c.stall_ms = 300;
    const auto trace = MakeTrace(c, 20000);
    std::vector<int> targets;
    Drive(trace, 20000, [&] {
      ASSERT_EQ(int64_t{1} << 30, HistogramSum(*dm_));
      ASSERT_GE(dm_->TargetLevelQ8(), 256);
      ASSERT_LE(dm_->TargetLevelQ8(), 768 * 50 / 4);
      targets.push_back(dm_->TargetLevelQ8());
    });
    // The same seed gives the same trace and the same targets.
    Make(50);
    now_ms_ = 0;
    next_ = 0;
    size_t i = 0;
    Drive(trace, 20000, [&] { ASSERT_EQ(targets[i++], dm_->TargetLevelQ8()); });
  }
}

}  // namespace webrtc_qos::delay_manager_test
