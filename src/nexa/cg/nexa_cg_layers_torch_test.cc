// The float operators, and the 16-bit affine sampling, against torch's
// functional forms, computed in float64 by torch from the same inputs: one
// interpreter run for the whole table.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/cg/cpu/nexa_fixed_kernels.h"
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
  double tolerance = 2e-5;
};

// A 16-bit tensor over `v`, resized to the extents.
nexa_tensor Fixed16(std::vector<int16_t>* v, std::vector<int32_t> extents) {
  nexa_tensor t = {};
  t.kind = NEXA_TENSOR_KIND;
  t.code = NEXA_FIXED_CODE;
  t.dims = static_cast<int32_t>(extents.size());
  int64_t n = 1;
  for (size_t i = 0; i < extents.size(); ++i) {
    t.extents[i] = extents[i];
    n *= extents[i];
  }
  v->resize(static_cast<size_t>(n));
  t.element_size = 2;
  t.count = n;
  t.byte_size = 2 * n;
  t.data = v->data();
  return t;
}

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
    const nexa_linear_param p = {in, out, 1};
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

  // The 16-bit affine sampling on the image quantised at 10 bits, matrices
  // at 14. Output extents divide 2^14, so the kernel's whole-unit step
  // 2^14 / W is exact (other widths drift by design, checked beside the
  // kernel). The matrices: the identity, a rotation with scale and shift,
  // a zoom out that samples far outside (blending with the zero border), a
  // shear with negative entries. Rounded weights and coordinates stay under
  // one unit of the coarser bits (0.76 seen), then the final rounding.
  {
    constexpr int kInBits = 10, kMatrixBits = 14;
    std::vector<int16_t> q;
    nexa_tensor in = Fixed16(&q, {kLayerW, kLayerH, kLayerC});
    std::vector<double> qf(q.size());
    for (size_t i = 0; i < q.size(); ++i) {
      q[i] = static_cast<int16_t>(std::lround(std::ldexp(image[i], kInBits)));
      qf[i] = std::ldexp(double(q[i]), -kInBits);
    }
    ASSERT_TRUE(py.Put("xq", qf, {1, kLayerC, kLayerH, kLayerW}));
    struct Case {
      std::vector<double> theta;
      int out_w, out_h, out_bits;
    };
    const Case kCases[] = {
        {{1, 0, 0, 0, 1, 0}, 8, 4, 10},
        {{0.7, -0.4, 0.15, 0.4, 0.7, -0.2}, 16, 16, 10},
        {{1.9, 0, 0.6, 0, 1.7, -0.5}, 8, 8, 12},
        {{-0.8, 0.3, -0.35, -0.25, 1.1, 0.3}, 4, 8, 9},
    };
    const nexa_affine_params block = {};
    for (size_t i = 0; i < std::size(kCases); ++i) {
      const Case& c = kCases[i];
      std::vector<int16_t> m;
      nexa_tensor mt = Fixed16(&m, {6});
      std::vector<double> theta_q(6);
      for (int k = 0; k < 6; ++k) {
        m[k] = static_cast<int16_t>(
            std::lround(std::ldexp(c.theta[k], kMatrixBits)));
        theta_q[k] = std::ldexp(double(m[k]), -kMatrixBits);
      }
      std::vector<int16_t> out;
      nexa_tensor ot = Fixed16(&out, {c.out_w, c.out_h, kLayerC});
      ASSERT_EQ(0, nexa_affine_sample_fixed(&ot, c.out_bits, &in, kInBits, &mt,
                                            kMatrixBits, &block))
          << i;
      std::vector<float> ours(out.size());
      for (size_t e = 0; e < out.size(); ++e)
        ours[e] = std::ldexp(float(out[e]), -c.out_bits);
      const std::string n = "tq" + std::to_string(i);
      ASSERT_TRUE(py.Put(n, theta_q, {1, 2, 3}));
      runs.push_back({"F.grid_sample(xq, F.affine_grid(L('" + n + "'), (1, " +
                          std::to_string(kLayerC) + ", " +
                          std::to_string(c.out_h) + ", " +
                          std::to_string(c.out_w) +
                          "), align_corners=False), mode='bilinear', "
                          "padding_mode='zeros', align_corners=False)",
                      ours, std::ldexp(1.5, -std::min(kInBits, c.out_bits))});
    }
  }

  std::string script =
      "import numpy as np\nimport torch\nimport torch.nn.functional as F\n"
      "L = lambda n: torch.from_numpy(np.load(n + '.npy'))\n"
      "x = L('x'); bn = L('bn'); lw = L('lw'); theta = L('theta')\n"
      "xq = L('xq')\n";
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
      ASSERT_NEAR(want[e], runs[i].ours[e], runs[i].tolerance) << e;
  }
}

}  // namespace
