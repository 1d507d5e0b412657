// The weight gradient of a convolution, the pooling gradients and the
// grey-scale dilation: the commands and regions their rewrites build, and
// whole models through sessions at every thread count against numpy forms
// of the gradients and a numpy dilation. ULMO_FULL_SWEEP (scripts/soak.sh)
// takes the gradients from torch autograd instead (conv2d's weight
// gradient, max_pool2d and avg_pool2d backward) and adds larger shapes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_gradient {

using TensorPtr = std::unique_ptr<Tensor>;

// Checks the gradient and dilation rewrites in two ways: by calling a geometry computer directly
// on tensors owned by the fixture and reading the commands and regions it built, and by running
// one-operator models through sessions. The comparisons with Python share one pattern: every case
// writes its arrays under a name ending in its index and adds a tuple to a list in the script, one
// Python run handles all cases, and a second loop reads the results back by the same index. Both
// loops must therefore walk the same case table in the same order.
struct Fixture {
  Fixture() {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = 1;
    // The casts are unchecked, so they hold only as long as this BackendInfo yields the CPU
    // runtime and its CPU backend.
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  // The fixture keeps ownership and hands out a plain pointer. Growth of the vector moves only the
  // unique_ptrs, so pointers handed out earlier stay valid until the fixture is destroyed.
  Tensor* make(const std::vector<int>& shape) {
    owned.emplace_back(Tensor::create(shape, kFloat32));
    TensorUtils::describe(owned.back().get())->layout = DataFormat::NCHW;
    return owned.back().get();
  }
  // Members are destroyed in reverse order: the tensors first, then the backend, and the runtime
  // that created it last. Keep this order when adding fields.
  std::unique_ptr<CPURuntime> runtime;
  std::shared_ptr<CPUBackend> backend;
  std::vector<TensorPtr> owned;
};

// The case tables fill this by position, so {3, 1, 2, 2, 1} means kernel 3, stride 1, dilation 2,
// pad 2, group 1. Reordering the fields would silently change the cases. The dilation test also
// sets outputs and weights; the gradient cases leave them at their defaults.
struct ConvSetup {
  int kernel = 3, stride = 1, dilate = 1, pad = 0, group = 1, outputs = 0;
  std::vector<float> weights;
};

// One value serves both axes, so kernels, strides, dilations and pads are square in every case;
// only the image extents differ between height and width.
OpParameterUnion ConvParam(const ConvSetup& s) {
  Convolution2DT conv;
  conv.common = std::make_unique<ConvolutionParamsT>();
  conv.common->kernelX = conv.common->kernelY = s.kernel;
  conv.common->strideX = conv.common->strideY = s.stride;
  conv.common->dilateX = conv.common->dilateY = s.dilate;
  conv.common->padX = conv.common->padY = s.pad;
  conv.common->group = s.group;
  conv.common->outputCount = s.outputs;
  conv.weight = s.weights;
  return testkit::makeParam(OpParameter::Convolution2D, std::move(conv));
}

// The cases use type 0 for max and 1 for average pooling; 2 is passed once to see it refused.
OpParameterUnion PoolParam(int kernel, int stride, int pad, int type) {
  PoolParamsT p;
  p.kernelX = p.kernelY = kernel;
  p.strideX = p.strideY = stride;
  p.padX = p.padY = pad;
  p.poolType = static_cast<int8_t>(type);
  return testkit::makeParam(OpParameter::PoolParams, p);
}

TEST(UlmoGradientGeometryTest, RewritesBuildTheirCommands) {
  Fixture fx;
  auto compute = [&](OpType type, OpParameterUnion param,
                     const std::vector<Tensor*>& ins, Tensor* out,
                     CommandList* list) {
    // The packed operator stays in a local for the whole call because the computer works on what
    // rootOp finds in these bytes.
    const auto bytes = testkit::packOp(type, std::move(param));
    GeometryContext ctx(fx.backend, false, 0);
    return GeometryComputer::search(static_cast<int>(type), 0)
        ->onCompute(testkit::rootOp(bytes), ins, {out}, ctx, *list);
  };
  // This setup is shared by the blocks below, which change only its group. Kernel 3 with pad 1
  // keeps the plane's size, (5 + 2 - 3) / 1 + 1 = 5, so the input and the output gradient can both
  // be {1, 8, 5, 5}.
  ConvSetup setup;
  setup.pad = 1;
  {
    // Depthwise: 9 taps of a multiplication and two sums.
    setup.group = 8;
    CommandList list;
    Tensor* out = fx.make({8, 1, 3, 3});
    ASSERT_TRUE(compute(OpType::Conv2DBackPropFilter, ConvParam(setup),
                        {fx.make({1, 8, 5, 5}), fx.make({1, 8, 5, 5})}, out,
                        &list));
    EXPECT_EQ(27u, list.body.size());
    EXPECT_EQ(9u, TensorUtils::describe(out)->regions.size());
  }
  {
    // General: one [72, 25] x [25, 8]^T product.
    setup.group = 1;
    CommandList list;
    Tensor* out = fx.make({8, 8, 3, 3});
    ASSERT_TRUE(compute(OpType::Conv2DBackPropFilter, ConvParam(setup),
                        {fx.make({1, 8, 5, 5}), fx.make({1, 8, 5, 5})}, out,
                        &list));
    ASSERT_EQ(1u, list.body.size());
    // 72 is 8 input channels times 9 taps, and 25 is one batch entry times 5 * 5 positions, the
    // extent that the product sums over.
    EXPECT_EQ((std::vector<int>{72, 25}), list.body[0].inputs[0]->shape());
    EXPECT_EQ((std::vector<int>{8, 25}), list.body[0].inputs[1]->shape());
    const auto& r = TensorUtils::describe(out)->regions;
    ASSERT_EQ(1u, r.size());
    // The product is [72, 8], while the weights {8, 8, 3, 3} need 8 rows of 72 values. The single
    // output region does this transposition, so no further command is needed.
    EXPECT_EQ((std::vector<int>{1, 8, 72}),
              (std::vector<int>{r[0].size[0], r[0].size[1], r[0].size[2]}));
  }
  {
    // Groups other than 1 or C: refused with a message.
    setup.group = 2;
    CommandList list;
    // The refusal is printed to standard output, so capturing has to start before the call.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(compute(OpType::Conv2DBackPropFilter, ConvParam(setup),
                         {fx.make({1, 8, 5, 5}), fx.make({1, 8, 5, 5})},
                         fx.make({8, 4, 3, 3}), &list));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStdout().find("group count 2"));
  }
  {
    // 2x2 average pooling of a 4x4 plane: four scatters into S of
    // {4, 1, 1, 4, 4}, bases 0, 16, 32, 48 plus 0, 1, 4, 5.
    CommandList list;
    ASSERT_TRUE(compute(
        OpType::PoolGrad, PoolParam(2, 2, 0, 1),
        {fx.make({1, 1, 4, 4}), fx.make({1, 1, 2, 2}), fx.make({1, 1, 2, 2})},
        fx.make({1, 1, 4, 4}), &list));
    ASSERT_EQ(1u, list.body.size());
    // The command does not read S directly but through a view of it, so S is found as the origin
    // of the view's first region.
    const Tensor* view = list.body[0].inputs[0];
    const Tensor* s = TensorUtils::describe(view)->regions[0].origin;
    EXPECT_EQ((std::vector<int>{4, 1, 1, 4, 4}), s->shape());
    std::vector<int> offsets;
    for (const RasterRegion& r : TensorUtils::describe(s)->regions) {
      offsets.push_back(r.dst.offset);
      // A pooling stride of 2 moves the target by two rows of 4 values, hence 8, and by two
      // columns, hence 2; 16 spans a whole 4x4 plane. Tap 3 is at row 1, column 1 of plane 3,
      // which gives 48 + 4 + 1 = 53.
      EXPECT_EQ(16, r.dst.stride[0]);
      EXPECT_EQ(8, r.dst.stride[1]);
      EXPECT_EQ(2, r.dst.stride[2]);
    }
    EXPECT_EQ((std::vector<int>{0, 17, 36, 53}), offsets);
  }
  {
    CommandList list;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(compute(
        OpType::PoolGrad, PoolParam(2, 2, 0, 2),
        {fx.make({1, 1, 4, 4}), fx.make({1, 1, 2, 2}), fx.make({1, 1, 2, 2})},
        fx.make({1, 1, 4, 4}), &list));
    EXPECT_EQ("Pool type not supported!\n",
              testing::internal::GetCapturedStdout());
  }
}

