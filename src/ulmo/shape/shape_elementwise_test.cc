// Shapes of the element-wise, selection, conversion and generator
// operators.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/core/backend.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/shape/size_computer.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_shape_elementwise {

using testkit::packOp;
using testkit::rootOp;
using Owned = std::unique_ptr<Tensor>;

// Builds operators and tensors in memory, runs them through SizeComputer::computeOutputSize or
// computeFlops, and compares the output's shape, type, layout or printed message with what is
// expected. Tensors whose content a computer reads come from Int32Values; for the others only
// shape and type matter. Each test calls registerEngineOnce before its first computation. Owned
// pointers hold the tensors while the computers get raw ones, so the owners must outlive the call.
Owned Shaped(const std::vector<int>& shape, ElementType type = kFloat32) {
  return Owned(Tensor::create(shape, type, Tensor::CAFFE));
}

// Writes the values straight into host memory, so there must be no more of them than the shape has
// elements. An empty shape holds one value.
Owned Int32Values(const std::vector<int>& shape,
                  const std::vector<int32_t>& values) {
  Owned t(Tensor::create(shape, kInt32, nullptr));
  for (size_t i = 0; i < values.size(); ++i)
    t->host<int32_t>()[i] = values[i];
  return t;
}

// Returns what body prints to stdout. The flush moves text still in the C buffer into the capture
// before it is read. Calls must not nest, as gtest allows one stdout capture at a time.
std::string ShapePrinted(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// A braced vector would have to copy its unique_ptr elements, which they do not allow, so each is
// moved in. The fold runs left to right, keeping argument order equal to input order.
template <typename... T>
std::vector<Owned> Vec(T... tensors) {
  std::vector<Owned> v;
  (v.push_back(std::move(tensors)), ...);
  return v;
}

// Indices [4], depth 3, float on and off values.
std::vector<Owned> OneHotInputs() {
  // Only the depth has its content read. Input 2, a float scalar, is what makes the expected
  // output type float32.
  return Vec(Shaped({4}, kInt32), Int32Values({}, {3}), Shaped({}), Shaped({}));
}

std::vector<uint8_t> CastTo(int dataType) {
  CastParamsT p;
  p.dstType = dataType;
  return packOp(OpType::Cast, testkit::makeParam(OpParameter::CastParams, p));
}

// The code goes in unchecked; the tests use 0 for an output of the input's type and 12 and 15 for
// int32.
std::vector<uint8_t> BinaryOpBytes(int kind) {
  BinaryOpParamsT p;
  p.opType = kind;
  return packOp(OpType::BinaryOp,
                testkit::makeParam(OpParameter::BinaryOpParams, p));
}

TEST(ShapeElementwiseTest, BinaryOpTypesAndBroadcast) {
  registerEngineOnce();
  // For a refused case shape and type are fillers: the loop stops at ok and does not compare them.
  struct Case {
    std::vector<int> a, b;
    ElementType ta, tb;
    int kind;
    bool ok;
    std::vector<int> shape;
    ElementType type;
    const char* printed;
  };
  // Same type code as kFloat32 but 16 bits wide, so only the width comparison can refuse it.
  const ElementType kHalf(ElementType::kFloat, 16);
  // [2, 1] and [3] stretch each other's missing or single extents to [2, 3]. [2, 3] and [4] end in
  // 3 and 4, neither of them 1, so the broadcast fails.
  const Case kCases[] = {
      {{2, 1}, {3}, kFloat32, kFloat32, 15, true, {2, 3}, kInt32, ""},
      {{2, 1}, {3}, kFloat32, kFloat32, 0, true, {2, 3}, kFloat32, ""},
      {{3},
       {3},
       kInt32,
       kFloat32,
       0,
       false,
       {},
       kInt32,
       "Error for binary op: input0's type != input1's type\n"},
      // Equal codes, unequal widths: the execution would read input 1 with
      // input 0's width.
      {{3},
       {3},
       kFloat32,
       kHalf,
       0,
       false,
       {},
       kFloat32,
       "Error for binary op: input0's type != input1's type\n"},
      {{2, 3},
       {4},
       kFloat32,
       kFloat32,
       0,
       false,
       {},
       kFloat32,
       "Broad cast error, dim1 = 4, dim2 = 3\n"},
  };
  const auto less = BinaryOpBytes(12);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    Owned a = Shaped(c.a, c.ta), b = Shaped(c.b, c.tb), y = Shaped({1});
    // Input 1 is given NHWC so that the layout check below can tell which input the output took
    // its layout from.
    TensorUtils::describe(b.get())->layout = DataFormat::NHWC;
    const auto op = BinaryOpBytes(c.kind);
    bool ok = false;
    // Every case is captured, so an accepted one must also print nothing. The result leaves
    // through ok because the lambda returns void.
    EXPECT_EQ(c.printed, ShapePrinted([&] {
                ok = SizeComputer::computeOutputSize(
                    rootOp(op), {a.get(), b.get()}, {y.get()});
              }));
    ASSERT_EQ(c.ok, ok);
    if (!ok)
      continue;
    EXPECT_EQ(c.shape, y->shape());
    EXPECT_EQ(c.type, y->getType());
    // Input 0 has as many dimensions or more: its layout.
    EXPECT_EQ(TensorUtils::describe(a.get())->layout,
              TensorUtils::describe(y.get())->layout);
  }
  // Input 1 with more dimensions gives its layout.
  Owned a = Shaped({3}), b = Shaped({2, 3}), y = Shaped({1});
  TensorUtils::describe(b.get())->layout = DataFormat::NHWC;
  ASSERT_TRUE(SizeComputer::computeOutputSize(rootOp(less), {a.get(), b.get()},
                                              {y.get()}));
  EXPECT_EQ(DataFormat::NHWC, TensorUtils::describe(y.get())->layout);
}

