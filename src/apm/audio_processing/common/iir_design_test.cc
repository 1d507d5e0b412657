#include "apm/audio_processing/common/iir_design.h"

#include <complex>
#include <vector>

#include "gtest/gtest.h"

namespace webrtc {

namespace {

using Complex = std::complex<double>;

// Response of the cascade at f cycles per sample.
Complex Response(const std::vector<float>& b,
                 const std::vector<float>& a,
                 int sections,
                 double f) {
  const Complex z1 = std::polar(1.0, -2 * M_PI * f);
  Complex h = 1;
  for (int s = 0; s < sections; ++s) {
    const float* bs = &b[3 * s];
    const float* as = &a[3 * s];
    h *= (Complex(bs[0]) + Complex(bs[1]) * z1 + Complex(bs[2]) * z1 * z1) /
         (Complex(as[0]) + Complex(as[1]) * z1 + Complex(as[2]) * z1 * z1);
  }
  return h;
}

double Db(Complex h) {
  return 20 * std::log10(std::abs(h));
}

struct DesignCase {
  int order;
  double fp, fs, as;
};

TEST(IirDesignTest, Cheby2SectionsMeetTheStopBand) {
  const DesignCase kCases[] = {
      {12, 0.93 / 6, 1.0 / 6, 90},  // the rational resampler's 3:1 filter
      {16, 0.93 / 20, 1.0 / 20, 90},
      {7, 0.2, 0.3, 60},  // odd: a first-order section last
      {2, 0.1, 0.25, 40},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.order);
    const int sections = (c.order + 1) / 2;
    std::vector<float> b(3 * sections + 3, 99.0f), a(3 * sections + 3, 99.0f);
    cheby2_lowpass(c.order, b.data(), a.data(), c.fp, c.fs, c.as);
    EXPECT_EQ(99.0f, b[3 * sections]) << "wrote past its sections";
    for (int s = 0; s < sections; ++s) {
      SCOPED_TRACE(s);
      const float* bs = &b[3 * s];
      const float* as = &a[3 * s];
      EXPECT_EQ(1.0f, as[0]);
      // Unity gain at DC, section by section.
      EXPECT_NEAR(1.0, (bs[0] + bs[1] + bs[2]) / (as[0] + as[1] + as[2]), 1e-4);
      // Poles inside the unit circle.
      const double r2 = as[2];
      EXPECT_LT(std::abs(r2), 1.0);
      if (2 * (s + 1) <= c.order) {
        // A symmetric numerator: a zero pair on the unit circle, at or
        // above the stop band edge.
        EXPECT_NEAR(bs[0], bs[2], 1e-6 * std::abs(bs[0]));
        const double f = std::acos(-bs[1] / (2.0 * bs[0])) / (2 * M_PI);
        EXPECT_GE(f, c.fs - 1e-6);
      } else {
        EXPECT_EQ(0.0f, bs[2]);
        EXPECT_EQ(0.0f, as[2]);
      }
    }
    double worst = -1000;
    for (int i = 0; i <= 2000; ++i) {
      const double f = c.fs + (0.5 - c.fs) * i / 2000.0;
      worst = std::max(worst, Db(Response(b, a, sections, f)));
    }
    EXPECT_LE(worst, -c.as + 0.05);
    // Monotonic pass band up to the pass band edge, never above 0 dB.
    double prev = 1e-9;
    for (int i = 0; i <= 100; ++i) {
      const double g = Db(Response(b, a, sections, c.fp * i / 100.0));
      EXPECT_LE(g, prev + 1e-6) << i;
      prev = g;
    }
  }
}

TEST(IirDesignTest, OrdersBelowTwoProduceNothing) {
  float b[3] = {7, 7, 7}, a[3] = {7, 7, 7};
  cheby2_lowpass(1, b, a, 0.1, 0.2, 60);
  cheby2_lowpass(0, b, a, 0.1, 0.2, 60);
  EXPECT_EQ(7.0f, b[0]);
  EXPECT_EQ(7.0f, a[0]);
}

TEST(IirDesignTest, BilinearMapsDcAndNyquist) {
  // H(s) = 1 / (1 + s): DC gain 1 (z = 1), zero at Nyquist (z = -1).
  const double num[2] = {1, 0}, den[2] = {1, 1};
  double bz[2], az[2];
  ASSERT_EQ(0, bilinear(num, den, bz, az, 1));
  EXPECT_DOUBLE_EQ(1.0, az[0]);
  EXPECT_NEAR(1.0, (bz[0] + bz[1]) / (az[0] + az[1]), 1e-12);
  EXPECT_NEAR(0.0, bz[0] - bz[1], 1e-12);
  EXPECT_NEAR(0.5, bz[0], 1e-12);
  EXPECT_NEAR(0.0, az[1], 1e-12);

  double big[kBilinearMaxOrder + 2] = {1};
  double out_b[kBilinearMaxOrder + 2], out_a[kBilinearMaxOrder + 2];
  EXPECT_EQ(-1, bilinear(big, big, out_b, out_a, kBilinearMaxOrder + 1));
  EXPECT_EQ(-1, bilinear(big, big, out_b, out_a, 0));
  const double zero[3] = {0, 0, 0}, one[3] = {1, 0, 0};
  EXPECT_EQ(-1, bilinear(one, zero, out_b, out_a, 2));
}

}  // namespace

}  // namespace webrtc
