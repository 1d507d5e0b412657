/*
 * Checks the generator by configuring a struct, running blocks and comparing samples with values
 * worked out from the amplitude and phase formulas. Most tests start from one helper that resets
 * and configures, then adjust fields such as the start phase or the multiply flag, which gr_proc
 * reads directly. Covered are continuity across calls, restart, noise level, stereo, limiting and
 * the assertion on a bad flag.
 */
#include "apm/audio_processing/common/signal_generator.h"

#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "gtest/gtest.h"

namespace webrtc {

namespace {

// Any field that gr_cfg turns into an amplitude or step must be passed in here; changing level_db
// or frequency on the returned struct has no effect until gr_cfg runs again.
SignalGenerator Make(int kind,
                     float level_db,
                     int channels,
                     float frequency = 1000,
                     int rate = 16000) {
  SignalGenerator g{};
  g.kind = kind;
  g.level_db = level_db;
  g.frequency = frequency;
  g.start_phase = 0.3f;
  g.sample_rate = rate;
  g.channels = channels;
  g.mult = 0;
  gr_reset(&g);
  gr_cfg(&g);
  return g;
}

TEST(SignalGeneratorTest, TwoHalfCallsEqualOneCall) {
  for (int kind : {kGeneratorSine, kGeneratorUniform, kGeneratorGaussian}) {
    for (bool with_input : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "kind " << kind << " input " << with_input);
      SignalGenerator a = Make(kind, -6, 1, 997);
      // The struct holds its whole state by value, so the copy starts from the same noise state
      // and phase and then runs independently.
      SignalGenerator b = a;
      std::vector<int16_t> in(480);
      // The index is unsigned, so the subtraction wraps for remainders below 1000; narrowing to 16
      // bits brings back the intended -1000..999.
      for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
      const int16_t* src = with_input ? in.data() : nullptr;
      std::vector<int16_t> whole(480), halves(480);
      for (int call = 0; call < 3; ++call) {
        gr_proc(&a, src ? src + call * 160 : nullptr, 160,
                whole.data() + call * 160);
        gr_proc(&b, src ? src + call * 160 : nullptr, 80,
                halves.data() + call * 160);
        gr_proc(&b, src ? src + call * 160 + 80 : nullptr, 80,
                halves.data() + call * 160 + 80);
      }
      EXPECT_EQ(whole, halves);
    }
  }
}

TEST(SignalGeneratorTest, ResetRestartsTheSignalAtTheConfiguredLevel) {
  SignalGenerator g = Make(kGeneratorUniform, -20, 1);
  std::vector<int16_t> first(200), again(200);
  gr_proc(&g, nullptr, 200, first.data());
  gr_reset(&g);
  gr_proc(&g, nullptr, 200, again.data());
  EXPECT_EQ(first, again);
  // Two silent runs would also be equal, so this asks for a real signal; the amplitude at -20 dB
  // is about 3277.
  EXPECT_GT(*std::max_element(first.begin(), first.end()), 1000);
}

TEST(SignalGeneratorTest, UniformNoiseAtMinus85DbStaysWithinOnePointEight) {
  SignalGenerator g = Make(kGeneratorUniform, -85, 1);
  EXPECT_NEAR(1.843f, g.amplitude, 0.001f);
  std::vector<int16_t> out(16000);
  gr_proc(&g, nullptr, static_cast<int>(out.size()), out.data());
  int nonzero = 0;
  for (int16_t v : out) {
    EXPECT_LE(abs(v), 1);  // truncated from within +-1.843
    nonzero += v != 0;
  }
  // A value survives truncation only from magnitude 1 up, which is about 46 % of the range
  // +-1.843, or some 7300 of 16000 samples; 4000 leaves a wide margin.
  EXPECT_GT(nonzero, 4000);
  // Mixed into an input, the sum is truncated toward zero.
  std::vector<int16_t> in(1000, 1234), mixed(1000);
  gr_proc(&g, in.data(), 1000, mixed.data());
  for (int16_t v : mixed) {
    // The sum lies between 1232.157 and 1235.843, and truncation makes that 1232..1235, hence the
    // uneven bounds.
    EXPECT_GE(v, 1234 - 2);
    EXPECT_LE(v, 1234 + 1);
  }
}

TEST(SignalGeneratorTest, StereoChannelsCarryTheSameValue) {
  for (int kind : {kGeneratorSine, kGeneratorUniform, kGeneratorGaussian}) {
    SCOPED_TRACE(kind);
    SignalGenerator g = Make(kind, -20, 2);
    std::vector<int16_t> out(320);
    gr_proc(&g, nullptr, 320, out.data());
    bool varies = false;
    for (int k = 0; k < 160; ++k) {
      EXPECT_EQ(out[2 * k], out[2 * k + 1]);
      // Equal channels would also hold for a constant output, so at least one frame must differ
      // from the first.
      varies |= out[2 * k] != out[0];
    }
    EXPECT_TRUE(varies);
  }
}

TEST(SignalGeneratorTest, SineMultipliesOrAddsAndUnknownKindsLeaveOutput) {
  SignalGenerator g = Make(kGeneratorSine, -6, 1, 4000);
  // Setting this after gr_cfg still works because the phase is loaded at the first gr_proc call.
  g.start_phase = 0;
  g.mult = 1;
  std::vector<int16_t> in(4, 2), out(4, 0);
  gr_proc(&g, in.data(), 4, out.data());
  // Phase steps of pi/2 from 0: sin = 1, 0, -1, 0 at half scale.
  EXPECT_EQ((std::vector<int16_t>{32767, 0, -32768, 0}), out);

  SignalGenerator other = Make(5, -6, 1);
  std::vector<int16_t> untouched(8, 77);
  gr_proc(&other, nullptr, 8, untouched.data());
  EXPECT_EQ(std::vector<int16_t>(8, 77), untouched);
}

// A 0 dB sine peaks at 32768; written without an input it must saturate,
// not wrap to -32768.
TEST(SignalGeneratorTest, FullScaleSineSaturatesInsteadOfWrapping) {
  SignalGenerator g = Make(kGeneratorSine, 0, 1, 4000);
  g.start_phase = 0;
  std::vector<int16_t> out(8);
  gr_proc(&g, nullptr, 8, out.data());
  // With steps of pi/2 the first sample is already the crest, the third is the trough and the
  // fifth the next crest.
  EXPECT_EQ(32767, out[0]);
  EXPECT_EQ(32767, out[4]);
  EXPECT_EQ(-32768, out[2]);
  EXPECT_EQ(32767, *std::max_element(out.begin(), out.end()));
}

TEST(SignalGeneratorDeathTest, MultOtherThanZeroOrOneWithInputAsserts) {
  // This style runs the child by starting the test binary again instead of continuing from a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SignalGenerator g = Make(kGeneratorSine, -6, 1);
  g.mult = 2;
  std::vector<int16_t> in(160, 1), out(160);
  // Without an input `mult` plays no part.
  gr_proc(&g, nullptr, 160, out.data());
  // The expected text is a regular expression, so the two bars are escaped to match literally.
  EXPECT_DEATH(gr_proc(&g, in.data(), 160, out.data()),
               "mGenerator->mult == 0 \\|\\| mGenerator->mult == 1");
  // The check comes before the split into mono and stereo, so both layouts must stop.
  g.channels = 2;
  EXPECT_DEATH(gr_proc(&g, in.data(), 160, out.data()),
               "mGenerator->mult == 0 \\|\\| mGenerator->mult == 1");
}

}  // namespace

}  // namespace webrtc
