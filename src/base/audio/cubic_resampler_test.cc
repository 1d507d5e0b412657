// The audio sources' block resampler.
#include "base/audio/cubic_resampler.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/audio/testing/tones.h"
#include "gtest/gtest.h"

namespace audio_process {
namespace {

using webrtc::test::Measure;
using webrtc::test::Sine;

// Each rate pair sends 100 blocks through one resampler, so that faults at the block joins can
// show in the measured frequency or level.
TEST(CubicResamplerTest, SineKeepsFrequencyAndLevelAcrossRates) {
  struct Case {
    int in, out, block;
  } cases[] = {{44100, 48000, 441},
               {48000, 16000, 480},
               {16000, 48000, 160},
               {8000, 44100, 80},
               {48000, 44100, 479}};
  for (const auto& c : cases) {
    CubicResampler rs(c.in, c.out, 1);
    std::vector<int16_t> out;
    std::vector<int16_t> dst(7680);
    // The same phase variable goes into each Sine() call, so the blocks continue one wave.
    long phase = 0;
    for (int b = 0; b < 100; ++b) {
      auto in = Sine(1000, c.in, c.block, 10000, &phase);
      int n = 0;
      ASSERT_EQ(rs.Resample(in.data(), c.block, dst.data(), 7680, 1, &n), 0);
      // This repeats the float arithmetic of OutputLength() so that both round alike; an integer
      // formula could differ by one.
      ASSERT_EQ(n, static_cast<int>(c.block / (float(c.in) / c.out)));
      out.insert(out.end(), dst.begin(), dst.begin() + n);
    }
    double hz, rms;
    // The first 200 outputs are left out because the filter starts from zeros.
    Measure(std::vector<int16_t>(out.begin() + 200, out.end()), c.out, &hz,
            &rms);
    EXPECT_NEAR(hz, 1000, 15) << c.in << "->" << c.out;
    EXPECT_NEAR(rms, 10000 / std::sqrt(2.0), 300) << c.in << "->" << c.out;
  }
}

// At ratio 1 each position falls on an input sample, so t is 0 and the Q13 weights are 0, 8192, 0,
// 0: the output is a pure copy, late by 4. Three blocks make the check cross two joins.
TEST(CubicResamplerTest, EqualRatesDelayByFourSamplesExactly) {
  CubicResampler rs(48000, 48000, 1);
  std::vector<int16_t> all;
  std::vector<int16_t> dst(480);
  long phase = 0;
  std::vector<int16_t> input;
  for (int b = 0; b < 3; ++b) {
    auto in = Sine(440, 48000, 160, 20000, &phase);
    input.insert(input.end(), in.begin(), in.end());
    int n = 0;
    ASSERT_EQ(rs.Resample(in.data(), 160, dst.data(), 480, 1, &n), 0);
    all.insert(all.end(), dst.begin(), dst.begin() + n);
  }
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(all[i], 0);
  for (size_t i = 4; i < all.size(); ++i)
    ASSERT_EQ(all[i], input[i - 4]) << i;
}

TEST(CubicResamplerTest, ChannelConversionAndLimits) {
  // Stereo to mono averages; mono to stereo duplicates.
  CubicResampler st(48000, 48000, 2);
  std::vector<int16_t> in(2 * 48);
  for (int i = 0; i < 48; ++i) {
    in[2 * i] = 1000;
    in[2 * i + 1] = 3001;
  }
  std::vector<int16_t> dst(200);
  int n = 0;
  ASSERT_EQ(st.Resample(in.data(), 96, dst.data(), 200, 1, &n), 0);
  EXPECT_EQ(n, 48);
  // (1000 + 3001) >> 1 = 2000; entry 20 is well past the 4 delayed samples.
  EXPECT_EQ(dst[20], 2000);
  ASSERT_EQ(st.Resample(in.data(), 96, dst.data(), 200, 2, &n), 0);
  EXPECT_EQ(n, 96);
  EXPECT_EQ(dst[40], 1000);
  EXPECT_EQ(dst[41], 3001);

  CubicResampler mono(16000, 48000, 1);
  std::vector<int16_t> m(160, 500);
  ASSERT_EQ(mono.Resample(m.data(), 160, dst.data(), 200, 2, &n), -1)
      << "960 samples do not fit 200";
  std::vector<int16_t> big(1000);
  // The refusal did not harm the object: the same 160 * 3 * 2 = 960 samples now fit.
  ASSERT_EQ(mono.Resample(m.data(), 160, big.data(), 1000, 2, &n), 0);
  EXPECT_EQ(n, 960);
  EXPECT_EQ(big[500], big[501]);

  EXPECT_EQ(mono.Resample(m.data(), 160, big.data(), 1000, 3, &n), -1);
  // 159 is a multiple of 3, so it is the channel count that gets refused.
  CubicResampler three(16000, 48000, 3);
  EXPECT_EQ(three.Resample(m.data(), 159, big.data(), 1000, 1, &n), -1);
  // Beyond the per-call input limit: refused, nothing written.
  std::vector<int16_t> huge(7677, 1);
  std::vector<int16_t> out(7680, 7);
  CubicResampler same(48000, 48000, 1);
  // One sample over the input limit of 7676, although the output capacity would do; the 7 read
  // back shows that dst was left alone.
  EXPECT_EQ(same.Resample(huge.data(), 7677, out.data(), 7680, 1, &n), -1);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(same.Resample(huge.data(), 7676, out.data(), 7680, 1, &n), 0);
  EXPECT_EQ(n, 7676);
}

}  // namespace
}  // namespace audio_process
