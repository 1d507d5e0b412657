// Random small op graphs (types among the registered shape and geometry
// computers and a few without, random shapes with 0, -1, huge and 7-D
// extents, random parameter tables and content) through shape inference,
// the geometry transform and the raster execution; then random regions
// against random tensors through the raster's onResize and onExecute.
// Every input ends in a code or a message, never a crash or a sanitizer
// report. Run with -close_fd_mask=1 to keep the messages off the terminal.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_raster.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/geometry_transform.h"

namespace {

using Ulmo::Tensor;
using Ulmo::TensorUtils;

// One backend shared by all runs: LLVMFuzzerTestOneInput holds it in a function static, so runtime
// and backend are built once. Whatever a run takes from the backend has to be given back by that
// run, or it would pile up over the following inputs.
struct Engine {
  Engine() {
    Ulmo::registerEngineOnce();
    Ulmo::BackendInfo info;
    info.numThread = 2;
    runtime.reset(
        static_cast<Ulmo::CPURuntime*>(Ulmo::RuntimeFactory::create(info)));
    backend.reset(static_cast<Ulmo::CPUBackend*>(runtime->onCreate(nullptr)));
  }
  // Declared before backend, so it is destroyed after it: the runtime that created the backend
  // outlives this reference to it.
  std::unique_ptr<Ulmo::CPURuntime> runtime;
  std::shared_ptr<Ulmo::CPUBackend> backend;
};

// Draws one extent. Four of the ten cases give 0, -1, 2^20 or INT32_MAX and the other six a value
// from 1 to 5, so many shapes stay small enough to get memory while two large extents already
// multiply past 32 bits.
int Extent(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0:
      return 0;
    case 1:
      return -1;
    case 2:
      return 1 << 20;
    case 3:
      return INT32_MAX;
    default:
      return in.ConsumeIntegralInRange(1, 5);
  }
}

constexpr int64_t kMemoryLimit = 1 << 14;  // elements given host memory

// Element count of the shape, or -1 at a negative extent. It stops as soon as the product passes
// kMemoryLimit: n is at most 2^14 before each multiplication and an extent is below 2^31, so the
// int64 product cannot overflow. A result above the limit only means "too many": {2^20, 0} gives
// 1048576, not 0. Rank 0 gives 1.
int64_t Count(const Tensor* t) {
  int64_t n = 1;
  for (int i = 0; i < t->dimensions(); ++i) {
    if (t->length(i) < 0)
      return -1;
    n *= t->length(i);
    if (n > kMemoryLimit)
      return n;
  }
  return n;
}

// Returns null when Tensor::create refuses the shape, so callers must test the result. Even with
// memory set, a tensor may come back without a buffer: negative, empty or too large shapes get
// none.
std::unique_ptr<Tensor> RandomTensor(FuzzedDataProvider& in, bool memory) {
  const int rank = in.ConsumeIntegralInRange(0, 7);
  std::vector<int> shape(rank);
  for (int& e : shape)
    e = Extent(in);
  const bool isInt = in.ConsumeBool();
  const Ulmo::ElementType type = isInt ? Ulmo::kInt32 : Ulmo::kFloat32;
  const int dimType = in.ConsumeIntegralInRange(0, 2);
  std::unique_ptr<Tensor> t(Tensor::create(shape, type, dimType));
  if (!t)
    return t;  // 7 dimensions: refused
  // The first tensor has no data and serves to measure the shape. Only if the count fits is it
  // replaced by one that owns host memory, so a huge shape never leads to a huge allocation here.
  int64_t n = Count(t.get());
  if (memory && n >= 0 && n <= kMemoryLimit && t->size() > 0) {
    t.reset(Tensor::create(shape, type, nullptr, dimType));
    uint8_t* p = t->host<uint8_t>();
    // Fills size() bytes, which in a packed layout covers padding lanes too. The int32 pass below
    // rewrites just the first n elements.
    for (int i = 0; i < t->size(); ++i)
      p[i] = in.ConsumeIntegral<uint8_t>();
    if (isInt) {
      // Small values, so some of them are axes and shapes that fit.
      for (int64_t i = 0; i < n; ++i)
        t->host<int32_t>()[i] = in.ConsumeIntegralInRange(-2, 6);
    }
  }
  return t;
}

