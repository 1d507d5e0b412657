#include "apm/audio_effect/tempo_pitch.h"

#include <math.h>

#include <vector>

#include "gtest/gtest.h"

namespace webrtc {

namespace {

std::vector<int16_t> Tone(int n, double f, int rate) {
  std::vector<int16_t> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = static_cast<int16_t>(8000 * sin(2 * M_PI * f * i / rate));
  return v;
}

TEST(TempoPitchTest, PitchOnlyGivesSilenceThenOneBlockPerCall) {
  TempoPitchStage* s = TempoPitch_Create(48000, 1);
  ASSERT_NE(nullptr, s);
  const TempoPitchParams p{0, 0.75f, 0};
  ASSERT_EQ(0, TempoPitch_SetParams(s, &p));
  EXPECT_FLOAT_EQ(1.0f, TempoPitch_Ratio(s));
  const auto in = Tone(480 * 200, 400, 48000);
  std::vector<int16_t> out(960);
  int zeros_first = 0, total = 0;
  bool started = false;
  for (int k = 0; k < 200; ++k) {
    int count = -1;
    ASSERT_EQ(0, TempoPitch_Process(s, &in[k * 480], 480, out.data(), &count));
    // The stretcher releases output in bursts, so the first blocks may
    // alternate with silence; once settled every call gives a block.
    if (count == 0) {
      EXPECT_LT(k, 20) << "silence after start-up, call " << k;
      ++zeros_first;
    } else {
      EXPECT_EQ(480, count) << k;
      started = true;
    }
    total += count;
  }
  EXPECT_TRUE(started);
  EXPECT_GT(zeros_first, 0);
  EXPECT_LT(zeros_first, 20);
  // The output runs at the input's pace: lag is only the start-up latency.
  EXPECT_EQ(480 * (200 - zeros_first), total);
  TempoPitch_Free(s);
}

TEST(TempoPitchTest, SlowedTempoCatchesUpWithDoubleBlocks) {
  TempoPitchStage* s = TempoPitch_Create(48000, 1);
  ASSERT_NE(nullptr, s);
  const TempoPitchParams p{-50, 1.0f, 0};
  ASSERT_EQ(0, TempoPitch_SetParams(s, &p));
  EXPECT_NEAR(2.0f, TempoPitch_Ratio(s), 1e-5);
  const auto in = Tone(480 * 300, 300, 48000);
  std::vector<int16_t> out(960);
  int doubles = 0, total = 0;
  for (int k = 0; k < 300; ++k) {
    int count = -1;
    ASSERT_EQ(0, TempoPitch_Process(s, &in[k * 480], 480, out.data(), &count));
    EXPECT_TRUE(count == 0 || count == 480 || count == 960) << count;
    doubles += count == 960;
    total += count;
  }
  EXPECT_GT(doubles, 50);
  // About twice the input once running (start-up and ring bound aside).
  EXPECT_GT(total, 480 * 300 * 17 / 10);
  std::vector<int16_t> big(2049);
  int c;
  EXPECT_EQ(-1, TempoPitch_Process(s, big.data(), 2049, big.data(), &c));
  EXPECT_EQ(-1, TempoPitch_Process(nullptr, big.data(), 10, big.data(), &c));
  TempoPitch_Free(s);
}

}  // namespace

}  // namespace webrtc
