// Shape rules and region builders of the data-movement and reduction
// operators, on the small fixtures whose regions can be checked by hand,
// and the refusals that keep regions inside their tensors.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/compute/row_kernels.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/geometry/reduction_utils.h"
#include "ulmo/shape/size_computer.h"
#include "ulmo/shape/strided_slice.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_data_movement_geometry {

using TensorPtr = std::unique_ptr<Tensor>;

// Holds the one-thread CPU runtime and backend that geometry calls need for their context. Engine
// registration runs first, before the factory is asked for a runtime.
struct Fixture {
  Fixture() {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = 1;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  // Declared before the backend so that it is destroyed after it: members go in reverse order, and
  // the backend was created from this runtime.
  std::unique_ptr<CPURuntime> runtime;
  std::shared_ptr<CPUBackend> backend;
};

// Shape only: geometry reads extents, and a virtual output must not own
// memory.
TensorPtr Float(std::vector<int> shape, int layout = 0) {
  // The layout is set on the description after creation, so the tensor is built as CAFFE and then
  // relabelled when a caller passes another code.
  TensorPtr t(Tensor::create(shape, kFloat32, Tensor::CAFFE));
  TensorUtils::describe(t.get())->layout = static_cast<DataFormat>(layout);
  return t;
}

// Unlike Float, this one has host memory, for inputs whose value the test writes and geometry may
// read, such as a pad value.
TensorPtr FloatHost(std::vector<int> shape) {
  return TensorPtr(Tensor::create(shape, kFloat32, nullptr, Tensor::CAFFE));
}

// The shape must hold at least as many elements as there are values, since the loop runs over the
// values and writes straight into host memory.
TensorPtr Ints(std::vector<int> shape, const std::vector<int32_t>& values) {
  TensorPtr t(Tensor::create(shape, kInt32, nullptr, Tensor::CAFFE));
  for (size_t i = 0; i < values.size(); ++i)
    t->host<int32_t>()[i] = values[i];
  return t;
}

std::vector<int> Size(const RasterRegion& r) {
  return {r.size[0], r.size[1], r.size[2]};
}
std::vector<int> Src(const RasterRegion& r) {
  return {r.src.stride[0], r.src.stride[1], r.src.stride[2]};
}
std::vector<int> Dst(const RasterRegion& r) {
  return {r.dst.stride[0], r.dst.stride[1], r.dst.stride[2]};
}
// Refers into the tensor's own description. A second Geometry call on the same output replaces the
// regions, so read them again after each call.
const std::vector<RasterRegion>& Regions(const Tensor* t) {
  return TensorUtils::describe(t)->regions;
}

// Runs the geometry of one op without shape inference: the outputs must already have their final
// extents. The result is left as regions on the outputs, or as commands in the list.
bool Geometry(Fixture& fx,
              OpType type,
              OpParameterUnion param,
              std::vector<Tensor*> inputs,
              std::vector<Tensor*> outputs,
              CommandList* list = nullptr) {
  // The packed bytes stay in a local for the whole call because the op from rootOp is read out of
  // them.
  const auto bytes = testkit::packOp(type, std::move(param), "op");
  GeometryContext ctx(fx.backend, false, 0);
  // Used when the caller passes no list. Tests of Gather and Reduction pass their own, since those
  // results show up as commands or as their absence.
  CommandList own;
  return GeometryComputer::search(static_cast<int>(type), 2)
      ->onCompute(testkit::rootOp(bytes), inputs, outputs, ctx,
                  list ? *list : own);
}

// Runs just the shape rule. On success the extents are written into the outputs, so callers can
// pass in tensors of any starting shape.
bool ShapeOf(OpType type,
             OpParameterUnion param,
             std::vector<Tensor*> inputs,
             std::vector<Tensor*> outputs) {
  const auto bytes = testkit::packOp(type, std::move(param), "op");
  return SizeComputer::computeOutputSize(testkit::rootOp(bytes), inputs,
                                         outputs);
}

template <typename T>
OpParameterUnion P(OpParameter tag, T t) {
  return testkit::makeParam(tag, std::move(t));
}
OpParameterUnion Axis(int a) {
  AxisParamsT p;
  p.axis = a;
  return P(OpParameter::AxisParams, p);
}

// Looks up the rows in three registration tables. A row whose function is null counts as missing,
// so an entry that is present but was never filled fails too.
TEST(UlmoDataMovementRowsTest, RowsAreFilledAtTheirPositions) {
  registerEngineOnce();
  for (int type : {0, 103, 63, 96, 44, 95, 49, 35, 23, 79, 80, 120, 60, 40, 106,
                   90, 118, 68}) {
    SCOPED_TRACE(type);
    bool found = false;
    for (const auto& row : sizeComputerRegistrationOrder())
      found |= row.type == type && row.create != nullptr;
    EXPECT_TRUE(found);
  }
  // Geometry rows are matched by name; the std::string makes this a comparison of text, not of
  // pointers.
  for (const char* name : {"Tile", "Reduction", "DepthToSpace", "BroadcastTo",
                           "CropPad", "StridedSlice", "Reverse", "Fill",
                           "Gather", "SpaceToBatchND", "Slice", "Concat"}) {
    SCOPED_TRACE(name);
    bool found = false;
    for (const auto& row : geometryRegistrationOrder())
      found |= std::string(row.name) == name && row.registerFunction;
    EXPECT_TRUE(found);
  }
  for (int type : {40, 603}) {
    bool found = false;
    for (const auto& row : cpuOpRegistrationOrder())
      found |= row.type == type && row.registerFunction;
    EXPECT_TRUE(found) << type;
  }
}

// One shape-rule case. Float inputs come first and int32 inputs after them, with contentDims
// running parallel to content. An empty expected with ok true means a scalar result. The parameter
// is a function so that each call builds a fresh union to move into the op.
struct ShapeCase {
  const char* name;
  OpType type;
  std::function<OpParameterUnion()> param;
  std::vector<std::vector<int>> inputs;
  std::vector<std::vector<int32_t>> content;  // int32 inputs after inputs
  std::vector<std::vector<int>> contentDims;
  std::vector<int> expected;  // empty with ok false: refused
  bool ok;
  int outputs = 1;
};

// Each case calls the shape rule alone and checks acceptance first, then the extents of the first
// output. Further outputs count towards the rule but their extents are not compared.
TEST(UlmoDataMovementShapeTest, RulesGiveExtentsOrRefuse) {
  registerEngineOnce();
  auto none = [] { return OpParameterUnion(); };
  // Pads are before/after pairs per axis: {2, 3} with {1, 1, 0, 2} gives {4, 5}. Mirroring limits
  // the pad: on an extent of 3, mode 1 accepts 2 on both sides (2 + 3 + 2 = 7) and refuses 3,
  // because the edge element is not repeated; mode 2 refuses 4.
  auto pad = [](int mode) {
    return [mode] {
      PaddingParamsT p;
      p.mode = mode;
      return P(OpParameter::PaddingParams, p);
    };
  };
  // With sizes set, the points are lengths and one -1 takes the rest: {2, -1} on 10 gives 2 and 8,
  // while two open lengths are ambiguous and refused. Otherwise they are cut positions: {2, 5} on
  // 10 gives pieces of 2, 3 and 5, one more piece than there are points.
  auto slice = [](int axis, std::vector<int> points, bool sizes) {
    return [=] {
      SliceParamsT p;
      p.axis = axis;
      p.slicePoints = points;
      p.sourceType = sizes ? 1 : 0;
      return P(OpParameter::SliceParams, p);
    };
  };
  // Axes from the crop axis on take their extents from the second input, earlier ones from the
  // first: {1, 3, 100, 100} cropped like {1, 8, 50, 40} at axis 2 gives {1, 3, 50, 40}. An offset
  // of 60 would end at 110, past the 100 available.
  auto crop = [](int axis, std::vector<int> offsets) {
    return [=] {
      CropParamsT p;
      p.axis = axis;
      p.offsets = offsets;
      return P(OpParameter::CropParams, p);
    };
  };
  // Bit i of a mask refers to entry i of begin, end and step. Ellipsis 1 on {2, 3, 4, 5} lets
  // entry 0 cover three axes and entry 1 cut the last from 1 to 3, giving {2, 3, 4, 2}. Ellipsis 3
  // asks for two ellipses, which leaves their split undefined, so it is refused.
  auto ss = [](int ellipsis, int newAxis, int shrink) {
    return [=] {
      StridedSliceParamsT p;
      p.ellipsisMask = ellipsis;
      p.newAxisMask = newAxis;
      p.shrinkAxisMask = shrink;
      return P(OpParameter::StridedSliceParams, p);
    };
  };
  // Axes may be negative and may repeat: {-1, 2} on rank 3 names axis 2 twice and removes it once,
  // so {2, 3, 4} becomes {2, 3}. With keep, the reduced axis stays as an extent of 1.
  auto reduce = [](std::vector<int> axes, bool keep) {
    return [=] {
      ReductionParamsT p;
      p.dims = axes;
      p.keepDims = keep;
      return P(OpParameter::ReductionParams, p);
    };
  };
  auto ax = [](int a) { return [a] { return Axis(a); }; };
  // Further numbers behind the table: SliceTf reads size -1 as "to the end", so begin 1 on extent
  // 4 gives 3. A strided start of 6 on extent 6 with step -1 is clamped to 5 and stops before 0,
  // giving 5 elements. SpaceToBatchND pads 5 to 6, halves it to 3 and multiplies the batch by 2 *
  // 2. GatherND with indices {3, 2} on {4, 5, 6} picks three rows of 6.
  const ShapeCase kCases[] = {
      {"concat", OpType::Concat, ax(1), {{2, 3}, {2, 5}}, {}, {}, {2, 8}, true},
      {"concat mismatch",
       OpType::Concat,
       ax(1),
       {{2, 3}, {4, 5}},
       {},
       {},
       {},
       false},
      {"concat empty first",
       OpType::Concat,
       ax(0),
       {{0, 3}, {2, 3}},
       {},
       {},
       {2, 3},
       true},
      {"pack",
       OpType::Pack,
       [] {
         // The negative axis counts in the rank of the output, one more than the inputs: -1
         // becomes 2, so the three tensors are stacked last.
         PackParamsT p;
         p.axis = -1;
         return P(OpParameter::PackParams, p);
       },
       {{2, 4}, {2, 4}, {2, 4}},
       {},
       {},
       {2, 4, 3},
       true},
      {"unpack", OpType::Unpack, ax(0), {{3, 4}}, {}, {}, {4}, true, 2},
      {"unpack too many",
       OpType::Unpack,
       ax(0),
       {{3, 4}},
       {},
       {},
       {},
       false,
       4},
      {"slice sizes",
       OpType::Slice,
       slice(0, {2, -1}, true),
       {{10}},
       {},
       {},
       {2},
       true,
       2},
      {"slice two open",
       OpType::Slice,
       slice(0, {-1, -1}, true),
       {{10}},
       {},
       {},
       {},
       false,
       2},
      {"slice cuts",
       OpType::Slice,
       slice(0, {2, 5}, false),
       {{10}},
       {},
       {},
       {2},
       true,
       3},
      {"slicetf",
       OpType::SliceTf,
       none,
       {{4, 5}},
       {{1, 2}, {-1, 2}},
       {{2}, {2}},
       {3, 2},
       true},
      {"slicetf past the end",
       OpType::SliceTf,
       none,
       {{4, 5}},
       {{1, 2}, {4, 2}},
       {{2}, {2}},
       {},
       false},
      {"tile", OpType::Tile, none, {{2, 3}}, {{2, 2}}, {{2}}, {4, 6}, true},
      {"padding",
       OpType::Padding,
       pad(0),
       {{2, 3}},
       {{1, 1, 0, 2}},
       {{4}},
       {4, 5},
       true},
      {"padding short",
       OpType::Padding,
       pad(0),
       {{2, 3}},
       {{1, 1, 0}},
       {{3}},
       {},
       false},
      {"padding negative",
       OpType::Padding,
       pad(0),
       {{2, 3}},
       {{-1, 1, 0, 0}},
       {{4}},
       {},
       false},
      {"reflect wider than E-1",
       OpType::Padding,
       pad(1),
       {{3}},
       {{3, 0}},
       {{2}},
       {},
       false},
      {"reflect E-1",
       OpType::Padding,
       pad(1),
       {{3}},
       {{2, 2}},
       {{2}},
       {7},
       true},
      {"symmetric wider than E",
       OpType::Padding,
       pad(2),
       {{3}},
       {{0, 4}},
       {{2}},
       {},
       false},
      {"gather",
       OpType::Gather,
       ax(1),
       {{5, 6}},
       {{0, 1, 2, 3, 4, 5}},
       {{2, 3}},
       {5, 2, 3},
       true},
      {"crop",
       OpType::Crop,
       crop(2, {0, 0}),
       {{1, 3, 100, 100}, {1, 8, 50, 40}},
       {},
       {},
       {1, 3, 50, 40},
       true},
      {"crop past the end",
       OpType::Crop,
       crop(2, {60, 0}),
       {{1, 3, 100, 100}, {1, 8, 50, 40}},
       {},
       {},
       {},
       false},
      {"strided",
       OpType::StridedSlice,
       ss(0, 0, 0),
       {{5, 6}},
       {{1, -1}, {4, 0}, {1, -1}},
       {{2}, {2}, {2}},
       {3, 5},
       true},
      {"strided shrink",
       OpType::StridedSlice,
       ss(0, 0, 1),
       {{4, 5}},
       {{2}, {3}, {1}},
       {{1}, {1}, {1}},
       {5},
       true},
      {"strided new axis",
       OpType::StridedSlice,
       ss(0, 1, 0),
       {{4}},
       {{0, 0}, {0, 4}, {1, 1}},
       {{2}, {2}, {2}},
       {1, 4},
       true},
      {"strided ellipsis",
       OpType::StridedSlice,
       ss(1, 0, 0),
       {{2, 3, 4, 5}},
       {{0, 1}, {0, 3}, {1, 1}},
       {{2}, {2}, {2}},
       {2, 3, 4, 2},
       true},
      {"strided ellipsis 3",
       OpType::StridedSlice,
       ss(3, 0, 0),
       {{2, 3}},
       {{0, 0}, {1, 1}, {1, 1}},
       {{2}, {2}, {2}},
       {},
       false},
      {"strided step 0",
       OpType::StridedSlice,
       ss(0, 0, 0),
       {{5}},
       {{0}, {5}, {0}},
       {{1}, {1}, {1}},
       {},
       false},
      {"strided shrink outside",
       OpType::StridedSlice,
       ss(0, 0, 1),
       {{5}},
       {{5}, {6}, {1}},
       {{1}, {1}, {1}},
       {},
       false},
      {"strided 9 entries",
       OpType::StridedSlice,
       ss(0, 0, 0),
       {{5}},
       {std::vector<int32_t>(9, 0), std::vector<int32_t>(9, 1),
        std::vector<int32_t>(9, 1)},
       {{9}, {9}, {9}},
       {},
       false},
      {"strided past the dimensions",
       OpType::StridedSlice,
       ss(0, 0, 0),
       {{5}},
       {{0, 0}, {1, 1}, {1, 1}},
       {{2}, {2}, {2}},
       {},
       false},
      {"strided start past end, negative step",
       OpType::StridedSlice,
       ss(0, 0, 0),
       {{6}},
       {{6}, {0}, {-1}},
       {{1}, {1}, {1}},
       {5},
       true},
      {"strided empty step 2",
       OpType::StridedSlice,
       ss(0, 0, 0),
       {{6}},
       {{3}, {3}, {2}},
       {{1}, {1}, {1}},
       {0},
       true},
      {"gathernd",
       OpType::GatherND,
       none,
       {{4, 5, 6}},
       {{0, 0, 1, 1, 2, 2}},
       {{3, 2}},
       {3, 6},
       true},
      {"gathernd scalar",
       OpType::GatherND,
       none,
       {{7, 8}},
       {{1, 2}},
       {{2}},
       {},
       true},
      {"space to batch NCHW",
       OpType::SpaceToBatchND,
       none,
       {{1, 3, 5, 5}},
       {{2, 2}, {0, 1, 0, 1}},
       {{2}, {2, 2}},
       {4, 3, 3, 3},
       true},
      // Truncating would drop the last row and column.
      {"space to batch block does not divide",
       OpType::SpaceToBatchND,
       none,
       {{1, 3, 5, 5}},
       {{2, 2}, {0, 0, 0, 0}},
       {{2}, {2, 2}},
       {},
       false},
      {"space to batch block 0",
       OpType::SpaceToBatchND,
       none,
       {{1, 3, 4, 4}},
       {{0, 2}, {0, 0, 0, 0}},
       {{2}, {2, 2}},
       {},
       false},
      {"space to batch short paddings",
       OpType::SpaceToBatchND,
       none,
       {{1, 3, 4, 4}},
       {{2, 2}, {0, 0}},
       {{2}, {2}},
       {},
       false},
      {"reduce",
       OpType::Reduction,
       reduce({1}, false),
       {{2, 3, 4}},
       {},
       {},
       {2, 4},
       true},
      {"reduce keep",
       OpType::Reduction,
       reduce({1}, true),
       {{2, 3, 4}},
       {},
       {},
       {2, 1, 4},
       true},
      {"reduce same axis twice",
       OpType::Reduction,
       reduce({-1, 2}, false),
       {{2, 3, 4}},
       {},
       {},
       {2, 3},
       true},
      {"gru keeps all outputs",
       OpType::RNNSequenceGRU,
       [] {
         // The leading 5 of the input survives because all outputs are kept, and the second extent
         // is 2 because the op is bidirectional.
         GruParamsT p;
         p.numUnits = 16;
         p.isBidirectional = 1;
         p.keepAllOutputs = 1;
         return P(OpParameter::GruParams, p);
       },
       {{5, 2, 8}},
       {},
       {},
       {5, 2, 2, 16},
       true,
       2},
      {"gru last output",
       OpType::RNNSequenceGRU,
       [] {
         // With neither flag set, the first two extents both shrink to 1 compared with the case
         // above.
         GruParamsT p;
         p.numUnits = 16;
         return P(OpParameter::GruParams, p);
       },
       {{5, 2, 8}},
       {},
       {},
       {1, 1, 2, 16},
       true},
      {"nms above the box count",
       OpType::NonMaxSuppressionV2,
       none,
       {{10, 4}, {10}},
       {{100}, {0}},
       {{1}, {1}},
       {10},
       true},
      {"nms limit",
       OpType::NonMaxSuppressionV2,
       none,
       {{10, 4}, {10}},
       {{3}, {0}},
       {{1}, {1}},
       {3},
       true},
      {"reduce out of range",
       OpType::Reduction,
       reduce({3}, false),
       {{2, 3, 4}},
       {},
       {},
       {},
       false},
  };
  for (const ShapeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Owns the tensors for the length of the case. Growing the vector moves the unique_ptrs but
    // not the tensors, so the raw pointers gathered below stay valid.
    std::vector<TensorPtr> owned;
    std::vector<Tensor*> inputs, outputs;
    for (const auto& s : c.inputs) {
      owned.push_back(Float(s));
      inputs.push_back(owned.back().get());
    }
    // Appended after the float inputs, which fixes the position at which the operator finds its
    // index, pad or begin tensors.
    for (size_t i = 0; i < c.content.size(); ++i) {
      owned.push_back(Ints(c.contentDims[i], c.content[i]));
      inputs.push_back(owned.back().get());
    }
    // Starts at {1}, so an expected shape other than {1} can only come from the rule having
    // written it.
    for (int o = 0; o < c.outputs; ++o) {
      owned.push_back(Float({1}));
      outputs.push_back(owned.back().get());
    }
    const bool ok = ShapeOf(c.type, c.param(), inputs, outputs);
    // Stops the table at the first wrong verdict, as extents mean nothing when acceptance itself
    // differs.
    ASSERT_EQ(c.ok, ok);
    if (ok)
      EXPECT_EQ(c.expected, outputs[0]->shape());
  }
}

// Refusals are told apart by their printed text, so these strings are part of the checked
// behaviour. The "op" in the Concat message is the name ShapeOf packs.
TEST(UlmoDataMovementShapeTest, MessagesNameTheFault) {
  registerEngineOnce();
  // Joined along axis 1, the shapes must agree on axis 0, where 2 meets 4. The message counts
  // inputs from 0, so the second one is number 1.
  auto x = Float({2, 3}), y = Float({4, 5}), out = Float({1});
  testing::internal::CaptureStdout();
  EXPECT_FALSE(
      ShapeOf(OpType::Concat, Axis(1), {x.get(), y.get()}, {out.get()}));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find(
                "Error for concat size of op [ op ], the 1 input not match "
                "output"));
  // Ints makes int32 tensors only, so the float index tensor is created directly. Its values are
  // never set: the element type alone has to cause the refusal.
  TensorPtr fidx(Tensor::create({2}, kFloat32, nullptr, Tensor::CAFFE));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ShapeOf(OpType::GatherND, OpParameterUnion(),
                       {x.get(), fidx.get()}, {out.get()}));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(
                                   "Don't support not int indices"));
}

