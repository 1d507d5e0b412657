// MatMul and BatchMatMul models (transposes, batches, broadcast batches,
// bias) on random odd shapes, run through sessions at every thread count
// against numpy's matmul in float64: within gamma_l * (|A| |B|) element by
// element, and InnerProduct models against x @ w.T + b. CI runs a sample of
// shapes; ULMO_FULL_SWEEP (scripts/soak.sh) runs the whole random table.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/core/model.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_matmul_numpy {

// Generates random matrix products, stores their operands as files for one Python script, and
// compares what numpy computes from them with what the models return. Shapes come from one seeded
// generator and values from another, so a run repeats itself. Each test goes through the same
// stages: write the operands, run the script once over all cases, then build one single-op model
// per case and compare. The case number links the stages, since it names the files and indexes the
// vectors kept in memory. The script also yields a magnitude for each result element, which scales
// the allowed error.
struct Shape {
  bool batch;  // BatchMatMul, else MatMul
  std::vector<int> a, b;
  bool tA, tB, bias;
};

// Random shapes: 2-D products (with and without bias) and batched ones
// whose batch extents broadcast (an extent of 1 or a missing dimension on
// either side).
std::vector<Shape> RandomShapes(int count, uint32_t seed) {
  // The picks are drawn in a fixed order from one generator, so a smaller count gives a prefix of
  // a larger one: shape 10 of the short run is also shape 10 of the full sweep. Adding or
  // reordering a pick changes the shapes that follow.
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  std::vector<Shape> shapes;
  for (int n = 0; n < count; ++n) {
    Shape s;
    // With A as [e, l] and B as [l, h] after transposing, l is the extent summed over and the
    // result is [e, h].
    const int e = pick(1, 40), l = pick(1, 70), h = pick(1, 40);
    s.tA = pick(0, 1) == 1;
    s.tB = pick(0, 1) == 1;
    s.batch = pick(0, 2) > 0;
    // Batched shapes stay without a bias; about half of the plain ones get one.
    s.bias = !s.batch && pick(0, 1) == 1;
    std::vector<int> batchA, batchB;
    if (s.batch) {
      const int dims = pick(1, 2);
      for (int d = 0; d < dims; ++d) {
        const int extent = pick(2, 4);
        const int kind = pick(0, 3);  // both, A only, B only, one of them 1
        // Kind 1 shrinks B's extent to 1 and kind 2 shrinks A's. With extent 3, kind 1 gives A 3
        // and B 1, so B's single matrix is reused for A's three.
        batchA.push_back(kind == 2 ? 1 : extent);
        batchB.push_back(kind == 1 ? 1 : extent);
      }
      // Dropping the leading extent still broadcasts, because batch extents align from the right:
      // A [3, 2] against B [2]. With a single batch dimension B becomes a plain matrix.
      if (pick(0, 3) == 0)
        batchB.erase(batchB.begin());  // B of lower rank
    }
    s.a = batchA;
    s.b = batchB;
    // A transposed operand is stored with its last two extents swapped, so the product is defined
    // whichever flags were drawn.
    if (s.tA) {
      s.a.push_back(l);
      s.a.push_back(e);
    } else {
      s.a.push_back(e);
      s.a.push_back(l);
    }
    if (s.tB) {
      s.b.push_back(h);
      s.b.push_back(l);
    } else {
      s.b.push_back(l);
      s.b.push_back(h);
    }
    shapes.push_back(s);
  }
  return shapes;
}

// An empty list counts as 1, the size of a scalar.
size_t Count(const std::vector<int>& d) {
  size_t n = 1;
  for (int x : d)
    n *= x;
  return n;
}

std::vector<int64_t> Dims(const std::vector<int>& d) {
  return std::vector<int64_t>(d.begin(), d.end());
}

