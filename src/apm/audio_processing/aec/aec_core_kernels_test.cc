/*
 * Checks the ten kernels, their constant tables and the 256-point transform in three ways: plain
 * form against SSE2 form, either form against values worked out in the test, and the transform
 * against two other implementations. Random inputs come from fixed seeds, so a failure repeats. In
 * the large comparison each stage's plain result feeds both forms of the next stage, which keeps
 * rounding differences from piling up along the chain. The tests share no data except the
 * process-wide routine table and the processor query, and the one test that replaces the query
 * puts it back.
 */
#include "apm/audio_processing/aec/aec_core_kernels.h"

#include <math.h>
#include <string.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apm/audio_processing/common/cpu_features.h"
#include "apm/audio_processing/common/real_fft.h"
#include "gtest/gtest.h"
#include "testing/audio_oracle.h"
#include "testing/peer_check.h"

namespace webrtc {

namespace {

using Row2 = float[2][kAecBins];
using Store2 = float[2][kAecStoreLen];
// A struct around the array lets make_unique place its 2 x 42 x 129 floats, about 43 KB, on the
// heap instead of the test's stack.
struct StoreBox {
  Store2 v;
};

// The generator is taken by reference, so successive calls continue one sequence and give
// different data. Two-row arrays are filled in one call through their first element, since the
// rows are contiguous.
void FillRandom(float* v, int n, std::mt19937& rng, float lo, float hi) {
  std::uniform_real_distribution<float> d(lo, hi);
  for (int i = 0; i < n; ++i)
    v[i] = d(rng);
}

// |a - b| within 1e-5 of the larger magnitude, element by element.
void ExpectRelClose(const float* a, const float* b, int n, const char* what) {
  for (int i = 0; i < n; ++i) {
    const float scale = fmaxf(fabsf(a[i]), fabsf(b[i]));
    // A failed ASSERT leaves only this helper, so the calling test goes on to its next kernel. A
    // NaN on either side makes the comparison false and therefore fails.
    ASSERT_LE(fabsf(a[i] - b[i]), 1e-5f * scale + 1e-30f)
        << what << " element " << i << ": " << a[i] << " vs " << b[i];
  }
}

TEST(AecKernelsTest, CpuQueryAndConstantTables) {
  EXPECT_EQ(0, CpuHasFeature(2));
  EXPECT_EQ(0, CpuHasFeatureNative(2));
  EXPECT_EQ(0.0f, kAecWeightCurve[0]);
  EXPECT_FLOAT_EQ(0.1f, kAecWeightCurve[1]);
  EXPECT_FLOAT_EQ(0.4f, kAecWeightCurve[128]);
  EXPECT_FLOAT_EQ(1.0f, kAecOverdriveCurve[0]);
  EXPECT_FLOAT_EQ(2.0f, kAecOverdriveCurve[128]);
  EXPECT_EQ(0.0f, kAecSqrtHanning[0]);
  EXPECT_FLOAT_EQ(1.0f, kAecSqrtHanning[128]);
  for (int i = 0; i < kAecBins; ++i) {
    SCOPED_TRACE(i);
    // Entry 0 is a case of its own because the formula would take the square root of -1/127. The
    // tolerance of 5.001e-5 is just over half of 1e-4, so it admits entries rounded to four
    // decimals.
    const double w = i == 0 ? 0.0 : 0.3 * sqrt((i - 1) / 127.0) + 0.1;
    EXPECT_NEAR(w, kAecWeightCurve[i], 5.001e-5);
    EXPECT_NEAR(sqrt(i / 128.0) + 1, kAecOverdriveCurve[i], 5.001e-5);
    EXPECT_NEAR(sin(M_PI * i / 256), kAecSqrtHanning[i], 1e-7);
  }
  // Overlap-add needs the two window halves' squares to sum to one.
  for (int i = 0; i <= 128; ++i) {
    // Entry 128 - i is sin(pi/2 - pi i / 256) = cos(pi i / 256), so the sum is sine squared plus
    // cosine squared.
    const float a = kAecSqrtHanning[i], b = kAecSqrtHanning[128 - i];
    EXPECT_NEAR(1.0f, a * a + b * b, 2e-7f) << i;
  }
}

TEST(AecKernelsTest, FftRoundTripAndForwardBitExactWithToolkit) {
  std::mt19937 rng(3);
  for (int sse2 : {0, 1}) {
    SCOPED_TRACE(sse2);
    AecFft fft;
    AecFft_Init(&fft, sse2);
    EXPECT_EQ(sse2, fft.use_sse2);
    for (int trial = 0; trial < 5; ++trial) {
      float x[kAecFftLen], a[kAecFftLen], ref[kAecFftLen];
      FillRandom(x, kAecFftLen, rng, -32768.0f, 32767.0f);
      memcpy(a, x, sizeof(x));
      memcpy(ref, x, sizeof(x));
      // The zeroed sizes make the first ooura_rdft call build its tables, which is why table may
      // start uninitialised. The inverse call further down reuses both.
      uint64_t work[2] = {};
      float table[128];
      AecFft_Forward(&fft, a);
      ooura_rdft(kAecFftLen, 1, ref, work, table);
      // Equality of bits, not of values within a tolerance: the vectorised butterflies must do the
      // same float operations in the same order as the scalar ones.
      ASSERT_EQ(0, memcmp(a, ref, sizeof(a)));
      // The toolkit inverts in another operation order (the reference
      // library's order is checked below): equal to rounding.
      AecFft_Inverse(&fft, a);
      ooura_rdft(kAecFftLen, -1, ref, work, table);
      for (int i = 0; i < kAecFftLen; ++i)
        ASSERT_NEAR(ref[i], a[i], 128.0f * 32768.0f * 1e-6f) << i;
      // The inverse is unscaled, so the input returns 128 times larger, up to about 4.2 million.
      // The tolerance is one millionth of that, about 4.2.
      for (int i = 0; i < kAecFftLen; ++i)
        ASSERT_NEAR(128.0f * x[i], a[i], 128.0f * 32768.0f * 1e-6f) << i;
    }
  }
  // Bin 1's cosine lands in element 2 and its sine, with the transform's
  // sign, in element 3; bin 128 in element 1.
  AecFft fft;
  AecFft_Init(&fft, 0);
  float a[kAecFftLen];
  // One full sine cycle: the sum of sin squared over 256 points is 128, which lands in element 3,
  // while the cosine sum in element 2 cancels.
  for (int j = 0; j < kAecFftLen; ++j)
    a[j] = static_cast<float>(sin(2 * M_PI * j / kAecFftLen));
  AecFft_Forward(&fft, a);
  EXPECT_NEAR(0.0f, a[2], 1e-4);
  EXPECT_NEAR(128.0f, a[3], 1e-4);
  // Alternating signs are bin 128 itself: each product with cos(pi j) is 1, so element 1 gets 256
  // and the plain sum in element 0 is 0.
  for (int j = 0; j < kAecFftLen; ++j)
    a[j] = (j & 1) ? -1.0f : 1.0f;
  AecFft_Forward(&fft, a);
  EXPECT_NEAR(256.0f, a[1], 1e-4);
  EXPECT_NEAR(0.0f, a[0], 1e-4);
}

// Both directions, plain and vectorised, agree bit for bit with the
// reference library's 256-point real DFT.
TEST(AecKernelsTest, FftBitExactWithReferenceLibrary) {
  const test::AudioOracle* o = test::AudioOracle::Get();
  if (!o)
    TAVO_REQUIRE_PEERS(test::AudioOracle::MissingReason());
  std::mt19937 rng(5);
  for (int sse2 : {0, 1}) {
    SCOPED_TRACE(sse2);
    AecFft fft;
    AecFft_Init(&fft, sse2);
    // These outlive the trial loop, so the zeroed ip makes only the first call build the tables
    // and later calls reuse them.
    std::vector<size_t> ip(2 + 16, 0);
    std::vector<float> w(128);
    for (int trial = 0; trial < 5; ++trial) {
      float a[kAecFftLen], b[kAecFftLen];
      FillRandom(a, kAecFftLen, rng, -32768.0f, 32767.0f);
      memcpy(b, a, sizeof(a));
      AecFft_Forward(&fft, a);
      o->rdft(kAecFftLen, 1, b, ip.data(), w.data());
      ASSERT_EQ(0, memcmp(a, b, sizeof(a))) << "forward, trial " << trial;
      // The forward check has just proved a and b identical, so a mismatch after this step belongs
      // to the inverse alone.
      AecFft_Inverse(&fft, a);
      o->rdft(kAecFftLen, -1, b, ip.data(), w.data());
      ASSERT_EQ(0, memcmp(a, b, sizeof(a))) << "inverse, trial " << trial;
    }
  }
}

TEST(AecKernelsTest, ProcessTableIsChosenOnceAndWhole) {
  const AecKernels& t = AecCoreKernels();
  const bool sse2 = CpuHasFeature(kCpuSse2) != 0;
  EXPECT_EQ(sse2, AecCoreKernelsUseSse2());
  const AecKernels& want = sse2 ? AecSse2Kernels() : AecPlainKernels();
  // Comparing bytes works because the table holds nothing but function pointers. It also catches a
  // table mixed from both forms.
  EXPECT_EQ(0, memcmp(&t, &want, sizeof(t)));
  // A later change of the query does not touch the table.
  CpuFeatureQuery old = SetCpuFeatureQuery([](int) { return 0; });
  EXPECT_EQ(&t, &AecCoreKernels());
  EXPECT_EQ(0, memcmp(&AecCoreKernels(), &want, sizeof(t)));
  // Restored so that later tests see the real processor. The checks above are EXPECTs, so this
  // line is reached even when they fail.
  SetCpuFeatureQuery(old);
  AecKernels installed = AecPlainKernels();
  aec_install_sse2_kernels(&installed);
  // The copy started out plain, so an entry the installer skipped would show up here.
  EXPECT_EQ(0, memcmp(&installed, &AecSse2Kernels(), sizeof(installed)));
#if defined(__SSE2__)
  // All ten entries differ between the two forms.
  const void* const* p =
      reinterpret_cast<const void* const*>(&AecPlainKernels());
  const void* const* s =
      reinterpret_cast<const void* const*>(&AecSse2Kernels());
  for (size_t i = 0; i < sizeof(AecKernels) / sizeof(void*); ++i)
    EXPECT_NE(p[i], s[i]) << "entry " << i;
  EXPECT_EQ(10u, sizeof(AecKernels) / sizeof(void*));
#endif
}

TEST(AecKernelsTest, PartitionDelayZeroTiesAndPeak) {
  for (const AecKernels* k : {&AecPlainKernels(), &AecSse2Kernels()}) {
    auto w = std::make_unique<StoreBox>();
    memset(w->v, 0, sizeof(Store2));
    // With no energy anywhere all 42 partitions tie, and the lowest index, 0, must win.
    EXPECT_EQ(0, k->peak_partition(42, w->v));
    // Equal energy in partitions 3 and 5: the lower index.
    w->v[0][3 * kAecBins + 7] = 2.0f;
    // Uses the imaginary row and bin 128, the single bin left over after 32 groups of four, so a
    // vector loop without its tail would miss this energy.
    w->v[1][5 * kAecBins + 128] = 2.0f;
    EXPECT_EQ(3, k->peak_partition(12, w->v));
    w->v[0][9 * kAecBins + 128] = 3.0f;
    EXPECT_EQ(9, k->peak_partition(12, w->v));
    // Partitions at or beyond the count are not looked at.
    w->v[0][20 * kAecBins] = 100.0f;
    EXPECT_EQ(9, k->peak_partition(12, w->v));
    EXPECT_EQ(20, k->peak_partition(42, w->v));
  }
}

TEST(AecKernelsTest, UnitGainsChangeNothing) {
  std::mt19937 rng(11);
  float g[kAecBins];
  for (float& v : g)
    v = 1.0f;
  for (const AecKernels* k : {&AecPlainKernels(), &AecSse2Kernels()}) {
    Row2 s, before;
    FillRandom(&s[0][0], 2 * kAecBins, rng, -1e5f, 1e5f);
    memcpy(before, s, sizeof(s));
    // Multiplying by 1.0f is exact, so even the bits must survive.
    k->apply_gain(g, s);
    EXPECT_EQ(0, memcmp(before, s, sizeof(s)));
  }
}

// Every entry of the SSE2 table against its plain form on random inputs.
TEST(AecKernelsTest, Sse2MatchesPlainOnRandomSpectra) {
  const AecKernels& p = AecPlainKernels();
  const AecKernels& s = AecSse2Kernels();
  std::mt19937 rng(17);
  AecFft fft;
  // Both adapt forms below share this one scalar transform, so a difference between them comes
  // from the kernels and not from the FFT.
  AecFft_Init(&fft, 0);
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE(trial);
    auto x = std::make_unique<StoreBox>();
    auto w1 = std::make_unique<StoreBox>();
    auto w2 = std::make_unique<StoreBox>();
    FillRandom(&x->v[0][0], 2 * kAecStoreLen, rng, -3e4f, 3e4f);
    FillRandom(&w1->v[0][0], 2 * kAecStoreLen, rng, -1.0f, 1.0f);
    memcpy(w2->v, w1->v, sizeof(Store2));
    const int parts = trial % 2 ? 42 : 12;
    // The positions are 0, 5, 10 and 15. Trial 2 has 12 partitions and starts at 10, so the store
    // index wraps after two steps.
    const int wpos = (trial * 5) % parts;

    Row2 y1, y2;
    // The estimate is added to y, so both copies start from the same non-zero values; a kernel
    // that overwrote y would differ from one that adds.
    FillRandom(&y1[0][0], 2 * kAecBins, rng, -10.0f, 10.0f);
    memcpy(y2, y1, sizeof(y1));
    p.echo_estimate(parts, wpos, x->v, w1->v, y1);
    s.echo_estimate(parts, wpos, x->v, w1->v, y2);
    ExpectRelClose(&y1[0][0], &y2[0][0], 2 * kAecBins, "echo_estimate");

    float power[kAecBins];
    FillRandom(power, kAecBins, rng, 0.0f, 1e6f);
    Row2 e1, e2;
    FillRandom(&e1[0][0], 2 * kAecBins, rng, -1e4f, 1e4f);
    // Bins 0 and 128 of a real signal's spectrum have no imaginary part, and the packed layout has
    // no place for one.
    e1[1][0] = e1[1][128] = 0;
    // Some bins below the threshold, some above.
    for (int k = 0; k < kAecBins; k += 3)
      power[k] = 1e12f;
    memcpy(e2, e1, sizeof(e1));
    // The limit is 0.015. A bin with power 1e12 stays near 1e-8 and is not limited, whereas an
    // error of 8000 at power 1e5 gives 0.08, is cut to 0.015 and leaves as 0.0075 after mu.
    p.scale_error(0.5f, 1.5e-6f * 1e4f, power, e1);
    s.scale_error(0.5f, 1.5e-6f * 1e4f, power, e2);
    ExpectRelClose(&e1[0][0], &e2[0][0], 2 * kAecBins, "scale_error");

    p.adapt(&fft, parts, wpos, x->v, e1, w1->v);
    s.adapt(&fft, parts, wpos, x->v, e1, w2->v);
    // Compares the whole store, so with 12 partitions the slots from 12 up must also stay equal.
    ExpectRelClose(&w1->v[0][0], &w2->v[0][0], 2 * kAecStoreLen, "adapt");

    float g1[kAecBins], g2[kAecBins];
    FillRandom(g1, kAecBins, rng, -0.1f, 1.0f);
    memcpy(g2, g1, sizeof(g1));
    p.overdrive(3.7f, 0.4f, 0.2f, g1);
    s.overdrive(3.7f, 0.4f, 0.2f, g2);
    ExpectRelClose(g1, g2, kAecBins, "overdrive");

    Row2 s1, s2;
    FillRandom(&s1[0][0], 2 * kAecBins, rng, -1e4f, 1e4f);
    memcpy(s2, s1, sizeof(s1));
    p.apply_gain(g1, s1);
    s.apply_gain(g1, s2);
    ExpectRelClose(&s1[0][0], &s2[0][0], 2 * kAecBins, "apply_gain");

    AecCoherenceState c1;
    FillRandom(&c1.sde[0][0], 2 * kAecBins, rng, -1e6f, 1e6f);
    FillRandom(&c1.sxd[0][0], 2 * kAecBins, rng, -1e6f, 1e6f);
    FillRandom(c1.sx, kAecBins, rng, 1.0f, 1e6f);
    FillRandom(c1.sd, kAecBins, rng, 1.0f, 1e6f);
    FillRandom(c1.se, kAecBins, rng, 1.0f, 1e6f);
    AecCoherenceState c2 = c1;
    Row2 d;
    FillRandom(&d[0][0], 2 * kAecBins, rng, -1e3f, 1e3f);
    int16_t div1 = trial & 1, div2 = trial & 1;
    int ext1 = -1, ext2 = -1;
    // The four trials run through the four pairs of rate factor and extended flag: 1/0, 2/0, 1/1
    // and 2/1. The divergence flag starts at 0 and 1 in turn because its old value affects the
    // result.
    p.update_spectra(1 + trial % 2, trial / 2, e1, d, s1, &c1, &div1, &ext1);
    s.update_spectra(1 + trial % 2, trial / 2, e1, d, s1, &c2, &div2, &ext2);
    // Runs from sde through the entire record as one flat array, which holds only while the state
    // consists of floats alone.
    ExpectRelClose(&c1.sde[0][0], &c2.sde[0][0], sizeof(c1) / sizeof(float),
                   "update_spectra");
    EXPECT_EQ(div1, div2);
    EXPECT_EQ(ext1, ext2);

    float ne1[kAecBins], nf1[kAecBins], ne2[kAecBins], nf2[kAecBins];
    p.coherence(&c1, ne1, nf1);
    s.coherence(&c1, ne2, nf2);
    ExpectRelClose(ne1, ne2, kAecBins, "coherence near/error");
    ExpectRelClose(nf1, nf2, kAecBins, "coherence near/far");

    float packed[kAecFftLen];
    FillRandom(packed, kAecFftLen, rng, -1e5f, 1e5f);
    Row2 sc1, sc2;
    p.store_as_complex(packed, sc1);
    s.store_as_complex(packed, sc2);
    ExpectRelClose(&sc1[0][0], &sc2[0][0], 2 * kAecBins, "store_as_complex");
    EXPECT_EQ(packed[1], sc1[0][128]);
    EXPECT_EQ(0.0f, sc1[1][0]);
    EXPECT_EQ(0.0f, sc1[1][128]);

    EXPECT_EQ(p.peak_partition(parts, w1->v), s.peak_partition(parts, w1->v));

    float in[kAecFftLen], o1[kAecFftLen], o2[kAecFftLen];
    FillRandom(in, kAecFftLen, rng, -3e4f, 3e4f);
    p.window(in, o1);
    s.window(in, o2);
    ExpectRelClose(o1, o2, kAecFftLen, "window");
    // The second half falls, so sample 200 takes window entry 256 - 200 = 56.
    EXPECT_EQ(in[200] * kAecSqrtHanning[56], o1[200]);
  }
}

// The coherence update against the rules written out in doubles: smoothing
// weights by rate factor and filter mode, the far-power floor of 15, and
// the two divergence decisions.
TEST(AecKernelsTest, CoherenceUpdateRules) {
  struct Case {
    int rate_factor, extended;
    float a;
  } const kCases[] = {{1, 0, 0.9f}, {2, 0, 0.93f}, {1, 1, 0.9f}, {2, 1, 0.9f}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.rate_factor << "/" << c.extended);
    AecCoherenceState st = {};
    Row2 e = {}, d = {}, x = {};
    // From a zero state only the new share 1 - a remains. With a = 0.9 the near power 100 gives
    // 10, and with a = 0.93 it gives 7.
    d[0][5] = 10;
    e[0][5] = 3;
    x[0][5] = 1;  // |X|^2 = 1 is raised to 15
    int16_t div = 0;
    int extreme = 0;
    AecPlainKernels().update_spectra(c.rate_factor, c.extended, e, d, x, &st,
                                     &div, &extreme);
    const float b = 1.0f - c.a;
    EXPECT_FLOAT_EQ(b * 100, st.sd[5]);
    EXPECT_FLOAT_EQ(b * 9, st.se[5]);
    EXPECT_FLOAT_EQ(b * 15, st.sx[5]);
    EXPECT_FLOAT_EQ(b * 30, st.sde[5][0]);
    // The floor raises only the far power: the cross term still uses the real x of 1, giving 10 x
    // 1.
    EXPECT_FLOAT_EQ(b * 10, st.sxd[5][0]);
    EXPECT_EQ(0, div);
    EXPECT_EQ(0, extreme);
  }
  // Hysteresis: once set, the error must fall 5 % below the near end.
  AecCoherenceState st = {};
  Row2 e = {}, d = {}, x = {};
  d[0][1] = 100;
  e[0][1] = 101;
  int16_t div = 0;
  int extreme = 0;
  AecPlainKernels().update_spectra(1, 0, e, d, x, &st, &div, &extreme);
  EXPECT_EQ(1, div);
  e[0][1] = 99;
  // Clearing the spectra makes each step depend on the new block alone, while div is deliberately
  // carried over as the hysteresis memory. In power, 99 is only 2 % below the near end and keeps
  // the flag; 95 is nearly 10 % below and clears it.
  memset(&st, 0, sizeof(st));
  AecPlainKernels().update_spectra(1, 0, e, d, x, &st, &div, &extreme);
  EXPECT_EQ(1, div) << "within the 5 % hysteresis";
  e[0][1] = 95;
  memset(&st, 0, sizeof(st));
  AecPlainKernels().update_spectra(1, 0, e, d, x, &st, &div, &extreme);
  EXPECT_EQ(0, div);
  // This makes the error power 20 times the near-end power, enough for the extreme flag.
  e[0][1] = 100 * sqrtf(20.0f);
  memset(&st, 0, sizeof(st));
  AecPlainKernels().update_spectra(1, 0, e, d, x, &st, &div, &extreme);
  EXPECT_EQ(1, extreme);
}

