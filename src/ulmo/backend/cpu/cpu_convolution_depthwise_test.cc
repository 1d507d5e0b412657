// The depthwise creator's choices, where the general execution computes
// each pixel (border bands, interior rectangle, the column exchange), the
// row-transform execution's layout and split, and both executions' values
// against a direct sum in double through sessions at every thread count.
// torch checks them in depthwise_pool_torch_test.cc.
#include "ulmo/backend/cpu/cpu_convolution_depthwise.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/compute/depthwise_kernels.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"
#include "ulmo/testing/tolerances.h"

namespace Ulmo {
namespace test_cpu_depthwise {

using TensorPtr = std::unique_ptr<Tensor>;

// The runtime is declared before the backend it creates, so the backend is destroyed first.
// registerEngineOnce() runs before the factory is asked for a runtime, and the casts rely on the
// default BackendInfo giving the CPU one.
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

// The shape is given as N, C, H, W although the data is laid out in blocks of 4 channels. The
// values are left unset, so tests using this check choices and placement, not results.
TensorPtr Packed(const std::vector<int>& shape) {
  TensorPtr t(Tensor::create(shape, kFloat32, nullptr, Tensor::CAFFE_C4));
  TensorUtils::describe(t.get())->layout = DataFormat::NC4HW4;
  return t;
}

// The generator is reseeded on every call, so equal arguments give equal values. The coverage test
// relies on this when it builds the same weights once for the op and again for the execution.
std::vector<float> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v)
    f = d(rng);
  return v;
}

// The defaults meet the conditions for the row-transform execution, and padding 1 keeps the 6x6
// size. A case that wants the general execution has to change the kernel, stride, dilation or
// input size.
struct Shape {
  int batch = 1, channels = 4, ih = 6, iw = 6;
  int kx = 3, ky = 3, sx = 1, sy = 1, dx = 1, dy = 1, padX = 1, padY = 1;
  bool relu6 = false;
};

// The dilated kernel spans (k - 1) * d + 1 inputs, and the division drops a last partial stride.
// For in 9, k 3, s 2, d 1, pad 1 this is (9 + 2 - 2 - 1) / 2 + 1 = 5.
int OutExtent(int in, int k, int s, int d, int pad) {
  return (in + 2 * pad - (k - 1) * d - 1) / s + 1;
}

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
  c.outputCount = s.channels;
  c.relu6 = s.relu6;
  conv->weight = w;
  conv->bias = b;
  OpParameterUnion param;
  // The type tag tells readers of the union what value points at, so the two must be set together.
  param.type = OpParameter::Convolution2D;
  param.value = conv;
  return param;
}

// NCHW result in double; `bias` may be shorter (zeros after it).
std::vector<double> Direct(const Shape& s,
                           const std::vector<float>& x,
                           const std::vector<float>& w,
                           const std::vector<float>& bias) {
  const int oh = OutExtent(s.ih, s.ky, s.sy, s.dy, s.padY);
  const int ow = OutExtent(s.iw, s.kx, s.sx, s.dx, s.padX);
  std::vector<double> y;
  for (int n = 0; n < s.batch; ++n) {
    for (int c = 0; c < s.channels; ++c) {
      for (int oy = 0; oy < oh; ++oy) {
        for (int ox = 0; ox < ow; ++ox) {
          // The sum starts from the bias, so a window lying wholly in the padding yields just the
          // bias, and an empty bias vector counts as zeros.
          double sum = c < static_cast<int>(bias.size()) ? bias[c] : 0.0;
          for (int ky = 0; ky < s.ky; ++ky) {
            for (int kx = 0; kx < s.kx; ++kx) {
              // Maps a tap back to its input row. With stride 1, padding 1 and dilation 3, output
              // row 0 reads rows -1 and 2 for a kernel of height 2. Taps outside the input are
              // skipped, which equals padding with zeros.
              const int iy = oy * s.sy - s.padY + ky * s.dy;
              const int ix = ox * s.sx - s.padX + kx * s.dx;
              if (iy < 0 || iy >= s.ih || ix < 0 || ix >= s.iw)
                continue;
              // Widening the weight first makes the product and the sum double, so the reference
              // carries far less rounding than the float kernels. Weights are indexed
              // [channel][ky][kx]: channel 1, row 2, column 0 of a 3x3 kernel is (1 * 3 + 2) * 3 +
              // 0 = 15.
              sum += double{w[(c * s.ky + ky) * s.kx + kx]} *
                     x[((n * s.channels + c) * s.ih + iy) * s.iw + ix];
            }
          }
          // The clamp comes after the bias and all taps are summed; clamping partial sums would
          // give other values.
          y.push_back(s.relu6 ? std::clamp(sum, 0.0, 6.0) : sum);
        }
      }
    }
  }
  return y;
}

