// The convolution creator's choices, the execution base (clamp, padded
// bias), the pointwise split, clones, groups and the failure paths. Values
// are checked against torch in convolution_torch_test.cc.
#include "ulmo/backend/cpu/cpu_convolution.h"

#include <cfloat>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_conv_winograd.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_cpu_convolution {

using TensorPtr = std::unique_ptr<Tensor>;

// A CPU backend that refuses the n-th dynamic acquisition (0: none).
class RefusingBackend : public CPUBackend {
 public:
  RefusingBackend(const CPURuntime* runtime, int refuse)
      : CPUBackend(runtime, BackendSettings()), refuse_(refuse) {}
  bool onAcquireBuffer(const Tensor* t, StorageType s) override {
    // The short circuit moves the counter on dynamic requests only, and the first one makes it 1,
    // so 0 matches none. A refused request never gets to the base class, so it leaves nothing to
    // release.
    if (s == Dynamic && ++count_ == refuse_)
      return false;
    return CPUBackend::onAcquireBuffer(t, s);
  }

 private:
  int refuse_;
  int count_ = 0;
};

// Owns a CPU runtime and a backend made from it. The runtime is declared first so that it is
// destroyed last, after the backend. Engine registration comes before the factory is asked for a
// runtime.
struct Fixture {
  explicit Fixture(int threads = 4, int memoryMode = 0) {
    registerEngineOnce();
    BackendSettings settings;
    settings.mode0 = memoryMode;
    BackendInfo info;
    info.numThread = threads;
    info.user = &settings;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(&settings)));
  }
  std::unique_ptr<CPURuntime> runtime;
  std::unique_ptr<CPUBackend> backend;
};

// Describes a packed tensor by shape and layout alone. The tests create and resize executions but
// never execute them, so no values are filled in.
TensorPtr Packed(std::vector<int> shape) {
  TensorPtr t(Tensor::create(shape, kFloat32, Tensor::CAFFE_C4));
  TensorUtils::describe(t.get())->layout = DataFormat::NC4HW4;
  return t;
}

// The case tables fill this by position, so the field order matters: {1, 1, 4, 6, 1, 3} is kernel
// 1, stride 1, 4 outputs, 6 inputs, group 1 and inputCount 3.
struct ConvShape {
  int kernel = 1, stride = 1, oc = 4, ic = 4, group = 1, inputCount = 0;
  bool weights = true, relu = false, relu6 = false;
};

// Serializes a convolution whose weight count fits the shape. The raw pointer goes to the
// parameter union, which owns it from then on.
std::vector<uint8_t> ConvOp(const ConvShape& s) {
  auto* conv = new Convolution2DT();
  conv->common = std::make_unique<ConvolutionParamsT>();
  ConvolutionParamsT& c = *conv->common;
  c.kernelX = c.kernelY = s.kernel;
  c.strideX = c.strideY = s.stride;
  c.outputCount = s.oc;
  c.group = s.group;
  c.inputCount = s.inputCount;
  c.relu = s.relu;
  c.relu6 = s.relu6;
  if (s.weights) {
    // inputCount wins over group, and group 0 falls back to ic rather than dividing by zero. 8
    // outputs, 8 inputs, 2 groups and a 3x3 kernel give 8 * 4 * 9 = 288 weights.
    const int perGroup = s.inputCount > 0 ? s.inputCount
                         : s.group > 0    ? s.ic / s.group
                                          : s.ic;
    conv->weight.assign(
        static_cast<size_t>(s.oc) * perGroup * s.kernel * s.kernel, 0.5f);
    conv->bias.assign(s.oc, 1.0f);
  }
  OpParameterUnion param;
  param.type = OpParameter::Convolution2D;
  param.value = conv;
  return testkit::packOp(OpType::Convolution, std::move(param), "conv");
}