// Offsets and strides count elements, not bytes. Each block has its own tensors but they share the
// backend in the fixture.
TEST(UlmoDataMovementGeometryTest, JoinsSplitsAndBlocks) {
  Fixture fx;
  {
    // The second input begins after two rows of 3, hence offset 6. Its destination strides follow
    // the output, 6 * 3 = 18 for the outer one, and not the input's own extents.
    auto a = Float({1, 2, 3}), b = Float({1, 4, 3}), y = Float({1, 6, 3});
    ASSERT_TRUE(
        Geometry(fx, OpType::Concat, Axis(1), {a.get(), b.get()}, {y.get()}));
    ASSERT_EQ(2u, Regions(y.get()).size());
    EXPECT_EQ((std::vector<int>{1, 2, 3}), Size(Regions(y.get())[0]));
    EXPECT_EQ((std::vector<int>{1, 4, 3}), Size(Regions(y.get())[1]));
    EXPECT_EQ(0, Regions(y.get())[0].dst.offset);
    EXPECT_EQ(6, Regions(y.get())[1].dst.offset);
    EXPECT_EQ((std::vector<int>{18, 3, 1}), Dst(Regions(y.get())[1]));
  }
  {
    // The same tensor is packed three times, which must still give three regions. Each copy is
    // contiguous, so {2, 3} collapses into a single run of 6.
    auto a = Float({2, 3}), y = Float({3, 2, 3});
    PackParamsT p;
    ASSERT_TRUE(Geometry(fx, OpType::Pack, P(OpParameter::PackParams, p),
                         {a.get(), a.get(), a.get()}, {y.get()}));
    ASSERT_EQ(3u, Regions(y.get()).size());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(6 * i, Regions(y.get())[i].dst.offset);
      EXPECT_EQ((std::vector<int>{1, 1, 6}), Size(Regions(y.get())[i]));
    }
  }
  // The modes differ in how input channels map to a block position. The input is 1x1 in space, so
  // a source offset is simply a channel number.
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    auto x = Float({1, 8, 1, 1}), y = Float({1, 2, 2, 2});
    DepthSpaceParamsT p;
    p.blockSize = 2;
    p.mode = mode;
    ASSERT_TRUE(Geometry(fx, OpType::DepthToSpace,
                         P(OpParameter::DepthSpaceParams, p), {x.get()},
                         {y.get()}));
    ASSERT_EQ(4u, Regions(y.get()).size());
    for (int j = 0; j < 2; ++j) {
      for (int k = 0; k < 2; ++k) {
        const RasterRegion& r = Regions(y.get())[j * 2 + k];
        EXPECT_EQ((std::vector<int>{1, 1, 2}), Size(r));
        // Channel c of the block reads src.offset + c * stride[2].
        const int first = mode == 0 ? (2 * j + k) * 2 : 2 * j + k;
        // At j = 1, k = 0, mode 0 reads channels 4 and 5, as the channels of one block position
        // lie together. Mode 1 reads 2 and 6, as the four positions of one output channel lie
        // together.
        const int second = mode == 0 ? first + 1 : 4 + 2 * j + k;
        EXPECT_EQ(first, r.src.offset);
        EXPECT_EQ(second, r.src.offset + r.src.stride[2]);
      }
    }
  }
  {
    // Each output batch takes one position of the 2x2 block. Its source starts at 0, 1, 4 or 5 and
    // then steps two columns (2) and two rows of 4 (8), while the destinations are packed 4
    // elements apart.
    auto x = Float({1, 1, 4, 4}), y = Float({4, 1, 2, 2});
    auto block = Ints({2}, {2, 2}), pads = Ints({2, 2}, {0, 0, 0, 0});
    ASSERT_TRUE(Geometry(fx, OpType::SpaceToBatchND, OpParameterUnion(),
                         {x.get(), block.get(), pads.get()}, {y.get()}));
    ASSERT_EQ(4u, Regions(y.get()).size());
    const int src[] = {0, 1, 4, 5};
    for (int i = 0; i < 4; ++i) {
      const RasterRegion& r = Regions(y.get())[i];
      EXPECT_EQ((std::vector<int>{1, 2, 2}), Size(r));
      EXPECT_EQ((std::vector<int>{16, 8, 2}), Src(r));
      EXPECT_EQ(4 * i, r.dst.offset);
      EXPECT_EQ(src[i], r.src.offset);
    }
  }
  {
    // A single cut at 2 serves both outputs. The second reads from 2 * 3 = 6, with strides taken
    // from the input's 6 rows.
    auto x = Float({2, 6, 3}), a = Float({2, 2, 3}), b = Float({2, 4, 3});
    SliceParamsT p;
    p.axis = 1;
    p.slicePoints = {2};
    ASSERT_TRUE(Geometry(fx, OpType::Slice, P(OpParameter::SliceParams, p),
                         {x.get()}, {a.get(), b.get()}));
    EXPECT_EQ(0, Regions(a.get())[0].src.offset);
    EXPECT_EQ(6, Regions(b.get())[0].src.offset);
    EXPECT_EQ((std::vector<int>{18, 3, 1}), Src(Regions(b.get())[0]));
  }
  {
    // Removing axis 0 leaves each output one row of 4, so the starts are 0, 4 and 8.
    auto x = Float({3, 4});
    auto u0 = Float({4}), u1 = Float({4}), u2 = Float({4});
    ASSERT_TRUE(Geometry(fx, OpType::Unpack, Axis(0), {x.get()},
                         {u0.get(), u1.get(), u2.get()}));
    EXPECT_EQ(0, Regions(u0.get())[0].src.offset);
    EXPECT_EQ(4, Regions(u1.get())[0].src.offset);
    EXPECT_EQ(8, Regions(u2.get())[0].src.offset);
  }
  {
    // The input strides are 210, 42, 7 and 1, so begin {1, 0, 2, 3} starts at 210 + 0 + 14 + 3 =
    // 227. The axis of extent 1 is dropped, which lets four axes fit the three of a region.
    auto x = Float({4, 5, 6, 7}), y = Float({2, 1, 3, 4});
    auto begin = Ints({4}, {1, 0, 2, 3}), size = Ints({4}, {2, 1, 3, 4});
    ASSERT_TRUE(Geometry(fx, OpType::SliceTf, OpParameterUnion(),
                         {x.get(), begin.get(), size.get()}, {y.get()}));
    ASSERT_EQ(1u, Regions(y.get()).size());
    EXPECT_EQ(227, Regions(y.get())[0].src.offset);
    EXPECT_EQ((std::vector<int>{2, 3, 4}), Size(Regions(y.get())[0]));
    EXPECT_EQ((std::vector<int>{210, 7, 1}), Src(Regions(y.get())[0]));
  }
}

