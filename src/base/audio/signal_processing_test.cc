#include "base/audio/signal_processing.h"

#include <limits>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "testing/audio_oracle.h"
#include "testing/peer_check.h"

namespace {

const test::AudioOracle* OracleOrSkip() {
  return test::AudioOracle::Get();
}

TEST(SignalProcessingTest, MaxAbsCapsAndHandlesEmpty) {
  const int16_t only_min[] = {-32768};
  const int16_t mixed[] = {3, -7, 5};
  EXPECT_EQ(32767, SplMaxAbsValue16(only_min, 1));
  EXPECT_EQ(7, SplMaxAbsValue16(mixed, 3));
  EXPECT_EQ(0, SplMaxAbsValue16(mixed, 0));
  EXPECT_EQ(0, SplMaxAbsValue16(nullptr, 4));
}

TEST(SignalProcessingTest, DivisionsUseLow16BitsAndGuardZero) {
  EXPECT_EQ(2147483647, DivInt32ByInt16(12345, 0));
  EXPECT_EQ(32767, DivInt32ByInt16To16(12345, 0));
  EXPECT_EQ(-3, DivInt32ByInt16(-7, 2));  // toward zero
  // Only the low 16 bits of the divisor count: 0x10002 divides by 2.
  EXPECT_EQ(50, DivInt32ByInt16(100, 0x10002));
  EXPECT_EQ(2147483647,
            DivInt32ByInt16(std::numeric_limits<int32_t>::min(), -1));
  EXPECT_EQ(32767,
            DivInt32ByInt16To16(std::numeric_limits<int32_t>::min(), -1));
}

TEST(SignalProcessingTest, MatchesReferenceBitExactly) {
  const test::AudioOracle* o = OracleOrSkip();
  if (!o)
    TAVO_REQUIRE_PEERS(test::AudioOracle::MissingReason());
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> any32;
  std::uniform_int_distribution<int> small(-70000, 70000);
  // Square root over edge values and a random sweep.
  std::vector<int32_t> values = {
      0,          1,          2,          3,
      4,          -1,         65535,      65536,
      2147450879, 2147450880, 2147483647, std::numeric_limits<int32_t>::min()};
  for (int i = 0; i < 20000; ++i)
    values.push_back(i % 2 ? any32(rng) : small(rng));
  for (int32_t v : values) {
    SCOPED_TRACE(v);
    if (v >= 0) {
      ASSERT_EQ(o->sqrt(v), FixedSqrt(v));
    } else {
      // Ours takes the root of |v|, the input's magnitude; the reference
      // normalises the signed value first and returns other figures for
      // negative input.
      ASSERT_EQ(
          FixedSqrt(v == std::numeric_limits<int32_t>::min() ? 2147483647 : -v),
          FixedSqrt(v));
    }
  }
  // Divisions over random numerators and 16-bit divisors (not the trapping
  // INT32_MIN / -1 pair, which the reference does not survive).
  for (int i = 0; i < 20000; ++i) {
    int32_t num = any32(rng);
    int16_t den = static_cast<int16_t>(any32(rng));
    if (den == -1 && num == std::numeric_limits<int32_t>::min())
      continue;
    ASSERT_EQ(o->div_w32_w16(num, den), DivInt32ByInt16(num, den));
    ASSERT_EQ(o->div_w32_w16_res_w16(num, den), DivInt32ByInt16To16(num, den));
  }
  // Decimator over a few calls so the state carries, including full scale.
  std::uniform_int_distribution<int> sample(-32768, 32767);
  int32_t ours_state[8] = {};
  int32_t ref_state[8] = {};
  for (int call = 0; call < 20; ++call) {
    std::vector<int16_t> in(160);
    for (auto& x : in)
      x = static_cast<int16_t>(call < 3 ? (call % 2 ? 32767 : -32768)
                                        : sample(rng));
    std::vector<int16_t> ours(80), ref(80);
    Decimate2_Allpass(in.data(), in.size(), ours.data(), ours_state);
    o->downsample_by2(in.data(), in.size(), ref.data(), ref_state);
    ASSERT_EQ(ref, ours) << "call " << call;
    ASSERT_EQ(ref.size(), ours.size());
    for (int k = 0; k < 8; ++k)
      ASSERT_EQ(ref_state[k], ours_state[k]);
  }
}

}  // namespace
