// Ulmo::Tensor: the n-dimensional array every part of the inference engine
// passes around (at most 6 dimensions), with its description record: memory
// layout, memory bookkeeping of the pipeline, owning backend, raster regions
// of a virtual tensor and an optional quantisation attribute.
//
//   // A host tensor shaped like a session input, in channel-first order:
//   Ulmo::Tensor host(input, Ulmo::Tensor::CAFFE, /*allocate=*/true);
//   fill(host.host<float>());
//   input->copyFromHostTensor(&host);
//
// Byte sizes are 64-bit products; a tensor of more than INT32_MAX bytes is
// refused: size() answers -1 and no memory is attached to it.
#ifndef ULMO_CORE_TENSOR_H_
#define ULMO_CORE_TENSOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Ulmo {

class Backend;
class Tensor;

// Element type: code, bits per element, lanes (always 1).
struct ElementType {
  enum Code : int32_t { kInt = 0, kUInt = 1, kFloat = 2, kHandle = 3 };
  int32_t code = kFloat;
  uint8_t bits = 32;
  uint16_t lanes = 1;

  constexpr ElementType() = default;
  constexpr ElementType(int32_t c, uint8_t b, uint16_t l = 1)
      : code(c), bits(b), lanes(l) {}
  constexpr int bytes() const { return (bits + 7) / 8; }
  friend constexpr bool operator==(const ElementType&,
                                   const ElementType&) = default;
};

inline constexpr ElementType kFloat32{ElementType::kFloat, 32};
inline constexpr ElementType kInt32{ElementType::kInt, 32};
inline constexpr ElementType kInt8{ElementType::kInt, 8};
inline constexpr ElementType kUInt8{ElementType::kUInt, 8};

// Memory layout of a tensor, with the model format's codes. Kept apart from
// DimensionType below, whose codes differ for the same names.
enum class DataFormat : int32_t {
  NCHW = 0,
  NHWC = 1,
  NC4HW4 = 2,
  NHWC4 = 3,
  UNKNOWN = 4,
};

// One side of a raster region: element offset and three element strides.
struct View {
  int32_t offset = 0;
  int32_t stride[3] = {1, 1, 1};
};

// One strided three-dimensional copy from `origin` into the tensor that owns
// the region: element (z, y, x) goes from origin[src.offset + z*src.stride[0]
// + y*src.stride[1] + x*src.stride[2]] to dst likewise. Both sides address
// their tensor in plain row-major order of its extents.
struct RasterRegion {
  View src;
  View dst;
  int32_t size[3] = {1, 1, 1};
  Tensor* origin = nullptr;  // not owned
  // Set by the raster execution on regions it rewrote to read an NC4HW4
  // origin as stored; 0 whenever a region is built.
  int32_t readsOriginDirectly = 0;
};
using Region = RasterRegion;

// Quantisation attribute; `type` is the model data-type code of the values.
struct QuantAttribute {
  float scale = 0.0f;
  float zero = 0.0f;
  float min = -127.0f;
  float max = 127.0f;
  int32_t type = 6;
};
using QuantAttr = QuantAttribute;

// Bookkeeping of a tensor array, carried by its flow tensor. Shared between
// descriptions that read it; every operator that changes an array gives its
// output a fresh copy, so an input's record never changes.
struct TensorArrayAttribute {
  bool dynamicSize = false;
  // All elements share one shape, kept as the single entry of elementShapes.
  bool identicalElementShapes = false;
  int32_t arraySize = 0;
  std::vector<std::vector<int32_t>> elementShapes;
};
using TensorArrayInfo = TensorArrayAttribute;

struct TensorDescription {
  enum MemoryType : int32_t {
    MEMORY_BACKEND = 0,  // from a backend, or lent by a caller
    MEMORY_HOST = 1,     // host memory the tensor owns
    MEMORY_VIRTUAL = 2,  // no memory: the content is the regions
  };
  enum Usage : int32_t {
    NORMAL = 0,
    INPUT = 1,
    OUTPUT = 2,
    CONSTANT = 3,
    TRAINABLE = 4,
  };
  struct Dimension {
    int32_t min = 0;
    int32_t extent = 0;
    int32_t stride = 0;
    uint32_t flags = 0;
  };
  static constexpr int kMaxDimensions = 6;

  DataFormat layout = DataFormat::NC4HW4;
  // The host pointer's offset inside the block a backend handed out; kept
  // apart from the element release function below, which the record's
  // original form shared one word with.
  int32_t offset = 0;
  // Releases one element object of a handle tensor.
  void (*releaseHandle)(void*) = nullptr;
  int32_t memoryType = MEMORY_BACKEND;
  Backend* backend = nullptr;
  int32_t useCount = 0;
  int32_t usage = NORMAL;
  std::vector<RasterRegion> regions;
  Dimension dims[kMaxDimensions];
  std::shared_ptr<TensorArrayAttribute> tensorArrayAttr;
  std::shared_ptr<QuantAttribute> quantAttr;
  // The model's name of the tensor, for messages; empty for tensors a plan
  // made.
  std::string name;
};