TEST(CpuDepthwiseTest, CreatorChoosesTheExecution) {
  enum Kind { kRows, kGeneral, kInputs, kNone };
  struct Case {
    const char* name;
    Shape shape;
    // Added to the correct weight count: -1 leaves 35 values where 4 channels of 3x3 need 36, and
    // creation must then fail.
    int weightDelta;
    bool twoInputs;
    Kind kind;
  };
  // The variants below each change one field of this shape, so a different choice can be put down
  // to that field.
  Shape s3;
  Shape wide1 = s3;
  wide1.iw = 1;
  Shape tall1 = s3;
  tall1.ih = 1;
  Shape stride2 = s3;
  stride2.sx = 2;
  Shape dilate2 = s3;
  dilate2.dy = 2;
  Shape k31 = s3;
  k31.kx = 1;
  Shape k0 = s3;
  k0.ky = 0;
  const Case kCases[] = {
      {"3x3, stride 1, dilation 1", s3, 0, false, kRows},
      {"input 1 wide", wide1, 0, false, kGeneral},
      {"input 1 tall", tall1, 0, false, kGeneral},
      {"stride 2", stride2, 0, false, kGeneral},
      {"dilation 2", dilate2, 0, false, kGeneral},
      {"kernel 1x3", k31, 0, false, kGeneral},
      {"weights and bias as inputs", s3, 0, true, kInputs},
      {"kernel height 0", k0, 0, false, kNone},
      {"one weight short", s3, -1, false, kNone},
  };
  Fixture fx(2);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Shape& s = c.shape;
    const auto op = testkit::packOp(
        OpType::ConvolutionDepthwise,
        Param(s, std::vector<float>(s.channels * s.kx * s.ky + c.weightDelta),
              std::vector<float>(s.channels)),
        "dw");
    TensorPtr in = Packed({1, s.channels, s.ih, s.iw});
    TensorPtr w = Packed({s.channels, 1, s.ky, s.kx});
    // The op carries its own weights even in the two-input case, so the presence of a second input
    // alone must decide the choice.
    std::vector<Tensor*> inputs = {in.get()};
    if (c.twoInputs)
      inputs.push_back(w.get());
    // Keeps whatever create prints, such as a message for a refused op, out of the test log. The
    // capture has to be ended by the matching Get call before the next case starts another.
    testing::internal::CaptureStdout();
    std::unique_ptr<Execution> e(CPUConvolutionDepthwise::create(
        inputs, {in.get()}, testkit::rootOp(op), fx.backend.get()));
    testing::internal::GetCapturedStdout();
    // dynamic_cast yields null both for another execution type and for a null result, so the first
    // three kinds also fail when creation was refused.
    switch (c.kind) {
      case kRows:
        EXPECT_NE(nullptr, dynamic_cast<CPUConvolutionDepthwise3x3*>(e.get()));
        break;
      case kGeneral:
        EXPECT_NE(nullptr,
                  dynamic_cast<CPUConvolutionDepthwise::ConstWeightExecution*>(
                      e.get()));
        break;
      case kInputs:
        EXPECT_NE(nullptr,
                  dynamic_cast<CPUConvolutionDepthwise::InputWeightExecution*>(
                      e.get()));
        break;
      case kNone:
        EXPECT_EQ(nullptr, e);
        break;
    }
  }
}

// Output pixels written by each kernel, by the address of their block.
struct Coverage {
  // The kernels are plain function pointers with no context argument, so the counters are reached
  // through statics. They are atomic because several workers may count at once.
  static inline float* base = nullptr;
  static inline std::vector<std::atomic<int>>* unit = nullptr;
  static inline std::vector<std::atomic<int>>* line = nullptr;

