// Rectifiers, Eltwise, Softmax and Select: through sessions where the
// value is the point, on the execution itself where the padding lanes or
// a refused input are.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/backend/cpu/compute/affine_kernels.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_activation {

using testkit::operand;
using testkit::Outcome;
using testkit::packOp;
using testkit::rootOp;

// Compares floats by representation: == takes -0.0f and 0.0f as equal and NaN as unequal to
// itself. memcpy reads the bits without breaking the aliasing rules.
uint32_t FloatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof(b));
  return b;
}

// Runs a model of this single operation at the thread counts testkit tries and fails the test if
// their results differ. A failure does not stop the caller, because gtest's ASSERT macros cannot
// be used in a function that returns a value.
Outcome RunOp(OpType type,
              const std::vector<testkit::Operand>& operands,
              OpParameterUnion param = OpParameterUnion()) {
  Outcome out;
  std::string why;
  EXPECT_TRUE(testkit::sameAtEveryThreadCount(
      testkit::oneOpModel(type, operands, std::move(param)), operands, &out,
      &why))
      << why;
  return out;
}

// Returns what fn writes to standard output. Flushing before the capture ends makes sure that text
// still held in stdio's buffer is included.
std::string ActPrinted(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Drives one CPU execution without a session, so a test can fill packed tensors directly, padding
// lanes included, and see the exact error code of a refused input.
struct ActBackend {
  ActBackend() {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = 3;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  // Creates, resizes and runs the execution of `op`.
  ErrorCode run(const std::vector<uint8_t>& op,
                const std::vector<Tensor*>& inputs,
                const std::vector<Tensor*>& outputs) {
    // A new execution is created for each call, so nothing prepared for one set of tensors carries
    // over to the next.
    std::unique_ptr<Execution> e(
        backend->onCreate(inputs, outputs, rootOp(op)));
    // onCreate signals an operation it does not take by returning null, which is turned into a
    // code that tests can compare.
    if (!e)
      return Unsupported;
    const ErrorCode resized = e->onResize(inputs, outputs);
    // A failed resize ends the run here; onExecute must not start without what onResize prepares.
    return resized != Success ? resized : e->onExecute(inputs, outputs);
  }
  // Declared before the backend because members are destroyed in reverse order: the backend has to
  // go before the runtime that created it.
  std::unique_ptr<CPURuntime> runtime;
  std::unique_ptr<CPUBackend> backend;
};

// Calls the kernels directly with small arrays whose results can be worked out by hand, NaN,
// negative zero and crossed bounds among them.
TEST(AffineKernelTest, ClampBiasAndSlope) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  float src[8] = {-1, 3, 7, nan, 2, 2, 2, 2};
  float bias[4] = {10, 10, 10, 10};
  float dst[8];
  const float relu6[4] = {1, 0, 0, 6};  // bias factor 0: the bias is unused
  addBiasAndClamp(dst, src, bias, 2, 4, 4, 1, relu6);
  // The upper bound first: NaN becomes 6.
  EXPECT_EQ((std::vector<float>{0, 3, 6, 6, 2, 2, 2, 2}),
            std::vector<float>(dst, dst + 8));
  // Here the bias counts: -1 + 10 = 9, cut to the upper bound 1 and then raised to the lower bound
  // 5. NaN takes the same way, first to 1 and then to 5, so each of the eight results is 5.
  const float inverted[4] = {1, 1, 5, 1};  // lower above upper: the lower
  addBiasAndClamp(dst, src, bias, 2, 4, 4, 1, inverted);
  for (float v : dst)
    EXPECT_EQ(5.0f, v);
  // A negative input is multiplied by its lane's slope, -4 * 0.25 = -1, while 3 passes unchanged.
  // NaN stays NaN, unlike in the clamp above.
  const float slope[4] = {0.25f, 0.25f, 0.25f, 0.25f};
  float in[4] = {-4, 3, -0.0f, nan};
  float out[4];
  preluC4(out, in, slope, 1, 1);
  EXPECT_EQ(-1.0f, out[0]);
  EXPECT_EQ(3.0f, out[1]);
  EXPECT_EQ(FloatBits(-0.0f), FloatBits(out[2]));
  EXPECT_TRUE(std::isnan(out[3]));
  // Six values: one block of four and two one by one, alike.
  const float six[6] = {1, 2, 3, 4, 5, 6};
  // The seventh value lies past the count of 6 and must still be -9 afterwards, which shows that
  // the remainder is not written as a full block.
  float scaled[7] = {0, 0, 0, 0, 0, 0, -9};
  // The arguments are bias 0.5 and then scale 2: the first value becomes 1 * 2 + 0.5 = 2.5.
  scaleAndBias(scaled, six, 6, 0.5f, 2.0f);
  EXPECT_EQ((std::vector<float>{2.5f, 4.5f, 6.5f, 8.5f, 10.5f, 12.5f, -9}),
            std::vector<float>(scaled, scaled + 7));
}

TEST(RectifierTest, ValuesThroughSessions) {
  ReluParamsT leak;
  leak.slope = 0.1f;
  // Ten plain values: two packs and a remainder of two through the padded
  // pack.
  const std::vector<float> x = {-2, 3, -0.5f, 0, -0.0f, 1, -1, 5, -10, 0.25f};
  const Outcome leaky =
      RunOp(OpType::ReLU, {operand<float>({10}, x)},
            testkit::makeParam(OpParameter::ReluParams, leak));
  const std::vector<float> y = leaky.as<float>();
  ASSERT_EQ(10u, y.size());
  for (size_t i = 0; i < x.size(); ++i) {
    // -0.0f is not below zero, so it is expected back with its sign, which only the comparison of
    // bits can tell.
    const float want = x[i] < 0 ? x[i] * 0.1f : x[i];
    EXPECT_EQ(FloatBits(want), FloatBits(y[i])) << i;
  }
  // 8-bit data ignores the slope.
  const Outcome bytes =
      RunOp(OpType::ReLU, {operand<int8_t>({2}, {-5, 7})},
            testkit::makeParam(OpParameter::ReluParams, leak));
  EXPECT_EQ((std::vector<int8_t>{0, 7}), bytes.as<int8_t>());
  // ReLU6 with its defaults.
  const Outcome six = RunOp(OpType::ReLU6, {operand<float>({3}, {-1, 3, 7})});
  EXPECT_EQ((std::vector<float>{0, 3, 6}), six.as<float>());
  // A PReLU of one slope is a leaky ReLU in any layout.
  PReluParamsT one;
  one.slopeCount = 1;
  one.slopes = {0.5f};
  // Format 2 is the packed layout, and three channels leave one lane of the pack as padding, so
  // this also shows that padding does not reach the result.
  const Outcome single = RunOp(
      OpType::PReLU, {operand<float>({1, 3, 1, 2}, {-2, 2, -4, 4, -6, 6}, 2)},
      testkit::makeParam(OpParameter::PReluParams, one));
  EXPECT_EQ((std::vector<float>{-1, 2, -2, 4, -3, 6}), single.as<float>());
}

// Runs PReLU on a raw packed tensor, because the slopes given to padding lanes are invisible once
// a session has unpacked the output.
TEST(RectifierTest, PReluSlopesPerPackedChannel) {
  ActBackend ab;
  PReluParamsT params;
  params.slopeCount = 6;
  params.slopes = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  const auto op = packOp(OpType::PReLU,
                         testkit::makeParam(OpParameter::PReluParams, params));
  // [1, 6, 1, 2] packed: two blocks of 2 pixels x 4 lanes; lanes 2 and 3 of
  // block 1 are padding, filled with -8 here.
  std::unique_ptr<Tensor> x(
      Tensor::create({1, 6, 1, 2}, kFloat32, nullptr, Tensor::CAFFE_C4));
  std::unique_ptr<Tensor> y(
      Tensor::create({1, 6, 1, 2}, kFloat32, nullptr, Tensor::CAFFE_C4));
  // size() is in bytes: 6 channels round up to 8, times 2 pixels, makes 16 floats of 4 bytes.
  ASSERT_EQ(16 * 4, x->size());
  // The same negative input in all 16 floats means that each output shows the slope its lane
  // received: lane 1 of block 0 gives -10 * 0.2 = -2.
  for (int i = 0; i < 16; ++i)
    x->host<float>()[i] = -10.0f;
  ASSERT_EQ(Success, ab.run(op, {x.get()}, {y.get()}));
  const float* out = y->host<float>();
  for (int p = 0; p < 2; ++p) {
    for (int lane = 0; lane < 4; ++lane) {
      SCOPED_TRACE(std::to_string(p) + "/" + std::to_string(lane));
      EXPECT_EQ(-10.0f * params.slopes[lane], out[p * 4 + lane]);
      // Block 1 starts at float 8, after 2 pixels of 4 lanes. Its lanes 0 and 1 are channels 4 and
      // 5 with slopes 0.5 and 0.6; p = 1 and lane = 3 reach the last float, 15.
      const int pad = 8 + p * 4 + lane;
      if (lane < 2)
        EXPECT_EQ(-10.0f * params.slopes[4 + lane], out[pad]);
      else
        EXPECT_EQ(FloatBits(-0.0f), FloatBits(out[pad]));  // slope 0
    }
  }
  // Fewer slopes than channels: refused, not read past the list.
  PReluParamsT shortList;
  // Three slopes for the six channels of x, a count that is neither one shared slope nor one for
  // each channel.
  shortList.slopeCount = 3;
  shortList.slopes = {0.1f, 0.2f, 0.3f};
  const auto shortOp = packOp(
      OpType::PReLU, testkit::makeParam(OpParameter::PReluParams, shortList));
  EXPECT_EQ(InputDataError, ab.run(shortOp, {x.get()}, {y.get()}));
}

// Goes through the accepted and refused forms of Eltwise on the execution itself. For each case it
// checks the error code, the printed text and whether the output was left alone.
TEST(EltwiseTest, FoldsCopiesAndRefuses) {
  ActBackend ab;
  auto eltwise = [](int type, std::vector<float> coefficients) {
    EltwiseParamsT p;
    p.type = static_cast<int8_t>(type);
    p.coefficients = std::move(coefficients);
    return packOp(OpType::Eltwise,
                  testkit::makeParam(OpParameter::EltwiseParams, p));
  };
  std::vector<float> a = {10, 20, 30, 40, 50}, b = {1, 2, 3, 4, 5},
                     c = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, shortData = {1, 2};
  std::vector<float> out(6, -1.0f);
  std::unique_ptr<Tensor> ta(Tensor::create({5}, kFloat32, a.data()));
  std::unique_ptr<Tensor> tb(Tensor::create({5}, kFloat32, b.data()));
  std::unique_ptr<Tensor> tc(Tensor::create({5}, kFloat32, c.data()));
  std::unique_ptr<Tensor> ts(Tensor::create({2}, kFloat32, shortData.data()));
  // Covers only five of the six floats of `out`; the sixth is a guard that must stay -1.
  std::unique_ptr<Tensor> ty(Tensor::create({5}, kFloat32, out.data()));
  struct Case {
    const char* name;
    std::vector<uint8_t> op;
    std::vector<Tensor*> inputs;
    ErrorCode code;
    std::vector<float> expected;  // empty: output untouched
    const char* printed;
  };
  // The difference folds from the left: 10 - 1 - 0.5 = 8.5. For type 0 the coefficients {1, 0}
  // select a copy of the first input, while a weighted sum such as {0.5, 0.5} is reported as
  // Unsupported.
  const Case kCases[] = {
      {"difference of three",
       eltwise(3, {}),
       {ta.get(), tb.get(), tc.get()},
       Success,
       {8.5f, 17.5f, 26.5f, 35.5f, 44.5f},
       ""},
      {"sum",
       eltwise(1, {}),
       {ta.get(), tb.get()},
       Success,
       {11, 22, 33, 44, 55},
       ""},
      {"maximum",
       eltwise(2, {}),
       {tc.get(), tb.get()},
       Success,
       {1, 2, 3, 4, 5},
       ""},
      {"copy", eltwise(0, {1, 0}), {ta.get(), tb.get()}, Success, a, ""},
      {"halves",
       eltwise(1, {0.5f, 0.5f}),
       {ta.get(), tb.get()},
       Unsupported,
       {},
       ""},
      {"type 4",
       eltwise(4, {}),
       {ta.get(), tb.get()},
       InputDataError,
       {},
       "Don't support 4 type for eltwise"},
      {"one input", eltwise(1, {}), {ta.get()}, InputDataError, {}, ""},
      {"short input",
       eltwise(1, {}),
       {ta.get(), ts.get()},
       InputDataError,
       {},
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Filled in place because ty points into this vector's storage; anything that reallocates it
    // would leave the tensor dangling.
    std::fill(out.begin(), out.end(), -1.0f);
    ErrorCode code = Success;
    // The text must match exactly, so cases with an empty string also prove that nothing was
    // printed.
    EXPECT_EQ(c.printed,
              ActPrinted([&] { code = ab.run(c.op, c.inputs, {ty.get()}); }));
    EXPECT_EQ(c.code, code);
    std::vector<float> expected = c.expected;
    // For a refused operation the five output values must still be the -1 they were filled with.
    if (expected.empty())
      expected.assign(5, -1.0f);
    expected.push_back(-1.0f);  // never written past the output
    EXPECT_EQ(expected, out);
  }
}

// Compares softmax with a double-precision NumPy reference along two axes, then plain against
// packed input, and ends with the trivial case of a single channel.
TEST(SoftmaxTest, AxesLayoutsAndClamp) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  std::mt19937 rng(125);
  std::uniform_real_distribution<float> d(-5.0f, 5.0f);
  std::vector<float> x(2 * 3 * 4 * 5);
  for (float& v : x)
    v = d(rng);
  // At least 195 below the largest value of its row of five, so its true share is too small for a
  // float and the reference holds 0. The result must be finite and nearly 0.
  x[7] = -200.0f;  // far below its row's maximum: the clamp, still finite
  test::PyOracle py;
  ASSERT_TRUE(py.Put("x", test::NpyArray::Of<float>({2, 3, 4, 5}, x)));
  std::string error;
  ASSERT_TRUE(
      py.Run("import numpy as np\n"
             "x = np.load('x.npy').astype(np.float64)\n"
             "for a in (1, 3):\n"
             "  e = np.exp(x - x.max(axis=a, keepdims=True))\n"
             "  np.save('y%d.npy' % a, (e / e.sum(axis=a, "
             "keepdims=True)).astype(np.float32))\n",
             &error))
      << error;
  auto axisParam = [](int axis) {
    AxisParamsT p;
    p.axis = axis;
    return testkit::makeParam(OpParameter::AxisParams, p);
  };
  struct Case {
    int axis;
    int format;
    int reference;
  };
  // Axis -1 is the row path; axis 1 the three-pass path, also on a packed
  // input of 3 channels, which must equal the plain result.
  const Case kCases[] = {{-1, -1, 3}, {3, 2, 3}, {1, -1, 1}, {1, 2, 1}};
  std::vector<std::vector<float>> results;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.axis) + " format " +
                 std::to_string(c.format));
    const Outcome got =
        RunOp(OpType::Softmax, {operand<float>({2, 3, 4, 5}, x, c.format)},
              axisParam(c.axis));
    const std::vector<float> g = got.as<float>();
    const std::vector<float> w =
        py.Get("y" + std::to_string(c.reference)).As<float>();
    ASSERT_EQ(w.size(), g.size());
    // The numerator and the sum can each be off by the exponential's bound, hence 7e-4, twice
    // 3.5e-4. The floor of 1e-3 gives tiny shares an absolute tolerance of 7e-7, without which an
    // expected 0 would allow no error.
    for (size_t i = 0; i < w.size(); ++i) {
      ASSERT_TRUE(std::isfinite(g[i])) << i;
      // The fast exponential's relative bound (3.5e-4) on each term.
      EXPECT_NEAR(w[i], g[i], 7e-4 * std::max(w[i], 1e-3f)) << i;
    }
    results.push_back(g);
  }
  // Plain and packed input must agree exactly, not just within the tolerance: entries 0 and 1 are
  // the last axis, 2 and 3 are axis 1.
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[2], results[3]);
  // One channel: all ones.
  const Outcome ones =
      RunOp(OpType::Softmax, {operand<float>({2, 1, 3}, {1, -2, 3, 4, 5, -6})},
            axisParam(1));
  EXPECT_EQ(std::vector<float>(6, 1.0f), ones.as<float>());
}