class Tensor {
 public:
  // Dimension types: which layout a new tensor gets. Codes differ from
  // DataFormat's.
  enum DimensionType : int32_t {
    TENSORFLOW = 0,  // channel last, "NHWC"
    CAFFE = 1,       // channel first, "NCHW"
    CAFFE_C4 = 2,    // channel first packed by four, "NC4HW4"
  };

  // `dimSize` dimensions with extents and strides 0, float32, no memory.
  explicit Tensor(int dimSize = 4, int type = CAFFE);
  // The shape of `tensor` in the layout of `type` (permuting channel first
  // and last for 4 or more dimensions), with owned host memory when
  // `allocMemory` is set. A host copy of a quantised tensor is float32.
  Tensor(const Tensor* tensor, int type = CAFFE, bool allocMemory = true);
  ~Tensor();

  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  // Extents, element type and layout; strides from setLinearLayout; no
  // memory (a backend attaches it).
  static Tensor* create(const std::vector<int>& shape,
                        ElementType type,
                        int dimType = CAFFE);
  // As above over `data` (lent, never freed), or with owned host memory when
  // `data` is null. The caller owns the result.
  static Tensor* create(const std::vector<int>& shape,
                        ElementType type,
                        void* data,
                        int dimType = CAFFE);
  static Tensor* createWithData(const std::vector<int>& shape,
                                ElementType type,
                                void* data,
                                int dimType = CAFFE);

  // Byte size: element bytes times every extent, the extent of dimension 1
  // rounded up to a multiple of 4 in "NC4HW4"; one element for 0
  // dimensions. -1 when an extent is negative or the size exceeds INT32_MAX.
  int size() const;
  // The same product in 64 bits, without the limit (-1 for a negative
  // extent).
  int64_t size64() const;
  int elementSize() const { return size() / type_.bytes(); }

  std::vector<int> shape() const;
  // Sets the element type from a model data-type code; an unsupported code
  // prints "Unsupported data type!" and keeps the type.
  void setType(int dataType);
  // 0 when the layout is "NHWC", else 1.
  int dimensionType() const;

  // Copies through the backend that holds this tensor; false without one
  // or when the backend could not convert or cast.
  bool copyFromHostTensor(const Tensor* hostTensor);
  bool copyToHostTensor(Tensor* hostTensor) const;

  uint64_t deviceId() const { return device_; }
  uint8_t* buffer() const { return host_; }
  void setBuffer(uint8_t* host) { host_ = host; }
  template <typename T>
  T* host() const {
    return reinterpret_cast<T*>(host_);
  }
  const ElementType& getType() const { return type_; }
  ElementType& getType() { return type_; }
  void setElementType(ElementType type) { type_ = type; }

  int dimensions() const { return dim_count_; }
  // Refuses (with a message, count unchanged) more than the 6 stored
  // dimension records, so that no shape rule can write past them; a
  // negative count becomes 0.
  bool setDimensions(int count);
  int length(int index) const { return description_->dims[index].extent; }
  void setLength(int index, int extent) {
    description_->dims[index].extent = extent;
  }
  int stride(int index) const { return description_->dims[index].stride; }
  void setStride(int index, int stride) {
    description_->dims[index].stride = stride;
  }
  int batch() const { return length(0); }
  int channel() const;
  int height() const;
  int width() const;

  TensorDescription* description() const { return description_.get(); }

 private:
  uint64_t device_ = 0;
  uint8_t* host_ = nullptr;
  ElementType type_;
  int dim_count_ = 0;
  std::unique_ptr<TensorDescription> description_;
};

// Model data-type code to element type and back (the table of
// Tensor::setType). An unsupported code prints "Unsupported data type!" and
// gives float32; an element type without a code gives 0.
ElementType dataTypeToHalideType(int dataType);
int halideTypeToDataType(ElementType type);
inline ElementType dataTypeToElementType(int dataType) {
  return dataTypeToHalideType(dataType);
}
inline int elementTypeToDataType(ElementType type) {
  return halideTypeToDataType(type);
}

// 64-byte aligned blocks: the raw pointer is kept in the 8 bytes before the
// returned address. Not cleared. freeAligned accepts null.
void* allocAligned(size_t size, size_t alignment = 64);
// The same block, zero-filled.
void* allocAlignedZeroed(size_t size, size_t alignment = 64);
void freeAligned(void* pointer);

}  // namespace Ulmo

#endif  // ULMO_CORE_TENSOR_H_
