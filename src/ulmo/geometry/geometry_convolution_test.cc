// Convolution family shapes, the convolution and deconvolution geometry
// (single packed command, im2col + MatMul, col2im), and the im2col regions
// against torch's unfold.
#include "ulmo/geometry/geometry_convolution.h"

#include <cstdio>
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
#include "ulmo/shape/size_computer.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/region_oracle.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_geometry_convolution {

using TensorPtr = std::unique_ptr<Tensor>;

// Registers the engine, then builds a single-threaded CPU runtime and a backend from it. The
// backend is declared last and so is released before the runtime that created it. Tests that only
// need the registration still create one.
struct Fixture {
  Fixture() {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = 1;
    // Neither cast is checked at run time, so the info must keep selecting the CPU runtime.
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  std::unique_ptr<CPURuntime> runtime;
  std::shared_ptr<CPUBackend> backend;
};

// Square kernel and equal strides; fields not set here keep their schema defaults, and tests
// override what they need before packing.
std::unique_ptr<ConvolutionParamsT> Common(int kernel, int stride, int oc) {
  auto c = std::make_unique<ConvolutionParamsT>();
  c->kernelX = c->kernelY = kernel;
  c->strideX = c->strideY = stride;
  c->outputCount = oc;
  return c;
}

// Takes over `c` and returns the serialized op. The union owns the raw `conv` pointer, so nothing
// is deleted here. An op obtained through rootOp points into the returned bytes, which is why
// callers keep them in a local variable.
std::vector<uint8_t> ConvOp(OpType type,
                            std::unique_ptr<ConvolutionParamsT> c) {
  auto* conv = new Convolution2DT();
  conv->common = std::move(c);
  OpParameterUnion param;
  param.type = OpParameter::Convolution2D;
  param.value = conv;
  return testkit::packOp(type, std::move(param), "conv");
}

// The layout is only recorded on the descriptor and the shape is not rearranged, so a caller
// asking for NHWC lists its sizes in N, H, W, C order.
TensorPtr Nchw(std::vector<int> shape, DataFormat layout = DataFormat::NCHW) {
  TensorPtr t(Tensor::create(shape, kFloat32));
  TensorUtils::describe(t.get())->layout = layout;
  return t;
}

// Runs the size computation over a table of accepted and refused ops, then once on channel-last
// input. No command is built or executed.
TEST(ConvolutionShapeTest, SizeRules) {
  Fixture fx;
  // One op with its expected result. `kernel` and `stride` apply to both axes, `out` is compared
  // only when `ok` is true, and `message` is looked for anywhere in the captured output, so part
  // of a line is enough.
  struct Case {
    const char* name;
    OpType type;
    std::vector<int> in;       // NCHW
    std::vector<int> weights;  // a second input when not empty
    int kernel, stride, oc, group, inputCount, padMode;
    std::vector<int> padList, outputPad;
    bool ok;
    std::vector<int> out;
    const char* message;
  };
  // Some sizes worked out: pads [1,2,1,2] are top, left, bottom, right, so a 5x5 input with kernel
  // 3 gives 5 + 2 - 3 + 1 = 5 rows and 5 + 4 - 3 + 1 = 7 columns. A 5x3 weight input overrides the
  // kernel of 1 and turns 9x9 into 5x7. The deconvolution gives (4 - 1) * 2 + 3 - 2 = 7, and
  // output padding of 1 makes it 8. Sixteen input channels agree with inputCount 8 only when group
  // is 2.
  const Case kCases[] = {
      {"same, 7 wide, stride 2",
       OpType::Convolution,
       {1, 3, 7, 7},
       {},
       3,
       2,
       4,
       1,
       0,
       2,
       {},
       {},
       true,
       {1, 4, 4, 4},
       ""},
      {"padList [1,2,1,2]",
       OpType::Convolution,
       {1, 3, 5, 5},
       {},
       3,
       1,
       4,
       1,
       0,
       0,
       {1, 2, 1, 2},
       {},
       true,
       {1, 4, 5, 7},
       ""},
      {"padList of 2 pads (top, left) on both sides",
       OpType::Convolution,
       {1, 3, 5, 5},
       {},
       3,
       1,
       4,
       1,
       0,
       0,
       {1, 2},
       {},
       true,
       {1, 4, 5, 7},
       ""},
      {"padList of 3",
       OpType::Convolution,
       {1, 3, 5, 5},
       {},
       3,
       1,
       4,
       1,
       0,
       0,
       {1, 2, 1},
       {},
       false,
       {},
       "padList of 3 entries"},
      {"padList of 1",
       OpType::Convolution,
       {1, 3, 5, 5},
       {},
       3,
       1,
       4,
       1,
       0,
       0,
       {1},
       {},
       false,
       {},
       "padList of 1 entries"},
      {"groups of 2 match",
       OpType::Convolution,
       {1, 16, 6, 6},
       {},
       1,
       1,
       32,
       2,
       8,
       0,
       {},
       {},
       true,
       {1, 32, 6, 6},
       ""},
      {"one group does not",
       OpType::Convolution,
       {1, 16, 6, 6},
       {},
       1,
       1,
       32,
       1,
       8,
       0,
       {},
       {},
       false,
       {},
       "Error for compute convolution shape, inputCount:8, group:1, "
       "inputChannel: 16, batch:1, width:6, height:6."},
      {"depthwise never checks",
       OpType::ConvolutionDepthwise,
       {1, 16, 6, 6},
       {},
       1,
       1,
       32,
       1,
       8,
       0,
       {},
       {},
       true,
       {1, 32, 6, 6},
       ""},
      {"weights as input 1",
       OpType::Convolution,
       {1, 3, 9, 9},
       {6, 3, 5, 3},
       1,
       1,
       0,
       1,
       0,
       0,
       {},
       {},
       true,
       {1, 6, 5, 7},
       ""},
      {"stride 0",
       OpType::Convolution,
       {1, 3, 5, 5},
       {},
       3,
       0,
       4,
       1,
       0,
       0,
       {},
       {},
       false,
       {},
       "stride 0,0"},
      {"group 0",
       OpType::Convolution,
       {1, 3, 5, 5},
       {},
       3,
       1,
       4,
       0,
       0,
       0,
       {},
       {},
       false,
       {},
       "group 0"},
      {"valid, kernel above the input",
       OpType::Convolution,
       {1, 3, 2, 2},
       {},
       5,
       1,
       4,
       1,
       0,
       1,
       {},
       {},
       false,
       {},
       ""},
      {"deconvolution",
       OpType::Deconvolution,
       {1, 3, 4, 4},
       {},
       3,
       2,
       5,
       1,
       0,
       0,
       {1, 1, 1, 1},
       {},
       true,
       {1, 5, 7, 7},
       ""},
      {"deconvolution with output padding",
       OpType::Deconvolution,
       {1, 3, 4, 4},
       {},
       3,
       2,
       5,
       1,
       0,
       0,
       {1, 1, 1, 1},
       {1, 1},
       true,
       {1, 5, 8, 8},
       ""},
      {"deconvolution takes its channels from the weights",
       OpType::Deconvolution,
       {1, 3, 4, 4},
       {3, 5, 3, 3},
       3,
       2,
       0,
       1,
       0,
       0,
       {1, 1, 1, 1},
       {},
       true,
       {1, 5, 7, 7},
       ""},
      {"deconvolution stride 0",
       OpType::Deconvolution,
       {1, 3, 4, 4},
       {},
       3,
       0,
       5,
       1,
       0,
       0,
       {},
       {},
       false,
       {},
       "stride 0,0"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto c = Common(k.kernel, k.stride, k.oc);
    c->group = k.group;
    c->inputCount = k.inputCount;
    c->padMode = static_cast<int8_t>(k.padMode);
    c->pads = k.padList;
    c->outputPadding = k.outputPad;
    const auto op = ConvOp(k.type, std::move(c));
    TensorPtr in = Nchw(k.in);
    // Built for every case but passed on only when the case has weights; the size-1 shape is a
    // filler.
    TensorPtr w = Nchw(k.weights.empty() ? std::vector<int>{1} : k.weights);
    // Starts with a shape that no case expects, so a match shows that the computation wrote it.
    TensorPtr out = Nchw({1});
    std::vector<Tensor*> inputs = {in.get()};
    if (!k.weights.empty())
      inputs.push_back(w.get());
    // The capture has to end before the first assertion below, because a failing ASSERT returns
    // from the test and would leave stdout captured.
    testing::internal::CaptureStdout();
    const bool ok = SizeComputer::computeOutputSize(testkit::rootOp(op), inputs,
                                                    {out.get()});
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(k.ok, ok) << printed;
    EXPECT_NE(std::string::npos, printed.find(k.message)) << printed;
    if (ok)
      EXPECT_EQ(k.out, out->shape());
  }
  // Channel-last input: the output keeps the layout and its order.
  const auto op = ConvOp(OpType::Convolution, Common(3, 1, 8));
  TensorPtr in = Nchw({2, 6, 5, 3}, DataFormat::NHWC);
  TensorPtr out = Nchw({1});
  ASSERT_TRUE(SizeComputer::computeOutputSize(testkit::rootOp(op), {in.get()},
                                              {out.get()}));
  // 6 - 3 + 1 = 4 rows and 5 - 3 + 1 = 3 columns, with the 8 output channels last.
  EXPECT_EQ((std::vector<int>{2, 4, 3, 8}), out->shape());
  EXPECT_EQ(DataFormat::NHWC, TensorUtils::describe(out.get())->layout);
}

// Names in list order, so one vector comparison checks the number, kind and order of the commands.
std::vector<std::string> CommandTypes(const CommandList& list) {
  std::vector<std::string> types;
  for (const Command& c : list.body)
    types.push_back(opTypeName(static_cast<int>(c.op->type())));
  return types;
}

// Returns -1 for a command without ReLU6 parameters, a value no case expects, so a wrong command
// fails the comparison instead of dereferencing null.
float Relu6Max(const Command& c) {
  const Relu6Params* p = mainAsRelu6(c.op);
  return p ? p->maxValue() : -1.0f;
}

// Checks which commands the rewrite emits, not their numeric results: a single-input convolution
// in two layouts, weights as inputs under several activations and forward types, and a
// deconvolution with weight inputs.
TEST(ConvolutionGeometryTest, CommandsByInputsAndForwardType) {
  Fixture fx;
  const GeometryComputer* conv =
      GeometryComputer::search(static_cast<int>(OpType::Convolution), 0);
  const GeometryComputer* deconv =
      GeometryComputer::search(static_cast<int>(OpType::Deconvolution), 0);
  // One input: one command; an NCHW input adds packed stand-ins.
  for (DataFormat layout : {DataFormat::NCHW, DataFormat::NC4HW4}) {
    SCOPED_TRACE(static_cast<int>(layout));
    const auto op = ConvOp(OpType::Convolution, Common(3, 1, 4));
    TensorPtr in = Nchw({1, 3, 6, 6}, layout);
    TensorPtr out = Nchw({1, 4, 4, 4}, layout);
    GeometryContext ctx(fx.backend, false, 0);
    CommandList list;
    ASSERT_TRUE(conv->onCompute(testkit::rootOp(op), {in.get()}, {out.get()},
                                ctx, list));
    ASSERT_EQ(1u, list.body.size());
    const bool packed = layout == DataFormat::NC4HW4;
    EXPECT_EQ(packed ? 0u : 2u, list.temporaries.size());
    EXPECT_EQ(packed, list.body[0].inputs[0] == in.get());
    EXPECT_EQ(packed, list.body[0].outputs[0] == out.get());
    EXPECT_EQ(DataFormat::NC4HW4,
              TensorUtils::describe(list.body[0].outputs[0])->layout);
  }
  // Weights as inputs, by activation, output size and forward type.
  struct Case {
    // `outSize` is both output height and width, `forwardType` goes to the GeometryContext, and
    // `maximum` is read only when a clamp follows the MatMul.
    bool relu, relu6;
    int outSize, forwardType;
    std::vector<std::string> types;
    float maximum;
  };
  // The row with both flags set shows that relu6 takes precedence over relu. The row with output
  // size 1 reaches the linear output path, and the last three rows are forward types that keep the
  // convolution as one command.
  const Case kCases[] = {
      {false, false, 4, 1, {"MatMul"}, 0},
      {true, false, 4, 1, {"MatMul", "ReLU6"}, 3.4028235e38f},
      {true, true, 4, 1, {"MatMul", "ReLU6"}, 6},
      {false, true, 1, 1, {"MatMul", "ReLU6"}, 6},
      {false, false, 4, 0, {"Convolution"}, 0},
      {false, false, 4, 3, {"Convolution"}, 0},
      {false, false, 4, 13, {"Convolution"}, 0},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(testing::Message() << k.relu << k.relu6 << " out " << k.outSize
                                    << " type " << k.forwardType);
    auto c = Common(3, 1, 4);
    c->relu = k.relu;
    c->relu6 = k.relu6;
    const auto op = ConvOp(OpType::Convolution, std::move(c));
    // Kernel 3 with stride 1 and no padding takes two off each side length.
    const int in = k.outSize + 2;
    TensorPtr x = Nchw({2, 3, in, in}, DataFormat::NC4HW4);
    TensorPtr w = Nchw({4, 3, 3, 3});
    TensorPtr b = Nchw({4});
    TensorPtr y = Nchw({2, 4, k.outSize, k.outSize}, DataFormat::NC4HW4);
    GeometryContext ctx(fx.backend, false, k.forwardType);
    CommandList list;
    ASSERT_TRUE(conv->onCompute(testkit::rootOp(op),
                                {x.get(), w.get(), b.get()}, {y.get()}, ctx,
                                list));
    // Has to stop the test on a mismatch, because the lines below index into the command list.
    ASSERT_EQ(k.types, CommandTypes(list));
    // The remaining checks concern the MatMul form; a convolution kept whole has no transposing
    // region to inspect.
    if (k.types[0] != "MatMul")
      continue;
    EXPECT_EQ(3u, list.body[0].inputs.size());  // im2col, weights, bias
    if (k.types.size() > 1)
      EXPECT_EQ(k.maximum, Relu6Max(list.body[1]));
    const auto& regions = TensorUtils::describe(y.get())->regions;
    ASSERT_EQ(1u, regions.size());
    const RasterRegion& r = regions[0];
    if (k.outSize == 1) {
      // Only the product is checked, as a linear copy may divide its 2 * 4 = 8 elements over the
      // three sizes in different ways.
      EXPECT_EQ(8, r.size[0] * r.size[1] * r.size[2]);  // OC x N, linear
    } else {
      const int area = k.outSize * k.outSize;
      EXPECT_EQ((std::vector<int>{2, 4, area}),
                (std::vector<int>{r.size[0], r.size[1], r.size[2]}));
      // The MatMul result has one row of 4 channels per output position. For a 4x4 output the
      // source steps are 64 per batch element, 1 per channel and 4 per position; the destination
      // steps are 64, 16 and 1.
      EXPECT_EQ((std::vector<int>{area * 4, 1, 4}),
                (std::vector<int>{r.src.stride[0], r.src.stride[1],
                                  r.src.stride[2]}));
      EXPECT_EQ((std::vector<int>{4 * area, area, 1}),
                (std::vector<int>{r.dst.stride[0], r.dst.stride[1],
                                  r.dst.stride[2]}));
    }
  }
  // Deconvolution with weights as input: the command list in order.
  {
    // Kernel 3, stride 2 and pads of 1 turn 4x4 into (4 - 1) * 2 + 3 - 2 = 7 on each side. The
    // weights here are [input channels, output channels, kh, kw], the reverse of the convolution
    // case above.
    auto c = Common(3, 2, 5);
    c->relu6 = true;
    c->pads = {1, 1, 1, 1};
    const auto op = ConvOp(OpType::Deconvolution, std::move(c));
    TensorPtr x = Nchw({1, 3, 4, 4});
    TensorPtr w = Nchw({3, 5, 3, 3});
    TensorPtr b = Nchw({5});
    TensorPtr y = Nchw({1, 5, 7, 7});
    GeometryContext ctx(fx.backend, false, 0);
    CommandList list;
    ASSERT_TRUE(deconv->onCompute(testkit::rootOp(op),
                                  {x.get(), w.get(), b.get()}, {y.get()}, ctx,
                                  list));
    // The context has forward type 0, which keeps a convolution whole, yet the deconvolution is
    // still decomposed.
    EXPECT_EQ(
        (std::vector<std::string>{"MatMul", "Reduction", "BinaryOp", "ReLU6"}),
        CommandTypes(list));
  }
}

// Checks region counts and offsets on two inputs small enough to work out by hand.
TEST(ConvolutionGeometryTest, Im2ColRegions) {
  // 3x3, stride 1, pad 1 over 1x1x4x4.
  TensorPtr in = Nchw({1, 1, 4, 4});
  Tensor im2col(4, Tensor::CAFFE);
  // The sizes are positional: channels, kernel height and width, batch, output height and width,
  // input height and width, then strides and dilations with y before x.
  ConvolutionGeometry::makeIm2Col(&im2col, in.get(), 1, 3, 3, 1, 4, 4, 4, 4, 1,
                                  1, 1, 1,
                                  ConvolutionGeometry::packPadding(1, 1));
  EXPECT_EQ((std::vector<int>{9, 16}), im2col.shape());
  const auto& regions = TensorUtils::describe(&im2col)->regions;
  // Each of the nine kernel positions reads the input for at least one output, so none is dropped.
  ASSERT_EQ(9u, regions.size());
  const RasterRegion& r = regions[0];  // kernel position (0, 0)
  EXPECT_EQ((std::vector<int>{1, 3, 3}),
            (std::vector<int>{r.size[0], r.size[1], r.size[2]}));
  // Kernel position (0, 0) reads input (oy - 1, ox - 1), so output row 0 and column 0 fall in the
  // padding. The remaining 3x3 block starts at input cell 0 and at output (1, 1), which is column
  // 1 * 4 + 1 = 5 of matrix row 0.
  EXPECT_EQ(0, r.src.offset);
  EXPECT_EQ(5, r.dst.offset);
  // A window wholly in the padding (pad 2, 1x1 input, kernel 5): only the
  // centre position reads the input.
  TensorPtr one = Nchw({1, 1, 1, 1});
  Tensor small(4, Tensor::CAFFE);
  ConvolutionGeometry::makeIm2Col(&small, one.get(), 1, 5, 5, 1, 1, 1, 1, 1, 1,
                                  1, 1, 1,
                                  ConvolutionGeometry::packPadding(2, 2));
  // The single output reads input coordinate ky - 2 by kx - 2, which is inside the 1x1 input only
  // for ky = kx = 2. The other 24 positions must not leave empty regions behind.
  EXPECT_EQ(1u, TensorUtils::describe(&small)->regions.size());
}

// The regions, applied by the plain region interpreter, against torch's
// unfold: same rows ((c * kh + ky) * kw + kx) and columns.
TEST(ConvolutionGeometryTest, Im2ColMatchesTorchUnfold) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  // Batch, channels and input size come first, then kernel, stride, dilation and padding, each
  // with y before x.
  struct Case {
    int n, c, h, w, kh, kw, sy, sx, dy, dx, py, px;
  };
  // Several rows use different values for y and x, so swapped axes would show up. The fourth
  // repeats the 1x1 input under a 5x5 kernel, where nearly the whole matrix is padding.
  const Case kCases[] = {
      {1, 1, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1},
      {2, 3, 7, 5, 2, 3, 2, 1, 1, 2, 0, 1},
      {1, 2, 9, 9, 3, 3, 3, 2, 2, 1, 2, 2},
      {2, 1, 1, 1, 5, 5, 1, 1, 1, 1, 2, 2},
      {1, 4, 6, 11, 1, 4, 1, 3, 1, 1, 0, 3},
  };
  test::PyOracle py;
  // The fixed seed gives the same inputs on every run.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<std::vector<float>> inputs;
  std::string table = "cases = [";
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& k = kCases[i];
    std::vector<float> x(static_cast<size_t>(k.n) * k.c * k.h * k.w);
    for (float& v : x)
      v = d(rng);
    // Kept for the second loop, which applies the regions to the same values torch received.
    inputs.push_back(x);
    ASSERT_TRUE(
        py.PutFloat32("x" + std::to_string(i), x, {k.n, k.c, k.h, k.w}));
    // Eight ints of at most 11 characters plus punctuation come to 98, so a row cannot be cut
    // short.
    char row[128];
    std::snprintf(row, sizeof(row), "(%d,%d,%d,%d,%d,%d,%d,%d),", k.kh, k.kw,
                  k.sy, k.sx, k.dy, k.dx, k.py, k.px);
    table += row;
  }
  table += "]\n";
  std::string error;
  // All cases share one Python run. unfold returns [N, C * kh * kw, L]; the permute puts the rows
  // first and the reshape joins batch and position, so column n * L + l matches the im2col
  // numbering.
  ASSERT_TRUE(py.Run(
      "import numpy as np, torch\n" + table +
          "for i, (kh, kw, sy, sx, dy, dx, py, px) in enumerate(cases):\n"
          "  x = torch.from_numpy(np.load('x%d.npy' % i))\n"
          "  u = torch.nn.functional.unfold(x, (kh, kw), dilation=(dy, dx),\n"
          "                                 padding=(py, px), stride=(sy, "
          "sx))\n"
          "  u = u.permute(1, 0, 2).reshape(u.shape[1], -1)\n"
          "  np.save('u%d.npy' % i, np.ascontiguousarray(u.numpy()))\n",
      &error))
      << error;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& k = kCases[i];
    SCOPED_TRACE(i);
    // The usual output size with dilation. In the second case the height gives (7 - 1 - 1) / 2 + 1
    // = 3 and the width (5 + 2 - 4 - 1) / 1 + 1 = 3, so two batch elements make 18 columns.
    const int oh = (k.h + 2 * k.py - (k.kh - 1) * k.dy - 1) / k.sy + 1;
    const int ow = (k.w + 2 * k.px - (k.kw - 1) * k.dx - 1) / k.sx + 1;
    TensorPtr in = Nchw({k.n, k.c, k.h, k.w});
    Tensor im2col(4, Tensor::CAFFE);
    // packPadding takes x before y, unlike the other arguments, which put y first.
    ConvolutionGeometry::makeIm2Col(
        &im2col, in.get(), k.c, k.kh, k.kw, k.n, oh, ow, k.h, k.w, k.sy, k.sx,
        k.dy, k.dx, ConvolutionGeometry::packPadding(k.px, k.py));
    // The vector starts at zero and so plays the part of the raster's zero fill: cells no region
    // writes must equal the zeros unfold puts in the padding.
    std::vector<float> got(static_cast<size_t>(im2col.length(0)) *
                           im2col.length(1));
    for (const RasterRegion& r : TensorUtils::describe(&im2col)->regions)
      ASSERT_TRUE(testkit::ApplyRegion(r, inputs[i], got));
    std::vector<int64_t> shape;
    const std::vector<double> want =
        py.GetAsDoubles("u" + std::to_string(i), &shape);
    // Equal shapes are required first, since the loop below indexes `got` by the size of `want`.
    ASSERT_EQ((std::vector<int64_t>{im2col.length(0), im2col.length(1)}),
              shape);
    // Exact equality is right because the regions only copy floats, and the trip through double
    // loses nothing.
    for (size_t e = 0; e < want.size(); ++e)
      ASSERT_EQ(static_cast<float>(want[e]), got[e]) << e;
  }
}

