// Element-wise operators in models built here, run through a session at
// 1, 2, 3, 4 and 8 threads, against numpy (float32 with explicit dtypes;
// integer kinds with C's truncating division) and scipy.special. The unary
// codes whose approximations the model defines (the fast exponential, the
// erf family, the rational tanh of GELU) are held to their own recorded
// bounds rather than to libm's accuracy. Hard swish and GELU are compared
// with their closed forms computed by numpy/scipy in float64 (GELU exact,
// through scipy.special.erf).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/model.h"
#include "ulmo/core/session.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_elementwise_numpy {

using testkit::Operand;
using testkit::Outcome;

// Builds one-operator models in memory, runs them through sessions and compares the outputs with a
// reference. In the numpy-backed tests, inputs are drawn from a fixed seed, handed both to the
// Python side as .npy arrays and to the model as operands, and one script then writes every
// expected array before the first model runs. Arrays are matched purely by name, so the indices in
// the C++ loops and in the script text have to agree. The remaining tests need no Python: their
// expected values are small integers, a second route through the runtime, or a standard library
// generator.
template <typename T>
Operand MakeOperand(std::vector<int> dims, const std::vector<T>& values) {
  return testkit::operand(std::move(dims), values);
}

std::vector<uint8_t> OneOpModel(OpType type,
                                const std::vector<Operand>& operands,
                                OpParameterUnion param) {
  return testkit::oneOpModel(type, operands, std::move(param));
}

Outcome RunModel(const std::vector<uint8_t>& model,
                 const std::vector<Operand>& operands,
                 int threads) {
  return testkit::runModel(model, operands, threads);
}

// Runs at 1, 2, 3, 4 and 8 threads; every run must succeed and give the
// bits of the first.
Outcome RunEveryThreadCount(const std::vector<uint8_t>& model,
                            const std::vector<Operand>& operands) {
  // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function that
  // returns a value. A failing run is therefore recorded and the caller still goes on to compare
  // whatever outcome was filled in.
  Outcome first;
  std::string why;
  EXPECT_TRUE(testkit::sameAtEveryThreadCount(model, operands, &first, &why))
      << why;
  return first;
}

// Reinterprets raw output bytes as T by copying, which avoids reading a byte buffer through a
// float or int pointer. The count rounds down, so trailing bytes that do not fill a whole T are
// dropped.
template <typename T>
std::vector<T> As(const std::vector<uint8_t>& bytes) {
  std::vector<T> v(bytes.size() / sizeof(T));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

// Distance in units in the last place; NaN against NaN is 0.
int64_t UlpDistance(float a, float b) {
  if (std::isnan(a) && std::isnan(b))
    return 0;
  // One NaN against a number gives the largest distance, so it exceeds every ulp limit used here,
  // even after conversion to double.
  if (std::isnan(a) || std::isnan(b))
    return INT64_MAX;
  if (a == b)
    return 0;
  // Maps float bits to integers that grow with the float's value, so that a subtraction counts the
  // representable steps between two floats. Negative floats have the sign bit set and would
  // otherwise sort backwards. For example, -0.0 has the bits of INT32_MIN and maps to 0 like +0.0,
  // and the smallest negative subnormal maps to -1, two steps below the smallest positive one. The
  // keys are 64-bit because the distance between large values of opposite sign does not fit in 32
  // bits.
  auto key = [](float f) {
    int32_t i;
    std::memcpy(&i, &f, sizeof(i));
    return i < 0 ? static_cast<int64_t>(INT32_MIN) - i
                 : static_cast<int64_t>(i);
  };
  return std::llabs(key(a) - key(b));
}

// The kind is passed as the raw number stored in the model; the same number is the key of the
// reference operation in the Python scripts.
OpParameterUnion BinaryParam(int kind) {
  BinaryOpParamsT p;
  p.opType = kind;
  return testkit::makeParam(OpParameter::BinaryOpParams, p);
}

OpParameterUnion UnaryParam(int code) {
  UnaryOpParamsT p;
  p.opType = code;
  return testkit::makeParam(OpParameter::UnaryOpParams, p);
}

// Consumes n draws from the caller's generator, so the data of later inputs depends on the order
// and size of earlier calls. Adding a case in the middle of a table changes the inputs of those
// after it.
std::vector<float> Uniform(std::mt19937& rng, size_t n, float lo, float hi) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v)
    x = d(rng);
  return v;
}

