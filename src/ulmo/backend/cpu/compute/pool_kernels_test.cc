// The pooling kernels' window rules on small planes, the fast paths
// against the per-pixel border routine (every level, bit for bit), and the
// 8-bit forms.
#include "ulmo/backend/cpu/compute/pool_kernels.h"

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/core_functions.h"

namespace Ulmo {
namespace test_pool_kernels {

// Pixel (x, y) of a w-wide plane has lanes v + 0, v + 1, ... with v = 10y + x.
std::vector<float> Ramp(int w, int h) {
  std::vector<float> v(4 * w * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int k = 0; k < 4; ++k)
        v[4 * (y * w + x) + k] = static_cast<float>(10 * y + x + k);
    }
  }
  return v;
}

std::vector<CoreFunctionTable> Tables() {
  std::vector<CoreFunctionTable> tables;
  for (SimdLevel level : {SimdLevel::kScalar, SimdLevel::kSse}) {
    if (level > cpuSimdLevel())
      continue;
    tables.emplace_back();
    fillCoreFunctionTable(&tables.back(), level);
  }
  return tables;
}

TEST(PoolKernelTest, WindowRules) {
  struct Case {
    const char* name;
    bool average;
    int in, out, kernel, stride, pad, padMode, countType;
    float corner;  // output (0, 0), lane 0
  };
  // The corner window of a 3x3 average with pad 1 on a 4x4 ramp holds
  // 0 + 1 + 10 + 11 = 22.
  const Case kCases[] = {
      {"count mode 1: padding counted", true, 4, 4, 3, 1, 1, 0, 1, 22.0f / 9},
      {"count mode 2: inside only", true, 4, 4, 3, 1, 1, 0, 2, 22.0f / 4},
      {"mode 0, explicit: as 1", true, 4, 4, 3, 1, 1, 0, 0, 22.0f / 9},
      {"mode 0, pad mode 1: as 2", true, 4, 4, 3, 1, 1, 1, 0, 22.0f / 4},
      {"mode 2, window in the padding: 0", true, 4, 6, 2, 1, 3, 0, 2, 0},
      {"mode 1, window in the padding: 0 / 4", true, 4, 6, 2, 1, 3, 0, 1, 0},
      {"max, window in the padding: the edge", false, 4, 6, 2, 1, 3, 0, 0, 0},
      {"max, corner", false, 4, 4, 3, 1, 1, 0, 0, 11},
      {"global 7x7 average", true, 7, 1, 7, 7, 0, 0, 0, 33},
      {"global 7x7 max", false, 7, 1, 7, 7, 0, 0, 0, 66},
      // One output, a stride whose bytes overflow an int.
      {"stride past the plane, average", true, 4, 1, 3, 822083840, 0, 0, 1, 11},
      {"stride past the plane, max", false, 4, 1, 3, 822083840, 0, 0, 0, 22},
  };
  for (const CoreFunctionTable& t : Tables()) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      const std::vector<float> src = Ramp(c.in, c.in);
      std::vector<float> dst(4 * c.out * c.out, -99.0f);
      (c.average ? t.avgPoolC4 : t.maxPoolC4)(
          src.data(), c.in, c.in, dst.data(), c.out, c.out, c.kernel, c.kernel,
          c.stride, c.stride, c.pad, c.pad, c.padMode, c.countType);
      EXPECT_FLOAT_EQ(c.corner, dst[0]);
    }
  }
  // All values below -2^24 pool to the start value.
  std::vector<float> low(4 * 9, -1e9f), out(4);
  maxPoolC4(low.data(), 3, 3, out.data(), 1, 1, 3, 3, 1, 1, 0, 0, 0, 0);
  EXPECT_EQ(kFloatPoolMaxStart, out[0]);
}

// The fast paths give the border routine's bits wherever they run.
TEST(PoolKernelTest, FastPathsEqualTheBorderRoutine) {
  struct Shape {
    int inW, inH, kernel, stride, pad;
  };
  const Shape kShapes[] = {{9, 7, 3, 1, 1}, {17, 5, 3, 2, 1}, {12, 12, 2, 2, 0},
                           {8, 8, 3, 2, 0}, {23, 6, 5, 1, 2}, {5, 5, 7, 1, 3},
                           {30, 3, 1, 1, 0}};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-4.0f, 4.0f);
  for (const CoreFunctionTable& t : Tables()) {
    for (const Shape& s : kShapes) {
      SCOPED_TRACE(testing::Message() << s.inW << "x" << s.inH << " k"
                                      << s.kernel << " s" << s.stride);
      std::vector<float> src(4 * s.inW * s.inH);
      for (float& v : src)
        v = d(rng);
      const int outW = (s.inW + 2 * s.pad - s.kernel) / s.stride + 1;
      const int outH = (s.inH + 2 * s.pad - s.kernel) / s.stride + 1;
      std::vector<float> fast(4 * outW * outH), slow(fast.size());
      t.maxPoolC4(src.data(), s.inW, s.inH, fast.data(), outW, outH, s.kernel,
                  s.kernel, s.stride, s.stride, s.pad, s.pad, 0, 0);
      maxPoolC4Border(src.data(), s.inW, s.inH, slow.data(), outW, outH,
                      s.kernel, s.kernel, s.stride, s.stride, s.pad, s.pad, 0,
                      0);
      EXPECT_EQ(slow, fast) << "max";
      for (int mode : {1, 2}) {
        t.avgPoolC4(src.data(), s.inW, s.inH, fast.data(), outW, outH, s.kernel,
                    s.kernel, s.stride, s.stride, s.pad, s.pad, 0, mode);
        avgPoolC4Border(src.data(), s.inW, s.inH, slow.data(), outW, outH,
                        s.kernel, s.kernel, s.stride, s.stride, s.pad, s.pad, 0,
                        mode);
        EXPECT_EQ(slow, fast) << "average, mode " << mode;
      }
    }
  }
}

TEST(PoolKernelTest, Int8Forms) {
  // Max starts at -128: a plane of -128 stays there, also through a window
  // wholly in the padding (the clamped edge).
  std::vector<int8_t> low(4 * 9, -128), out(4 * 25, 5);
  poolMaxC4Int8(low.data(), 3, 3, out.data(), 5, 5, 2, 2, 1, 1, 3, 3, 0, 0);
  for (int8_t v : out)
    EXPECT_EQ(-128, v);
  // Averages round to nearest, halves away from zero: (5 + 0) / 2 and
  // (-5 + 0) / 2; lane 2 averages 127 and 126.
  const int8_t src[8] = {5, -5, 127, 1, 0, 0, 126, 2};
  int8_t avg[4];
  poolAverageC4Int8(src, 2, 1, avg, 1, 1, 2, 1, 1, 1, 0, 0, 0, 0);
  EXPECT_EQ((std::vector<int8_t>{3, -3, 127, 2}),
            std::vector<int8_t>(avg, avg + 4));
}

}  // namespace test_pool_kernels
}  // namespace Ulmo
