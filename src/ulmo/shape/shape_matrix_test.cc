// The index, reduction and matrix size rules on the cases their operators
// define, and the inputs that name no extent.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/shape/size_computer.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_shape_matrix {

using TensorPtr = std::unique_ptr<Tensor>;

// Creates the tensor first and then writes the layout into its descriptor, so a rule that branches
// on layout sees the requested one. No values are written here, so it suits inputs of which a rule
// reads only the extents, and outputs that are about to be resized.
TensorPtr Shaped(const std::vector<int>& shape,
                 ElementType type = kFloat32,
                 DataFormat layout = DataFormat::NCHW) {
  TensorPtr t(Tensor::create(shape, type));
  TensorUtils::describe(t.get())->layout = layout;
  return t;
}

// Builds a one-dimensional int32 tensor as long as the list, for the inputs whose values a rule
// reads while sizing: the k of TopKV2, axes and segment ids.
TensorPtr Ints(const std::vector<int32_t>& values) {
  TensorPtr t(
      Tensor::create({static_cast<int>(values.size())}, kInt32, nullptr));
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes. The factor 4 is the byte size of an int32.
  if (!values.empty())
    std::memcpy(t->host<int32_t>(), values.data(), values.size() * 4);
  return t;
}

std::vector<int> ShapeOf(const Tensor* t) {
  std::vector<int> s;
  for (int i = 0; i < t->dimensions(); ++i)
    s.push_back(t->length(i));
  return s;
}

// Finds the rule by the operator's type and runs it on the given tensors. A missing rule and a
// refusing rule both give false, so a refusal expected below means something only while the
// registration test passes.
bool SizeRule(const std::vector<uint8_t>& op,
              const std::vector<Tensor*>& inputs,
              const std::vector<Tensor*>& outputs) {
  // Called on each use, so a test that is run alone or in another order still finds a filled
  // registry.
  SizeComputerRegistry::init();
  const Op* root = testkit::rootOp(op);
  const SizeComputer* rule = SizeComputerRegistry::instance()->find(
      static_cast<int32_t>(root->type()));
  return rule && rule->onComputeSize(root, inputs, outputs);
}

// The three values follow the order outMax, topK, axis, the same order as the columns of the case
// table. Fields not set here keep the defaults of the parameter struct.
OpParameterUnion ArgMax(int outMax, int topK, int axis) {
  ArgMaxParamsT p;
  p.outMaxVal = outMax;
  p.topK = topK;
  p.axis = axis;
  return testkit::makeParam(OpParameter::ArgMaxParams, p);
}

// Looks up the rule of each listed type without running it. A failure prints the numeric type,
// because the loop gives no other hint of which entry was missing.
TEST(UlmoMatrixShapeTest, RowsAreFilledAtTheirPositions) {
  SizeComputerRegistry::init();
  for (OpType type :
       {OpType::ArgMax, OpType::ArgMin, OpType::TopKV2, OpType::Unique,
        OpType::Segment, OpType::ReduceJoin, OpType::CosineSimilarity,
        OpType::InnerProduct, OpType::MatMul, OpType::BatchMatMul,
        OpType::Convolution3D}) {
    EXPECT_NE(nullptr, SizeComputerRegistry::instance()->find(
                           static_cast<int32_t>(type)))
        << static_cast<int>(type);
  }
}