TEST(UlmoDataMovementGeometryTest, FillTileCropPadAndSlices) {
  Fixture fx;
  {
    // A source stride of 0 over a length of 6 reads the one value six times, so no expanded copy
    // of it is needed.
    auto v = Float({1}), y = Float({2, 3});
    ASSERT_TRUE(Geometry(fx, OpType::Fill, OpParameterUnion(),
                         {y.get(), v.get()}, {y.get()}));
    ASSERT_EQ(1u, Regions(y.get()).size());
    EXPECT_EQ((std::vector<int>{1, 1, 6}), Size(Regions(y.get())[0]));
    EXPECT_EQ((std::vector<int>{1, 1, 0}), Src(Regions(y.get())[0]));
  }
  {
    // One region per repetition. In the 4x6 output the right-hand copy starts 3 columns in and the
    // lower ones two rows down, at 12 and 15.
    auto x = Float({2, 3}), y = Float({4, 6});
    auto m = Ints({2}, {2, 2});
    ASSERT_TRUE(Geometry(fx, OpType::Tile, OpParameterUnion(),
                         {x.get(), m.get()}, {y.get()}));
    ASSERT_EQ(4u, Regions(y.get()).size());
    const int dst[] = {0, 3, 12, 15};
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(dst[i], Regions(y.get())[i].dst.offset);
  }
  {
    // The start is two rows of 8 plus two columns, 18. Strides stay those of the 8x8 input
    // although the box is 4x4.
    auto x = Float({1, 3, 8, 8}), y = Float({1, 3, 4, 4});
    CropParamsT p;
    p.axis = 2;
    p.offsets = {2, 2};
    ASSERT_TRUE(Geometry(fx, OpType::Crop, P(OpParameter::CropParams, p),
                         {x.get()}, {y.get()}));
    ASSERT_EQ(1u, Regions(y.get()).size());
    EXPECT_EQ((std::vector<int>{3, 4, 4}), Size(Regions(y.get())[0]));
    EXPECT_EQ(18, Regions(y.get())[0].src.offset);
    EXPECT_EQ((std::vector<int>{64, 8, 1}), Src(Regions(y.get())[0]));
  }
  {
    // One element of border on the last two axes puts the data at row 1, column 1 of the 4x4
    // output: 4 + 1 = 5. Without a pad value that copy is the only region.
    auto x = Float({1, 1, 2, 2}), y = Float({1, 1, 4, 4});
    auto pads = Ints({8}, {0, 0, 0, 0, 1, 1, 1, 1});
    auto value = FloatHost({1});
    ASSERT_TRUE(Geometry(fx, OpType::Padding, OpParameterUnion(),
                         {x.get(), pads.get()}, {y.get()}));
    ASSERT_EQ(1u, Regions(y.get()).size());
    EXPECT_EQ(5, Regions(y.get())[0].dst.offset);
    // Set before geometry runs. With the value given, the border is split into the eight
    // neighbours of a 3x3 grid around the data, making nine regions in all.
    value->host<float>()[0] = 2.0f;
    ASSERT_TRUE(Geometry(fx, OpType::Padding, OpParameterUnion(),
                         {x.get(), pads.get(), value.get()}, {y.get()}));
    ASSERT_EQ(9u, Regions(y.get()).size());
    // The border regions come after the data copy. Zero strides on all three axes make each of
    // them repeat the single pad element.
    for (size_t i = 1; i < 9; ++i) {
      EXPECT_EQ(value.get(), Regions(y.get())[i].origin);
      EXPECT_EQ((std::vector<int>{0, 0, 0}), Src(Regions(y.get())[i]));
    }
  }
  {
    // Axis 2 visits rows 2 and 4, axis 3 columns 1 and 4. The start is 2 * 8 + 1 = 17, and each
    // step multiplies its axis stride: 8 * 2 = 16 and 1 * 3 = 3.
    auto x = Float({1, 3, 8, 8}), y = Float({1, 3, 2, 2});
    auto b = Ints({4}, {0, 0, 2, 1}), e = Ints({4}, {1, 3, 6, 7}),
         s = Ints({4}, {1, 1, 2, 3});
    ASSERT_TRUE(Geometry(fx, OpType::StridedSlice, OpParameterUnion(),
                         {x.get(), b.get(), e.get(), s.get()}, {y.get()}));
    ASSERT_EQ(1u, Regions(y.get()).size());
    EXPECT_EQ((std::vector<int>{3, 2, 2}), Size(Regions(y.get())[0]));
    EXPECT_EQ(17, Regions(y.get())[0].src.offset);
    EXPECT_EQ((std::vector<int>{64, 16, 3}), Src(Regions(y.get())[0]));
    // Batch 1 of a larger input adds a whole batch, 3 * 64 = 192, to the start: 192 + 17 = 209. An
    // outer axis of extent 1 in the result must still add its offset.
    auto x2 = Float({2, 3, 8, 8});
    auto b2 = Ints({4}, {1, 0, 2, 1}), e2 = Ints({4}, {2, 3, 6, 7});
    ASSERT_TRUE(Geometry(fx, OpType::StridedSlice, OpParameterUnion(),
                         {x2.get(), b2.get(), e2.get(), s.get()}, {y.get()}));
    EXPECT_EQ(209, Regions(y.get())[0].src.offset);
  }
  {
    // One region per row. Each starts at the last element of its row, 2 and 5, and walks backwards
    // with the stride of -1 held in the first slot.
    auto x = Float({2, 3}), y = Float({2, 3});
    auto axis = Ints({1}, {1});
    ASSERT_TRUE(Geometry(fx, OpType::Reverse, OpParameterUnion(),
                         {x.get(), axis.get()}, {y.get()}));
    ASSERT_EQ(2u, Regions(y.get()).size());
    EXPECT_EQ(2, Regions(y.get())[0].src.offset);
    EXPECT_EQ(5, Regions(y.get())[1].src.offset);
    EXPECT_EQ(-1, Regions(y.get())[0].src.stride[0]);
  }
}