TEST(SoftmaxTest, ScratchThatCannotBeHadIsOutOfMemory) {
  // Per-thread maxima and sums of 2 x 40000 x 40000 columns: far past what
  // a buffer can hold, reported instead of run into nothing.
  ActBackend ab;
  AxisParamsT p;
  p.axis = 1;
  const auto op =
      packOp(OpType::Softmax, testkit::makeParam(OpParameter::AxisParams, p));
  // 40000 * 40000 is 1.6e9 columns, so a single float for each already takes 6.4e9 bytes, more
  // than a 32-bit size can express.
  std::unique_ptr<Tensor> x(Tensor::create({1, 2, 40000, 40000}, kFloat32));
  std::unique_ptr<Tensor> y(Tensor::create({1, 2, 40000, 40000}, kFloat32));
  std::unique_ptr<Execution> e(
      ab.backend->onCreate({x.get()}, {y.get()}, rootOp(op)));
  ASSERT_TRUE(e);
  // The failure has to come from onResize, where the scratch is requested, so that a caller learns
  // of it before any execution begins.
  EXPECT_EQ(OutOfMemory, e->onResize({x.get()}, {y.get()}));
}

TEST(EltwiseTest, SessionsMatchNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  std::mt19937 rng(124);
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  const std::vector<int> shape = {3, 5, 7};
  // 105 = 3 * 5 * 7 values are 26 groups of four and one left over, so a remainder path is covered
  // along with the vector loop.
  std::vector<std::vector<float>> in(3, std::vector<float>(105));
  test::PyOracle py;
  for (int k = 0; k < 3; ++k) {
    for (float& v : in[k])
      v = d(rng);
    ASSERT_TRUE(py.Put("i" + std::to_string(k),
                       test::NpyArray::Of<float>({3, 5, 7}, in[k])));
  }
  std::string error;
  ASSERT_TRUE(
      py.Run("import numpy as np\n"
             "a, b, c = (np.load('i%d.npy' % k) for k in range(3))\n"
             "np.save('y0.npy', a * b * c)\n"
             "np.save('y1.npy', a + b + c)\n"
             "np.save('y2.npy', np.maximum(np.maximum(a, b), c))\n"
             "np.save('y3.npy', a - b - c)\n",
             &error))
      << error;
  // The loop index is both the Eltwise type and the number of the reference: 0 product, 1 sum, 2
  // maximum, 3 difference.
  for (int type = 0; type < 4; ++type) {
    SCOPED_TRACE(type);
    EltwiseParamsT p;
    p.type = static_cast<int8_t>(type);
    const Outcome got = RunOp(
        OpType::Eltwise,
        {operand(shape, in[0]), operand(shape, in[1]), operand(shape, in[2])},
        testkit::makeParam(OpParameter::EltwiseParams, p));
    // Folded in input order in float32, as numpy does: bit for bit.
    EXPECT_EQ(py.Get("y" + std::to_string(type)).As<float>(), got.as<float>());
  }
}

