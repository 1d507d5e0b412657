// Size rules of the pooling, resize and detection ops, and the rows this
// area fills in the registration orders (size rules, CPU creators,
// geometry).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/shape/size_computer.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_shape_pool_resize {

using TensorPtr = std::unique_ptr<Tensor>;

// The data argument is null, yet the Interp case later writes through host<float>(), so the tests
// count on create() giving the tensor its own memory. The layout is set afterwards because
// create() is not given one; cases that need height and width in NHWC positions must pass it.
TensorPtr Make(const std::vector<int>& shape,
               DataFormat layout = DataFormat::NCHW,
               ElementType type = kFloat32) {
  TensorPtr t(Tensor::create(shape, type, nullptr));
  TensorUtils::describe(t.get())->layout = layout;
  return t;
}

// One kernel, stride and pad value serves both x and y, so the 2D cases differ between height and
// width only through the input extents or the pads list. That list stays empty unless a case is
// about it.
OpParameterUnion PoolParam(int kernel,
                           int stride,
                           int padType,
                           int pad = 0,
                           bool ceil = true,
                           std::vector<int> pads = {}) {
  PoolParamsT p;
  p.kernelX = p.kernelY = kernel;
  p.strideX = p.strideY = stride;
  p.padType = static_cast<int8_t>(padType);
  p.padX = p.padY = pad;
  p.ceilMode = ceil;
  p.pads = std::move(pads);
  return testkit::makeParam(OpParameter::PoolParams, std::move(p));
}