TEST(UlmoMatrixShapeTest, ArgMaxByLayoutAndAxis) {
  // One table row: input shape and layout, the three ArgMax parameters, then the expected result.
  // Rows with ok false leave out empty, and neither out nor type is compared for them. In the
  // second row topK 3 with outMax 1 doubles the kept entries, so 8 channels become 6.
  struct Case {
    std::vector<int> in;
    DataFormat layout;
    int outMax, topK, axis;
    bool ok;
    std::vector<int> out;
    ElementType type;
  } kCases[] = {
      {{2, 5, 7}, DataFormat::NCHW, 0, 1, -1, true, {2, 5}, kInt32},
      {{1, 8, 1, 1}, DataFormat::NC4HW4, 1, 3, 0, true, {1, 6, 1, 1}, kFloat32},
      {{1, 3, 4, 5},
       DataFormat::NC4HW4,
       0,
       2,
       10000,
       true,
       {1, 1, 2, 1},
       kFloat32},
      {{1, 3, 4, 5}, DataFormat::NC4HW4, 0, 2, 2, true, {1, 3, 2, 5}, kFloat32},
      // Axes that name no extent fail instead of reading past the shape.
      {{2, 5, 7}, DataFormat::NCHW, 0, 1, 3, false, {}, kInt32},
      {{2, 5, 7}, DataFormat::NCHW, 0, 1, -4, false, {}, kInt32},
      {{1, 3, 4, 5}, DataFormat::NC4HW4, 0, 2, 7, false, {}, kFloat32},
      {{1, 3, 4}, DataFormat::NC4HW4, 0, 2, 0, false, {}, kFloat32},
  };
  for (const Case& k : kCases) {
    // Labels a failure with the row's axis. Axis 0 occurs in two rows, which differ in the
    // expected ok value.
    SCOPED_TRACE(k.axis);
    TensorPtr in = Shaped(k.in, kFloat32, k.layout);
    // Starts as a float tensor of shape {1}, which no passing row expects, so a rule that returned
    // true without writing the shape would be noticed.
    TensorPtr out = Shaped({1});
    const auto op =
        testkit::packOp(OpType::ArgMax, ArgMax(k.outMax, k.topK, k.axis));
    // Stops the test on a mismatch, since the shape and type checks below have meaning only after
    // the expected outcome.
    ASSERT_EQ(k.ok, SizeRule(op, {in.get()}, {out.get()}));
    if (k.ok) {
      EXPECT_EQ(k.out, ShapeOf(out.get()));
      EXPECT_EQ(k.type, out->getType());
    }
  }
}

TEST(UlmoMatrixShapeTest, IndexAndReductionRules) {
  // TopKV2: values of the input's type, int32 indexes.
  {
    // With k = 3 the last extent 10 becomes 3 while the leading 4 stays, so both outputs are {4,
    // 3}.
    TensorPtr in = Shaped({4, 10}), k = Ints({3});
    TensorPtr v = Shaped({1}), i = Shaped({1});
    ASSERT_TRUE(SizeRule(testkit::packOp(OpType::TopKV2), {in.get(), k.get()},
                         {v.get(), i.get()}));
    EXPECT_EQ(std::vector<int>({4, 3}), ShapeOf(v.get()));
    EXPECT_EQ(std::vector<int>({4, 3}), ShapeOf(i.get()));
    EXPECT_EQ(kFloat32, v->getType());
    EXPECT_EQ(kInt32, i->getType());
  }
  // Unique: distinct values, then one index per element; floats fail.
  {
    // The distinct values are 3, 1 and 2, hence length 3 for the first output. The second has one
    // entry for each of the 5 elements.
    TensorPtr in = Ints({3, 1, 3, 2, 1});
    TensorPtr u = Shaped({1}), idx = Shaped({1});
    ASSERT_TRUE(SizeRule(testkit::packOp(OpType::Unique), {in.get()},
                         {u.get(), idx.get()}));
    EXPECT_EQ(std::vector<int>({3}), ShapeOf(u.get()));
    EXPECT_EQ(std::vector<int>({5}), ShapeOf(idx.get()));
    TensorPtr f(Tensor::create({5}, kFloat32, nullptr));
    EXPECT_FALSE(
        SizeRule(testkit::packOp(OpType::Unique), {f.get()}, {u.get()}));
  }
  // Segment: one past the last row's id; no rows, or fewer ids than rows,
  // fail.
  {
    // The last id is 2, so there are 2 + 1 = 3 output rows, each keeping the row width 4.
    TensorPtr data = Shaped({6, 4}), ids = Ints({0, 0, 1, 1, 1, 2});
    TensorPtr out = Shaped({1});
    ASSERT_TRUE(SizeRule(testkit::packOp(OpType::Segment),
                         {data.get(), ids.get()}, {out.get()}));
    EXPECT_EQ(std::vector<int>({3, 4}), ShapeOf(out.get()));
    // Each tensor breaks one condition: the first has no rows although ids are present, the second
    // gives 2 ids for 6 rows.
    TensorPtr empty = Shaped({0, 4}), shortIds = Ints({0, 1});
    EXPECT_FALSE(SizeRule(testkit::packOp(OpType::Segment),
                          {empty.get(), ids.get()}, {out.get()}));
    EXPECT_FALSE(SizeRule(testkit::packOp(OpType::Segment),
                          {data.get(), shortIds.get()}, {out.get()}));
  }
  // ReduceJoin with and without keepDims; CosineSimilarity drops its axis.
  for (bool keep : {false, true}) {
    ReduceJoinParamsT p;
    p.keepDims = keep;
    // Joining {2, 3} along axis 1 leaves {2, 1} when the axis is kept and {2} when it is dropped.
    TensorPtr in = Shaped({2, 3}), axis = Ints({1}), out = Shaped({1});
    ASSERT_TRUE(SizeRule(
        testkit::packOp(OpType::ReduceJoin,
                        testkit::makeParam(OpParameter::ReduceJoinParams, p)),
        {in.get(), axis.get()}, {out.get()}));
    EXPECT_EQ(keep ? std::vector<int>({2, 1}) : std::vector<int>({2}),
              ShapeOf(out.get()));
  }
  {
    TensorPtr a = Shaped({3, 5, 2}), b = Shaped({3, 5, 2}), axis = Ints({1});
    TensorPtr out = Shaped({1});
    ASSERT_TRUE(SizeRule(testkit::packOp(OpType::CosineSimilarity),
                         {a.get(), b.get(), axis.get()}, {out.get()}));
    EXPECT_EQ(std::vector<int>({3, 2}), ShapeOf(out.get()));
  }
}