// Tells the chosen class by dynamic_cast. Output sizes in the table must agree with kernel and
// stride, as size 6 with a 3x3 kernel gives 4. The two 3x3 rows at size 6 differ in memoryMode
// alone, so that setting is what turns Winograd off.
TEST(CpuConvolutionTest, CreatorChoosesTheExecution) {
  enum Kind { kPointwise, kDense, kWinograd, kGrouped, kNone };
  struct Case {
    const char* name;
    ConvShape shape;
    int size, outSize, memoryMode;
    Kind kind;
  };
  const Case kCases[] = {
      {"1x1 stride 1", {1, 1, 8, 4}, 6, 6, 0, kPointwise},
      {"1x1 stride 2", {1, 2, 8, 4}, 6, 3, 0, kDense},
      {"3x3 with Winograd off", {3, 1, 8, 4}, 6, 4, 2, kDense},
      {"3x3 with Winograd allowed", {3, 1, 8, 4}, 6, 4, 0, kWinograd},
      // A 3x3 output is too small for the Winograd tiles to pay.
      {"3x3 on a 3x3 output", {3, 1, 8, 4}, 5, 3, 0, kDense},
      {"inputCount 3 on 6 channels", {1, 1, 4, 6, 1, 3}, 6, 6, 0, kGrouped},
      {"no weights", {1, 1, 4, 4, 1, 0, false}, 6, 6, 0, kNone},
      {"group 0", {1, 1, 4, 4, 0}, 6, 6, 0, kNone},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    Fixture fx(4, k.memoryMode);
    const auto op = ConvOp(k.shape);
    TensorPtr in = Packed({1, k.shape.ic, k.size, k.size});
    TensorPtr out = Packed({1, k.shape.oc, k.outSize, k.outSize});
    testing::internal::CaptureStdout();
    std::unique_ptr<Execution> e(CPUConvolutionFactory::create(
        {in.get()}, {out.get()}, testkit::rootOp(op), fx.backend.get()));
    // Capture ends before the switch because the ASSERT in the grouped case may leave the test,
    // and stdout would then stay captured.
    const std::string printed = testing::internal::GetCapturedStdout();
    switch (k.kind) {
      case kPointwise:
        EXPECT_NE(nullptr, dynamic_cast<CPUConvolutionPointwise*>(e.get()));
        break;
      case kDense:
        EXPECT_NE(nullptr, dynamic_cast<CPUDenseConvolution*>(e.get()));
        break;
      case kWinograd:
        EXPECT_NE(nullptr, dynamic_cast<CPUConvolutionWinograd*>(e.get()));
        break;
      case kGrouped: {
        auto* g = dynamic_cast<CPUGroupedExecution*>(e.get());
        ASSERT_NE(nullptr, g);
        // group is 1 in this row; the two groups come from 6 channels divided by inputCount 3.
        EXPECT_EQ(2u, g->groups().size());
        break;
      }
      case kNone:
        EXPECT_EQ(nullptr, e);
        break;
    }
    if (!k.shape.weights) {
      EXPECT_NE(std::string::npos,
                printed.find("conv has no weight or bias. The model may be "
                             "benchmark model, please revert the weight/bias "
                             "firstly"))
          << printed;
    }
  }
}

