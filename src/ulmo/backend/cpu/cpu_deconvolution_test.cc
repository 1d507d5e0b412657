// The deconvolution creators' choices, the packed bias and weight rows, the
// strided execution's phase units, the depthwise borders and weight checks,
// and every deconvolution's values against a direct sum in double through
// sessions at every thread count (batch 2 included). torch checks them in
// deconvolution_torch_test.cc.
#include "ulmo/backend/cpu/cpu_deconvolution.h"

#include <cmath>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_moments.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/shape/size_computer.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"
#include "ulmo/testing/tolerances.h"

namespace Ulmo {
namespace test_cpu_deconvolution {

using TensorPtr = std::unique_ptr<Tensor>;

// Owns a CPU runtime and one backend for tests that call the executions directly. Members are
// destroyed in reverse order, so the backend goes before the runtime that created it.
struct Fixture {
  explicit Fixture(int threads) {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = threads;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  std::unique_ptr<CPURuntime> runtime;
  std::unique_ptr<CPUBackend> backend;
};

// Makes a tensor in the four-lane block layout that the executions index. The layout is also set
// in the description, so code reading that field sees the same format.
TensorPtr Packed(const std::vector<int>& shape) {
  TensorPtr t(Tensor::create(shape, kFloat32, nullptr, Tensor::CAFFE_C4));
  TensorUtils::describe(t.get())->layout = DataFormat::NC4HW4;
  return t;
}

// A fixed seed repeats the same numbers on each run. The standard fixes the generator's sequence
// but not the distribution's, so expected values should be computed from the data and not written
// into a test.
std::vector<float> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v)
    f = d(rng);
  return v;
}

// One deconvolution's geometry. The defaults describe a valid 3x3 case with stride 1, so a test
// sets just the fields it is about.
struct Shape {
  int batch = 1, ic = 3, oc = 5, ih = 4, iw = 4;
  int kx = 3, ky = 3, sx = 1, sy = 1, dx = 1, dy = 1, padX = 0, padY = 0;
  int outPadX = 0, outPadY = 0;
  bool relu = false;
  bool depthwise = false;  // ic = oc channels, weights [C][1][ky][kx]
};

// Output length of a transposed convolution: 4 pixels with kernel 3, stride 2 and pad 1 give 2 * 3
// + 2 + 1 - 2 = 7.
int OutExtent(int in, int k, int s, int d, int pad, int outPad) {
  return s * (in - 1) + d * (k - 1) + 1 - 2 * pad + outPad;
}

// Depthwise has one kernel per channel, the general form one per channel pair: the defaults need 3
// * 5 * 9 = 135 weights.
size_t WeightCount(const Shape& s) {
  return size_t(s.depthwise ? s.oc : s.ic * s.oc) * s.kx * s.ky;
}

// Wraps the geometry, weights and bias as an op parameter. The caller may pass empty vectors when
// weights and bias arrive as input tensors. The new object is not freed here: the returned union
// carries its pointer.
OpParameterUnion Param(const Shape& s,
                       const std::vector<float>& w,
                       const std::vector<float>& b) {
  auto* conv = new Convolution2DT();
  conv->common = std::make_unique<ConvolutionParamsT>();
  ConvolutionParamsT& c = *conv->common;
  c.kernelX = s.kx;
  c.kernelY = s.ky;
  c.strideX = s.sx;
  c.strideY = s.sy;
  c.dilateX = s.dx;
  c.dilateY = s.dy;
  c.padX = s.padX;
  c.padY = s.padY;
  c.outputCount = s.oc;
  c.relu = s.relu;
  // The order is height, then width. The list stays empty when both are zero, so ordinary cases
  // run without the field.
  if (s.outPadX || s.outPadY)
    c.outputPadding = {s.outPadY, s.outPadX};
  conv->weight = w;
  conv->bias = b;
  OpParameterUnion param;
  param.type = OpParameter::Convolution2D;
  param.value = conv;
  return param;
}

// NCHW result in double; weights [ic][oc][ky][kx] (depthwise [c][1][ky][kx]).
std::vector<double> Direct(const Shape& s,
                           const std::vector<float>& x,
                           const std::vector<float>& w,
                           const std::vector<float>& bias) {
  // Reference result: scatters each input value over its window straight from the definition,
  // without tiles, packing or clipping shortcuts. Being in double, its rounding is far smaller
  // than that of the float result it is compared with.
  const int oh = OutExtent(s.ih, s.ky, s.sy, s.dy, s.padY, s.outPadY);
  const int ow = OutExtent(s.iw, s.kx, s.sx, s.dx, s.padX, s.outPadX);
  std::vector<double> y(size_t(s.batch) * s.oc * oh * ow, 0.0);
  for (int n = 0; n < s.batch; ++n) {
    for (int o = 0; o < s.oc; ++o) {
      double* plane = y.data() + (size_t(n) * s.oc + o) * oh * ow;
      for (int c = 0; c < s.ic; ++c) {
        // A depthwise output channel sees its own input channel alone.
        if (s.depthwise && c != o)
          continue;
        // Start of the kernel for this pair: plane c for depthwise, otherwise plane c * oc + o.
        const float* k =
            w.data() +
            (s.depthwise ? size_t(c) : size_t(c) * s.oc + o) * s.ky * s.kx;
        for (int iy = 0; iy < s.ih; ++iy) {
          for (int ix = 0; ix < s.iw; ++ix) {
            const double v =
                x[((size_t(n) * s.ic + c) * s.ih + iy) * s.iw + ix];
            for (int ky = 0; ky < s.ky; ++ky) {
              for (int kx = 0; kx < s.kx; ++kx) {
                // Each tap lands at stride * pixel - pad + dilation * tap; taps outside the output
                // are dropped, which is how padding crops the result.
                const int oy = iy * s.sy - s.padY + ky * s.dy;
                const int ox = ix * s.sx - s.padX + kx * s.dx;
                if (oy >= 0 && oy < oh && ox >= 0 && ox < ow)
                  plane[oy * ow + ox] += v * k[ky * s.kx + kx];
              }
            }
          }
        }
      }
      // Bias and relu follow the complete sum of the plane, the same order the executions keep.
      for (int p = 0; p < oh * ow; ++p) {
        plane[p] += bias[o];
        if (s.relu)
          plane[p] = std::max(plane[p], 0.0);
      }
    }
  }
  return y;
}

// Builds an op with constant weights of 0.5 and bias of 1 and asks the registered creator for an
// execution, which is null when the creator refuses. A negative weightDelta makes the weight list
// shorter than the geometry needs.
std::unique_ptr<Execution> Create(Fixture& fx,
                                  OpType type,
                                  const Shape& s,
                                  std::vector<Tensor*> inputs,
                                  Tensor* output,
                                  int weightDelta = 0) {
  // Executions keep pointers into their op: ops live to the end of the run.
  static std::deque<std::vector<uint8_t>> ops;
  // Adding to the end of a deque leaves its existing elements in place, so executions made earlier
  // can still point into their own op.
  std::vector<uint8_t>& op = ops.emplace_back();
  op = testkit::packOp(
      type,
      Param(s, std::vector<float>(WeightCount(s) + weightDelta, 0.5f),
            std::vector<float>(s.oc, 1.0f)),
      "deconv");
  // Captured and dropped, so the messages printed for refused ops do not clutter the test log.
  testing::internal::CaptureStdout();
  std::unique_ptr<Execution> e(
      CPUBackend::getCreator(static_cast<int>(type))
          ->onCreate(inputs, {output}, testkit::rootOp(op), fx.backend.get()));
  testing::internal::GetCapturedStdout();
  return e;
}

// Checks that four op types sit at fixed positions of the registration order and have a function
// to call, so moving one of them fails here.
TEST(CpuDeconvolutionTest, RowsAreFilledAtTheirPositions) {
  const auto& order = cpuOpRegistrationOrder();
  for (auto [row, type] : {std::pair{14, 105}, std::pair{16, 11},
                           std::pair{20, 22}, std::pair{41, 52}}) {
    // An assertion rather than an expectation, because the next lines index the list at this row.
    ASSERT_LT(size_t(row), order.size());
    EXPECT_EQ(type, order[row].type);
    EXPECT_NE(nullptr, order[row].registerFunction) << type;
  }
  // The size computers have an order of their own, so it is searched for type 105 instead of being
  // read at a set position.
  bool moments = false;
  for (const auto& r : sizeComputerRegistrationOrder())
    moments = moments || (r.type == 105 && r.create);
  EXPECT_TRUE(moments);
}

// Pins which execution class each geometry gets, and that bad geometry or missing weights give
// none. In the strided case the kernel is three times the stride, while the 4 by 2 case and the
// dilated one go to the matrix product form.
TEST(CpuDeconvolutionTest, CreatorChoosesTheExecution) {
  enum Kind { kMatMul, kStrided, kNone };
  struct Case {
    const char* name;
    int kernel, stride, dilation, weightDelta;
    Kind kind;
  } const kCases[] = {
      {"kernel 4, stride 2 (4 / 2 = 2)", 4, 2, 1, 0, kMatMul},
      {"kernel 6, stride 2", 6, 2, 1, 0, kStrided},
      {"kernel 6, stride 2, dilation 2", 6, 2, 2, 0, kMatMul},
      {"kernel 3, stride 1", 3, 1, 1, 0, kMatMul},
      {"stride 0", 3, 0, 1, 0, kNone},
      {"kernel 0", 0, 1, 1, 0, kNone},
      {"one weight short", 3, 1, 1, -1, kNone},
  };
  Fixture fx(2);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Shape s;
    s.kx = s.ky = c.kernel;
    s.sx = s.sy = c.stride;
    s.dx = s.dy = c.dilation;
    TensorPtr in = Packed({1, s.ic, 4, 4});
    // The output size need not match the kernel, as these executions are created but not resized
    // or run.
    TensorPtr out = Packed({1, s.oc, 8, 8});
    auto e = Create(fx, OpType::Deconvolution, s, {in.get()}, out.get(),
                    c.weightDelta);
    switch (c.kind) {
      case kMatMul:
        // Casting a null pointer gives null, so an op refused by mistake fails this check as well.
        EXPECT_NE(nullptr, dynamic_cast<CPUDeconvolution*>(e.get()));
        break;
      case kStrided:
        EXPECT_NE(nullptr, dynamic_cast<DeconvolutionWithStride*>(e.get()));
        break;
      case kNone:
        EXPECT_EQ(nullptr, e);
        break;
    }
  }
}