// Up to seven values from -3 to 7, so lists can be empty, longer than a tensor's rank, or hold
// negative and repeated axes.
std::vector<int> SmallInts(FuzzedDataProvider& in) {
  std::vector<int> v(in.ConsumeIntegralInRange(0, 7));
  for (int& x : v)
    x = in.ConsumeIntegralInRange(-3, 7);
  return v;
}

// Half of the calls return an empty union, and so do the types without a case below, such as
// BinaryOp or While. The union owns the raw table and deletes it according to its type, so type
// and value must be set as a matching pair.
Ulmo::OpParameterUnion RandomParam(FuzzedDataProvider& in, Ulmo::OpType type) {
  using Ulmo::OpParameter;
  Ulmo::OpParameterUnion p;
  if (in.ConsumeBool())
    return p;  // no table
  switch (type) {
    case Ulmo::OpType::Reshape: {
      auto* t = new Ulmo::ReshapeParamsT();
      t->dims = SmallInts(in);
      t->dimType = in.ConsumeIntegralInRange(0, 3);
      p.type = OpParameter::ReshapeParams;
      p.value = t;
      break;
    }
    case Ulmo::OpType::QuantizedReshape: {
      auto* t = new Ulmo::ReshapeDimsParamsT();
      t->dims = SmallInts(in);
      p.type = OpParameter::ReshapeDimsParams;
      p.value = t;
      break;
    }
    case Ulmo::OpType::Flatten: {
      auto* t = new Ulmo::FlattenParamsT();
      // Tensors have at most six dimensions, so -8 to 8 reaches past both ends of the valid axes.
      t->axis = in.ConsumeIntegralInRange(-8, 8);
      p.type = OpParameter::FlattenParams;
      p.value = t;
      break;
    }
    case Ulmo::OpType::Squeeze:
    case Ulmo::OpType::Unsqueeze: {
      auto* t = new Ulmo::SqueezeParamsT();
      t->squeezeDims = SmallInts(in);
      p.type = OpParameter::SqueezeParams;
      p.value = t;
      break;
    }
    case Ulmo::OpType::ExpandDims: {
      auto* t = new Ulmo::ExpandDimsParamsT();
      t->axis = in.ConsumeIntegralInRange(-8, 8);
      p.type = OpParameter::ExpandDimsParams;
      p.value = t;
      break;
    }
    case Ulmo::OpType::Permute: {
      auto* t = new Ulmo::PermuteParamsT();
      t->dims = SmallInts(in);
      p.type = OpParameter::PermuteParams;
      p.value = t;
      break;
    }
    case Ulmo::OpType::ConvertTensor: {
      auto* t = new Ulmo::ConvertTensorParamsT();
      t->dest = in.ConsumeIntegralInRange(0, 4);
      p.type = OpParameter::ConvertTensorParams;
      p.value = t;
      break;
    }
    case Ulmo::OpType::SpaceToDepth:
    case Ulmo::OpType::DepthToSpace: {
      auto* t = new Ulmo::DepthSpaceParamsT();
      t->blockSize = in.ConsumeIntegralInRange(-1, 4);
      p.type = OpParameter::DepthSpaceParams;
      p.value = t;
      break;
    }
    case Ulmo::OpType::BatchToSpaceND: {
      // The two lists are drawn separately, so their lengths need not agree with each other or
      // with the input's rank.
      auto* t = new Ulmo::SpaceBatchParamsT();
      t->blockShape = std::make_unique<Ulmo::BlobT>();
      t->blockShape->int32Data = SmallInts(in);
      t->padding = std::make_unique<Ulmo::BlobT>();
      t->padding->int32Data = SmallInts(in);
      p.type = OpParameter::SpaceBatchParams;
      p.value = t;
      break;
    }
    default:
      break;
  }
  return p;
}

