/*
 * Builds, measures and frees tensors and the aligned host blocks behind them, and maps model
 * data-type codes to element types and back. The factories set the extents, then leave the strides
 * to TensorUtils::setLinearLayout, so extents must be final before that call. Byte sizes come from
 * size64() and pass the 31-bit limit in size(), whose answer also decides whether the
 * shape-copying constructor allocates. The description's memoryType records ownership: the
 * destructor frees the host block only under MEMORY_HOST.
 */
#include "ulmo/core/tensor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ulmo/core/backend.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace {

// A cast would not do: TENSORFLOW is 0 but NHWC is 1, and CAFFE is 1 but NCHW is 0. A type outside
// the enum falls back to NC4HW4.
DataFormat LayoutOfDimensionType(int type) {
  switch (type) {
    case Tensor::TENSORFLOW:
      return DataFormat::NHWC;
    case Tensor::CAFFE:
      return DataFormat::NCHW;
    default:
      return DataFormat::NC4HW4;
  }
}

void PrintUnsupported() {
  UlmoPrint("Unsupported data type!");
}

// 31-bit sizes only: larger tensors are refused rather than wrapped.
constexpr int64_t kMaxTensorBytes = std::numeric_limits<int32_t>::max();

}  // namespace

// Over-allocates so that an aligned address with room for one pointer in front of it always fits.
// The alignment must be a power of two, which the mask below relies on, and at least
// pointer-sized, so that the slot in front is aligned too. Size 0 still yields a block.
void* allocAligned(size_t size, size_t alignment) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
    return nullptr;
  // Tested by subtraction, because the sum passed to malloc could itself wrap to a small number.
  if (size > std::numeric_limits<size_t>::max() - alignment - sizeof(void*))
    return nullptr;
  void* raw = std::malloc(size + alignment + sizeof(void*));
  if (!raw)
    return nullptr;
  // With 8-byte pointers and alignment 64, a raw address of 0x1010 gives start 0x1018 and aligned
  // 0x1040; the raw pointer is then stored at 0x1038, inside the block.
  uintptr_t start = reinterpret_cast<uintptr_t>(raw) + sizeof(void*);
  uintptr_t aligned = (start + alignment - 1) & ~(uintptr_t{alignment} - 1);
  reinterpret_cast<void**>(aligned)[-1] = raw;
  return reinterpret_cast<void*>(aligned);
}

void* allocAlignedZeroed(size_t size, size_t alignment) {
  void* p = allocAligned(size, alignment);
  if (p)
    std::memset(p, 0, size);
  return p;
}

void freeAligned(void* pointer) {
  if (!pointer)
    return;
  // Works only for addresses from allocAligned; for others the word in front is not a malloc
  // pointer.
  std::free(reinterpret_cast<void**>(pointer)[-1]);
}

ElementType dataTypeToHalideType(int dataType) {
  switch (dataType) {
    case 1:
    case 2:
      return ElementType(ElementType::kFloat, 32);
    case 3:
    case 9:
    case 10:
    case 13:
      return ElementType(ElementType::kInt, 32);
    case 4:
    case 12:
      return ElementType(ElementType::kUInt, 8);
    case 5:
    case 15:
      return ElementType(ElementType::kInt, 16);
    case 6:
    case 11:
      return ElementType(ElementType::kInt, 8);
    case 7:
      return ElementType(ElementType::kHandle, 64);
    case 14:
      return ElementType(ElementType::kFloat, 16);
    case 16:
    case 17:
      return ElementType(ElementType::kUInt, 16);
    default:
      PrintUnsupported();
      return ElementType(ElementType::kFloat, 32);
  }
}

