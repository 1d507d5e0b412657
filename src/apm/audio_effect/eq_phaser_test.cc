// The overlap-add equaliser and the phaser, measured.
#include <math.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apm/audio_effect/fft_eq.h"
#include "apm/audio_effect/phaser.h"
#include "apm/audio_processing/common/apm_log.h"
#include "gtest/gtest.h"

namespace webrtc {

namespace {

// The log callback is a plain function with no context argument, so captured text goes into this
// global. Tests that check the log clear it first.
std::string g_eq_log;
void CaptureEqLog(const char* text, int length) {
  g_eq_log.append(text, length);
}

// The fixed seed repeats the same samples on each run. amp must stay within 32767, or the cast to
// int16 would change values.
std::vector<int16_t> Noise(int n, int amp, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amp, amp);
  std::vector<int16_t> v(n);
  for (auto& s : v)
    s = static_cast<int16_t>(d(rng));
  return v;
}

TEST(FftEqTest, CurveFollowsTheBandGains) {
  auto eq = std::make_unique<FftEq>();
  ASSERT_EQ(0, FftEq_Init(eq.get(), 48000, 10));
  const float v[10] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f,
                       0.6f, 0.7f, 0.8f, 0.9f, 1.5f};
  FftEq_SetGains(eq.get(), v);
  // Bins are 23.4375 Hz apart, so bin 1 lies below the first centre and bin 683, at about 16008
  // Hz, is the first one past the last centre; both take an end gain unchanged.
  const float bw = 48000.0f / 2048;
  EXPECT_FLOAT_EQ(0.1f, eq->gains[1]);    // 23 Hz < 30 Hz
  EXPECT_FLOAT_EQ(1.5f, eq->gains[683]);  // 16008 Hz
  // Between centres the curve rises monotonically from one gain to the next.
  for (int i = 2; i < 682; ++i)
    ASSERT_LE(eq->gains[i - 1], eq->gains[i] + 1e-6f) << i * bw;
  // Half way between 1000 and 2000 Hz (1500 Hz, bin 64) the mean of 0.6/0.7.
  EXPECT_NEAR(0.65f, eq->gains[64], 1e-4);
  // A bin's real and imaginary parts sit at 2k - 1 and 2k and share one gain, so phase is kept.
  // The last slot belongs to Nyquist, bin 1024.
  EXPECT_FLOAT_EQ(eq->gains[64], eq->curve[2 * 64 - 1]);
  EXPECT_FLOAT_EQ(eq->gains[64], eq->curve[2 * 64]);
  EXPECT_FLOAT_EQ(eq->gains[1024], eq->curve[2047]);
  FftEq_Free(eq.get());
}

TEST(FftEqTest, FlatGainsDelayByOneHopAndZerosUntilReady) {
  auto eq = std::make_unique<FftEq>();
  ASSERT_EQ(0, FftEq_Init(eq.get(), 48000, 10));
  const auto in = Noise(20 * 1024, 20000, 3);
  std::vector<int16_t> out(in.size());
  for (size_t k = 0; k < in.size(); k += 1024) {
    int count = 0;
    // One hop goes in and one comes out per call. What comes out is the previous hop, because a
    // hop is complete once two overlapping frames have covered it.
    EXPECT_EQ(1024, FftEq_Process(eq.get(), &in[k], 1024, &out[k], &count));
    EXPECT_EQ(1024, count);
  }
  for (int i = 0; i < 1024; ++i)
    ASSERT_EQ(0, out[i]);
  // One step of tolerance: the float result can land just under an integer, and the cast to int16
  // truncates.
  for (size_t i = 1024; i < in.size(); ++i)
    ASSERT_NEAR(in[i - 1024], out[i], 1) << i;
  FftEq_Free(eq.get());

  // 10 ms blocks: silence until a hop is through, then the input.
  ASSERT_EQ(0, FftEq_Init(eq.get(), 48000, 10));
  std::vector<int16_t> o(480);
  // Two blocks make 960 samples, still short of the 1024 needed for a hop.
  for (int call = 0; call < 2; ++call) {
    FftEq_Process(eq.get(), &in[call * 480], 480, o.data(), nullptr);
    EXPECT_EQ(std::vector<int16_t>(480, 0), o);
  }
  FftEq_Free(eq.get());
}

