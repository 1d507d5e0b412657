// The jitter buffer's fixed-point routines against the reference library,
// bit for bit, over random vectors and the rows where integer widths bite.
// TAVO_SPL_VECTORS sets the number of random vectors per routine: 25000 by
// default to keep the sanitizer build quick; scripts/soak.sh runs 100000.
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "base/audio/signal_processing.h"
#include "gtest/gtest.h"
#include "testing/audio_oracle.h"
#include "testing/peer_check.h"

namespace tavo::base::spl_routines_test {

int VectorCount() {
  const char* v = std::getenv("TAVO_SPL_VECTORS");
  return v ? std::atoi(v) : 25000;
}

// Random samples drawn from full scale, small values and the extremes, so
// that saturation and wrap points come up often.
class Samples {
 public:
  explicit Samples(uint32_t seed) : rng_(seed) {}
  int16_t Next() {
    switch (rng_() % 4) {
      case 0:
        return static_cast<int16_t>(rng_());
      case 1:
        return static_cast<int16_t>(static_cast<int>(rng_() % 201) - 100);
      case 2:
        return (rng_() & 1) ? 32767 : -32768;
      default:
        return static_cast<int16_t>(static_cast<int>(rng_() % 8001) - 4000);
    }
  }
  std::vector<int16_t> Vector(size_t n) {
    std::vector<int16_t> v(n);
    for (auto& x : v)
      x = Next();
    return v;
  }
  int32_t Next32() {
    return (rng_() & 1) ? static_cast<int32_t>(rng_())
                        : static_cast<int32_t>(rng_() % 200001) - 100000;
  }
  uint32_t Below(uint32_t n) { return rng_() % n; }

