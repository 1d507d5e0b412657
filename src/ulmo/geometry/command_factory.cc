/*
 * Serialises small ops into flatbuffers and wraps them as commands together with their input and
 * output tensors. Each command helper finishes its parameter table first, passes the offset on to
 * be wrapped in an op table, finishes the buffer and has opCommand copy the bytes. That order is
 * required, since flatbuffers does not allow one table to be started while another is open. The
 * functions at the end describe linear copies between tensors instead of ops.
 */
#include "ulmo/geometry/command_factory.h"

#include "ulmo/core/tensor_utils.h"

namespace Ulmo {

namespace {

// A starting size in bytes and not a limit: the builder grows when a table needs more.
constexpr size_t kBuilderCapacity = 1024;

// The tag and the offset must name the same parameter type, because a flatbuffers union stores
// them separately and readers go by the tag. The builder is left unfinished, so the caller decides
// what the root is.
flatbuffers::Offset<Op> finishOp(flatbuffers::FlatBufferBuilder& builder,
                                 OpType type,
                                 OpParameter tag,
                                 flatbuffers::Offset<void> param) {
  OpBuilder op(builder);
  op.add_type(type);
  op.add_main_type(tag);
  op.add_main(param);
  return op.Finish();
}

}  // namespace

// The builder must already be finished, as GetBufferPointer requires it.
Command CommandFactory::opCommand(const flatbuffers::FlatBufferBuilder& builder,
                                  const std::vector<Tensor*>& inputs,
                                  const std::vector<Tensor*>& outputs) {
  Command command;
  // Copied because the helpers' builders are locals and free their memory on return.
  command.buffer.assign(builder.GetBufferPointer(),
                        builder.GetBufferPointer() + builder.GetSize());
  // Comes after the assign, which supplies the bytes that the op is read from.
  command.rebindOp();
  command.inputs = inputs;
  command.outputs = outputs;
  return command;
}

Command CommandFactory::binaryCommand(int32_t operation,
                                      Tensor* a,
                                      Tensor* b,
                                      Tensor* out) {
  flatbuffers::FlatBufferBuilder builder(kBuilderCapacity);
  BinaryOpParamsBuilder param(builder);
  param.add_opType(operation);
  const auto offset = param.Finish();
  builder.Finish(finishOp(builder, OpType::BinaryOp,
                          OpParameter::BinaryOpParams, offset.Union()));
  return opCommand(builder, {a, b}, {out});
}

Command CommandFactory::unaryCommand(int32_t operation,
                                     Tensor* in,
                                     Tensor* out) {
  flatbuffers::FlatBufferBuilder builder(kBuilderCapacity);
  UnaryOpParamsBuilder param(builder);
  param.add_opType(operation);
  const auto offset = param.Finish();
  builder.Finish(finishOp(builder, OpType::UnaryOp, OpParameter::UnaryOpParams,
                          offset.Union()));
  return opCommand(builder, {in}, {out});
}

Command CommandFactory::reductionCommand(int32_t operation,
                                         Tensor* in,
                                         Tensor* out) {
  flatbuffers::FlatBufferBuilder builder(kBuilderCapacity);
  // The vector has to be created before the table builder below starts, as flatbuffers cannot
  // write a vector inside an open table.
  const auto axes = builder.CreateVector(std::vector<int32_t>{1});
  ReductionParamsBuilder param(builder);
  // The code is narrowed to 8 bits, so operation must lie within -128 to 127.
  param.add_operation(static_cast<int8_t>(operation));
  param.add_dims(axes);
  param.add_keepDims(true);
  const auto offset = param.Finish();
  builder.Finish(finishOp(builder, OpType::Reduction,
                          OpParameter::ReductionParams, offset.Union()));
  return opCommand(builder, {in}, {out});
}

Command CommandFactory::matMulCommand(Tensor* a,
                                      Tensor* b,
                                      Tensor* c,
                                      Tensor* bias,
                                      bool transposeA,
                                      bool transposeB) {
  flatbuffers::FlatBufferBuilder builder(kBuilderCapacity);
  MatMulParamsBuilder param(builder);
  param.add_transposeA(transposeA);
  param.add_transposeB(transposeB);
  const auto offset = param.Finish();
  builder.Finish(finishOp(builder, OpType::MatMul, OpParameter::MatMulParams,
                          offset.Union()));
  // Without a bias the op gets two inputs and not a null third one.
  std::vector<Tensor*> inputs = {a, b};
  if (bias)
    inputs.push_back(bias);
  return opCommand(builder, inputs, {c});
}

// Returns an offset and not a command: the caller still has to finish the builder, and must have
// no table open in it when calling.
flatbuffers::Offset<Op> CommandFactory::poolOp(
    flatbuffers::FlatBufferBuilder& builder,
    int kernelX,
    int kernelY,
    int strideX,
    int strideY,
    int8_t kind,
    int8_t padMode,
    int padX,
    int padY,
    bool global,
    int8_t countMode) {
  PoolParamsBuilder param(builder);
  param.add_kernelX(kernelX);
  param.add_kernelY(kernelY);
  param.add_strideX(strideX);
  param.add_strideY(strideY);
  param.add_padX(padX);
  param.add_padY(padY);
  param.add_isGlobal(global);
  param.add_poolType(kind);
  param.add_padType(padMode);
  if (countMode != 0)
    param.add_countMode(countMode);
  const auto offset = param.Finish();
  return finishOp(builder, OpType::Pooling, OpParameter::PoolParams,
                  offset.Union());
}

void fillLinearRegion(RasterRegion& region,
                      Tensor* origin,
                      int sourceOffset,
                      int count,
                      int destOffset) {
  // Resets the region first, so nothing from an earlier use survives. Source offset 6, count 4 and
  // destination offset 0 copy elements 6 to 9 to positions 0 to 3.
  region = RasterRegion();
  region.src.offset = sourceOffset;
  region.dst.offset = destOffset;
  region.size[2] = count;
  region.origin = origin;
}

void setLinearViewOf(Tensor* tensor,
                     Tensor* origin,
                     int sourceOffset,
                     int count,
                     int destOffset) {
  TensorDescription* des = TensorUtils::describe(tensor);
  des->memoryType = TensorDescription::MEMORY_VIRTUAL;
  RasterRegion region;
  fillLinearRegion(region, origin, sourceOffset, count, destOffset);
  // Appends and never clears, so a view can be assembled from pieces: 3 elements at destination 0,
  // then 2 at destination 3, describe five elements.
  des->regions.push_back(region);
}

}  // namespace Ulmo