// Six output channels do not fill two blocks, which shows how the bias and weights treat the two
// spare lanes.
TEST(CpuDeconvolutionTest, PackedRowsCoverWholeChannelBlocks) {
  Fixture fx(1);
  Shape s;
  s.oc = 6;
  TensorPtr in = Packed({1, s.ic, 4, 4});
  TensorPtr out = Packed({1, 6, 6, 6});
  auto e = Create(fx, OpType::Deconvolution, s, {in.get()}, out.get());
  auto* d = dynamic_cast<CPUDeconvolution*>(e.get());
  ASSERT_NE(nullptr, d);
  // Rounded up from 6 to whole blocks; entries 6 and 7 are padding and must be zero.
  ASSERT_EQ(8, d->bias()->length(0));
  const float* b = d->bias()->host<float>();
  EXPECT_EQ(1.0f, b[5]);
  EXPECT_EQ(0.0f, b[6]);
  EXPECT_EQ(0.0f, b[7]);
  // K = 9 positions x 8 channels, in rows of 4, each over the 3 inputs.
  EXPECT_EQ(9 * 8 / 4, d->weight()->length(0));
  EXPECT_EQ(s.ic, d->weight()->length(1));
  const float* w = d->weight()->host<float>();
  for (int row = 0; row < 9 * 8 / 4; ++row) {
    for (int i = 0; i < s.ic; ++i) {
      for (int lane = 0; lane < 4; ++lane) {
        // Row r holds channels (r / 9) * 4 + lane of position r % 9.
        const int channel = (row / 9) * 4 + lane;
        // Rows 0 to 8 hold channels 0 to 3. Rows 9 to 17 hold channels 4 and 5 in lanes 0 and 1,
        // and zeros in lanes 2 and 3.
        EXPECT_EQ(channel < 6 ? 0.5f : 0.0f, w[(row * s.ic + i) * 4 + lane]);
      }
    }
  }
  EXPECT_EQ(Success, e->onResize({in.get()}, {out.get()}));
  // Ten channels need 12 lanes, more than the 8 packed, so the resize has to refuse.
  TensorPtr ten = Packed({1, 10, 6, 6});
  EXPECT_EQ(InputDataError, e->onResize({in.get()}, {ten.get()}));
}