 private:
  std::mt19937 rng_;
};

#define SPL_ORACLE_OR_RETURN(o)                          \
  const test::AudioOracle* o = test::AudioOracle::Get(); \
  if (!o)                                                \
    TAVO_REQUIRE_PEERS(test::AudioOracle::MissingReason());

TEST(SplRoutinesTest, MaxAbsAndIndexMatchReference) {
  SPL_ORACLE_OR_RETURN(o);
  Samples s(1);
  const int n = VectorCount();
  for (int i = 0; i < n; ++i) {
    const size_t len = s.Below(40);
    auto v = s.Vector(len);
    std::vector<int32_t> w(len);
    for (auto& x : w)
      x = (s.Below(8) == 0) ? std::numeric_limits<int32_t>::max() : s.Next32();
    ASSERT_EQ(o->max_abs_value_w16(v.data(), len),
              SplMaxAbsValueW16(v.data(), len));
    ASSERT_EQ(o->max_index_w16(v.data(), len), SplMaxIndexW16(v.data(), len));
    // (INT32_MIN is left out: the reference reports its magnitude as
    // INT32_MIN; ours caps it, below.)
    ASSERT_EQ(o->max_abs_value_w32(w.data(), len),
              SplMaxAbsValueW32(w.data(), len));
    ASSERT_EQ(o->max_index_w32(w.data(), len), SplMaxIndexW32(w.data(), len));
  }
  const int32_t min32[] = {5, std::numeric_limits<int32_t>::min()};
  EXPECT_EQ(2147483647, SplMaxAbsValueW32(min32, 2));
  EXPECT_EQ(0, SplMaxAbsValueW32(min32, 0));
  const int16_t ties[] = {3, 9, 9, -32768};
  EXPECT_EQ(1u, SplMaxIndexW16(ties, 4));
  EXPECT_EQ(0u, SplMaxIndexW16(ties, 0));
}

TEST(SplRoutinesTest, CorrelationsMatchReference) {
  SPL_ORACLE_OR_RETURN(o);
  Samples s(2);
  const int n = VectorCount();
  for (int i = 0; i < n; ++i) {
    const size_t len = s.Below(24);
    const size_t lags = 1 + s.Below(6);
    const int step = (s.Below(2) ? 1 : -1);
    const int shift = static_cast<int>(s.Below(16));
    auto a = s.Vector(len);
    // seq2 spans the lags in either direction.
    auto b = s.Vector(len + 2 * lags);
    const int16_t* b0 = b.data() + (step < 0 ? lags : 0);
    std::vector<int32_t> ours(lags), ref(lags);
    SplCrossCorrelation(ours.data(), a.data(), b0, len, lags, shift, step);
    o->cross_correlation(ref.data(), a.data(), b0, len, lags, shift, step);
    ASSERT_EQ(ref, ours);
    // The reference truncates a 64-bit sum that leaves 32 bits; ours
    // saturates it (checked below), so compare where it fits.
    int64_t exact = 0;
    for (size_t k = 0; k < len; ++k)
      exact += (a[k] * b[k]) >> shift;
    if (exact == static_cast<int32_t>(exact)) {
      ASSERT_EQ(o->dot_product_with_scale(a.data(), b.data(), len, shift),
                SplDotProductWithScale(a.data(), b.data(), len, shift));
    }
    int ours_scale = -1, ref_scale = -2;
    ASSERT_EQ(o->energy(a.data(), len, &ref_scale),
              SplEnergy(a.data(), len, &ours_scale));
    ASSERT_EQ(ref_scale, ours_scale);
    if (len > 0) {
      const size_t order = s.Below(static_cast<uint32_t>(len));
      std::vector<int32_t> ro(order + 1), rr(order + 1);
      ASSERT_EQ(
          o->auto_correlation(a.data(), len, order, rr.data(), &ref_scale),
          SplAutoCorrelation(a.data(), len, order, ro.data(), &ours_scale));
      ASSERT_EQ(rr, ro);
      ASSERT_EQ(ref_scale, ours_scale);
    }
  }
  // Saturation of the 64-bit dot product.
  std::vector<int16_t> full(4, -32768);
  EXPECT_EQ(2147483647, SplDotProductWithScale(full.data(), full.data(), 4, 0));
  std::vector<int16_t> plus(4, 32767);
  EXPECT_EQ(std::numeric_limits<int32_t>::min(),
            SplDotProductWithScale(full.data(), plus.data(), 4, 0));
  // An all -32768 vector: its magnitude wraps and the energy is not scaled.
  int scale = -1;
  EXPECT_EQ(o->energy(full.data(), 1, &scale),
            SplEnergy(full.data(), 1, &scale));
  EXPECT_EQ(0, scale);
}

TEST(SplRoutinesTest, FiltersMatchReference) {
  SPL_ORACLE_OR_RETURN(o);
  Samples s(3);
  const int n = VectorCount();
  for (int i = 0; i < n; ++i) {
    const size_t count = 1 + s.Below(8);
    const size_t len = s.Below(20);
    // Taps whose absolute sum stays below 2^16, so no 32-bit sum of the
    // reference can wrap (where it would, ours keeps the exact sum: below).
    std::vector<int16_t> coef(count);
    const int bound = 65535 / static_cast<int>(count);
    for (auto& c : coef)
      c = static_cast<int16_t>(static_cast<int>(s.Below(2 * bound + 1)) -
                               bound);
    if (s.Below(2))
      coef[0] = 4096;
    // count - 1 samples of history before the first.
    auto in = s.Vector(count - 1 + len);
    auto ours = s.Vector(count - 1 + len);
    auto ref = ours;
    const size_t h = count - 1;
    SplFilterMA(in.data() + h, ours.data() + h, coef.data(), count, len);
    o->filter_ma_fast_q12(in.data() + h, ref.data() + h, coef.data(), count,
                          len);
    ASSERT_EQ(ref, ours);
    SplFilterAR(in.data() + h, ours.data() + h, coef.data(), count, len);
    o->filter_ar_fast_q12(in.data() + h, ref.data() + h, coef.data(), count,
                          len);
    ASSERT_EQ(ref, ours);

    // Decimation: sometimes too short an input, a zero output or no taps.
    const int factor = 1 + static_cast<int>(s.Below(12));
    const size_t delay = s.Below(5);
    const size_t out_len = s.Below(6);
    const size_t in_len = s.Below(40);
    auto x = s.Vector(h + in_len + 1);
    std::vector<int16_t> d_ours(out_len + 1, 7), d_ref(out_len + 1, 7);
    const size_t taps = s.Below(8) ? count : 0;
    ASSERT_EQ(o->downsample_fast(x.data() + h, in_len, d_ref.data(), out_len,
                                 coef.data(), taps, factor, delay),
              SplDownsampleFast(x.data() + h, in_len, d_ours.data(), out_len,
                                coef.data(), taps, factor, delay));
    ASSERT_EQ(d_ref, d_ours);
  }
  // Clamping points of the Q12 filters: +/- full scale through gain 8.
  const int16_t gain[] = {32767};
  const int16_t hi[] = {32767}, lo[] = {-32768};
  int16_t out = 0;
  SplFilterMA(hi, &out, gain, 1, 1);
  EXPECT_EQ(32767, out);  // (134215679 + 2048) >> 12
  SplFilterMA(lo, &out, gain, 1, 1);
  EXPECT_EQ(-32768, out);
  // Sums past 32 bits clamp instead of wrapping to the other sign.
  const int16_t taps[] = {32767, 32767, 32767};
  const int16_t x[] = {32767, 32767, 32767};
  SplFilterMA(x + 2, &out, taps, 3, 1);
  EXPECT_EQ(32767, out);
  int16_t dec = 0;
  EXPECT_EQ(0, SplDownsampleFast(x + 2, 1, &dec, 1, taps, 3, 1, 0));
  EXPECT_EQ(32767, dec);
  int16_t ar[3] = {-32768, -32768, 0};
  const int16_t ar_taps[] = {32767, 32767, 32767};
  SplFilterAR(x, ar + 2, ar_taps, 3, 1);
  EXPECT_EQ(32767, ar[2]);
}

TEST(SplRoutinesTest, ExtendedPrecisionArFilterMatchesAndCarriesState) {
  SPL_ORACLE_OR_RETURN(o);
  Samples s(4);
  const int n = VectorCount();
  for (int i = 0; i < n; ++i) {
    const size_t order = 1 + s.Below(8);
    const size_t count = order + 1;
    std::vector<int16_t> coef(count);
    coef[0] = 4096;
    // Mild coefficients keep the filter from blowing up at once.
    for (size_t k = 1; k < count; ++k)
      coef[k] = static_cast<int16_t>(static_cast<int>(s.Below(2001)) - 1000);
    const size_t len = order + s.Below(30);  // never shorter than the state
    auto in = s.Vector(len);
    auto st_o = s.Vector(order);
    auto st_lo_o = s.Vector(order);
    auto st_r = st_o, st_lo_r = st_lo_o;
    std::vector<int16_t> out_o(len), low_o(len), out_r(len), low_r(len);
    ASSERT_EQ(len, SplFilterARWithState(
                       coef.data(), count, in.data(), len, st_o.data(), order,
                       st_lo_o.data(), order, out_o.data(), low_o.data(), len));
    o->filter_ar(coef.data(), count, in.data(), len, st_r.data(), order,
                 st_lo_r.data(), order, out_r.data(), low_r.data(), len);
    ASSERT_EQ(out_r, out_o);
    ASSERT_EQ(low_r, low_o);
    ASSERT_EQ(st_r, st_o);
    ASSERT_EQ(st_lo_r, st_lo_o);
  }
  // Inputs shorter than the state: feeding one sample at a time must give
  // what one call over the whole input gives, high and low words alike.
  const int16_t coef[] = {4096, -3000, 1500, -700, 300};
  auto in = s.Vector(40);
  int16_t st1[4] = {}, lo1[4] = {}, st2[4] = {}, lo2[4] = {};
  std::vector<int16_t> whole(40), whole_low(40), piece(40), piece_low(40);
  SplFilterARWithState(coef, 5, in.data(), 40, st1, 4, lo1, 4, whole.data(),
                       whole_low.data(), 40);
  for (size_t k = 0; k < 40; ++k) {
    SplFilterARWithState(coef, 5, &in[k], 1, st2, 4, lo2, 4, &piece[k],
                         &piece_low[k], 1);
  }
  EXPECT_EQ(whole, piece);
  EXPECT_EQ(whole_low, piece_low);
}

TEST(SplRoutinesTest, VectorOpsMatchReference) {
  SPL_ORACLE_OR_RETURN(o);
  Samples s(5);
  const int n = VectorCount();
  for (int i = 0; i < n; ++i) {
    const size_t len = s.Below(24);
    auto a = s.Vector(len);
    auto b = s.Vector(len);
    const int16_t g1 = s.Next(), g2 = s.Next();
    const int shift = static_cast<int>(s.Below(31)) - 15;  // -15..15
    const int rshift = static_cast<int>(s.Below(16));
    const int32_t add = s.Next32();
    std::vector<int16_t> ours(len), ref(len);
    SplAffineTransform(ours.data(), a.data(), g1, add, rshift, len);
    o->affine_transform(ref.data(), a.data(), g1, add,
                        static_cast<int16_t>(rshift), len);
    ASSERT_EQ(ref, ours);
    SplScaleVector(a.data(), ours.data(), g1, len, rshift);
    o->scale_vector(a.data(), ref.data(), g1, len,
                    static_cast<int16_t>(rshift));
    ASSERT_EQ(ref, ours);
    if (len > 0) {
      ASSERT_EQ(
          o->scale_and_add(a.data(), g1, b.data(), g2, rshift, ref.data(), len),
          SplScaleAndAdd(a.data(), g1, b.data(), g2, rshift, ours.data(), len));
      ASSERT_EQ(ref, ours);
    }
    SplShiftW16(ours.data(), len, a.data(), shift);
    o->shift_w16(ref.data(), len, a.data(), static_cast<int16_t>(shift));
    ASSERT_EQ(ref, ours);
    std::vector<int32_t> w(len);
    for (auto& x : w)
      x = s.Next32();
    SplShiftW32ToW16(ours.data(), len, w.data(), shift);
    o->shift_w32_to_w16(ref.data(), len, w.data(), shift);
    ASSERT_EQ(ref, ours);
  }
  int16_t one[] = {5}, out[1] = {9};
  EXPECT_EQ(-1, SplScaleAndAdd(one, 1, one, 1, -1, out, 1));
  EXPECT_EQ(-1, SplScaleAndAdd(nullptr, 1, one, 1, 0, out, 1));
  EXPECT_EQ(9, out[0]);  // untouched on refusal
  // Saturation of the 32-to-16-bit shift at both ends.
  const int32_t big[] = {70000, -70000, 1 << 20};
  int16_t sat[3];
  SplShiftW32ToW16(sat, 3, big, 0);
  EXPECT_EQ(32767, sat[0]);
  EXPECT_EQ(-32768, sat[1]);
  SplShiftW32ToW16(sat, 3, big, 15);
  EXPECT_EQ(32, sat[2]);
}

TEST(SplRoutinesTest, RootsDivisionAndRandomMatchReference) {
  SPL_ORACLE_OR_RETURN(o);
  Samples s(6);
  const int n = VectorCount();
  uint32_t seed_o = 12345, seed_r = 12345;
  for (int i = 0; i < n; ++i) {
    const int32_t v = s.Next32();
    ASSERT_EQ(o->sqrt_floor(v), SplSqrtFloor(v)) << v;
    const int16_t d = static_cast<int16_t>(s.Next32());
    if (!(d == -1 && v == std::numeric_limits<int32_t>::min())) {
      ASSERT_EQ(o->div_w32_w16(v, d), SplDivW32W16(v, d));
    }
    ASSERT_EQ(o->rand_n(&seed_r), SplRandN(&seed_o));
    ASSERT_EQ(seed_r, seed_o);
  }
  EXPECT_EQ(2147483647, SplDivW32W16(5, 0));
  EXPECT_EQ(46340, SplSqrtFloor(2147483647));
  EXPECT_EQ(0, SplSqrtFloor(-4));
  EXPECT_EQ(3, SplSqrtFloor(15));
  EXPECT_EQ(0, SplSqrtRounded(0));
}

TEST(SplRoutinesTest, LevinsonDurbinMatchesReference) {
  SPL_ORACLE_OR_RETURN(o);
  Samples s(7);
  const int n = VectorCount();
  for (int i = 0; i < n; ++i) {
    const size_t order = 1 + s.Below(20);
    std::vector<int32_t> r(order + 1);
    if (s.Below(4) == 0) {
      // Arbitrary sequences: mostly unstable.
      for (auto& x : r)
        x = s.Next32();
    } else {
      auto x = s.Vector(order + 1 + s.Below(80));
      int scale;
      SplAutoCorrelation(x.data(), x.size(), order, r.data(), &scale);
    }
    std::vector<int16_t> a_o(order + 1, 11), k_o(order, 11);
    auto a_r = a_o, k_r = k_o;
    ASSERT_EQ(o->levinson_durbin(r.data(), a_r.data(), k_r.data(), order),
              SplLevinsonDurbin(r.data(), a_o.data(), k_o.data(), order));
    ASSERT_EQ(a_r, a_o);
    ASSERT_EQ(k_r, k_o);
  }
  // A reflection coefficient of magnitude one: unstable.
  const int32_t unstable[] = {1000000, 0, 1000000};
  int16_t a[3], k[2];
  EXPECT_EQ(0, SplLevinsonDurbin(unstable, a, k, 2));
  const int32_t white[] = {1000000, 0, 0};
  EXPECT_EQ(1, SplLevinsonDurbin(white, a, k, 2));
  EXPECT_EQ(4096, a[0]);
  EXPECT_EQ(0, a[1]);
}

}  // namespace tavo::base::spl_routines_test
