/*
 * Checks the sparse filter against plain convolution loops, and the filter bank by sending a sine
 * through both directions. The filter tests feed one signal in blocks of several sizes, so that a
 * fault in carrying history from one call to the next shows up as a mismatch with the reference.
 * The death tests expect the process to stop with a message that names the failed condition, so
 * rewording those checks breaks them.
 */
#include "apm/audio_processing/common/three_band_filter_bank.h"

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "apm/audio_processing/common/sparse_fir_filter.h"
#include "gtest/gtest.h"

namespace vantel_apm {
namespace {

// The history here is (3 - 1) * 3 + 2 = 8 samples, so blocks of 1 and 3 make the filter keep part
// of its old history, while 13 and 64 replace it whole.
TEST(SparseFirFilterTest, MatchesDirectConvolutionAcrossBlockSplits) {
  const float taps[] = {0.5f, -0.25f, 0.125f};
  const size_t sparsity = 3, offset = 2;
  std::vector<float> x(64);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = float(i % 7) - 3.f;
  // Reference: taps at offset + k * sparsity, zero history.
  std::vector<float> ref(x.size(), 0.f);
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t k = 0; k < 3; ++k) {
      // Signed, because a tap may reach back before the first sample; in size_t the difference
      // would wrap and pass the test below.
      const long d = long(i) - long(offset + k * sparsity);
      if (d >= 0)
        ref[i] += taps[k] * x[d];
    }
  // Blocks shorter and longer than the 8-sample history.
  for (size_t block : {1u, 3u, 8u, 13u, 64u}) {
    // A new filter for each block size, so that every run starts from silent history like the
    // reference.
    SparseFirFilter f(taps, 3, sparsity, offset);
    std::vector<float> out(x.size());
    for (size_t p = 0; p < x.size(); p += block) {
      // The last block may be short: blocks of 13 end with one of 12.
      const size_t n = std::min(block, x.size() - p);
      f.Filter(x.data() + p, n, out.data() + p);
    }
    for (size_t i = 0; i < x.size(); ++i)
      ASSERT_FLOAT_EQ(ref[i], out[i]) << "block " << block << " i " << i;
  }
}

// The block filter must give the sample-by-sample sums exactly: the
// filter bank's output feeds level and voice decisions downstream. Every
// output adds its taps first to last, from zero, with the history before
// the stream read as silence.
TEST(SparseFirFilterTest, SumsEqualTheSampleLoopBitForBit) {
  struct Case {
    size_t taps, sparsity, offset;
  };
  // The filter bank's shape (8 taps 4 apart, offsets 0 to 3), and shapes
  // whose history is shorter than four outputs or longer than a block.
  const Case cases[] = {{8, 4, 0}, {8, 4, 3}, {1, 1, 0}, {1, 5, 2},
                        {2, 1, 0}, {3, 7, 5}, {5, 2, 1}};
  uint32_t seed = 12345;
  // A fixed seed makes each run use the same data. The top 24 bits, centred and scaled, give
  // values from -8 up to just under 8, and each step is exact in float.
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 20);
  };
  // 203 is not a multiple of 4, so a single block of 203 ends with three outputs that a loop
  // working on four at a time leaves over.
  std::vector<float> x(203);
  for (float& v : x)
    v = next();
  for (const Case& c : cases) {
    std::vector<float> taps(c.taps);
    for (float& t : taps)
      t = next() / 8.f;
    std::vector<float> ref(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      float acc = 0.f;
      for (size_t k = 0; k < c.taps; ++k) {
        const long d = long(i) - long(c.offset + k * c.sparsity);
        acc += (d >= 0 ? x[d] : 0.f) * taps[k];
      }
      ref[i] = acc;
    }
    for (size_t block : {1u, 2u, 5u, 7u, 8u, 160u, 203u}) {
      SparseFirFilter f(taps.data(), c.taps, c.sparsity, c.offset);
      std::vector<float> out(x.size());
      for (size_t p = 0; p < x.size(); p += block) {
        const size_t n = std::min(block, x.size() - p);
        f.Filter(x.data() + p, n, out.data() + p);
      }
      for (size_t i = 0; i < x.size(); ++i) {
        // Exact equality on purpose: ASSERT_FLOAT_EQ would let through the small rounding
        // differences that a changed order of additions causes.
        ASSERT_EQ(ref[i], out[i])
            << "taps " << c.taps << " sparsity " << c.sparsity << " offset "
            << c.offset << " block " << block << " i " << i;
      }
    }
  }
}