TEST(FftEqTest, BandGainScalesItsToneAndLoudOutputSaturates) {
  auto eq = std::make_unique<FftEq>();
  ASSERT_EQ(0, FftEq_Init(eq.get(), 48000, 10));
  float v[10];
  for (float& g : v)
    g = 1.0f;
  v[5] = 0.5f;  // 1000 Hz
  FftEq_SetGains(eq.get(), v);
  const int n = 48000;
  std::vector<int16_t> in(n), out(n);
  for (int i = 0; i < n; ++i)
    in[i] = static_cast<int16_t>(10000 * sin(2 * M_PI * 1000 * i / 48000));
  for (int k = 0; k + 480 <= n; k += 480)
    FftEq_Process(eq.get(), &in[k], 480, &out[k], nullptr);
  // Correlating with cosine and sine gives the tone's amplitude whatever its delay. The second
  // half is 24000 samples, 500 whole periods, and leaves out the start-up silence; 10000 at gain
  // 0.5 should measure 5000.
  double c = 0, s = 0;
  for (int i = n / 2; i < n; ++i) {
    c += out[i] * cos(2 * M_PI * 1000 * i / 48000);
    s += out[i] * sin(2 * M_PI * 1000 * i / 48000);
  }
  EXPECT_NEAR(5000, 2 * sqrt(c * c + s * s) / (n / 2), 25);

  // Gain 4 on a loud tone: clipped at full scale, never wrapped to the
  // other sign.
  for (float& g : v)
    g = 4.0f;
  FftEq_SetGains(eq.get(), v);
  for (int i = 0; i < n; ++i)
    in[i] = static_cast<int16_t>(20000 * sin(2 * M_PI * 1000 * i / 48000));
  for (int k = 0; k + 480 <= n; k += 480)
    FftEq_Process(eq.get(), &in[k], 480, &out[k], nullptr);
  // 20000 * 4 = 80000 is far above full scale. Such a sine moves by at most about 10500 per
  // sample, so a step over 20000 would mean a wrap to the other sign.
  int jumps = 0;
  for (int i = n / 2; i < n; ++i)
    jumps += abs(out[i] - out[i - 1]) > 20000;
  EXPECT_EQ(0, jumps);
  EXPECT_EQ(32767, *std::max_element(out.begin() + n / 2, out.end()));
  FftEq_Free(eq.get());
}

TEST(FftEqTest, FullInputRingDropsTheBlockWithALogLine) {
  auto eq = std::make_unique<FftEq>();
  ASSERT_EQ(0, FftEq_Init(eq.get(), 48000, 10));
  g_eq_log.clear();
  ApmLog_SetCallback(&CaptureEqLog);
  // 5000 samples exceed the room in the input ring, so the block is dropped whole. The call still
  // reports 5000 and fills the output with zeros, so the caller's block length is kept.
  std::vector<int16_t> big(5000, 1), out(5000);
  EXPECT_EQ(5000,
            FftEq_Process(eq.get(), big.data(), 5000, out.data(), nullptr));
  // The callback outlives the test unless it is taken off here, and later log lines would go on
  // filling the string.
  ApmLog_SetCallback(nullptr);
  EXPECT_NE(std::string::npos,
            g_eq_log.find("push in buf is full !!,inlen 5000"));
  EXPECT_EQ(std::vector<int16_t>(5000, 0), out);
  FftEq_Free(eq.get());
}