// Checks the split into regions for valid lengths, then the printed reason of each refusal.
TEST(UlmoDataMovementGeometryTest, ReverseSequenceMessages) {
  Fixture fx;
  auto param = [](int batch, int seq) {
    ReverseSequenceParamsT p;
    p.batchDim = batch;
    p.seqDim = seq;
    return P(OpParameter::ReverseSequenceParams, p);
  };
  // Item 0 has length 4, its full extent, so it is one reversed region. Item 1 reverses its first
  // 2 entries and copies the other 2 unchanged, which makes two more.
  auto x = Float({2, 4, 3}), y = Float({2, 4, 3});
  auto lengths = Ints({2}, {4, 2});
  ASSERT_TRUE(Geometry(fx, OpType::ReverseSequence, param(0, 1),
                       {x.get(), lengths.get()}, {y.get()}));
  EXPECT_EQ(3u, Regions(y.get()).size());  // item 0 one, item 1 two
  EXPECT_EQ((std::vector<int>{4, 1, 3}), Size(Regions(y.get())[0]));
  // A 16-bit float version of the same shape, so nothing but the element width can be the cause of
  // its refusal.
  TensorPtr half(Tensor::create({2, 4, 3}, ElementType(ElementType::kFloat, 16),
                                nullptr, Tensor::CAFFE));
  // A length of 0 and a list with one length for two batch items are both refused with the same
  // message.
  auto zero = Ints({2}, {0, 2});
  auto shortSeq = Ints({1}, {1});
  struct {
    OpParameterUnion param;
    Tensor* x;
    Tensor* lengths;
    const char* message;
  } kCases[] = {
      {OpParameterUnion(), x.get(), lengths.get(),
       "Dont's has Parameters for OpType_ReverseSequence"},
      {param(-1, 2), x.get(), lengths.get(),
       "seq and batch dim can't be the same"},
      {param(0, 1), half.get(), lengths.get(),
       "Don't support 16 bit's ReverseSequence"},
      {param(0, 1), x.get(), shortSeq.get(), "ReverseSequence info error"},
      {param(0, 1), x.get(), zero.get(), "ReverseSequence info error"},
  };
  // Taken by non-const reference because the parameter union is moved out of the entry. Each entry
  // can therefore be used once.
  for (auto& c : kCases) {
    SCOPED_TRACE(c.message);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Geometry(fx, OpType::ReverseSequence, std::move(c.param),
                          {c.x, c.lengths}, {y.get()}));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStdout().find(c.message));
  }
}

