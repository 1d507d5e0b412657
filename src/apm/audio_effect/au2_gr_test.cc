#include "apm/audio_effect/au2_gr.h"

#include <math.h>

#include <vector>

#include "gtest/gtest.h"

namespace webrtc {

namespace {

Au2Gr Make(int type, float level, float freq, int rate, int channels) {
  Au2Gr g{};
  g.type = type;
  g.level_db = level;
  g.frequency = freq;
  g.rate = rate;
  g.channels = channels;
  AU2_gr_clear(&g);
  EXPECT_EQ(type, AU2_gr_cfg(&g));
  return g;
}

TEST(Au2GrTest, SineLevelFrequencyAndPhaseAcrossCalls) {
  Au2Gr g = Make(kAu2GrSine, -6.0f, 1000.0f, 48000, 2);
  std::vector<int16_t> out(2 * 48000);
  for (int k = 0; k < 100; ++k)  // 100 calls of 480 frames
    AU2_gr_proc(&g, nullptr, 960, &out[k * 960]);
  int crossings = 0, peak = 0;
  for (int i = 1; i < 48000; ++i) {
    ASSERT_EQ(out[2 * i], out[2 * i + 1]);  // one value per frame
    crossings += (out[2 * i - 2] < 0) != (out[2 * i] < 0);
    peak = std::max<int>(peak, abs(out[2 * i]));
  }
  EXPECT_NEAR(2000, crossings, 2);
  EXPECT_NEAR(32768 * 0.5012, peak, 20);
  EXPECT_GE(g.phase, 0.0f);
  EXPECT_LT(g.phase, 6.2832f);
}

TEST(Au2GrTest, NoiseInputModesAndUnsupportedType) {
  Au2Gr g = Make(kAu2GrUniform, -20.0f, 0, 48000, 1);
  const float amp = 32768 * 0.1f;
  std::vector<int16_t> out(48000);
  AU2_gr_proc(&g, nullptr, 48000, out.data());
  double mean = 0;
  for (int16_t v : out) {
    ASSERT_LE(abs(v), amp + 1);
    mean += v;
  }
  EXPECT_NEAR(0, mean / out.size(), amp * 0.02);
  // The same seed gives the same stream; added to an input it shifts it.
  AU2_gr_clear(&g);
  AU2_gr_cfg(&g);
  std::vector<int16_t> in(100, 1000), mixed(100);
  AU2_gr_proc(&g, in.data(), 100, mixed.data());
  for (int i = 0; i < 100; ++i)
    ASSERT_NEAR(out[i] + 1000, mixed[i], 1);

  // Sine multiplying a loud input saturates at the int16 range.
  Au2Gr s = Make(kAu2GrSine, 0.0f, 100.0f, 8000, 1);
  s.multiply = 1;
  std::vector<int16_t> loud(80, 30000), ring(80);
  AU2_gr_proc(&s, loud.data(), 80, ring.data());
  EXPECT_EQ(32767, *std::max_element(ring.begin(), ring.end()));
  EXPECT_EQ(-32768, *std::min_element(ring.begin(), ring.end()));

  Au2Gr u = Make(kAu2GrGaussian, 0, 0, 48000, 1);
  u.type = 5;
  u.level_db = 40;
  const float before = u.amplitude;
  EXPECT_EQ(5, AU2_gr_cfg(&u));
  EXPECT_EQ(before, u.amplitude);
}

TEST(Au2GrTest, SweptDelays) {
  Au2Gr g{};
  g.type = kAu2GrSine;
  g.rate = 48000;
  g.channels = 1;
  AU2_gr_clear(&g);
  g.amplitude = 528;
  g.increment = 2 * M_PI * 2.461 / 48000;
  std::vector<int> d(48000);
  for (int k = 0; k < 100; ++k)
    AU2_gr_sinmono_f_proc(&g, &d[k * 480], 480, 624);
  EXPECT_EQ(96, *std::min_element(d.begin(), d.end()));
  EXPECT_EQ(1152, *std::max_element(d.begin(), d.end()));
}

}  // namespace

}  // namespace webrtc