// One tap with no offset needs no history, so this covers the empty state, where both history
// copies are skipped.
TEST(SparseFirFilterTest, SingleTapWithoutOffsetIsAGain) {
  const float tap = 2.f;
  SparseFirFilter f(&tap, 1, 1, 0);
  const float in[] = {1.f, -3.f, 0.5f};
  float out[3];
  f.Filter(in, 3, out);
  EXPECT_EQ(2.f, out[0]);
  EXPECT_EQ(-6.f, out[1]);
  EXPECT_EQ(1.f, out[2]);
}

// With no taps, the count minus one would wrap around in the history size, so the constructor must
// stop before it works that out.
TEST(SparseFirFilterDeathTest, RefusesNoTapsAndZeroSparsity) {
  const float tap = 1.f;
  EXPECT_DEATH(SparseFirFilter(&tap, 0, 1, 0), "num_nonzero_coeffs >= 1");
  EXPECT_DEATH(SparseFirFilter(&tap, 1, 0, 0), "sparsity >= 1");
}

TEST(ThreeBandFilterBankTest, SineComesBackDelayedInBandZero) {
  ThreeBandFilterBank bank(480);
  const int frames = 20;
  std::vector<float> in(480 * frames), out(480 * frames);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = 10000.f * sinf(2.f * float(M_PI) * 1000.f * i / 48000.f);
  std::vector<float> bands(3 * 160);
  float* b[3] = {&bands[0], &bands[160], &bands[320]};
  double band_energy[3] = {0, 0, 0};
  // The same bank runs all frames in order, so the filter history joins them into one stream.
  // Energy is counted from the third frame on, to leave out the start-up.
  for (int f = 0; f < frames; ++f) {
    bank.Analysis(&in[480 * f], 480, b);
    if (f >= 2)
      for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 160; ++i)
          band_energy[k] += b[k][i] * b[k][i];
    bank.Synthesis(b, 160, &out[480 * f]);
  }
  EXPECT_LT(band_energy[1], 1e-3 * band_energy[0]);
  EXPECT_LT(band_energy[2], 1e-3 * band_energy[0]);
  // Find the delay that best aligns output with input, then measure error.
  int best = -1;
  double best_err = 1e300, sig = 0;
  for (int d = 0; d < 200; ++d) {
    double err = 0;
    // Starting at 2400 skips the start-up and keeps i - d from going below zero, since d stays
    // under 200.
    for (size_t i = 2400; i < in.size(); ++i) {
      const double e = out[i] - in[i - d];
      err += e * e;
    }
    if (err < best_err)
      best_err = err, best = d;
  }
  for (size_t i = 2400; i < in.size(); ++i)
    sig += in[i] * in[i];
  EXPECT_GT(best, 0);
  EXPECT_LT(best_err / sig, 1e-2) << "delay " << best;  // better than -20 dB
}

// 481 leaves a remainder of 1. A frame of 240 does divide by 3, but gives 80 samples per band
// where the bank was built for 160, so the size check stops it instead.
TEST(ThreeBandFilterBankDeathTest, RefusesLengthsNotDivisibleByThree) {
  EXPECT_DEATH(ThreeBandFilterBank(481), "is not evenly divisible by");
  ThreeBandFilterBank bank(480);
  std::vector<float> in(240), bands(3 * 80);
  float* b[3] = {&bands[0], &bands[80], &bands[160]};
  EXPECT_DEATH(bank.Analysis(in.data(), 240, b), "in_buffer_");
}

}  // namespace
}  // namespace vantel_apm