  static void Unit(float* dst,
                   const float* src,
                   const float* weight,
                   size_t tapsX,
                   size_t tapsY,
                   size_t weightRowStep,
                   size_t dilateXStep,
                   size_t dilateYStep) {
    // A pixel is 4 floats, one per channel lane, so a dst 52 floats past the base is pixel 13. The
    // index runs on through all planes of the output.
    ++(*unit)[(dst - base) / 4];
    depthwiseConvUnitC4(dst, src, weight, tapsX, tapsY, weightRowStep,
                        dilateXStep, dilateYStep);
  }
  static void Line(float* dst,
                   const float* src,
                   const float* weight,
                   size_t width,
                   size_t srcPixelStep,
                   size_t kernelX,
                   size_t kernelY,
                   size_t dilateXStep,
                   size_t dilateYStep,
                   size_t height,
                   size_t srcRowStep,
                   size_t dstRowStep) {
    // One call covers a whole rectangle, so its pixels are counted one by one. dstRowStep is in
    // floats and is used as passed, which keeps the count right when the axes are exchanged.
    for (size_t y = 0; y < height; ++y) {
      for (size_t x = 0; x < width; ++x)
        ++(*line)[(dst + y * dstRowStep + 4 * x - base) / 4];
    }
    depthwiseConvLineC4(dst, src, weight, width, srcPixelStep, kernelX, kernelY,
                        dilateXStep, dilateYStep, height, srcRowStep,
                        dstRowStep);
  }
};