// Gather depends on index values, so it is expressed as a loop command and not as fixed regions on
// the output. That is why this test passes a command list.
TEST(UlmoDataMovementGeometryTest, GathersBecomeLoops) {
  Fixture fx;
  auto x = Float({5, 3}), idx = Ints({2}, {4, 0}), y = Float({2, 3});
  CommandList list;
  ASSERT_TRUE(Geometry(fx, OpType::Gather, Axis(0), {x.get(), idx.get()},
                       {y.get()}, &list));
  ASSERT_EQ(1u, list.body.size());
  // The loop is read out of the command held in the list, so the list has to outlive it. The null
  // check below must come before the accesses.
  const LoopParams* loop = mainAsLoop(list.body[0].op);
  ASSERT_TRUE(loop);
  // One pass per index. Each pass copies one row, hence the size {1, 1, 3} below.
  EXPECT_EQ(2, loop->loopCount());
  const RegionCommand* c = loop->commands()->Get(0);
  EXPECT_EQ((std::vector<int>{1, 1, 3}),
            std::vector<int>(c->size()->begin(), c->size()->end()));
  auto strides = [&](int v) {
    const auto* s = c->views()->Get(v)->stride();
    return std::vector<int>(s->begin(), s->end());
  };
  // View 0 has the outer stride of the 2x3 output, 6, and view 1 that of the 5x3 input, 15. The
  // rows are 3 apart in both.
  EXPECT_EQ((std::vector<int>{6, 3, 1}), strides(0));
  EXPECT_EQ((std::vector<int>{15, 3, 1}), strides(1));
}