// Table-driven check: each row holds a packed op, its inputs and the expected result, and the loop
// at the end runs them all through computeOutputSize. A row pins four things: the return value,
// the exact text printed, and on success the shape and element type of output 0.
TEST(PoolResizeShapeTest, SizeRules) {
  // Registration comes first because the loop below reaches the rules only through
  // SizeComputer::computeOutputSize.
  SizeComputerRegistry::init();
  // A row owns its op bytes and input tensors, so the raw pointers handed to the rule stay valid
  // for the whole iteration. Rows that expect failure leave the shape empty, since it is not
  // compared for them.
  struct Case {
    const char* name;
    OpType type;
    std::vector<uint8_t> op;
    std::vector<TensorPtr> inputs;
    int outputs;
    bool ok;
    std::vector<int> out;
    const char* message;
    // Being last and defaulted, this can be left out by rows expecting float. The two quantized
    // rows set kUInt8 although their inputs and the placeholder output are float, so the rule
    // itself has to write that type.
    ElementType outType = kFloat32;
  };
  auto op = [](OpType type, OpParameterUnion p) {
    return testkit::packOp(type, std::move(p), "op");
  };
  // A braced initializer list would copy its elements, which unique_ptr forbids, so the
  // one-element vector is built by moving the tensor in.
  auto one = [](TensorPtr t) {
    std::vector<TensorPtr> v;
    v.push_back(std::move(t));
    return v;
  };
  Pool3DParamsT p3;
  p3.kernels = p3.strides = {2, 2, 2};
  p3.pads = {0, 0, 0};
  // Copied after kernels, strides and pads are filled in, so the failing 3D case differs from the
  // passing one in its pad mode alone.
  Pool3DParamsT p3bad = p3;
  p3bad.padType = 3;
  QuantizedPoolParamsT qp;
  qp.kernelX = qp.kernelY = qp.strideX = qp.strideY = 2;
  qp.padType = 2;
  InterpParamsT scales;
  scales.widthScale = scales.heightScale = 2.0f;
  // A width with no height to go with it. The matching case expects the scales to decide, so 64
  // must not show up in the result.
  scales.outputWidth = 64;
  PriorBoxParamsT prior;
  // In single precision 2.0000001f rounds to 2.0f, making the second ratio a duplicate that must
  // not add a box. With flip, ratios 2 and 3 also bring 1/2 and 1/3, which together with 1 gives
  // five ratios.
  prior.aspectRatios = {2.0f, 2.0000001f, 3.0f};
  prior.flip = true;
  prior.minSizes = {30};
  prior.maxSizes = {60};
  ResizeParamsT resize;
  resize.xScale = 2.0f;
  resize.yScale = 0.5f;
  // Built ahead of the table because the second input needs its contents written before it is
  // moved into a row.
  std::vector<TensorPtr> interpInputs =
      one(Make({1, 10, 10, 3}, DataFormat::NHWC));
  TensorPtr size = Make({2});
  // The sizes are floats in height, width order: 2 then 3 turns the 10 x 10 image into 2 x 3.
  size->host<float>()[0] = 2.0f;
  size->host<float>()[1] = 3.0f;
  interpInputs.push_back(std::move(size));
  std::vector<Case> cases;
  // (7 - 3) / 2 is exactly 2, so the result is 3 under either rounding mode; the next row repeats
  // it with floor to show that.
  cases.push_back({"7x7, kernel 3, stride 2, ceil",
                   OpType::Pooling,
                   op(OpType::Pooling, PoolParam(3, 2, 0)),
                   one(Make({1, 3, 7, 7})),
                   1,
                   true,
                   {1, 3, 3, 3},
                   ""});
  cases.push_back({"7x7, kernel 3, stride 2, floor",
                   OpType::Pooling,
                   op(OpType::Pooling, PoolParam(3, 2, 0, 0, false)),
                   one(Make({1, 3, 7, 7})),
                   1,
                   true,
                   {1, 3, 3, 3},
                   ""});
  // Here rounding matters: (8 - 3) / 2 = 2.5 goes up to 3, plus 1 gives 4. The floor row below
  // gets 2 + 1 = 3.
  cases.push_back({"8x8 ceil",
                   OpType::Pooling,
                   op(OpType::Pooling, PoolParam(3, 2, 0)),
                   one(Make({1, 3, 8, 8})),
                   1,
                   true,
                   {1, 3, 4, 4},
                   ""});
  // Goes through PoolInt8 instead of Pooling, so this row also covers the pool size rule under a
  // second op type.
  cases.push_back({"8x8 floor",
                   OpType::PoolInt8,
                   op(OpType::PoolInt8, PoolParam(3, 2, 0, 0, false)),
                   one(Make({1, 3, 8, 8})),
                   1,
                   true,
                   {1, 3, 3, 3},
                   ""});
  // Pad type 2 ignores the kernel for the extent: 7 / 2 rounded up is 4.
  cases.push_back({"same on 7",
                   OpType::Pooling,
                   op(OpType::Pooling, PoolParam(3, 2, 2)),
                   one(Make({1, 3, 7, 7})),
                   1,
                   true,
                   {1, 3, 4, 4},
                   ""});
  // Pad type 1 counts only full windows: (7 - 3 + 1) / 2 = 2.5, rounded up to 3.
  cases.push_back({"valid, kernel 3",
                   OpType::Pooling,
                   op(OpType::Pooling, PoolParam(3, 2, 1)),
                   one(Make({1, 3, 7, 7})),
                   1,
                   true,
                   {1, 3, 3, 3},
                   ""});
  // Pad type 2 works out its own padding, so a pad of 1 beside it is refused. The message is
  // compared as a whole, spelling and newline included.
  cases.push_back({"same with an explicit pad",
                   OpType::Pooling,
                   op(OpType::Pooling, PoolParam(3, 2, 2, 1)),
                   one(Make({1, 3, 7, 7})),
                   1,
                   false,
                   {},
                   "tensorflow mode pool should not have explict pad value\n"});
  // Plain arithmetic would give 5 - 9 + 1 = -3; the expected extent is 1 in both directions
  // instead.
  cases.push_back({"kernel larger than the input",
                   OpType::Pooling,
                   op(OpType::Pooling, PoolParam(9, 1, 0)),
                   one(Make({1, 3, 5, 5})),
                   1,
                   true,
                   {1, 3, 1, 1},
                   ""});
  // With kernel 1 and stride 1 only the padding changes the size. Both entries go to the height, 5
  // + 1 + 2 = 8, while the width stays 5.
  cases.push_back({"pads {1, 2}",
                   OpType::Pooling,
                   op(OpType::Pooling, PoolParam(1, 1, 0, 0, true, {1, 2})),
                   one(Make({1, 3, 5, 5})),
                   1,
                   true,
                   {1, 3, 8, 5},
                   ""});
  // Unequal height and width show which positions are read: 8 becomes 4, 6 becomes 3, and the
  // trailing 3 channels are left alone.
  cases.push_back({"NHWC positions",
                   OpType::Pooling,
                   op(OpType::Pooling, PoolParam(2, 2, 0)),
                   one(Make({1, 8, 6, 3}, DataFormat::NHWC)),
                   1,
                   true,
                   {1, 4, 3, 3},
                   ""});
  // The stride is a divisor in the size formula, so 0 has to fail with a message before it is
  // used.
  cases.push_back({"stride 0",
                   OpType::Pooling,
                   op(OpType::Pooling, PoolParam(3, 0, 0)),
                   one(Make({1, 3, 7, 7})),
                   1,
                   false,
                   {},
                   "Pooling stride 0 x 0: below 1\n"});
  // Kernel and stride 2 halve the three trailing dimensions: 4, 8, 8 become 2, 4, 4. Batch and
  // channels are kept.
  cases.push_back(
      {"Pooling3D",
       OpType::Pooling3D,
       op(OpType::Pooling3D, testkit::makeParam(OpParameter::Pool3DParams, p3)),
       one(Make({1, 2, 4, 8, 8})),
       1,
       true,
       {1, 2, 2, 4, 4},
       ""});
  cases.push_back({"Pooling3D pad mode 3",
                   OpType::Pooling3D,
                   op(OpType::Pooling3D,
                      testkit::makeParam(OpParameter::Pool3DParams, p3bad)),
                   one(Make({1, 2, 4, 8, 8})),
                   1,
                   false,
                   {},
                   "PoolPadType 3 not support\n"});
  // The 8 channels differ from the 6 x 6 image, so reading the wrong positions would show in the
  // result. The NCHW row below does the same for the other layout.
  cases.push_back(
      {"QuantizedMaxPool NHWC",
       OpType::QuantizedMaxPool,
       op(OpType::QuantizedMaxPool,
          testkit::makeParam(OpParameter::QuantizedMaxPoolParams, qp)),
       one(Make({1, 6, 6, 8}, DataFormat::NHWC)),
       1,
       true,
       {1, 3, 3, 8},
       "",
       kUInt8});
  cases.push_back(
      {"QuantizedAvgPool NCHW",
       OpType::QuantizedAvgPool,
       op(OpType::QuantizedAvgPool,
          testkit::makeParam(OpParameter::QuantizedAvgPoolParams, qp)),
       one(Make({1, 8, 6, 6})),
       1,
       true,
       {1, 8, 3, 3},
       "",
       kUInt8});
  // Height 5 and width 4 double to 10 and 8.
  cases.push_back({"Interp: outputWidth without outputHeight uses scales",
                   OpType::Interp,
                   op(OpType::Interp,
                      testkit::makeParam(OpParameter::InterpParams, scales)),
                   one(Make({1, 3, 5, 4})),
                   1,
                   true,
                   {1, 3, 10, 8},
                   ""});
  cases.push_back({"Interp float sizes {2, 3} on NHWC",
                   OpType::Interp,
                   op(OpType::Interp, OpParameterUnion()),
                   std::move(interpInputs),
                   1,
                   true,
                   {1, 2, 3, 3},
                   ""});
  // The two scales differ so that swapping them would be noticed: width 5 * 2 = 10, height 6 * 0.5
  // = 3.
  cases.push_back({"Resize",
                   OpType::Resize,
                   op(OpType::Resize,
                      testkit::makeParam(OpParameter::ResizeParams, resize)),
                   one(Make({1, 3, 6, 5})),
                   1,
                   true,
                   {1, 3, 3, 10},
                   ""});
  // Five ratios for the single min size plus one box for the max size make 6 boxes per cell. A 3 x
  // 5 map with 4 coordinates per box then holds 3 * 5 * 6 * 4 = 360 values.
  cases.push_back({"PriorBox ratios {1, 2, 0.5, 3, 1/3}",
                   OpType::PriorBox,
                   op(OpType::PriorBox,
                      testkit::makeParam(OpParameter::PriorBoxParams, prior)),
                   one(Make({1, 8, 3, 5})),
                   1,
                   true,
                   {1, 2, 3 * 5 * 6 * 4, 1},
                   ""});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TensorPtr> outs;
    std::vector<Tensor*> in, out;
    for (auto& t : c.inputs)
      in.push_back(t.get());
    for (int i = 0; i < c.outputs; ++i) {
      // The placeholder shape {1} matches no expected shape in the table, so a rule that reports
      // success without writing its output is caught.
      outs.push_back(Make({1}));
      out.push_back(outs.back().get());
    }
    // Capture surrounds only the call under test. Rows with an empty message therefore also
    // require that a successful rule prints nothing.
    testing::internal::CaptureStdout();
    const bool ok =
        SizeComputer::computeOutputSize(testkit::rootOp(c.op), in, out);
    const std::string printed = testing::internal::GetCapturedStdout();
    // A wrong return value ends the test at this row, with the rule's own message attached,
    // because the checks below depend on it.
    ASSERT_EQ(c.ok, ok) << printed;
    EXPECT_EQ(c.message, printed);
    if (ok) {
      EXPECT_EQ(c.out, out[0]->shape());
      EXPECT_EQ(c.outType, out[0]->getType());
    }
  }
}

