// Transposed convolutions and instance normalisation through sessions at
// every thread count (bit-identical), against torch in float64:
// conv_transpose2d with groups 1 (Deconvolution: the matrix-product and the
// strided executions) and groups = C (DeconvolutionDepthwise) over kernels
// 2-6, strides 1-3, padding, output padding and dilation; instance_norm fed
// by Moments; and the hair net with a deconvolution for its upsampling.
// Batch 1 and 2 throughout. CI runs a sampled table; ULMO_FULL_SWEEP
// (scripts/soak.sh) runs the full one.
#include <algorithm>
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
#include "ulmo/core/interpreter.h"
#include "ulmo/core/model.h"
#include "ulmo/core/session.h"
#include "ulmo/testing/acceptance_nets.h"
#include "ulmo/testing/layer_table.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"
#include "ulmo/testing/tolerances.h"

namespace Ulmo {
namespace test_deconvolution_torch {

// Compares the engine with torch in three steps: build models with seeded random data, run them at
// several thread counts, then let a Python script compute the float64 reference from the same
// arrays. In the two operator tests the engine results are held back until one script has handled
// all the rows, with arrays matched by row number in their names. Those results are judged by a
// tolerance that grows with the number of summed products, the whole net by a fixed bound. Setting
// ULMO_FULL_SWEEP, even to an empty value, enlarges the convolution table and the net's input.
bool FullSweep() {
  return std::getenv("ULMO_FULL_SWEEP") != nullptr;
}

// Values lie in [-1, 1). Each call advances the caller's generator, so adding, dropping or
// reordering calls changes all data drawn afterwards.
std::vector<float> Random(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v)
    f = d(rng);
  return v;
}

// The fixed rows below are filled by position, so the field order is part of their meaning: x
// comes before y in each pair, although sizes are given height first. The first one reads as batch
// 2, 5 to 6 channels, 5x7 input, 6x6 kernel, stride 2, dilation 1, padding 2, no output padding.
struct Row {
  int batch, ic, oc, ih, iw, kx, ky, sx, sy, dx, dy, px, py, opx, opy;
  bool depthwise;
};

// Returns the six fixed rows and fills up with random ones to `count`; a smaller count still gives
// all six. The seed is fixed, so runs repeat, but a different standard library may draw other rows
// because the distribution's algorithm is not standardised.
std::vector<Row> Rows(int count, int maxChannels, int maxSide) {
  std::mt19937 rng(122);
  auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  // Always: the strided execution (6x6 and 6x3 with stride 2, odd widths,
  // padding), the 2x upsampling kernel 4, dilation 2, depthwise stride 2.
  std::vector<Row> rows = {
      {2, 5, 6, 5, 7, 6, 6, 2, 2, 1, 1, 2, 2, 0, 0, false},
      {1, 3, 9, 4, 5, 6, 3, 2, 2, 1, 1, 1, 0, 1, 1, false},
      {2, 8, 4, 4, 4, 4, 4, 2, 2, 1, 1, 1, 1, 0, 0, false},
      {1, 4, 5, 3, 4, 3, 3, 2, 1, 2, 2, 1, 1, 1, 0, false},
      {2, 6, 6, 4, 4, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, true},
      {1, 7, 7, 5, 3, 5, 2, 3, 1, 1, 2, 2, 1, 2, 0, true},
  };
  while (static_cast<int>(rows.size()) < count) {
    Row r;
    // About a third of the random rows are depthwise. These take their input channels from oc,
    // since groups = C needs both counts equal.
    r.depthwise = pick(0, 2) == 0;
    r.batch = pick(1, 2);
    r.oc = pick(1, maxChannels);
    r.ic = r.depthwise ? r.oc : pick(1, maxChannels);
    r.ih = pick(1, maxSide);
    r.iw = pick(1, maxSide);
    r.kx = pick(2, 6);
    // Two times out of three the kernel stays square; the stride below is treated the same way, so
    // uneven shapes appear without dominating.
    r.ky = pick(0, 2) == 0 ? pick(2, 6) : r.kx;
    r.sx = pick(1, 3);
    r.sy = pick(0, 2) == 0 ? pick(1, 3) : r.sx;
    r.dx = pick(0, 3) == 0 ? 2 : 1;
    r.dy = pick(0, 3) == 0 ? 2 : 1;
    // Twice the padding never exceeds the dilated kernel's reach, (k - 1) * d, so the output has
    // at least one element even for a one-wide input. With k = 6 and d = 2 the padding goes up to
    // 5, and one input gives 0 - 10 + 10 + 1 = 1.
    r.px = pick(0, (r.kx - 1) * r.dx / 2);
    r.py = pick(0, (r.ky - 1) * r.dy / 2);
    // torch's bound: below the stride or the dilation.
    r.opx = pick(0, std::max(r.sx, r.dx) - 1);
    r.opy = pick(0, std::max(r.sy, r.dy) - 1);
    rows.push_back(r);
  }
  return rows;
}

OpParameterUnion Param(const Row& r,
                       const std::vector<float>& w,
                       const std::vector<float>& b) {
  // The raw pointer ends up in param.value and is not deleted here; it travels with the returned
  // union.
  auto* conv = new Convolution2DT();
  conv->common = std::make_unique<ConvolutionParamsT>();
  ConvolutionParamsT& c = *conv->common;
  c.kernelX = r.kx;
  c.kernelY = r.ky;
  c.strideX = r.sx;
  c.strideY = r.sy;
  c.dilateX = r.dx;
  c.dilateY = r.dy;
  c.padX = r.px;
  c.padY = r.py;
  c.outputCount = r.oc;
  // Height comes first in this list, unlike the separate X and Y fields above: the fixed row with
  // opx 1 and opy 0 gives {0, 1}. With both zero the list is left alone, which also covers models
  // that carry no output padding.
  if (r.opx || r.opy)
    c.outputPadding = {r.opy, r.opx};
  conv->weight = w;
  conv->bias = b;
  OpParameterUnion param;
  param.type = OpParameter::Convolution2D;
  param.value = conv;
  return param;
}

// Worst |got - want| against the float accumulation bound; 0 bad values
// expected.
void ExpectWithin(const std::vector<double>& want,
                  const std::vector<float>& got,
                  int64_t terms) {
  // A size mismatch ends just this helper, not the calling test, and keeps the loop from reading
  // past the shorter vector.
  ASSERT_EQ(want.size(), got.size());
  size_t bad = 0, first = 0;
  for (size_t e = 0; e < want.size(); ++e) {
    // The counter is raised for each value out of tolerance, but `first` is set on the first one
    // alone, because the post-increment yields 0 once.
    if (!testkit::WithinAccumulationTolerance(got[e], want[e], terms) &&
        bad++ == 0) {
      first = e;
    }
  }
  // The message indexes the vectors only when the check fails, so empty inputs are not read.
  EXPECT_EQ(0u, bad) << "first at " << first << ": " << got[first] << " for "
                     << want[first];
}

TEST(DeconvolutionTorchTest, MatchesConvTranspose2d) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  // The full table has 300 rows with up to 24 channels and sides up to 17; the sampled one has 24
  // rows, 18 of them random.
  const std::vector<Row> rows =
      FullSweep() ? Rows(300, 24, 17) : Rows(24, 10, 8);
  std::mt19937 rng(33);
  test::PyOracle py;
  // Sized up front because results are filled in by row here and read again after the Python run.
  std::vector<testkit::Outcome> got(rows.size());
  std::string table = "rows = [";
  for (size_t n = 0; n < rows.size(); ++n) {
    const Row& r = rows[n];
    SCOPED_TRACE(testing::Message() << "row " << n);
    const auto x = Random(size_t(r.batch) * r.ic * r.ih * r.iw, rng);
    // A depthwise kernel has one plane per channel, a full one ic * oc planes: the first row needs
    // 5 * 6 * 6 * 6 = 1080 weights, the first depthwise row 6 * 3 * 3 = 54.
    const auto w =
        Random(size_t(r.depthwise ? 1 : r.ic) * r.oc * r.kx * r.ky, rng);
    const auto b = Random(r.oc, rng);
    const std::vector<testkit::Operand> ops = {
        testkit::operand({r.batch, r.ic, r.ih, r.iw}, x)};
    const auto model = testkit::oneOpModel(
        r.depthwise ? OpType::DeconvolutionDepthwise : OpType::Deconvolution,
        ops, Param(r, w, b));
    std::string why;
    // Leaves in got[n] the one outcome that torch is compared with, after requiring that the
    // thread counts agree.
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, ops, &got[n], &why))
        << why;
    const std::string i = std::to_string(n);
    ASSERT_TRUE(py.PutFloat32("x" + i, x, {r.batch, r.ic, r.ih, r.iw}));
    // torch wants transposed weights as (in, out / groups, height, width). With groups = C that
    // becomes (C, 1, height, width); the flat data is the same as the engine gets in both cases.
    if (r.depthwise)
      ASSERT_TRUE(py.PutFloat32("w" + i, w, {r.oc, 1, r.ky, r.kx}));
    else
      ASSERT_TRUE(py.PutFloat32("w" + i, w, {r.ic, r.oc, r.ky, r.kx}));
    ASSERT_TRUE(py.PutFloat32("b" + i, b, {r.oc}));
    // One Python tuple per row, in the order the script unpacks it: stride, padding, output
    // padding, dilation, groups, with height first in each pair. The fourth fixed row becomes
    // ((1,2),(1,1),(0,1),(2,2),1). The trailing comma is valid in a Python list.
    table += "((" + std::to_string(r.sy) + "," + std::to_string(r.sx) + "),(" +
             std::to_string(r.py) + "," + std::to_string(r.px) + "),(" +
             std::to_string(r.opy) + "," + std::to_string(r.opx) + "),(" +
             std::to_string(r.dy) + "," + std::to_string(r.dx) + ")," +
             std::to_string(r.depthwise ? r.oc : 1) + "),";
  }
  table += "]\n";
  // The script widens the float32 arrays to double before computing, which is exact, so both sides
  // start from identical numbers and the reference adds almost no rounding of its own.
  const std::string script =
      "import numpy as np, torch\n"
      "import torch.nn.functional as F\n"
      // One thread: small tensors, and a shared machine.
      "torch.set_num_threads(1)\n" +
      table +
      "for n, (s, p, op, d, g) in enumerate(rows):\n"
      "  L = lambda k: torch.from_numpy(np.load('%s%d.npy' % (k, "
      "n))).double()\n"
      "  y = F.conv_transpose2d(L('x'), L('w'), L('b'), stride=s, padding=p,\n"
      "                         output_padding=op, groups=g, dilation=d)\n"
      "  np.save('y%d.npy' % n, np.ascontiguousarray(y.numpy()))\n";
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (size_t n = 0; n < rows.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "row " << n);
    std::vector<int64_t> shape;
    const auto want = py.GetAsDoubles("y" + std::to_string(n), &shape);
    // Shapes are compared before values, since two shapes with the same element count would
    // otherwise pass as far as the helper's size check.
    ASSERT_EQ(std::vector<int>(shape.begin(), shape.end()), got[n].shape);
    const Row& r = rows[n];
    // At most this many products meet in one output value: 5 * 6 * 6 = 180 for the first row, but
    // 5 * 2 = 10 for the last fixed depthwise one, which sums over no channels.
    ExpectWithin(want, got[n].as<float>(),
                 int64_t{r.depthwise ? 1 : r.ic} * r.kx * r.ky);
  }
}

