// Gather geometry: Gather, GatherV2 and GatherND become a counted loop (one
// While) whose strided copy moves its source with the index of each
// iteration. GatherND first turns each index tuple into an element offset.
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/command_factory.h"
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/geometry/geometry_packed.h"

namespace Ulmo {

namespace {

// Float offsets are exact up to 2^24 elements; larger data gets its
// offsets from int32 products and sums instead.
constexpr int64_t kGatherFloatExactLimit = int64_t{1} << 24;

// One While over `iterations` whose single command copies `size` from slot
// 0 (moving by the value of slot 1 at the iteration) into slot 2 (moving
// with the iteration number).
Command gatherLoop(const Op* op,
                   int32_t iterations,
                   const std::vector<int32_t>& size,
                   const std::vector<int32_t>& dstStride,
                   const std::vector<int32_t>& srcStride,
                   const std::vector<int32_t>& steps,
                   Tensor* data,
                   Tensor* index,
                   Tensor* out) {
  // Iteration k copies from data at index[k] * steps[1] to out at k * steps[0], on top of the
  // strides. Both stride lists and size have three entries, outermost first.
  flatbuffers::FlatBufferBuilder builder(512);
  // Flatbuffers cannot nest tables under construction, so this op is finished before the vectors
  // and views are created.
  OpBuilder inner(builder);
  inner.add_type(OpType::UnaryOp);
  const auto innerOp = inner.Finish();
  // Destination first, then source. The slot list {2, 0}, the steps and the list {-1, 1} below
  // follow the same order: -1 moves the destination by the iteration number, 1 moves the source by
  // the values in slot 1.
  std::vector<flatbuffers::Offset<ViewInfo>> views = {
      CreateViewInfo(builder, 0, builder.CreateVector(dstStride)),
      CreateViewInfo(builder, 0, builder.CreateVector(srcStride))};
  const auto command = CreateRegionCommand(
      builder, innerOp, builder.CreateVector(views),
      builder.CreateVector(std::vector<int32_t>{2, 0}),
      builder.CreateVector(steps), builder.CreateVector(size), -1,
      builder.CreateVector(std::vector<int32_t>{-1, 1}));
  const auto loop = CreateLoopParams(
      builder, builder.CreateVector(std::vector<int32_t>{0, 1}),
      builder.CreateVector(std::vector<int32_t>{2}), 0, 3, iterations, true,
      builder.CreateVector({command}));
  // The string has to exist before OpBuilder opens its table, hence the two separate tests of the
  // name.
  flatbuffers::Offset<flatbuffers::String> name;
  if (op && op->name())
    name = builder.CreateString(op->name()->str());
  OpBuilder ob(builder);
  ob.add_type(OpType::While);
  ob.add_main_type(OpParameter::LoopParams);
  ob.add_main(loop.Union());
  if (op && op->name())
    ob.add_name(name);
  builder.Finish(ob.Finish());
  // The order of data, index and out matches slots 0, 1 and 2 named in the loop.
  return CommandFactory::opCommand(builder, {data, index}, {out});
}

// Builds a Cast command from in to out. dataType must agree with the element type of out: the
// callers here pass 1 with a float output and 3 with an int32 output.
Command gatherCast(Tensor* in, Tensor* out, int dataType) {
  flatbuffers::FlatBufferBuilder builder(128);
  CastParamsBuilder param(builder);
  param.add_dstType(dataType);
  const auto p = param.Finish();
  OpBuilder ob(builder);
  ob.add_type(OpType::Cast);
  ob.add_main_type(OpParameter::CastParams);
  ob.add_main(p.Union());
  builder.Finish(ob.Finish());
  return CommandFactory::opCommand(builder, {in}, {out});
}

// Gathers whole slices along one axis. Only the shapes of x and indices are needed here; the index
// values are read by the loop when it runs.
class GatherGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.size() < 2 || !inputs[0] || !inputs[1] || outputs.empty() ||
        !outputs[0]) {
      return false;
    }
    Tensor* x = inputs[0];
    Tensor* indices = inputs[1];
    Tensor* y = outputs[0];
    // The axis is 0 unless a readable third input supplies it, and an AxisParams table overrides
    // both. A negative axis counts from the end, so -1 on a rank 3 tensor becomes 2. A scalar x
    // has no valid axis and is refused.
    int axis = 0;
    if (inputs.size() == 3 && inputs[2] && inputs[2]->elementSize() > 0 &&
        inputs[2]->host<int32_t>()) {
      axis = inputs[2]->host<int32_t>()[0];
    }
    if (op && op->main_type() == OpParameter::AxisParams)
      axis = mainAsParam5(op)->axis();
    if (axis < 0)
      axis += x->dimensions();
    if (axis < 0 || axis >= x->dimensions())
      return false;
    // Treats x as [outer, R, inner] and the output as [outer, Q, inner], whatever the real ranks
    // are.
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i)
      outer *= x->length(i);
    for (int i = axis + 1; i < x->dimensions(); ++i)
      inner *= x->length(i);
    const int64_t R = x->length(axis);
    const int64_t Q = indices->elementSize();
    // Strides and sizes in the loop are int32, so the element counts of output and data must both
    // fit; the test itself is done in int64.
    if (outer * Q * inner > INT32_MAX || outer * R * inner > INT32_MAX)
      return false;
    const int32_t in = static_cast<int32_t>(inner);
    // One iteration per index copies that slice for all outer rows. With x [2, 3, 4], axis 1 and
    // five indices, the strides are 20 for the output and 12 for x. If index 1 holds 2, iteration
    // 1 copies elements 8..11 and 20..23 to 4..7 and 24..27.
    list.body.push_back(gatherLoop(
        op, static_cast<int32_t>(Q), {static_cast<int32_t>(outer), 1, in},
        {static_cast<int32_t>(inner * Q), in, 1},
        {static_cast<int32_t>(inner * R), in, 1}, {in, in}, x, indices, y));
    // The loop writes y into real memory, so y must not be treated as a virtual tensor made of
    // regions.
    TensorUtils::describe(y)->memoryType = TensorDescription::MEMORY_BACKEND;
    return true;
  }
};