// Not an exact inverse of dataTypeToHalideType: code 2 becomes a 32-bit float, yet a 64-bit float
// gives 2, and code 9 becomes int32, yet int64 gives 9. Where several codes share a type, one is
// chosen, such as 3 for int32.
int halideTypeToDataType(ElementType type) {
  if (type.lanes == 1) {
    switch (type.code) {
      case ElementType::kFloat:
        if (type.bits == 64)
          return 2;
        if (type.bits == 32)
          return 1;
        if (type.bits == 16)
          return 14;
        break;
      case ElementType::kUInt:
        if (type.bits == 16)
          return 17;
        if (type.bits == 8)
          return 4;
        break;
      case ElementType::kInt:
        if (type.bits == 8)
          return 6;
        if (type.bits == 16)
          return 5;
        if (type.bits == 32)
          return 3;
        if (type.bits == 64)
          return 9;
        break;
      case ElementType::kHandle:
        if (type.bits == 64)
          return 7;
        break;
    }
  }
  PrintUnsupported();
  return 0;
}

Tensor::Tensor(int dimSize, int type)
    : description_(std::make_unique<TensorDescription>()) {
  setDimensions(dimSize);
  description_->layout = LayoutOfDimensionType(type);
}

// Takes over shape and element type, not the source's backend, regions, quantisation attribute,
// name or handle release function. A caller that needs one of these must set it on the copy.
Tensor::Tensor(const Tensor* tensor, int type, bool allocMemory)
    : type_(tensor->type_),
      description_(std::make_unique<TensorDescription>()) {
  const TensorDescription* source = tensor->description();
  if (source->quantAttr &&
      dataTypeToHalideType(source->quantAttr->type) == tensor->type_) {
    // A host copy of a quantised tensor holds real values.
    type_ = kFloat32;
  }
  setDimensions(tensor->dim_count_);
  const int n = dim_count_;
  for (int i = 0; i < n; ++i)
    setLength(i, tensor->length(i));

  const bool want_channel_last = type == TENSORFLOW;
  if (type >= TENSORFLOW && type <= CAFFE_C4)
    description_->layout = LayoutOfDimensionType(type);
  const bool source_channel_last = source->layout == DataFormat::NHWC;
  // The extents move only if exactly one side is channel last, so NCHW to NC4HW4 keeps its order.
  // {1, 3, 224, 320} becomes {1, 224, 320, 3} for TENSORFLOW. Reading from the source tensor keeps
  // earlier writes from disturbing later ones.
  if (n >= 4 && want_channel_last != source_channel_last) {
    if (!want_channel_last) {
      // 0, n-1, 1, ..., n-2
      setLength(1, tensor->length(n - 1));
      for (int i = 2; i < n; ++i)
        setLength(i, tensor->length(i - 1));
    } else {
      // 0, 2, ..., n-1, 1
      for (int i = 1; i < n - 1; ++i)
        setLength(i, tensor->length(i + 1));
      setLength(n - 1, tensor->length(1));
    }
  }
  // The records past the dimension count are then set to 1, so that channel(), height() and
  // width() read 1 there; size64() ignores them.
  TensorUtils::setLinearLayout(this);
  for (int i = n; i < 4; ++i)
    setLength(i, 1);

  if (allocMemory) {
    const int bytes = size();
    // Zero and the -1 of a refused size both leave the tensor without memory, as does a failed
    // allocation, so callers must check buffer().
    if (bytes > 0) {
      host_ = static_cast<uint8_t*>(allocAligned(bytes));
      if (host_)
        description_->memoryType = TensorDescription::MEMORY_HOST;
    }
  }
}

Tensor::~Tensor() {
  // The element objects go first, since the pointers to them live in the block freed next.
  if (type_.code == ElementType::kHandle)
    TensorUtils::clearHandleData(this);
  if (description_->memoryType == TensorDescription::MEMORY_HOST && host_)
    freeAligned(host_);
}

bool Tensor::setDimensions(int count) {
  if (count < 0)
    count = 0;
  if (count > TensorDescription::kMaxDimensions) {
    UlmoPrint("Tensor dimensions %d exceed the limit of %d\n", count,
              TensorDescription::kMaxDimensions);
    return false;
  }
  dim_count_ = count;
  return true;
}