TEST(CpuDepthwiseTest, EveryPixelOnceThroughTheBordersOrTheLine) {
  struct Case {
    const char* name;
    Shape shape;
    // lineOnly and unitOnly demand that the other kernel writes nothing. With both false the split
    // between them is left open, and only the once-per-pixel rule and the plan fields are checked.
    bool lineOnly, unitOnly, exchanged;
  };
  Shape one;
  one.kx = one.ky = 1;
  one.padX = one.padY = 0;
  Shape huge;
  huge.ih = huge.iw = 2;  // no 3x3 window fits inside
  huge.padX = huge.padY = 5;
  // The output is 5x5: (9 + 2 - 2 - 1) / 2 + 1 across and (7 + 2 - 4 - 1) / 1 + 1 down. Six
  // channels fill 2 blocks, so batch 2 makes 4 planes and 100 pixels.
  Shape general;
  general.batch = 2;
  general.channels = 6;
  general.ih = 7;
  general.iw = 9;
  general.sx = 2;
  general.dy = 2;
  // A column with one kernel column runs as a row; with three (F(2,3)'s
  // case of the column rule) it keeps its axes.
  Shape column;
  // The output is 9 rows of 1 pixel. Only the windows of rows 0 and 8 reach into the padding, so
  // both kernels have work here.
  column.iw = 1;
  column.ih = 9;
  column.kx = 1;
  column.padX = 0;
  // Three kernel columns never fit in an input of width 1, so no pixel has all its taps inside and
  // the unit kernel must do everything.
  Shape column3 = column;
  column3.kx = 3;
  column3.padX = 1;
  const Case kCases[] = {
      {"1x1, stride 1, no padding", one, true, false, false},
      {"padding 5 around 2x2", huge, false, true, false},
      {"stride 2, dilation 2, batch 2", general, false, false, false},
      {"column, kernel 3x1", column, false, false, true},
      {"column, kernel 3x3", column3, false, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Shape& s = c.shape;
    Fixture fx(3);
    const auto op = testkit::packOp(
        OpType::ConvolutionDepthwise,
        Param(s, Random(s.channels * s.kx * s.ky, 1), Random(s.channels, 2)),
        "dw");
    const int oh = OutExtent(s.ih, s.ky, s.sy, s.dy, s.padY);
    const int ow = OutExtent(s.iw, s.kx, s.sx, s.dx, s.padX);
    TensorPtr in = Packed({s.batch, s.channels, s.ih, s.iw});
    TensorPtr out = Packed({s.batch, s.channels, oh, ow});
    // The temporary weight vector dies at the end of this declaration, so the constructor must
    // have packed the values by then. The common parameters point into op, which therefore has to
    // outlive the execution.
    CPUConvolutionDepthwise::ConstWeightExecution e(
        mainAsConvolution2D(testkit::rootOp(op))->common(), fx.backend.get(),
        Random(s.channels * s.kx * s.ky, 1).data(), nullptr, 0, s.channels);
    e.kernel()->useKernels(Coverage::Unit, Coverage::Line);
    ASSERT_EQ(Success, e.onResize({in.get()}, {out.get()}));
    const size_t pixels = out->elementSize() / 4;
    // The counters start at zero. The vectors get their full size here because atomics can be
    // neither copied nor moved, so they could not grow later.
    std::vector<std::atomic<int>> unit(pixels), line(pixels);
    // Set before onExecute and again for every case, since the output and both vectors belong to
    // this iteration of the loop.
    Coverage::base = out->host<float>();
    Coverage::unit = &unit;
    Coverage::line = &line;
    ASSERT_EQ(Success, e.onExecute({in.get()}, {out.get()}));
    const auto& plan = e.kernel()->plan();
    EXPECT_EQ(c.exchanged, plan.exchanged);
    // Channels are rounded up to blocks of 4: 6 channels and batch 2 give (6 + 3) / 4 * 2 = 4
    // planes.
    EXPECT_EQ((s.channels + 3) / 4 * s.batch, plan.total);
    int units = 0, lines = 0;
    for (size_t p = 0; p < pixels; ++p) {
      // A sum of 0 would be a gap between the bands and the rectangle, and 2 an overlap.
      EXPECT_EQ(1, unit[p] + line[p]) << "pixel " << p;
      units += unit[p];
      lines += line[p];
    }
    if (c.lineOnly)
      EXPECT_EQ(0, units);
    if (c.unitOnly)
      EXPECT_EQ(0, lines);
  }
}

TEST(CpuDepthwiseTest, MatchesTheDirectSum) {
  struct Case {
    const char* name;
    Shape shape;
    bool weightsAsInputs;
    int biasInputs;  // with weights as inputs: 0 none, 1 a bias input
  };
  // Lets each case name just the fields that differ from the default shape.
  auto shape = [](auto edit) {
    Shape s;
    edit(s);
    return s;
  };
  const Case kCases[] = {
      {"batch 2, 6 channels (4 planes)", shape([](Shape& s) {
         // Stride 2 across rules out the row transforms, so this case goes to the general
         // execution.
         s.batch = 2;
         s.channels = 6;
         s.sx = 2;
       }),
       false, 0},
      {"relu6 clamps to [0, 6]", shape([](Shape& s) {
         s.relu6 = true;
         s.kx = 5;
         s.padX = 2;
       }),
       false, 0},
      {"3x3 rows, batch 2, 5 channels, odd width", shape([](Shape& s) {
         // Five channels leave the second block with one used lane. The output is 7 wide while a
         // unit gives 2 outputs, so the last unit is only half needed.
         s.batch = 2;
         s.channels = 5;
         s.iw = 7;
         s.ih = 5;
       }),
       false, 0},
      {"3x3 rows, pad 1 on height 2", shape([](Shape& s) {
         // The output has 2 rows, whose windows cover input rows -1 to 1 and 0 to 2, so both of
         // them touch the padding.
         s.ih = 2;
         s.iw = 5;
       }),
       false, 0},
      {"3x3 rows, padding 4 (rows wholly in the padding)", shape([](Shape& s) {
         // Output row y reads input rows y - 4 to y - 2, and the input has rows 0 to 2. Of the 9
         // output rows, 0, 1, 7 and 8 therefore see no input and hold only the bias.
         s.padX = s.padY = 4;
         s.ih = 3;
         s.iw = 4;
       }),
       false, 0},
      {"column, kernel 3x3", shape([](Shape& s) {
         s.iw = 1;
         s.ih = 8;
         s.batch = 2;
       }),
       false, 0},
      {"column, kernel 2x1", shape([](Shape& s) {
         // With dilation 3, output row y takes rows y - 1 and y + 2, giving 7 rows; the first and
         // the last each lose one tap to the padding.
         s.iw = 1;
         s.ih = 8;
         s.kx = 1;
         s.ky = 2;
         s.padX = 0;
         s.dy = 3;
       }),
       false, 0},
      {"weights as inputs, no bias input", shape([](Shape& s) {
         s.batch = 2;
         s.channels = 7;
       }),
       true, 0},
      {"weights and bias as inputs", shape([](Shape& s) { s.channels = 3; }),
       true, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Shape& s = c.shape;
    const std::vector<float> x =
        Random(static_cast<size_t>(s.batch) * s.channels * s.ih * s.iw, 3);
    const std::vector<float> w = Random(s.channels * s.kx * s.ky, 4);
    std::vector<float> b = Random(s.channels, 5);
    for (float& v : b)
      v *= 4.0f;  // relu6 meets both bounds
    std::vector<testkit::Operand> operands = {
        testkit::operand({s.batch, s.channels, s.ih, s.iw}, x)};
    std::vector<uint8_t> model;
    if (c.weightsAsInputs) {
      // Plain NCHW data, as constants hand them over.
      operands.push_back(
          testkit::operand({s.channels, 1, s.ky, s.kx}, w, /*dataFormat=*/0));
      // Without a bias input the expected values must not contain one either, so b is emptied
      // before Direct reads it. The op's own weights and bias are empty too, leaving the inputs as
      // the only source.
      if (c.biasInputs)
        operands.push_back(testkit::operand({s.channels}, b, 0));
      else
        b.clear();
      model = testkit::oneOpModel(OpType::ConvolutionDepthwise, operands,
                                  Param(s, {}, {}));
    } else {
      model = testkit::oneOpModel(OpType::ConvolutionDepthwise, operands,
                                  Param(s, w, b));
    }
    testkit::Outcome got;
    std::string why;
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, operands, &got, &why))
        << why;
    const std::vector<double> want = Direct(s, x, w, b);
    const std::vector<float> y = got.as<float>();
    // Must hold before the loop, which indexes both vectors by the size of want.
    ASSERT_EQ(want.size(), y.size());
    for (size_t i = 0; i < want.size(); ++i) {
      // The tolerance is given the number of taps because float rounding error builds up with the
      // number of products summed.
      ASSERT_TRUE(
          testkit::WithinAccumulationTolerance(y[i], want[i], s.kx * s.ky))
          << i << ": " << y[i] << " for " << want[i];
    }
  }
}