// A group is {outside, axis, inside}: the products of the extents before, within and after one run
// of adjacent axes. Separate runs give separate groups, and a later group sees the shape left by
// the earlier ones. Axes {-1, 0} on {2, 3, 4} first fold the 2 against 12, then the 4 with 3
// outside.
TEST(UlmoReductionGroupsTest, GroupsFollowRunsOfAxes) {
  registerEngineOnce();
  struct {
    std::vector<int> shape, axes;
    std::vector<std::vector<int>> groups;
  } kCases[] = {
      {{2, 3, 4}, {1}, {{2, 3, 4}}},
      {{2, 3, 4}, {-1, 0}, {{1, 2, 12}, {3, 4, 1}}},
      {{2, 3, 4}, {1, 2}, {{2, 12, 1}}},
      {{2, 1, 4}, {1}, {{1, 1, 8}}},
      {{2, 1, 4}, {}, {{1, 8, 1}}},
  };
  // Two more rules are in the table: an axis of extent 1 has nothing to fold and gives {1, 1, 8},
  // and an empty axis list reduces everything to {1, 8, 1}.
  for (const auto& c : kCases) {
    auto x = Float(c.shape);
    ReductionParamsT p;
    p.dims = c.axes;
    const auto bytes =
        testkit::packOp(OpType::Reduction, P(OpParameter::ReductionParams, p));
    std::vector<std::vector<int>> got;
    for (const ReduceGroup& g :
         ReductionUtils::computeGroups({x.get()}, testkit::rootOp(bytes)))
      got.push_back({g.outside, g.axis, g.inside});
    EXPECT_EQ(c.groups, got);
  }
  // The strides become 12, 4 and 1 and the return value is the element count. Offset 23, the last
  // one, splits as 12 + 2 * 4 + 3 into {1, 2, 3}.
  int32_t strides[3];
  const int32_t extents[3] = {2, 3, 4};
  EXPECT_EQ(24, computeStrides(strides, extents, 3));
  int32_t coords[3];
  offsetToCoordinate(coords, strides, 3, 23);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), std::vector<int>(coords, coords + 3));
}

// Reductions and layer normalisation through sessions: the execution's own
// paths and the faults mended at resize.
TEST(UlmoReductionExecutionTest, KindsAndPaths) {
  // The operand is used twice, once to declare the model input and once to feed it. Values are a
  // generic argument so that float and int32 cases share this helper.
  auto run = [](std::vector<int> shape, int kind, std::vector<int> axes,
                const auto& values) {
    ReductionParamsT p;
    p.operation = kind;
    p.dims = axes;
    return testkit::runModel(
        testkit::oneOpModel(OpType::Reduction,
                            {testkit::operand(shape, values, 0)},
                            P(OpParameter::ReductionParams, p)),
        {testkit::operand(shape, values, 0)}, 2);
  };
  std::vector<float> x(24);
  for (int i = 0; i < 24; ++i)
    x[i] = static_cast<float>(i);
  // Summing the middle axis adds elements 4 apart: the first result is 0 + 4 + 8 = 12, and the
  // second outer block starts at 12 + 16 + 20 = 48.
  auto sum = run({2, 3, 4}, 0, {1}, x).as<float>();
  EXPECT_EQ((std::vector<float>{12, 15, 18, 21, 48, 51, 54, 57}), sum);
  std::vector<float> x30(30);
  for (int i = 0; i < 30; ++i)
    x30[i] = static_cast<float>(i);
  // The mean of 0, 5 and 10, the first elements of three rows of 5.
  EXPECT_FLOAT_EQ(5.0f, run({2, 3, 5}, 3, {1}, x30).as<float>()[0]);
  std::vector<float> x19(19);
  // Multiplying by 7 modulo 19 gives each of 0 to 18 once and puts 18 at index 8, away from both
  // ends. The odd length also keeps the row from being a whole number of 4-wide groups.
  for (int i = 0; i < 19; ++i)
    x19[i] = static_cast<float>((i * 7) % 19);
  EXPECT_EQ(18.0f, run({1, 19}, 4, {1}, x19).as<float>()[0]);
  // An int32 mean is truncated: 3 / 2 gives 1.
  EXPECT_EQ(1, run({2}, 3, {0}, std::vector<int32_t>{1, 2}).as<int32_t>()[0]);
  // Under kind 9 a negative value does not turn the result into 1, while a single positive one
  // does, even beside a negative as in the float case.
  EXPECT_EQ(0, run({2}, 9, {0}, std::vector<int32_t>{-3, 0}).as<int32_t>()[0]);
  EXPECT_EQ(1, run({2}, 9, {0}, std::vector<int32_t>{0, 5}).as<int32_t>()[0]);
  EXPECT_EQ(1.0f, run({2}, 9, {-1}, std::vector<float>{-3, 5}).as<float>()[0]);
  // Under kind 8 one zero is enough to make the result 0.
  EXPECT_EQ(0.0f, run({2}, 8, {0}, std::vector<float>{0, 5}).as<float>()[0]);
}