TEST(ShapeElementwiseTest, SelectionAndGenerators) {
  registerEngineOnce();
  // Left empty: the presence of this table is what makes Where count positive elements.
  ExtraParamsT extra;
  const auto whereTagged = packOp(
      OpType::Where, testkit::makeParam(OpParameter::ExtraParams, extra));
  const auto wherePlain = packOp(OpType::Where);
  // With present false no table is packed and axis is ignored, so the computer falls back to -1.
  auto oneHot = [](int axis, bool present) {
    if (!present)
      return packOp(OpType::OneHot);
    OneHotParamsT p;
    p.axis = axis;
    return packOp(OpType::OneHot,
                  testkit::makeParam(OpParameter::OneHotParams, p));
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> op;
    // A function, so the tensors are created when their case runs.
    std::function<std::vector<Owned>()> inputs;
    std::vector<int> shape;
    ElementType type;
  };
  const std::vector<int32_t> someGood = {0, 5, -1, 2, 0, 0};
  const Case kCases[] = {
      {"where tagged",
       whereTagged,
       [&] {
         // 5 and 2 are the only positive values, hence two rows; the second 2 is the rank of [2,
         // 3].
         return Vec(Int32Values({2, 3}, someGood));
       },
       {2, 2},
       kInt32},
      {"where untagged",
       wherePlain,
       [&] {
         // Same values without the marker: all six elements get a row.
         return Vec(Int32Values({2, 3}, someGood));
       },
       {6, 2},
       kInt32},
      // No positive element: no rows, not the full count.
      {"where none",
       whereTagged,
       [&] {
         return Vec(Int32Values({2, 3}, {0, 0, -1, 0, 0, 0}));
       },
       {0, 2},
       kInt32},
      {"one-hot absent axis",
       oneHot(0, false),
       [&] { return OneHotInputs(); },
       {4, 3},
       kFloat32},
      {"one-hot axis 0",
       oneHot(0, true),
       [&] { return OneHotInputs(); },
       {3, 4},
       kFloat32},
      {"one-hot axis -1",
       oneHot(-1, true),
       [&] { return OneHotInputs(); },
       {4, 3},
       kFloat32},
      {"fill",
       packOp(OpType::Fill),
       [&] {
         // The content of input 0 becomes the shape, while the 7 affects only the type.
         return Vec(Int32Values({2}, {2, 3}), Int32Values({}, {7}));
       },
       {2, 3},
       kInt32},
      {"linspace",
       packOp(OpType::LinSpace),
       [&] {
         // Only the 5 sets the length, and int32 inputs still give a float32 output.
         return Vec(Int32Values({}, {0}), Int32Values({}, {9}),
                    Int32Values({}, {5}));
       },
       {5},
       kFloat32},
      {"broadcast [3,1] to [2,3,4]",
       packOp(OpType::BroadcastTo),
       [&] {
         return Vec(Shaped({3, 1}), Int32Values({3}, {2, 3, 4}));
       },
       {2, 3, 4},
       kFloat32},
      {"broadcast [3,1] to [1,1]",
       packOp(OpType::BroadcastTo),
       [&] {
         // A 1 in the target does not shrink an extent, so the 3 stays.
         return Vec(Shaped({3, 1}), Int32Values({2}, {1, 1}));
       },
       {3, 1},
       kFloat32},
      {"broadcast [3] to [2,1]",
       packOp(OpType::BroadcastTo),
       [&] {
         // x has no leading dimension, so it counts as 1 and becomes 2; the target's last 1 leaves
         // the 3.
         return Vec(Shaped({3}), Int32Values({2}, {2, 1}));
       },
       {2, 3},
       kFloat32},
      {"select",
       packOp(OpType::Select),
       [&] {
         // Input 0 is int32, so the float32 result shows that the type comes from input 1.
         return Vec(Shaped({1}, kInt32), Shaped({2, 3}), Shaped({3}));
       },
       {2, 3},
       kFloat32},
      {"int8 to float",
       packOp(OpType::Int8ToFloat),
       [&] {
         return Vec(Shaped({2, 5}, kInt8));
       },
       {2, 5},
       kFloat32},
      {"float to int8",
       packOp(OpType::FloatToInt8),
       [&] {
         return Vec(Shaped({2, 5}));
       },
       {2, 5},
       kInt8},
      {"cast to int32",
       CastTo(3),
       [&] {
         return Vec(Shaped({2, 5}));
       },
       {2, 5},
       kInt32},
      {"dequantize",
       packOp(OpType::Dequantize),
       [&] { return Vec(Shaped({4}, kUInt8)); },
       {4},
       kFloat32},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Owned> owned = c.inputs();
    std::vector<Tensor*> inputs;
    for (const Owned& t : owned)
      inputs.push_back(t.get());
    // The output starts as [1], which no case expects, so an untouched shape cannot pass.
    Owned y = Shaped({1});
    ASSERT_TRUE(
        SizeComputer::computeOutputSize(rootOp(c.op), inputs, {y.get()}));
    EXPECT_EQ(c.shape, y->shape());
    EXPECT_EQ(c.type, y->getType());
  }
}

