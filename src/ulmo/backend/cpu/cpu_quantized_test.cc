// The 8-bit quantised executions through real sessions: each Part's cases
// as one table, the same bits at 1-8 threads, the faults mended (every
// image pooled, empty windows, shifts past 31, failed acquisitions), and
// random convolutions and additions against the exact integer model.
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_quantized.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/bad_models.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/quantized_model.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_cpu_quantized {

using testkit::Operand;
using testkit::Outcome;

// Explicit layouts for an operand. Where a packed tensor is wanted, the cases leave the layout out
// or pass -1.
constexpr int kNchw = 0, kNhwc = 1;

// Returns an owned table, so that a builder can move it straight into its parameter object.
std::unique_ptr<QuantizedParamT> Quant(int32_t zero, float scale) {
  auto q = std::make_unique<QuantizedParamT>();
  q->zeroPoint = zero;
  q->scale = scale;
  return q;
}

// The value field is untyped, so the tag is the one thing that tells which table it holds: it must
// name T's own type, or the table would be read as another.
template <typename T>
OpParameterUnion Param(OpParameter tag, T* table) {
  OpParameterUnion p;
  p.type = tag;
  p.value = table;
  return p;
}

// Runs at 1-8 threads, expecting the same bits; the outcome of one thread.
Outcome RunOp(OpType type,
              const std::vector<Operand>& ops,
              OpParameterUnion param) {
  const std::vector<uint8_t> model = testkit::oneOpModel(type, ops, param);
  Outcome y;
  std::string why;
  // EXPECT rather than ASSERT: on a mismatch the reason is logged and the caller still gets the
  // outcome to compare with its own expectation.
  EXPECT_TRUE(testkit::sameAtEveryThreadCount(model, ops, &y, &why)) << why;
  return y;
}

// Returns just the status of a run, for the cases whose point is the refusal and not the output.
ErrorCode Code(OpType type,
               const std::vector<Operand>& ops,
               OpParameterUnion param) {
  return testkit::runModel(testkit::oneOpModel(type, ops, param), ops, 2).code;
}

// Pins each operator's place in the registration order together with its type number and function,
// so an insertion or swap in that list shows up here.
TEST(QuantizedOpsTest, CreatorRowsAreFilledAtTheirPositions) {
  const struct {
    size_t index;
    int32_t type;
    bool (*fn)();
  } kRows[] = {
      {17, 104, registerQuantizedLogistic},
      {19, 82, registerQuantizedMaxPool},
      {22, 100, registerQuantizedDepthwiseConv2D},
      {23, 101, registerQuantizedSoftmax},
      {38, 516, registerPoolInt8},
      {40, 102, registerQuantizedAdd},
      {45, 75, registerDequantize},
      {50, 73, registerTfQuantizedConv2D},
      {51, 87, registerQuantizedAvgPool},
      {60, 518, registerEltwiseInt8},
  };
  // Registration has to come first, as getCreator finds nothing before it.
  registerEngineOnce();
  const auto& order = cpuOpRegistrationOrder();
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.type);
    // Stops the test before the index is used on a list that has become too short.
    ASSERT_LT(row.index, order.size());
    EXPECT_EQ(row.type, order[row.index].type);
    EXPECT_EQ(row.fn, order[row.index].registerFunction);
    // The position alone does not prove that the function ran and succeeded, so the creator itself
    // is looked up as well.
    EXPECT_NE(nullptr, CPUBackend::getCreator(row.type));
  }
}

// A CPU backend that refuses the n-th acquisition of one storage kind.
class RefusingBackend : public CPUBackend {
 public:
  RefusingBackend(const CPURuntime* runtime, StorageType kind, int refuse)
      : CPUBackend(runtime, BackendSettings()), kind_(kind), refuse_(refuse) {}
  bool onAcquireBuffer(const Tensor* t, StorageType s) override {
    // The count moves only for the chosen kind, because && skips the increment for others. With
    // refuse 2 the first such acquisition succeeds, the second fails and later ones succeed again,
    // so exactly one failure is tested.
    if (s == kind_ && ++count_ == refuse_)
      return false;
    return CPUBackend::onAcquireBuffer(t, s);
  }

 private:
  StorageType kind_;
  int refuse_;
  int count_ = 0;
};

// Drives an execution without a session, for tests that need their own backend or tensors. It must
// outlive the backends made from its runtime, which is why the tests declare it first.
struct DirectRun {
  DirectRun() {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = 2;
    // The cast relies on the default BackendInfo selecting the CPU runtime.
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
  }
  // The model's op named "op".
  const Op* OpOf(const std::vector<uint8_t>& model) {
    // Keeps a copy of the bytes because the returned Op points into them. A further call replaces
    // the copy and makes the earlier pointer stale.
    model_ = model;
    const Net* net = GetNet(model_.data());
    for (const Op* op : *net->ops()) {
      if (op->name() && op->name()->str() == "op")
        return op;
    }
    return nullptr;
  }
  std::unique_ptr<CPURuntime> runtime;
  std::vector<uint8_t> model_;
};

// With flag set, the table carries its own zero point and scale. Without it, zero and scale are
// dropped here and the range has to come from two further inputs.
OpParameterUnion DequantizeParam(int type,
                                 int mode,
                                 bool flag,
                                 int zero = 0,
                                 float scale = 0) {
  auto* p = new DequantizeParamsT();
  p->type = type;
  p->mode = static_cast<int8_t>(mode);
  p->modelFormat = flag ? 1 : 0;
  if (flag)
    p->inputQuant = Quant(zero, scale);
  return Param(OpParameter::DequantizeParams, p);
}

