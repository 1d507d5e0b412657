/*
 * Checks shape inference through its static entry points and through a registry: which types hold
 * a computer, what happens without one, how extents are derived, and which text a refusal prints.
 * Each test builds an op with packOp, hands raw tensor pointers to the call and keeps the owning
 * pointers alive meanwhile. Two tests run tables of cases in which an empty expected shape stands
 * for failure, and the captured stdout must match exactly. The last test compares random
 * broadcasts with numpy instead of hand-written results. Most tests read the process-wide
 * registry, so the fixture registers the engine before each body runs.
 */
#include "ulmo/shape/size_computer.h"

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/core/backend.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace {

using testkit::packOp;
using testkit::rootOp;
using TensorPtr = std::unique_ptr<Tensor>;

// The caller owns the result and must keep it until the call under test returns, because the rules
// receive bare pointers from get().
TensorPtr ScTensor(const std::vector<int>& shape,
                   ElementType type = kFloat32,
                   int dimType = Tensor::CAFFE) {
  return TensorPtr(Tensor::create(shape, type, dimType));
}

// An int32 content input holding `values`, laid out as `layout`.
TensorPtr ScContent(const std::vector<int>& values,
                    DataFormat layout = DataFormat::NCHW) {
  // The extent is the number of values, so seven values make a 1-D tensor of length 7, which a
  // reshape reads as a request for seven dimensions.
  TensorPtr t(
      Tensor::create({static_cast<int>(values.size())}, kInt32, nullptr));
  for (size_t i = 0; i < values.size(); ++i)
    t->host<int32_t>()[i] = values[i];
  // The layout changes how the values are read, not how they are stored: the reshape rows below
  // expect a 0 to be literal under NHWC and to copy the input's extent under NCHW.
  TensorUtils::describe(t.get())->layout = layout;
  return t;
}

// Runs the body with stdout redirected and returns what it printed. Results leave the body through
// captured references. Calls must not be nested, since gtest allows one stdout capturer at a time.
std::string ScPrinted(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// SizeComputerRegistry::instance() is null before init, so engine registration comes ahead of each
// test body.
class SizeComputerTest : public ::testing::Test {
 protected:
  void SetUp() override { registerEngineOnce(); }
};

TEST_F(SizeComputerTest, RegistrationOrderHoldsTheNinetyEightTypes) {
  const auto& order = sizeComputerRegistrationOrder();
  ASSERT_EQ(98u, order.size());
  std::set<int> types;
  // A repeated type would make insert() refuse the later row's computer, since the first
  // registration wins; each row must therefore name a new type.
  for (const auto& row : order)
    EXPECT_TRUE(types.insert(row.type).second) << row.type;
  // Only the first two rows and the last are pinned by position; the rows between are checked for
  // uniqueness and content, not for their place.
  EXPECT_EQ(static_cast<int>(OpType::Shape), order.front().type);
  EXPECT_EQ(static_cast<int>(OpType::PriorBox), order[1].type);
  EXPECT_EQ(static_cast<int>(OpType::DeconvolutionDepthwise),
            order.back().type);
  // The registry holds exactly the rows built so far, with their content
  // inputs.
  SizeComputerRegistry* registry = SizeComputerRegistry::instance();
  ASSERT_NE(nullptr, registry);
  std::set<int> built;
  for (const auto& row : order) {
    // A row with a null factory reserves its position but has no computer, so it stays out of the
    // built set.
    if (!row.create)
      continue;
    built.insert(row.type);
    const SizeComputer* c = registry->find(row.type);
    ASSERT_NE(nullptr, c) << row.type;
    // The list is compared on the stored object, not just in the table, so a computer that entered
    // without its row's content inputs is caught.
    EXPECT_EQ(row.contentInputs, c->contentInputs) << row.type;
  }
  const std::vector<int32_t> held = registry->types();
  // Set equality works both ways: a built row absent from the registry fails, and so does a
  // registered type that has no built row.
  EXPECT_EQ(built, std::set<int>(held.begin(), held.end()));
}

// Uses a registry of its own, so type 7 is never added to the process-wide one.
TEST_F(SizeComputerTest, FirstRegistrationWins) {
  SizeComputerRegistry registry;
  // A minimal concrete computer. The test compares object addresses and never runs the rule; the
  // extent merely tells the two instances apart.
  class Fixed : public SizeComputer {
   public:
    explicit Fixed(int e) : e_(e) {}
    bool onComputeSize(const Op*,
                       const std::vector<Tensor*>&,
                       const std::vector<Tensor*>& outputs) const override {
      outputs[0]->setDimensions(1);
      outputs[0]->setLength(0, e_);
      return true;
    }
    int e_;
  };
  EXPECT_TRUE(registry.insert(std::make_unique<Fixed>(1), 7));
  const SizeComputer* first = registry.find(7);
  // The refused object is destroyed along with its unique_ptr, which is why the test keeps a
  // pointer to the first one only.
  EXPECT_FALSE(registry.insert(std::make_unique<Fixed>(2), 7));
  EXPECT_EQ(first, registry.find(7));
}

TEST_F(SizeComputerTest, FallbackCopiesOrFails) {
  // Type, layout and rank all differ from those of the output, so each copied property shows up as
  // a change.
  auto in = ScTensor({2, 3, 4}, kInt32, Tensor::TENSORFLOW);
  auto out = ScTensor({1});
  // An op type without a computer (ReLU): one output copies shape, type
  // and layout.
  auto relu = packOp(OpType::ReLU, {}, "r");
  ASSERT_TRUE(
      SizeComputer::computeOutputSize(rootOp(relu), {in.get()}, {out.get()}));
  EXPECT_EQ(in->shape(), out->shape());
  EXPECT_EQ(kInt32, out->getType());
  EXPECT_EQ(DataFormat::NHWC, TensorUtils::describe(out.get())->layout);

  auto out2 = ScTensor({1});
  // Starts as true so that the false seen afterwards must come from the call.
  bool result = true;
  EXPECT_EQ("Can't compute size for 5, name=r\n", ScPrinted([&] {
              // The copy rule needs exactly one output. A second one leaves nothing to apply, and
              // the message carries the numeric op type and the op's name.
              result = SizeComputer::computeOutputSize(rootOp(relu), {in.get()},
                                                       {out.get(), out2.get()});
            }));
  EXPECT_FALSE(result);

  // While and If, and any extent -1, fail without a message, even for a
  // type that has a computer.
  auto negative = ScTensor({2, -1});
  for (OpType type : {OpType::While, OpType::If}) {
    auto op = packOp(type);
    EXPECT_EQ("", ScPrinted([&] {
                result = SizeComputer::computeOutputSize(rootOp(op), {in.get()},
                                                         {out.get()});
              }));
    EXPECT_FALSE(result);
  }
  auto flatten = packOp(OpType::Flatten, {});
  EXPECT_EQ("", ScPrinted([&] {
              result = SizeComputer::computeOutputSize(
                  rootOp(flatten), {negative.get()}, {out.get()});
            }));
  EXPECT_FALSE(result);
}

TEST_F(SizeComputerTest, BroadcastsOrReportsTheConflict) {
  // Since an empty expected shape means failure, a scalar result cannot be written as a row here;
  // the numpy test covers that with an explicit rank.
  struct Case {
    std::vector<std::vector<int>> inputs;
    std::vector<int> expected;  // empty: fails
    const char* message;
  };
  // Shapes align at their last dimension. For {2,1,3} with {4,1}: 3 against 1 gives 3, 1 against 4
  // gives 4, and 2 has no partner, hence {2,4,3}. An extent 0 against 1 gives 0, so the result is
  // not simply the larger extent. In the messages dim1 is the second input's extent and dim2 the
  // first's. The last row reaches the limit of six dimensions.
  const Case kCases[] = {
      {{{2, 1, 3}, {4, 1}}, {2, 4, 3}, ""},
      {{{2, 3}, {4}}, {}, "Broad cast error, dim1 = 4, dim2 = 3\n"},
      {{{}, {5}}, {5}, ""},
      {{{0}, {1}}, {0}, ""},
      {{{2, 3}, {3}}, {2, 3}, ""},
      {{{2, 1}, {1, 4}}, {2, 4}, ""},
      {{{2, 3}, {4, 3}}, {}, "Broad cast error, dim1 = 4, dim2 = 2\n"},
      {{{1, 1, 1, 1, 1, 6}, {6, 1}}, {1, 1, 1, 1, 6, 6}, ""},
  };
  for (const Case& c : kCases) {
    // Growing this vector moves the unique_ptrs but not the tensors, so the raw pointers already
    // collected stay valid.
    std::vector<TensorPtr> owned;
    std::vector<Tensor*> inputs;
    for (const auto& shape : c.inputs) {
      owned.push_back(ScTensor(shape));
      inputs.push_back(owned.back().get());
    }
    // No row expects {9}, so an output that was never written cannot pass for a result.
    auto out = ScTensor({9});
    bool ok = false;
    const std::string printed = ScPrinted([&] {
      // A null op is enough here: the broadcast is worked out from the input shapes alone.
      ok = SizeComputer::computeBroadcastSize(nullptr, inputs, {out.get()});
    });
    EXPECT_EQ(c.message, printed);
    EXPECT_EQ(!c.expected.empty(), ok);
    if (ok) {
      EXPECT_EQ(c.expected, out->shape());
    }
  }
}

TEST_F(SizeComputerTest, NoRuleWritesASeventhDimension) {
  Tensor t(4);
  std::string printed = ScPrinted([&] { EXPECT_FALSE(t.setDimensions(7)); });
  EXPECT_EQ("Tensor dimensions 7 exceed the limit of 6\n", printed);
  // A refused setDimensions must leave the old rank of 4 in place.
  EXPECT_EQ(4, t.dimensions());

  auto six = ScTensor({1, 2, 1, 2, 1, 2});
  auto out = ScTensor({1});
  SqueezeParamsT axes;
  // One new axis on a six-dimensional input asks for 6 + 1 = 7 dimensions.
  axes.squeezeDims = {0};
  auto unsqueeze =
      packOp(OpType::Unsqueeze,
             testkit::makeParam(OpParameter::SqueezeParams, std::move(axes)));
  bool ok = true;
  printed = ScPrinted([&] {
    ok = SizeComputer::computeOutputSize(rootOp(unsqueeze), {six.get()},
                                         {out.get()});
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ("Unsqueeze error: 7 dimensions exceed 6\n", printed);

  // Seven ones multiply to 1, the element count of the input, so the element counts agree and only
  // the number of dimensions can be the reason for refusal.
  auto seven = ScContent({1, 1, 1, 1, 1, 1, 1});
  auto one = ScTensor({1});
  // Without parameters the target shape has to come from input 1.
  auto reshape = packOp(OpType::Reshape);
  printed = ScPrinted([&] {
    ok = SizeComputer::computeOutputSize(rootOp(reshape),
                                         {one.get(), seven.get()}, {out.get()});
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ("Shape content error: 7 values, at most 6\n", printed);
}

TEST_F(SizeComputerTest, ContentNeedsAndFlops) {
  auto squeeze = packOp(OpType::Squeeze);
  // Squeeze can read its axes from input 1. With one input that index does not exist and must not
  // be reported.
  EXPECT_TRUE(SizeComputer::needInputContent(rootOp(squeeze), 1).empty());
  EXPECT_EQ(std::vector<int>{1},
            SizeComputer::needInputContent(rootOp(squeeze), 2));
  auto random = packOp(OpType::RandomUniform);
  EXPECT_EQ(std::vector<int>{0},
            SizeComputer::needInputContent(rootOp(random), 1));
  auto transpose = packOp(OpType::Transpose);
  EXPECT_EQ(std::vector<int>{1},
            SizeComputer::needInputContent(rootOp(transpose), 2));
  Convolution2DT conv;
  // common is an owning pointer that starts out null, so it is allocated before its flag is set.
  conv.common = std::make_unique<ConvolutionParamsT>();
  conv.common->shapeFromInput = true;
  auto deconv =
      packOp(OpType::Deconvolution,
             testkit::makeParam(OpParameter::Convolution2D, std::move(conv)));
  EXPECT_EQ(std::vector<int>{2},
            SizeComputer::needInputContent(rootOp(deconv), 3));
  // A null op yields an empty list rather than being dereferenced.
  EXPECT_TRUE(SizeComputer::needInputContent(nullptr, 3).empty());

  EXPECT_FALSE(
      SizeComputer::inputContentRequired(static_cast<int>(OpType::Shape), 0));
  // Reshape's input 1 fixes the output's extents, while the output's values come from input 0;
  // hence false for index 1 and true for index 0.
  EXPECT_FALSE(
      SizeComputer::inputContentRequired(static_cast<int>(OpType::Reshape), 1));
  EXPECT_TRUE(
      SizeComputer::inputContentRequired(static_cast<int>(OpType::Reshape), 0));
  EXPECT_TRUE(SizeComputer::inputContentRequired(
      static_cast<int>(OpType::BinaryOp), 1));

  // No computer: all outputs count, not only the first.
  auto a = ScTensor({1024, 1024});
  // 1024 * 1024 elements are 2^20, or 1.0, and 512 * 1024 are 0.5. The loop sum gives 1.5, while a
  // computer's default counts output 0 alone and gives 1.0.
  auto b = ScTensor({512, 1024});
  auto relu = packOp(OpType::ReLU);
  EXPECT_FLOAT_EQ(
      1.5f, SizeComputer::computeFlops(rootOp(relu), {}, {a.get(), b.get()}));
  // A computer's default: output 0 only.
  auto flatten = packOp(OpType::Flatten);
  EXPECT_FLOAT_EQ(1.0f, SizeComputer::computeFlops(rootOp(flatten), {},
                                                   {a.get(), b.get()}));
}

// One op with one data input, an optional content input and one output. param is a plain function
// pointer, so the lambdas in the rows cannot capture anything; each call builds a fresh parameter.
struct ShapeCase {
  const char* name;
  OpType type;
  OpParameterUnion (*param)();
  std::vector<int> input;
  DataFormat inputLayout;
  std::vector<int> content;  // input 1's values; none when empty
  DataFormat contentLayout;
  std::vector<int> expected;  // empty: fails
  const char* message;
};

// An empty union: the op carries no parameter table at all, which is different from a table with
// an empty list.
OpParameterUnion NoParam() {
  return {};
}
// Empty dims still produce a table. The target then comes from input 1, but the table's dimType
// takes part in how that target is read.
OpParameterUnion ReshapeDims(std::vector<int> dims, int8_t dimType = 0) {
  ReshapeParamsT t;
  t.dims = std::move(dims);
  t.dimType = dimType;
  return testkit::makeParam(OpParameter::ReshapeParams, std::move(t));
}
// Serves Squeeze and Unsqueeze alike, as both take SqueezeParams. Axes index the input for Squeeze
// and the output for Unsqueeze.
OpParameterUnion Squeeze(std::vector<int> axes) {
  SqueezeParamsT t;
  t.squeezeDims = std::move(axes);
  return testkit::makeParam(OpParameter::SqueezeParams, std::move(t));
}
OpParameterUnion ExpandAxis(int axis) {
  ExpandDimsParamsT t;
  t.axis = axis;
  return testkit::makeParam(OpParameter::ExpandDimsParams, std::move(t));
}
OpParameterUnion FlattenAxis(int axis) {
  FlattenParamsT t;
  t.axis = axis;
  return testkit::makeParam(OpParameter::FlattenParams, std::move(t));
}
OpParameterUnion PermuteDims(std::vector<int> dims) {
  PermuteParamsT t;
  t.dims = std::move(dims);
  return testkit::makeParam(OpParameter::PermuteParams, std::move(t));
}
OpParameterUnion ToLayout(DataFormat f) {
  ConvertTensorParamsT t;
  t.dest = static_cast<int8_t>(f);
  return testkit::makeParam(OpParameter::ConvertTensorParams, std::move(t));
}
// Serves both SpaceToDepth and DepthToSpace, which share one parameter type.
OpParameterUnion Block(int b) {
  DepthSpaceParamsT t;
  t.blockSize = b;
  return testkit::makeParam(OpParameter::DepthSpaceParams, std::move(t));
}

// Some results depend on layout or parameters more than on extents. An NC4HW4 input with target
// {1,4,4,2} and no table yields {1,2,4,4}, the channel moved to second place; with a table of
// dimType 0 the target is kept as written. Flatten on {2,3,4,5} at -2 splits at 4 - 2 = 2 into 2 *
// 3 = 6 and 4 * 5 = 20. ExpandDims acts on 0 and -1, and at -2 the shape passes through unchanged.
TEST_F(SizeComputerTest, ReshapeAndLayoutRules) {
  using F = DataFormat;
  // Block size 2 trades 2 * 2 = 4 channels for one spatial cell: {1,4,4,3} in NHWC becomes
  // {1,2,2,12}, and {1,12,2,2} in NCHW becomes {1,3,4,4}. With {0,6} as content on a {2,3} input,
  // NCHW copies the 2 and gets 2 * 6 = 12 elements against 6, which fails.
  const ShapeCase kCases[] = {
      {"reshape -1,4",
       OpType::Reshape,
       [] {
         // The -1 takes what is left of the 24 elements: 24 / 4 = 6.
         return ReshapeDims({-1, 4});
       },
       {2, 3, 4},
       F::NCHW,
       {},
       F::NCHW,
       {6, 4},
       ""},
      {"reshape 0,-1",
       OpType::Reshape,
       [] {
         // The 0 copies the input's extent at the same index, 2, and the -1 then takes 24 / 2 =
         // 12.
         return ReshapeDims({0, -1});
       },
       {2, 3, 4},
       F::NCHW,
       {},
       F::NCHW,
       {2, 12},
       ""},
      {"reshape 5,-1",
       OpType::Reshape,
       [] {
         // 24 / 5 truncates to 4, and 5 * 4 = 20 no longer matches 24; the message shows both
         // counts.
         return ReshapeDims({5, -1});
       },
       {2, 3, 4},
       F::NCHW,
       {},
       F::NCHW,
       {},
       "Reshape error: 24 -> 20\n"},
      {"reshape NHWC 0 literal",
       OpType::Reshape,
       NoParam,
       {2, 3},
       F::NCHW,
       {0, 6},
       F::NHWC,
       {0, 6},
       ""},
      {"reshape NCHW 0 copies",
       OpType::Reshape,
       NoParam,
       {2, 3},
       F::NCHW,
       {0, 6},
       F::NCHW,
       {},
       "Reshape error: 6 -> 12\n"},
      {"reshape NC4HW4 channel-last",
       OpType::Reshape,
       NoParam,
       {1, 8, 2, 2},
       F::NC4HW4,
       {1, 4, 4, 2},
       F::NCHW,
       {1, 2, 4, 4},
       ""},
      {"reshape NC4HW4 NCHW table",
       OpType::Reshape,
       [] { return ReshapeDims({}, 0); },
       {1, 8, 2, 2},
       F::NC4HW4,
       {1, 4, 4, 2},
       F::NCHW,
       {1, 4, 4, 2},
       ""},
      {"reshape 0 past rank",
       OpType::Reshape,
       [] {
         // Entry 1 would copy input dimension 1, but the input has only dimension 0, so there is
         // no extent to take.
         return ReshapeDims({6, 0});
       },
       {6},
       F::NCHW,
       {},
       F::NCHW,
       {},
       "Reshape error: entry 1 copies a dimension the input lacks\n"},
      {"squeeze all ones",
       OpType::Squeeze,
       NoParam,
       {1, 3, 1, 2},
       F::NCHW,
       {},
       F::NCHW,
       {3, 2},
       ""},
      {"squeeze -2",
       OpType::Squeeze,
       [] { return Squeeze({-2}); },
       {1, 3, 1, 2},
       F::NCHW,
       {},
       F::NCHW,
       {1, 3, 2},
       ""},
      {"squeeze axis input",
       OpType::Squeeze,
       NoParam,
       {1, 3, 1, 2},
       F::NCHW,
       {0},
       F::NCHW,
       {3, 1, 2},
       ""},
      {"squeeze out of range",
       OpType::Squeeze,
       [] { return Squeeze({4}); },
       {1, 3, 1, 2},
       F::NCHW,
       {},
       F::NCHW,
       {},
       "Squeeze error: axis 4 of 4 dimensions\n"},
      {"unsqueeze 0,-1",
       OpType::Unsqueeze,
       [] {
         // Axes refer to the output, which has 2 + 2 = 4 dimensions, so -1 means 3. The input's 3
         // and 2 fill the free places 1 and 2 in order.
         return Squeeze({0, -1});
       },
       {3, 2},
       F::NCHW,
       {},
       F::NCHW,
       {1, 3, 2, 1},
       ""},
      {"unsqueeze duplicate",
       OpType::Unsqueeze,
       [] {
         // Both entries count towards the output rank of 4, but they name the same place, so the
         // second is refused.
         return Squeeze({0, 0});
       },
       {3, 2},
       F::NCHW,
       {},
       F::NCHW,
       {},
       "Unsqueeze error: axis 0 of 4 dimensions\n"},
      {"expand -1",
       OpType::ExpandDims,
       [] { return ExpandAxis(-1); },
       {3, 4},
       F::NCHW,
       {},
       F::NCHW,
       {3, 4, 1},
       ""},
      {"expand 0",
       OpType::ExpandDims,
       [] { return ExpandAxis(0); },
       {3, 4},
       F::NCHW,
       {},
       F::NCHW,
       {1, 3, 4},
       ""},
      {"expand -2",
       OpType::ExpandDims,
       [] { return ExpandAxis(-2); },
       {3, 4},
       F::NCHW,
       {},
       F::NCHW,
       {3, 4},
       ""},
      {"flatten -2",
       OpType::Flatten,
       [] { return FlattenAxis(-2); },
       {2, 3, 4, 5},
       F::NCHW,
       {},
       F::NCHW,
       {6, 20},
       ""},
      {"flatten default",
       OpType::Flatten,
       [] { return FlattenAxis(0); },
       {2, 3, 4, 5},
       F::NCHW,
       {},
       F::NCHW,
       {1, 120},
       ""},
      {"flatten no table",
       OpType::Flatten,
       NoParam,
       {2, 3},
       F::NCHW,
       {},
       F::NCHW,
       {},
       ""},
      {"transpose",
       OpType::Transpose,
       NoParam,
       {1, 3, 4, 5},
       F::NCHW,
       {0, 2, 3, 1},
       F::NCHW,
       {1, 4, 5, 3},
       ""},
      {"transpose repeated",
       OpType::Transpose,
       NoParam,
       {1, 3, 4, 5},
       F::NCHW,
       {0, 2, 2, 1},
       F::NCHW,
       {},
       "Transpose error: not a permutation of 4 dimensions\n"},
      {"transpose out of range",
       OpType::Transpose,
       NoParam,
       {3, 4},
       F::NCHW,
       {0, 9},
       F::NCHW,
       {},
       "Transpose error: not a permutation of 2 dimensions\n"},
      {"permute",
       OpType::Permute,
       [] {
         // Output dimension i takes input dimension dims[i]: input[1] = 4, then input[0] = 3.
         return PermuteDims({1, 0});
       },
       {3, 4},
       F::NCHW,
       {},
       F::NCHW,
       {4, 3},
       ""},
      {"permute short",
       OpType::Permute,
       [] { return PermuteDims({1}); },
       {3, 4},
       F::NCHW,
       {},
       F::NCHW,
       {},
       "Permute error: not a permutation of 2 dimensions\n"},
      {"convert to NHWC",
       OpType::ConvertTensor,
       [] { return ToLayout(DataFormat::NHWC); },
       {1, 3, 8, 8},
       F::NCHW,
       {},
       F::NCHW,
       {1, 8, 8, 3},
       ""},
      {"convert 2-D",
       OpType::ConvertTensor,
       [] { return ToLayout(DataFormat::NHWC); },
       {3, 8},
       F::NCHW,
       {},
       F::NCHW,
       {3, 8},
       ""},
      {"space to depth",
       OpType::SpaceToDepth,
       [] { return Block(2); },
       {1, 4, 4, 3},
       F::NHWC,
       {},
       F::NCHW,
       {1, 2, 2, 12},
       ""},
      {"depth to space",
       OpType::DepthToSpace,
       [] { return Block(2); },
       {1, 12, 2, 2},
       F::NCHW,
       {},
       F::NCHW,
       {1, 3, 4, 4},
       ""},
      {"space to depth block 0",
       OpType::SpaceToDepth,
       [] { return Block(0); },
       {1, 4, 4, 3},
       F::NHWC,
       {},
       F::NCHW,
       {},
       "DepthSpace error: block 0 on 4 dimensions\n"},
  };
  for (const ShapeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto op = packOp(c.type, c.param());
    auto in = ScTensor(c.input);
    // Replaces only the layout tag; the extents stay exactly as the row lists them, so NHWC rows
    // give theirs in channel-last order.
    TensorUtils::describe(in.get())->layout = c.inputLayout;
    std::vector<Tensor*> inputs = {in.get()};
    TensorPtr content;
    // An empty list means no second input at all, which sends the rule to its parameters.
    if (!c.content.empty()) {
      content = ScContent(c.content, c.contentLayout);
      inputs.push_back(content.get());
    }
    auto out = ScTensor({9});
    bool ok = false;
    const std::string printed = ScPrinted([&] {
      ok = SizeComputer::computeOutputSize(rootOp(op), inputs, {out.get()});
    });
    EXPECT_EQ(c.message, printed);
    EXPECT_EQ(!c.expected.empty(), ok);
    if (ok) {
      EXPECT_EQ(c.expected, out->shape());
      // ConvertTensor is left out because changing the layout is its purpose. The other rules must
      // keep input 0's layout, even where the content input has a different one.
      if (c.type != OpType::ConvertTensor) {
        EXPECT_EQ(c.inputLayout, TensorUtils::describe(out.get())->layout);
      }
    }
  }
}

TEST_F(SizeComputerTest, BroadcastMatchesNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  // The fixed seed with plain remainders, rather than library distributions, gives the same pairs
  // with every standard library.
  std::mt19937 rng(77);
  // Compatible shapes: each extent of the shorter input is 1 or the
  // other's; some pairs get a conflicting extent.
  const int kPairs = 200;
  std::vector<int32_t> table;  // per pair: rankA, 6 extents, rankB, 6
  std::vector<std::vector<int>> as, bs;
  for (int p = 0; p < kPairs; ++p) {
    // Ranks run from 0 to 6, so scalars and the largest allowed rank both occur.
    const int ra = rng() % 7, rb = rng() % 7;
    std::vector<int> a(ra), b(rb);
    for (int& e : a)
      e = rng() % 4;
    for (int i = 0; i < rb; ++i) {
      // j is the dimension of a that lines up with b's dimension i from the right. With ranks 2
      // and 3, i = 0 gives j = -1 (no partner) and i = 1 gives j = 0.
      const int j = ra - rb + i;
      const int pick = rng() % 4;
      // Of four picks, 0 gives an extent of 1, 1 and 2 repeat a's extent, and 3 draws a new one,
      // which is the only source of conflicts.
      b[i] = j < 0       ? static_cast<int>(rng() % 4)
             : pick == 0 ? 1
             : pick == 3 ? static_cast<int>(rng() % 4)
                         : a[j];
      // Runs after b[i] is set, so b keeps the old extent while a becomes the side that is
      // stretched.
      if (j >= 0 && rng() % 3 == 0)
        a[j] = 1;
    }
    // Stored only now, because the loop over b may still have changed a.
    as.push_back(a);
    bs.push_back(b);
    table.push_back(ra);
    // Fills up to six columns so that rank B sits in column 7 and its extents start at column 8,
    // as the script expects. The zeros are padding; the script slices by rank and does not read
    // them.
    for (int i = 0; i < 6; ++i)
      table.push_back(i < ra ? a[i] : 0);
    table.push_back(rb);
    for (int i = 0; i < 6; ++i)
      table.push_back(i < rb ? b[i] : 0);
  }
  test::PyOracle py;
  ASSERT_TRUE(py.Put("t", test::NpyArray::Of<int32_t>({kPairs, 14}, table)));
  std::string error;
  // Each result row is a rank followed by up to six extents. Rows start at -1, which remains as
  // the mark of a conflict, while a scalar result writes rank 0, so the two stay distinct.
  ASSERT_TRUE(py.Run(R"(
import numpy as np
t = np.load('t.npy')
out = np.full((t.shape[0], 7), -1, dtype=np.int32)
for i, r in enumerate(t):
    a = tuple(int(x) for x in r[1:1 + r[0]])
    b = tuple(int(x) for x in r[8:8 + r[7]])
    try:
        s = np.broadcast_shapes(a, b)
        out[i, 0] = len(s)
        out[i, 1:1 + len(s)] = s
    except ValueError:
        pass
np.save('out.npy', out)
)",
                     &error))
      << error;
  const std::vector<int32_t> expected = py.Get("out").As<int32_t>();
  // Checked before the loop below points into the array at steps of seven.
  ASSERT_EQ(static_cast<size_t>(kPairs * 7), expected.size());
  int conflicts = 0;
  for (int p = 0; p < kPairs; ++p) {
    auto a = ScTensor(as[p]);
    auto b = ScTensor(bs[p]);
    auto out = ScTensor({9});
    bool ok = false;
    // Conflicts print a message; it is captured only to keep it out of the test log.
    ScPrinted([&] {
      ok = SizeComputer::computeBroadcastSize(nullptr, {a.get(), b.get()},
                                              {out.get()});
    });
    const int32_t* row = &expected[p * 7];
    ASSERT_EQ(row[0] >= 0, ok) << "pair " << p;
    if (!ok) {
      ++conflicts;
      continue;
    }
    // Takes just the row's first extents, as many as its rank; rank 0 gives an empty vector,
    // matching a scalar's shape.
    EXPECT_EQ(std::vector<int>(row + 1, row + 1 + row[0]), out->shape())
        << "pair " << p;
  }
  // Both outcomes must occur, or the comparison would have exercised only successes or only
  // refusals.
  EXPECT_GT(conflicts, 0);
  EXPECT_LT(conflicts, kPairs);
}

}  // namespace
}  // namespace Ulmo
