/*
 * Tests the exponential, the logistic function and the sums through their C entry points.
 * Exponentials are compared exactly at the saturation edges, with libm in between, and batch
 * against single calls. The logistic tests build small records and also match the printed error
 * text; the sums are small enough to check by hand.
 */
#include "nexa/matrix/nexa_math.h"

#include <math.h>

#include <cmath>
#include <limits>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nexa/testing/stdout_capture.h"

namespace {

using ::testing::HasSubstr;

// A count of 1 goes straight to the loop for leftovers, never to the one that takes four at a
// time.
double Exp(double x) {
  exp_real64(&x, 1);
  return x;
}

TEST(NexaExpTest, FixedPointsAndSaturation) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  // The edges come from rounding x * 64 / ln 2: 709.7773 gives about 65535.5002, which rounds to
  // 65536 = 1024 * 64 and so to infinity, while 709.77 rounds to 65535 and stays finite. -708.4019
  // rounds to -65409, whose exponent field is 0. A NaN follows its sign bit.
  const struct {
    double x, expected;
  } kCases[] = {
      {0.0, 1.0},    {709.7773, kInf}, {710.0, kInf},  {-708.4019, 0.0},
      {-720.0, 0.0}, {2048.0, kInf},   {-2048.0, 0.0}, {1e300, kInf},
      {-1e300, 0.0}, {kInf, kInf},     {-kInf, 0.0},   {kNan, kInf},
      {-kNan, 0.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(c.expected, Exp(c.x));
  }
  // Just inside both edges the results are finite and non-zero.
  EXPECT_TRUE(std::isfinite(Exp(709.77)));
  EXPECT_GT(Exp(-708.39), 0.0);
}

TEST(NexaExpTest, RelativeErrorBelow1e13AgainstLibm) {
  // Every table slot and remainder: a dense sweep of [-700, 700].
  std::vector<double> x;
  // The step is about 1.6 table slots, so successive values meet different slots and remainders.
  // Within 700 either way libm's result is finite and non-zero, which the division below needs.
  for (double v = -700.0; v <= 700.0; v += 0.0173)
    x.push_back(v);
  std::vector<double> y = x;
  exp_real64(y.data(), static_cast<int>(y.size()));
  double worst = 0;
  for (size_t i = 0; i < x.size(); ++i)
    worst = std::max(worst, std::fabs(y[i] - std::exp(x[i])) / std::exp(x[i]));
  EXPECT_LT(worst, 1e-13);
  RecordProperty("worst_relative_error", std::to_string(worst));
}

TEST(NexaExpTest, BatchesEqualSingleValuesAndCountZeroWritesNothing) {
  // Seven values: four pass through the unrolled loop and three through the tail, and each must
  // equal its tail-only result exactly.
  std::vector<double> x = {-3.5, 0.25, 1.0, 7.0, 100.0, -0.001, 33.3};
  std::vector<double> batch = x;
  exp_real64(batch.data(), static_cast<int>(batch.size()));
  for (size_t i = 0; i < x.size(); ++i)
    EXPECT_EQ(Exp(x[i]), batch[i]);
  double untouched = 5.0;
  exp_real64(&untouched, 0);
  EXPECT_EQ(5.0, untouched);
}

// T must be the type that code selects, since the values are written as T into the record's data.
// The caller destroys the record.
template <typename T>
nexa_image* Matrix(const std::vector<T>& values, uint32_t code) {
  nexa_image* m =
      nexa_matrix_create(1, static_cast<int32_t>(values.size()), 1, code);
  std::copy(values.begin(), values.end(), reinterpret_cast<T*>(m->data));
  return m;
}

TEST(NexaSigmoidTest, BothWidthsIncludingLargeInputs) {
  // 800 overflows through the exponent field and 1e6 through the saturation branch; -800 has
  // exponential 0, hence 0 / (1 + 0).
  const std::vector<double> x = {0.0, 1.0, -1.0, 30.0, 800.0, 1e6, -800.0};
  nexa_image* src64 = Matrix(x, 7);
  nexa_image* dst64 = nexa_matrix_create(1, 7, 1, 7);
  ASSERT_EQ(0, nexa_matrix_sigmoid(dst64, src64));
  const auto* d = reinterpret_cast<const double*>(dst64->data);
  EXPECT_EQ(0.5, d[0]);
  EXPECT_NEAR(1 / (1 + std::exp(-1.0)), d[1], 1e-15);
  EXPECT_NEAR(1 / (1 + std::exp(1.0)), d[2], 1e-15);
  // Past the overflow point the result is 1, never NaN.
  EXPECT_EQ(1.0, d[4]);
  EXPECT_EQ(1.0, d[5]);
  EXPECT_EQ(0.0, d[6]);

  const std::vector<float> xf = {0.0f, 2.0f, 100.0f, 1e30f, -100.0f};
  nexa_image* f = Matrix(xf, 6);
  ASSERT_EQ(0, nexa_matrix_sigmoid(f, f));  // in place
  const auto* v = reinterpret_cast<const float*>(f->data);
  EXPECT_EQ(0.5f, v[0]);
  EXPECT_NEAR(0.880797f, v[1], 1e-6);
  EXPECT_EQ(1.0f, v[2]);
  EXPECT_EQ(1.0f, v[3]);
  EXPECT_LT(v[4], 1e-40f);
  for (nexa_image* m : {src64, dst64, f})
    nexa_matrix_destroy(&m);
}

TEST(NexaSigmoidTest, RefusesMismatchesAndOtherTypes) {
  const std::vector<int32_t> ints = {1, 2, 3};
  nexa_image* src = Matrix(ints, 4);
  nexa_image* dst = nexa_matrix_create(1, 3, 1, 4);
  nexa_image* wide = nexa_matrix_create(1, 4, 1, 4);
  nexa_test::StdoutCapture out;
  EXPECT_EQ(4, nexa_matrix_sigmoid(dst, src));
  // dst holds the copy of src.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(i + 1, reinterpret_cast<int32_t*>(dst->data)[i]);
  EXPECT_EQ(1, nexa_matrix_sigmoid(wide, src));
  EXPECT_EQ(1, nexa_matrix_sigmoid(nullptr, src));
  std::string text = out.Text();
  // 711 and 674 are literals in the reporting calls, so the expected text stays the same when code
  // there moves.
  EXPECT_THAT(text, HasSubstr("Current version can not support! \nError "
                              "position:\nFile:face-beauty/src/matrix/"
                              "nexa_math:711\n"));
  EXPECT_THAT(text, HasSubstr("Your input params are wrong! \nError "
                              "position:\nFile:face-beauty/src/matrix/"
                              "nexa_math:674\n"));
  for (nexa_image* m : {src, dst, wide})
    nexa_matrix_destroy(&m);
}

TEST(NexaSumsTest, RowAndColumnSums) {
  // 3 rows of 2 used columns in rows of stride 4; the padding is poison.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The column sums are 1 + 3 + 5 = 9 and 2 + 4 + 6 = 12; reading one padding element would turn a
  // sum into NaN.
  const float src[12] = {1, 2, nan, nan, 3, 4, nan, nan, 5, 6, nan, nan};
  float cols[2];
  sum_by_coln_real32(cols, src, 3, 2, 4);
  EXPECT_EQ(9.0f, cols[0]);
  EXPECT_EQ(12.0f, cols[1]);
  sum_by_coln_real32(cols, src, 1, 2, 4);
  EXPECT_EQ(1.0f, cols[0]);
  EXPECT_EQ(2.0f, cols[1]);
  float rows[3];
  sum_by_row_real32(rows, src, 3, 2, 4);
  EXPECT_EQ(3.0f, rows[0]);
  EXPECT_EQ(11.0f, rows[2]);

  const double dsrc[6] = {1, 2, 3, 4, 5, 6};
  double drows[3] = {7, 7, 7};
  sum_by_row_real64(drows, dsrc, 3, 0, 2);
  EXPECT_THAT(drows, testing::ElementsAre(0, 0, 0));
  double dcols[2] = {7, 7};
  sum_by_coln_real64(dcols, dsrc, 0, 2, 2);
  EXPECT_THAT(dcols, testing::ElementsAre(0, 0));
  sum_by_row_real64(drows, dsrc, 0, 2, 2);  // writes nothing
  EXPECT_THAT(drows, testing::ElementsAre(0, 0, 0));

  // Five elements run both the block of four and the tail, with a as input and output at once.
  float a[5] = {1, 2, 3, 4, 5}, b[5] = {10, 20, 30, 40, 50};
  add_real32(a, 5, a, b);
  EXPECT_THAT(a, testing::ElementsAre(11, 22, 33, 44, 55));
}

}  // namespace