TEST(UlmoMatMulNumpyTest, ProductsMatchNumpyMatmul) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  // Only the variable's presence matters; an empty value also selects the full sweep.
  const bool full = std::getenv("ULMO_FULL_SWEEP") != nullptr;
  const std::vector<Shape> shapes = RandomShapes(full ? 400 : 24, 112);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  test::PyOracle py;
  std::vector<std::vector<testkit::Operand>> operands;
  for (size_t n = 0; n < shapes.size(); ++n) {
    const Shape& s = shapes[n];
    std::vector<float> a(Count(s.a)), b(Count(s.b));
    for (float& x : a)
      x = d(rng);
    for (float& x : b)
      x = d(rng);
    // h is B's last extent, or the one before it when B is stored as [h, l].
    const int h = s.tB ? s.b[s.b.size() - 2] : s.b.back();
    std::vector<float> bias(h);
    for (float& x : bias)
      x = d(rng);
    const std::string i = std::to_string(n);
    ASSERT_TRUE(py.PutFloat32("a" + i, a, Dims(s.a)));
    ASSERT_TRUE(py.PutFloat32("b" + i, b, Dims(s.b)));
    // Zeros stand in for an absent bias, so the script can add c unconditionally without changing
    // the product or its magnitude.
    ASSERT_TRUE(
        py.PutFloat32("c" + i, s.bias ? bias : std::vector<float>(h), {h}));
    operands.push_back(
        {testkit::operand(s.a, a, 0), testkit::operand(s.b, b, 0)});
    // The model sees a third input only when the shape has a bias; the zeros above are for numpy
    // alone.
    if (s.bias)
      operands.back().push_back(testkit::operand({h}, bias, 0));
  }
  // The flags become a Python list of pairs such as [(0,1),(1,0),], where 0 and 1 serve as false
  // and true and the trailing comma is legal. The y files hold the expected results, and the m
  // files hold the same expression over absolute values.
  std::string script =
      "import numpy as np\n"
      "flags = " +
      [&] {
        std::string f = "[";
        for (const Shape& s : shapes)
          f += "(" + std::to_string(s.tA) + "," + std::to_string(s.tB) + "),";
        return f + "]\n";
      }() +
      "for n, (ta, tb) in enumerate(flags):\n"
      "  a = np.load('a%d.npy' % n).astype(np.float64)\n"
      "  b = np.load('b%d.npy' % n).astype(np.float64)\n"
      "  c = np.load('c%d.npy' % n).astype(np.float64)\n"
      "  if ta: a = np.swapaxes(a, -1, -2)\n"
      "  if tb: b = np.swapaxes(b, -1, -2)\n"
      "  np.save('y%d.npy' % n, np.matmul(a, b) + c)\n"
      "  np.save('m%d.npy' % n, np.matmul(np.abs(a), np.abs(b)) + np.abs(c))\n";
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (size_t n = 0; n < shapes.size(); ++n) {
    const Shape& s = shapes[n];
    SCOPED_TRACE(testing::Message() << "shape " << n << " batch " << s.batch
                                    << " tA " << s.tA << " tB " << s.tB);
    OpParameterUnion param;
    if (s.batch) {
      BatchMatMulParamsT p;
      p.transposeA = s.tA;
      p.transposeB = s.tB;
      param = testkit::makeParam(OpParameter::BatchMatMulParams, p);
    } else {
      MatMulParamsT p;
      p.transposeA = s.tA;
      p.transposeB = s.tB;
      param = testkit::makeParam(OpParameter::MatMulParams, p);
    }
    const auto model =
        testkit::oneOpModel(s.batch ? OpType::BatchMatMul : OpType::MatMul,
                            operands[n], std::move(param));
    testkit::Outcome got;
    std::string why;
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, operands[n], &got, &why))
        << why;
    const test::NpyArray want = py.Get("y" + std::to_string(n));
    const test::NpyArray mag = py.Get("m" + std::to_string(n));
    // Shapes must agree before values are compared, since the loop below pairs elements by flat
    // index.
    ASSERT_EQ(std::vector<int>(want.shape.begin(), want.shape.end()),
              got.shape);
    const std::vector<double> w = want.As<double>(), m = mag.As<double>();
    const std::vector<float> g = got.as<float>();
    ASSERT_EQ(w.size(), g.size());
    // The summed extent is A's last one, or the one before it when A is stored as [l, e].
    const int l = s.tA ? s.a[s.a.size() - 2] : s.a.back();
    // The error of a sum of products grows with the number of terms, hence the factor l. For l =
    // 70 gamma is 72 * FLT_EPSILON, about 8.6e-6; an element of magnitude 17.5 may then differ by
    // about 1.6e-4. The 1 added to the magnitude keeps the tolerance above zero where the
    // magnitude is tiny.
    const double gamma = (l + 2) * FLT_EPSILON;
    for (size_t i = 0; i < w.size(); ++i)
      ASSERT_NEAR(w[i], g[i], gamma * (m[i] + 1)) << i;
  }
}