Tensor* Tensor::create(const std::vector<int>& shape,
                       ElementType type,
                       int dimType) {
  // Must come before construction: setDimensions would refuse the count, but the loop below would
  // still write past the dimension records.
  if (shape.size() > TensorDescription::kMaxDimensions)
    return nullptr;
  Tensor* tensor = new Tensor(static_cast<int>(shape.size()), dimType);
  for (size_t i = 0; i < shape.size(); ++i)
    tensor->setLength(static_cast<int>(i), shape[i]);
  tensor->type_ = type;
  TensorUtils::setLinearLayout(tensor);
  return tensor;
}

Tensor* Tensor::create(const std::vector<int>& shape,
                       ElementType type,
                       void* data,
                       int dimType) {
  return createWithData(shape, type, data, dimType);
}

Tensor* Tensor::createWithData(const std::vector<int>& shape,
                               ElementType type,
                               void* data,
                               int dimType) {
  std::unique_ptr<Tensor> shaped(create(shape, type, dimType));
  if (!shaped)
    return nullptr;
  // The temporary already has the layout of dimType, so no extents are permuted here. Lent data
  // leaves memoryType at MEMORY_BACKEND, which keeps the destructor from freeing it.
  Tensor* tensor = new Tensor(shaped.get(), dimType, data == nullptr);
  if (data)
    tensor->host_ = static_cast<uint8_t*>(data);
  return tensor;
}

// Extents are taken in order and the first negative or zero one decides: {2, -3} gives -1, while
// {0, -3} gives 0. Without dimensions the result is one element.
int64_t Tensor::size64() const {
  int64_t bytes = type_.bytes();
  const bool packed = description_->layout == DataFormat::NC4HW4;
  for (int i = 0; i < dim_count_; ++i) {
    int64_t extent = length(i);
    if (extent < 0)
      return -1;
    // Channels are stored in groups of four, so 3 counts as 4 and 5 as 8.
    if (i == 1 && packed)
      extent = (extent + 3) / 4 * 4;
    if (extent == 0)
      return 0;
    // Saturate far above the limit instead of overflowing.
    if (bytes > (int64_t{1} << 62) / extent)
      bytes = int64_t{1} << 62;
    else
      bytes *= extent;
  }
  return bytes;
}

int Tensor::size() const {
  const int64_t bytes = size64();
  if (bytes < 0 || bytes > kMaxTensorBytes)
    return -1;
  return static_cast<int>(bytes);
}

std::vector<int> Tensor::shape() const {
  std::vector<int> result(dim_count_);
  for (int i = 0; i < dim_count_; ++i)
    result[i] = length(i);
  return result;
}

void Tensor::setType(int dataType) {
  switch (dataType) {
    case 0:
    case 8:
      PrintUnsupported();
      return;
    default:
      // Rejected here because dataTypeToHalideType would answer float32 and overwrite the current
      // type.
      if (dataType < 0 || dataType > 17) {
        PrintUnsupported();
        return;
      }
      break;
  }
  type_ = dataTypeToHalideType(dataType);
  if (dataType == 7)
    description_->releaseHandle = std::free;
}

int Tensor::dimensionType() const {
  // NC4HW4 also reports CAFFE, so this does not tell packed from plain channel-first tensors.
  return description_->layout == DataFormat::NHWC ? TENSORFLOW : CAFFE;
}

int Tensor::channel() const {
  return description_->layout == DataFormat::NHWC ? length(3) : length(1);
}

int Tensor::height() const {
  return description_->layout == DataFormat::NHWC ? length(1) : length(2);
}

int Tensor::width() const {
  return description_->layout == DataFormat::NHWC ? length(2) : length(3);
}

bool Tensor::copyFromHostTensor(const Tensor* hostTensor) {
  Backend* backend = description_->backend;
  if (!backend)
    return false;
  // Source comes first and destination second; copyToHostTensor passes the same pair the other way
  // round.
  return backend->onCopyBuffer(hostTensor, this);
}

bool Tensor::copyToHostTensor(Tensor* hostTensor) const {
  Backend* backend = description_->backend;
  if (!backend)
    return false;
  return backend->onCopyBuffer(this, hostTensor);
}

}  // namespace Ulmo