// Turns each index tuple into one int32 element offset, then copies one slice per tuple. The
// offsets come from constants, a float matrix product or int32 arithmetic, and all three end as a
// [T, 1] tensor for the same loop.
class GatherNDGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.size() < 2 || !inputs[0] || !inputs[1] || outputs.empty() ||
        !outputs[0] || inputs[1]->dimensions() < 1) {
      return false;
    }
    Tensor* x = inputs[0];
    Tensor* indices = inputs[1];
    Tensor* y = outputs[0];
    // The last dimension of indices is the tuple length. It may be smaller than the rank of x, in
    // which case a tuple selects a slice, or 0, in which case it selects all of x.
    const int depth = indices->length(indices->dimensions() - 1);
    if (depth < 0 || depth > x->dimensions())
      return false;
    int64_t tuples = 1, inner = 1, total = 1;
    for (int i = 0; i + 1 < indices->dimensions(); ++i)
      tuples *= indices->length(i);
    for (int i = depth; i < x->dimensions(); ++i)
      inner *= x->length(i);
    for (int i = 0; i < x->dimensions(); ++i)
      total *= x->length(i);
    if (total > INT32_MAX || tuples * depth > INT32_MAX ||
        tuples * inner > INT32_MAX) {
      return false;
    }
    // strides[i] is the number of elements one step along axis i skips. For x [3, 4, 5] and depth
    // 2 they are 60 / 3 = 20 and 60 / 12 = 5, so tuple (1, 2) starts at 20 + 10 = 30. A zero
    // extent makes prod 0, and the stride is set to 0 to avoid dividing by it.
    std::vector<int32_t> strides(depth);
    int64_t prod = 1;
    for (int i = 0; i < depth; ++i) {
      prod *= x->length(i);
      strides[i] = prod > 0 ? static_cast<int32_t>(total / prod) : 0;
    }
    const int T = static_cast<int>(tuples);
    std::shared_ptr<Tensor> offsets;
    if (depth == 0) {
      // No index values: every tuple starts at element 0.
      auto zero = context.createConstTensor(op, {T, 1}, kInt32, Tensor::CAFFE);
      if (!zero)
        return false;
      for (int i = 0; i < T; ++i)
        zero->host<int32_t>()[i] = 0;
      offsets = zero;
    } else if (total <= kGatherFloatExactLimit) {
      // A [T, depth] by [depth, 1] product computes all offsets at once: row (1, 2) times (20, 5)
      // gives 30. Strides and in-range offsets do not exceed total, so the float values stay
      // exact.
      auto K =
          context.createConstTensor(op, {depth, 1}, kFloat32, Tensor::CAFFE);
      if (!K)
        return false;
      for (int i = 0; i < depth; ++i)
        K->host<float>()[i] = static_cast<float>(strides[i]);
      std::shared_ptr<Tensor> V(
          Tensor::create({T, depth}, kInt32, Tensor::CAFFE));
      std::shared_ptr<Tensor> Vf(
          Tensor::create({T, depth}, kFloat32, Tensor::CAFFE));
      std::shared_ptr<Tensor> Of(
          Tensor::create({T, 1}, kFloat32, Tensor::CAFFE));
      std::shared_ptr<Tensor> Oi(Tensor::create({T, 1}, kInt32, Tensor::CAFFE));
      // V reads indices as T rows of depth values, flattening its leading dimensions.
      setLinearViewOf(V.get(), indices, 0, T * depth, 0);
      // Commands hold raw pointers, so the list's temporaries must own these tensors after this
      // method returns. The commands are added in the order their results are needed: cast,
      // product, cast back.
      list.temporaries.push_back(V);
      list.temporaries.push_back(Vf);
      list.body.push_back(gatherCast(V.get(), Vf.get(), 1));
      list.temporaries.push_back(Of);
      list.body.push_back(CommandFactory::matMulCommand(
          Vf.get(), K.get(), Of.get(), nullptr, false, false));
      list.temporaries.push_back(Oi);
      list.body.push_back(gatherCast(Of.get(), Oi.get(), 3));
      offsets = Oi;
    } else {
      // offset = sum over the tuple of index * element stride, in int32.
      std::shared_ptr<Tensor> sum;
      // Adds one product per tuple position and one sum for each position after the first: depth 3
      // gives three products and two sums. In-range offsets stay below total, which was checked to
      // fit int32.
      for (int i = 0; i < depth; ++i) {
        auto s = context.createConstTensor(op, {1}, kInt32, Tensor::CAFFE);
        if (!s)
          return false;
        // A one-element tensor, which BinaryOp applies to the whole column without a broadcast
        // view.
        s->host<int32_t>()[0] = strides[i];
        std::shared_ptr<Tensor> column(
            Tensor::create({T, 1}, kInt32, Tensor::CAFFE));
        TensorDescription* des = TensorUtils::describe(column.get());
        des->memoryType = TensorDescription::MEMORY_VIRTUAL;
        // Column i of the index table, read without a copy: it starts at i and steps by depth. For
        // depth 2, i = 1 and T = 3 it takes elements 1, 3 and 5.
        RasterRegion r;
        r.origin = indices;
        r.src.offset = i;
        r.src.stride[2] = depth;
        r.size[2] = T;
        des->regions.push_back(r);
        std::shared_ptr<Tensor> product(
            Tensor::create({T, 1}, kInt32, Tensor::CAFFE));
        list.temporaries.push_back(column);
        list.temporaries.push_back(product);
        list.body.push_back(CommandFactory::binaryCommand(
            2, column.get(), s.get(), product.get()));
        // The first product starts the sum. depth is at least 1 in this branch, so sum is set when
        // the loop ends.
        if (!sum) {
          sum = product;
          continue;
        }
        std::shared_ptr<Tensor> next(
            Tensor::create({T, 1}, kInt32, Tensor::CAFFE));
        list.temporaries.push_back(next);
        list.body.push_back(CommandFactory::binaryCommand(
            0, sum.get(), product.get(), next.get()));
        sum = next;
      }
      offsets = sum;
    }
    const int32_t in = static_cast<int32_t>(inner);
    // The offsets already count elements, so the source step is 1, where GatherGeometry steps by
    // inner. The destination still moves by inner per tuple: with inner 5, offset 30 at iteration
    // 1 copies elements 30..34 to 5..9.
    list.body.push_back(gatherLoop(op, T, {1, 1, in}, {in, in, 1}, {in, in, 1},
                                   {in, 1}, x, offsets.get(), y));
    TensorUtils::describe(y)->memoryType = TensorDescription::MEMORY_BACKEND;
    return true;
  }
};

}  // namespace

// Both read and write plain row-major offsets: packed tensors are viewed
// channel-first.
void registerGeometryGather() {
  // One computer serves both types, since it takes the axis from whichever of the parameter table
  // and the third input is present.
  GeometryComputer::registerComputer(
      std::make_shared<ChannelFirstGeometry>(
          std::make_shared<GatherGeometry>()),
      {static_cast<int>(OpType::Gather), static_cast<int>(OpType::GatherV2)},
      2);
  GeometryComputer::registerComputer(std::make_shared<ChannelFirstGeometry>(
                                         std::make_shared<GatherNDGeometry>()),
                                     {static_cast<int>(OpType::GatherND)}, 2);
}

}  // namespace Ulmo