// 105 elements, which is odd and so leaves a remainder for any even block size. Every pair below
// broadcasts to exactly this shape, which lets the binary tests assert one output shape for all of
// them.
const std::vector<int> kOddShape = {3, 5, 7};

// Operand pairs: equal odd shapes, a one-element first input, a
// one-element second input, then broadcasts that run on views: both
// inputs repeated, only the second, only the first (with fewer
// dimensions than the output).
struct Pair {
  std::vector<int> a, b;
};
// The position in this table is part of the file names shared with the scripts, and the integer
// test singles out index 2, the pair with a one-element second input. For index 3, {3, 1, 7} and
// {5, 1} align from the right and give {3, 5, 7}.
const Pair kPairs[] = {{kOddShape, kOddShape}, {{1}, kOddShape},
                       {kOddShape, {1}},       {{3, 1, 7}, {5, 1}},
                       {kOddShape, {5, 1}},    {{7}, kOddShape}};

// Product of the extents: 1 for an empty shape, 0 if an extent is 0.
int64_t Count(const std::vector<int>& dims) {
  int64_t n = 1;
  for (int d : dims)
    n *= d;
  return n;
}

TEST(ElementwiseNumpyTest, FloatBinaryKindsMatchNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  // Each kind listed here needs an entry in the script's ops dictionary, because results are saved
  // only for the dictionary's keys and are fetched below by kind.
  const int kKinds[] = {0,  1,  2,  6,  7,  8,  9,  10, 11,
                        12, 13, 14, 15, 16, 18, 19, 20, 22};
  std::mt19937 rng(202);
  test::PyOracle py;
  std::vector<std::vector<Operand>> cases;
  for (size_t p = 0; p < std::size(kPairs); ++p) {
    // First inputs include negative values, so kind 6, the power, yields NaN for a negative base
    // with a fractional exponent. UlpDistance counts NaN on both sides as equal, and the script
    // silences numpy's warnings about it.
    std::vector<float> a = Uniform(rng, Count(kPairs[p].a), -4.0f, 4.0f);
    std::vector<float> b = Uniform(rng, Count(kPairs[p].b), 0.5f, 3.0f);
    for (size_t i = 0; i < b.size(); i += 3)
      b[i] = -b[i];  // negative divisors, no value near 0
    // An equal pair is what tells > from >= and < from <=; random floats would hardly ever supply
    // one. In pair 2 the single b[0] is copied, so output element 4 compares equal values.
    if (a.size() > 4)
      a[4] = b.size() > 4 ? b[4] : b[0];  // equality once
    std::vector<int64_t> da(kPairs[p].a.begin(), kPairs[p].a.end());
    std::vector<int64_t> db(kPairs[p].b.begin(), kPairs[p].b.end());
    // The script finds the number of pairs by counting the files a*.npy, so the names must run
    // from a0 without gaps and no other array may start with that letter.
    ASSERT_TRUE(
        py.Put("a" + std::to_string(p), test::NpyArray::Of<float>(da, a)));
    ASSERT_TRUE(
        py.Put("b" + std::to_string(p), test::NpyArray::Of<float>(db, b)));
    cases.push_back({MakeOperand(kPairs[p].a, a), MakeOperand(kPairs[p].b, b)});
  }
  std::string error;
  // Kind 13 divides in float64 because a quotient just below an integer could round up to it in
  // float32, and the floor would then be one too high. Kind 16 is the floored remainder, which
  // takes the divisor's sign: -1 and 3 give -1 - (-1) * 3 = 2. Kind 19 does not round the quotient
  // at all, so it leaves only rounding noise around 0. Comparisons are saved as int32, and that
  // type selects the exact check further down.
  ASSERT_TRUE(py.Run(
      "import glob\n"
      "import numpy as np\n"
      "f = np.float32\n"
      "ops = {0: lambda a, b: a + b, 1: lambda a, b: a - b,\n"
      "       2: lambda a, b: a * b, 6: lambda a, b: np.power(a, b),\n"
      "       7: lambda a, b: a / b, 8: np.minimum, 9: np.maximum,\n"
      "       10: lambda a, b: (a > b).astype(np.int32),\n"
      "       11: lambda a, b: (a >= b).astype(np.int32),\n"
      "       12: lambda a, b: (a < b).astype(np.int32),\n"
      "       13: lambda a, b: np.floor(a.astype(np.float64) / b).astype(f),\n"
      "       14: lambda a, b: (a - b) * (a - b),\n"
      "       15: lambda a, b: (a <= b).astype(np.int32),\n"
      "       16: lambda a, b: a - np.floor(a / b) * b,\n"
      "       18: lambda a, b: (a == b).astype(np.int32),\n"
      "       19: lambda a, b: a - (a / b) * b,\n"
      "       20: lambda a, b: np.arctan(a / b),\n"
      "       22: lambda a, b: (a != b).astype(np.int32)}\n"
      "with np.errstate(all='ignore'):\n"
      "  for p in range(len(glob.glob('a*.npy'))):\n"
      "    a = np.load('a%d.npy' % p); b = np.load('b%d.npy' % p)\n"
      "    for k, fn in ops.items():\n"
      "      y = np.broadcast_to(fn(a, b), np.broadcast_shapes(a.shape, "
      "b.shape))\n"
      "      np.save('y%d_%d.npy' % (p, k), np.ascontiguousarray(y))\n",
      &error))
      << error;
  for (size_t p = 0; p < cases.size(); ++p) {
    for (int kind : kKinds) {
      SCOPED_TRACE("pair " + std::to_string(p) + " kind " +
                   std::to_string(kind));
      const auto model =
          OneOpModel(OpType::BinaryOp, cases[p], BinaryParam(kind));
      const Outcome got = RunEveryThreadCount(model, cases[p]);
      const test::NpyArray want =
          py.Get("y" + std::to_string(p) + "_" + std::to_string(kind));
      ASSERT_EQ(kOddShape, got.shape);
      // The reference's stored type decides the comparison: "<i4" is little-endian int32, used for
      // the 0 or 1 results of the comparison kinds, which must match exactly. Reading those bytes
      // as floats would turn a 1 into a tiny subnormal.
      if (want.descr == "<i4") {
        EXPECT_EQ(want.As<int32_t>(), As<int32_t>(got.bytes));
        continue;
      }
      const std::vector<float> w = want.As<float>();
      const std::vector<float> g = As<float>(got.bytes);
      ASSERT_EQ(w.size(), g.size());
      // The largest distance is gathered first, so a bad kind reports one failure instead of up to
      // 105.
      int64_t worst = 0;
      for (size_t i = 0; i < w.size(); ++i)
        worst = std::max(worst, UlpDistance(w[i], g[i]));
      // Kind 19 is a difference of nearly equal values: its result is
      // compared in absolute terms.
      if (kind == 19) {
        // Ulps are useless around zero: 0 and 1e-7 are roughly 870 million representable floats
        // apart although both are acceptable here.
        for (size_t i = 0; i < w.size(); ++i)
          EXPECT_NEAR(w[i], g[i], 1e-6f) << i;
      } else {
        EXPECT_LE(worst, 2);
      }
    }
  }
}

