/*
 * Finds the computer for an operator type and runs it to turn the operator into commands.
 * initRegistry installs the process-wide registry and fills it from the registration rows; search
 * then picks a computer, and compute runs it and queues outputs that were left virtual. The
 * context can turn such tensors into real ones by appending Raster commands, and it owns constant
 * tensors whose static buffers go back to the backend in clear or on destruction. Commands refer
 * to tensors by raw pointer, so the list and the context must outlive their use.
 */
#include "ulmo/geometry/geometry_computer.h"

#include <utility>

#include "ulmo/core/backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"

namespace Ulmo {

namespace {

// Returns a reference to the pointer so that initRegistry can assign it. It is null until then,
// which search and registerComputer both check for.
GeometryComputerRegistry*& globalRegistry() {
  static GeometryComputerRegistry* registry = nullptr;
  return registry;
}

}  // namespace

// ---- Command ----------------------------------------------------------------

void Command::rebindOp() {
  // With an empty buffer op is left alone, because it then points into the model and not into this
  // command.
  if (!buffer.empty())
    op = flatbuffers::GetRoot<Op>(buffer.data());
}

// The copied op still points into the other command's buffer until rebindOp moves it to this
// one's; without that step it would dangle once the source is destroyed.
Command::Command(const Command& other)
    : op(other.op),
      inputs(other.inputs),
      outputs(other.outputs),
      buffer(other.buffer) {
  rebindOp();
}

Command& Command::operator=(const Command& other) {
  if (this != &other) {
    op = other.op;
    inputs = other.inputs;
    outputs = other.outputs;
    buffer = other.buffer;
    rebindOp();
  }
  return *this;
}

// The source keeps its old op value while its buffer has been moved out, so a moved-from command
// may be destroyed or assigned to but its op must not be read.
Command::Command(Command&& other) noexcept
    : op(other.op),
      inputs(std::move(other.inputs)),
      outputs(std::move(other.outputs)),
      buffer(std::move(other.buffer)) {
  rebindOp();
}

Command& Command::operator=(Command&& other) noexcept {
  // The guard keeps a self-move from emptying the vectors it is meant to preserve.
  if (this != &other) {
    op = other.op;
    inputs = std::move(other.inputs);
    outputs = std::move(other.outputs);
    buffer = std::move(other.buffer);
    rebindOp();
  }
  return *this;
}

// ---- GeometryContext --------------------------------------------------------

GeometryContext::GeometryContext(std::shared_ptr<Backend> backend,
                                 bool permitsVirtualOutputs,
                                 int32_t forwardType)
    : permits_virtual_outputs_(permitsVirtualOutputs),
      backend_(std::move(backend)),
      forward_type_(forwardType) {
  // The Raster op carries nothing but its type, so it is serialised once here and its bytes are
  // copied into each Raster command. They are copied out of the builder because its memory ends
  // with this constructor.
  flatbuffers::FlatBufferBuilder builder(1024);
  OpBuilder op(builder);
  op.add_type(OpType::Raster);
  builder.Finish(op.Finish());
  raster_op_.assign(builder.GetBufferPointer(),
                    builder.GetBufferPointer() + builder.GetSize());
}

namespace {

// The backend field is set only after a buffer was acquired, so a null owner means there is
// nothing to return. The storage kind must match the Static used when acquiring.
void releaseStatic(const std::shared_ptr<Tensor>& tensor) {
  Backend* owner = TensorUtils::describe(tensor.get())->backend;
  if (owner)
    owner->onReleaseBuffer(tensor.get(), Static);
}

}  // namespace

// Members are destroyed after this body has run, so backend_ still keeps the backend alive while
// the buffers are returned.
GeometryContext::~GeometryContext() {
  for (auto& entry : const_tensors_) {
    for (auto& tensor : entry.second)
      releaseStatic(tensor);
  }
  // Temporary constants not cleared yet go back too, so a context destroyed
  // on an error path holds nothing.
  for (auto& tensor : temp_consts_)
    releaseStatic(tensor);
}

// Commands hold raw pointers to the temporary constants, so a list that uses them must be finished
// with before this call.
void GeometryContext::clear() {
  virtual_outputs_.clear();
  for (auto& tensor : temp_consts_)
    releaseStatic(tensor);
  temp_consts_.clear();
}

// The first call returns the shared empty list and not the entry it has just made. A caller that
// then creates constants under the key must call again to see them; later calls return a reference
// to the live entry, which grows with createConstTensor.
const std::vector<std::shared_ptr<Tensor>>& GeometryContext::findCachedTensor(
    const Op* key) {
  auto it = const_tensors_.find(key);
  if (it != const_tensors_.end())
    return it->second;
  const_tensors_.emplace(key, std::vector<std::shared_ptr<Tensor>>());
  return empty_;
}

std::shared_ptr<Tensor> GeometryContext::createConstTensor(
    const Op* key,
    const std::vector<int>& shape,
    ElementType type,
    int dimensionType) {
  std::shared_ptr<Tensor> tensor(Tensor::create(shape, type, dimensionType));
  if (!tensor || !backend_)
    return nullptr;
  TensorDescription* des = TensorUtils::describe(tensor.get());
  // The usage is set before the request, so the backend already sees a constant when it is asked
  // for the buffer.
  des->usage = TensorDescription::CONSTANT;
  if (!backend_->onAcquireBuffer(tensor.get(), Static))
    return nullptr;
  // Recorded only after the buffer was granted, since releaseStatic takes this field as the sign
  // that there is one to return.
  des->backend = backend_.get();
  // A missing key is not added here; only findCachedTensor creates entries. An operator that never
  // asked for its cache therefore gets constants that last until clear.
  auto it = const_tensors_.find(key);
  if (it != const_tensors_.end())
    it->second.push_back(tensor);
  else
    temp_consts_.push_back(tensor);
  return tensor;
}

// The context keeps no record of this tensor, so neither clear nor the destructor returns its
// buffer; that stays with the caller.
bool GeometryContext::acquireConstBuffer(Tensor* tensor) {
  if (!backend_ || !backend_->onAcquireBuffer(tensor, Static))
    return false;
  TensorDescription* des = TensorUtils::describe(tensor);
  des->usage = TensorDescription::CONSTANT;
  des->backend = backend_.get();
  return true;
}

// The pointer leads into raster_op_ and is valid as long as the context.
const Op* GeometryContext::rasterOp() const {
  return flatbuffers::GetRoot<Op>(raster_op_.data());
}

void GeometryContext::pushVirtualOutput(Tensor* tensor) {
  virtual_outputs_.push_back(tensor);
}

void GeometryContext::realizeVirtualTensor(Tensor* tensor, CommandList& list) {
  TensorDescription* des = TensorUtils::describe(tensor);
  if (des->memoryType != TensorDescription::MEMORY_VIRTUAL)
    return;
  auto input = std::make_shared<Tensor>(4, Tensor::CAFFE);
  TensorUtils::copyShape(tensor, input.get(), /*copyLayout=*/true);
  input->setElementType(tensor->getType());
  TensorDescription* inDes = TensorUtils::describe(input.get());
  inDes->regions = std::move(des->regions);
  des->regions.clear();
  inDes->memoryType = TensorDescription::MEMORY_VIRTUAL;
  // From here on the tensor counts as real, so a second call returns at the top and adds no second
  // Raster.
  des->memoryType = TensorDescription::MEMORY_BACKEND;
  Command command;
  command.buffer = raster_op_;
  command.rebindOp();
  command.inputs = {input.get()};
  command.outputs = {tensor};
  list.body.push_back(std::move(command));
  // The command holds just a raw pointer to this input; the list's reference keeps it alive.
  list.temporaries.push_back(std::move(input));
}

// Works depth first: the commands for the origins are appended before the tensor's own, so running
// the list in order finds each source filled in.
void GeometryContext::realizeVirtualTensorRecursive(Tensor* tensor,
                                                    CommandList& list) {
  TensorDescription* des = TensorUtils::describe(tensor);
  if (des->memoryType != TensorDescription::MEMORY_VIRTUAL)
    return;
  // A region list that reaches back to the tensor itself would loop; each
  // step of the walk is bounded by the depth of the view chain.
  for (size_t i = 0; i < des->regions.size(); ++i) {
    // The origin is read again on each pass, since a successful fuse makes the region refer to
    // what lay behind it. For a chain t, v2, v1, real tensor where both steps fuse, t ends up
    // reading the real tensor directly and this walk needs no Raster for v1 or v2.
    for (;;) {
      Tensor* origin = des->regions[i].origin;
      if (!origin || origin == tensor)
        break;
      TensorDescription* o = TensorUtils::describe(origin);
      if (o->memoryType != TensorDescription::MEMORY_VIRTUAL ||
          o->regions.size() != 1 ||
          !TensorUtils::fuseRegion(o->regions[0], des->regions[i])) {
        break;
      }
    }
    // A virtual origin that has several regions or could not be fused needs content of its own
    // before t can be read from it.
    Tensor* origin = des->regions[i].origin;
    if (origin && origin != tensor)
      realizeVirtualTensorRecursive(origin, list);
  }
  realizeVirtualTensor(tensor, list);
}

// ---- GeometryComputer and its registry -----------------------------------

bool GeometryComputer::compute(const GeometryComputer& computer,
                               const Op* op,
                               const std::vector<Tensor*>& inputs,
                               const std::vector<Tensor*>& outputs,
                               GeometryContext& context,
                               CommandList& list) {
  const bool result = computer.onCompute(op, inputs, outputs, context, list);
  for (Tensor* output : outputs) {
    const TensorDescription* des = TensorUtils::describe(output);
    if (des->memoryType != TensorDescription::MEMORY_VIRTUAL)
      continue;
    // When virtual outputs are permitted, an intermediate one stays as a description and a later
    // operator can read through its regions; a session output must hold real data either way.
    if (!context.permitsVirtualOutputs() ||
        des->usage == TensorDescription::OUTPUT) {
      context.pushVirtualOutput(output);
    }
  }
  return result;
}

// The command borrows the op from the model and leaves its buffer empty, so the model must outlive
// the list.
bool DefaultGeometryComputer::onCompute(const Op* op,
                                        const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs,
                                        GeometryContext& context,
                                        CommandList& list) const {
  Command command;
  command.op = op;
  command.inputs = inputs;
  command.outputs = outputs;
  list.body.push_back(std::move(command));
  return true;
}

GeometryComputerRegistry* GeometryComputerRegistry::instance() {
  return globalRegistry();
}

// Calls made before initRegistry has installed a registry, and calls with kind 1, have no effect.
void GeometryComputer::registerComputer(
    std::shared_ptr<GeometryComputer> computer,
    const std::vector<int>& types,
    int kind) {
  GeometryComputerRegistry* registry = globalRegistry();
  if (!registry || !computer)
    return;
  std::map<int, std::shared_ptr<GeometryComputer>>* table = nullptr;
  if (kind == 0)
    table = &registry->main_;
  else if (kind == 2)
    table = &registry->second_;
  else
    return;
  // emplace does not replace an existing entry, so the order of registration decides which
  // computer serves a type that is registered twice.
  for (int type : types)
    table->emplace(type, computer);
}

void GeometryComputer::initRegistry() {
  if (globalRegistry())
    return;
  // The pointer must be in place before the registration functions run, because registerComputer
  // reads it and drops everything while it is null.
  globalRegistry() = new GeometryComputerRegistry();  // lives for the process
  registerGeometryComputers();
}

void initGeometryRegistry() {
  GeometryComputer::initRegistry();
}

// A type found only in the main table is still returned for kind 2, as that lookup falls through.
// Before initRegistry the answer is a static default computer, so the operator is kept as it is.
const GeometryComputer* GeometryComputer::search(int type, int kind) {
  GeometryComputerRegistry* registry = globalRegistry();
  if (!registry) {
    static const DefaultGeometryComputer kDefault;
    return &kDefault;
  }
  if (kind == 1)
    return registry->defaultComputer();
  if (kind == 2) {
    auto it = registry->second_.find(type);
    if (it != registry->second_.end())
      return it->second.get();
  }
  auto it = registry->main_.find(type);
  if (it != registry->main_.end())
    return it->second.get();
  return registry->defaultComputer();
}

// The row order matters because the first computer registered for a type wins. Rows with a null
// function hold a position and are skipped by registerGeometryComputers.
const std::vector<GeometryRegistration>& geometryRegistrationOrder() {
  static const std::vector<GeometryRegistration> kOrder = {
      {"ShapeOps", registerShapeGeometry},
      {"Permute", registerGeometryPermute},
      {"Tile", registerGeometryTile},
      {"Reshape", registerGeometryReshape},
      {"Reduction", registerGeometryReduction},
      {"InnerProduct", registerGeometryInnerProduct},
      {"DepthToSpace", registerGeometryDepthToSpace},
      {"BroadcastTo", registerGeometryBroadcastTo},
      {"ConvertTensor", registerGeometryConvertTensor},
      {"CosineSimilarity", nullptr},
      {"NC4HW4Convert", registerGeometryPacked},
      {"CropPad", registerGeometryCropPad},
      {"StridedSlice", registerGeometryStridedSlice},
      {"Select", registerGeometrySelect},
      {"TensorArray", registerGeometryTensorArray},
      {"Reverse", registerGeometryReverse},
      {"LSTM", registerGeometryLSTM},
      {"Conv2DBackPropFilter", registerGeometryConv2DBackPropFilter},
      {"SpatialProduct", nullptr},
      {"Convolution3D", registerGeometryConvolution3D},
      {"Convolution", registerGeometryConvolution},
      {"Fill", registerGeometryFill},
      {"Gather", registerGeometryGather},
      {"BatchMatMul", registerGeometryBatchMatMul},
      {"PoolGrad", registerGeometryPoolGrad},
      {"Dilation2D", registerGeometryDilation2D},
      {"SpaceToBatchND", registerGeometrySpaceToBatchND},
      {"Pooling3D", nullptr},
      {"ELU", registerGeometryElu},
      {"Threshold", registerGeometryThreshold},
      {"LRN", nullptr},
      {"Slice", registerGeometrySlice},
      {"Concat", registerGeometryConcat},
      {"TanH", registerGeometryActivation},
      {"Binary", registerGeometryBinary},
  };
  return kOrder;
}

void registerGeometryComputers() {
  for (const GeometryRegistration& row : geometryRegistrationOrder()) {
    if (row.registerFunction)
      row.registerFunction();
  }
}

}  // namespace Ulmo
