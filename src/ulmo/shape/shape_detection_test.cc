// Shape, Rank, Size and PriorBox through real sessions (size rule and
// constant-writing geometry together), and the size rules of Proposal,
// GridSample and CropAndResize.
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/core/backend.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/shape/size_computer.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_shape_detection {

// Builds a serialised model with a single op, whose inputs are named in0, in1 and so on. The
// output must be called "y", because RunShapesOnly fetches it by that name.
std::vector<uint8_t> OneOp(OpType type,
                           const std::vector<testkit::Operand>& operands,
                           OpParameterUnion param = OpParameterUnion(),
                           int defaultFormat = -1) {
  testkit::ModelBuilder b;
  std::vector<int> inputs;
  for (size_t i = 0; i < operands.size(); ++i) {
    inputs.push_back(b.addInput("in" + std::to_string(i), operands[i].dims,
                                operands[i].dataType, operands[i].dataFormat));
  }
  OpT* op = b.addOp(type, "op", inputs, {b.addTensor("y")}, std::move(param));
  // Format 0 is a real value that one of the cases needs, so -1 rather than 0 stands for "leave
  // the builder's setting".
  if (defaultFormat >= 0)
    op->defaultFormat = static_cast<int8_t>(defaultFormat);
  return b.finish();
}

// Runs a model whose op reads only its inputs' shapes: the inputs get no
// memory of their own (no command reads them), so nothing is copied in.
testkit::Outcome RunShapesOnly(const std::vector<uint8_t>& model) {
  // Each early return hands back what is known so far, and callers assert on the code before they
  // look at shape or bytes.
  testkit::Outcome out;
  std::unique_ptr<Interpreter> net(
      Interpreter::createFromBuffer(model.data(), model.size()));
  if (!net)
    return out;
  Session* session = net->createSession(SessionConfig());
  if (!session)
    return out;
  // The code is stored before the output is fetched, so a failing run reports its own error.
  out.code = net->runSession(session);
  Tensor* y = net->getSessionOutput(session, "y");
  if (out.code != Success || !y)
    return out;
  // The host copy is channel-first, so values can be compared in plain order whatever layout the
  // session used for the output.
  Tensor host(y, Tensor::CAFFE, true);
  if (!y->copyToHostTensor(&host)) {
    // A failed copy must not keep the Success of the run, or the test would go on to compare empty
    // bytes.
    out.code = NotResized;
    return out;
  }
  // Shape and bytes are copied out because the interpreter, which owns the session and its output,
  // is destroyed on return.
  out.shape = y->shape();
  out.bytes.assign(host.buffer(), host.buffer() + host.size());
  return out;
}

// The product starts at 1, so an empty dimension list makes one element. The contents are
// irrelevant, since the ops under test depend on extents alone.
testkit::Operand Zeros(std::vector<int> dims, int dataFormat = -1) {
  size_t n = 1;
  for (int d : dims)
    n *= d;
  return testkit::operand(std::move(dims), std::vector<float>(n, 0.0f),
                          dataFormat);
}

TEST(UlmoShapeOpsTest, ShapeRankSizeWriteConstants) {
  struct Case {
    const char* name;
    OpType type;
    std::vector<int> dims;
    int dataFormat;     // of the input
    int defaultFormat;  // of the op; -1 absent (NHWC)
    std::vector<int> shape;
    std::vector<int32_t> values;
  };
  // The 3-D packed case is filled up to [2,3,4,1] and then reported as N, H, W, C, giving
  // {2,4,1,3}. The last case expects 12 = 1 * 3 * 2 * 2; counting channels padded to a multiple of
  // four would give 16.
  const Case kCases[] = {
      {"Shape of packed [1,3,4,5] into NHWC",
       OpType::Shape,
       {1, 3, 4, 5},
       2,
       -1,
       {4},
       {1, 4, 5, 3}},
      {"Shape of packed [1,3,4,5] into NCHW",
       OpType::Shape,
       {1, 3, 4, 5},
       2,
       0,
       {4},
       {1, 3, 4, 5}},
      {"Shape of a 3-D packed input",
       OpType::Shape,
       {2, 3, 4},
       2,
       -1,
       {4},
       {2, 4, 1, 3}},
      {"Shape of a 3-D NCHW input",
       OpType::Shape,
       {2, 3, 4},
       0,
       -1,
       {3},
       {2, 3, 4}},
      {"Shape of a 2-D input", OpType::Shape, {7, 2}, 0, -1, {2}, {7, 2}},
      {"Rank", OpType::Rank, {2, 3, 4}, 0, -1, {}, {3}},
      {"Size", OpType::Size, {2, 3, 4}, 0, -1, {}, {24}},
      {"Size of a packed input counts its extents",
       OpType::Size,
       {1, 3, 2, 2},
       2,
       -1,
       {},
       {12}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<testkit::Operand> ops = {Zeros(c.dims, c.dataFormat)};
    const auto model = OneOp(c.type, ops, {}, c.defaultFormat);
    const testkit::Outcome y = RunShapesOnly(model);
    ASSERT_EQ(Success, y.code);
    // For Rank and Size the expected shape is an empty list, which tells a scalar from a
    // one-element vector.
    EXPECT_EQ(c.shape, y.shape);
    EXPECT_EQ(c.values, y.as<int32_t>());
  }
}

// The 2x2 feature map over a 300x300 image gives a step of 150, so with offset 0.5 the first
// centre is at 0.5 * 150 = 75 and the next at 225. The expected corners are divided by 300.
TEST(UlmoShapeOpsTest, PriorBoxCentresRatiosClipAndVariances) {
  PriorBoxParamsT p;
  // Two sizes make two boxes at each position. Around centre 75, size 30 spans 60 to 90, while
  // size 200 spans -25 to 175 and so exercises the clipping at 0.
  p.minSizes = {30, 200};
  p.aspectRatios = {1.0000001f};  // within 1e-6 of 1: adds nothing
  p.variances = {0.1f, 0.1f, 0.2f, 0.2f};
  p.centerOffset = 0.5f;
  p.clip = true;
  const std::vector<testkit::Operand> ops = {Zeros({1, 8, 2, 2}, 2),
                                             Zeros({1, 3, 300, 300}, 2)};
  const auto model =
      OneOp(OpType::PriorBox, ops,
            testkit::makeParam(OpParameter::PriorBoxParams, std::move(p)));
  const testkit::Outcome y = RunShapesOnly(model);
  ASSERT_EQ(Success, y.code);
  // 4 positions x 2 boxes x 4 values.
  ASSERT_EQ((std::vector<int>{1, 2, 32, 1}), y.shape);
  const std::vector<float> v = y.as<float>();
  struct Box {
    // Counts boxes with the size varying fastest, then x, then y. Index 2 is therefore the small
    // box at the second x position, and index 7 the large box at (225, 225), spanning 125 to 325
    // before clipping.
    int index;
    float x0, y0, x1, y1;
  };
  const Box kBoxes[] = {
      {0, 60.f / 300, 60.f / 300, 90.f / 300, 90.f / 300},    // centre (75, 75)
      {1, 0, 0, 175.f / 300, 175.f / 300},                    // clipped at 0
      {2, 210.f / 300, 60.f / 300, 240.f / 300, 90.f / 300},  // (225, 75)
      {7, 125.f / 300, 125.f / 300, 1, 1},                    // clipped at 1
  };
  for (const Box& b : kBoxes) {
    SCOPED_TRACE(b.index);
    EXPECT_FLOAT_EQ(b.x0, v[4 * b.index]);
    EXPECT_FLOAT_EQ(b.y0, v[4 * b.index + 1]);
    EXPECT_FLOAT_EQ(b.x1, v[4 * b.index + 2]);
    EXPECT_FLOAT_EQ(b.y1, v[4 * b.index + 3]);
  }
  // The second half of the output starts at value 32 and repeats the four variances for each of
  // the 8 boxes.
  for (int i = 0; i < 32; ++i)
    EXPECT_FLOAT_EQ(i % 4 < 2 ? 0.1f : 0.2f, v[32 + i]) << i;
}

// Calls the rules directly, without a session, so the outputs can be inspected as the rule left
// them. Registration comes first because the rules are looked up in the registry.
TEST(UlmoShapeOpsTest, ProposalGridSampleCropAndResizeRules) {
  registerEngineOnce();
  // Outputs are created as [1], a shape none of the rules should produce here, so a rule that left
  // its output untouched would fail the comparison.
  auto make = [](std::vector<int> dims, ElementType type = kFloat32) {
    std::unique_ptr<Tensor> t(Tensor::create(dims, type, nullptr));
    return t;
  };
  auto rule = [](OpType type) {
    return SizeComputerRegistry::instance()->find(static_cast<int32_t>(type));
  };
  {
    ProposalParamsT p;
    p.afterNmsTopN = 300;
    const auto op = testkit::packOp(
        OpType::Proposal,
        testkit::makeParam(OpParameter::ProposalParams, std::move(p)));
    // A batch of 2 with 300 rows each must give 600. The other extents of the scores should have
    // no influence.
    auto scores = make({2, 18, 4, 4});
    auto rois = make({1}), second = make({1});
    ASSERT_TRUE(rule(OpType::Proposal)
                    ->onComputeSize(testkit::rootOp(op), {scores.get()},
                                    {rois.get(), second.get()}));
    EXPECT_EQ((std::vector<int>{600, 5, 1, 1}), rois->shape());
    EXPECT_EQ(kFloat32, rois->getType());
    EXPECT_EQ((std::vector<int>{600, 1, 1, 1}), second->shape());
  }
  {
    const auto op = testkit::packOp(OpType::GridSample);
    // The grid's height and width differ from each other and from the image's 32, so a swapped or
    // wrongly sourced extent would show.
    auto image = make({1, 3, 32, 32}), grid = make({1, 16, 24, 2});
    auto out = make({1});
    ASSERT_TRUE(rule(OpType::GridSample)
                    ->onComputeSize(testkit::rootOp(op),
                                    {image.get(), grid.get()}, {out.get()}));
    EXPECT_EQ((std::vector<int>{1, 3, 16, 24}), out->shape());
  }
  {
    const auto op = testkit::packOp(OpType::CropAndResize);
    // The extents that could be confused are all different: the result must start with the 7 boxes
    // and not the batch of 2, and end with the 5 from the image's last dimension and not the 11.
    auto image = make({2, 11, 3, 5}), boxes = make({7, 4});
    auto index = make({7}, kInt32), size = make({2}, kInt32);
    // The crop size has to be in memory before the call, since the rule reads these values to form
    // the shape.
    size->host<int32_t>()[0] = 6;
    size->host<int32_t>()[1] = 9;
    auto out = make({1});
    ASSERT_TRUE(
        rule(OpType::CropAndResize)
            ->onComputeSize(testkit::rootOp(op),
                            {image.get(), boxes.get(), index.get(), size.get()},
                            {out.get()}));
    EXPECT_EQ((std::vector<int>{7, 6, 9, 5}), out->shape());
    // The same tensors are used again with only the crop height changed, so the refusal can come
    // from nothing but the negative value.
    size->host<int32_t>()[0] = -1;
    EXPECT_FALSE(
        rule(OpType::CropAndResize)
            ->onComputeSize(testkit::rootOp(op),
                            {image.get(), boxes.get(), index.get(), size.get()},
                            {out.get()}));
  }
}

}  // namespace test_shape_detection
}  // namespace Ulmo