TEST(UlmoMatrixShapeTest, InnerProductAndConvolution3D) {
  for (int count : {10, 0}) {
    InnerProductParamsT p;
    p.outputCount = count;
    // The batch of 2 stays, the 3 x 4 x 4 values behind it are folded together, and the output
    // count 10 takes the channel place.
    TensorPtr in = Shaped({2, 3, 4, 4}), out = Shaped({1});
    const bool ok = SizeRule(
        testkit::packOp(OpType::InnerProduct,
                        testkit::makeParam(OpParameter::InnerProductParams, p)),
        {in.get()}, {out.get()});
    // An output count of 0 has nothing to produce.
    EXPECT_EQ(count > 0, ok);
    if (ok)
      EXPECT_EQ(std::vector<int>({2, 10, 1, 1}), ShapeOf(out.get()));
  }
  // Serves as a template for both passes below and is itself never handed to an operator.
  Convolution3DT conv;
  conv.common = std::make_unique<Convolution3DParamsT>();
  conv.common->kernels = {3, 3, 3};
  conv.common->strides = {1, 2, 2};
  conv.common->pads = {1, 1, 1};
  conv.common->dilates = {1, 1, 1};
  conv.common->outputCount = 16;
  for (bool zeroStride : {false, true}) {
    Convolution3DT c;
    // Copies the parameters rather than the pointer, so the zero stride of one pass cannot reach
    // the template, and so c can be moved into the operator.
    c.common = std::make_unique<Convolution3DParamsT>(*conv.common);
    if (zeroStride)
      c.common->strides = {1, 0, 2};
    // With kernel 3 and pad 1, depth gives (8 + 2 - 3) / 1 + 1 = 8, and height and width give (16
    // + 2 - 3) / 2 + 1 = 8. The 4 input channels are replaced by the output count 16.
    TensorPtr in = Shaped({1, 4, 8, 16, 16}), out = Shaped({1});
    const bool ok = SizeRule(
        testkit::packOp(
            OpType::Convolution3D,
            testkit::makeParam(OpParameter::Convolution3D, std::move(c))),
        {in.get()}, {out.get()});
    EXPECT_EQ(!zeroStride, ok);
    if (ok)
      EXPECT_EQ(std::vector<int>({1, 16, 8, 8, 8}), ShapeOf(out.get()));
  }
}

}  // namespace test_shape_matrix
}  // namespace Ulmo