// Ties in a max-pooling window: every position holding the maximum gets
// the whole gradient.
TEST(UlmoGradientGeometryTest, MaxPoolTiesEachTakeTheGradient) {
  const std::vector<float> x = {1, 1, 0, 2,  //
                                1, 1, 2, 2,  //
                                0, 0, 3, 0,  //
                                0, 0, 0, 0};
  const std::vector<float> y = {1, 2, 0, 3};
  const std::vector<float> dy = {10, 20, 30, 40};
  const std::vector<testkit::Operand> ops = {
      testkit::operand({1, 1, 4, 4}, x, 0),
      testkit::operand({1, 1, 2, 2}, y, 0),
      testkit::operand({1, 1, 2, 2}, dy, 0)};
  testkit::Outcome got;
  std::string why;
  ASSERT_TRUE(testkit::sameAtEveryThreadCount(
      testkit::oneOpModel(OpType::PoolGrad, ops, PoolParam(2, 2, 0, 0)), ops,
      &got, &why))
      << why;
  // The first window holds four ones, so all four positions get 10. The second holds 0, 2, 2, 2
  // and gives 20 to the three twos. The third is all zeros, its maximum is 0, and every position
  // gets 30. In the last only the 3 gets 40.
  const std::vector<float> want = {10, 10, 0,  20,  //
                                   10, 10, 20, 20,  //
                                   30, 30, 40, 0,   //
                                   30, 30, 0,  0};
  EXPECT_EQ(want, got.as<float>());
}