TEST(ElementwiseNumpyTest, PackedOperandsBroadcastPerChannel) {
  // A channel-packed image against per-channel values of the plain layout,
  // and a one-channel packed image against a packed image of 6 channels
  // (padding lanes between them): the views lay the smaller one out in the
  // output's packing.
  std::vector<float> image(2 * 6 * 3);
  // Whole numbers from -20 to 15. Their products and sums with the small operands are exact in
  // float32, which is why the results can be compared for equality.
  for (size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<float>(i) - 20.0f;
  const std::vector<float> perChannel = {1, 2, 3, 4, 5, 6};
  const std::vector<float> plane = {10, 20, 30};
  struct Case {
    const char* name;
    std::vector<Operand> operands;
    std::vector<float> expected;
  };
  std::vector<float> product(image.size()), sum(image.size());
  for (size_t i = 0; i < image.size(); ++i) {
    // The flat index runs over 2 x 6 x 1 x 3, so (i / 3) % 6 is the channel and i % 3 the position
    // in the row. For i = 22 the image holds 2, the channel is 1 and the position 1, giving a
    // product of 2 * 2 = 4 and a sum of 2 + 20 = 22.
    product[i] = image[i] * perChannel[(i / 3) % 6];
    sum[i] = image[i] + plane[i % 3];
  }
  // The expected vectors hold 36 values in plain N, C, H, W order, so the output read back has to
  // be free of the packing's padding lanes for the comparison to hold.
  const Case kCases[] = {
      {"per channel",
       {testkit::operand({2, 6, 1, 3}, image, 2),
        MakeOperand({6, 1, 1}, perChannel)},
       product},
      {"one channel against six",
       {testkit::operand({2, 6, 1, 3}, image, 2),
        testkit::operand({1, 1, 1, 3}, plane, 2)},
       sum},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The operator is derived from the expected data: 2 multiplies and 0 adds. This works because
    // the two vectors differ, already at index 0 with -20 against -10. A third case with another
    // operator would need its kind stored in the struct.
    const int kind = c.expected == product ? 2 : 0;
    const Outcome got = RunEveryThreadCount(
        OneOpModel(OpType::BinaryOp, c.operands, BinaryParam(kind)),
        c.operands);
    EXPECT_EQ((std::vector<int>{2, 6, 1, 3}), got.shape);
    EXPECT_EQ(c.expected, got.as<float>());
  }
}

TEST(ElementwiseNumpyTest, IntegerBinaryKindsMatchNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  // Unlike the float list, this one has no power (6) or arctangent (20) but includes the logical
  // or (21). As there, the script must define each listed kind.
  const int kKinds[] = {0,  1,  2,  7,  8,  9,  10, 11, 12,
                        13, 14, 15, 16, 18, 19, 21, 22};
  std::mt19937 rng(203);
  std::uniform_int_distribution<int32_t> d(-50, 50);
  test::PyOracle py;
  std::vector<std::vector<Operand>> cases;
  for (size_t p = 0; p < std::size(kPairs); ++p) {
    std::vector<int32_t> a(Count(kPairs[p].a)), b(Count(kPairs[p].b));
    for (int32_t& v : a)
      v = d(rng);
    // The draws from -50 to 50 shrink to -10 to 10. Integer division truncates toward zero, so the
    // nine values from -4 to 4 all become 0, which makes zero divisors common.
    for (int32_t& v : b)
      v = d(rng) / 5;  // zeros among the divisors
    // Pair 2 has a one-element second input, so here the whole output is computed with divisor 0.
    b[0] = p == 2 ? 0 : b[0];
    // The extreme values force overflow in the sums, products and squares. Inputs of one element
    // are left as drawn.
    if (a.size() > 2) {
      a[1] = INT32_MIN;
      a[2] = INT32_MAX;
    }
    std::vector<int64_t> da(kPairs[p].a.begin(), kPairs[p].a.end());
    std::vector<int64_t> db(kPairs[p].b.begin(), kPairs[p].b.end());
    ASSERT_TRUE(
        py.Put("a" + std::to_string(p), test::NpyArray::Of<int32_t>(da, a)));
    ASSERT_TRUE(
        py.Put("b" + std::to_string(p), test::NpyArray::Of<int32_t>(db, b)));
    cases.push_back({MakeOperand(kPairs[p].a, a), MakeOperand(kPairs[p].b, b)});
  }
  // C semantics: division truncates, the remainder takes the dividend's
  // sign (numpy.fmod), a zero divisor gives 0; everything wraps in 32 bits.
  std::string error;
  // Two wrappers model the integer rules in int64. The first swaps zero divisors for 1 before
  // dividing and writes 0 over those places afterwards; the second keeps the low 32 bits. Even
  // kind 14 fits in between: the largest difference, about 2^31, squares to about 4.6e18, below
  // the int64 limit of 9.2e18. Kinds 7 and 13 differ for mixed signs: -7 and 2 give -3 truncated
  // but -4 floored. Kinds 16 and 19 share one reference, so -7 and 2 leave -1 for both.
  ASSERT_TRUE(py.Run(
      "import glob\n"
      "import numpy as np\n"
      "i32 = np.int32\n"
      "def safe(fn):\n"
      "  def g(a, b):\n"
      "    a64 = a.astype(np.int64); b64 = b.astype(np.int64)\n"
      "    a64, b64 = np.broadcast_arrays(a64, b64)\n"
      "    z = b64 == 0\n"
      "    r = fn(a64, np.where(z, 1, b64))\n"
      "    return np.where(z, 0, r).astype(np.uint32).astype(i32)\n"
      "  return g\n"
      "def wrap(fn):\n"
      "  return lambda a, b: (fn(a.astype(np.int64), b.astype(np.int64))"
      " & 0xffffffff).astype(np.uint32).astype(i32)\n"
      "ops = {0: wrap(lambda a, b: a + b), 1: wrap(lambda a, b: a - b),\n"
      "       2: wrap(lambda a, b: a * b),\n"
      "       7: safe(lambda a, b: np.sign(a) * np.sign(b) * (np.abs(a) // "
      "np.abs(b))),\n"
      "       8: np.minimum, 9: np.maximum,\n"
      "       10: lambda a, b: (a > b).astype(i32),\n"
      "       11: lambda a, b: (a >= b).astype(i32),\n"
      "       12: lambda a, b: (a < b).astype(i32),\n"
      "       13: safe(np.floor_divide),\n"
      "       14: wrap(lambda a, b: (a - b) * (a - b)),\n"
      "       15: lambda a, b: (a <= b).astype(i32),\n"
      "       16: safe(np.fmod), 19: safe(np.fmod),\n"
      "       18: lambda a, b: (a == b).astype(i32),\n"
      "       21: lambda a, b: ((a != 0) | (b != 0)).astype(i32),\n"
      "       22: lambda a, b: (a != b).astype(i32)}\n"
      "for p in range(len(glob.glob('a*.npy'))):\n"
      "  a = np.load('a%d.npy' % p); b = np.load('b%d.npy' % p)\n"
      "  for k, fn in ops.items():\n"
      "    y = np.broadcast_to(fn(a, b), np.broadcast_shapes(a.shape, "
      "b.shape))\n"
      "    np.save('y%d_%d.npy' % (p, k), "
      "np.ascontiguousarray(y).astype(i32))\n",
      &error))
      << error;
  for (size_t p = 0; p < cases.size(); ++p) {
    for (int kind : kKinds) {
      SCOPED_TRACE("pair " + std::to_string(p) + " kind " +
                   std::to_string(kind));
      const auto model =
          OneOpModel(OpType::BinaryOp, cases[p], BinaryParam(kind));
      const Outcome got = RunEveryThreadCount(model, cases[p]);
      ASSERT_EQ(kOddShape, got.shape);
      // Integer results carry no tolerance; every kind, including the overflowing ones, must match
      // bit for bit.
      EXPECT_EQ(py.Get("y" + std::to_string(p) + "_" + std::to_string(kind))
                    .As<int32_t>(),
                As<int32_t>(got.bytes));
    }
  }
}

TEST(ElementwiseNumpyTest, UnaryCodesAgainstNumpyAndScipy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "scipy"}));
  // Input range per code, and the bound held: ulps where the function is
  // libm's (or exact), relative error where the model defines its own
  // approximation.
  struct Code {
    int code;
    float lo, hi;
    const char* reference;  // numpy expression in x (float64)
    char bound;             // 'u' ulps, 'r' relative, 'a' absolute
    // The unit follows the bound letter: a count of ulps, a ratio, or a plain difference.
    double limit;
  };
  // Codes must be unique, as they name the arrays. Ranges stay inside each function's domain, for
  // example below pi/2 for the tangent, from 1 up for arccosh and away from 0 for the reciprocal.
  // Code 16 rounds x + 1 to float32 before the logarithm, which drops low bits of a small x that a
  // float64 sum would keep. Code 23 rounds halves away from zero.
  const Code kCodes[] = {
      {0, -4, 4, "np.abs(x)", 'u', 0},
      {1, -4, 4, "-x", 'u', 0},
      {2, -4, 4, "np.floor(x)", 'u', 0},
      {3, -4, 4, "np.ceil(x)", 'u', 0},
      {4, -4, 4, "x * x", 'u', 1},
      {5, 0.01f, 9, "np.sqrt(x)", 'u', 1},
      {6, 0.01f, 9, "1 / np.sqrt(x)", 'u', 2},
      // The fast exponential's degree-5 polynomial on |r| < ln 2 is within
      // r^6 / 720 * e^r, about 3.1e-4 relative; 7, 28, 29 and 30 use it.
      {7, -20, 20, "np.exp(x)", 'r', 3.5e-4},
      {8, 0.01f, 9, "np.log(x)", 'u', 2},
      {9, -4, 4, "np.sin(x)", 'u', 2},
      {10, -4, 4, "np.cos(x)", 'u', 2},
      {11, -1.4f, 1.4f, "np.tan(x)", 'u', 2},
      {12, -0.99f, 0.99f, "np.arcsin(x)", 'u', 2},
      {13, -0.99f, 0.99f, "np.arccos(x)", 'u', 2},
      {14, -4, 4, "np.arctan(x)", 'u', 2},
      {15, 0.25f, 4, "1 / x", 'u', 1},
      {16, -0.9f, 4, "np.log(x.astype(np.float32) + np.float32(1))", 'u', 2},
      {17, -10, 10, "np.logaddexp(0, x)", 'u', 2},
      {18, 1, 5, "np.arccosh(x)", 'u', 2},
      {19, -4, 4, "np.sinh(x)", 'u', 2},
      {20, -4, 4, "np.arcsinh(x)", 'u', 2},
      {21, -0.99f, 0.99f, "np.arctanh(x)", 'u', 2},
      {22, -4, 4, "np.sign(x)", 'u', 0},
      {23, -4, 4, "np.trunc(x + np.copysign(0.5, x))", 'u', 0},
      {24, -4, 4, "np.cosh(x)", 'u', 2},
      {25, -3, 3, "sp.erf(x)", 'r', 2e-6},
      {26, -3, 3, "sp.erfc(x)", 'r', 2e-5},
      {27, -0.999f, 0.999f, "sp.erfinv(x)", 'r', 2e-6},
      {28, -3, 3, "np.expm1(x)", 'r', 3.5e-4},
      {29, -6, 6, "np.tanh(x)", 'r', 3.5e-4},
      {30, -10, 10, "sp.expit(x)", 'r', 3.5e-4},
      {31, -5, 5, "x * np.clip(x + 3, 0, 6) / 6", 'u', 1},
      // The tanh form against its closed form with numpy's tanh: the rational
      // tanh, exactly +-1 beyond +-5, is the difference (absolute bound).
      {32, -5, 5,
       "0.5 * x * (1 + np.tanh(0.7978845608028654 * (x + 0.044715 * x**3)))",
       'a', 2e-4},
      // Exact GELU: the model's factor 0.7071067932881648 lies 1.7e-8 above
      // 1/sqrt(2), which moves the far negative tail (values near 1e-6) by a
      // few ulps.
      {33, -5, 5, "0.5 * x * (1 + sp.erf(x / np.sqrt(2)))", 'u', 8},
  };
  std::mt19937 rng(204);
  test::PyOracle py;
  // All codes share one script and one Python run. The text ends inside a with block, so every
  // line appended later needs its two-space indent.
  std::string script =
      "import numpy as np\nimport scipy.special as sp\n"
      "with np.errstate(all='ignore'):\n";
  std::vector<std::vector<float>> inputs;
  for (const Code& c : kCodes) {
    std::vector<float> x = Uniform(rng, Count(kOddShape), c.lo, c.hi);
    // Exact halves separate rounding away from zero from rounding to even: 2.5, -2.5 and 0.5 must
    // give 3, -3 and 1, where np.round would give 2, -2 and 0.
    if (c.code == 23) {
      x[0] = 2.5f;
      x[1] = -2.5f;
      x[2] = 0.5f;
    }
    const std::string n = std::to_string(c.code);
    ASSERT_TRUE(py.Put("x" + n, test::NpyArray::Of<float>({3, 5, 7}, x)));
    // The float32 input is widened before the function is applied and the result is narrowed once
    // at the end, so the reference's own error is mostly that final rounding.
    script += "  x = np.load('x" + n +
              ".npy').astype(np.float64)\n"
              "  np.save('y" +
              n + ".npy', np.asarray(" + c.reference +
              ", dtype=np.float64).astype(np.float32))\n";
    // Moved only after the array has been written out. The vector stays parallel to kCodes, and
    // the second loop relies on that index.
    inputs.push_back(std::move(x));
  }
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (size_t k = 0; k < std::size(kCodes); ++k) {
    const Code& c = kCodes[k];
    SCOPED_TRACE("code " + std::to_string(c.code));
    const std::vector<Operand> operands = {MakeOperand(kOddShape, inputs[k])};
    const Outcome got = RunEveryThreadCount(
        OneOpModel(OpType::UnaryOp, operands, UnaryParam(c.code)), operands);
    const std::vector<float> g = As<float>(got.bytes);
    const std::vector<float> w =
        py.Get("y" + std::to_string(c.code)).As<float>();
    ASSERT_EQ(w.size(), g.size());
    double worst = 0;
    for (size_t i = 0; i < w.size(); ++i) {
      const double diff = std::fabs(static_cast<double>(g[i]) - w[i]);
      // The plain difference is the default and serves the absolute bound; the other two letters
      // replace it. The relative form divides by at least 1e-3, so values near zero, such as expm1
      // of a tiny x, do not blow up the ratio. Below that size a limit of 3.5e-4 amounts to an
      // absolute 3.5e-7.
      double e = diff;
      if (c.bound == 'u')
        e = static_cast<double>(UlpDistance(w[i], g[i]));
      else if (c.bound == 'r')
        e = diff / std::max(1e-3, std::fabs(static_cast<double>(w[i])));
      worst = std::max(worst, e);
    }
    // The measured error is recorded and printed before the check, so the margin to each limit is
    // visible in passing runs too.
    RecordProperty("code_" + std::to_string(c.code) + "_max_error_" +
                       std::string(1, c.bound),
                   std::to_string(worst));
    std::printf("unary code %d: max error %g (%c)\n", c.code, worst, c.bound);
    EXPECT_LE(worst, c.limit);
  }
}

