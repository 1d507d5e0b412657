/*
 * Builds small Ulmo models in memory and returns them as flatbuffer bytes. ModelBuilder gathers
 * tensors, ops and regions in one object tree, net_, where a tensor's index is its position in the
 * name list, and finish() packs that tree. The param helpers make the union that addOp moves into
 * an op. Other free functions write the buffer directly with the flatbuffers builder, so that a
 * model can lack a key, a union value or an index vector. The last helpers cut or alter finished
 * bytes, or pack a single op with no net around it.
 */
#include "ulmo/testing/model_builder.h"

#include <utility>

namespace Ulmo {
namespace testkit {
namespace {

// The bytes are copied out because the builder owns its buffer and frees it when this function
// returns.
std::vector<uint8_t> Serialize(const NetT& net) {
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(Net::Pack(fbb, &net));
  return std::vector<uint8_t>(fbb.GetBufferPointer(),
                              fbb.GetBufferPointer() + fbb.GetSize());
}

// Type and format are cast without a range check, so a caller can store a value that the schema's
// enum does not name.
std::unique_ptr<BlobT> MakeBlob(const std::vector<int>& dims,
                                int dataType,
                                int dataFormat) {
  auto blob = std::make_unique<BlobT>();
  blob->dims = dims;
  blob->dataType = static_cast<DataType>(dataType);
  blob->dataFormat = static_cast<int8_t>(dataFormat);
  return blob;
}

std::unique_ptr<ViewInfoT> MakeView(int offset,
                                    const std::vector<int>& stride) {
  auto view = std::make_unique<ViewInfoT>();
  view->offset = offset;
  view->stride = stride;
  return view;
}

}  // namespace

ModelBuilder::ModelBuilder() = default;

// Names are not looked up first: adding "x" twice gives two tensors with different indices.
int ModelBuilder::addTensor(const std::string& name) {
  net_.tensorNames.push_back(name);
  return static_cast<int>(net_.tensorNames.size()) - 1;
}

// Adds a tensor and an Input op of the same name that produces it, so the returned index can go
// straight into a later op's inputs.
int ModelBuilder::addInput(const std::string& name,
                           const std::vector<int>& dims,
                           int dataType,
                           int dataFormat) {
  const int index = addTensor(name);
  auto* input = new InputParamsT();
  input->dims = dims;
  input->dataType = static_cast<DataType>(dataType);
  // A negative format leaves the field at the default that InputParamsT gives it.
  if (dataFormat >= 0)
    input->dataFormat = static_cast<int8_t>(dataFormat);
  OpParameterUnion param;
  param.type = OpParameter::InputParams;
  param.value = input;
  addOp(OpType::Input, name, {}, {index}, std::move(param));
  return index;
}

// Shared end of the addConst variants, which differ only in the blob field they fill; none of them
// compares the number of values with dims.
int ModelBuilder::addConstOp(const std::string& name,
                             std::unique_ptr<BlobT> blob) {
  const int index = addTensor(name);
  OpParameterUnion param;
  param.type = OpParameter::Blob;
  // The union holds a bare pointer and deletes it according to its type tag, so the tag must match
  // the object and the unique_ptr has to give up ownership here.
  param.value = blob.release();
  addOp(OpType::Const, name, {}, {index}, std::move(param));
  return index;
}

int ModelBuilder::addConst(const std::string& name,
                           const std::vector<int>& dims,
                           const std::vector<float>& values,
                           int dataFormat) {
  auto blob = MakeBlob(dims, 1, dataFormat);
  blob->floatData = values;
  return addConstOp(name, std::move(blob));
}

int ModelBuilder::addConstInt32(const std::string& name,
                                const std::vector<int>& dims,
                                const std::vector<int32_t>& values) {
  auto blob = MakeBlob(dims, 3, 0);
  blob->int32Data = values;
  return addConstOp(name, std::move(blob));
}

// Stores each 16-bit pattern as two bytes, low byte first whatever the host's byte order: 0x3C00
// becomes 0x00, 0x3C. The blob's byte data is thus twice as long as `halves`.
int ModelBuilder::addConstHalf(const std::string& name,
                               const std::vector<int>& dims,
                               const std::vector<uint16_t>& halves) {
  auto blob = MakeBlob(dims, 19, 0);
  for (uint16_t h : halves) {
    blob->uint8Data.push_back(static_cast<uint8_t>(h & 0xff));
    blob->uint8Data.push_back(static_cast<uint8_t>(h >> 8));
  }
  return addConstOp(name, std::move(blob));
}

// The returned pointer lets a caller adjust the op before finish(). It stays valid while more ops
// are added, since growing the vector moves only the unique_ptrs, but net_ keeps ownership.
OpT* ModelBuilder::addOp(OpType type,
                         const std::string& name,
                         const std::vector<int>& inputs,
                         const std::vector<int>& outputs,
                         OpParameterUnion param) {
  auto op = std::make_unique<OpT>();
  op->type = type;
  op->name = name;
  op->inputIndexes = inputs;
  op->outputIndexes = outputs;
  op->main = std::move(param);
  net_.ops.push_back(std::move(op));
  return net_.ops.back().get();
}

TensorInfoT* ModelBuilder::addTensorInfo(int index,
                                         const std::vector<int>& dims,
                                         int dataType,
                                         int dataFormat) {
  auto info = std::make_unique<TensorInfoT>();
  info->index = index;
  info->blob = MakeBlob(dims, dataType, dataFormat);
  net_.tensorInfos.push_back(std::move(info));
  return net_.tensorInfos.back().get();
}

// Call addTensorInfo for this index first: with no matching entry nothing is added. If several
// entries share the index, only the first gets the region.
void ModelBuilder::addRegion(int index,
                             int origin,
                             int srcOffset,
                             const std::vector<int>& srcStride,
                             int dstOffset,
                             const std::vector<int>& dstStride,
                             const std::vector<int>& size) {
  for (auto& info : net_.tensorInfos) {
    if (info->index != index)
      continue;
    auto region = std::make_unique<RegionInfoT>();
    region->src = MakeView(srcOffset, srcStride);
    region->dst = MakeView(dstOffset, dstStride);
    region->size = size;
    region->origin = origin;
    info->regions.push_back(std::move(region));
    return;
  }
}

void ModelBuilder::addOutputName(const std::string& name) {
  net_.outputNames.push_back(name);
}

// Packing leaves net_ unchanged, so a builder can be finished, extended and finished again.
std::vector<uint8_t> ModelBuilder::finish() const {
  return Serialize(net_);
}

// One kernel and one stride value serve both axes; fields not set here keep their schema defaults,
// and no weights are attached.
OpParameterUnion convolutionParam(int kernel, int stride, int outputCount) {
  auto* conv = new Convolution2DT();
  conv->common = std::make_unique<ConvolutionParamsT>();
  conv->common->kernelX = conv->common->kernelY = kernel;
  conv->common->strideX = conv->common->strideY = stride;
  conv->common->outputCount = outputCount;
  OpParameterUnion param;
  param.type = OpParameter::Convolution2D;
  param.value = conv;
  return param;
}

OpParameterUnion poolParam(int kernel, int stride) {
  auto* pool = new PoolParamsT();
  pool->kernelX = pool->kernelY = kernel;
  pool->strideX = pool->strideY = stride;
  OpParameterUnion param;
  param.type = OpParameter::PoolParams;
  param.value = pool;
  return param;
}

// Makes one UnaryOp command per slot list, run for a single loop pass. For example, {{1, 0}, {2,
// 1}} gives two commands with two views each.
OpParameterUnion loopParam(int tensorCount,
                           const std::vector<int>& inputSlots,
                           const std::vector<int>& outputSlots,
                           const std::vector<std::vector<int>>& commandSlots) {
  auto* loop = new LoopParamsT();
  loop->tensorCount = tensorCount;
  loop->loopCount = 1;
  loop->inputIndexes = inputSlots;
  loop->outputIndexes = outputSlots;
  for (const auto& slots : commandSlots) {
    auto command = std::make_unique<RegionCommandT>();
    command->op = std::make_unique<OpT>();
    command->op->type = OpType::UnaryOp;
    command->indexes = slots;
    // One view per slot keeps `views` as long as `indexes`; the size of {1, 1, 1} limits each
    // command to one element.
    for (size_t i = 0; i < slots.size(); ++i)
      command->views.push_back(MakeView(0, {1, 1, 1}));
    command->size = {1, 1, 1};
    loop->commands.push_back(std::move(command));
  }
  OpParameterUnion param;
  param.type = OpParameter::LoopParams;
  param.value = loop;
  return param;
}

// The tag is not checked, so it may be one the union does not define. The null value leaves
// nothing to free.
OpParameterUnion rawTag(int tag) {
  OpParameterUnion param;
  param.type = static_cast<OpParameter>(tag);
  param.value = nullptr;
  return param;
}

std::vector<uint8_t> pluginModelWithKeylessAttribute() {
  flatbuffers::FlatBufferBuilder fbb;
  // Built field by field: the generated builder refuses a missing key.
  const auto start = fbb.StartTable();
  // A field equal to its default, the last argument, is normally left out of the table; 5 differs
  // from 0, so it is written.
  fbb.AddElement<int32_t>(Attribute::VT_INTVALUE, 5, 0);
  const flatbuffers::Offset<Attribute> attribute(fbb.EndTable(start));
  const auto attributes = fbb.CreateVector(&attribute, 1);
  const auto plugin =
      CreatePluginParams(fbb, fbb.CreateString("kernel"), attributes);
  const std::vector<int32_t> outputs = {0};
  // The 0 after the name is a null offset, which leaves the input list out of the op.
  const auto op = CreateOp(fbb, OpType::Plugin, fbb.CreateString("p"), 0,
                           fbb.CreateVector(outputs), OpParameter::PluginParams,
                           plugin.Union());
  const auto ops = fbb.CreateVector(&op, 1);
  const auto names = fbb.CreateVectorOfStrings({"t"});
  fbb.Finish(CreateNet(fbb, ops, names));
  return std::vector<uint8_t>(fbb.GetBufferPointer(),
                              fbb.GetBufferPointer() + fbb.GetSize());
}

// Writes a ReLU from "x" to "y" whose union has a type but no value: the builder drops a null
// offset, so only the tag reaches the buffer.
std::vector<uint8_t> modelWithTagOnly(int tag) {
  flatbuffers::FlatBufferBuilder fbb;
  const std::vector<int32_t> input = {0};
  const std::vector<int32_t> output = {1};
  const auto op = CreateOp(fbb, OpType::ReLU, fbb.CreateString("r"),
                           fbb.CreateVector(input), fbb.CreateVector(output),
                           static_cast<OpParameter>(tag), 0);
  const auto names = fbb.CreateVectorOfStrings({"x", "y"});
  fbb.Finish(CreateNet(fbb, fbb.CreateVector(&op, 1), names));
  return std::vector<uint8_t>(fbb.GetBufferPointer(),
                              fbb.GetBufferPointer() + fbb.GetSize());
}

// Tells three cases apart: a null pointer omits the field, an empty vector writes a list of length
// zero, and other indices are written as given, even beyond the two tensor names.
std::vector<uint8_t> modelWithOutputIndexes(const std::vector<int>* outputs) {
  flatbuffers::FlatBufferBuilder fbb;
  const std::vector<int32_t> input = {0};
  flatbuffers::Offset<flatbuffers::Vector<int32_t>> output_slot = 0;
  if (outputs)
    output_slot = fbb.CreateVector(*outputs);
  const auto op = CreateOp(fbb, OpType::ReLU, fbb.CreateString("r"),
                           fbb.CreateVector(input), output_slot);
  const auto names = fbb.CreateVectorOfStrings({"x", "y"});
  fbb.Finish(CreateNet(fbb, fbb.CreateVector(&op, 1), names));
  return std::vector<uint8_t>(fbb.GetBufferPointer(),
                              fbb.GetBufferPointer() + fbb.GetSize());
}

// Puts the tag without a value one level deeper, on the op inside a loop's command. A flatbuffer
// table must be complete before another can refer to it, hence the order: inner op, command, loop,
// outer op, net.
std::vector<uint8_t> loopModelWithInnerTag(int tag) {
  flatbuffers::FlatBufferBuilder fbb;
  const auto inner =
      CreateOp(fbb, OpType::UnaryOp, 0, 0, 0, static_cast<OpParameter>(tag), 0);
  const auto command = CreateRegionCommand(fbb, inner);
  const std::vector<int32_t> in_slots = {0};
  const std::vector<int32_t> out_slots = {1};
  const auto loop = CreateLoopParams(fbb, fbb.CreateVector(in_slots),
                                     fbb.CreateVector(out_slots), 0, 2, 1, true,
                                     fbb.CreateVector(&command, 1));
  const std::vector<int32_t> input = {0};
  const std::vector<int32_t> output = {1};
  const auto op = CreateOp(fbb, OpType::While, fbb.CreateString("loop"),
                           fbb.CreateVector(input), fbb.CreateVector(output),
                           OpParameter::LoopParams, loop.Union());
  const auto names = fbb.CreateVectorOfStrings({"x", "y"});
  fbb.Finish(CreateNet(fbb, fbb.CreateVector(&op, 1), names));
  return std::vector<uint8_t>(fbb.GetBufferPointer(),
                              fbb.GetBufferPointer() + fbb.GetSize());
}

// The length is capped because an iterator past the end is undefined: asking for 250 of 100 bytes
// returns all 100, and 0 returns none.
std::vector<uint8_t> truncated(const std::vector<uint8_t>& bytes,
                               size_t length) {
  return std::vector<uint8_t>(bytes.begin(),
                              bytes.begin() + std::min(length, bytes.size()));
}

// XOR flips just the bits set in `mask`: 0x05 with mask 0x01 becomes 0x04, and a second call
// restores it. A position past the end or a zero mask returns an equal copy.
std::vector<uint8_t> flipped(const std::vector<uint8_t>& bytes,
                             size_t position,
                             uint8_t mask) {
  std::vector<uint8_t> copy = bytes;
  if (position < copy.size())
    copy[position] ^= mask;
  return copy;
}

// The buffer's root is an Op, not a Net, so it must be read as an Op. 1024 is only the builder's
// initial size; it grows when needed.
std::vector<uint8_t> packOp(const OpT& op) {
  flatbuffers::FlatBufferBuilder builder(1024);
  builder.Finish(Op::Pack(builder, &op));
  return std::vector<uint8_t>(builder.GetBufferPointer(),
                              builder.GetBufferPointer() + builder.GetSize());
}

// The local op takes over the param's value and frees it on return, by which time the bytes have
// been copied out.
std::vector<uint8_t> packOp(OpType type,
                            OpParameterUnion param,
                            const std::string& name) {
  OpT op;
  op.type = type;
  op.name = name;
  op.main = std::move(param);
  return packOp(op);
}

}  // namespace testkit
}  // namespace Ulmo