// Weights and bias as inputs give the values of the weights in the op: on
// NCHW data through im2col, MatMul and the clamp; on packed data through the
// execution that repacks them per run (6 bias values padded, 8 used as
// given).
TEST(ConvolutionGeometryTest, WeightsAsInputsMatchWeightsInTheOp) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (int oc : {6, 8}) {
    // Only the data operand changes layout; weights and bias are passed with layout 0 in both
    // rounds.
    for (int layout : {0, 2}) {
      SCOPED_TRACE(testing::Message() << "oc " << oc << " layout " << layout);
      // With stride 2 and padding 1 the output is (7 + 2 - 3) / 2 + 1 = 4 rows by (6 + 2 - 3) / 2
      // + 1 = 3 columns. The unequal sides and the second batch element would expose mixed-up
      // strides.
      const int n = 2, ic = 3, h = 7, w = 6, k = 3;
      std::vector<float> x(n * ic * h * w), wt(oc * ic * k * k), b(oc);
      // Iterates over pointers so that the vectors themselves are filled rather than copies of
      // them.
      for (auto* v : {&x, &wt, &b}) {
        for (float& f : *v)
          f = d(rng);
      }
      // Builds a new parameter object on each call, because the model builder takes it by value
      // and the union owns its contents. Both models get the same kernel, stride, padding and
      // clamp, and differ only in where the weights and bias live.
      auto param = [&](bool inOp) {
        auto* conv = new Convolution2DT();
        conv->common = Common(k, 2, oc);
        conv->common->padX = conv->common->padY = 1;
        conv->common->relu6 = true;
        if (inOp) {
          conv->weight = wt;
          conv->bias = b;
        }
        OpParameterUnion p;
        p.type = OpParameter::Convolution2D;
        p.value = conv;
        return p;
      };
      const std::vector<testkit::Operand> inOp = {
          testkit::operand({n, ic, h, w}, x)};
      const std::vector<testkit::Operand> asInputs = {
          testkit::operand({n, ic, h, w}, x, layout),
          testkit::operand({oc, ic, k, k}, wt, 0),
          testkit::operand({oc}, b, 0)};
      const testkit::Outcome want = testkit::runModel(
          testkit::oneOpModel(OpType::Convolution, inOp, param(true)), inOp, 1);
      testkit::Outcome got;
      std::string why;
      // The variant with weight inputs also has to agree with itself across thread counts before
      // it is compared with the reference.
      ASSERT_TRUE(testkit::sameAtEveryThreadCount(
          testkit::oneOpModel(OpType::Convolution, asInputs, param(false)),
          asInputs, &got, &why))
          << why;
      ASSERT_EQ(Success, want.code);
      // Shape and element count are settled before the loop, which reads both vectors with one
      // index.
      ASSERT_EQ(want.shape, got.shape);
      const std::vector<float> a = want.as<float>(), c = got.as<float>();
      ASSERT_EQ(a.size(), c.size());
      // Each value is a sum of 3 * 3 * 3 = 27 products plus a bias, and the two paths may add them
      // in a different order, so a small tolerance replaces exact equality.
      for (size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR(a[i], c[i], 1e-5f) << i;
    }
  }
}

}  // namespace test_geometry_convolution
}  // namespace Ulmo