TEST(ShapeElementwiseTest, EltwiseFlopsAndRefusals) {
  registerEngineOnce();
  const auto eltwise = packOp(OpType::Eltwise);
  Owned a = Shaped({1, 8, 16, 16}), b = Shaped({1, 8, 16, 16}),
        c = Shaped({1, 8, 16, 16}), y = Shaped({1});
  ASSERT_TRUE(SizeComputer::computeOutputSize(rootOp(eltwise),
                                              {a.get(), b.get()}, {y.get()}));
  EXPECT_EQ((std::vector<int>{1, 8, 16, 16}), y->shape());
  // Uses the shape the call above gave y: 8 * 16 * 16 = 2048 elements, and 2048 / 2^20 =
  // 0.001953125 for one extra input. A third input doubles it.
  EXPECT_FLOAT_EQ(0.001953125f,
                  SizeComputer::computeFlops(rootOp(eltwise),
                                             {a.get(), b.get()}, {y.get()}));
  EXPECT_FLOAT_EQ(2 * 0.001953125f,
                  SizeComputer::computeFlops(
                      rootOp(eltwise), {a.get(), b.get(), c.get()}, {y.get()}));
  // A negative depth, a Fill shape of 7 dimensions: refused.
  Owned indices = Shaped({4}, kInt32);
  Owned depth = Int32Values({}, {-1});
  Owned on = Shaped({}), off = Shaped({});
  EXPECT_FALSE(SizeComputer::computeOutputSize(
      rootOp(packOp(OpType::OneHot)),
      {indices.get(), depth.get(), on.get(), off.get()}, {y.get()}));
  // All extents are 1, so the rank alone causes the refusal.
  Owned seven = Int32Values({7}, {1, 1, 1, 1, 1, 1, 1});
  Owned value = Int32Values({}, {0});
  EXPECT_EQ("Fill: a shape of 7 dimensions\n", ShapePrinted([&] {
              EXPECT_FALSE(SizeComputer::computeOutputSize(
                  rootOp(packOp(OpType::Fill)), {seven.get(), value.get()},
                  {y.get()}));
            }));
}

}  // namespace test_shape_elementwise
}  // namespace Ulmo
