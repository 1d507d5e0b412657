/*
 * Checks the real transform against closed-form spectra, a direct double-precision DFT and a
 * reference library. Most tests configure a size, transform in place and, where ordinary bins are
 * wanted, expand the packed result with opt_rfft_unpack. The same transform is also driven through
 * ooura_rdft, whose caller-owned tables persist between calls, and through the ApmRfft wrappers,
 * which use another packed layout and scaling. Random inputs come from fixed seeds, so a failure
 * repeats.
 */
#include "apm/audio_processing/common/real_fft.h"

#include <math.h>

#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "testing/audio_oracle.h"
#include "testing/peer_check.h"

namespace webrtc {

namespace {

TEST(RealFftTest, ImpulseConstantAndCosine) {
  constexpr int kN = 256;
  OptRfftConfig cfg;
  ASSERT_EQ(0, opt_rfftcfg(&cfg, kN));
  std::vector<float> x(kN, 0.0f), re(kN), im(kN);

  // A unit impulse at sample 0 has the value 1 in every bin, with no imaginary part.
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
  // Bin 0 is the plain, unscaled sum of the 256 ones; the other bins cancel.
  EXPECT_NEAR(256.0f, re[0], 1e-4);
  for (int k = 1; k < kN; ++k) {
    EXPECT_NEAR(0.0f, re[k], 1e-4) << k;
    EXPECT_NEAR(0.0f, im[k], 1e-4) << k;
  }

  for (int bin : {1, 5, 64, 127}) {
    for (int j = 0; j < kN; ++j)
      x[j] = static_cast<float>(cos(2 * M_PI * bin * j / kN));
    ASSERT_EQ(0, opt_rfft(&cfg, x.data(), kN));
    opt_rfft_unpack(re.data(), im.data(), x.data(), kN);
    // A cosine splits evenly between bin and kN - bin, 128 each. The upper one is filled in by
    // opt_rfft_unpack as a mirror of the lower half.
    EXPECT_NEAR(kN / 2, re[bin], 1e-3) << bin;
    EXPECT_NEAR(kN / 2, re[kN - bin], 1e-3) << bin;
    // The offset of 7 gives bins 8, 12, 71 and 6, none of which is a peak or the mirror of one.
    EXPECT_NEAR(0.0f, re[(bin + 7) % (kN / 2)], 1e-3) << bin;
  }
}

// Every size against a direct DFT in double precision.
TEST(RealFftTest, MatchesDirectDftAtEverySize) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  // Doubling makes the complex length n / 2 alternate between powers of four and twice a power of
  // four, while n = 4 takes its own path without bit reversal or the real post-processing step.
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
        // The sine sum is subtracted because the DFT kernel is e^(-i...). The packed words hold
        // the opposite sign, which opt_rfft_unpack flips.
        si -= x[j] * sin(2 * M_PI * j * k / n);
      }
      // Each bin sums n products, so the permitted rounding error grows with n, to about 0.05 at
      // 512.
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
    // A refused configuration is left zeroed, with n = 0, so even the otherwise valid size 8 is
    // turned down.
    EXPECT_EQ(-1, opt_rfft(&cfg, x, 8)) << n;
  }
  ASSERT_EQ(0, opt_rfftcfg(&cfg, 64));
  std::vector<float> x(128);
  // 128 is a valid size but not the configured one, and the tables were built for 64 points.
  EXPECT_EQ(-1, opt_rfft(&cfg, x.data(), 128));
}

// The same algorithm and tables as the reference library's transform, in
// the same single-precision operation order: the spectra agree bit for bit.
TEST(RealFftTest, MatchesReferenceTransformBitExactly) {
  const test::AudioOracle* o = test::AudioOracle::Get();
  // The code below dereferences `o`, so the test relies on this macro leaving the function.
  if (!o)
    TAVO_REQUIRE_PEERS(test::AudioOracle::MissingReason());
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-32768.0f, 32767.0f);
  for (int n = 4; n <= kOptRfftMaxSize; n *= 2) {
    SCOPED_TRACE(n);
    OptRfftConfig cfg;
    ASSERT_EQ(0, opt_rfftcfg(&cfg, n));
    // Zeroed for each size but kept over the four rounds, so later rounds run on the tables
    // already in place.
    std::vector<size_t> ip(64, 0);
    std::vector<float> w(n / 2), a(n), b(n);
    for (int round = 0; round < 4; ++round) {
      for (auto& v : a)
        v = d(rng);
      b = a;
      ASSERT_EQ(0, opt_rfft(&cfg, a.data(), n));
      o->rdft(n, 1, b.data(), ip.data(), w.data());
      ASSERT_EQ(b, a);
    }
  }
}

