// The row kernels at every SIMD level the machine has give the plain
// kernels' bits, including where a row's sum is defined in index order
// (rows whose partial sums cancel would differ under any other order).
#include "ulmo/backend/cpu/compute/row_kernels.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/core_functions.h"

namespace Ulmo {
namespace {

std::vector<SimdLevel> VectorLevels() {
  std::vector<SimdLevel> levels;
  if (cpuSimdLevel() >= SimdLevel::kSse)
    levels.push_back(SimdLevel::kSse);
  if (cpuSimdLevel() >= SimdLevel::kAvx2)
    levels.push_back(SimdLevel::kAvx2);
  return levels;
}

template <typename T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

TEST(UlmoRowKernelsTest, RowSumsAndLayerNormKeepThePlainBits) {
  const RowKernels plain = rowKernelsFor(SimdLevel::kScalar);
  struct Shape {
    size_t count, rows;
  };
  // Blocks of 8 and 16 rows, the rows after them, short rows, columns
  // past the last whole block of 8.
  const Shape kShapes[] = {{1, 1},   {4, 3},    {7, 33}, {8, 16},
                           {13, 17}, {768, 20}, {33, 40}};
  std::mt19937 rng(119);
  std::uniform_real_distribution<float> d(-4.0f, 4.0f);
  for (SimdLevel level : VectorLevels()) {
    const RowKernels k = rowKernelsFor(level);
    for (const Shape& s : kShapes) {
      SCOPED_TRACE(testing::Message() << simdLevelName(level) << " count "
                                      << s.count << " rows " << s.rows);
      std::vector<float> x(s.count * s.rows);
      for (float& v : x)
        v = d(rng);
      // A row whose order matters: 1e8 + 1 rounds back to 1e8.
      const float cancel[4] = {1e8f, 1.0f, -1e8f, 1.0f};
      for (size_t i = 0; i < s.count; ++i)
        x[i] = cancel[i % 4] * (1.0f + static_cast<float>(i / 4));
      // A constant row: variance 0, so epsilon 0 gives NaN in the plain
      // kernel and must in the vector ones.
      if (s.rows > 1)
        std::fill(x.begin() + s.count, x.begin() + 2 * s.count, 3.0f);
      std::vector<float> gamma(s.count), beta(s.count);
      for (size_t i = 0; i < s.count; ++i) {
        gamma[i] = d(rng);
        beta[i] = d(rng);
      }
      std::vector<float> want(s.rows), got(s.rows);
      plain.sumRows(want.data(), x.data(), s.count, s.rows);
      k.sumRows(got.data(), x.data(), s.count, s.rows);
      EXPECT_TRUE(SameBits(want, got));
      for (float epsilon : {0.0f, 1e-5f}) {
        for (bool affine : {false, true}) {
          std::vector<float> a(x.size()), b(x.size());
          const float* g = affine ? gamma.data() : nullptr;
          const float* bt = affine ? beta.data() : nullptr;
          plain.layerNormRows(a.data(), x.data(), g, bt, s.count, s.rows,
                              epsilon);
          k.layerNormRows(b.data(), x.data(), g, bt, s.count, s.rows, epsilon);
          EXPECT_TRUE(SameBits(a, b))
              << "epsilon " << epsilon << " affine " << affine;
        }
      }
    }
  }
  // The order-sensitive row is summed in index order.
  const float row[4] = {1e8f, 1.0f, -1e8f, 1.0f};
  float sum = 0;
  sumRows(&sum, row, 4, 1);
  EXPECT_EQ(1.0f, sum);
}

TEST(UlmoRowKernelsTest, FoldsAndArgMaxKeepThePlainBits) {
  const RowKernels plain = rowKernelsFor(SimdLevel::kScalar);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Values where the order of the folds shows: signed zeros (the first of
  // equal values is kept), NaNs (never taken, except as the start value),
  // infinities and repeats.
  const float kPool[] = {0.0f, -0.0f, nan, inf, -inf, 1.0f, -1.0f, 2.5f, 2.5f};
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, std::size(kPool) - 1);
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  for (SimdLevel level : VectorLevels()) {
    const RowKernels k = rowKernelsFor(level);
    for (size_t blocks : {0, 1, 3, 7, 8, 9, 15, 16, 17, 40, 131}) {
      for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE(testing::Message() << simdLevelName(level) << " blocks "
                                        << blocks << " trial " << trial);
        std::vector<float> x(8 * blocks + 4);
        for (float& v : x)
          v = trial % 3 == 0 ? d(rng) : kPool[pick(rng)];
        for (bool max : {true, false}) {
          std::vector<float> a(4, x[0]), b(4, x[0]);
          (max ? plain.foldMaxPairs : plain.foldMinPairs)(x.data(), a.data(),
                                                          blocks);
          (max ? k.foldMaxPairs : k.foldMinPairs)(x.data(), b.data(), blocks);
          EXPECT_TRUE(SameBits(a, b)) << (max ? "max" : "min");
        }
        const size_t quads = 2 * blocks + 1;
        float m1, m2;
        int32_t i1, i2;
        plain.argMaxFloat(x.data(), &m1, &i1, quads);
        k.argMaxFloat(x.data(), &m2, &i2, quads);
        EXPECT_EQ(i1, i2);
        EXPECT_EQ(0, std::memcmp(&m1, &m2, sizeof m1));
        std::vector<int32_t> xi(x.size());
        for (size_t i = 0; i < x.size(); ++i) {
          xi[i] = std::isnan(x[i])   ? INT32_MIN
                  : std::isinf(x[i]) ? (x[i] > 0 ? INT32_MAX : INT32_MIN + 1)
                                     : static_cast<int32_t>(x[i] * 3);
        }
        int32_t n1, n2;
        plain.argMaxInt32(xi.data(), &n1, &i1, quads);
        k.argMaxInt32(xi.data(), &n2, &i2, quads);
        EXPECT_EQ(i1, i2);
        EXPECT_EQ(n1, n2);
      }
    }
  }
  // Every value NaN: the plain kernel keeps position 0.
  for (SimdLevel level : VectorLevels()) {
    const float nans[8] = {nan, nan, nan, nan, nan, nan, nan, nan};
    float m;
    int32_t at = -1;
    rowKernelsFor(level).argMaxFloat(nans, &m, &at, 2);
    EXPECT_EQ(0, at);
    EXPECT_TRUE(std::isnan(m));
  }
}

TEST(UlmoRowKernelsTest, BytesKeepThePlainValues) {
  const RowKernels plain = rowKernelsFor(SimdLevel::kScalar);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> byte(0, 255);
  for (SimdLevel level : VectorLevels()) {
    const RowKernels k = rowKernelsFor(level);
    for (size_t count : {0, 1, 15, 16, 33, 100}) {
      SCOPED_TRACE(testing::Message() << simdLevelName(level) << " " << count);
      std::vector<int8_t> in(count), a(count), b(count);
      for (int8_t& v : in)
        v = static_cast<int8_t>(byte(rng) - 128);
      plain.reluInt8(a.data(), in.data(), count);
      k.reluInt8(b.data(), in.data(), count);
      EXPECT_EQ(a, b);
    }
    // Widths with and without a tail past 16 bytes; an odd destination
    // stride is rounded down; a zero point beyond 16 bits wraps alike.
    for (size_t width : {1, 4, 5, 9}) {
      for (int32_t zeroPoint : {128, 0, 70000}) {
        SCOPED_TRACE(testing::Message() << simdLevelName(level) << " width "
                                        << width << " zp " << zeroPoint);
        const size_t height = 3, srcStride = 4 * width + 3;
        const size_t dstStride = 8 * width + 5;
        std::vector<uint8_t> src(height * srcStride);
        for (uint8_t& v : src)
          v = static_cast<uint8_t>(byte(rng));
        std::vector<int16_t> a(height * dstStride / 2, 7), b = a;
        plain.subtractZeroPointInt16(a.data(), src.data(), zeroPoint, width,
                                     height, dstStride, srcStride);
        k.subtractZeroPointInt16(b.data(), src.data(), zeroPoint, width, height,
                                 dstStride, srcStride);
        EXPECT_EQ(a, b);
      }
    }
  }
}

}  // namespace
}  // namespace Ulmo
