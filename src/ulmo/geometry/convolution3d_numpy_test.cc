// Convolution3D through sessions at every thread count against a numpy 3-D
// convolution on odd shapes: strides, dilations, depth padding, the fused
// clamps, a 1x1x1 output, and weights too short for the shapes refused.
#include <cmath>
#include <cstdint>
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
namespace test_convolution3d {

struct Case {
  const char* name;
  std::vector<int> in;  // N, IC, D, H, W
  int oc;
  // Three entries each, in depth, height, width order like the end of the input shape; pad applies
  // to both sides of its axis.
  std::vector<int> kernel, stride, dilate, pad;
  bool relu, relu6;
};

// Weights and bias are taken by value, so callers keep their own copies; the last check of the
// test relies on that.
OpParameterUnion Param(const Case& c,
                       std::vector<float> w,
                       std::vector<float> b) {
  Convolution3DT conv;
  conv.common = std::make_unique<Convolution3DParamsT>();
  conv.common->kernels = c.kernel;
  conv.common->strides = c.stride;
  conv.common->dilates = c.dilate;
  conv.common->pads = c.pad;
  conv.common->outputCount = c.oc;
  conv.common->relu = c.relu;
  conv.common->relu6 = c.relu6;
  conv.weight = std::move(w);
  conv.bias = std::move(b);
  return testkit::makeParam(OpParameter::Convolution3D, std::move(conv));
}

// Draws from the caller's generator, so with the fixed seed the data depends on the order of the
// calls.
std::vector<float> Random(size_t count, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v)
    x = d(rng);
  return v;
}