TEST(DeconvolutionTorchTest, MomentsThenInstanceNormMatchInstanceNorm) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  // Channel counts 6, 3 and 9 are not multiples of four, and the last case has a height of 1, so
  // its statistics come from six values.
  struct Case {
    std::vector<int> dims;
    bool affine;
  } const kCases[] = {
      {{2, 6, 5, 7}, true},
      {{1, 3, 4, 4}, false},
      {{2, 9, 1, 6}, true},
  };
  std::mt19937 rng(34);
  test::PyOracle py;
  std::vector<testkit::Outcome> got;
  std::string table = "rows = [";
  for (size_t n = 0; n < std::size(kCases); ++n) {
    const Case& c = kCases[n];
    const int C = c.dims[1];
    const auto x = Random(size_t(c.dims[0]) * C * c.dims[2] * c.dims[3], rng);
    // Drawn for the case without affine parameters too, so the arrays written below exist for all
    // cases and the random sequence does not depend on the flag.
    const auto gamma = Random(C, rng), beta = Random(C, rng);
    testkit::ModelBuilder b;
    const int in = b.addInput("in0", c.dims);
    const int mean = b.addTensor("mean"), var = b.addTensor("var");
    MomentsParamsT m;
    // Axes 2 and 3 are height and width, leaving one mean and one variance per image and channel,
    // as instance normalisation needs.
    m.dims = {2, 3};
    b.addOp(OpType::Moments, "moments", {in}, {mean, var},
            testkit::makeParam(OpParameter::MomentsParams, std::move(m)));
    InstanceNormParamsT p;
    p.channels = C;
    if (c.affine) {
      p.gamma = gamma;
      p.beta = beta;
    } else {
      // A gamma of one with beta left unset stands for no affine step, which the script expresses
      // by passing None for both.
      p.gamma = std::vector<float>(C, 1.0f);
    }
    // Takes the mean and variance tensors that Moments wrote as its second and third inputs, so an
    // error in either operator shows in y.
    b.addOp(OpType::InstanceNorm, "norm", {in, mean, var}, {b.addTensor("y")},
            testkit::makeParam(OpParameter::InstanceNormParams, std::move(p)));
    b.addOutputName("y");
    const std::vector<testkit::Operand> ops = {testkit::operand(c.dims, x)};
    std::string why;
    got.emplace_back();
    ASSERT_TRUE(
        testkit::sameAtEveryThreadCount(b.finish(), ops, &got.back(), &why))
        << why;
    const std::string i = std::to_string(n);
    ASSERT_TRUE(py.PutFloat32(
        "x" + i, x, std::vector<int64_t>(c.dims.begin(), c.dims.end())));
    ASSERT_TRUE(py.PutFloat32("g" + i, gamma, {C}));
    ASSERT_TRUE(py.PutFloat32("b" + i, beta, {C}));
    table += std::string(c.affine ? "True" : "False") + ",";
  }
  table += "]\n";
  // The model sets no epsilon, so the 0.001 given to torch has to agree with what the engine adds
  // to the variance. torch divides the variance by the number of values, not by one less, and the
  // engine's pair must match that as well.
  const std::string script =
      "import numpy as np, torch\n"
      "import torch.nn.functional as F\n"
      "torch.set_num_threads(1)\n" +
      table +
      "for n, affine in enumerate(rows):\n"
      "  L = lambda k: torch.from_numpy(np.load('%s%d.npy' % (k, "
      "n))).double()\n"
      "  y = F.instance_norm(L('x'), weight=L('g') if affine else None,\n"
      "                      bias=L('b') if affine else None, eps=0.001)\n"
      "  np.save('y%d.npy' % n, np.ascontiguousarray(y.numpy()))\n";
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (size_t n = 0; n < std::size(kCases); ++n) {
    SCOPED_TRACE(testing::Message() << "case " << n);
    std::vector<int64_t> shape;
    const auto want = py.GetAsDoubles("y" + std::to_string(n), &shape);
    ASSERT_EQ(kCases[n].dims, got[n].shape);
    // The statistics sum over one image plane, so the tolerance is scaled by height times width:
    // 35, 16 and 6 values for the three cases.
    ExpectWithin(want, got[n].as<float>(),
                 int64_t{kCases[n].dims[2]} * kCases[n].dims[3]);
  }
}