// Checks the split of the kernel by stride phase. For 7 columns and 3 rows with stride 2, the
// columns divide into 4 and 3 and the rows into 2 and 1, so no unit is square and none uses
// Winograd.
TEST(CpuDeconvolutionTest, StridedUnitsFollowThePhases) {
  struct Case {
    int kx, ky;
    std::vector<std::pair<int, int>> units;  // rows x columns
    bool winograd;
  } const kCases[] = {
      {6, 6, {{3, 3}, {3, 3}, {3, 3}, {3, 3}}, true},
      {7, 3, {{2, 4}, {2, 3}, {1, 4}, {1, 3}}, false},
  };
  Fixture fx(1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kx);
    Shape s;
    s.kx = c.kx;
    s.ky = c.ky;
    s.sx = s.sy = 2;
    TensorPtr in = Packed({1, s.ic, 4, 4});
    TensorPtr out = Packed({1, s.oc, 10, 10});
    auto e = Create(fx, OpType::Deconvolution, s, {in.get()}, out.get());
    auto* d = dynamic_cast<DeconvolutionWithStride*>(e.get());
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(c.units.size(), d->units().size());
    for (size_t i = 0; i < c.units.size(); ++i) {
      const auto& u = d->units()[i];
      EXPECT_EQ(c.units[i].first, u.yUnit) << i;
      EXPECT_EQ(c.units[i].second, u.xUnit) << i;
      EXPECT_EQ(c.winograd, u.winograd) << i;
      // Rows are the outer phase loop: the four units have y offsets 0, 0, 1, 1 and x offsets 0,
      // 1, 0, 1.
      EXPECT_EQ(int(i / 2), u.yOffset);
      EXPECT_EQ(int(i % 2), u.xOffset);
      // Three source pixels and three taps make 3 + 3 - 1 = 5 points.
      if (c.winograd)
        EXPECT_EQ(5, u.srcUnit);
    }
  }
}

