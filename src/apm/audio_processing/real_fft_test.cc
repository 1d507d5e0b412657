/*
 * Checks the forward real transform against spectra known in advance, a direct DFT and a reference
 * library. A configuration is built for one size, the transform overwrites its input with the
 * packed spectrum, and unpacking expands that into separate real and imaginary arrays. The input
 * must therefore be refilled or copied before it is needed again. The reference comparison stops
 * at the packed form and does not exercise unpacking.
 */
#include "apm/audio_processing/real_fft.h"

#include <math.h>

#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "testing/audio_oracle.h"

namespace {

TEST(RealFftTest, ImpulseConstantAndCosine) {
  constexpr int kN = 256;
  OptRfftConfig cfg;
  ASSERT_EQ(0, opt_rfftcfg(&cfg, kN));
  std::vector<float> x(kN, 0.0f), re(kN), im(kN);

  x[0] = 1;
  ASSERT_EQ(0, opt_rfft(&cfg, x.data(), kN));
  opt_rfft_unpack(re.data(), im.data(), x.data(), kN);
  for (int k = 0; k < kN; ++k) {
    EXPECT_NEAR(1.0f, re[k], 1e-6) << k;
    EXPECT_NEAR(0.0f, im[k], 1e-6) << k;
  }

  std::fill(x.begin(), x.end(), 1.0f);
  ASSERT_EQ(0, opt_rfft(&cfg, x.data(), kN));
  opt_rfft_unpack(re.data(), im.data(), x.data(), kN);
  EXPECT_NEAR(256.0f, re[0], 1e-4);
  for (int k = 1; k < kN; ++k) {
    EXPECT_NEAR(0.0f, re[k], 1e-4) << k;
    EXPECT_NEAR(0.0f, im[k], 1e-4) << k;
  }

  // A whole number of periods puts 256 / 2 = 128 into the bin and its mirror, so bin 5 also shows
  // at 251.
  for (int bin : {1, 5, 64, 127}) {
    for (int j = 0; j < kN; ++j)
      x[j] = static_cast<float>(cos(2 * M_PI * bin * j / kN));
    ASSERT_EQ(0, opt_rfft(&cfg, x.data(), kN));
    opt_rfft_unpack(re.data(), im.data(), x.data(), kN);
    EXPECT_NEAR(kN / 2, re[bin], 1e-3) << bin;
    EXPECT_NEAR(kN / 2, re[kN - bin], 1e-3) << bin;
    // The modulo keeps the probe in the lower half, away from the mirror: 127 + 7 wraps to 6.
    EXPECT_NEAR(0.0f, re[(bin + 7) % (kN / 2)], 1e-3) << bin;
  }
}

// Every size against a direct DFT in double precision.
TEST(RealFftTest, MatchesDirectDftAtEverySize) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (int n = 4; n <= kOptRfftMaxSize; n *= 2) {
    SCOPED_TRACE(n);
    OptRfftConfig cfg;
    ASSERT_EQ(0, opt_rfftcfg(&cfg, n));
    EXPECT_FLOAT_EQ(2.0f / n, cfg.scale);
    std::vector<float> x(n), a(n), re(n), im(n);
    for (auto& v : x)
      v = d(rng);
    a = x;
    ASSERT_EQ(0, opt_rfft(&cfg, a.data(), n));
    opt_rfft_unpack(re.data(), im.data(), a.data(), n);
    for (int k = 0; k < n; ++k) {
      double sr = 0, si = 0;
      for (int j = 0; j < n; ++j) {
        sr += x[j] * cos(2 * M_PI * j * k / n);
        // Subtracted because unpacking yields the negative-exponent kernel, while the packed form
        // holds the positive sine sum.
        si -= x[j] * sin(2 * M_PI * j * k / n);
      }
      // The tolerance grows with the size, from 0.0004 at 4 points to about 0.05 at 512.
      ASSERT_NEAR(sr, re[k], 1e-4 * n) << "bin " << k;
      ASSERT_NEAR(si, im[k], 1e-4 * n) << "bin " << k;
    }
  }
}

TEST(RealFftTest, RefusesSizesItHasNoRoomFor) {
  OptRfftConfig cfg;
  for (int n : {0, 2, 3, 48, 1024, -8}) {
    EXPECT_EQ(-1, opt_rfftcfg(&cfg, n)) << n;
    float x[8] = {};
    // The failed setup leaves the record unconfigured, so even a valid size of 8 is refused.
    EXPECT_EQ(-1, opt_rfft(&cfg, x, 8)) << n;
  }
  ASSERT_EQ(0, opt_rfftcfg(&cfg, 64));
  std::vector<float> x(128);
  EXPECT_EQ(-1, opt_rfft(&cfg, x.data(), 128));
}

// The same algorithm and tables as the reference library's transform, in
// the same single-precision operation order: the spectra agree bit for bit.
TEST(RealFftTest, MatchesReferenceTransformBitExactly) {
  const test::AudioOracle* o = test::AudioOracle::Get();
  if (!o)
    GTEST_SKIP() << test::AudioOracle::MissingReason();
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-32768.0f, 32767.0f);
  for (int n = 4; n <= kOptRfftMaxSize; n *= 2) {
    SCOPED_TRACE(n);
    OptRfftConfig cfg;
    ASSERT_EQ(0, opt_rfftcfg(&cfg, n));
    // The reference's work areas start zeroed for each size and are kept across the four rounds.
    std::vector<size_t> ip(64, 0);
    std::vector<float> w(n / 2), a(n), b(n);
    for (int round = 0; round < 4; ++round) {
      for (auto& v : a)
        v = d(rng);
      b = a;
      ASSERT_EQ(0, opt_rfft(&cfg, a.data(), n));
      o->rdft(n, 1, b.data(), ip.data(), w.data());
      // Exact equality with no tolerance, so a reordered float operation that changes rounding can
      // fail here.
      ASSERT_EQ(b, a);
    }
  }
}

}  // namespace
