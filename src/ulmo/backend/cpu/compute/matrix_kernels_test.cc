// The plane kernels and the small matrix routines.
#include "ulmo/backend/cpu/compute/matrix_kernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/compute/matrix_tensor.h"
#include "ulmo/backend/cpu/core_functions.h"

namespace Ulmo {
namespace test_matrix_kernels {

// Checks the split into blocks and leftover columns, the handling of strides, and the early return
// on empty planes.
TEST(MatrixKernelTest, AnyWidthAddsBlocksThenColumnsAtEachStride) {
  // Two rows at stride 9: width 3 is all scalar, width 7 one block and
  // three columns a row; floats between rows stay as they were.
  for (int width : {3, 7}) {
    SCOPED_TRACE(width);
    std::vector<float> a(18), b(18), c(18, -1.0f);
    // Every index holds its own value and the sum is 101 times the index, so a read from a wrong
    // row or column shows up; element 9, the start of row 1, must be 909.
    for (int i = 0; i < 18; ++i) {
      a[i] = static_cast<float>(i);
      b[i] = 100.0f * static_cast<float>(i);
    }
    matrixAdd(c.data(), a.data(), b.data(), width, 9, 9, 9, 2);
    for (int r = 0; r < 2; ++r) {
      for (int k = 0; k < 9; ++k) {
        const int at = r * 9 + k;
        // For width 7, indices 7, 8, 16 and 17 must keep the -1 fill. Exact comparison works
        // because these small whole numbers are exact in a float.
        EXPECT_EQ(k < width ? 101.0f * at : -1.0f, c[at]) << at;
      }
    }
  }
  // Zero width or height touches nothing.
  float untouched = -1.0f;
  // One call has rows but no width, the other width but no rows; the null operands show that
  // neither case reads them.
  matrixAdd(&untouched, nullptr, nullptr, 0, 0, 0, 0, 3);
  matrixProd(&untouched, nullptr, nullptr, 5, 0, 0, 0, 0);
  EXPECT_EQ(-1.0f, untouched);
  const float a[4] = {1, 2, 3, 4}, b[4] = {4, 3, 2, 1};
  float ab[4], ba[4];
  // The differences are {-3, -1, 1, 3} and their negation, whereas an operation that ignored
  // operand order would give equal results.
  matrixSubC4(ab, a, b, 1, 4, 4, 4, 1);
  matrixSubC4(ba, b, a, 1, 4, 4, 4, 1);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(-ab[i], ba[i]);
}

TEST(MatrixKernelTest, StrassenMerge) {
  // One row, two blocks, stride 8.
  std::vector<float> c11 = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<float> zero(8, 0.0f);
  // With all other inputs zero, t is 0 and C12 becomes a plain copy of C11, while C21 and C22 stay
  // zero.
  std::vector<float> c12 = zero, c21 = zero, c22 = zero, x = zero;
  strassenMergeC4(c11.data(), c12.data(), c21.data(), c22.data(), x.data(), 8,
                  2, 1);
  EXPECT_EQ(c11, c12);
  EXPECT_EQ(zero, c21);
  EXPECT_EQ(zero, c22);
  // Different values per operand make the order of updates visible: using the new C22 in C12 would
  // give 10 + (5 + 10) = 25 instead of 18.
  std::vector<float> m12(4, 1.0f), m21(4, 2.0f), m22(4, 3.0f), mx(4, 4.0f);
  const std::vector<float> m11(4, 10.0f);
  strassenMergeC4(m11.data(), m12.data(), m21.data(), m22.data(), mx.data(), 4,
                  1, 1);
  // t = 5; C21 = 7; C22 = 10; C12 = 10 + (5 + 3).
  EXPECT_EQ(std::vector<float>(4, 7.0f), m21);
  EXPECT_EQ(std::vector<float>(4, 10.0f), m22);
  EXPECT_EQ(std::vector<float>(4, 18.0f), m12);
}

TEST(MatrixKernelTest, EveryVectorFormGivesTheScalarBits) {
  // Rows of 1, 2, 3 and 5 blocks (an odd block after the 256-bit pairs) at
  // a stride wider than the row; NaN and infinities in one operand, so the
  // lanes never choose between two NaNs. Floats between rows stay.
  std::mt19937 rng(110);
  // The generator has a fixed seed, so each run sees the same planes.
  std::uniform_real_distribution<float> d(-100.0f, 100.0f);
  // The widest case is 5 blocks, or 20 floats, which leaves 4 untouched floats at the end of each
  // row.
  const size_t kStride = 24;
  const size_t kHeight = 3;
  auto plane = [&](bool specials) {
    std::vector<float> v(kStride * kHeight);
    for (float& f : v)
      f = d(rng);
    // The special values sit in different blocks and rows: columns 1 and 2 are reached by every
    // width, column 6 from two blocks on, column 9 from three.
    if (specials) {
      v[1] = NAN;
      v[6] = INFINITY;
      v[kStride + 2] = -INFINITY;
      v[kStride + 9] = -0.0f;
    }
    return v;
  };
  // Compares bit patterns because a NaN is unequal to itself and -0.0 equals 0.0 under float
  // comparison.
  auto bits = [](const std::vector<float>& v) {
    std::vector<uint32_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * 4);
    return b;
  };
  const MatrixC4Kernels scalar = matrixC4KernelsFor(SimdLevel::kScalar);
  for (SimdLevel level : {SimdLevel::kSse, SimdLevel::kAvx2}) {
    // A level above the CPU's would be lowered to a narrower form, so the test would not exercise
    // the one it names.
    if (static_cast<int>(level) > static_cast<int>(cpuSimdLevel()))
      continue;
    SCOPED_TRACE(simdLevelName(level));
    const MatrixC4Kernels variant = matrixC4KernelsFor(level);
    // Equal pointers would mean the scalar kernel is being compared with itself.
    ASSERT_NE(scalar.add, variant.add);
    for (size_t blocks : {size_t{1}, size_t{2}, size_t{3}, size_t{5}}) {
      SCOPED_TRACE(std::to_string(blocks) + " blocks");
      const std::vector<float> a = plane(true), b = plane(false);
      for (auto pick : {&MatrixC4Kernels::add, &MatrixC4Kernels::sub,
                        &MatrixC4Kernels::prod}) {
        // Both outputs start at -1 and are compared whole, so a write into the gap between rows
        // fails too.
        std::vector<float> want(a.size(), -1.0f), got(a.size(), -1.0f);
        (scalar.*pick)(want.data(), a.data(), b.data(), blocks, kStride,
                       kStride, kStride, kHeight);
        (variant.*pick)(got.data(), a.data(), b.data(), blocks, kStride,
                        kStride, kStride, kHeight);
        ASSERT_EQ(bits(want), bits(got));
      }
      // x is read densely, at most 5 * 4 * 3 = 60 floats, which fits in the 72 of a plane. The
      // special values are in C11, which feeds C12 alone.
      const std::vector<float> c11 = plane(true), x = plane(false);
      std::vector<float> want12 = plane(false), want21 = plane(false),
                         want22 = plane(false);
      // The merge updates these planes in place, so each form needs its own copy of the same
      // starting values.
      std::vector<float> got12 = want12, got21 = want21, got22 = want22;
      scalar.merge(c11.data(), want12.data(), want21.data(), want22.data(),
                   x.data(), kStride, blocks, kHeight);
      variant.merge(c11.data(), got12.data(), got21.data(), got22.data(),
                    x.data(), kStride, blocks, kHeight);
      EXPECT_EQ(bits(want12), bits(got12));
      EXPECT_EQ(bits(want21), bits(got21));
      EXPECT_EQ(bits(want22), bits(got22));
    }
  }
}

TEST(MatrixKernelTest, MatrixTensorRoutines) {
  float pa[2] = {1, 2}, pb[2] = {3, 4};
  // The width comes first and the height second, so this is one row of two values.
  std::unique_ptr<Tensor> a(MatrixTensor::wrap(2, 1, pa));
  std::unique_ptr<Tensor> b(MatrixTensor::wrap(2, 1, pb));
  // (1 + 2x)(3 + 4x) = 3 + 10x + 8x^2, lowest power first; lengths 2 and 2 give 2 + 2 - 1 = 3
  // coefficients.
  const auto p = MatrixTensor::polyMultiply(a.get(), b.get());
  ASSERT_EQ((std::vector<int>{1, 3}), p->shape());
  EXPECT_EQ((std::vector<float>{3, 10, 8}),
            std::vector<float>(p->host<float>(), p->host<float>() + 3));
  float m[6] = {1, 2, 3, 4, 5, 6};  // 2 x 3
  float n[6] = {1, 0, 0, 1, 1, 1};  // 3 x 2
  float out[4];
  std::unique_ptr<Tensor> tm(MatrixTensor::wrap(3, 2, m));
  std::unique_ptr<Tensor> tn(MatrixTensor::wrap(2, 3, n));
  std::unique_ptr<Tensor> to(MatrixTensor::wrap(2, 2, out));
  // The first output row is 1 + 3 = 4 and 2 + 3 = 5, the second 4 + 6 = 10 and 5 + 6 = 11. The
  // result is read from out, the array the tensor wraps.
  MatrixTensor::multiply(to.get(), tm.get(), tn.get());
  EXPECT_EQ((std::vector<float>{4, 5, 10, 11}),
            std::vector<float>(out, out + 4));
  float t[6];
  std::unique_ptr<Tensor> tt(MatrixTensor::wrap(2, 3, t));
  MatrixTensor::transpose(tt.get(), tm.get());
  EXPECT_EQ((std::vector<float>{1, 4, 2, 5, 3, 6}),
            std::vector<float>(t, t + 6));
  float d[2] = {2, 4}, s[6];
  std::unique_ptr<Tensor> td(Tensor::create({2}, kFloat32, d));
  std::unique_ptr<Tensor> ts(MatrixTensor::wrap(3, 2, s));
  // One factor per row: row 0 is multiplied by 2 and row 1 by 4.
  MatrixTensor::scaleRows(ts.get(), tm.get(), td.get());
  EXPECT_EQ((std::vector<float>{2, 4, 6, 16, 20, 24}),
            std::vector<float>(s, s + 6));
  // Runs in place on the scaled result, with source and destination the same tensor, and must
  // return the original m.
  MatrixTensor::divideRows(ts.get(), ts.get(), td.get());
  EXPECT_EQ((std::vector<float>{1, 2, 3, 4, 5, 6}),
            std::vector<float>(s, s + 6));
  // A one-dimensional B adds its row to every row.
  float row[3] = {10, 20, 30};
  std::unique_ptr<Tensor> tr(Tensor::create({3}, kFloat32, row));
  MatrixTensor::add(ts.get(), tm.get(), tr.get());
  EXPECT_EQ((std::vector<float>{11, 22, 33, 14, 25, 36}),
            std::vector<float>(s, s + 6));
}

}  // namespace test_matrix_kernels
}  // namespace Ulmo