TEST(ElementwiseNumpyTest, TanhAndSigmoidRunAsUnaryKinds) {
  std::mt19937 rng(205);
  const std::vector<Operand> operands = {
      MakeOperand(kOddShape, Uniform(rng, Count(kOddShape), -8, 8))};
  // Each operator is paired with the unary code that must produce the same bits; the accuracy of
  // 29 and 30 themselves is measured in the test above.
  const struct {
    OpType op;
    int kind;
  } kCases[] = {{OpType::TanH, 29}, {OpType::Sigmoid, 30}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    // The dedicated operators carry no parameters, hence the empty union. They run at every thread
    // count, while one single-threaded run of the unary form is enough as the reference.
    const Outcome viaGeometry = RunEveryThreadCount(
        OneOpModel(c.op, operands, OpParameterUnion()), operands);
    const Outcome direct = RunModel(
        OneOpModel(OpType::UnaryOp, operands, UnaryParam(c.kind)), operands, 1);
    EXPECT_EQ(kOddShape, viaGeometry.shape);
    EXPECT_TRUE(viaGeometry.bytes == direct.bytes);
  }
}

TEST(ElementwiseNumpyTest, IntegerUnaryCodesWrap) {
  // 46341 is the smallest positive integer whose square exceeds INT32_MAX.
  const std::vector<int32_t> x = {-7, 0, 9, INT32_MIN, INT32_MAX, 46341, -3};
  const std::vector<Operand> operands = {MakeOperand({7}, x)};
  // Expected values follow 32-bit wrapping. The absolute value and the negation of INT32_MIN are
  // INT32_MIN again, since 2^31 is not representable. Under code 4, 46341 squared is 2147488281,
  // which less 2^32 is -2147479015; INT32_MIN squared is 2^62, whose low 32 bits are 0; INT32_MAX
  // squared leaves 1.
  const struct {
    int code;
    std::vector<int32_t> expected;
  } kCases[] = {
      {0, {7, 0, 9, INT32_MIN, INT32_MAX, 46341, 3}},
      {1, {7, 0, -9, INT32_MIN, -INT32_MAX, -46341, 3}},
      {4, {49, 0, 81, 0, 1, -2147479015, 9}},
      {22, {-1, 0, 1, -1, 1, 1, -1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    const Outcome got = RunEveryThreadCount(
        OneOpModel(OpType::UnaryOp, operands, UnaryParam(c.code)), operands);
    EXPECT_EQ(c.expected, As<int32_t>(got.bytes));
  }
}

TEST(ElementwiseNumpyTest, RandomUniformRepeatsItsSequence) {
  // The output shape comes from a constant inside the model, so these models take no inputs and
  // are run with an empty operand list.
  auto model = [](int seed, int seed2) {
    testkit::ModelBuilder b;
    const int shape = b.addConstInt32("shape", {2}, {2, 3});
    RandomUniformParamsT p;
    p.seed = seed;
    p.seed2 = seed2;
    b.addOp(OpType::RandomUniform, "random", {shape}, {b.addTensor("y")},
            testkit::makeParam(OpParameter::RandomUniformParams, p));
    return b.finish();
  };
  const Outcome minimal = RunEveryThreadCount(model(0, 0), {});
  ASSERT_EQ((std::vector<int>{2, 3}), minimal.shape);
  const std::vector<float> m = As<float>(minimal.bytes);
  // The first minstd_rand value for seed 1 is its multiplier 48271; less 1 and divided by 2^31
  // that is about 2.2478e-5.
  EXPECT_NEAR(2.2478e-05f, m[0], 1e-9f);
  // The generator's smallest value is 1, so 1 is subtracted to let the range start at 0. One draw
  // is taken per element in storage order, and the floats must match exactly.
  std::minstd_rand reference(1);
  for (float v : m) {
    EXPECT_EQ(static_cast<float>(reference() - 1) * (1.0f / 2147483648.0f), v);
  }
  // A new session starts the sequence again instead of continuing the earlier one.
  EXPECT_TRUE(minimal.bytes == RunModel(model(0, 0), {}, 1).bytes);
  // Seeds 5 and 7 must give identical bytes: both select the Mersenne Twister started from 1, and
  // the seed's own value does not reach the numbers. Its draws span 32 bits, hence the scale of
  // 2^-32 instead of 2^-31.
  const Outcome five = RunModel(model(5, 0), {}, 1);
  const Outcome seven = RunModel(model(7, 0), {}, 1);
  EXPECT_TRUE(five.bytes == seven.bytes);
  std::mt19937 twister(1);
  for (float v : As<float>(five.bytes))
    EXPECT_EQ(static_cast<float>(twister()) * (1.0f / 4294967296.0f), v);
}

}  // namespace test_elementwise_numpy
}  // namespace Ulmo
