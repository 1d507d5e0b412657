/*
 * Exercises the resampler through its public functions: configuration, the phase table and
 * conversion of real signals. Make only fills in a record, which needs resample_cfg or
 * resample_reset before it can convert. RunBlocks then feeds samples to resample_proc one block at
 * a time, so the channel state has to carry across calls. The tone test generates a sine, converts
 * it and judges the result with ToneSnr, which fits amplitude and phase freely and so is
 * indifferent to the filter's delay.
 */
#include "apm/audio_processing/common/rational_resampler.h"

#include <math.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace webrtc {

namespace {

// Leaves everything but these six fields zero, so the kernel stays null until the caller
// configures the record. The refusal tests depend on that.
std::unique_ptr<RationalResampler> Make(int in_rate,
                                        int out_rate,
                                        int type,
                                        int channels = 1,
                                        int order = 12,
                                        int pick = 0) {
  auto rs = std::make_unique<RationalResampler>();
  *rs = RationalResampler{};
  rs->in_rate = in_rate;
  rs->out_rate = out_rate;
  rs->type = type;
  rs->channels = channels;
  rs->order = order;
  rs->pick = pick;
  return rs;
}

// Runs `x` through in 10 ms blocks.
std::vector<int16_t> RunBlocks(RationalResampler* rs,
                               const std::vector<int16_t>& x,
                               int block) {
  std::vector<int16_t> out, buf;
  // A tail shorter than `block` is dropped, so callers pass a whole number of blocks. For stereo,
  // `block` counts the samples of both channels.
  for (size_t i = 0; i + block <= x.size(); i += block) {
    // The output count need not be the same for each block: at 16000 to 5535 a block of 160
    // samples is worth 55.35 outputs. The buffer therefore takes the upper bound, and only the n
    // samples written are kept.
    buf.resize(resample_max_output(rs, block));
    int n = -1;
    EXPECT_EQ(0, resample_proc(rs, &x[i], block, buf.data(), &n));
    EXPECT_LE(n, static_cast<int>(buf.size()));
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

// `amp` must not exceed 32767, or the cast to 16 bits goes out of range. The cast truncates toward
// zero.
std::vector<int16_t> Tone(int rate, double hz, int n, double amp) {
  std::vector<int16_t> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = static_cast<int16_t>(amp * sin(2 * M_PI * hz * i / rate));
  return v;
}

// SNR of the best-fitting sine at `hz` over the second half of `y`.
double ToneSnr(const std::vector<int16_t>& y,
               int rate,
               double hz,
               double* amp = nullptr) {
  // Skipping the first half keeps the filter's start-up transient out of the measurement.
  const size_t a = y.size() / 2, b = y.size();
  double ss = 0, cc = 0, sc = 0, sy = 0, cy = 0;
  for (size_t i = a; i < b; ++i) {
    const double w = 2 * M_PI * hz * i / rate;
    ss += sin(w) * sin(w);
    cc += cos(w) * cos(w);
    sc += sin(w) * cos(w);
    sy += sin(w) * y[i];
    cy += cos(w) * y[i];
  }
  // Least squares for ka * sin + kb * cos: the normal equations ss * ka + sc * kb = sy and sc * ka
  // + cc * kb = cy, solved by Cramer's rule.
  const double det = ss * cc - sc * sc;
  const double ka = (sy * cc - cy * sc) / det, kb = (cy * ss - sy * sc) / det;
  double sig = 0, err = 0;
  for (size_t i = a; i < b; ++i) {
    const double w = 2 * M_PI * hz * i / rate;
    const double fit = ka * sin(w) + kb * cos(w);
    sig += fit * fit;
    err += (y[i] - fit) * (y[i] - fit);
  }
  if (amp)
    *amp = sqrt(ka * ka + kb * kb);
  // The floor on err avoids a division by zero when the fit is exact.
  return 10 * log10(sig / std::max(err, 1e-9));
}

TEST(RationalResamplerTest, ReducesRatesAndPicksKernels) {
  // The greatest common divisor of 16000 and 5535 is 5, which gives M = 3200 and L = 1107.
  auto rs = Make(16000, 5535, 1);
  ASSERT_EQ(0, resample_cfg(rs.get()));
  EXPECT_EQ(1107, rs->L);
  EXPECT_EQ(3200, rs->M);
  EXPECT_EQ(&D_I_linear, rs->kernel);
  // The second channel is checked although the resampler is mono, because configuring resets both
  // states; the phase starts at L - 1 = 1106, not at 0.
  EXPECT_EQ(rs->L - 1, rs->channel[1].phase);

  struct Case {
    int in, out, type, pick;
    ResampleKernel kernel;
  };
  // Type 0 covers four kernels: up by an integer, down by an integer with and without the filter,
  // and a true ratio, 44100 to 48000 being 160/147. Types 2 to 5 differ in which direction gets
  // the anti-alias filter.
  const Case kCases[] = {
      {8000, 16000, 0, 0, &I_Shannon},
      {48000, 16000, 0, 0, &D_Shannon},
      {48000, 16000, 0, 1, &D_Pick},
      {44100, 48000, 0, 0, &I_D_Shannon},
      {48000, 16000, 2, 0, &D_I_linear},
      {16000, 48000, 2, 0, &I_D_linear},
      {48000, 16000, 3, 0, &D_I_linear},
      {16000, 48000, 3, 0, &linear_interp},
      {48000, 16000, 4, 0, &linear_interp},
      {16000, 48000, 4, 0, &I_D_linear},
      {48000, 16000, 5, 0, &linear_interp},
      {16000, 48000, 5, 0, &linear_interp},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.in << "->" << c.out << " type " << c.type);
    auto r = Make(c.in, c.out, c.type, 1, 12, c.pick);
    ASSERT_EQ(0, resample_cfg(r.get()));
    EXPECT_EQ(c.kernel, r->kernel);
  }
  // A type above 5 keeps the kernel chosen before.
  rs->type = 9;
  // The new rates are still reduced, to 1/2, even though the kernel selection is skipped.
  rs->out_rate = 8000;
  ASSERT_EQ(0, resample_cfg(rs.get()));
  EXPECT_EQ(&D_I_linear, rs->kernel);
  EXPECT_EQ(1, rs->L);
  EXPECT_EQ(2, rs->M);
}

TEST(RationalResamplerTest, RefusesWhatItHasNoRoomFor) {
  // 48001 = 6 * 8000 + 1, so the two rates share no factor and the reduction leaves them as they
  // are.
  auto rs = Make(8000, 48001, 1);  // L = 48001
  EXPECT_EQ(-1, resample_cfg(rs.get()));
  rs = Make(48001, 8000, 1);  // M = 48001
  EXPECT_EQ(-1, resample_cfg(rs.get()));
  rs = Make(16000, 8000, 1, 1, 81);
  EXPECT_EQ(-1, resample_cfg(rs.get()));
  rs = Make(16000, 8000, 9);  // no kernel to keep
  EXPECT_EQ(-1, resample_cfg(rs.get()));
  rs = Make(0, 8000, 1);
  EXPECT_EQ(-1, resample_cfg(rs.get()));

  // Three channels pass resample_cfg; it is resample_proc that refuses them, and it sets the
  // output count to 0 when it does.
  rs = Make(16000, 8000, 5, 3);
  ASSERT_EQ(0, resample_cfg(rs.get()));
  int16_t x[4] = {}, y[8];
  int n = 7;
  EXPECT_EQ(-1, resample_proc(rs.get(), x, 4, y, &n));
  EXPECT_EQ(0, n);
  auto unconfigured = Make(16000, 8000, 5);
  EXPECT_EQ(-1, resample_proc(unconfigured.get(), x, 4, y, &n));
}

TEST(RationalResamplerTest, LinearPhaseTable) {
  int32_t step[4];
  float frac[4], omf[4];
  // With L equal to M each output lands on an input sample, so the position advances by one whole
  // sample and no fraction remains.
  linear_phase_table(3, 3, step, frac, omf);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(1, step[k]);
    EXPECT_EQ(0.0f, frac[k]);
  }
  linear_phase_table(3, 4, step, frac, omf);  // positions .75 1.5 2.25 3
  // The integer parts are 0, 1, 2, 3, and each step is the change from the one before, starting
  // from 0.
  EXPECT_EQ(std::vector<int32_t>({0, 1, 1, 1}),
            std::vector<int32_t>(step, step + 4));
  EXPECT_FLOAT_EQ(0.75f, frac[0]);
  EXPECT_FLOAT_EQ(0.5f, frac[1]);
  EXPECT_FLOAT_EQ(0.25f, omf[0]);
  EXPECT_EQ(0.0f, frac[3]);
}

TEST(RationalResamplerTest, PlainLinearInterpolatesBetweenNeighbours) {
  auto rs = Make(8000, 16000, 5);
  ASSERT_EQ(0, resample_cfg(rs.get()));
  // The expected 350 lies halfway between 300, the end of the first block, and 400, the start of
  // the second, so it comes out right only if the last sample is carried over.
  const std::vector<int16_t> x = {100, 200, 300, 400, 500, 600};
  // In two blocks: the position, phase and last sample carry over.
  const auto y = RunBlocks(rs.get(), x, 3);
  // Output k sits at k/2 - 1 input samples: x[-1] = 0 first.
  EXPECT_EQ(std::vector<int16_t>(
                {0, 50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 550}),
            y);
}

// Every kernel turns a 1 kHz tone into a clean 1 kHz tone at the new rate,
// and stereo runs each channel as mono does.
TEST(RationalResamplerTest, TonesSurviveEveryKernel) {
  struct Case {
    int in, out, type, pick;
    double min_snr;
  };
  // The limits follow the method: 60 dB for the band-limited filters, down to 25 dB for plain
  // linear interpolation, whose straight segments only approximate a sine.
  const Case kCases[] = {
      {8000, 16000, 0, 0, 60},  {48000, 16000, 0, 0, 60},
      {48000, 16000, 0, 1, 80}, {16000, 48000, 0, 0, 60},
      {32000, 24000, 0, 0, 60}, {48000, 16000, 2, 0, 50},
      {16000, 48000, 2, 0, 40}, {16000, 48000, 5, 0, 25},
      {16000, 5535, 1, 0, 40},  {16000, 16000, 1, 0, 80},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.in << "->" << c.out << " type "
                                    << c.type << " pick " << c.pick);
    auto mono = Make(c.in, c.out, c.type, 1, 12, c.pick);
    auto stereo = Make(c.in, c.out, c.type, 2, 12, c.pick);
    ASSERT_EQ(0, resample_cfg(mono.get()));
    // resample_reset alone is enough here, as it configures the record before clearing the states.
    ASSERT_EQ(0, resample_reset(stereo.get()));
    const auto x = Tone(c.in, 1000, c.in / 2, 10000);
    const auto y = RunBlocks(mono.get(), x, c.in / 100);
    const double expected = static_cast<double>(x.size()) * c.out / c.in;
    // Half a second at 16000 to 5535 is worth 2767.5 outputs, so the count can't match exactly.
    EXPECT_NEAR(expected, y.size(), 2);
    double amp = 0;
    EXPECT_GT(ToneSnr(y, c.out, 1000, &amp), c.min_snr);
    EXPECT_NEAR(10000, amp, 150);

    std::vector<int16_t> xs(2 * x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      // The right channel gets an inverted, half-size copy, so any leak between channels would
      // make the left output differ from the mono run.
      xs[2 * i] = x[i];
      xs[2 * i + 1] = static_cast<int16_t>(-x[i] / 2);
    }
    const auto ys = RunBlocks(stereo.get(), xs, 2 * (c.in / 100));
    ASSERT_EQ(2 * y.size(), ys.size());
    for (size_t i = 0; i < y.size(); ++i)
      ASSERT_EQ(y[i], ys[2 * i]) << i;
  }
}

}  // namespace

}  // namespace webrtc