TEST(UlmoGatherExecutionTest, RowsOffsetsAndOutsideIndices) {
  std::vector<float> x(24);
  for (int i = 0; i < 24; ++i)
    x[i] = static_cast<float>(i);
  // Indices are built in as a constant and just the data is fed at run time.
  auto run = [&](OpType type, std::vector<int> dims, std::vector<int> idxDims,
                 std::vector<int32_t> idx) {
    testkit::ModelBuilder b;
    const int in = b.addInput("in0", dims, 1, 0);
    const int c = b.addConstInt32("c", idxDims, idx);
    b.addOp(type, "op", {in, c}, {b.addTensor("y")});
    // Takes the leading part of x that fills dims. This handles ranks 2 and 3 with at most 24
    // elements, since it reads dims[0] and dims[1] directly and x ends there.
    std::vector<float> v(
        x.begin(),
        x.begin() + (dims[0] * dims[1] * (dims.size() > 2 ? dims[2] : 1)));
    return testkit::runModel(b.finish(), {testkit::operand(dims, v, 0)}, 2)
        .as<float>();
  };
  // Offsets 20 and 4: x[1][2] and x[0][1].
  EXPECT_EQ((std::vector<float>{20, 21, 22, 23, 4, 5, 6, 7}),
            run(OpType::GatherND, {2, 3, 4}, {2, 2}, {1, 2, 0, 1}));
  // Rows 4 and 0; a row outside the data reads zeros.
  EXPECT_EQ((std::vector<float>{12, 13, 14, 0, 1, 2, 0, 0, 0}),
            run(OpType::Gather, {5, 3}, {3}, {4, 0, 9}));
}

// Reducing an axis of extent 0 has no input to fold, so the result is the neutral value of the
// operation: 1 for the product, 0 for the sum.
TEST(UlmoReductionExecutionTest, ProductOverNothingIsOne) {
  Fixture fx;
  for (int kind : {6, 0}) {
    ReductionParamsT p;
    p.operation = kind;
    p.dims = {0};
    // The output is created without memory; geometry obtains it from the backend in order to write
    // the constant result.
    auto x = Float({0, 3}), y = Float({3});
    CommandList list;
    ASSERT_TRUE(Geometry(fx, OpType::Reduction,
                         P(OpParameter::ReductionParams, p), {x.get()},
                         {y.get()}, &list));
    // The result is complete once geometry returns. No command may remain, as nothing here would
    // execute it before y is read.
    EXPECT_TRUE(list.body.empty());
    EXPECT_EQ(kind == 6 ? 1.0f : 0.0f, y->host<float>()[0]);
    // Gives back the memory geometry obtained for y, before y goes out of scope at the end of the
    // pass.
    fx.backend->onReleaseBuffer(y.get(), Static);
  }
}

// Calls the kernels directly on short rows whose results can be worked out by hand.
TEST(UlmoRowKernelsTest, RowsFoldsAndBytes) {
  const float row[4] = {1, 2, 3, 4};
  float out[4];
  // The mean is 2.5 and the variance 1.25, so the first value is -1.5 / 1.118 = -1.3416. Null
  // gamma and beta leave the normalised values unscaled and unshifted.
  layerNormRow(out, row, nullptr, nullptr, 4, 0.0f);
  EXPECT_NEAR(-1.3416f, out[0], 1e-4f);
  EXPECT_NEAR(-0.4472f, out[1], 1e-4f);
  EXPECT_NEAR(0.4472f, out[2], 1e-4f);
  EXPECT_NEAR(1.3416f, out[3], 1e-4f);
  float acc[4] = {0, 0, 0, 0};
  // A count of 0 must leave the accumulator untouched, though row holds larger values.
  foldMaxPairs(row, acc, 0);
  EXPECT_EQ(0.0f, acc[0]);
  // Ties go to the earliest position, so the two fives report index 1. A NaN must not win or
  // stick: the maximum beside it is still 3.
  const float nan = std::nanf("");
  const float values[4] = {1, 5, 5, 2}, withNan[4] = {1, nan, 3, 2};
  float m;
  int32_t at;
  argMaxFloat(values, &m, &at, 1);
  EXPECT_EQ(5.0f, m);
  EXPECT_EQ(1, at);
  argMaxFloat(withNan, &m, &at, 1);
  EXPECT_EQ(3.0f, m);
  const int8_t bytes[2] = {-128, 127};
  int8_t relu[2];
  reluInt8(relu, bytes, 2);
  EXPECT_EQ(0, relu[0]);
  EXPECT_EQ(127, relu[1]);
  // Subtracting 128 maps the byte range 0 to 255 onto -128 to 127. The result is int16 because
  // another zero point can leave the int8 range, such as 255 - 0.
  const uint8_t px[4] = {0, 255, 128, 1};
  int16_t wide[4];
  subtractZeroPointInt16(wide, px, 128, 1, 1, 8, 4);
  EXPECT_EQ((std::vector<int16_t>{-128, 127, 0, -127}),
            std::vector<int16_t>(wide, wide + 4));
}