// Works in two passes: the first stores every case's arrays and builds a single script, so Python
// runs only once; the second runs the sessions and compares them with the saved results.
TEST(UlmoConvolution3DNumpyTest, MatchesNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  const Case kCases[] = {
      {"odd",
       {1, 3, 5, 6, 7},
       4,
       {3, 3, 3},
       {1, 1, 1},
       {1, 1, 1},
       {0, 0, 0},
       false,
       false},
      // Depth padding 1 with kernel depth 3: the first and last planes'
      // outer taps read zeros.
      {"depth pad",
       {2, 2, 4, 5, 5},
       3,
       {3, 2, 3},
       {1, 2, 1},
       {1, 1, 2},
       {1, 0, 2},
       false,
       true},
      {"relu",
       {1, 2, 3, 7, 6},
       5,
       {2, 3, 1},
       {2, 1, 2},
       {1, 2, 1},
       {0, 1, 0},
       true,
       false},
      {"one output",
       {2, 3, 2, 3, 3},
       4,
       {2, 3, 3},
       {1, 1, 1},
       {1, 1, 1},
       {0, 0, 0},
       false,
       false},
  };
  std::mt19937 rng(134);
  test::PyOracle py;
  // Kept beyond the loop, because the second pass and the short-weights check need the same data
  // again.
  std::vector<std::vector<testkit::Operand>> operands;
  std::vector<std::vector<float>> weights, biases;
  std::string flags = "cases = [";
  for (size_t k = 0; k < std::size(kCases); ++k) {
    const Case& c = kCases[k];
    size_t count = 1;
    for (int e : c.in)
      count *= e;
    const auto x = Random(count, rng);
    const int taps = c.kernel[0] * c.kernel[1] * c.kernel[2];
    // The cast comes first so that the whole product is computed as size_t. The order is output
    // channel, input channel, then kernel depth, height and width.
    weights.push_back(Random(size_t(c.oc) * c.in[1] * taps, rng));
    biases.push_back(Random(c.oc, rng));
    const std::string i = std::to_string(k);
    // The name plus the case index must match the file names that the script loads, such as
    // x0.npy.
    ASSERT_TRUE(py.PutFloat32("x" + i, x,
                              std::vector<int64_t>(c.in.begin(), c.in.end())));
    ASSERT_TRUE(
        py.PutFloat32("w" + i, weights.back(),
                      {c.oc, c.in[1], c.kernel[0], c.kernel[1], c.kernel[2]}));
    ASSERT_TRUE(py.PutFloat32("b" + i, biases.back(), {c.oc}));
    operands.push_back({testkit::operand(c.in, x, 0)});
    auto v = [](const std::vector<int>& a) {
      return "(" + std::to_string(a[0]) + "," + std::to_string(a[1]) + "," +
             std::to_string(a[2]) + ")";
    };
    // The flags become 0 or 1, which Python takes as false and true, and the trailing comma is
    // valid in a list.
    flags += "(" + v(c.stride) + "," + v(c.dilate) + "," + v(c.pad) + "," +
             std::to_string(c.relu) + "," + std::to_string(c.relu6) + "),";
  }
  flags += "]\n";
  // Each output axis has (padded size - dilation * (kernel - 1) - 1) // stride + 1 elements: in
  // the depth pad case the height gives (5 - 1 - 1) // 2 + 1 = 2. The result starts as the bias;
  // each kernel tap then adds one strided slice of the input, weighted and summed over the input
  // channels. The slice stops one past its last sample, so it has exactly the output's size. relu6
  // is tested before relu and wins if both are set.
  const std::string script =
      "import numpy as np\n" + flags +
      "for k, (st, di, pa, relu, relu6) in enumerate(cases):\n"
      "  x = np.load('x%d.npy' % k).astype(np.float64)\n"
      "  w = np.load('w%d.npy' % k).astype(np.float64)\n"
      "  b = np.load('b%d.npy' % k).astype(np.float64)\n"
      "  x = np.pad(x, [(0, 0), (0, 0)] + [(p, p) for p in pa])\n"
      "  N, C = x.shape[:2]; OC = w.shape[0]; K = w.shape[2:]\n"
      "  O = [(x.shape[2 + i] - di[i] * (K[i] - 1) - 1) // st[i] + 1"
      " for i in range(3)]\n"
      "  y = np.zeros((N, OC, *O)) + b[None, :, None, None, None]\n"
      "  for a in range(K[0]):\n"
      "    for c in range(K[1]):\n"
      "      for e in range(K[2]):\n"
      "        s = x[:, :, a * di[0]:a * di[0] + st[0] * (O[0] - 1) + 1:st[0],"
      " c * di[1]:c * di[1] + st[1] * (O[1] - 1) + 1:st[1],"
      " e * di[2]:e * di[2] + st[2] * (O[2] - 1) + 1:st[2]]\n"
      "        y += np.einsum('ncdhw,oc->nodhw', s, w[:, :, a, c, e])\n"
      "  if relu6: y = np.clip(y, 0, 6)\n"
      "  elif relu: y = np.maximum(y, 0)\n"
      "  np.save('y%d.npy' % k, y)\n";
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (size_t k = 0; k < std::size(kCases); ++k) {
    const Case& c = kCases[k];
    SCOPED_TRACE(c.name);
    const auto model = testkit::oneOpModel(OpType::Convolution3D, operands[k],
                                           Param(c, weights[k], biases[k]));
    testkit::Outcome got;
    std::string why;
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, operands[k], &got, &why))
        << why;
    std::vector<int64_t> shape;
    const std::vector<double> want =
        py.GetAsDoubles("y" + std::to_string(k), &shape);
    // Compares the whole shape, as an equal element count alone would not notice swapped axes.
    EXPECT_EQ(std::vector<int>(shape.begin(), shape.end()), got.shape);
    const std::vector<float> g = got.as<float>();
    ASSERT_EQ(want.size(), g.size());
    // Grows with the square root of the number of products summed per output: the odd case sums 3
    // * 27 = 81, so it allows 9e-5.
    const double tolerance = 1e-5 * std::sqrt(double(c.in[1]) * c.kernel[0] *
                                              c.kernel[1] * c.kernel[2]);
    // The assertion ends the test at the first wrong element and does not report thousands of
    // them.
    for (size_t i = 0; i < g.size(); ++i)
      ASSERT_NEAR(want[i], g[i], tolerance) << i;
  }
  // Weights one short of OC x IC x taps: refused, not read past.
  const Case& c = kCases[0];
  // 4 * 3 * 27 = 324 weights are needed for this case, and 323 remain.
  std::vector<float> shortWeights = weights[0];
  shortWeights.pop_back();
  // Whatever the refused run prints is captured and dropped, to keep it out of the test's output.
  testing::internal::CaptureStdout();
  const testkit::Outcome refused =
      testkit::runModel(testkit::oneOpModel(OpType::Convolution3D, operands[0],
                                            Param(c, shortWeights, biases[0])),
                        operands[0], 1);
  testing::internal::GetCapturedStdout();
  // Any code other than Success will do; the particular error is not fixed here.
  EXPECT_NE(Success, refused.code);
}

}  // namespace test_convolution3d
}  // namespace Ulmo