// With no depth the delay is constant, so the output can be predicted sample by sample from a
// separately run equaliser.
TEST(PhaserTest, DepthZeroIsAFeedbackCombOnTheEqualisedInput) {
  auto ph = std::make_unique<Phaser>();
  ASSERT_EQ(0, Phaser_Create(ph.get()));
  ASSERT_EQ(0, Phaser_Config(ph.get(), 48000, 0.013f, 0.0f, 2.0f, 0.8f));
  // 0.013 s * 48000 = 624 samples.
  EXPECT_EQ(624, ph->base);
  auto ref_eq = std::make_unique<FftEq>();
  // The reference runs at 44100 although the phaser is configured for 48000. Bin width, and with
  // it the gain curve, depends on this rate, so it must match the equaliser inside the phaser for
  // the comparison to hold.
  ASSERT_EQ(0, FftEq_Init(ref_eq.get(), 44100, 10));
  FftEq_SetGains(ref_eq.get(), kPhaserEqGains);

  const auto in = Noise(48000, 12000, 9);
  std::vector<int16_t> out(in.size()), x(in.size());
  for (size_t i = 0; i < in.size(); i += 480) {
    EXPECT_EQ(480, Phaser_Process(ph.get(), &in[i], 480, &out[i], nullptr));
    FftEq_Process(ref_eq.get(), &in[i], 480, &x[i], nullptr);
  }
  // One sample more than the base delay of 624.
  const int delay = 625;
  std::vector<int> w(in.size());
  int16_t prev_out = 0;
  int mismatches = 0;
  for (size_t t = 0; t < in.size(); ++t) {
    const int expect = t >= delay ? w[t - delay] : 0;
    if (abs(expect - out[t]) > 1)
      ++mismatches;
    // The line takes the equalised input plus 0.8 of the output one sample earlier, so prev_out is
    // updated afterwards. Feeding back the real output, not the predicted one, keeps a rounding
    // difference of 1 from building up.
    w[t] = std::clamp(static_cast<int>(prev_out * 0.8f + x[t]), -32767, 32767);
    prev_out = out[t];
  }
  EXPECT_EQ(0, mismatches);
  Phaser_Free(ph.get());
  FftEq_Free(ref_eq.get());
}

TEST(PhaserTest, DepthAboveBaseIsRefused) {
  auto ph = std::make_unique<Phaser>();
  ASSERT_EQ(0, Phaser_Create(ph.get()));
  g_eq_log.clear();
  ApmLog_SetCallback(&CaptureEqLog);
  // A depth of 0.02 s is 960 samples against a base of 480, more than the delay has to give. The
  // second call has no depth but a base of 43200 samples, and is refused too.
  EXPECT_EQ(-1, Phaser_Config(ph.get(), 48000, 0.01f, 0.02f, 2.0f, 0.5f));
  EXPECT_EQ(-1, Phaser_Config(ph.get(), 48000, 0.9f, 0.0f, 2.0f, 0.5f));
  ApmLog_SetCallback(nullptr);
  EXPECT_NE(std::string::npos,
            g_eq_log.find("delay greater than basic delay !!!"));
  // Base and feedback still hold their values from Phaser_Create, not the 0.5 passed above.
  EXPECT_EQ(573, ph->base);
  EXPECT_EQ(0.8f, ph->feedback);
  // A swept phaser takes blocks longer than its line's piece (run in
  // pieces) and odd sizes without reading outside its line.
  ASSERT_EQ(0, Phaser_Config(ph.get(), 48000, 0.005f, 0.004f, 2.0f, 0.7f));
  const auto in = Noise(48000, 30000, 4);
  std::vector<int16_t> out(48000);
  const int sizes[] = {2048, 333, 1500, 480};
  size_t at = 0;
  for (int k = 0; at < in.size(); ++k) {
    // The last block is cut to what is left, so the run ends exactly at 48000.
    const int m = std::min<int>(sizes[k % 4], in.size() - at);
    EXPECT_EQ(m, Phaser_Process(ph.get(), &in[at], m, &out[at], nullptr));
    at += m;
  }
  // Summing in double avoids integer overflow: one squared sample can reach about 10^9, and 24000
  // of them are added.
  double energy = 0;
  for (size_t i = 24000; i < out.size(); ++i)
    energy += out[i] * static_cast<double>(out[i]);
  EXPECT_GT(energy, 0.0);
  Phaser_Free(ph.get());
}

}  // namespace

}  // namespace webrtc