// Runs whole models through a session and compares every output value with the direct sum. The
// cases cover the matrix product, strided and depthwise forms, with uneven kernels, padding,
// dilation and partial channel blocks.
TEST(CpuDeconvolutionTest, ValuesMatchADirectSum) {
  struct Case {
    const char* name;
    Shape s;
  };
  auto shape = [](int batch, int ic, int oc, int ih, int iw, int kx, int ky,
                  int sx, int sy, int pad, int dil, bool dw) {
    Shape s;
    s.batch = batch;
    // Depthwise needs as many input channels as outputs, so the ic argument is ignored there.
    s.ic = dw ? oc : ic;
    s.oc = oc;
    s.ih = ih;
    s.iw = iw;
    s.kx = kx;
    s.ky = ky;
    s.sx = sx;
    s.sy = sy;
    s.padX = s.padY = pad;
    s.dx = s.dy = dil;
    s.depthwise = dw;
    return s;
  };
  std::vector<Case> cases = {
      {"matmul 3x3 s1", shape(2, 3, 6, 5, 4, 3, 3, 1, 1, 1, 1, false)},
      {"matmul 4x4 s2 pad 1", shape(2, 5, 7, 4, 5, 4, 4, 2, 2, 1, 1, false)},
      {"matmul dilation 2", shape(1, 4, 4, 3, 3, 3, 2, 2, 1, 0, 2, false)},
      {"strided 6x6 s2, width 7",
       shape(2, 5, 6, 5, 7, 6, 6, 2, 2, 2, 1, false)},
      {"strided 7x3 s2, pad 3", shape(1, 3, 5, 4, 5, 7, 3, 2, 2, 3, 1, false)},
      {"strided 9x9 s3", shape(1, 2, 3, 4, 4, 9, 9, 3, 3, 1, 1, false)},
      // Colours of more than 16 tiles: several products per colour, the
      // last one partial.
      {"strided 6x6 s2, 28 tiles a colour",
       shape(2, 9, 6, 20, 23, 6, 6, 2, 2, 2, 1, false)},
      {"strided 7x3 s2, 18 tiles a colour",
       shape(2, 5, 7, 14, 19, 7, 3, 2, 2, 3, 1, false)},
      {"depthwise 3x3 s2 pad 1", shape(2, 6, 6, 4, 4, 3, 3, 2, 2, 1, 1, true)},
      {"depthwise 2x4 dil 2", shape(1, 5, 5, 3, 4, 4, 2, 1, 3, 2, 2, true)},
  };
  // With pad 4 and stride 1, the window of source pixel 0 covers -4 to -2 and that of pixel 1
  // covers -3 to -1, both outside. The extra output padding of 6 brings the extent back to 2 + 2 +
  // 1 - 8 + 6 = 3.
  Shape big = shape(1, 3, 5, 3, 3, 3, 3, 1, 1, 4, 1, false);
  big.outPadX = big.outPadY = 6;
  cases.push_back({"footprints wholly outside", big});
  // Copies the 4x4, stride 2 case by its index, so an entry inserted ahead of it would change what
  // this case tests.
  Shape relu = cases[1].s;
  relu.relu = true;
  cases.push_back({"relu", relu});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shape& s = c.s;
    // Separate seeds keep the data, weights and bias from being copies of one another's first
    // values.
    const auto x = Random(size_t(s.batch) * s.ic * s.ih * s.iw, 5);
    const auto w = Random(WeightCount(s), 6);
    const auto b = Random(s.oc, 7);
    const std::vector<testkit::Operand> ops = {
        testkit::operand({s.batch, s.ic, s.ih, s.iw}, x)};
    const auto model = testkit::oneOpModel(
        s.depthwise ? OpType::DeconvolutionDepthwise : OpType::Deconvolution,
        ops, Param(s, w, b));
    testkit::Outcome got;
    std::string why;
    // Has to succeed before the values are compared, because it also fills the outcome that is
    // read below.
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, ops, &got, &why)) << why;
    const std::vector<double> want = Direct(s, x, w, b);
    const std::vector<float> y = got.as<float>();
    ASSERT_EQ(want.size(), y.size());
    for (size_t i = 0; i < y.size(); ++i) {
      // The tolerance takes the number of products that may meet in one output value. For
      // depthwise this counts all the channels although one contributes, so the bound there is
      // wider.
      ASSERT_TRUE(testkit::WithinAccumulationTolerance(
          y[i], want[i], int64_t{s.ic} * s.kx * s.ky))
          << i << ": " << y[i] << " for " << want[i];
    }
  }
}