TEST(UlmoLayerNormTest, RowsAndGammaChecks) {
  auto run = [](std::vector<int> shape, int axes, int group,
                std::vector<float> gamma, std::vector<float> beta) {
    LayerNormParamsT p;
    // The number of entries sets how many trailing axes form a row; their values are all 0 here.
    // For {2, 3, 4}, one, two or three entries give rows of 4, 12 or 24.
    p.axis.assign(axes, 0);
    p.group = group;
    p.gamma = gamma;
    p.beta = beta;
    // Filled for 72 elements and then cut to the shape, so shapes up to that size get the pattern
    // and not appended zeros. The pattern varies within a row, since a constant row would have no
    // spread.
    std::vector<float> x(24 * 3);
    for (size_t i = 0; i < x.size(); ++i)
      x[i] = static_cast<float>((i * 5) % 7);
    int n = 1;
    for (int e : shape)
      n *= e;
    x.resize(n);
    return testkit::runModel(
        testkit::oneOpModel(OpType::LayerNorm, {testkit::operand(shape, x, 0)},
                            P(OpParameter::LayerNormParams, p)),
        {testkit::operand(shape, x, 0)}, 2);
  };
  // Rows of 4, 12 and 24: each row has mean 0 after normalisation.
  for (int axes : {1, 2, 3}) {
    const int inner = axes == 1 ? 4 : axes == 2 ? 12 : 24;
    const auto y = run({2, 3, 4}, axes, 1, {}, {}).as<float>();
    ASSERT_EQ(24u, y.size());
    for (int r = 0; r < 24 / inner; ++r) {
      // A row sum near 0 is the same as a mean of 0, and it would fail if the row length used by
      // the op differed from inner.
      float s = 0;
      for (int i = 0; i < inner; ++i)
        s += y[r * inner + i];
      EXPECT_NEAR(0.0f, s, 1e-4f) << axes;
    }
  }
  // With two groups, success of the run is the only thing checked.
  EXPECT_EQ(Success, run({3, 4, 5}, 1, 2, {}, {}).code);
  // A gamma shorter than the row is refused instead of read past its end.
  EXPECT_NE(Success, run({2, 3, 4}, 1, 1, {1, 1, 1}, {0, 0, 0}).code);
  // Gamma without a beta of the same length is not applied.
  const auto plain = run({2, 3, 4}, 1, 1, {}, {}).as<float>();
  // Two beta values against four in gamma leave the result exactly equal to the plain one; had
  // gamma been applied, the values would be doubled.
  EXPECT_EQ(plain, run({2, 3, 4}, 1, 1, {2, 2, 2, 2}, {1, 1}).as<float>());
}

// The shape rule and the region builder each interpret begin, end, step and masks. This test ties
// them together: if they disagree, regions would miss part of the output or run past it.
TEST(UlmoStridedSlicePlanTest, CountEqualsTheRegionsForEveryMaskCase) {
  Fixture fx;
  StridedSlicePlan plan;
  EXPECT_FALSE(planStridedSlice({1, 1, 1, 1, 1, 1, 1}, {0}, {1}, {1}, {},
                                &plan));  // 7-D
  // In the fifth case ellipsis bit 1 keeps the three middle axes whole, giving 1 * 3 * 4 * 5 * 2 =
  // 120 elements. In the sixth, end -6 on extent 5 lies before element 0, so a step of -1 from 4
  // takes all five.
  struct {
    std::vector<int> x, b, e, s;
    int ellipsis, newAxis, shrink;
  } kCases[] = {
      {{5, 6}, {1, -1}, {4, 0}, {1, -1}, 0, 0, 0},
      {{4, 5}, {2}, {3}, {1}, 0, 0, 1},
      {{4}, {0, 0}, {0, 4}, {1, 1}, 0, 1, 0},
      {{2, 3, 4, 5}, {0, 1}, {0, 3}, {1, 1}, 1, 0, 0},
      {{2, 3, 4, 5, 6}, {1, 0, 2}, {2, 0, 6}, {1, 1, 2}, 2, 0, 0},
      {{5}, {4}, {-6}, {-1}, 0, 0, 0},
      {{6}, {6}, {0}, {-1}, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    StridedSliceParamsT p;
    p.ellipsisMask = c.ellipsis;
    p.newAxisMask = c.newAxis;
    p.shrinkAxisMask = c.shrink;
    auto x = Float(c.x), y = Float({1});
    const int n = static_cast<int>(c.b.size());
    auto b = Ints({n}, c.b), e = Ints({n}, c.e), s = Ints({n}, c.s);
    // The shape rule has to run first: it gives y the extents that Geometry then fills. The
    // parameters can be packed twice because P takes them by value.
    ASSERT_TRUE(ShapeOf(OpType::StridedSlice,
                        P(OpParameter::StridedSliceParams, p),
                        {x.get(), b.get(), e.get(), s.get()}, {y.get()}));
    ASSERT_TRUE(Geometry(fx, OpType::StridedSlice,
                         P(OpParameter::StridedSliceParams, p),
                         {x.get(), b.get(), e.get(), s.get()}, {y.get()}));
    // Compares totals and not positions. The first factor is widened to int64 so that the whole
    // product is computed in 64 bits.
    int64_t count = 1, covered = 0;
    for (int i = 0; i < y->dimensions(); ++i)
      count *= y->length(i);
    for (const RasterRegion& r : Regions(y.get()))
      covered += int64_t{r.size[0]} * r.size[1] * r.size[2];
    EXPECT_EQ(count, covered);
  }
}

}  // namespace test_data_movement_geometry
}  // namespace Ulmo

namespace Ulmo {
namespace test_data_movement_geometry {

// Above 2^24 elements a float offset cannot name every element: GatherND
// builds its offsets in int32 there. Large, so soak only.
TEST(UlmoGatherNDLargeTest, LastRowsOfALargeTensor) {
  if (!std::getenv("ULMO_FULL_SWEEP"))
    GTEST_SKIP() << "2^24 + 3 elements: run with ULMO_FULL_SWEEP (soak)";
  // The last three rows are 16777216, 16777217 and 16777218. As a float the middle one rounds to
  // 16777216, so a float offset would return its neighbour.
  const int n = (1 << 24) + 3;
  std::vector<float> x(n);
  // Remainders are small enough to be exact in a float, and neighbours differ: the last three
  // elements hold 9, 10 and 11, so being off by one row is visible.
  for (int i = 0; i < n; ++i)
    x[i] = static_cast<float>(i % 4093);
  // Depth 2 addresses the same elements through a trailing axis of extent 1, so each offset is
  // combined from two coordinates.
  for (int depth : {1, 2}) {
    SCOPED_TRACE(depth);
    std::vector<int> dims =
        depth == 1 ? std::vector<int>{n} : std::vector<int>{n, 1};
    std::vector<int32_t> idx;
    // Counts down so that the indices rise from n - 3 to n - 1, the order in which the results are
    // compared.
    for (int k = 3; k >= 1; --k) {
      idx.push_back(n - k);
      if (depth == 2)
        idx.push_back(0);
    }
    testkit::ModelBuilder b;
    const int in = b.addInput("in0", dims, 1, 0);
    const int c = b.addConstInt32("c", {3, depth}, idx);
    b.addOp(OpType::GatherND, "op", {in, c}, {b.addTensor("y")});
    const auto y =
        testkit::runModel(b.finish(), {testkit::operand(dims, x, 0)}, 2);
    // Checked before the data, so a failed run is reported by its code and not as a missing
    // result.
    ASSERT_EQ(Success, y.code);
    const std::vector<float> got = y.as<float>();
    ASSERT_EQ(3u, got.size());
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(x[n - 3 + k], got[k]) << k;
  }
}

}  // namespace test_data_movement_geometry
}  // namespace Ulmo