TEST(QuantizedOpsTest, DequantizeEveryTypeAndMode) {
  // The uint16 case expects the minimum to be moved onto a whole step. The step is 0.7 / 65535,
  // and 0.3 holds about 28086.4 of them, so m16 is 28086 steps, just under 0.3. A raw value q then
  // stands for q * s16 + m16.
  const float s16 = (1.0f - 0.3f) / 65535.0f;
  const float m16 = std::round(0.3f / s16) * s16;
  struct Case {
    const char* name;
    int type, mode;
    Operand input;
    float lo, hi;
    std::vector<float> expected;
  };
  // Mode 0 maps the type's lowest value to lo and its highest to hi. The mode 2 cases scale by the
  // larger magnitude of the range: 64 * 2 / 128 = 1 for int8, and 2^30 * 4 / 2^31 = 2 for int32.
  const Case kCases[] = {
      {"uint8 mode 0",
       12,
       0,
       testkit::operand<uint8_t>({2}, {0, 255}, kNchw),
       -1,
       1,
       {-1, 1}},
      {"int8 mode 0",
       11,
       0,
       testkit::operand<int8_t>({2}, {-128, 127}, kNchw),
       -1,
       1,
       {-1, 1}},
      {"int8 mode 2",
       11,
       2,
       testkit::operand<int8_t>({1}, {64}, kNchw),
       -2,
       1,
       {1}},
      {"uint16 mode 1",
       16,
       1,
       testkit::operand<uint16_t>({2}, {0, 100}, kNchw),
       0.3f,
       1.0f,
       {m16, 100 * s16 + m16}},
      {"int16 mode 0",
       15,
       0,
       testkit::operand<int16_t>({2}, {-32768, 32767}, kNchw),
       -2,
       2,
       {-2, 2}},
      {"int32 mode 2",
       13,
       2,
       testkit::operand<int32_t>({1}, {1 << 30}, kNchw),
       -1,
       4,
       {2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The inputs are the data, the low end and the high end of the range, in that order.
    const Outcome y =
        RunOp(OpType::Dequantize,
              {c.input, testkit::operand<float>({1}, {c.lo}, kNchw),
               testkit::operand<float>({1}, {c.hi}, kNchw)},
              DequantizeParam(c.type, c.mode, false));
    const std::vector<float> v = y.as<float>();
    // Fatal on a wrong size, since the loop below indexes v by the expected length.
    ASSERT_EQ(c.expected.size(), v.size());
    // The tolerance grows with the value: 1e-6 near 0 and 3e-6 for an expected 2.
    for (size_t i = 0; i < v.size(); ++i)
      EXPECT_NEAR(c.expected[i], v[i], 1e-6f * (1 + std::fabs(c.expected[i])));
  }
  // The operator's own zero point and scale: no range inputs needed.
  const Outcome own =
      RunOp(OpType::Dequantize, {testkit::operand<uint8_t>({1}, {14}, kNchw)},
            DequantizeParam(12, 0, true, 10, 0.5f));
  // (14 - 10) * 0.5 = 2, exact in float, so it is compared without a tolerance.
  EXPECT_EQ(std::vector<float>{2.0f}, own.as<float>());
  // Without the flag the range inputs must exist and hold floats.
  EXPECT_EQ(Unsupported, Code(OpType::Dequantize,
                              {testkit::operand<uint8_t>({1}, {14}, kNchw)},
                              DequantizeParam(12, 0, false)));
  // Here the range inputs exist but hold int32 values.
  EXPECT_EQ(Unsupported, Code(OpType::Dequantize,
                              {testkit::operand<uint8_t>({1}, {14}, kNchw),
                               testkit::operand<int32_t>({1}, {0}, kNchw),
                               testkit::operand<int32_t>({1}, {1}, kNchw)},
                              DequantizeParam(12, 0, false)));
  // Mode 3 writes nothing.
  {
    // Run without a session so that the test owns the output and can give it known contents before
    // the run.
    DirectRun d;
    std::unique_ptr<Backend> backend(d.runtime->onCreate());
    const Op* op = d.OpOf(testkit::oneOpModel(
        OpType::Dequantize, {testkit::operand<uint8_t>({2}, {1, 2}, kNchw)},
        DequantizeParam(12, 3, false)));
    ASSERT_NE(nullptr, op);
    uint8_t q[2] = {1, 2};
    // The output starts at 7, outside the range of -1..1, and must still read 7 after a successful
    // run.
    float lo = -1, hi = 1, y[2] = {7, 7};
    std::unique_ptr<Tensor> tq(Tensor::create({2}, kUInt8, q));
    std::unique_ptr<Tensor> tlo(Tensor::create({1}, kFloat32, &lo));
    std::unique_ptr<Tensor> thi(Tensor::create({1}, kFloat32, &hi));
    std::unique_ptr<Tensor> ty(Tensor::create({2}, kFloat32, y));
    const std::vector<Tensor*> in = {tq.get(), tlo.get(), thi.get()};
    // 75 is the Dequantize type number, as in the table of registered rows above.
    std::unique_ptr<Execution> e(CPUBackend::getCreator(75)->onCreate(
        in, {ty.get()}, op, backend.get()));
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(Success, e->onResize(in, {ty.get()}));
    EXPECT_EQ(Success, e->onExecute(in, {ty.get()}));
    EXPECT_EQ(7.0f, y[0]);
    EXPECT_EQ(7.0f, y[1]);
  }
  // Data type 14 has no execution: the session is refused.
  EXPECT_NE(Success, Code(OpType::Dequantize,
                          {testkit::operand<uint8_t>({1}, {14}, kNchw)},
                          DequantizeParam(14, 0, true, 0, 1.0f)));
}

// Builds the three tables of scales: first input, second input, output. Each needs an entry per
// channel; the test below shows a single entry refused for 6 channels.
OpParameterUnion EltwiseInt8Param(std::vector<float> s0,
                                  std::vector<float> s1,
                                  std::vector<float> sOut) {
  auto* p = new EltwiseInt8ParamsT();
  auto table = [](std::vector<float> v) {
    auto q = std::make_unique<QuantParamsT>();
    q->conversionScales = std::move(v);
    return q;
  };
  p->inputQuant0 = table(std::move(s0));
  p->inputQuant1 = table(std::move(s1));
  p->outputQuant = table(std::move(sOut));
  return Param(OpParameter::EltwiseInt8Params, p);
}

// Checks (a * s0 + b * s1) * sOut, limited to -127..127 and truncated toward zero, first on single
// values and then across batches and channel blocks.
TEST(QuantizedOpsTest, EltwiseInt8SaturatesTruncatesAndAddressesBatches) {
  struct Case {
    int8_t a, b;
    float s0, s1, sOut;
    int8_t expected;
  };
  // In the first row 100 + 100 = 200 is limited to 127. In the second, -127 - 0.9 = -127.9 is
  // limited to -127, so the result does not reach -128.
  const Case kCases[] = {
      {100, 100, 1, 1, 1, 127},       // saturated, not -56
      {-127, -1, 1, 0.9f, 1, -127},   // -127.9
      {-1, 0, 0.6f, 1, 1, 0},         // -0.6 truncates to 0
      {50, -20, 0.5f, 0.25f, 2, 40},  // (25 - 5) * 2
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.a) + " + " + std::to_string(c.b));
    const Outcome y = RunOp(OpType::EltwiseInt8,
                            {testkit::operand<int8_t>({1, 1, 1, 1}, {c.a}),
                             testkit::operand<int8_t>({1, 1, 1, 1}, {c.b})},
                            EltwiseInt8Param({c.s0}, {c.s1}, {c.sOut}));
    EXPECT_EQ(std::vector<int8_t>{c.expected}, y.as<int8_t>());
  }
  // Two images of 6 channels (two blocks), each channel its own scale: the
  // engine's packed order puts a block's images side by side.
  std::vector<int8_t> a(2 * 6 * 2), b(a.size());
  std::vector<float> s0, s1, sOut;
  // The scales differ by channel, with s0 running from 1 to 6 and sOut alternating between 0.5 and
  // 1, so a value scaled with a neighbouring channel's entry gives another result.
  for (int c = 0; c < 6; ++c) {
    s0.push_back(1.0f + c);
    s1.push_back(0.5f);
    sOut.push_back(c % 2 ? 1.0f : 0.5f);
  }
  std::vector<int8_t> expected(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<int8_t>(i % 7);
    b[i] = static_cast<int8_t>(-2 * static_cast<int>(i % 5));
    // Each channel plane has 2 pixels, so i / 2 is the plane and % 6 drops the image. For i = 13
    // that is plane 6, image 1, channel 0: a = 6, b = -6, and (-3 + 6) * 0.5 = 1.5.
    const int c = static_cast<int>(i / 2) % 6;
    const float x = (b[i] * s1[c] + a[i] * s0[c]) * sOut[c];
    // The limits are applied before the cast, which then truncates: the 1.5 of i = 13 becomes 1.
    // Casting first would be undefined for values outside int8.
    expected[i] = static_cast<int8_t>(std::fmax(-127.0f, std::fmin(127.0f, x)));
  }
  const Outcome y = RunOp(OpType::EltwiseInt8,
                          {testkit::operand<int8_t>({2, 6, 1, 2}, a),
                           testkit::operand<int8_t>({2, 6, 1, 2}, b)},
                          EltwiseInt8Param(s0, s1, sOut));
  EXPECT_EQ(expected, y.as<int8_t>());
  // Scales shorter than the channels are refused, not read past.
  const std::vector<int8_t> zeros(12);
  // The same operator with 6 channels but one scale in each table.
  EXPECT_EQ(InputDataError,
            Code(OpType::EltwiseInt8,
                 {testkit::operand<int8_t>({1, 6, 1, 2}, zeros),
                  testkit::operand<int8_t>({1, 6, 1, 2}, zeros)},
                 EltwiseInt8Param({1}, {1}, {1})));
  // A scale table that cannot be acquired clears the valid flag.
  for (int refuse : {1, 2, 3}) {
    // Fails each of the first three static acquisitions in turn. The failure happens while the
    // execution is being built, so it must show in valid() and no resize is needed to see it.
    DirectRun d;
    RefusingBackend backend(d.runtime.get(), Static, refuse);
    const Op* op =
        d.OpOf(testkit::oneOpModel(OpType::EltwiseInt8,
                                   {testkit::operand<int8_t>({1, 4, 1, 1}, {}),
                                    testkit::operand<int8_t>({1, 4, 1, 1}, {})},
                                   EltwiseInt8Param({1}, {1}, {1})));
    ASSERT_NE(nullptr, op);
    // No tensors are passed: the scale tables come from the op alone.
    std::unique_ptr<Execution> e(
        CPUBackend::getCreator(518)->onCreate({}, {}, op, &backend));
    ASSERT_NE(nullptr, e);
    EXPECT_FALSE(e->valid()) << refuse;
  }
}