// The hair net with its 1/8 -> 1/4 upsampling done by a learned 2x
// deconvolution (kernel 4, stride 2, padding 1) instead of Interp.
TEST(DeconvolutionTorchTest, HairNetWithDeconvolutionMatchesTorch) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  const int side = FullSweep() ? 224 : 64;
  testkit::AcceptanceNet a = testkit::hairNet(side, side);
  // The replacement below goes by index; this stops the test if the layer at that place is no
  // longer the upsampling.
  ASSERT_EQ(testkit::Layer::kInterp, a.layers[9].kind);
  // Output side is (n - 1) * 2 - 2 * 1 + 3 + 1 = 2n, the same doubling as before, so the following
  // layers keep their shapes. At side 64 this takes 8 to 16.
  a.layers[9] = testkit::Layer::deconv(32, 4, 2, 1);
  // Model, weights and Python script come from one layer list, and the prefix given here is the
  // one the arrays hair_x and hair_y carry.
  const testkit::LayerNet net =
      testkit::buildLayerNet(a.input, a.layers, 122, "hair_");
  ASSERT_FALSE(net.model.empty()) << net.script;
  test::PyOracle py;
  for (const auto& w : net.weights)
    ASSERT_TRUE(py.PutFloat32(w.name, w.values, w.shape));
  std::mt19937 rng(35);
  const auto x = Random(size_t(3) * side * side, rng);
  ASSERT_TRUE(py.PutFloat32("hair_x", x, {1, 3, side, side}));
  std::vector<float> first;
  // One thread must come first: its result is the reference that the runs with 4 and 8 threads
  // have to equal bit for bit.
  for (int threads : {1, 4, 8}) {
    std::unique_ptr<Interpreter> interpreter(
        Interpreter::createFromBuffer(net.model.data(), net.model.size()));
    ASSERT_NE(nullptr, interpreter);
    SessionConfig config;
    config.numThread = threads;
    Session* session = interpreter->createSession(config);
    ASSERT_NE(nullptr, session);
    Tensor* in = interpreter->getSessionInput(session, "x");
    ASSERT_NE(nullptr, in);
    // A host tensor in planar order with its own buffer, because the session's input may be laid
    // out differently; copyFromHostTensor does the conversion. The memcpy relies on the shape
    // still being 1x3xside x side.
    Tensor host(in, Tensor::CAFFE, true);
    std::memcpy(host.buffer(), x.data(), x.size() * sizeof(float));
    ASSERT_TRUE(in->copyFromHostTensor(&host));
    ASSERT_EQ(Success, interpreter->runSession(session));
    Tensor* y = interpreter->getSessionOutput(session, "y");
    ASSERT_NE(nullptr, y);
    EXPECT_EQ(net.outputShape, y->shape());
    Tensor out(y, Tensor::CAFFE, true);
    ASSERT_TRUE(y->copyToHostTensor(&out));
    // Copied into a vector because the host tensor ends with this loop pass, while the first
    // result is needed until after the Python run.
    std::vector<float> v(out.host<float>(),
                         out.host<float>() + out.elementSize());
    if (threads == 1)
      first = v;
    else
      EXPECT_EQ(first, v) << threads << " threads";
  }
  std::string error;
  ASSERT_TRUE(py.Run(net.script, &error)) << error;
  std::vector<int64_t> shape;
  const auto want = py.GetAsDoubles("hair_y", &shape);
  ASSERT_EQ(want.size(), first.size());
  double worst = 0;
  for (size_t e = 0; e < want.size(); ++e)
    worst = std::max(worst, std::fabs(want[e] - first[e]));
  // A fixed bound, since rounding builds up through many layers and no single count of products
  // describes the result.
  EXPECT_LE(worst, 1e-3);
  // Recorded in the test report even when the bound above is missed, as EXPECT_LE does not end the
  // test.
  RecordProperty("hair_deconv_max_abs_error",
                 (testing::Message() << worst).GetString());
}

}  // namespace test_deconvolution_torch
}  // namespace Ulmo
