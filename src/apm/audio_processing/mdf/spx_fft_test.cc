/*
 * Checks the packed FFT against a directly summed DFT and through round trips, in separate buffers
 * and in place. A second group swaps the CPU feature query and confirms that the previous or
 * default answers come back.
 */
#include "apm/audio_processing/mdf/spx_fft.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "apm/audio_processing/common/cpu_features.h"
#include "gtest/gtest.h"

namespace webrtc {

namespace {

TEST(SpxFftTest, RejectsOddAndTinySizes) {
  EXPECT_EQ(spx_fft_init(0), nullptr);
  EXPECT_EQ(spx_fft_init(1), nullptr);
  EXPECT_EQ(spx_fft_init(255), nullptr);
  spx_fft_destroy(nullptr);
}

// Packed layout and 1/N scaling checked against a direct DFT, and the
// unscaled inverse restoring the input, at the sizes the canceller and the
// voice effects use.
TEST(SpxFftTest, MatchesDirectDftAndRoundTrips) {
  for (int n : {256, 2048}) {
    SCOPED_TRACE(n);
    SpxFftSetup* s = spx_fft_init(n);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(spx_fft_size(s), n);
    std::mt19937 rng(n);
    std::uniform_real_distribution<float> u(-1000.f, 1000.f);
    std::vector<float> x(n), X(n), back(n);
    for (float& v : x)
      v = u(rng);
    spx_fft(s, x.data(), X.data());
    // These bins cover the packing's special cases: the two real-only ends, the first and last
    // complex bins beside them, and one ordinary bin.
    for (int k : {0, 1, 7, n / 2 - 1, n / 2}) {
      double re = 0, im = 0;
      for (int j = 0; j < n; ++j) {
        const double a = -2.0 * M_PI * double(j) * k / n;
        re += x[j] * std::cos(a);
        im += x[j] * std::sin(a);
      }
      // The direct sum is unscaled, so it is divided by n to match the forward transform's 1/N.
      re /= n;
      im /= n;
      const double tol = 1e-3;
      if (k == 0) {
        EXPECT_NEAR(X[0], re, tol);
      } else if (k == n / 2) {
        EXPECT_NEAR(X[n - 1], re, tol);
      } else {
        EXPECT_NEAR(X[2 * k - 1], re, tol) << k;
        EXPECT_NEAR(X[2 * k], im, tol) << k;
      }
    }
    spx_ifft(s, X.data(), back.data());
    for (int i = 0; i < n; ++i)
      ASSERT_NEAR(back[i], x[i], 1e-2) << i;
    // In place both ways.
    std::vector<float> y = x;
    // The forward output overwrites its own input and the inverse does the same, so this fails if
    // either transform writes a slot before it has read it.
    spx_fft(s, y.data(), y.data());
    spx_ifft(s, y.data(), y.data());
    for (int i = 0; i < n; ++i)
      ASSERT_NEAR(y[i], x[i], 1e-2) << i;
    spx_fft_destroy(s);
  }
}

// Replacement query that denies every feature, so a changed answer shows that the override is in
// force.
int NoFeatures(int) {
  return 0;
}

TEST(SpxCpuFeaturesTest, QueryIsReplaceableAndUnknownFeaturesAreAbsent) {
  EXPECT_EQ(CpuHasFeatureNative(2), 0);
  EXPECT_EQ(CpuHasFeatureNative(-1), 0);
#if defined(__x86_64__)
  EXPECT_NE(CpuHasFeatureNative(kCpuSse2), 0);  // every x86-64 has it
#endif
  // TAVO_APM_SIMD=portable takes every feature away from the default query.
  const char* level = std::getenv("TAVO_APM_SIMD");
  const bool portable = level != nullptr && std::strcmp(level, "portable") == 0;
  // The expected values follow the environment, so the test holds in a portable run as well as a
  // native one.
  const int sse2 = portable ? 0 : CpuHasFeatureNative(kCpuSse2);
  const int sse3 = portable ? 0 : CpuHasFeatureNative(kCpuSse3);
  EXPECT_EQ(CpuHasFeature(kCpuSse2), sse2);
  // The setter hands back the query it replaces; reinstalling it must restore the earlier answer.
  // Leaving the fake in place would affect later tests in this process.
  CpuFeatureQuery prev = SetCpuFeatureQuery(&NoFeatures);
  EXPECT_EQ(CpuHasFeature(kCpuSse2), 0);
  SetCpuFeatureQuery(prev);
  EXPECT_EQ(CpuHasFeature(kCpuSse2), sse2);
  SetCpuFeatureQuery(&NoFeatures);
  // A null query selects the default again, without the caller having kept the old pointer.
  SetCpuFeatureQuery(nullptr);
  EXPECT_EQ(CpuHasFeature(kCpuSse2), sse2);
  EXPECT_EQ(CpuHasFeature(kCpuSse3), sse3);
}

}  // namespace

}  // namespace webrtc
