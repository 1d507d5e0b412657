// The float operators against torch's functional forms, computed in float64
// by torch from the same inputs: one interpreter run for the whole table.
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/cg/nexa_cg_layers.h"
#include "nexa/testing/op_graph.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"

namespace {

using nexa_test::OpGraph;

constexpr int kLayerW = 7, kLayerH = 5, kLayerC = 3;

std::vector<float> LayerRandom(size_t n,
                               std::mt19937* rng,
                               float lo = -1,
                               float hi = 1) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v)
    x = d(*rng);
  return v;
}

std::vector<double> LayerWiden(const std::vector<float>& v) {
  return std::vector<double>(v.begin(), v.end());
}

struct TorchRun {
  std::string expr;  // torch expression over x (1, C, H, W) and the extras
  std::vector<float> ours;
};

// One operator node fed by the image (node 0) and, when given, a constant
// or data node 1.
std::vector<float> RunOp(const std::vector<float>& image,
                         int op,
                         const void* params,
                         const std::vector<float>& second = {},
                         int second_op = NEXA_OP_CONST) {
  const bool two = !second.empty();
  const int node = two ? 2 : 1;
  OpGraph g(two ? std::vector<std::pair<int, int>>{{0, 2}, {1, 2}}
                : std::vector<std::pair<int, int>>{{0, 1}});
  g.Data(0, NEXA_OP_INPUT, {kLayerW, kLayerH, kLayerC}, image);
  if (two)
    g.Data(1, second_op, {int32_t(second.size())}, second);
  EXPECT_EQ(0, g.Op(node, op, params));
  EXPECT_EQ(0, g.Prepare());
  EXPECT_EQ(0, g.Run());
  return g.Values(node);
}

TEST(NexaCgLayersTorchTest, OperatorsAgreeWithTorch) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  std::mt19937 rng(17);
  const std::vector<float> image =
      LayerRandom(kLayerW * kLayerH * kLayerC, &rng);
  test::PyOracle py;
  ASSERT_TRUE(py.Put("x", LayerWiden(image), {1, kLayerC, kLayerH, kLayerW}));
  std::vector<TorchRun> runs;

  runs.push_back(
      {"F.softmax(x, dim=3)", [&] {
         OpGraph g({{0, 1}});
         g.Data(0, NEXA_OP_INPUT, {kLayerW, kLayerH, kLayerC}, image);
         g.Op(1, NEXA_OP_SOFTMAX);
         EXPECT_EQ(0, g.Prepare());
         EXPECT_EQ(0, g.Run());
         return g.Values(1);
       }()});
  const nexa_pool_params pool = {3, 2, 2, 1, 0, 0};
  runs.push_back({"F.max_pool2d(x, (2, 3), (1, 2))",
                  RunOp(image, NEXA_OP_MAX_POOL, &pool)});
  runs.push_back({"F.avg_pool2d(x, (2, 3), (1, 2))",
                  RunOp(image, NEXA_OP_AVG_POOL, &pool)});
  const nexa_resize_params nearest = {0, 1.5f, 2.0f, 0, 0};
  runs.push_back({"F.interpolate(x, size=(10, 10), mode='nearest')",
                  RunOp(image, NEXA_OP_RESIZE, &nearest)});
  for (int align : {0, 1}) {
    const nexa_resize_params bilinear = {1, 2.0f, 1.6f, 0, align};
    runs.push_back({std::string("F.interpolate(x, size=(8, 14), "
                                "mode='bilinear', align_corners=") +
                        (align ? "True" : "False") + ")",
                    RunOp(image, NEXA_OP_RESIZE, &bilinear)});
  }
  // Batch-norm per channel: gamma, beta, mean, variance.
  std::vector<float> bn = LayerRandom(4 * kLayerC, &rng, 0.5f, 1.5f);
  const nexa_bn_params bn_params = {1, 1e-5f};
  ASSERT_TRUE(py.Put("bn", LayerWiden(bn), {4, kLayerC}));
  runs.push_back(
      {"F.batch_norm(x, bn[2], bn[3], bn[0], bn[1], False, 0.0, "
       "1e-5)",
       RunOp(image, NEXA_OP_BATCHNORM, &bn_params, bn)});
  // Linear from 35 features (one row of the image) to 4, three rows.
  {
    const int in = kLayerW * kLayerH, out = 4;
    std::vector<float> w = LayerRandom(in * out + out, &rng);
    ASSERT_TRUE(py.Put("lw", LayerWiden(w), {in * out + out}));
    OpGraph g({{0, 2}, {1, 2}});
    g.Data(0, NEXA_OP_INPUT, {in, kLayerC}, image);
    g.Data(1, NEXA_OP_CONST, {int32_t(w.size())}, w);
    const nexa_linear_params p = {in, out, 1};
    g.Op(2, NEXA_OP_LINEAR, &p);
    EXPECT_EQ(0, g.Prepare());
    EXPECT_EQ(0, g.Run());
    runs.push_back(
        {"F.linear(x.reshape(3, 35), lw[:140].reshape(4, 35), "
         "lw[140:])",
         g.Values(2)});
  }
  // Affine sampling with shifts that put samples in (-1, 0): they must
  // blend with the zero border, as torch's floor does.
  const std::vector<float> theta = {0.9f, 0.1f, -0.35f, -0.05f, 1.1f, 0.3f};
  ASSERT_TRUE(py.Put("theta", LayerWiden(theta), {1, 2, 3}));
  for (int align : {0, 1}) {
    const nexa_affine_params p = {0, 1, 1.0f, 1.0f, 1.0f, align};
    const std::string a = align ? "True" : "False";
    runs.push_back(
        {"F.grid_sample(x, F.affine_grid(theta, x.shape, align_corners=" + a +
             "), mode='bilinear', padding_mode='zeros', align_corners=" + a +
             ")",
         RunOp(image, NEXA_OP_AFFINE_SAMPLE, &p, theta, NEXA_OP_DATA)});
  }

  std::string script =
      "import numpy as np\nimport torch\nimport torch.nn.functional as F\n"
      "L = lambda n: torch.from_numpy(np.load(n + '.npy'))\n"
      "x = L('x'); bn = L('bn'); lw = L('lw'); theta = L('theta')\n";
  for (size_t i = 0; i < runs.size(); ++i)
    script += "np.save('r" + std::to_string(i) + ".npy', (" + runs[i].expr +
              ").numpy())\n";
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i].expr);
    const auto want = py.GetAsDoubles("r" + std::to_string(i));
    ASSERT_EQ(want.size(), runs[i].ours.size());
    for (size_t e = 0; e < want.size(); ++e)
      ASSERT_NEAR(want[e], runs[i].ours[e], 2e-5) << e;
  }
}

}  // namespace