TEST(CpuDepthwiseTest, RowTransformLayoutAndSplit) {
  Fixture fx(4);
  Shape s;
  s.channels = 5;
  const auto op = testkit::packOp(
      OpType::ConvolutionDepthwise,
      Param(s, std::vector<float>(45, 1.0f), std::vector<float>(5, 0.0f)),
      "dw");
  const ConvolutionParams* common =
      mainAsConvolution2D(testkit::rootOp(op))->common();
  CPUConvolutionDepthwise3x3 e(common, fx.backend.get(),
                               std::vector<float>(45, 1.0f).data(), nullptr, 0,
                               5);
  // Block 1 holds channel 4 in lane 0 and zeros in lanes 1 to 3.
  const float* tw = e.packedWeights()->weight->host<float>() + 48;
  // These agree with the usual F(2, 3) kernel transform of a row (a, b, c): a, (a + b + c) / 2, (a
  // - b + c) / 2, c.
  const float taps[4] = {1.0f, 1.5f, 0.5f, 1.0f};  // of the row (1, 1, 1)
  // i % 4 is the lane, (i % 16) / 4 the transformed value and i / 16 the kernel row. At i = 20
  // that is lane 0, value 1 of row 1, so 1.5 is expected.
  for (int i = 0; i < 48; ++i)
    EXPECT_EQ(i % 4 == 0 ? taps[(i % 16) / 4] : 0.0f, tw[i]) << i;
  // Batch 1 and 8 channels on 4 threads: two planes, workers 2 and 3 idle.
  TensorPtr in = Packed({1, 8, 6, 6});
  s.channels = 8;
  const auto op8 = testkit::packOp(
      OpType::ConvolutionDepthwise,
      Param(s, std::vector<float>(72, 1.0f), std::vector<float>(8, 0.0f)),
      "dw");
  CPUConvolutionDepthwise3x3 e8(
      mainAsConvolution2D(testkit::rootOp(op8))->common(), fx.backend.get(),
      std::vector<float>(72, 1.0f).data(), nullptr, 0, 8);
  // A 3x3 kernel with padding 1 and stride 1 keeps the size, so one tensor can describe both input
  // and output. Nothing is executed on it.
  ASSERT_EQ(Success, e8.onResize({in.get()}, {in.get()}));
  // The worker count is the backend's and is not cut down to the number of planes, unlike the
  // general execution's plan.
  EXPECT_EQ(4, e8.threads());
  EXPECT_EQ(2, e8.planes());
  Execution* clone = nullptr;
  ASSERT_TRUE(e8.onClone(fx.backend.get(), testkit::rootOp(op8), &clone));
  // onClone hands back a raw pointer that the caller owns, so it is wrapped before the last check.
  std::unique_ptr<Execution> owned(clone);
  // Comparing shared pointers compares addresses: the clone must hold the same packed weights, not
  // an equal copy.
  EXPECT_EQ(e8.packedWeights(),
            static_cast<CPUConvolutionDepthwise3x3*>(clone)->packedWeights());
}

}  // namespace test_cpu_depthwise
}  // namespace Ulmo