// Both directions against the reference library's transform on its own
// tables: the forward one bit for bit (also on tables built for a larger
// size first), the inverse to float rounding.
TEST(RealFftTest, BothDirectionsMatchReference) {
  const test::AudioOracle* o = test::AudioOracle::Get();
  if (!o)
    TAVO_REQUIRE_PEERS(test::AudioOracle::MissingReason());
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-32768.0f, 32767.0f);
  uint64_t work[2] = {0, 0};
  std::vector<float> table(kOptRfftMaxSize / 2);
  // 512 comes first so that the smaller sizes all run on tables built for 512 points, while the
  // reference gets new tables for each size.
  for (int n : {512, 4, 8, 16, 32, 64, 128, 256}) {
    SCOPED_TRACE(n);
    std::vector<size_t> ip(64, 0);
    std::vector<float> w(n / 2), a(n), b(n), x(n);
    for (auto& v : x)
      v = d(rng);
    a = b = x;
    ASSERT_EQ(0, ooura_rdft(n, 1, a.data(), work, table.data()));
    o->rdft(n, 1, b.data(), ip.data(), w.data());
    ASSERT_EQ(b, a);
    // `a` and `b` were just found equal, so both inverses start from the same spectrum and differ
    // only by their own arithmetic.
    ASSERT_EQ(0, ooura_rdft(n, -1, a.data(), work, table.data()));
    o->rdft(n, -1, b.data(), ip.data(), w.data());
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(b[i], a[i], 1e-6f * n * 32768) << i;
      // A forward and an inverse transform together multiply by n / 2. At n = 512 the tolerance is
      // about 17 on values of up to 8.4 million.
      EXPECT_NEAR(x[i] * n / 2, a[i], 1e-6f * n * 32768) << i;
    }
  }
  // Still 512 / 4: none of the smaller sizes rebuilt the tables.
  EXPECT_EQ(128u, work[0]);
  std::vector<float> a(1024, 1.0f);
  EXPECT_EQ(-1, ooura_rdft(1024, 1, a.data(), work, table.data()));
  EXPECT_EQ(-1, ooura_rdft(48, 1, a.data(), work, table.data()));
  EXPECT_EQ(-1, ooura_rdft(64, 0, a.data(), work, table.data()));
  // Any forward transform would have replaced a[0] with a sum of ones, so the 1 shows that the
  // refused calls left the data alone.
  EXPECT_EQ(1.0f, a[0]);
}

TEST(RealFftTest, PackedWrappersRoundTrip) {
  ApmRfft fft;
  // A refused rfft_init leaves n at 0, which is what makes the next two calls fail.
  EXPECT_EQ(-1, rfft_init(&fft, 1024));
  float dummy[4] = {};
  EXPECT_EQ(-1, rfft_forward(&fft, dummy, dummy));
  EXPECT_EQ(-1, rfft_inverse(&fft, dummy, dummy));

  constexpr int kN = 128;
  ASSERT_EQ(0, rfft_init(&fft, kN));
  std::vector<float> x(kN, 3.5f), out(kN);
  ASSERT_EQ(0, rfft_forward(&fft, x.data(), out.data()));
  // The forward wrapper divides by n, so DC is the mean of the input, not its sum.
  EXPECT_FLOAT_EQ(3.5f, out[0]);
  for (int i = 1; i < kN; ++i)
    EXPECT_NEAR(0.0f, out[i], 1e-6f) << i;

  // Bin 5 as a cosine plus a sine: real 1/2, imaginary -1/4 (the kernel is
  // e^(-i...)); the value at n/2 lands in the last word.
  for (int j = 0; j < kN; ++j) {
    x[j] = static_cast<float>(cos(2 * M_PI * 5 * j / kN) +
                              0.5 * sin(2 * M_PI * 5 * j / kN) +
                              0.25 * (j % 2 ? -1 : 1));
  }
  ASSERT_EQ(0, rfft_forward(&fft, x.data(), out.data()));
  // Bin k sits at out[2k - 1] and out[2k], so bin 5 is at 9 and 10. The cosine sums to 64, and 64
  // / 128 = 0.5; out[11] is the real part of the empty bin 6.
  EXPECT_NEAR(0.5f, out[9], 1e-5f);
  EXPECT_NEAR(-0.25f, out[10], 1e-5f);
  EXPECT_NEAR(0.25f, out[kN - 1], 1e-5f);
  EXPECT_NEAR(0.0f, out[11], 1e-5f);

  std::mt19937 rng(9);
  std::uniform_real_distribution<float> d(-1000.0f, 1000.0f);
  for (auto& v : x)
    v = d(rng);
  std::vector<float> back(kN);
  ASSERT_EQ(0, rfft_forward(&fft, x.data(), out.data()));
  // rfft_inverse undoes the 1 / n scaling and then multiplies by 2 / n, cancelling the n / 2 gain
  // of the transform pair.
  ASSERT_EQ(0, rfft_inverse(&fft, out.data(), back.data()));
  for (int i = 0; i < kN; ++i)
    EXPECT_NEAR(x[i], back[i], 1e-3f) << i;
  // In place.
  std::vector<float> y = x;
  // Input is copied into the state before any output is written, so sharing one buffer must give
  // exactly the same result.
  ASSERT_EQ(0, rfft_forward(&fft, y.data(), y.data()));
  EXPECT_EQ(out, y);
}

}  // namespace

}  // namespace webrtc