// Serializes the op and copies the bytes out, because the builder's buffer dies with this
// function. The caller reads the op in place and has to keep the vector alive.
std::vector<uint8_t> PackOp(Ulmo::OpType type, Ulmo::OpParameterUnion param) {
  Ulmo::OpT op;
  op.type = type;
  op.name = "f";
  op.main = std::move(param);
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(Ulmo::Op::Pack(builder, &op));
  return std::vector<uint8_t>(builder.GetBufferPointer(),
                              builder.GetBufferPointer() + builder.GetSize());
}

// Executes the Raster commands of a transformed list and skips the other commands. An output
// without a buffer borrows one for its own command only, and outputs too large for kMemoryLimit
// are passed over.
void RunRasters(Engine& engine, const Ulmo::CommandList& list) {
  for (const Ulmo::Command& c : list.body) {
    if (!c.op || c.op->type() != Ulmo::OpType::Raster)
      continue;
    Tensor* out = c.outputs[0];
    bool acquired = false;
    if (!out->buffer()) {
      const int64_t n = Count(out);
      if (n < 0 || n > kMemoryLimit)
        continue;
      TensorUtils::setLinearLayout(out);
      if (!engine.backend->onAcquireBuffer(out, Ulmo::Static))
        continue;
      acquired = true;
    }
    Ulmo::CPURaster raster(engine.backend.get());
    if (raster.onResize(c.inputs, c.outputs) == Ulmo::Success)
      raster.onExecute(c.inputs, c.outputs);
    // Only a buffer acquired here is released. Clearing the pointer matters because the tensor
    // lives on in the caller and would otherwise point at released memory.
    if (acquired) {
      engine.backend->onReleaseBuffer(out, Ulmo::Static);
      out->setBuffer(nullptr);
    }
  }
}

}  // namespace

