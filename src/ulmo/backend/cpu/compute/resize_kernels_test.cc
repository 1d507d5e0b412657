// The resize kernels on small packed planes: the source columns nearest
// neighbour picks (floor and rounded, clamped at both ends), the cubic
// weights, the bicubic neighbourhood of a negative coordinate, and the
// line-slot reuse of bilinear and bicubic against a per-pixel formula over
// many planes at several task counts.
#include "ulmo/backend/cpu/compute/resize_kernels.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace Ulmo {
namespace test_resize_kernels {

// Pixel x of row y in plane q has lanes 1000q + 10y + x + 0.25 * lane.
std::vector<float> Ramp(int planes, int w, int h) {
  std::vector<float> v(static_cast<size_t>(planes) * w * h * 4);
  for (int q = 0; q < planes; ++q)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int l = 0; l < 4; ++l)
          v[((q * h + y) * w + x) * 4 + l] =
              1000.0f * q + 10 * y + x + 0.25f * l;
  return v;
}

TEST(ResizeKernelsTest, NearestPicksClampedSourcePixels) {
  struct Case {
    const char* name;
    bool round;
    int inW, outW;
    float scale, offset;
    std::vector<int> columns;
  };
  const Case kCases[] = {
      {"scale 0.5, 4 -> 8", false, 4, 8, 0.5f, 0.0f, {0, 0, 1, 1, 2, 2, 3, 3}},
      {"rounded: x = 1 -> 0, x = 3 -> 1",
       true,
       4,
       8,
       0.5f,
       0.0f,
       {0, 0, 1, 1, 2, 2, 3, 3}},
      {"rounded: 2.5 -> 2, 3.5 -> 3", true, 4, 2, 1.0f, 2.5f, {2, 3}},
      {"rounded: 2.6 -> 3", true, 4, 2, 1.0f, 2.6f, {3, 3}},
      {"below the first column", false, 4, 4, 1.0f, -2.5f, {0, 0, 0, 0}},
      {"past the last column", false, 4, 4, 2.0f, 1.0f, {1, 3, 3, 3}},
      {"NaN offset reads column 0", false, 3, 2, 1.0f, NAN, {0, 0}},
      {"huge scale", false, 3, 3, 1e30f, 0.0f, {0, 2, 2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Rows: the same rule with the same scale, 2 planes.
    const int inH = c.inW, outH = c.outW;
    const std::vector<float> src = Ramp(2, c.inW, inH);
    std::vector<float> dst(2 * c.outW * outH * 4, -1.0f);
    ResizePlanes p{src.data(), dst.data(), 2, c.inW, inH, c.outW, outH};
    if (c.round)
      resizeNearestRoundC4(p, c.scale, c.scale, c.offset, c.offset, 2);
    else
      resizeNearestC4(p, c.scale, c.scale, c.offset, c.offset, 2);
    for (int q = 0; q < 2; ++q)
      for (int y = 0; y < outH; ++y)
        for (int x = 0; x < c.outW; ++x)
          for (int l = 0; l < 4; ++l)
            ASSERT_EQ(
                1000.0f * q + 10 * c.columns[y] + c.columns[x] + 0.25f * l,
                dst[((q * outH + y) * c.outW + x) * 4 + l])
                << "plane " << q << " (" << x << ", " << y << ")";
  }
}

TEST(ResizeKernelsTest, CubicWeights) {
  struct Case {
    float t;
    float w[4];
  };
  const Case kCases[] = {
      {0.0f, {0.0f, 1.0f, 0.0f, 0.0f}},
      {0.5f, {-0.09375f, 0.59375f, 0.59375f, -0.09375f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.t);
    float w[4];
    cubicWeights(c.t, w);
    for (int i = 0; i < 4; ++i)
      EXPECT_FLOAT_EQ(c.w[i], w[i]) << i;
    EXPECT_FLOAT_EQ(1.0f, w[0] + w[1] + w[2] + w[3]);
  }
  // At t = 0 the second neighbour comes back exactly, lane by lane, through
  // the row and column helpers too.
  const float p[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  float out[4];
  cubicPack(out, p, p + 4, p + 8, p + 12, 0.0f);
  EXPECT_EQ(std::vector<float>(p + 4, p + 8), std::vector<float>(out, out + 4));
  const int32_t index[4] = {3, 2, 0, 1};
  const float zero = 0.0f;
  cubicRow(out, p, index, &zero, 1);
  EXPECT_EQ(std::vector<float>(p + 8, p + 12),
            std::vector<float>(out, out + 4));
  cubicColumn(out, p, p + 4, p + 8, p + 12, 0.0f, 1);
  EXPECT_EQ(std::vector<float>(p + 4, p + 8), std::vector<float>(out, out + 4));
}

TEST(ResizeKernelsTest, BicubicTakesTheFloorForNegativeCoordinates) {
  // x_s = -0.3: the neighbourhood starts at floor(-0.3) - 1 = -2, so the
  // columns are 0, 0, 0, 1 with t = 0.7 (truncation would give 0, 0, 1, 2).
  const int w = 4;
  const std::vector<float> src = Ramp(1, w, 1);
  std::vector<float> dst(4);
  ResizePlanes p{src.data(), dst.data(), 1, w, 1, 1, 1};
  resizeBicubicC4(p, 1.0f, 1.0f, -0.3f, 0.0f, 1);
  float wt[4];
  cubicWeights(0.7f, wt);
  for (int l = 0; l < 4; ++l) {
    const float v0 = src[l], v1 = src[4 + l];
    EXPECT_NEAR(v0 * (wt[0] + wt[1] + wt[2]) + v1 * wt[3], dst[l], 1e-6) << l;
  }
  // At t = 0 (offset 1, scale 1) every pixel is its source pixel.
  const std::vector<float> plane = Ramp(1, 5, 3);
  std::vector<float> out(4 * 4 * 2);
  ResizePlanes q{plane.data(), out.data(), 1, 5, 3, 4, 2};
  resizeBicubicC4(q, 1.0f, 1.0f, 1.0f, 1.0f, 1);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      for (int l = 0; l < 4; ++l)
        EXPECT_FLOAT_EQ(plane[((y + 1) * 5 + x + 1) * 4 + l],
                        out[(y * 4 + x) * 4 + l]);
}

// The bilinear and bicubic value at (x, y) of one plane, straight from the
// formulas (no tables, no line slots), in double.
double Clamp(double v, int n) {
  return v < 0 ? 0 : v > n - 1 ? n - 1 : v;
}
double Reference(const float* plane,
                 int w,
                 int h,
                 int lane,
                 int type,
                 float xs,
                 float ys) {
  auto at = [&](double x, double y) {
    return static_cast<double>(plane[(static_cast<int>(Clamp(y, h)) * w +
                                      static_cast<int>(Clamp(x, w))) *
                                         4 +
                                     lane]);
  };
  const double kx = std::floor(xs), ky = std::floor(ys);
  const double tx = xs - kx, ty = ys - ky;
  if (type == 2) {
    return (1 - ty) * ((1 - tx) * at(kx, ky) + tx * at(kx + 1, ky)) +
           ty * ((1 - tx) * at(kx, ky + 1) + tx * at(kx + 1, ky + 1));
  }
  auto cubic = [](double s) {
    s = std::fabs(s);
    return s <= 1  ? (1.25 * s - 2.25) * s * s + 1
           : s < 2 ? ((-0.75 * s + 3.75) * s - 6) * s + 3
                   : 0.0;
  };
  double sum = 0;
  for (int j = -1; j <= 2; ++j)
    for (int i = -1; i <= 2; ++i)
      sum += cubic(i - tx) * cubic(j - ty) * at(kx + i, ky + j);
  return sum;
}

TEST(ResizeKernelsTest, LineSlotsMatchThePerPixelFormula) {
  struct Case {
    int planes, inW, inH, outW, outH;
    float sx, sy, ox, oy;
  };
  // Upscaling reuses rows for several outputs, downscaling by more than 2
  // skips rows, negative offsets clamp the first rows, and a repeated row
  // (1-pixel input) fills one slot for two needs.
  const Case kCases[] = {
      {3, 5, 4, 11, 9, 5.0f / 11, 4.0f / 9, 5.0f / 22 - 0.5f, 4.0f / 18 - 0.5f},
      {2, 13, 11, 4, 3, 13.0f / 4, 11.0f / 3, 1.125f, 1.3333f},
      {5, 1, 1, 3, 2, 0.5f, 0.5f, -0.25f, -0.25f},
      {4, 7, 6, 7, 6, 1.0f, 1.0f, 0.0f, 0.0f},
      {1, 6, 8, 9, 12, -0.5f, 0.7f, 5.0f, -1.0f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.planes << " planes " << c.inW << "x" << c.inH << " -> "
                 << c.outW << "x" << c.outH);
    std::mt19937 rng(c.inW * 31 + c.outH);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> src(static_cast<size_t>(c.planes) * c.inW * c.inH * 4);
    for (float& f : src)
      f = d(rng);
    const size_t outSize = static_cast<size_t>(c.planes) * c.outW * c.outH * 4;
    std::vector<int32_t> wp(2 * c.outW), hp(2 * c.outH);
    std::vector<float> wf(c.outW), hf(c.outH);
    bilinearTable(c.outW, c.inW, c.sx, c.ox, wp.data(), wf.data());
    bilinearTable(c.outH, c.inH, c.sy, c.oy, hp.data(), hf.data());
    for (int type : {2, 3}) {
      std::vector<float> first;
      for (int threads : {1, 2, 3, 8}) {
        std::vector<float> dst(outSize, NAN);
        std::vector<float> lines(threads * 2 * c.outW * 4);
        ResizePlanes p{src.data(), dst.data(), c.planes, c.inW,
                       c.inH,      c.outW,     c.outH};
        if (type == 2)
          resizeBilinearC4(p, wp.data(), wf.data(), hp.data(), hf.data(),
                           lines.data(), threads);
        else
          resizeBicubicC4(p, c.sx, c.sy, c.ox, c.oy, threads);
        if (first.empty()) {
          first = dst;
        } else {
          ASSERT_EQ(
              0, std::memcmp(first.data(), dst.data(), outSize * sizeof(float)))
              << "type " << type << " differs at " << threads << " threads";
        }
      }
      for (int q = 0; q < c.planes; ++q)
        for (int y = 0; y < c.outH; ++y)
          for (int x = 0; x < c.outW; ++x)
            for (int l = 0; l < 4; ++l) {
              const float xs = static_cast<float>(x) * c.sx + c.ox;
              const float ys = static_cast<float>(y) * c.sy + c.oy;
              const double want = Reference(src.data() + q * c.inW * c.inH * 4,
                                            c.inW, c.inH, l, type, xs, ys);
              ASSERT_NEAR(want, first[((q * c.outH + y) * c.outW + x) * 4 + l],
                          1e-5)
                  << "type " << type << " plane " << q << " (" << x << ", " << y
                  << ") lane " << l;
            }
    }
  }
}

}  // namespace test_resize_kernels
}  // namespace Ulmo