// The values depend on the order of the draws as well as on the seed. The larger cases are
// appended at the end of the tables, so the short cases get the same data with or without them.
std::vector<float> Random(size_t count, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v)
    x = d(rng);
  return v;
}

size_t Count(const std::vector<int>& d) {
  size_t n = 1;
  for (int e : d)
    n *= e;
  return n;
}

std::vector<int64_t> Dims(const std::vector<int>& d) {
  return std::vector<int64_t>(d.begin(), d.end());
}

// A failed ASSERT leaves only this helper, not the calling test, so the remaining cases are still
// compared. The sizes are compared first to keep the indexing within both vectors.
void ExpectNear(const std::vector<double>& want,
                const std::vector<float>& got,
                double tolerance) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(want[i], got[i], tolerance) << i;
}

struct OutShape {
  int oh, ow;
};
// A dilated kernel covers dilate * (kernel - 1) + 1 positions, and the divisions round down.
// Kernel 3 with dilation 2 covers 5, so height 9 with pad 2 and stride 1 gives (9 + 4 - 5) / 1 + 1
// = 9.
OutShape ConvOut(int ih, int iw, const ConvSetup& s) {
  const int k = s.dilate * (s.kernel - 1) + 1;
  return {(ih + 2 * s.pad - k) / s.stride + 1,
          (iw + 2 * s.pad - k) / s.stride + 1};
}

// The references: torch autograd with ULMO_FULL_SWEEP, and in the short
// run numpy forms of the same gradients (importing torch takes seconds).
const char kNumpyGradients[] =
    "def conv_wgrad(x, g, ks, st, di, pa, gr, oc):\n"
    "  OH, OW = g.shape[2:]; cg = x.shape[1] // gr; og = oc // gr\n"
    "  xp = np.pad(x, ((0, 0), (0, 0), (pa, pa), (pa, pa)))\n"
    "  w = np.zeros((oc, cg, ks, ks))\n"
    "  for a in range(ks):\n"
    "    for b in range(ks):\n"
    "      s = xp[:, :, a * di:a * di + st * (OH - 1) + 1:st,"
    " b * di:b * di + st * (OW - 1) + 1:st]\n"
    "      for q in range(gr):\n"
    "        w[q * og:(q + 1) * og, :, a, b] = np.einsum('nohw,nchw->oc',"
    " g[:, q * og:(q + 1) * og], s[:, q * cg:(q + 1) * cg])\n"
    "  return w\n"
    "def pool_grad(x, d, ks, st, pa, ty):\n"
    "  H, W = x.shape[2:]; OH, OW = d.shape[2:]\n"
    "  fill = -np.inf if ty == 0 else 0.0\n"
    "  xp = np.pad(x, ((0, 0), (0, 0), (pa, pa), (pa, pa)),"
    " constant_values=fill)\n"
    "  win = lambda t, a, b: (Ellipsis, slice(a, a + st * (OH - 1) + 1, st),"
    " slice(b, b + st * (OW - 1) + 1, st))\n"
    "  y = np.full(d.shape, fill)\n"
    "  for a in range(ks):\n"
    "    for b in range(ks):\n"
    "      w = xp[win(xp, a, b)]\n"
    "      y = np.maximum(y, w) if ty == 0 else y + w / (ks * ks)\n"
    "  gp = np.zeros(xp.shape)\n"
    "  for a in range(ks):\n"
    "    for b in range(ks):\n"
    "      m = xp[win(xp, a, b)] >= y if ty == 0 else 1.0 / (ks * ks)\n"
    "      gp[win(gp, a, b)] += d * m\n"
    "  return y, gp[:, :, pa:pa + H, pa:pa + W]\n";