// Builds tensors, then a graph over them, transforms and executes it, and finally feeds the raster
// hand-made regions. Data is drawn from the input in a fixed order, so adding or moving a Consume
// call changes what existing corpus entries mean.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Engine engine;
  FuzzedDataProvider in(data, size);
  static const Ulmo::OpType kTypes[] = {
      Ulmo::OpType::Reshape,       Ulmo::OpType::QuantizedReshape,
      Ulmo::OpType::Flatten,       Ulmo::OpType::Squeeze,
      Ulmo::OpType::Unsqueeze,     Ulmo::OpType::ExpandDims,
      Ulmo::OpType::Transpose,     Ulmo::OpType::Permute,
      Ulmo::OpType::ConvertTensor, Ulmo::OpType::SpaceToDepth,
      Ulmo::OpType::DepthToSpace,  Ulmo::OpType::BatchToSpaceND,
      Ulmo::OpType::UnravelIndex,  Ulmo::OpType::RandomUniform,
      Ulmo::OpType::BinaryOp,      Ulmo::OpType::Softmax,
      Ulmo::OpType::Crop,          Ulmo::OpType::While,
  };
  std::vector<std::unique_ptr<Tensor>> tensors;
  const int inputCount = in.ConsumeIntegralInRange(1, 4);
  for (int i = 0; i < inputCount; ++i) {
    auto t = RandomTensor(in, /*memory=*/true);
    if (!t)
      continue;
    if (in.ConsumeBool())
      TensorUtils::describe(t.get())->usage = Ulmo::TensorDescription::CONSTANT;
    tensors.push_back(std::move(t));
  }
  // Refused shapes were skipped, so the list may be empty. The index draws below use size() - 1,
  // which would wrap around for an empty list.
  if (tensors.empty())
    return 0;
  // Buffers of hundreds of megabytes teach nothing new and exhaust the
  // fuzzer's memory; shapes beyond 32-bit sizes stay in.
  for (const auto& t : tensors) {
    if (t->size() > (16 << 20))
      return 0;
  }
  std::vector<std::vector<uint8_t>> ops;
  std::vector<Ulmo::OpInfo> infos;
  const int opCount = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < opCount; ++i) {
    const Ulmo::OpType type =
        kTypes[in.ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)];
    ops.push_back(PackOp(type, RandomParam(in, type)));
    Ulmo::OpInfo info;
    const int n = in.ConsumeIntegralInRange(1, 3);
    // Inputs are drawn before this op's output is appended, so an op can read outputs of earlier
    // ops but not its own: the graph is acyclic and already in execution order. The same tensor
    // may be drawn twice.
    for (int k = 0; k < n; ++k) {
      info.inputs.push_back(
          tensors[in.ConsumeIntegralInRange<size_t>(0, tensors.size() - 1)]
              .get());
    }
    // Appending may reallocate the vector, but that moves only the unique_ptrs. The raw Tensor
    // pointers already stored in infos stay valid.
    tensors.emplace_back(Tensor::create({1}, Ulmo::kFloat32));
    if (in.ConsumeBool())
      TensorUtils::describe(tensors.back().get())->usage =
          Ulmo::TensorDescription::OUTPUT;
    info.outputs.push_back(tensors.back().get());
    infos.push_back(info);
  }
  // Each op pointer refers to bytes owned by ops, which therefore must stay unchanged for as long
  // as infos or commands built from it are used.
  for (size_t i = 0; i < infos.size(); ++i)
    infos[i].op = flatbuffers::GetRoot<Ulmo::Op>(ops[i].data());
  std::vector<Tensor*> constants;
  Ulmo::GeometryTransform::markConstants(infos, in.ConsumeBool(), constants);
  {
    // The inner scope destroys the command list and context before the folded outputs below lose
    // their buffers.
    Ulmo::GeometryContext context(engine.backend, true, 0);
    Ulmo::CommandList list;
    // Zero is success; the command list is executed only then.
    if (Ulmo::GeometryTransform::run(infos, list, context, engine.backend, 2) ==
        0) {
      RunRasters(engine, list);
    }
  }
  // Folded outputs keep their buffers: give them back.
  for (Tensor* t : constants) {
    // Clearing buffer and backend keeps the released memory from being used again: the region part
    // below may pick one of these tensors as an origin.
    if (TensorUtils::describe(t)->backend && t->buffer()) {
      engine.backend->onReleaseBuffer(t, Ulmo::Static);
      t->setBuffer(nullptr);
      TensorUtils::describe(t)->backend = nullptr;
    }
  }

  // Random regions against random tensors.
  auto out = RandomTensor(in, /*memory=*/true);
  if (!out || !out->buffer())
    return 0;
  // A virtual tensor of the same shape, type and layout as out. Its content is defined by the
  // regions added below, which the raster writes into out.
  std::unique_ptr<Tensor> virt(Tensor::create(out->shape(), out->getType()));
  TensorUtils::describe(virt.get())->layout =
      TensorUtils::describe(out.get())->layout;
  auto* des = TensorUtils::describe(virt.get());
  des->memoryType = Ulmo::TensorDescription::MEMORY_VIRTUAL;
  const int regions = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < regions; ++i) {
    Ulmo::RasterRegion r;
    r.origin =
        tensors[in.ConsumeIntegralInRange<size_t>(0, tensors.size() - 1)].get();
    // The ranges leave small tensors on both sides. With size 9 and stride 40 on three axes, the
    // last element is at 64 + 3 * 8 * 40 = 1024; with stride -9 the lowest is at -4 - 3 * 8 * 9 =
    // -220. Sizes -1 and 0 give negative and empty regions.
    r.src.offset = in.ConsumeIntegralInRange(-4, 64);
    r.dst.offset = in.ConsumeIntegralInRange(-4, 64);
    for (int k = 0; k < 3; ++k) {
      r.size[k] = in.ConsumeIntegralInRange(-1, 9);
      r.src.stride[k] = in.ConsumeIntegralInRange(-9, 40);
      r.dst.stride[k] = in.ConsumeIntegralInRange(-9, 40);
    }
    des->regions.push_back(r);
  }
  {
    // The scope ends the raster before the allocators are released below.
    Ulmo::CPURaster raster(engine.backend.get());
    if (raster.onResize({virt.get()}, {out.get()}) == Ulmo::Success)
      raster.onExecute({virt.get()}, {out.get()});
  }
  engine.backend->dynamicAllocator()->release(true);
  engine.backend->staticAllocator()->release(true);
  return 0;
}