// InnerProduct: the input flattened to one row per batch element, times the
// transposed weights, plus the bias; odd widths, batches above one, inputs
// of two and four dimensions, with and without a bias.
TEST(UlmoMatMulNumpyTest, InnerProductsMatchNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  struct Case {
    std::vector<int> in;
    int outputs;
    bool bias;
  } kCases[] = {
      {{1, 215}, 64, true},  // the face-shape network's layer
      {{3, 2, 5, 7}, 9, true}, {{5, 33}, 1, false},
      {{2, 1}, 6, true},       {{4, 3, 1, 1}, 17, false},
  };
  std::mt19937 rng(600);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  auto random = [&](size_t n) {
    std::vector<float> v(n);
    for (float& x : v)
      x = d(rng);
    return v;
  };
  test::PyOracle py;
  std::vector<std::vector<float>> xs, ws, bs;
  for (size_t n = 0; n < std::size(kCases); ++n) {
    const Case& c = kCases[n];
    // The width of a flattened row is the product of the extents after the first: {3, 2, 5, 7}
    // gives 210 / 3 = 70.
    const int k = static_cast<int>(Count(c.in)) / c.in[0];
    xs.push_back(random(Count(c.in)));
    ws.push_back(random(size_t(c.outputs) * k));
    bs.push_back(c.bias ? random(c.outputs) : std::vector<float>(c.outputs));
    const std::string i = std::to_string(n);
    // numpy gets the input already flattened to [batch, k], while the model below receives the
    // original extents and has to flatten them itself.
    ASSERT_TRUE(py.PutFloat32("x" + i, xs[n], {c.in[0], k}));
    ASSERT_TRUE(py.PutFloat32("w" + i, ws[n], {c.outputs, k}));
    ASSERT_TRUE(py.PutFloat32("b" + i, bs[n], {c.outputs}));
  }
  std::string error;
  ASSERT_TRUE(py.Run(
      "import numpy as np\n"
      "for n in range(" +
          std::to_string(std::size(kCases)) +
          "):\n"
          "  L = lambda s: np.load('%s%d.npy' % (s, n)).astype(np.float64)\n"
          "  x, w, b = L('x'), L('w'), L('b')\n"
          "  np.save('y%d.npy' % n, x @ w.T + b)\n"
          "  np.save('m%d.npy' % n, np.abs(x) @ np.abs(w).T + np.abs(b))\n",
      &error))
      << error;
  for (size_t n = 0; n < std::size(kCases); ++n) {
    const Case& c = kCases[n];
    SCOPED_TRACE(testing::Message() << "case " << n);
    InnerProductParamsT p;
    p.outputCount = c.outputs;
    // Weights are laid out as [outputs, k], one row per output, which is why the script multiplies
    // by w.T.
    p.weight = ws[n];
    // Without a bias the parameter stays empty, and numpy's zero bias leaves the expected values
    // unchanged.
    if (c.bias)
      p.bias = bs[n];
    const std::vector<testkit::Operand> ops = {
        testkit::operand(c.in, xs[n], 0)};
    const auto model = testkit::oneOpModel(
        OpType::InnerProduct, ops,
        testkit::makeParam(OpParameter::InnerProductParams, p));
    testkit::Outcome got;
    std::string why;
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, ops, &got, &why)) << why;
    // The rank is only bounded from below, so trailing extents are tolerated; the element count
    // checked further down still has to equal batch * outputs.
    ASSERT_LE(2u, got.shape.size());
    EXPECT_EQ(c.in[0], got.shape[0]);
    EXPECT_EQ(c.outputs, got.shape[1]);
    const std::vector<double> w = py.Get("y" + std::to_string(n)).As<double>();
    const std::vector<double> m = py.Get("m" + std::to_string(n)).As<double>();
    const std::vector<float> g = got.as<float>();
    ASSERT_EQ(w.size(), g.size());
    const double gamma = (Count(c.in) / c.in[0] + 2) * FLT_EPSILON;
    for (size_t i = 0; i < w.size(); ++i)
      ASSERT_NEAR(w[i], g[i], gamma * (m[i] + 1)) << i;
  }
}

}  // namespace test_matmul_numpy
}  // namespace Ulmo
