// The type-converting and value-checking wrappers the CPU backend puts
// around an operator's execution.
#include "ulmo/backend/cpu/cpu_wrappers.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_wrappers {

using testkit::packOp;
using testkit::rootOp;

// Drives the wrappers from outside: a small fixture builds a two-thread CPU runtime and backend
// from chosen flags, and the tests get their executions from its onCreate, so they also see
// whether the backend decided to wrap. They then call onResize before onExecute, as the wrappers
// need their copies in place before a cast can fill them. Inputs and expected outputs are small
// enough to work out by hand, and output buffers start with recognisable values, so a run that
// should not have happened shows up.
struct WrapBackend {
  explicit WrapBackend(uint64_t flags = 0) {
    registerEngineOnce();
    settings.flags = flags;
    BackendInfo info;
    info.numThread = 2;
    info.user = &settings;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  // The runtime is handed a pointer to these settings and creates the backend, so the declaration
  // order matters: members are destroyed in reverse, backend first, then runtime, then settings.
  BackendSettings settings;
  std::unique_ptr<CPURuntime> runtime;
  std::unique_ptr<CPUBackend> backend;
};

// A quantised 1x1 convolution passing its `channels` int8 inputs through
// unchanged (identity weights, zero bias, scale 1): its output shows what
// the int8 convolution read.
std::vector<uint8_t> IdentityInt8Convolution(int channels) {
  Convolution2DT conv;
  conv.common = std::make_unique<ConvolutionParamsT>();
  conv.common->outputCount = channels;
  conv.int8Params = std::make_unique<QuantParamsT>();
  // Weights are pushed output by output, so the ones sit at o * channels + c with o == c. For 8
  // channels that is 64 weights with ones at 0, 9, 18 up to 63.
  for (int o = 0; o < channels; ++o) {
    for (int c = 0; c < channels; ++c)
      conv.int8Params->weight.push_back(o == c ? 1 : 0);
  }
  conv.int8Params->bias.assign(channels, 0);
  conv.int8Params->scale.assign(channels, 1.0f);
  return packOp(
      OpType::Convolution,
      testkit::makeParam(OpParameter::Convolution2D, std::move(conv)));
}

TEST(WrapperTest, Int8ConsumersShareOneCachedCopy) {
  WrapBackend wb;
  // A float tensor with int8 quantisation read by two int8 convolutions;
  // one pixel of 8 channels reads the same in either layout.
  std::unique_ptr<Tensor> x(Tensor::create({1, 8, 1, 1}, kFloat32, nullptr));
  // The values run from -1.25 to 2.25 in steps of 0.5, so divided by the scale 0.5 they all land
  // on a half (-2.5, -1.5 up to 4.5). That makes the rounding rule visible on both sides of zero.
  for (int i = 0; i < 8; ++i)
    x->host<float>()[i] = 0.5f * static_cast<float>(i) - 1.25f;
  auto attr = std::make_shared<QuantAttribute>();
  attr->scale = 0.5f;
  TensorUtils::describe(x.get())->quantAttr = attr;
  // Matches the two convolutions created below as readers of x.
  TensorUtils::describe(x.get())->useCount = 2;
  std::unique_ptr<Tensor> y1(Tensor::create({1, 8, 1, 1}, kInt8, nullptr));
  std::unique_ptr<Tensor> y2(Tensor::create({1, 8, 1, 1}, kInt8, nullptr));
  // The outputs share the input's attribute, so input and output scales agree and the convolution
  // hands the quantised values on without rescaling them.
  for (Tensor* y : {y1.get(), y2.get()})
    TensorUtils::describe(y)->quantAttr = attr;
  const auto op = IdentityInt8Convolution(8);
  std::unique_ptr<Execution> e1(
      wb.backend->onCreate({x.get()}, {y1.get()}, rootOp(op)));
  std::unique_ptr<Execution> e2(
      wb.backend->onCreate({x.get()}, {y2.get()}, rootOp(op)));
  ASSERT_TRUE(dynamic_cast<TypeConvertExecution*>(e1.get()));
  ASSERT_TRUE(dynamic_cast<TypeConvertExecution*>(e2.get()));
  ASSERT_EQ(Success, e1->onResize({x.get()}, {y1.get()}));
  ASSERT_EQ(Success, e2->onResize({x.get()}, {y2.get()}));
  // Two resized wrappers but one entry: the second resize took the copy the first had put in the
  // cache. With a copy per consumer the sharing would be lost, though the outputs below would
  // still be right.
  ASSERT_EQ(1u, wb.backend->conversionCache().size());
  ASSERT_EQ(Success, e1->onExecute({x.get()}, {y1.get()}));
  // The source changes between the runs: the second cast sees it.
  x->host<float>()[0] = 3.0f;
  // The shared copy still holds -3 in element 0 from the first run. Reading 6 (3.0 / 0.5) in y2
  // therefore proves that this run cast the source again, while y1 keeps the earlier result in its
  // own buffer.
  ASSERT_EQ(Success, e2->onExecute({x.get()}, {y2.get()}));
  // round(v / 0.5), half away from zero.
  const std::vector<int8_t> first(y1->host<int8_t>(), y1->host<int8_t>() + 8);
  EXPECT_EQ((std::vector<int8_t>{-3, -2, -1, 1, 2, 3, 4, 5}), first);
  EXPECT_EQ(6, y2->host<int8_t>()[0]);
  EXPECT_EQ(-2, y2->host<int8_t>()[1]);
}

TEST(WrapperTest, FailedCastIsReturnedNotRunOnStaleData) {
  WrapBackend wb;
  // Input 0 carries the attribute that makes the op quantised; input 1, a
  // float without one, cannot be cast.
  std::unique_ptr<Tensor> q(Tensor::create({1, 4, 1, 1}, kInt8, nullptr));
  TensorUtils::describe(q.get())->quantAttr =
      std::make_shared<QuantAttribute>();
  // Inputs 1 to 4 differ from the 99 put into the output below, so an identity convolution that
  // ran by mistake would overwrite it visibly.
  for (int i = 0; i < 4; ++i)
    q->host<int8_t>()[i] = static_cast<int8_t>(i + 1);
  std::unique_ptr<Tensor> f(Tensor::create({1, 4, 1, 1}, kFloat32, nullptr));
  std::unique_ptr<Tensor> y(Tensor::create({1, 4, 1, 1}, kInt8, nullptr));
  TensorUtils::describe(y.get())->quantAttr =
      std::make_shared<QuantAttribute>();
  for (int i = 0; i < 4; ++i)
    y->host<int8_t>()[i] = 99;
  const auto op = IdentityInt8Convolution(4);
  std::unique_ptr<Execution> e(
      wb.backend->onCreate({q.get(), f.get()}, {y.get()}, rootOp(op)));
  ASSERT_TRUE(e);
  // Resizing succeeds because it needs just a buffer for the copy; the missing attribute matters
  // first when onExecute casts.
  ASSERT_EQ(Success, e->onResize({q.get(), f.get()}, {y.get()}));
  // The cast reports its reason on stdout, and the comparison below is exact, so the capture must
  // enclose the run and nothing else that prints.
  testing::internal::CaptureStdout();
  const ErrorCode code = e->onExecute({q.get(), f.get()}, {y.get()});
  EXPECT_EQ("No quant info for Cast", testing::internal::GetCapturedStdout());
  EXPECT_EQ(InvalidValue, code);
  // The convolution never ran: the output keeps what it held.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(99, y->host<int8_t>()[i]);
}

TEST(WrapperTest, RasterReadsFloatCopiesOfItsInt8Origins) {
  WrapBackend wb;
  std::vector<int8_t> bytes = {2, -4, 6, 8};
  std::vector<float> floats = {0.5f, 1.5f, 2.5f, 3.5f};
  std::unique_ptr<Tensor> i8(Tensor::create({4}, kInt8, bytes.data()));
  auto attr = std::make_shared<QuantAttribute>();
  attr->scale = 0.25f;
  TensorUtils::describe(i8.get())->quantAttr = attr;
  std::unique_ptr<Tensor> f32(Tensor::create({4}, kFloat32, floats.data()));
  // This tensor gets no data of its own. It is marked virtual and its contents are described by
  // two regions, each naming an origin tensor to read from.
  std::unique_ptr<Tensor> in(Tensor::create({8}, kFloat32));
  TensorDescription* des = TensorUtils::describe(in.get());
  des->memoryType = TensorDescription::MEMORY_VIRTUAL;
  des->regions.resize(2);
  des->regions[0].origin = i8.get();
  des->regions[0].size[2] = 4;
  des->regions[1].origin = f32.get();
  des->regions[1].size[2] = 4;
  // Places the second region behind the first: elements 0 to 3 come from the int8 origin and 4 to
  // 7 from the float one.
  des->regions[1].dst.offset = 4;
  // One element more than the tensor covers; the trailing -9 must survive, which catches a write
  // past the end.
  std::vector<float> out(8 + 1, -9.0f);
  std::unique_ptr<Tensor> y(Tensor::create({8}, kFloat32, out.data()));
  const auto op = packOp(OpType::Raster);
  std::unique_ptr<Execution> e(
      wb.backend->onCreate({in.get()}, {y.get()}, rootOp(op)));
  auto* wrapper = dynamic_cast<TypeConvertExecution*>(e.get());
  ASSERT_TRUE(wrapper);
  ASSERT_EQ(Success, e->onResize({in.get()}, {y.get()}));
  // The raster has one input, yet two tensors are listed, since the wrapper looks through the
  // virtual input to the origins of its regions. The int8 origin is replaced by a float copy,
  // while the one already in float is passed on as it is.
  ASSERT_EQ(2u, wrapper->wrappedInputs().size());
  EXPECT_NE(i8.get(), wrapper->wrappedInputs()[0]);
  EXPECT_EQ(f32.get(), wrapper->wrappedInputs()[1]);
  ASSERT_EQ(Success, e->onExecute({in.get()}, {y.get()}));
  // The int8 bytes come out multiplied by their scale of 0.25: 2, -4, 6, 8 become 0.5, -1, 1.5, 2.
  EXPECT_EQ(
      (std::vector<float>{0.5f, -1, 1.5f, 2, 0.5f, 1.5f, 2.5f, 3.5f, -9.0f}),
      out);
}

TEST(WrapperTest, ValueCheckOnFlagsOne) {
  const float inf = std::numeric_limits<float>::infinity();
  auto unaryAbs = [] {
    UnaryOpParamsT p;
    p.opType = 0;
    return packOp(OpType::UnaryOp,
                  testkit::makeParam(OpParameter::UnaryOpParams, p));
  };
  auto divide = [] {
    BinaryOpParamsT p;
    p.opType = 7;
    return packOp(OpType::BinaryOp,
                  testkit::makeParam(OpParameter::BinaryOpParams, p));
  };
  // The value 4 is a set flag that must not switch the check on, which tells a test of the right
  // bit from a test for non-zero.
  for (uint64_t flags : {0u, 1u, 4u}) {
    SCOPED_TRACE(flags);
    WrapBackend wb(flags);
    std::vector<float> a = {1, -2, std::nanf(""), 4};
    std::vector<float> b = {1, 1, 1, 0};
    // The 7s mark an output nobody has written yet.
    std::vector<float> out(4, 7.0f);
    std::unique_ptr<Tensor> ta(Tensor::create({4}, kFloat32, a.data()));
    std::unique_ptr<Tensor> tb(Tensor::create({4}, kFloat32, b.data()));
    std::unique_ptr<Tensor> ty(Tensor::create({4}, kFloat32, out.data()));
    const auto absOp = unaryAbs();
    std::unique_ptr<Execution> e(
        wb.backend->onCreate({ta.get()}, {ty.get()}, rootOp(absOp)));
    ASSERT_TRUE(e);
    EXPECT_EQ(flags == 1,
              dynamic_cast<ValueCheckExecution*>(e.get()) != nullptr);
    // A NaN input: 5 without running the op.
    ASSERT_EQ(Success, e->onResize({ta.get()}, {ty.get()}));
    EXPECT_EQ(flags == 1 ? InvalidValue : Success,
              e->onExecute({ta.get()}, {ty.get()}));
    // With the check on, the NaN stops the run before abs and the 7 stays; otherwise abs(-2) = 2
    // is written although another element is NaN.
    EXPECT_EQ(flags == 1 ? 7.0f : 2.0f, out[1]);
    // An infinite output: 5 after running it.
    a[2] = 3.0f;
    // With the NaN replaced, both inputs are finite, so the input check passes and the infinity
    // from 4 / 0 in the last element is left for the output check to find.
    const auto divOp = divide();
    e.reset(
        wb.backend->onCreate({ta.get(), tb.get()}, {ty.get()}, rootOp(divOp)));
    ASSERT_TRUE(e);
    ASSERT_EQ(Success, e->onResize({ta.get(), tb.get()}, {ty.get()}));
    EXPECT_EQ(flags == 1 ? InvalidValue : Success,
              e->onExecute({ta.get(), tb.get()}, {ty.get()}));
    // Holds for all three flag values: the output check reports the infinity after the division
    // has written it and does not clear the buffer.
    EXPECT_EQ(inf, out[3]);
  }
}

// Packed tensors: the lanes past the last channel are padding, not values
// (an elementwise 1/x leaves them infinite), so only real channels count.
TEST(WrapperTest, ValueCheckReadsOnlyTheChannelsOfPackedTensors) {
  const float inf = std::numeric_limits<float>::infinity();
  UnaryOpParamsT p;
  p.opType = 0;
  const auto absOp = packOp(OpType::UnaryOp,
                            testkit::makeParam(OpParameter::UnaryOpParams, p));
  WrapBackend wb(1);
  for (int channels : {3, 5}) {
    // 3 channels leave one spare lane in a single block; 5 fill one block and leave three spare
    // lanes in the second.
    SCOPED_TRACE(channels);
    // Two images: channel blocks outermost, then the batch.
    const int blocks = (channels + 3) / 4, plane = 2 * 2;
    std::unique_ptr<Tensor> x(Tensor::create({2, channels, 2, 2}, kFloat32,
                                             nullptr, Tensor::CAFFE_C4));
    std::unique_ptr<Tensor> y(Tensor::create({2, channels, 2, 2}, kFloat32,
                                             nullptr, Tensor::CAFFE_C4));
    // size() is in bytes, hence the division by 4. The expected count includes padding: 1 * 2 * 4
    // * 4 = 32 floats for 3 channels and 64 for 5.
    ASSERT_EQ(blocks * 2 * plane * 4, x->size() / 4);
    float* v = x->host<float>();
    // Index of channel c in image b at pixel e. For 5 channels, (1, 4, 3) gives ((1 * 2 + 1) * 4 +
    // 3) * 4 + 0 = 60, the first lane of the last group of four.
    auto at = [&](int b, int c, int e) {
      return v + ((c / 4 * 2 + b) * plane + e) * 4 + c % 4;
    };
    // Everything is made infinite first and the real channels are overwritten next, so what
    // remains infinite is exactly the padding.
    for (int i = 0; i < x->size() / 4; ++i)
      v[i] = -inf;
    for (int b = 0; b < 2; ++b) {
      for (int c = 0; c < channels; ++c) {
        for (int e = 0; e < plane; ++e)
          *at(b, c, e) = -1.5f;
      }
    }
    std::unique_ptr<Execution> e(
        wb.backend->onCreate({x.get()}, {y.get()}, rootOp(absOp)));
    ASSERT_TRUE(dynamic_cast<ValueCheckExecution*>(e.get()));
    ASSERT_EQ(Success, e->onResize({x.get()}, {y.get()}));
    EXPECT_EQ(Success, e->onExecute({x.get()}, {y.get()}));
    // The last real channel of the second image is a value.
    *at(1, channels - 1, plane - 1) = inf;
    // The same execution now has to fail without another resize. The infinity sits at float 30 for
    // 3 channels and 60 for 5, right before padding lanes, so a check that stops one channel or
    // one image early would miss it.
    EXPECT_EQ(InvalidValue, e->onExecute({x.get()}, {y.get()}));
  }
}

}  // namespace test_wrappers
}  // namespace Ulmo