TEST(AecKernelsTest, OverdriveBlendsAgainstBothReferences) {
  for (const AecKernels* k : {&AecPlainKernels(), &AecSse2Kernels()}) {
    float g[kAecBins];
    for (float& v : g)
      v = 0.5f;
    g[10] = -0.2f;
    // r = 0.3 (bins 0..63 above it are blended), u = 0.6 (bins 64.. stay).
    k->overdrive(2.0f, 0.3f, 0.6f, g);
    // At bin 20 the weight is about 0.216, so 0.5 blends to about 0.457, which is then raised to
    // about 2.79.
    const float w = kAecWeightCurve[20];
    EXPECT_NEAR(powf((1 - w) * 0.5f + w * 0.3f, 2.0f * kAecOverdriveCurve[20]),
                g[20], 1e-6f);
    EXPECT_EQ(0.0f, g[10]) << "negative gains clamp at 0";
    EXPECT_NEAR(powf(0.5f, 2.0f * kAecOverdriveCurve[100]), g[100], 1e-6f);
    // The curve is 2 at the last bin, so the exponent is 4 and the gain 0.0625. No blending
    // happens, as 0.5 lies below 0.6.
    EXPECT_NEAR(powf(0.5f, 2.0f * kAecOverdriveCurve[128]), g[128], 1e-6f);
  }
}

}  // namespace

}  // namespace webrtc