// Follows Select through its three stages: values from whole sessions, the views that the geometry
// step adds for operands of another size, and the refusals of the execution when it is called
// without that step.
TEST(SelectTest, ScalarOperandsViewsAndRefusals) {
  // Through a session: x of one element, a condition of one element (a
  // broadcast view made by geometry).
  const std::vector<int32_t> cond = {1, 0, 1, 0, 0, 1};
  const std::vector<float> y = {10, 20, 30, 40, 50, 60};
  const Outcome scalarX = RunOp(
      OpType::Select, {operand<int32_t>({2, 3}, cond), operand<float>({1}, {7}),
                       operand<float>({2, 3}, y)});
  EXPECT_EQ((std::vector<float>{7, 20, 7, 40, 50, 7}), scalarX.as<float>());
  const Outcome scalarCond =
      RunOp(OpType::Select, {operand<int32_t>({1}, {0}),
                             operand<float>({2, 3}, {1, 2, 3, 4, 5, 6}),
                             operand<float>({2, 3}, y)});
  // The single condition value 0 is spread over the six positions, so the whole result comes from
  // y.
  EXPECT_EQ(y, scalarCond.as<float>());

  // The geometry: only operands of another count get a view.
  registerEngineOnce();
  const GeometryComputer* geometry =
      GeometryComputer::search(static_cast<int>(OpType::Select), 0);
  std::unique_ptr<Tensor> out(Tensor::create({2, 3}, kFloat32));
  std::unique_ptr<Tensor> full(Tensor::create({2, 3}, kFloat32));
  std::unique_ptr<Tensor> fullCond(Tensor::create({2, 3}, kInt32));
  std::unique_ptr<Tensor> one(Tensor::create({1}, kInt32));
  std::unique_ptr<Tensor> row(Tensor::create({3}, kFloat32));
  const auto op = packOp(OpType::Select);
  struct Case {
    const char* name;
    std::vector<Tensor*> inputs;
    std::vector<bool> replaced;
  };
  const Case kCases[] = {
      {"one-element condition",
       {one.get(), full.get(), full.get()},
       {true, false, false}},
      {"short y",
       {fullCond.get(), full.get(), row.get()},
       {false, false, true}},
      {"equal sizes",
       {fullCond.get(), full.get(), full.get()},
       {false, false, false}},
  };
  // Each case gets its own context and command list, so views made for one cannot be counted in
  // the next.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GeometryContext ctx(nullptr, true, 0);
    CommandList list;
    ASSERT_TRUE(
        geometry->onCompute(rootOp(op), c.inputs, {out.get()}, ctx, list));
    ASSERT_EQ(1u, list.body.size());
    size_t views = 0;
    for (size_t i = 0; i < 3; ++i) {
      // Compares pointers, not contents: an operand that already has the output's count must be
      // passed on as the same Tensor object.
      const bool replaced = list.body[0].inputs[i] != c.inputs[i];
      EXPECT_EQ(c.replaced[i], replaced) << i;
      if (replaced) {
        ++views;
        // A replacement takes the output's shape and is a virtual tensor, a description of how to
        // read the original and not a filled copy.
        EXPECT_EQ(out->shape(), list.body[0].inputs[i]->shape());
        EXPECT_EQ(TensorDescription::MEMORY_VIRTUAL,
                  TensorUtils::describe(list.body[0].inputs[i])->memoryType);
      }
    }
    // Each view must be listed in the command list's temporaries, with nothing else beside it.
    EXPECT_EQ(views, list.temporaries.size());
  }

  // The execution refuses operands it would read past or narrower words.
  ActBackend ab;
  std::vector<int32_t> c6 = cond;
  std::vector<float> v6 = y, v2 = {1, 2}, o6(6);
  std::vector<int16_t> h6(6);
  std::unique_ptr<Tensor> tc(Tensor::create({6}, kInt32, c6.data()));
  std::unique_ptr<Tensor> tx(Tensor::create({6}, kFloat32, v6.data()));
  std::unique_ptr<Tensor> t2(Tensor::create({2}, kFloat32, v2.data()));
  std::unique_ptr<Tensor> th(
      Tensor::create({6}, ElementType(ElementType::kInt, 16), h6.data()));
  std::unique_ptr<Tensor> to(Tensor::create({6}, kFloat32, o6.data()));
  // The two-element x has not been through geometry here, so no view widens it to six and the
  // execution has to refuse it.
  EXPECT_EQ(InputDataError,
            ab.run(op, {tc.get(), t2.get(), tx.get()}, {to.get()}));
  EXPECT_EQ(InputDataError,
            ab.run(op, {th.get(), tx.get(), tx.get()}, {to.get()}));
  EXPECT_EQ(Success, ab.run(op, {tc.get(), tx.get(), tx.get()}, {to.get()}));
  // Both branches were the same tensor, so the output equals v6 whatever the condition picks; this
  // shows that the refusals above came from the operands and not from the setup.
  EXPECT_EQ(v6, o6);
}

}  // namespace test_activation
}  // namespace Ulmo
