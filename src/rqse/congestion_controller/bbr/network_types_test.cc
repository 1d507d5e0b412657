/*
 * Checks the value arithmetic, the record defaults and derived lists, the sliding best filter and
 * the decoding of the BBR switch words. Arithmetic and filter cases use hand-computed numbers
 * placed on the rounding and window boundaries. The filter is also run over long pseudo-random
 * sequences, whose digest must equal the text printed by a Python model. The switch test writes
 * bit patterns into configuration words, decodes them and reads the result back from the global
 * switches.
 */
#include "rqse/congestion_controller/bbr/network_types.h"

#include <cmath>
#include <string>

#include "gtest/gtest.h"
#include "rqse/congestion_controller/bbr/sliding_best_filter.h"
#include "rqse/gray_config.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace webrtc_qos {
namespace {

// The pairs sit on both sides of each rounding step. Above zero 499 and 500 part at the half;
// below zero the extra step down makes -1 and -1000 both give -1, and -1500 gives (-1500 + 500) /
// 1000 - 1 = -2. The two limits show that adding 500 does not wrap.
TEST(BbrValueTest, MillisecondValueRoundsHalfUpAndStepsDownBelowZero) {
  const struct {
    int64_t us;
    int64_t ms;
  } kCases[] = {
      {0, 0},
      {499, 0},
      {500, 1},
      {1499, 1},
      {1500, 2},
      {-1, -1},
      {-500, -1},
      {-501, -1},
      {-1000, -1},
      {-1500, -2},
      {-1501, -2},
      {-2500, -3},
      {kPlusInfinity, 9223372036854776},
      {kMinusInfinity, (kMinusInfinity + 500) / 1000 - 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.us);
    EXPECT_EQ(c.ms, UsToMs(c.us));
  }
}

TEST(BbrValueTest, ArithmeticIsExact) {
  // Whole bytes per second first: the odd bit is dropped before the product.
  EXPECT_EQ(BitRate(1250000), BitRate(1000001) * 1.25);
  // 1000007 / 8 truncates to 125000 bytes per second; times 1.25 that is 156250, or 1250000 bit/s.
  // Multiplying the bits directly would give about 1250009.
  EXPECT_EQ(BitRate(1250000), 1.25 * BitRate(1000007));
  // Halves away from zero.
  EXPECT_EQ(Duration(3), Duration(5) * 0.5);
  // -2.5 goes to -3, not -2: halves move away from zero on the negative side too.
  EXPECT_EQ(Duration(-3), Duration(-5) * 0.5);
  EXPECT_EQ(ByteCount(2), ByteCount(3) * 0.5);
  // (b * 10^6 / d) * 8, truncating.
  EXPECT_EQ(BitRate(24000), ByteCount(1000) / Duration(333333));
  // 1000 bytes in 1 ms is 1000000 bytes per second, so 8000000 bit/s. In the case above, 10^9 /
  // 333333 truncates to 3000 bytes per second before the factor 8.
  EXPECT_EQ(BitRate(8000000), ByteCount(1000) / Duration(1000));
  // (r / 8 * d + 500000) / 10^6, one less for negative products.
  EXPECT_EQ(ByteCount(12500), BitRate(1000000) * Duration(100000));
  // 8 bit/s is one byte per second, so the product is the duration in microseconds. 500000 +
  // 500000 reaches a full 10^6 and gives 1 byte; one microsecond less leaves 999999 and gives 0.
  EXPECT_EQ(ByteCount(1), BitRate(8) * Duration(500000));
  EXPECT_EQ(ByteCount(0), BitRate(8) * Duration(499999));
  EXPECT_EQ(ByteCount(-1), BitRate(8) * Duration(-1));
  // (-1500000 + 500000) / 10^6 is -1, and the extra step for a negative product makes it -2.
  EXPECT_EQ(ByteCount(-2), Duration(-1500000) * BitRate(8));
}

TEST(BbrValueTest, AbsurdValuesSaturateInsteadOfOverflowing) {
  EXPECT_EQ(Duration::PlusInfinity(),
            TimePoint::PlusInfinity() - TimePoint(-5));
  // The exact difference is -2^63 - 4, just under the int64 minimum, so it lands on the lower
  // limit.
  EXPECT_EQ(Duration(kMinusInfinity),
            TimePoint(-5) - TimePoint::PlusInfinity());
  // The product of the two maxima fits in 128 bits, and even after the division by 10^6 it lies
  // far above int64, so the clamp decides the result.
  EXPECT_EQ(ByteCount::PlusInfinity(),
            BitRate::PlusInfinity() * Duration::PlusInfinity());
  EXPECT_EQ(BitRate(0), ByteCount(100) / Duration(0));
  EXPECT_EQ(Duration::PlusInfinity(), Duration(1) * 1e300);
  EXPECT_EQ(Duration(0), Duration(1) * std::nan(""));
}

TEST(BbrRecordsTest, DefaultsAndDerivedLists) {
  const PacketOutcome o;
  EXPECT_TRUE(o.sent_packet.send_time.IsPlusInfinity());
  EXPECT_EQ(0, o.sent_packet.size.value);
  for (int32_t v : o.sent_packet.pacing_info)
    EXPECT_EQ(-1, v);
  EXPECT_TRUE(o.receive_time.IsPlusInfinity());
  const RateConstraints rc;
  EXPECT_TRUE(rc.issued_at.IsPlusInfinity());
  EXPECT_FALSE(rc.min_rate || rc.max_rate || rc.starting_rate);
  const ControlUpdate u;
  EXPECT_FALSE(u.congestion_window || u.pacer_windows || u.target ||
               u.raw_estimate);
  EXPECT_TRUE(u.probe_clusters.empty());
  EXPECT_EQ(1.0, u.pacing_gain);

  FeedbackReport f;
  // Packets 1 and 4 are lost, packet 2 carries the unplaced marker -1, and packets 0 and 3 are
  // received. The receive time 0 is deliberate input: it must count as a real arrival.
  const int64_t kReceive[] = {1000, kPlusInfinity, -1, 0, kPlusInfinity};
  for (int i = 0; i < 5; ++i) {
    PacketOutcome p;
    // Starting at 0x10000 puts a bit above the low 16, so the per-key view shows whether the
    // number was masked: packet 3 must appear there as 3.
    p.sent_packet.sequence_number = 0x10000 + i;
    p.sent_packet.media_sequence = static_cast<uint16_t>(100 + i);
    p.sent_packet.media_key = i % 2 ? 7 : 9;
    p.receive_time = TimePoint(kReceive[i]);
    f.packets.push_back(p);
  }
  EXPECT_EQ(5u, f.PacketsWithFeedback().size());
  ASSERT_EQ(2u, f.LostWithSendInfo().size());
  EXPECT_EQ(0x10001, f.LostWithSendInfo()[0].sent_packet.sequence_number);
  // -1 is in neither list.
  const auto received = f.ReceivedWithSendInfo();
  ASSERT_EQ(2u, received.size());
  EXPECT_EQ(0x10000, received[0].sent_packet.sequence_number);
  EXPECT_EQ(0x10003, received[1].sent_packet.sequence_number);
  const auto by_key = f.ReceivedByMediaKey();
  ASSERT_EQ(2u, by_key.size());
  // Even packets have key 9 and odd ones key 7. Of the received packets 0 and 3, each key
  // therefore holds exactly one entry.
  EXPECT_EQ(0, by_key.at(9)[0].transport_sequence_low16);
  EXPECT_EQ(103, by_key.at(7)[0].media_sequence);
  EXPECT_EQ(3, by_key.at(7)[0].transport_sequence_low16);
}

TEST(BbrRecordsTest, PacerWindowsGiveRates) {
  const PacerWindows w{TimePoint(0), ByteCount(12500), Duration(100000),
                       ByteCount(2500)};
  // 12500 bytes per 100 ms is 125000 bytes per second, or 1000000 bit/s; the 2500 padding bytes
  // give a fifth of that.
  EXPECT_EQ(BitRate(1000000), w.pacing_rate());
  EXPECT_EQ(BitRate(200000), w.padding_rate());
}

TEST(BbrRecordsTest, ConfigurationValues) {
  const BbrConfig c;
  EXPECT_EQ(0.25, c.probe_gain_offset);
  EXPECT_TRUE(c.startup_rtt_rise_limit.IsPlusInfinity());
  EXPECT_EQ(4300, c.initial_congestion_window.value);
  EXPECT_EQ(200, c.min_window.value);
  EXPECT_EQ(1250000, c.max_window.value);
  EXPECT_EQ(3, c.startup_rounds);
  EXPECT_TRUE(c.recovery_limits_rate && c.hold_drain_until_drained);
  EXPECT_FALSE(c.exit_startup_on_loss || c.slow_startup_after_loss ||
               c.target_from_pacing_rate);
}

using MaxFilter = SlidingBestFilter<int64_t, MaxOf>;
using MinFilter = SlidingBestFilter<int64_t, MinOf>;

TEST(SlidingBestFilterTest, KeepsBestSecondAndThirdInTheWindow) {
  MaxFilter f(10, 0, 0, 0);
  f.Update(5, 0);  // slot 0 holds the zero value: reset
  EXPECT_EQ(5, f.GetBest());
  f.Update(3, 3);  // more than W/4 after the second best: it refreshes
  EXPECT_EQ(5, f.GetBest());
  EXPECT_EQ(3, f.GetSecondBest());
  EXPECT_EQ(3, f.GetThirdBest());
  f.Update(2, 4);  // within W/2 of the third best: nothing moves
  EXPECT_EQ(3, f.GetThirdBest());
  f.Update(2, 9);  // more than W/2 after it: the third best refreshes
  EXPECT_EQ(2, f.GetThirdBest());
  f.Update(9, 10);  // better than the best: reset
  EXPECT_EQ(9, f.GetThirdBest());
  // A reset writes the new sample into the fourth slot as well, not just the three ranked ones.
  EXPECT_EQ(9, f.slot(3).sample);
  f.Update(4, 13);
  EXPECT_EQ(4, f.GetSecondBest());
  // Once the best is more than a window old, the second best takes over.
  f.Update(1, 21);
  // The best 9 dates from time 10 and is 11 old at time 21, past the window of 10. The 4 seen at
  // 13 had filled both the second and third place, so after the shift it is best and second best,
  // and the new 1 comes in third.
  EXPECT_EQ(4, f.GetBest());
  EXPECT_EQ(4, f.GetSecondBest());
  EXPECT_EQ(1, f.GetThirdBest());
}

TEST(SlidingBestFilterTest, StaleWindowResetsEvenOnAWorseSample) {
  MinFilter f(10000, kPlusInfinity, kPlusInfinity, 0);
  f.Update(40, 1000);
  f.Update(60, 2000);
  f.Update(50, 3000);
  EXPECT_EQ(40, f.GetBest());
  // Newest estimate (slot 2, at 3000) is more than a window old.
  f.Update(90, 13001);
  // 13001 - 3000 = 10001 exceeds the window of 10000 by one, so even the newest estimate has
  // expired. All three places take the 90 although it is worse than 40, and slot 0 takes its time
  // as well.
  EXPECT_EQ(90, f.GetBest());
  EXPECT_EQ(90, f.GetSecondBest());
  EXPECT_EQ(90, f.GetThirdBest());
  EXPECT_EQ(13001, f.slot(0).time);
}

TEST(SlidingBestFilterTest, ResetValueEqualToZeroValueResetsAgain) {
  // The smoothed-loss minimum starts with zero value and slots of 10.
  MinFilter f(10000, 10, 10, 0);
  f.Update(30, 1);  // worse, but the best still equals the zero value
  EXPECT_EQ(30, f.GetBest());
}

// Xorshift step with a final multiplication; the state is updated through the reference. A state
// of 0 would stay 0 for good, so seeds must be nonzero.
uint64_t NextRandom(uint64_t& x) {
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  return x * 0x2545F4914F6CDD1Dull;
}

// Feeds `ops` samples below `spread` at times that advance by 0 to `step` - 1, so equal times
// occur too. All three estimates are folded into a running sum after each update, which lets a
// passing deviation show even if the final estimates agree. The filter is taken by value, so each
// run works on its own copy.
template <typename Filter>
std::string RunSeeded(Filter f,
                      int ops,
                      int64_t step,
                      int64_t spread,
                      uint64_t seed) {
  constexpr uint64_t kMod = (uint64_t{1} << 61) - 1;
  uint64_t x = seed;
  int64_t t = 0;
  uint64_t total = 0;
  for (int i = 0; i < ops; ++i) {
    const uint64_t r = NextRandom(x);
    t += static_cast<int64_t>((r >> 40) % static_cast<uint64_t>(step));
    f.Update(static_cast<int64_t>((r >> 8) % static_cast<uint64_t>(spread)), t);
    total = (total + static_cast<uint64_t>(f.GetBest()) +
             3 * static_cast<uint64_t>(f.GetSecondBest()) +
             7 * static_cast<uint64_t>(f.GetThirdBest())) %
            kMod;
  }
  return std::to_string(total) + " " + std::to_string(f.GetBest()) + " " +
         std::to_string(f.GetSecondBest()) + " " +
         std::to_string(f.GetThirdBest());
}

// Against an independent Python model over 5 × 10^4 seeded updates of a
// round-count maximum and a millisecond minimum.
TEST(SlidingBestFilterTest, MatchesPythonReference) {
  // Starts as a failure, so python3 counts as present only once a run has set the code to 0.
  int code = -1;
  test::RunProgram({"python3", "-c", "pass"}, &code);
  TAVO_REQUIRE_PEERS(code == 0 ? "" : "python3 is not installed");
  const std::string out = test::RunProgram(
      {"python3",
       std::string(TAVO_SOURCE_DIR) + "/src/rqse/congestion_controller/bbr/"
                                      "sliding_best_filter_reference.py",
       "50000"},
      &code);
  ASSERT_EQ(0, code) << out;
  // The whole text is compared, so line order, spaces and the final newline matter. The 50000
  // updates here must equal the count passed to the script.
  const std::string ours =
      RunSeeded(MaxFilter(10, 0, 0, 0), 50000, 4, 1000, 17) + "\n" +
      RunSeeded(MinFilter(10000, kPlusInfinity, kPlusInfinity, 0), 50000, 3000,
                500000, 23) +
      "\n";
  EXPECT_EQ(out, ours);
}

TEST(BbrSwitchesTest, BbrWordsDecodeEveryField) {
  testing::ScopedRqseState state;
  // Bits `low` to `high`, both inclusive, of word `word`. Exactly one of the two pointers is set
  // in each row, depending on the switch's type.
  struct Field {
    const char* name;
    int word;
    int low;
    int high;
    RelaxedAtomic<int32_t>* int_field;
    RelaxedAtomic<bool>* bool_field;
  };
  GraySwitches& g = gray_switches;
  const Field kFields[] = {
      {"disable_audio_change_to_video_bw_opt", 9, 2, 2, nullptr,
       &g.disable_audio_change_to_video_bw_opt},
      {"disable_video_change_to_video_bw_opt", 9, 3, 3, nullptr,
       &g.disable_video_change_to_video_bw_opt},
      {"enable_limit_for_bbr_startup", 9, 4, 4, nullptr,
       &g.enable_limit_for_bbr_startup},
      {"enable_out_of_order_bbr_opt", 9, 5, 5, nullptr,
       &g.enable_out_of_order_bbr_opt},
      {"downstream_congestion_delay_compensate", 9, 6, 7,
       &g.downstream_congestion_delay_compensate, nullptr},
      {"min_rtt_20s_timeout", 10, 0, 0, nullptr, &g.min_rtt_20s_timeout},
      {"feedback_lost_fast_drain", 10, 1, 1, nullptr,
       &g.feedback_lost_fast_drain},
      {"max_min_rtt", 10, 2, 4, &g.max_min_rtt, nullptr},
      {"fast_rtt_param", 10, 5, 7, &g.fast_rtt_param, nullptr},
      {"fast_rtt_ext_param", 10, 8, 10, &g.fast_rtt_ext_param, nullptr},
      {"feedback_lost_fast_drain_rtt_thre", 10, 11, 13,
       &g.feedback_lost_fast_drain_rtt_thre, nullptr},
      {"feedback_lost_fast_drain_times", 10, 14, 15,
       &g.feedback_lost_fast_drain_times, nullptr},
      {"feedback_lost_fast_drain_big_rtt_times", 10, 16, 18,
       &g.feedback_lost_fast_drain_big_rtt_times, nullptr},
      {"audio_only_factor_param", 10, 24, 25, &g.audio_only_factor_param,
       nullptr},
      {"enable_padding_danger_opt", 10, 26, 26, nullptr,
       &g.enable_padding_danger_opt},
      {"big_video_opt_param", 10, 27, 28, &g.big_video_opt_param, nullptr},
      {"bwmax_loss_compensate_opt", 10, 29, 29, nullptr,
       &g.bwmax_loss_compensate_opt},
  };
  for (const Field& f : kFields) {
    SCOPED_TRACE(f.name);
    const uint32_t width = static_cast<uint32_t>(f.high - f.low + 1);
    // For bits 5 to 7 the width is 3 and the mask 7 << 5 = 0xE0. The shift needs a width below 32;
    // the widest row has 3.
    const uint32_t mask = ((1u << width) - 1) << f.low;
    // Loads the switch anew on each call, so it must run after the decode it is meant to check. A
    // bool reads as 0 or 1 and fits the same comparisons.
    const auto value = [&] {
      return f.int_field ? f.int_field->load()
                         : static_cast<int32_t>(f.bool_field->load());
    };
    // Every other bit of both words set: the field reads 0.
    rqse_gray_config config{};
    // Both words get the complement, then the word without the field is filled completely. A
    // decoder that took a neighbouring bit or the other word would read something other than 0.
    config.words[9] = config.words[10] = ~mask;
    if (f.word == 9)
      config.words[10] = 0xFFFFFFFFu;
    else
      config.words[9] = 0xFFFFFFFFu;
    DecodeGrayConfig(nullptr, config);
    EXPECT_EQ(0, value());
    // Only the field's bits: the field reads its maximum.
    config = rqse_gray_config{};
    config.words[f.word] = mask;
    DecodeGrayConfig(nullptr, config);
    EXPECT_EQ(static_cast<int32_t>((1u << width) - 1), value());
    // The lowest bit alone reads 1.
    config.words[f.word] = 1u << f.low;
    // Separates a right shift from a wrong one: a full mask alone would not reveal bits taken in
    // the wrong order.
    DecodeGrayConfig(nullptr, config);
    EXPECT_EQ(1, value());
  }
}

}  // namespace
}  // namespace webrtc_qos