// One number serves both axes for kernel, stride and pad. poolType 1 averages, and the 0 written
// otherwise selects the maximum.
OpParameterUnion PoolInt8Param(int kernel,
                               int stride,
                               int pad,
                               bool average,
                               int padType = 0,
                               bool global = false) {
  auto* p = new PoolParamsT();
  p->kernelX = p->kernelY = kernel;
  p->strideX = p->strideY = stride;
  p->padX = p->padY = pad;
  p->poolType = average ? 1 : 0;
  p->padType = static_cast<int8_t>(padType);
  p->isGlobal = global;
  return Param(OpParameter::PoolParams, p);
}

// Checks window clipping, rounding and padding on single-channel images, then channel blocks and
// batches on a wide tensor.
TEST(QuantizedOpsTest, PoolInt8Windows) {
  struct Case {
    const char* name;
    std::vector<int> dims;  // N, C, H, W
    std::vector<int8_t> input;
    int kernel, stride, pad;
    bool average;
    int padType;
    bool global;
    std::vector<int8_t> expected;  // a prefix of the output
  };
  // The averages round halves away from zero: 1 + 2 = 3 over 2 pixels gives 2, and -3 gives -2.
  // The global case sums to 11 and gives (11 + 2) / 4 = 3. In the same-padding case the windows
  // cover columns 0..2, 2..4, 4..6 and, clipped, 6..7. The clamped kernel averages 0, 1, 3 and 4
  // to 2.
  const Case kCases[] = {
      // The corner window holds 2x2 pixels; no -128 or 0 from outside.
      {"corner max",
       {1, 1, 3, 3},
       {-9, -8, -7, -6, -5, -4, -3, -2, -1},
       3,
       1,
       1,
       false,
       0,
       false,
       {-5, -4, -4}},
      {"average 1 2", {1, 1, 1, 2}, {1, 2}, 2, 1, 0, true, 1, false, {2}},
      {"average -1 -2", {1, 1, 1, 2}, {-1, -2}, 2, 1, 0, true, 1, false, {-2}},
      // Global: fields 0-5 ignored.
      {"global", {1, 1, 2, 2}, {1, 2, 3, 5}, 1, 5, 3, true, 0, true, {3}},
      // Same padding, kernel 3, stride 2, width 8 -> 4: pad 0.
      {"same",
       {1, 1, 1, 8},
       {0, 1, 2, 3, 4, 5, 6, 7},
       3,
       2,
       0,
       false,
       2,
       false,
       {2, 4, 6, 7}},
      // Kernel 5 on 3 x 3 becomes 3; with pad 1 the window is -1..1.
      {"kernel clamp",
       {1, 1, 3, 3},
       {0, 1, 2, 3, 4, 5, 6, 7, 8},
       5,
       1,
       1,
       true,
       0,
       false,
       {2}},
      // Padding at least the kernel: an empty window writes 0.
      {"empty window",
       {1, 1, 1, 2},
       {9, 9},
       1,
       1,
       2,
       true,
       0,
       false,
       {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome y =
        RunOp(OpType::PoolInt8, {testkit::operand<int8_t>(c.dims, c.input)},
              PoolInt8Param(c.kernel, c.stride, c.pad, c.average, c.padType,
                            c.global));
    std::vector<int8_t> v = y.as<int8_t>();
    // Checked before the resize, which would otherwise fill a short result with zeros, and zeros
    // are just what the empty-window case expects.
    ASSERT_GE(v.size(), c.expected.size());
    v.resize(c.expected.size());
    EXPECT_EQ(c.expected, v);
  }
  // 200 channels (blocks of 128 and 72) of two images, both pooled.
  std::vector<int8_t> wide(2 * 200 * 2 * 2);
  std::vector<int8_t> expected(2 * 200);
  // The pattern takes values from -125 to 125. The subtraction is done in size_t and may wrap; the
  // narrowing to int8 brings back the signed value.
  for (size_t i = 0; i < wide.size(); ++i)
    wide[i] = static_cast<int8_t>((i * 37) % 251 - 125);
  // A plane is one channel of one image, with its 4 pixels adjacent in the N, C, H, W input.
  // Planes 0..199 belong to the first image and 200..399 to the second.
  for (size_t plane = 0; plane < expected.size(); ++plane) {
    int sum = 0;
    for (int p = 0; p < 4; ++p)
      sum += wide[plane * 4 + p];
    // The same rounding as the kernel, with half of 4 being 2: a sum of 6 gives 2 and -6 gives -2.
    expected[plane] =
        static_cast<int8_t>(sum > 0 ? (sum + 2) / 4 : (sum - 2) / 4);
  }
  // Kernel 2 with stride 2 on a 2 x 2 image leaves one output pixel per plane, so the output lines
  // up with the expected planes.
  const Outcome y =
      RunOp(OpType::PoolInt8, {testkit::operand<int8_t>({2, 200, 2, 2}, wide)},
            PoolInt8Param(2, 2, 0, true));
  EXPECT_EQ(expected, y.as<int8_t>());
}

// The two pools share one table type, and max merely selects the tag. pad fills both explicit
// pads, and lo and hi are the output bounds that the average pool applies.
OpParameterUnion QuantizedPoolParam(bool max,
                                    int kernelX,
                                    int kernelY,
                                    int stride,
                                    int pad,
                                    int padType,
                                    int lo,
                                    int hi) {
  auto* p = new QuantizedPoolParamsT();
  p->kernelX = kernelX;
  p->kernelY = kernelY;
  p->strideX = p->strideY = stride;
  p->param5 = p->param6 = pad;
  p->padType = static_cast<int8_t>(padType);
  p->param9 = lo;
  p->param10 = hi;
  return Param(max ? OpParameter::QuantizedMaxPoolParams
                   : OpParameter::QuantizedAvgPoolParams,
               p);
}

// Checks the uint8 pools with the same kinds of window as PoolInt8, plus the output bounds and the
// change of layout for batches.
TEST(QuantizedOpsTest, Uint8PoolWindows) {
  struct Case {
    const char* name;
    bool max;
    std::vector<int> dims;  // N, C, H, W; N, H, W, C for the max pool
    std::vector<uint8_t> input;
    int kernelX, kernelY, stride, pad, padType, lo, hi;
    std::vector<uint8_t> expected;
  };
  // With bounds 0 0 the average of 150 is cut to 0. In the corner case the window covers -1..0 on
  // both axes and holds one pixel, so 8 is divided by 1, not 4. In the same-padding case the
  // windows see 5 1, then 5 1 2, then 1 2 9, then 2 9. The max cases pass bounds of 0 and still
  // expect values above them.
  const Case kCases[] = {
      {"average 1 2", false, {1, 1, 1, 2}, {1, 2}, 2, 1, 1, 0, 1, 0, 255, {2}},
      {"bounds 0 0", false, {1, 1, 1, 2}, {100, 200}, 2, 1, 1, 0, 1, 0, 0, {0}},
      {"corner count 1",
       false,
       {1, 1, 2, 2},
       {8, 100, 100, 100},
       2,
       2,
       2,
       1,
       0,
       0,
       255,
       {8}},
      // Explicit padding (one output pixel): a window wholly in it writes
      // the clamped 0, with no division; the max pool's channels 0.
      {"empty average",
       false,
       {1, 1, 1, 2},
       {9, 9},
       1,
       1,
       1,
       2,
       0,
       3,
       255,
       {3}},
      {"empty max", true, {1, 1, 1, 2}, {9, 7}, 1, 1, 1, 2, 0, 0, 0, {0, 0}},
      // Same padding is applied on the first run: kernel 3 -> pad 1.
      {"same max",
       true,
       {1, 1, 4, 1},
       {5, 1, 2, 9},
       3,
       1,
       1,
       0,
       2,
       0,
       0,
       {5, 5, 9, 9}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The max pool takes a channel-last operand, and the average pool a packed one.
    const Outcome y =
        RunOp(c.max ? OpType::QuantizedMaxPool : OpType::QuantizedAvgPool,
              {testkit::operand<uint8_t>(c.dims, c.input, c.max ? kNhwc : -1)},
              QuantizedPoolParam(c.max, c.kernelX, c.kernelY, c.stride, c.pad,
                                 c.padType, c.lo, c.hi));
    EXPECT_EQ(c.expected, y.as<uint8_t>());
  }
  // Two images of 6 channels: the kernel's batch-major walk goes through
  // the engine's block-major layout and back.
  std::vector<uint8_t> two(2 * 6 * 2 * 2), expected(2 * 6);
  for (size_t i = 0; i < two.size(); ++i)
    two[i] = static_cast<uint8_t>(i * 5 % 256);
  for (size_t plane = 0; plane < expected.size(); ++plane) {
    int sum = 0;
    for (int p = 0; p < 4; ++p)
      sum += two[plane * 4 + p];
    // The mean rounds halves up. Plane 0 holds 0, 5, 10 and 15, so (30 + 2) / 4 = 8.
    expected[plane] = static_cast<uint8_t>((sum + 2) / 4);
  }
  const Outcome y = RunOp(OpType::QuantizedAvgPool,
                          {testkit::operand<uint8_t>({2, 6, 2, 2}, two)},
                          QuantizedPoolParam(false, 2, 2, 2, 0, 1, 0, 255));
  EXPECT_EQ(expected, y.as<uint8_t>());
}

// The table has no zero point: a softmax depends on differences between inputs, in which a common
// offset cancels.
OpParameterUnion SoftmaxParam(float beta, float scale) {
  auto* p = new QuantizedSoftmaxParamsT();
  p->beta = beta;
  p->inputScale = scale;
  return Param(OpParameter::QuantizedSoftmaxParams, p);
}

OpParameterUnion LogisticParam(int zero, float scale) {
  auto* p = new QuantizedLogisticParamsT();
  p->inputQuant = Quant(zero, scale);
  return Param(OpParameter::QuantizedLogisticParams, p);
}

// Outputs count in steps of 1/256 and are limited to 255, as the expected values of both operators
// show.
TEST(QuantizedOpsTest, SoftmaxAndLogisticRows) {
  struct Case {
    const char* name;
    std::vector<int> dims;
    std::vector<uint8_t> input;
    float beta, scale;
    std::vector<uint8_t> expected;
  };
  // Four equal inputs give 256 / 4 = 64 each, and two give 128. A share close to 1 would be 256
  // and is cut to 255. A beta of 0 removes the differences between inputs, so unequal values also
  // end at 64. In the two-row case each row is normalised on its own.
  const Case kCases[] = {
      {"equal", {1, 4}, {9, 9, 9, 9}, 1, 1, {64, 64, 64, 64}},
      {"dominant", {1, 3}, {250, 1, 2}, 1, 1, {255, 0, 0}},
      {"zero beta", {1, 4}, {0, 80, 160, 255}, 0, 1, {64, 64, 64, 64}},
      {"two rows", {2, 2}, {9, 9, 255, 0}, 1, 1, {128, 128, 255, 0}},
      {"four dims", {1, 1, 1, 2}, {3, 3}, 2, 0.5f, {128, 128}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome y = RunOp(OpType::QuantizedSoftmax,
                            {testkit::operand<uint8_t>(c.dims, c.input, kNhwc)},
                            SoftmaxParam(c.beta, c.scale));
    EXPECT_EQ(c.expected, y.as<uint8_t>());
  }
  // A NaN beta must be refused with a code and not carried into the integer tables.
  EXPECT_EQ(InputDataError,
            Code(OpType::QuantizedSoftmax,
                 {testkit::operand<uint8_t>({1, 2}, {1, 2}, kNhwc)},
                 SoftmaxParam(NAN, 1)));
  // Logistic on a packed tensor of 5 channels: every channel, the second
  // block included; the zero point gives one half.
  std::vector<uint8_t> in = {100, 0, 255, 100, 120};
  // With zero point 100 and scale 1/16, the input 120 stands for 1.25, whose logistic is about
  // 0.777, or 199 steps of 1/256. Input 0 stands for -6.25 and rounds to 0; 255 comes out near 256
  // and is cut to 255.
  const Outcome y = RunOp(OpType::QuantizedLogistic,
                          {testkit::operand<uint8_t>({1, 5, 1, 1}, in)},
                          LogisticParam(100, 1.0f / 16));
  EXPECT_EQ((std::vector<uint8_t>{128, 0, 255, 128, 199}), y.as<uint8_t>());
  // A uint8 zero point must lie in 0..255, so 300 is refused.
  EXPECT_EQ(InputDataError, Code(OpType::QuantizedLogistic,
                                 {testkit::operand<uint8_t>({1, 1, 1, 1}, {1})},
                                 LogisticParam(300, 0.1f)));
}

// Arguments come as zero point and scale for the first input, the second input and the output,
// followed by the activation code, of which 3 is relu6.
OpParameterUnion AddParam(int z0,
                          float s0,
                          int z1,
                          float s1,
                          int zOut,
                          float sOut,
                          int activation) {
  auto* p = new QuantizedAddParamsT();
  p->activationType = static_cast<int8_t>(activation);
  p->input1Quant = Quant(z0, s0);
  p->input2Quant = Quant(z1, s1);
  p->outputQuant = Quant(zOut, sOut);
  return Param(OpParameter::QuantizedAddParams, p);
}

// Checks fixed sums, then that small and large tensors agree for every input pair, then the
// refused scales and zero points.
TEST(QuantizedOpsTest, AdditionCases) {
  const std::vector<uint8_t> a = {0, 10, 200, 255, 128};
  const std::vector<uint8_t> b = {0, 20, 100, 255, 3};
  // The case holds a function instead of a finished table, so the parameters are built afresh when
  // the case runs.
  struct Case {
    const char* name;
    OpParameterUnion (*param)();
    std::vector<uint8_t> expected;
  };
  // With equal scales the bytes simply add: 200 + 100 = 300 is cut to 255, and 128 + 3 = 131. For
  // relu6 the output scale 0.05 puts 6 at 120 steps above the zero point 10, so results stay
  // within 10..130, and 10 + 20 becomes 30 + 10 = 40.
  const Case kCases[] = {
      {"equal scales",
       [] { return AddParam(0, 0.5f, 0, 0.5f, 0, 0.5f, 0); },
       {0, 30, 255, 255, 131}},
      {"zero scale removes input 1",
       [] { return AddParam(0, 0.5f, 0, 0.0f, 0, 0.5f, 0); },
       {0, 10, 200, 255, 128}},
      {"relu6 (0.05, 10)",
       [] { return AddParam(0, 0.05f, 0, 0.05f, 10, 0.05f, 3); },
       {10, 40, 130, 130, 130}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome y = RunOp(OpType::QuantizedAdd,
                            {testkit::operand<uint8_t>({1, 5, 1, 1}, a),
                             testkit::operand<uint8_t>({1, 5, 1, 1}, b)},
                            c.param());
    EXPECT_EQ(c.expected, y.as<uint8_t>());
  }
  // Every input pair, in a tensor small enough for the kernel and in one
  // large enough for the table of pairs: the same bytes.
  std::vector<uint8_t> pa(1 << 18), pb(1 << 18);
  // pa stays constant for 256 steps, during which i * 7 visits each byte once because 7 is odd.
  // The first 2^16 elements therefore hold each of the 65536 pairs once, and 2^18 elements repeat
  // them four times.
  for (size_t i = 0; i < pa.size(); ++i) {
    pa[i] = static_cast<uint8_t>(i >> 8);
    pb[i] = static_cast<uint8_t>(i * 7);
  }
  // Runs the first count elements as channels of a single pixel. The parameters use three
  // different scales and non-zero zero points, so the result is more than a plain byte sum.
  const auto pairs = [&](int count) {
    return RunOp(OpType::QuantizedAdd,
                 {testkit::operand<uint8_t>(
                      {1, count, 1, 1},
                      std::vector<uint8_t>(pa.begin(), pa.begin() + count)),
                  testkit::operand<uint8_t>(
                      {1, count, 1, 1},
                      std::vector<uint8_t>(pb.begin(), pb.begin() + count))},
                 AddParam(120, 0.02f, 7, 0.05f, 100, 0.04f, 1))
        .as<uint8_t>();
  };
  const std::vector<uint8_t> small = pairs(1 << 16), large = pairs(1 << 18);
  // Fatal, because the prefix taken from large below needs at least as many elements as small.
  ASSERT_EQ(size_t{1} << 18, large.size());
  EXPECT_EQ(small,
            std::vector<uint8_t>(large.begin(), large.begin() + small.size()));
  // Scale ratios past 2^31 need a shift past 31: refused at resize.
  for (auto param : {+[] { return AddParam(0, 1.0f, 0, 1e-12f, 0, 1, 0); },
                     +[] { return AddParam(0, 1.0f, 0, 1.0f, 0, 1e-40f, 0); },
                     +[] { return AddParam(0, NAN, 0, 1.0f, 0, 1, 0); },
                     +[] { return AddParam(300, 1, 0, 1.0f, 0, 1, 0); }}) {
    // The NaN scale and the zero point of 300 must end in the same code as the two extreme scale
    // ratios.
    EXPECT_EQ(InputDataError, Code(OpType::QuantizedAdd,
                                   {testkit::operand<uint8_t>({1, 5, 1, 1}, a),
                                    testkit::operand<uint8_t>({1, 5, 1, 1}, b)},
                                   param()));
  }
}

// Describes one random or fixed convolution. zi, zw and zo are the zero points of input, weights
// and output, and si, sw and so their scales, as ConvParam assigns them. Tests start from the
// defaults and change what they need.
struct ConvSpec {
  bool depthwise = false;
  int n = 1, ic = 4, oc = 4, h = 5, w = 5;
  int kernel = 3, stride = 1, dilate = 1, padMode = 2, activation = 0;
  int zi = 128, zw = 120, zo = 100;
  float si = 0.05f, sw = 0.01f, so = 0.04f;
};

// Builds the table from the spec. Weights and bias are taken as given, without comparing their
// lengths to the spec, so tests can pass counts that do not fit.
OpParameterUnion ConvParam(const ConvSpec& s,
                           const std::vector<uint8_t>& weights,
                           const std::vector<int32_t>& bias) {
  auto* p = new QuantizedConvolutionT();
  p->common = std::make_unique<ConvolutionParamsT>();
  ConvolutionParamsT& c = *p->common;
  c.kernelX = c.kernelY = s.kernel;
  c.strideX = c.strideY = s.stride;
  c.dilateX = c.dilateY = s.dilate;
  // Only the output count is written. The spec's ic is not stored in the table; it reaches the
  // model through the input's shape and the number of weights.
  c.outputCount = s.oc;
  c.padMode = static_cast<int8_t>(s.padMode);
  p->weight = weights;
  p->bias = bias;
  p->param8 = static_cast<int8_t>(s.activation);
  p->inputQuant = Quant(s.zi, s.si);
  p->filterQuant = Quant(s.zw, s.sw);
  p->outputQuant = Quant(s.zo, s.so);
  return Param(OpParameter::QuantizedConvolution, p);
}

struct ConvData {
  std::vector<uint8_t> input, weights;
  std::vector<int32_t> bias;
};

// Draws input, weights and bias that fit the spec. The generator is passed by pointer, so
// successive calls with the same one give different data while the whole sequence stays
// repeatable.
ConvData RandomConv(const ConvSpec& s, std::mt19937* rng) {
  std::uniform_int_distribution<int> u8(0, 255), b(-3000, 3000);
  ConvData d;
  d.input.resize(size_t(s.n) * s.ic * s.h * s.w);
  for (auto& v : d.input)
    v = static_cast<uint8_t>(u8(*rng));
  // A depthwise convolution has one kernel per output channel, a full one a kernel for each pair
  // of input and output channels: 3 x 3 with 4 and 4 channels needs 36 or 144 weights.
  d.weights.resize(size_t(s.kernel) * s.kernel *
                   (s.depthwise ? s.oc : s.ic * s.oc));
  for (auto& v : d.weights)
    v = static_cast<uint8_t>(u8(*rng));
  if (!d.weights.empty())
    d.weights[0] = 0;  // the byte that acts as 1
  d.bias.resize(s.oc);
  for (auto& v : d.bias)
    v = b(*rng);
  return d;
}

OpType ConvType(const ConvSpec& s) {
  return s.depthwise ? OpType::QuantizedDepthwiseConv2D
                     : OpType::TfQuantizedConv2D;
}

// Checks an odd number of output positions, the special weight byte 0, the relu6 bounds, vanishing
// multipliers, refused tables and failed scratch buffers.
TEST(QuantizedOpsTest, ConvolutionCases) {
  std::mt19937 rng(73);
  // Five output positions make three pairs; the third holds one.
  ConvSpec five;
  // A 1 x 5 image with kernel 1 keeps its 5 positions, and 3 to 5 channels makes the output need a
  // second block.
  five.h = 1, five.w = 5, five.kernel = 1, five.ic = 3, five.oc = 5;
  ConvData d = RandomConv(five, &rng);
  const Outcome y =
      RunOp(ConvType(five), {testkit::operand<uint8_t>({1, 3, 1, 5}, d.input)},
            ConvParam(five, d.weights, d.bias));
  // Only the shape is compared here. The values are random, and what matters about them, equality
  // across thread counts, is already checked inside RunOp.
  EXPECT_EQ((std::vector<int>{1, 5, 1, 5}), y.shape);
  // A weight byte of 0 acts as 1.
  ConvSpec one;
  // With zero points of 0, scales of 1 and no bias, the output is simply input times weight, here
  // 7 * 1.
  one.h = one.w = 1, one.kernel = 1, one.ic = one.oc = 1, one.padMode = 0;
  one.zi = one.zw = one.zo = 0;
  one.si = one.sw = one.so = 1.0f;
  const auto single = [&](uint8_t weight) {
    return RunOp(ConvType(one), {testkit::operand<uint8_t>({1, 1, 1, 1}, {7})},
                 ConvParam(one, {weight}, {0}))
        .as<uint8_t>();
  };
  // Equality alone would also hold if both runs gave the same wrong byte, so the next line pins
  // the value.
  EXPECT_EQ(single(1), single(0));
  EXPECT_EQ(std::vector<uint8_t>{7}, single(1));
  // Activation 3 with (0.1, 10): [10, 70].
  ConvSpec relu6 = one;
  // The output scale 0.1 puts 6 at 60 steps above the zero point 10, which gives the upper bound
  // of 70. An input of 3 becomes 30 + 10 = 40, between the two bounds.
  relu6.zo = 10, relu6.so = 0.1f, relu6.activation = 3;
  for (auto [input, expected] :
       {std::pair<uint8_t, uint8_t>{0, 10}, {255, 70}, {3, 40}}) {
    EXPECT_EQ(std::vector<uint8_t>{expected},
              RunOp(ConvType(relu6),
                    {testkit::operand<uint8_t>({1, 1, 1, 1}, {input})},
                    ConvParam(relu6, {1}, {0}))
                  .as<uint8_t>());
  }
  // A multiplier below 2^-32 acts as 0: the zero point, clamped; the same
  // for the depthwise form, whose exact shift also ends at 0.
  for (bool depthwise : {false, true}) {
    ConvSpec tiny = five;
    tiny.depthwise = depthwise;
    // The depthwise form needs as many outputs as inputs, hence 3 channels.
    tiny.oc = depthwise ? 3 : 5;
    // The multiplier is 0.05 * 1e-12 / 0.04, about 1.25e-12, well below 2^-32, which is about
    // 2.3e-10.
    tiny.sw = 1e-12f;
    ConvData t = RandomConv(tiny, &rng);
    const Outcome z = RunOp(ConvType(tiny),
                            {testkit::operand<uint8_t>({1, 3, 1, 5}, t.input)},
                            ConvParam(tiny, t.weights, t.bias));
    // 100 is the spec's default output zero point, expected at all 5 positions of each channel
    // whatever the random input.
    EXPECT_EQ(std::vector<uint8_t>(size_t(tiny.oc) * 5, 100), z.as<uint8_t>());
  }
  // Unusable scales, zero points and weight counts are refused.
  ConvSpec bad = five;
  // The output scale is a divisor in the multiplier, so 0 cannot be used.
  bad.so = 0;
  EXPECT_EQ(
      InputDataError,
      Code(ConvType(bad), {testkit::operand<uint8_t>({1, 3, 1, 5}, d.input)},
           ConvParam(bad, d.weights, d.bias)));
  // Restores the valid spec, so that the weight count is the one thing wrong: 3 bytes where 3 x 5
  // channels with kernel 1 need 15.
  bad = five;
  EXPECT_EQ(
      InputDataError,
      Code(ConvType(bad), {testkit::operand<uint8_t>({1, 3, 1, 5}, d.input)},
           ConvParam(bad, {1, 2, 3}, d.bias)));
  // A scratch that cannot be acquired: OutOfMemory at resize.
  for (int refuse : {1, 2}) {
    // Refuses the first and then the second dynamic buffer, so both failure paths of the resize
    // are taken.
    DirectRun run;
    RefusingBackend backend(run.runtime.get(), Dynamic, refuse);
    const Op* op = run.OpOf(testkit::oneOpModel(
        ConvType(five), {testkit::operand<uint8_t>({1, 3, 1, 5}, d.input)},
        ConvParam(five, d.weights, d.bias)));
    ASSERT_NE(nullptr, op);
    std::unique_ptr<Tensor> in(
        Tensor::create({1, 3, 1, 5}, kUInt8, Tensor::CAFFE_C4));
    std::unique_ptr<Tensor> out(
        Tensor::create({1, 5, 1, 5}, kUInt8, Tensor::CAFFE_C4));
    // No session prepares these tensors, so their layout is set by hand.
    TensorUtils::describe(in.get())->layout = DataFormat::NC4HW4;
    TensorUtils::describe(out.get())->layout = DataFormat::NC4HW4;
    std::unique_ptr<Execution> e(CPUBackend::getCreator(73)->onCreate(
        {in.get()}, {out.get()}, op, &backend));
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(OutOfMemory, e->onResize({in.get()}, {out.get()})) << refuse;
  }
}

// Runs random cases through the engine, repeats them in a Python model of the integer arithmetic
// and requires identical bytes. The engine runs come first and add to one script, which is
// executed once at the end.
TEST(QuantizedOpsTest, RandomConvolutionsAndAdditionsEqualTheIntegerModel) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  // Merely having the variable set is enough, whatever its value; it raises both case counts from
  // 8 to 200.
  const bool full = std::getenv("ULMO_FULL_SWEEP") != nullptr;
  std::mt19937 rng(126);
  std::uniform_int_distribution<int> pick(0, 1 << 20);
  // Both ends are included: in(1, 2) gives 1 or 2.
  auto in = [&](int lo, int hi) { return lo + pick(rng) % (hi - lo + 1); };
  // Spreads scales evenly in the exponent, from 2^-8 (about 0.004) to just under 2^-1, so small
  // and large ratios are equally likely.
  auto scale = [&] {
    return std::exp2(-8.0f + 7.0f * (pick(rng) % 1000) / 1e3f);
  };
  test::PyOracle py;
  std::vector<std::vector<uint8_t>> outputs;
  std::string script =
      std::string(testkit::kQuantizedIntegerModel) + "res = []\n";
  const int convs = full ? 200 : 8;
  for (int i = 0; i < convs; ++i) {
    ConvSpec s;
    // Alternates the two forms, so half of the cases are depthwise.
    s.depthwise = i % 2 == 1;
    // The commas here are operators, so the draws happen from left to right. As arguments of one
    // call their order would be unspecified, and the same seed could give other cases with another
    // compiler.
    s.n = in(1, 2), s.ic = in(1, 9), s.h = in(1, 7), s.w = in(1, 7);
    // Depthwise keeps the channel count, so the second draw is skipped for it.
    s.oc = s.depthwise ? s.ic : in(1, 9);
    s.kernel = in(1, 3), s.stride = in(1, 2), s.dilate = in(1, 2);
    s.padMode = in(0, 2), s.activation = in(0, 3);
    s.zi = in(0, 255), s.zw = in(0, 255), s.zo = in(0, 255);
    s.si = scale(), s.sw = scale(), s.so = scale();
    // Keeps the kernel inside the image, so the output is not empty without padding. Kernel 3 with
    // dilation 2 spans 5 pixels; on a 4 x 4 image the dilation falls back to 1 and it spans 3. If
    // even that is too wide, the next check makes the kernel 1.
    if ((s.kernel - 1) * s.dilate + 1 > std::min(s.h, s.w))
      s.dilate = 1;
    if (s.kernel > std::min(s.h, s.w))
      s.kernel = 1;
    const ConvData d = RandomConv(s, &rng);
    const Outcome y =
        RunOp(ConvType(s),
              {testkit::operand<uint8_t>({s.n, s.ic, s.h, s.w}, d.input)},
              ConvParam(s, d.weights, d.bias));
    // Fatal, because the shape is read below and an empty output would put the later comparison
    // out of step.
    ASSERT_EQ(Success, y.code) << i;
    ASSERT_EQ(4u, y.shape.size());
    const std::string n = std::to_string(i);
    // The array names carry the case number, and the script line below loads them as files of the
    // same names; the two must be changed together.
    ASSERT_TRUE(py.Put(
        "cx" + n, test::NpyArray::Of<uint8_t>({s.n, s.ic, s.h, s.w}, d.input)));
    ASSERT_TRUE(py.Put("cw" + n, test::NpyArray::Of<uint8_t>(
                                     {int64_t(d.weights.size())}, d.weights)));
    ASSERT_TRUE(py.Put("cb" + n, test::NpyArray::Of<int32_t>(
                                     {int64_t(d.bias.size())}, d.bias)));
    char line[512];
    // Nine significant digits are enough for Python to recover each float exactly, so both sides
    // derive their multipliers from the same scale. The output height and width are passed from
    // the engine's result.
    std::snprintf(line, sizeof(line),
                  "res.append(conv(np.load('cx%d.npy'), np.load('cw%d.npy'), "
                  "np.load('cb%d.npy'), (%d, %.9g, %d, %.9g, %d, %.9g, %d), "
                  "(%d, %d, %d, %d, %d, %d, %d), %s, %d, %d).ravel())\n",
                  i, i, i, s.zi, double(s.si), s.zw, double(s.sw), s.zo,
                  double(s.so), s.activation, s.kernel, s.kernel, s.stride,
                  s.stride, s.dilate, s.dilate, s.padMode,
                  s.depthwise ? "True" : "False", y.shape[2], y.shape[3]);
    // The script line and the stored output are appended in the same order; the comparison at the
    // end pairs them by position alone.
    script += line;
    outputs.push_back(y.as<uint8_t>());
  }
  const int adds = full ? 200 : 8;
  for (int i = 0; i < adds; ++i) {
    // Counts up to 300 include many that do not fill their last block of four channels.
    const int count = in(1, 300);
    std::vector<uint8_t> a(count), b(count);
    for (int k = 0; k < count; ++k) {
      a[k] = static_cast<uint8_t>(in(0, 255));
      b[k] = static_cast<uint8_t>(in(0, 255));
    }
    // Each declarator is evaluated in full before the next one, so these draws also keep a fixed
    // order.
    const int z0 = in(0, 255), z1 = in(0, 255), zo = in(0, 255);
    const int act = in(0, 3);
    const float s0 = scale(), s1 = scale(), so = scale();
    const Outcome y = RunOp(OpType::QuantizedAdd,
                            {testkit::operand<uint8_t>({1, count, 1, 1}, a),
                             testkit::operand<uint8_t>({1, count, 1, 1}, b)},
                            AddParam(z0, s0, z1, s1, zo, so, act));
    ASSERT_EQ(Success, y.code) << i;
    const std::string n = std::to_string(i);
    ASSERT_TRUE(py.PutBytes("aa" + n, a, {count}));
    ASSERT_TRUE(py.PutBytes("ab" + n, b, {count}));
    char line[512];
    std::snprintf(line, sizeof(line),
                  "res.append(add(np.load('aa%d.npy'), np.load('ab%d.npy'), "
                  "%d, %.9g, %d, %.9g, %d, %.9g, %d))\n",
                  i, i, z0, double(s0), z1, double(s1), zo, double(so), act);
    script += line;
    outputs.push_back(y.as<uint8_t>());
  }
  // The results differ in length, so they are joined into one array and their lengths saved beside
  // it. That needs just two files to read back, however many cases ran.
  script +=
      "np.save('lengths.npy', np.array([len(r) for r in res], np.int64))\n"
      "np.save('all.npy', np.concatenate(res).astype(np.uint8))\n";
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  const std::vector<int64_t> lengths = py.Get("lengths").As<int64_t>();
  const std::vector<uint8_t> all = py.Get("all").As<uint8_t>();
  // Also catches a case that was added to the script but not to the outputs, before any of them is
  // indexed.
  ASSERT_EQ(outputs.size(), lengths.size());
  size_t at = 0;
  for (size_t i = 0; i < outputs.size(); ++i) {
    // Convolutions were appended first, so indices from convs upward are additions, numbered again
    // from 0.
    SCOPED_TRACE(i < size_t(convs) ? "convolution " + std::to_string(i)
                                   : "addition " + std::to_string(i - convs));
    // Must hold before the slice is compared: at advances by the model's length, and a mismatch
    // would shift the cases after it.
    ASSERT_EQ(size_t(lengths[i]), outputs[i].size());
    EXPECT_EQ(
        std::vector<uint8_t>(all.begin() + at, all.begin() + at + lengths[i]),
        outputs[i]);
    at += lengths[i];
  }
  RecordProperty("cases", std::to_string(outputs.size()));
}

// Broken quantised models (also the session fuzzer's seeds): scales of 0,
// NaN and 1e-40, zero points outside [0, 255], missing tables, range
// inputs and short vectors. Names ending in "_ok" run; the others end in a
// code. None may fault (the sanitizers watch).
std::vector<testkit::ModelSeed> BadQuantizedModels() {
  std::vector<testkit::ModelSeed> seeds;
  // Five channels fill one block of four and start a second, so partly filled blocks are covered
  // as well.
  const std::vector<Operand> two = {
      testkit::operand<uint8_t>({1, 5, 2, 2}, std::vector<uint8_t>(20)),
      testkit::operand<uint8_t>({1, 5, 2, 2}, std::vector<uint8_t>(20))};
  const std::vector<Operand> one = {two[0]};
  // Adds a named model with a single op. Success or refusal is told by the name alone, so the
  // suffix has to match the expected result.
  auto add = [&](const std::string& name, OpType type,
                 const std::vector<Operand>& ops, OpParameterUnion param) {
    seeds.push_back({name, testkit::oneOpModel(type, ops, std::move(param))});
  };
  const float kNan = NAN;
  // z and s are the faulty zero point and scale. Each pair is placed in one table at a time while
  // the others stay valid, so a refusal can be traced to that table.
  for (auto [name, z, s] : {std::tuple{"zero", 0, 0.0f},
                            {"nan", 0, kNan},
                            {"tiny", 0, 1e-40f},
                            {"zp300", 300, 0.1f},
                            {"zpneg", -5, 0.1f}}) {
    // Made a std::string so that the comparisons below are by content; comparing the plain char
    // pointers would compare addresses.
    const std::string n = name;
    // An input scale of 0 just removes that input, so this model runs. An output scale of 0, added
    // next, has no such meaning and is refused.
    add("qadd_in_" + n + (n == "zero" ? "_ok" : ""), OpType::QuantizedAdd, two,
        AddParam(z, s, 0, 0.1f, 0, 0.1f, 3));
    add("qadd_out_" + n, OpType::QuantizedAdd, two,
        AddParam(0, 0.1f, 0, 0.1f, z, s, 3));
    // A scale of 0 or 1e-40 maps all bytes to about one half and is accepted; NaN and zero points
    // outside a byte are not.
    add("qlogistic_" + n + (n == "zero" || n == "tiny" ? "_ok" : ""),
        OpType::QuantizedLogistic, one, LogisticParam(z, s));
    // The softmax has no zero point: only NaN is refused.
    add("qsoftmax_" + n + (n == "nan" ? "" : "_ok"), OpType::QuantizedSoftmax,
        {testkit::operand<uint8_t>({2, 10}, std::vector<uint8_t>(20), kNhwc)},
        SoftmaxParam(s, 1.0f));
    for (bool depthwise : {false, true}) {
      ConvSpec c;
      c.depthwise = depthwise;
      c.ic = c.oc = 5, c.h = c.w = 2;
      c.so = s, c.zo = z;
      // Seeded anew in each pass, so a model's bytes do not depend on how many models were built
      // before it.
      std::mt19937 rng(1);
      ConvData d = RandomConv(c, &rng);
      const std::string p = depthwise ? "qdwconv_" : "qconv_";
      // An output scale of 1e-40 saturates every output, soundly.
      add(p + "out_" + n + (n == "tiny" ? "_ok" : ""), ConvType(c), one,
          ConvParam(c, d.weights, d.bias));
      // Starts again from the defaults, so the faulty output table above is not carried into the
      // weight cases.
      c = ConvSpec();
      c.depthwise = depthwise;
      c.ic = c.oc = 5, c.h = c.w = 2;
      c.sw = s, c.zw = z;
      d = RandomConv(c, &rng);
      add(p + "weight_" + n + (n == "zero" || n == "tiny" ? "_ok" : ""),
          ConvType(c), one, ConvParam(c, d.weights, d.bias));
      d.weights.resize(d.weights.size() / 2);
      // Added once, in the pass whose weight scale of 0 runs with the full weights, so the halved
      // count is the sole cause of the refusal: 112 of 225 bytes, or 22 of 45 for depthwise.
      if (n == "zero")
        add(p + "short_weights", ConvType(c), one,
            ConvParam(c, d.weights, d.bias));
    }
  }
  // An empty union gives an op without any parameter table, unlike the next model, whose table
  // exists but lacks two of its parts.
  add("qadd_no_table", OpType::QuantizedAdd, two, OpParameterUnion());
  {
    auto* p = new QuantizedAddParamsT();
    p->input1Quant = Quant(0, 1);
    add("qadd_missing_quant", OpType::QuantizedAdd, two,
        Param(OpParameter::QuantizedAddParams, p));
  }
  add("qsoftmax_no_table_ok", OpType::QuantizedSoftmax,
      {testkit::operand<uint8_t>({2, 10}, std::vector<uint8_t>(20), kNhwc)},
      OpParameterUnion());
  // No table: no output channels, so nothing runs.
  add("qconv_no_table_ok", OpType::TfQuantizedConv2D, one, OpParameterUnion());
  // The kernel of 2^30 is charged only for the input it can reach, so the loop-work budget does
  // not see 2^60 reads per window.
  add("qavgpool_huge_kernel_ok", OpType::QuantizedAvgPool, one,
      QuantizedPoolParam(false, 1 << 30, 1 << 30, 1, 0, 0, 0, 255));
  // Without a table the window's fields all stay 0, and the execution must still get through.
  add("qavgpool_no_table_ok", OpType::QuantizedAvgPool, one,
      OpParameterUnion());
  // The first window starts at -2^29, so the pool's loop begins at step 2^29 and ends two steps
  // later, at the edge of the 2 x 2 image, instead of walking the whole kernel.
  add("qmaxpool_huge_kernel_ok", OpType::QuantizedMaxPool,
      {testkit::operand<uint8_t>({1, 2, 2, 5}, std::vector<uint8_t>(20),
                                 kNhwc)},
      QuantizedPoolParam(true, 1 << 30, 1 << 30, 1, 1 << 29, 0, 0, 255));
  // The clamp to the input size leaves -3 as it is, so each window ends before it begins. The
  // pixel count is held at 0 and the average writes 0.
  add("poolint8_negative_kernel_ok", OpType::PoolInt8,
      {testkit::operand<int8_t>({1, 5, 2, 2}, std::vector<int8_t>(20))},
      PoolInt8Param(-3, 1, 2, true));
  // The first input's table is present but empty, which must be caught before a scale is read from
  // it.
  add("eltwiseint8_no_scales", OpType::EltwiseInt8,
      {testkit::operand<int8_t>({1, 5, 2, 2}, std::vector<int8_t>(20)),
       testkit::operand<int8_t>({1, 5, 2, 2}, std::vector<int8_t>(20))},
      EltwiseInt8Param({}, {1, 1, 1, 1, 1}, {1}));
  // With the flag off the range must come from two further inputs, and this model has the data
  // input alone.
  add("dequantize_no_range", OpType::Dequantize, one,
      DequantizeParam(12, 0, false));
  add("dequantize_type14", OpType::Dequantize, one,
      DequantizeParam(14, 0, true, 0, 1));
  add("dequantize_no_table", OpType::Dequantize, one, OpParameterUnion());
  add("dequantize_nan_ok", OpType::Dequantize, one,
      DequantizeParam(13, 0, true, 0, kNan));
  return seeds;
}

TEST(QuantizedOpsTest, BadModelsEndInCodes) {
  for (const testkit::ModelSeed& seed : BadQuantizedModels()) {
    SCOPED_TRACE(seed.first);
    // A model may be refused at any stage. The test asks only for some code other than Success,
    // without fixing which one.
    const ErrorCode code = testkit::RunModelSeed(seed);
    // The length is tested first because size() - 3 would wrap around for a shorter name and make
    // compare throw.
    const bool ok = seed.first.size() > 3 &&
                    seed.first.compare(seed.first.size() - 3, 3, "_ok") == 0;
    if (ok)
      EXPECT_EQ(Success, code);
    else
      EXPECT_NE(Success, code);
  }
}

// Writes the models above as session fuzzer seeds: run with
// --gtest_also_run_disabled_tests --gtest_filter='*WriteQuantizedSeeds*'
// and ULMO_FUZZ_SEEDS=src/ulmo/core/session_fuzzer_corpus.
TEST(QuantizedOpsTest, DISABLED_WriteQuantizedSeeds) {
  ASSERT_TRUE(testkit::WriteModelSeeds(BadQuantizedModels()))
      << "ULMO_FUZZ_SEEDS names no writable folder";
}

}  // namespace test_cpu_quantized
}  // namespace Ulmo
