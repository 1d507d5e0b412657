/*
 * Implements the CPU backend: it chooses an execution for each operator, hands out tensor memory
 * and copies tensors between types and layouts. Operators register creators in one global map by
 * type number, and onCreate looks them up there, wrapping the result when types must be converted
 * or values checked. A CPURuntime owns the static pool, the thread count and the budget; each
 * backend it creates draws its dynamic pool from that static pool. Registration has to finish
 * before operators are created.
 */
#include "ulmo/backend/cpu/cpu_backend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_cast.h"
#include "ulmo/backend/cpu/cpu_tensor_converter.h"
#include "ulmo/backend/cpu/cpu_wrappers.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"
#include "ulmo/shape/size_computer.h"

namespace Ulmo {

namespace {

// The map is allocated once and never deleted, so it stays usable while other static objects are
// destroyed at exit.
std::map<int32_t, const CPUBackend::Creator*>& creatorMap() {
  // Filled during the one-time registration, read-only afterwards.
  static auto* map = new std::map<int32_t, const CPUBackend::Creator*>();
  return *map;
}

const char* opName(const Op* op) {
  return op && op->name() ? op->name()->c_str() : "";
}

bool isInt8(const ElementType& t) {
  return t.code == ElementType::kInt && t.bits == 8 && t.lanes == 1;
}

}  // namespace

// The first creator for a type wins; a duplicate is reported and refused. The map doesn't own the
// creator, which must outlive every lookup.
bool CPUBackend::addCreator(int32_t type, const Creator* creator) {
  auto& map = creatorMap();
  if (map.count(type)) {
    UlmoPrint("Error: %d type has be added\n", type);
    return false;
  }
  map.emplace(type, creator);
  return true;
}

const CPUBackend::Creator* CPUBackend::getCreator(int32_t type) {
  auto& map = creatorMap();
  auto it = map.find(type);
  return it == map.end() ? nullptr : it->second;
}

std::vector<int32_t> CPUBackend::registeredTypes() {
  std::vector<int32_t> types;
  for (auto& [type, creator] : creatorMap())
    types.push_back(type);
  return types;
}

CPUBackend::CPUBackend(const CPURuntime* runtime,
                       const BackendSettings& settings)
    : Backend(0),
      core_(getCoreFunctionTable()),
      int8_(getInt8FunctionTable()),
      static_(runtime->staticAllocator()),
      dynamic_(std::make_shared<BufferAllocator>(
          BufferAllocator::MemorySource::createParentSource(static_.get()),
          64)),
      check_(settings.flags == 1),
      runtime_(runtime),
      mode_value_(settings.mode2),
      memory_mode_(settings.mode0) {
  // The tables may not exist yet if no one has initialised them, so they are built here and both
  // pointers read again.
  if (!core_) {
    initCoreFunctionTable();
    core_ = getCoreFunctionTable();
    int8_ = getInt8FunctionTable();
  }
}

CPUBackend::~CPUBackend() {
  // The destructor body runs before the members are destroyed, so the cached entries go while both
  // allocators still exist.
  cache_.clear();
}

int32_t CPUBackend::floatBytes() const {
  return core_->bytes;
}

int32_t CPUBackend::packUnit() const {
  return core_->pack;
}

// A budget of 0 or less means no limit. The dynamic pool takes its memory from the static one, so
// its total is already inside the static total and only its free part is subtracted. With budget
// 1000, static total 600, static free 100, dynamic free 200 and scratch 50, held is 350 and 650
// are left.
int64_t CPUBackend::memoryLeft() const {
  const int64_t budget = runtime_->budget().memoryBytes;
  if (budget <= 0)
    return INT64_MAX;
  // Free chunks serve new buffers without taking more from the heap.
  const int64_t held = static_->totalSize() - static_->freeBytes() -
                       dynamic_->freeBytes() + scratch_reserved_;
  return budget - held;
}

// Allocates nothing: it only counts memory that the caller will take elsewhere, so that later
// buffers see a smaller budget. The amount stays counted until onClearBuffer.
bool CPUBackend::reserveScratch(int64_t bytes, const char* what) {
  const int64_t left = memoryLeft();
  if (bytes > left) {
    UlmoPrint(
        "%s: %lld bytes of scratch, the session's memory budget has %lld "
        "bytes left\n",
        what, static_cast<long long>(bytes),
        static_cast<long long>(std::max<int64_t>(0, left)));
    return false;
  }
  scratch_reserved_ += std::max<int64_t>(0, bytes);
  return true;
}

const ResourceBudget* CPUBackend::budget() const {
  return &runtime_->budget();
}

int64_t CPUBackend::loopWorkBudget() const {
  return runtime_->budget().loopWork;
}

int CPUBackend::threadNumber() const {
  return runtime_->threadNumber();
}

std::pair<float, bool> CPUBackend::onMeasure(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs,
    const Op* op) {
  // Only reports an unregistered type; the returned cost is 0 in either case.
  if (op && !getCreator(static_cast<int32_t>(op->type()))) {
    UlmoPrint("Don't support type %s, %s\n",
              opTypeName(static_cast<int>(op->type())), opName(op));
  }
  return {0.0f, false};
}

// Decides which type the operator runs in when an input is quantized. A convolution that carries
// its own weights, or a relu with a non-zero slope, stays in the output's type, as do the types
// not listed.
ElementType CPUBackend::onSelectRunType(const Op* op,
                                        ElementType quantized,
                                        ElementType output) {
  if (!op)
    return output;
  switch (static_cast<int>(op->type())) {
    case 1:
    case 14: {
      const Convolution2D* conv = mainAsConvolution2D(op);
      return !conv || !conv->weight() ? quantized : output;
    }
    case 5: {
      const ReluParams* relu = mainAsRelu(op);
      return !relu || relu->slope() == 0.0f ? quantized : output;
    }
    case 128:
    case 513:
    case 517:
      return quantized;
    default:
      return output;
  }
}

Execution* CPUBackend::onCreate(const std::vector<Tensor*>& inputs,
                                const std::vector<Tensor*>& outputs,
                                const Op* op) {
  if (!op)
    return nullptr;
  const int32_t opType = static_cast<int32_t>(op->type());
  // Returns null without the message that an unregistered type gets below.
  if (opType == 266)
    return nullptr;
  bool found = false;
  int32_t dataType = 0;
  for (const Tensor* t : inputs) {
    if (!t)
      continue;
    const TensorDescription* d = t->description();
    // A virtual tensor is judged by the origin of its first region.
    if (d->memoryType == TensorDescription::MEMORY_VIRTUAL &&
        !d->regions.empty() && d->regions[0].origin) {
      d = d->regions[0].origin->description();
    }
    if (d->quantAttr) {
      found = true;
      dataType = d->quantAttr->type;
      // The first input with quantization data decides for the whole operator.
      break;
    }
  }
  const Tensor* out0 = outputs.empty() ? nullptr : outputs[0];
  ElementType quantized = kFloat32;
  if (found) {
    // A quantized input with an unquantized output gives the output's own type, so an int8 input
    // and a float output run as float.
    quantized = !out0 || out0->description()->quantAttr
                    ? dataTypeToHalideType(dataType)
                    : out0->getType();
  }
  const ElementType output = out0 ? out0->getType() : kFloat32;
  const ElementType run = onSelectRunType(op, quantized, output);
  int32_t lookup = opType;
  // Only int8 runs switch to the other creators. Type 1 with an int8 input, a quantized output and
  // no weights of its own looks up 517; with weights and a float output it stays at 1. The op
  // passed on is unchanged.
  if (found && isInt8(run)) {
    if (opType == 1)
      lookup = 517;
    else if (opType == 14)
      lookup = 513;
  }
  const Creator* creator = getCreator(lookup);
  if (!creator) {
    UlmoPrint("Don't support type [%s], %s\n", opTypeName(opType), opName(op));
    return nullptr;
  }
  Execution* execution = nullptr;
  bool convert = false;
  if (found) {
    if (opType == 128 && !inputs.empty() && inputs[0]) {
      // For type 128 the data is read through the regions, so the input tensor takes the run type
      // itself and the origins decide whether a conversion is needed.
      inputs[0]->setType(halideTypeToDataType(run));
      for (const RasterRegion& r : inputs[0]->description()->regions) {
        if (r.origin && !(r.origin->getType() == run))
          convert = true;
      }
    } else {
      for (size_t i = 0; i < inputs.size(); ++i) {
        const Tensor* t = inputs[i];
        // Inputs whose content isn't needed, and int32 inputs, don't trigger a conversion.
        if (t &&
            SizeComputer::inputContentRequired(opType, static_cast<int>(i)) &&
            !(t->getType() == run) && !(t->getType() == kInt32)) {
          convert = true;
        }
      }
    }
    for (Tensor* t : outputs) {
      if (t && !(t->getType() == run)) {
        // This changes the caller's tensor, so whatever reads the output's type later sees the run
        // type.
        t->setType(halideTypeToDataType(run));
        convert = true;
      }
    }
  }
  if (convert) {
    auto wrapper = std::make_unique<TypeConvertExecution>(creator, op, this,
                                                          inputs, outputs, run);
    // The wrapper creates the real execution itself. If that fails, the unique_ptr frees the
    // wrapper and the result is null.
    if (wrapper->hasInner())
      execution = wrapper.release();
  } else {
    execution = creator->onCreate(inputs, outputs, op, this);
  }
  if (execution && check_)
    execution = new ValueCheckExecution(execution);
  return execution;
}

// Takes memory from the pool named by storage and points the tensor at it. Empty tensors are
// refused as well as those over budget, so callers can't use this for a size of 0.
bool CPUBackend::onAcquireBuffer(const Tensor* tensor, StorageType storage) {
  if (!tensor)
    return false;
  const int size = tensor->size();
  if (size <= 0) {
    UlmoPrint("Acquire buffer size = %d\n", size);
    return false;
  }
  // Every buffer, an execution's weights and tables as well as the
  // tensors, counts against the session's memory budget and is refused
  // before the allocator takes it.
  const int64_t left = memoryLeft();
  if (size > left) {
    UlmoPrint(
        "Can't allocate a buffer of %d bytes: the session's memory budget "
        "has %lld bytes left\n",
        size, static_cast<long long>(std::max<int64_t>(0, left)));
    return false;
  }
  BufferAllocator* allocator = nullptr;
  bool separate = false;
  switch (storage) {
    case Static:
      allocator = static_.get();
      break;
    case Dynamic:
      allocator = dynamic_.get();
      break;
    case DynamicSeparate:
      allocator = dynamic_.get();
      separate = true;
      break;
    default:
      UlmoPrint("Alloc buffer error for cpu backend\n");
      return false;
  }
  BufferChunk chunk = allocator->alloc(size, separate);
  if (chunk.null()) {
    UlmoPrint("Alloc buffer error for cpu backend\n");
    return false;
  }
  auto* t = const_cast<Tensor*>(tensor);
  t->setBuffer(static_cast<uint8_t*>(chunk.base) + chunk.offset);
  TensorDescription* d = t->description();
  // onReleaseBuffer subtracts this offset to recover the chunk's base, so it must stay unchanged
  // while the buffer is held.
  d->offset = chunk.offset;
  if (t->getType().code == ElementType::kHandle) {
    // Handles must start as null, since old pool contents would look like pointers to free. The
    // strings put there come from malloc, hence std::free.
    std::memset(t->buffer(), 0, size);
    d->releaseHandle = std::free;
  }
  return true;
}

// The storage must match the one used to acquire, because it selects the pool that gets the chunk
// back. The tensor's pointer isn't cleared: executions release in onResize and still use the
// buffer in onExecute.
bool CPUBackend::onReleaseBuffer(const Tensor* tensor, StorageType storage) {
  if (storage == DynamicSeparate)
    return true;  // kept until onClearBuffer
  if (!tensor || !tensor->buffer())
    return false;
  const int32_t offset = tensor->description()->offset;
  BufferChunk chunk{tensor->buffer() - offset, offset};
  (storage == Static ? static_ : dynamic_)->free(chunk);
  return true;
}

bool CPUBackend::onClearBuffer() {
  // Drops the dynamic buffers, including the separate ones that onReleaseBuffer left alone. Static
  // buffers stay.
  dynamic_->release(true);
  scratch_reserved_ = 0;
  cache_.clear();
  return true;
}

// Equal types need only a layout conversion and equal layouts only a cast. When both differ, the
// cast goes first into a temporary with the source's shape and layout, then the layout changes:
// float NC4HW4 to int32 NHWC passes through int32 NC4HW4.
bool CPUBackend::onCopyBuffer(const Tensor* srcTensor,
                              const Tensor* dstTensor) const {
  if (!srcTensor || !dstTensor || !srcTensor->buffer() ||
      !dstTensor->buffer()) {
    return false;
  }
  const ElementType& s = srcTensor->getType();
  const ElementType& d = dstTensor->getType();
  if (s == d) {
    if (CPUTensorConverter::convert(srcTensor, dstTensor, nullptr, 0, 1) !=
        Success) {
      UlmoPrint("Error in CPUBackend::onCopyBuffer:convert\n");
      return false;
    }
    return true;
  }
  const DataFormat srcLayout = srcTensor->description()->layout;
  if (srcLayout == dstTensor->description()->layout) {
    if (CPUCast::castTensor(srcTensor, dstTensor, this) != Success) {
      UlmoPrint("Error in CPUBackend::onCopyBuffer:cast\n");
      return false;
    }
    return true;
  }
  const int dimType = srcLayout == DataFormat::NHWC     ? Tensor::TENSORFLOW
                      : srcLayout == DataFormat::NC4HW4 ? Tensor::CAFFE_C4
                                                        : Tensor::CAFFE;
  std::unique_ptr<Tensor> temp(
      Tensor::createWithData(srcTensor->shape(), d, nullptr, dimType));
  if (!temp || !temp->buffer()) {
    UlmoPrint("Error in CPUBackend::onCopyBuffer:cast\n");
    return false;
  }
  if (CPUCast::castTensor(srcTensor, temp.get(), this) != Success) {
    UlmoPrint("Error in CPUBackend::onCopyBuffer:cast\n");
    return false;
  }
  if (CPUTensorConverter::convert(temp.get(), dstTensor, nullptr, 0, 1) !=
      Success) {
    UlmoPrint("Error in CPUBackend::onCopyBuffer:convert\n");
    return false;
  }
  return true;
}

// Counts elements, not bytes, with the channels of a packed tensor rounded up to whole packs:
// 1x6x5x5 with pack 4 counts 8 channels and gives 200 instead of 150.
int CPUBackend::getTensorSize(const Tensor* tensor) const {
  int64_t size = 1;
  const bool c4 = tensor->description()->layout == DataFormat::NC4HW4;
  const int pack = core_->pack;
  for (int i = 0; i < tensor->dimensions(); ++i) {
    int64_t e = tensor->length(i);
    if (i == 1 && c4)
      e = (e + pack - 1) / pack * pack;
    size *= e;
  }
  return static_cast<int>(size);
}

// Returns the chunk size and the number of chunks. Chunks are multiples of the pack so that no
// pack is split between two of them: 10 items, 4 threads and pack 4 give {4, 3}, covering 0-4, 4-8
// and 8-10. The end of the last chunk must be clamped to count.
std::pair<int, int> CPUBackend::divideWork(int count) const {
  const int threads = std::max(1, threadNumber());
  const int pack = core_->pack;
  if (count <= 0)
    return {0, 1};
  int chunk = count / threads;
  if (chunk == 0) {
    // Fewer items than threads: one chunk that covers them all, so a loop
    // over [t*chunk, min((t+1)*chunk, count)) still visits every item.
    chunk = count;
  }
  // The sum is done in 64 bits because adding to a count near INT_MAX would overflow an int.
  chunk =
      static_cast<int>((static_cast<int64_t>(chunk) + pack - 1) / pack * pack);
  return {chunk,
          static_cast<int>((static_cast<int64_t>(count) + chunk - 1) / chunk)};
}

CPURuntime::CPURuntime(const BackendInfo& info)
    : static_(std::make_shared<BufferAllocator>(
          BufferAllocator::MemorySource::createHeapSource(),
          64)),
      thread_number_(std::clamp(info.numThread, 1, 32)),
      budget_(info.budget) {
  if (info.user)
    settings_ = *info.user;
}

CPURuntime::~CPURuntime() = default;

// Only these three fields override the runtime's settings; the others keep their values. The
// backend stores a plain pointer to the runtime, which must outlive it.
Backend* CPURuntime::onCreate(const BackendSettings* settings) const {
  BackendSettings use = settings_;
  if (settings) {
    use.mode0 = settings->mode0;
    use.mode2 = settings->mode2;
    use.flags = settings->flags;
  }
  return new CPUBackend(this, use);
}

void CPURuntime::onCollectGarbage(int level) {
  (void)level;
  // Every level does the same, and only the static pool is asked to release memory.
  static_->release(false);
}

float CPURuntime::onGetMemoryMB() const {
  // The total includes free chunks and what dynamic pools have taken from the static one.
  return static_cast<float>(static_->totalSize()) / 1024.0f / 1024.0f;
}

Runtime* CPURuntimeCreator::onCreate(const BackendInfo& info) const {
  return new CPURuntime(info);
}

void registerCPURuntime() {
  // Operators and function tables are set up before the runtime can be found, so a backend never
  // meets a half-filled map.
  registerCPUOps();
  initCoreFunctionTable();
  static CPURuntimeCreator creator;
  insertRuntimeCreator(0, &creator, false);
}

// Copies without a backend, through the converter alone; unlike onCopyBuffer it has no cast step
// for differing types.
bool copyHostTensor(const Tensor* source, const Tensor* dest) {
  if (!source || !dest || !source->buffer() || !dest->buffer())
    return false;
  if (CPUTensorConverter::convert(source, dest, nullptr, 0, 1) != Success) {
    UlmoPrint("Error in CPUBackend::onCopyBuffer\n");
    return false;
  }
  return true;
}

}  // namespace Ulmo
