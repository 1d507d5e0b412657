#include "apm/audio_processing/common/qmf.h"

#include <math.h>

#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "testing/audio_oracle.h"
#include "testing/peer_check.h"

namespace {

std::vector<int16_t> Signal(int n, unsigned seed) {
  // Noise with full-scale bursts, so that saturation is reached.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<int16_t> v(n);
  for (int i = 0; i < n; ++i) {
    const bool burst = (i / 640) % 3 == 1;
    v[i] = static_cast<int16_t>(burst ? (i % 2 ? 32767 : -32768) : d(rng) / 4);
  }
  return v;
}

TEST(QmfTest, MatchesReferenceSplitAndMergeBitExactly) {
  const test::AudioOracle* o = test::AudioOracle::Get();
  if (!o)
    TAVO_REQUIRE_PEERS(test::AudioOracle::MissingReason());
  const auto x = Signal(320 * 40, 5);
  int32_t s1[6] = {}, s2[6] = {}, r1[6] = {}, r2[6] = {};
  int32_t m1[6] = {}, m2[6] = {}, q1[6] = {}, q2[6] = {};
  std::vector<int16_t> lo(160), hi(160), rlo(160), rhi(160);
  std::vector<int16_t> out(320), rout(320);
  for (size_t f = 0; f < x.size() / 320; ++f) {
    const int16_t* in = &x[f * 320];
    qmf_split_bands(in, 320, lo.data(), hi.data(), s1, s2);
    o->analysis_qmf(in, 320, rlo.data(), rhi.data(), r1, r2);
    ASSERT_EQ(rlo, lo) << "frame " << f;
    ASSERT_EQ(rhi, hi) << "frame " << f;
    qmf_merge_bands(lo.data(), hi.data(), 160, out.data(), m1, m2);
    o->synthesis_qmf(lo.data(), hi.data(), 160, rout.data(), q1, q2);
    ASSERT_EQ(rout, out) << "frame " << f;
  }
}

// The bank is an all-pass overall: a tone comes back at its amplitude,
// shifted by the filters' phase, with only rounding added. One tone in each
// band.
TEST(QmfTest, SplitThenMergeRestoresTones) {
  for (double hz : {700.0, 11000.0}) {
    SCOPED_TRACE(hz);
    std::vector<int16_t> x(32000);
    for (size_t i = 0; i < x.size(); ++i)
      x[i] = static_cast<int16_t>(12000 * sin(2 * M_PI * hz * i / 32000.0));
    int32_t s1[6] = {}, s2[6] = {}, m1[6] = {}, m2[6] = {};
    std::vector<int16_t> lo(x.size() / 2), hi(x.size() / 2), y(x.size());
    // Frames of 640 samples, the most the splitter is used with.
    for (size_t f = 0; f < x.size(); f += 640) {
      qmf_split_bands(&x[f], 640, &lo[f / 2], &hi[f / 2], s1, s2);
      qmf_merge_bands(&lo[f / 2], &hi[f / 2], 320, &y[f], m1, m2);
    }
    // Least-squares fit of a sine and a cosine over the second half.
    double ss = 0, cc = 0, sy = 0, cy = 0;
    for (size_t i = 16000; i < 32000; ++i) {
      const double w = 2 * M_PI * hz * i / 32000.0;
      ss += sin(w) * sin(w);
      cc += cos(w) * cos(w);
      sy += sin(w) * y[i];
      cy += cos(w) * y[i];
    }
    const double ka = sy / ss, kb = cy / cc;
    double sig = 0, err = 0;
    for (size_t i = 16000; i < 32000; ++i) {
      const double w = 2 * M_PI * hz * i / 32000.0;
      const double fit = ka * sin(w) + kb * cos(w);
      sig += fit * fit;
      err += (y[i] - fit) * (y[i] - fit);
    }
    EXPECT_NEAR(12000, sqrt(ka * ka + kb * kb), 60);
    EXPECT_GT(10 * log10(sig / err), 60);
  }
}

}  // namespace