// Covers three things: the limits of the unclipped interior, the refusal of inputs that are too
// short, and the agreement between weights held by the op and weights passed as tensors.
TEST(CpuDeconvolutionTest, DepthwiseBordersAndInputForms) {
  Fixture fx(2);
  Shape s;
  s.ic = s.oc = 5;
  s.sx = s.sy = 2;
  s.padX = s.padY = 1;
  s.depthwise = true;
  // With 4 pixels, kernel 3, stride 2 and pad 1, the last window covers columns 5 to 7. Width 7
  // cuts it, so the interior ends at 3; width 8 holds it, so the interior ends at 4.
  for (auto [extent, edge] : {std::pair{7, 3}, std::pair{8, 4}}) {
    TensorPtr in = Packed({1, 5, 4, 4});
    TensorPtr out = Packed({1, 5, extent, extent});
    auto e =
        Create(fx, OpType::DeconvolutionDepthwise, s, {in.get()}, out.get());
    auto* d = dynamic_cast<CPUDeconvolutionDepthwise*>(e.get());
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(Success, e->onResize({in.get()}, {out.get()}));
    // Pixel 0 starts at -1 and pixel 1 at 1, so the interior begins at 1 for both extents.
    EXPECT_EQ(1, d->inner()->left());
    EXPECT_EQ(1, d->inner()->top());
    EXPECT_EQ(edge, d->inner()->right()) << extent;
    EXPECT_EQ(edge, d->inner()->bottom()) << extent;
  }
  // Short weight or bias inputs are refused before they are read.
  TensorPtr in = Packed({1, 5, 4, 4});
  TensorPtr out = Packed({1, 5, 7, 7});
  // The second input is there for the count alone, which selects the form that takes its weights
  // from tensors. Sizes are looked at in the resize calls below.
  auto e = Create(fx, OpType::DeconvolutionDepthwise, s, {in.get(), in.get()},
                  out.get());
  ASSERT_NE(nullptr,
            dynamic_cast<CPUDeconvolutionDepthwiseMultiInput*>(e.get()));
  // One value short of the 5 * 9 = 45 taps that five 3x3 kernels need.
  TensorPtr w(Tensor::create({5 * 9 - 1}, kFloat32, nullptr));
  TensorPtr wOk(Tensor::create({5 * 9}, kFloat32, nullptr));
  TensorPtr bShort(Tensor::create({4}, kFloat32, nullptr));
  // The first call fails on the weights. The second passes that check with 45 values and fails on
  // a bias of 4 for 5 channels.
  EXPECT_EQ(Unsupported, e->onResize({in.get(), w.get()}, {out.get()}));
  EXPECT_EQ(Unsupported,
            e->onResize({in.get(), wOk.get(), bShort.get()}, {out.get()}));

  // One input (model weights) and three inputs agree; without input 2 the
  // bias is zero.
  s.batch = 2;
  s.ih = s.iw = 4;
  const auto x = Random(size_t(2) * 5 * 16, 11);
  const auto wv = Random(5 * 9, 12);
  const auto bv = Random(5, 13);
  const auto xo = testkit::operand({2, 5, 4, 4}, x);
  const auto wo = testkit::operand({5, 1, 3, 3}, wv, 0);
  const auto bo = testkit::operand({5}, bv, 0);
  testkit::Outcome one, three, two;
  std::string why;
  ASSERT_TRUE(testkit::sameAtEveryThreadCount(
      testkit::oneOpModel(OpType::DeconvolutionDepthwise, {xo},
                          Param(s, wv, bv)),
      {xo}, &one, &why))
      << why;
  // Weights and bias in the op are empty, so a matching result shows that the input tensors were
  // used.
  ASSERT_TRUE(testkit::sameAtEveryThreadCount(
      testkit::oneOpModel(OpType::DeconvolutionDepthwise, {xo, wo, bo},
                          Param(s, {}, {})),
      {xo, wo, bo}, &three, &why))
      << why;
  ASSERT_TRUE(testkit::sameAtEveryThreadCount(
      testkit::oneOpModel(OpType::DeconvolutionDepthwise, {xo, wo},
                          Param(s, {}, {})),
      {xo, wo}, &two, &why))
      << why;
  // Both forms pack the same numbers and run the same base code, so the results must match bit for
  // bit and not just closely.
  EXPECT_EQ(one.bytes, three.bytes);
  const auto y1 = one.as<float>(), y2 = two.as<float>();
  ASSERT_EQ(y1.size(), y2.size());
  // Output extent is 2 * 3 + 3 - 2 = 7 on each side.
  const size_t plane = 7 * 7;
  // Taking the bias off the first result should leave the one without bias. That subtraction
  // rounds, hence a tolerance. i / plane counts channels across the batch, so plane 7 is channel 7
  // % 5 = 2 of the second entry.
  for (size_t i = 0; i < y1.size(); ++i)
    ASSERT_NEAR(y1[i] - bv[(i / plane) % 5], y2[i], 1e-5) << i;
}

}  // namespace test_cpu_deconvolution
}  // namespace Ulmo