// The rows this area fills sit at their places in the fixed orders.
TEST(PoolResizeShapeTest, RegistrationRowsAreFilled) {
  const std::vector<int> kSizeRules = {4,  516, 114, 87, 82, 42,
                                       55, 30,  38,  24, 119};
  // Size rules are searched for by type, so a row may sit at any index here; what counts is that
  // it exists and has a creator.
  for (int type : kSizeRules) {
    bool found = false;
    for (const auto& row : sizeComputerRegistrationOrder()) {
      if (row.type == type) {
        EXPECT_NE(nullptr, row.create) << type;
        found = true;
      }
    }
    EXPECT_TRUE(found) << type;
  }
  const auto& cpu = cpuOpRegistrationOrder();
  // The CPU rows are checked by position instead: each pair is an index and the op type that must
  // stand there, so inserting a row earlier in that order breaks this test.
  for (auto [index, type] :
       {std::pair{3, 12}, std::pair{24, 4}, std::pair{48, 14}}) {
    EXPECT_EQ(type, cpu[index].type);
    EXPECT_NE(nullptr, cpu[index].registerFunction) << type;
  }
  const auto& geometry = geometryRegistrationOrder();
  EXPECT_STREQ("NC4HW4Convert", geometry[10].name);
  EXPECT_NE(nullptr, geometry[10].registerFunction);
  // Must run before the table is read, as the type lookups below expect its entries to be
  // registered.
  GeometryComputer::initRegistry();
  const auto& table = GeometryComputerRegistry::instance()->table(0);
  for (int type : {517, 513, 14, 52, 4, 30, 55, 514, 515})
    EXPECT_EQ(1u, table.count(type)) << type;
}

}  // namespace test_shape_pool_resize
}  // namespace Ulmo