// Entries 2 and 3 of the clamp parameters are the bounds: no flag leaves the whole float range,
// relu lifts the lower bound to 0, and relu6 sets the upper one even when both flags are on.
TEST(CpuConvolutionTest, ClampAndPaddedBias) {
  struct Case {
    bool relu, relu6;
    float lower, upper;
  };
  const Case kCases[] = {{false, false, -FLT_MAX, FLT_MAX},
                         {true, false, 0.0f, FLT_MAX},
                         {false, true, 0.0f, 6.0f},
                         {true, true, 0.0f, 6.0f}};
  for (const Case& k : kCases) {
    ConvolutionParamsT t;
    t.relu = k.relu;
    t.relu6 = k.relu6;
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(ConvolutionParams::Pack(fbb, &t));
    EXPECT_EQ(
        (std::vector<float>{1.0f, 1.0f, k.lower, k.upper}),
        CPUConvolution::clampParameters(
            flatbuffers::GetRoot<ConvolutionParams>(fbb.GetBufferPointer())));
  }
  Fixture fx;
  CPUConvolution::Resource resource(fx.backend.get());
  const float bias[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(CPUConvolution::createBiasTensor(&resource, bias, 5));
  ASSERT_EQ(32, resource.bias->size());
  const float* b = resource.bias->host<float>();
  EXPECT_EQ((std::vector<float>{1, 2, 3, 4, 5, 0, 0, 0}),
            std::vector<float>(b, b + 8));
}

// The expected counts rest on the CPU's pack sizes. With pack 4 and hP at most 4, 24 outputs make
// 6 blocks for 4 threads, so 1, 1, 1 and the remaining 3, while 8 outputs make just 2 units. For
// 1000 to split by position and 300 not to, eP has to lie between 10 and 31.
TEST(CpuConvolutionTest, PointwiseSplitsByPositionsOrChannels) {
  struct Case {
    int e, oc, threads;
    bool positions;
    std::vector<int> counts;
  };
  const Case kCases[] = {
      {1000, 32, 4, true, {250, 250, 250, 250}},
      {300, 24, 4, false, {1, 1, 1, 3}},
      {300, 8, 4, false, {1, 1}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.e);
    Fixture fx(k.threads);
    ConvShape shape;
    shape.oc = k.oc;
    shape.ic = 5;  // not a multiple of the pack
    shape.relu6 = true;
    const auto op = ConvOp(shape);
    // The image is e / 10 high and 10 wide, so e must be a multiple of 10 for the position count
    // to come out as given.
    TensorPtr in = Packed({1, shape.ic, k.e / 10, 10});
    TensorPtr out = Packed({1, k.oc, k.e / 10, 10});
    std::unique_ptr<Execution> e(CPUConvolutionFactory::create(
        {in.get()}, {out.get()}, testkit::rootOp(op), fx.backend.get()));
    auto* p = dynamic_cast<CPUConvolutionPointwise*>(e.get());
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(Success, p->onResize({in.get()}, {out.get()}));
    EXPECT_EQ(k.positions, p->splitsPositions());
    std::vector<int> counts;
    for (const auto& unit : p->units()) {
      if (unit.valid)
        counts.push_back(unit.count);
    }
    EXPECT_EQ(k.counts, counts);
    // Every unit planned inside its own free-list group, all merged again.
    EXPECT_EQ(nullptr, fx.backend->dynamicAllocator()->currentGroup());
  }
}

// Covers two classes that share a resource: kernel 1 gives the pointwise one, and kernel 3 on a
// 5x5 input gives the dense one, since its 3x3 output is too small for Winograd.
TEST(CpuConvolutionTest, ClonesShareTheWeights) {
  Fixture fx;
  for (int kernel : {1, 3}) {
    SCOPED_TRACE(kernel);
    ConvShape shape;
    shape.kernel = kernel;
    const auto op = ConvOp(shape);
    TensorPtr in = Packed({1, 4, 5, 5});
    TensorPtr out = Packed({1, 4, 5 - kernel + 1, 5 - kernel + 1});
    std::unique_ptr<Execution> e(CPUConvolutionFactory::create(
        {in.get()}, {out.get()}, testkit::rootOp(op), fx.backend.get()));
    ASSERT_NE(nullptr, e);
    // With a null destination the call only asks if cloning is possible; the second call hands
    // over an object the test must own.
    EXPECT_TRUE(e->onClone(fx.backend.get(), testkit::rootOp(op), nullptr));
    Execution* raw = nullptr;
    ASSERT_TRUE(e->onClone(fx.backend.get(), testkit::rootOp(op), &raw));
    std::unique_ptr<Execution> clone(raw);
    // Any other class yields null, and two nulls compare equal, so the ASSERT_NE below is what
    // proves that a resource was found.
    auto resourceOf = [](Execution* x) -> const void* {
      if (auto* d = dynamic_cast<CPUDenseConvolution*>(x))
        return d->resource().get();
      if (auto* p = dynamic_cast<CPUConvolutionPointwise*>(x))
        return p->resource().get();
      return nullptr;
    };
    EXPECT_EQ(resourceOf(e.get()), resourceOf(clone.get()));
    ASSERT_NE(nullptr, resourceOf(clone.get()));
    e.reset();  // the clone keeps the weights
    EXPECT_EQ(Success, clone->onResize({in.get()}, {out.get()}));
  }
  // An execution whose buffers could not be made cannot be cloned.
  ConvolutionParamsT t;
  t.outputCount = 4;
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(ConvolutionParams::Pack(fbb, &t));
  const float w[3] = {1, 2, 3};  // not a multiple of the outputs
  testing::internal::CaptureStdout();
  // Three weights cannot be divided evenly among 4 outputs, so construction has to fail. fbb must
  // outlive the object, as the parameters point into its buffer.
  CPUDenseConvolution bad(
      flatbuffers::GetRoot<ConvolutionParams>(fbb.GetBufferPointer()),
      fx.backend.get(), w, 3, w, 3, 4);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(bad.valid());
  EXPECT_FALSE(bad.onClone(fx.backend.get(), nullptr, nullptr));
}

TEST(CpuConvolutionTest, GroupsAndInputWeights) {
  Fixture fx;
  {
    ConvShape shape;
    shape.ic = 8;
    shape.oc = 8;
    shape.kernel = 3;
    shape.group = 2;
    const auto op = ConvOp(shape);
    TensorPtr in = Packed({1, 8, 5, 5});
    TensorPtr out = Packed({1, 8, 3, 3});
    std::unique_ptr<Execution> e(CPUConvolutionFactory::create(
        {in.get()}, {out.get()}, testkit::rootOp(op), fx.backend.get()));
    auto* g = dynamic_cast<CPUGroupedExecution*>(e.get());
    ASSERT_NE(nullptr, g);
    ASSERT_EQ(Success, g->onResize({in.get()}, {out.get()}));
    EXPECT_EQ(4, g->groupInput()->length(1));
  }
  // The bias is used as given when its length is a multiple of the pack;
  // otherwise it is copied into a zero-padded one, whose refusal is an
  // out-of-memory failure.
  struct Case {
    int oc, refuse;
    ErrorCode code;
    bool padded;
  };
  const Case kCases[] = {{6, 0, Success, true},
                         {8, 0, Success, false},
                         {6, 3, OutOfMemory, true},
                         {6, 1, OutOfMemory, true}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(testing::Message() << k.oc << " refuse " << k.refuse);
    // A new backend per case restarts the request count. It is declared before the execution so
    // that it outlives it.
    RefusingBackend backend(fx.runtime.get(), k.refuse);
    ConvShape shape;
    shape.oc = k.oc;
    shape.kernel = 3;
    // The op carries no weights: they arrive with the bias as the second and third inputs, and the
    // creator is expected to return CPUConvolutionInputWeights.
    shape.weights = false;
    const auto op = ConvOp(shape);
    TensorPtr in = Packed({1, 4, 5, 5});
    TensorPtr w(Tensor::create({k.oc, 4, 3, 3}, kFloat32));
    TensorPtr b(Tensor::create({k.oc}, kFloat32));
    TensorPtr out = Packed({1, k.oc, 3, 3});
    std::unique_ptr<Execution> e(
        CPUConvolutionFactory::create({in.get(), w.get(), b.get()}, {out.get()},
                                      testkit::rootOp(op), &backend));
    auto* iw = dynamic_cast<CPUConvolutionInputWeights*>(e.get());
    ASSERT_NE(nullptr, iw);
    EXPECT_EQ(k.code, iw->onResize({in.get(), w.get(), b.get()}, {out.get()}));
    // padsBias is compared after success only, so the padded value of the failing rows is not
    // checked.
    if (k.code == Success)
      EXPECT_EQ(k.padded, iw->padsBias());
  }
}

}  // namespace test_cpu_convolution
}  // namespace Ulmo