// This defines the same function names and arguments as the numpy form, so the rest of the script
// works with either. The weights may stay zero because a convolution is linear in them and its
// weight gradient does not depend on their values. The average counts padded positions, as the
// numpy form does by dividing by ks * ks.
const char kTorchGradients[] =
    "import torch\n"
    "F = torch.nn.functional\n"
    "def conv_wgrad(x, g, ks, st, di, pa, gr, oc):\n"
    "  x = torch.from_numpy(x); g = torch.from_numpy(g)\n"
    "  w = torch.zeros(oc, x.shape[1] // gr, ks, ks, dtype=torch.float64,"
    " requires_grad=True)\n"
    "  F.conv2d(x, w, stride=st, padding=pa, dilation=di,"
    " groups=gr).backward(g)\n"
    "  return w.grad.numpy()\n"
    "def pool_grad(x, d, ks, st, pa, ty):\n"
    "  x = torch.from_numpy(x).requires_grad_()\n"
    "  if ty == 0: y = F.max_pool2d(x, ks, st, pa)\n"
    "  else: y = F.avg_pool2d(x, ks, st, pa, count_include_pad=True)\n"
    "  y.backward(torch.from_numpy(d))\n"
    "  return y.detach().numpy(), x.grad.numpy()\n";

TEST(UlmoGradientTorchTest, GradientsMatchAutograd) {
  const bool full = std::getenv("ULMO_FULL_SWEEP") != nullptr;
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({full ? "torch" : "numpy"}));
  test::PyOracle py;
  struct ConvCase {
    int n, ic, oc, ih, iw;
    ConvSetup setup;
    int dataFormat;
  };
  // The group is either 1 or the channel count in every case, since the rewrite refuses other
  // counts.
  std::vector<ConvCase> convCases = {
      {2, 3, 5, 7, 6, {3, 1, 1, 1, 1}, 0},
      {1, 4, 2, 9, 8, {3, 2, 1, 0, 1}, 0},
      {1, 2, 3, 9, 9, {3, 1, 2, 2, 1}, -1},
      {2, 5, 5, 6, 7, {3, 1, 1, 1, 5}, 0},   // depthwise
      {1, 3, 3, 8, 7, {2, 2, 1, 0, 3}, -1},  // depthwise, packed
  };
  if (full) {
    convCases.push_back({2, 16, 24, 31, 29, {3, 2, 1, 1, 1}, 0});
    convCases.push_back({3, 32, 32, 27, 25, {5, 1, 2, 4, 32}, 0});
  }
  std::mt19937 rng(136);
  std::vector<std::vector<testkit::Operand>> convOperands;
  std::string flags = "conv_cases = [";
  for (size_t k = 0; k < convCases.size(); ++k) {
    const ConvCase& c = convCases[k];
    const OutShape o = ConvOut(c.ih, c.iw, c.setup);
    const std::vector<int> xs = {c.n, c.ic, c.ih, c.iw},
                           gs = {c.n, c.oc, o.oh, o.ow};
    // The output gradient must have the shape the forward convolution would produce, hence the use
    // of ConvOut above. Both operands go to Python and to the model from the same vectors.
    const auto x = Random(Count(xs), rng), g = Random(Count(gs), rng);
    ASSERT_TRUE(py.PutFloat32("cx" + std::to_string(k), x, Dims(xs)));
    ASSERT_TRUE(py.PutFloat32("cg" + std::to_string(k), g, Dims(gs)));
    convOperands.push_back({testkit::operand(xs, x, c.dataFormat),
                            testkit::operand(gs, g, c.dataFormat)});
    flags += "(" + std::to_string(c.setup.kernel) + "," +
             std::to_string(c.setup.stride) + "," +
             std::to_string(c.setup.dilate) + "," +
             std::to_string(c.setup.pad) + "," + std::to_string(c.setup.group) +
             "," + std::to_string(c.oc) + "),";
  }
  flags += "]\n";
  std::string script =
      std::string("import numpy as np\n") +
      (full ? kTorchGradients : kNumpyGradients) + flags +
      "for k, (ks, st, di, pa, gr, oc) in enumerate(conv_cases):\n"
      "  x = np.load('cx%d.npy' % k).astype(np.float64)\n"
      "  g = np.load('cg%d.npy' % k).astype(np.float64)\n"
      "  np.save('cw%d.npy' % k, conv_wgrad(x, g, ks, st, di, pa, gr, oc))\n";
  struct PoolCase {
    int n, c, ih, iw, kernel, stride, pad, type;  // type 0 max, 1 average
  };
  std::vector<PoolCase> poolCases = {
      {1, 2, 6, 6, 2, 2, 0, 1}, {2, 3, 7, 5, 3, 2, 1, 1},
      {1, 2, 6, 6, 2, 2, 0, 0}, {2, 3, 7, 5, 3, 2, 1, 0},
      {1, 4, 5, 5, 3, 1, 1, 0},
  };
  if (full) {
    poolCases.push_back({2, 16, 33, 31, 3, 2, 1, 0});
    poolCases.push_back({2, 16, 33, 31, 3, 2, 1, 1});
  }
  // Reseeding makes the pooling data independent of how many convolution cases were drawn before
  // it.
  rng.seed(145);
  flags = "pool_cases = [";
  std::vector<std::vector<float>> xs, dys;
  for (size_t k = 0; k < poolCases.size(); ++k) {
    const PoolCase& c = poolCases[k];
    const int oh = (c.ih + 2 * c.pad - c.kernel) / c.stride + 1;
    const int ow = (c.iw + 2 * c.pad - c.kernel) / c.stride + 1;
    // Random values make equal maxima within a window very unlikely. That matters for the
    // comparison with torch, which passes a window's gradient to one position, while the operator
    // gives it to each position that holds the maximum.
    xs.push_back(Random(size_t(c.n) * c.c * c.ih * c.iw, rng));
    dys.push_back(Random(size_t(c.n) * c.c * oh * ow, rng));
    ASSERT_TRUE(py.PutFloat32("px" + std::to_string(k), xs.back(),
                              {c.n, c.c, c.ih, c.iw}));
    ASSERT_TRUE(py.PutFloat32("pd" + std::to_string(k), dys.back(),
                              {c.n, c.c, oh, ow}));
    flags += "(" + std::to_string(c.kernel) + "," + std::to_string(c.stride) +
             "," + std::to_string(c.pad) + "," + std::to_string(c.type) + "),";
  }
  flags += "]\n";
  // The forward result is saved as float32 because it becomes an operand of the model. A maximum
  // is itself one of the float32 inputs, so this cast is exact and the position that holds it
  // still compares equal.
  script += flags +
            "for k, (ks, st, pa, ty) in enumerate(pool_cases):\n"
            "  x = np.load('px%d.npy' % k)\n"
            "  d = np.load('pd%d.npy' % k)\n"
            "  y, g = pool_grad(x, d, ks, st, pa, ty)\n"
            "  np.save('py%d.npy' % k, y.astype(np.float32))\n"
            "  np.save('pg%d.npy' % k, g.astype(np.float64))\n";
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  {
    for (size_t k = 0; k < convCases.size(); ++k) {
      const ConvCase& c = convCases[k];
      SCOPED_TRACE(k);
      const auto model = testkit::oneOpModel(
          OpType::Conv2DBackPropFilter, convOperands[k], ConvParam(c.setup));
      testkit::Outcome got;
      std::string why;
      ASSERT_TRUE(
          testkit::sameAtEveryThreadCount(model, convOperands[k], &got, &why))
          << why;
      const OutShape o = ConvOut(c.ih, c.iw, c.setup);
      // Each weight's gradient sums this many products, and the tolerance grows with the square
      // root of that count. The first case sums 2 * 7 * 6 = 84 terms, which allows about 9.2e-5.
      const double reduction = double(c.n) * o.oh * o.ow;
      ExpectNear(py.GetAsDoubles("cw" + std::to_string(k)), got.as<float>(),
                 1e-5 * std::sqrt(reduction));
    }
  }
  for (size_t k = 0; k < poolCases.size(); ++k) {
    const PoolCase& c = poolCases[k];
    SCOPED_TRACE(k);
    // The operator takes the forward output as an input, so it is read back from Python, which
    // computed it from the same x; its shape comes with the array.
    const test::NpyArray y = py.Get("py" + std::to_string(k));
    const std::vector<int> yshape(y.shape.begin(), y.shape.end());
    std::vector<testkit::Operand> ops = {
        testkit::operand({c.n, c.c, c.ih, c.iw}, xs[k]),
        testkit::operand(yshape, y.As<float>()),
        testkit::operand(yshape, dys[k])};
    // The average's gradient reads only the shapes of x and y.
    ops[0].mayBeUnread = ops[1].mayBeUnread = c.type == 1;
    const auto model = testkit::oneOpModel(
        OpType::PoolGrad, ops, PoolParam(c.kernel, c.stride, c.pad, c.type));
    testkit::Outcome got;
    std::string why;
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, ops, &got, &why)) << why;
    ExpectNear(py.GetAsDoubles("pg" + std::to_string(k)), got.as<float>(),
               1e-5 * c.kernel);
  }
}

TEST(UlmoGradientTorchTest, DilationMatchesNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  struct Case {
    int n, c, ih, iw;
    ConvSetup setup;
  } kCases[] = {
      {1, 2, 4, 4, {3, 1, 1, 1}},  // borders see only the inside taps
      {2, 3, 7, 6, {3, 2, 1, 1}},
      {1, 2, 9, 8, {3, 1, 2, 2}},
      {1, 3, 5, 5, {1, 1, 1, 0}},  // one tap: input plus weight
  };
  std::mt19937 rng(137);
  test::PyOracle py;
  std::string flags = "cases = [";
  std::vector<std::vector<testkit::Operand>> operands;
  std::vector<ConvSetup> setups;
  for (size_t k = 0; k < std::size(kCases); ++k) {
    const Case& c = kCases[k];
    ConvSetup s = c.setup;
    // Each channel has its own kernel, so the weights hold channels * kernel * kernel values. They
    // travel in the operator's parameter, which leaves the image as the only operand.
    s.outputs = c.c;
    s.weights = Random(size_t(c.c) * s.kernel * s.kernel, rng);
    const auto x = Random(size_t(c.n) * c.c * c.ih * c.iw, rng);
    ASSERT_TRUE(
        py.PutFloat32("x" + std::to_string(k), x, {c.n, c.c, c.ih, c.iw}));
    ASSERT_TRUE(py.PutFloat32("w" + std::to_string(k), s.weights,
                              {c.c, s.kernel, s.kernel}));
    operands.push_back({testkit::operand({c.n, c.c, c.ih, c.iw}, x, 0)});
    setups.push_back(s);
    flags += "(" + std::to_string(s.stride) + "," + std::to_string(s.dilate) +
             "," + std::to_string(s.pad) + "),";
  }
  flags += "]\n";
  // The reference starts every output at minus infinity and skips taps outside the image, so
  // padding never takes part in the maximum. In the first case the corner output sees only 4 of
  // its 9 taps.
  const std::string script =
      "import numpy as np\n" + flags +
      "for k, (st, di, pa) in enumerate(cases):\n"
      "  x = np.load('x%d.npy' % k).astype(np.float64)\n"
      "  w = np.load('w%d.npy' % k).astype(np.float64)\n"
      "  N, C, H, W = x.shape; K = w.shape[1]\n"
      "  OH = (H + 2 * pa - di * (K - 1) - 1) // st + 1\n"
      "  OW = (W + 2 * pa - di * (K - 1) - 1) // st + 1\n"
      "  y = np.full((N, C, OH, OW), -np.inf)\n"
      "  for oy in range(OH):\n"
      "    for ox in range(OW):\n"
      "      for a in range(K):\n"
      "        for b in range(K):\n"
      "          iy, ix = oy * st + a * di - pa, ox * st + b * di - pa\n"
      "          if 0 <= iy < H and 0 <= ix < W:\n"
      "            y[:, :, oy, ox] = np.maximum(y[:, :, oy, ox],"
      " x[:, :, iy, ix] + w[:, a, b])\n"
      "  np.save('y%d.npy' % k, y)\n";
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (size_t k = 0; k < std::size(kCases); ++k) {
    SCOPED_TRACE(k);
    const auto model = testkit::oneOpModel(OpType::Dilation2D, operands[k],
                                           ConvParam(setups[k]));
    testkit::Outcome got;
    std::string why;
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, operands[k], &got, &why))
        << why;
    // Each candidate is a single addition and the maximum accumulates no error, so the tolerance
    // is fixed and does not grow with the kernel.
    ExpectNear(py.GetAsDoubles("y" + std::to_string(k)), got.as<float>(), 1e-6);
  }
}

}  // namespace test_gradient
}  // namespace Ulmo
