// What a draw needs besides the program and the textures: named uniform
// values, the vertex and index buffers with the attribute layout, and the
// draw command.
//
//   auto data = device->NewVertexData();
//   data->SetVertexBuffer(0, vertices, /*stride=*/16, /*offset=*/0);
//   data->SetIndexBuffer(indices, 1, 0);
//   data->SetVertexFormat(CreateRef<RHIVertexFormat>(ctx, elements));
//   encoder->SetDrawCommand(CreateRef<RHIDrawCommandElements>(ctx,
//       kRHIPrimitiveTriangles, 6, kRHIIndexUInt16, 0));
#ifndef MARLO_RHI_RHI_DRAW_H_
#define MARLO_RHI_RHI_DRAW_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "marlo/engine/ref.h"

namespace marlo {

class Mat4;

enum RHIResourceType : uint8_t {
  kRHIResourceTexture2D = 1,
  kRHIResourceVertexBuffer = 7,
  kRHIResourceIndexBuffer = 8,
};

class RHIResource : public Ref {
 public:
  virtual RHIResourceType GetResourceType() const = 0;
};

class RHIBuffer : public RHIResource {};

// Create makes the buffer object and uploads; Update uploads again into it.
class RHIVertexBuffer : public RHIBuffer {
 public:
  virtual bool Create(const void* data, int32_t size, uint8_t usage) = 0;
  virtual bool Update(const void* data, int32_t size, uint8_t usage) = 0;
};

class RHIIndexBuffer : public RHIBuffer {
 public:
  virtual bool Create(const void* data, int32_t size, uint8_t usage) = 0;
  virtual bool Update(const void* data, int32_t size, uint8_t usage) = 0;
};

// How a uniform buffer applies a value (the program's setter it uses).
enum UniformType : uint8_t {
  kUniformInt = 4,          // 1i
  kUniformFloat = 7,        // 1f
  kUniformIntArray = 8,     // 1iv, count ints
  kUniformFloatArray = 12,  // 1fv
  kUniformVec2 = 13,        // 2fv
  kUniformVec3 = 14,        // 3fv
  kUniformVec4 = 15,        // 4fv
  kUniformMat3 = 24,        // Matrix3fv, one matrix
  kUniformMat4 = 25,        // Matrix4fv, count matrices
};
inline constexpr uint8_t kUniformTypeMax = 25;

// Bytes a value of `type` with `count` elements must hold to be applied; 0
// for a type that is never applied (above 25).
size_t UniformRequiredBytes(uint8_t type, uint32_t count);

// A named value with its own copy of the bytes.
class UniformValue {
 public:
  UniformValue() = default;
  UniformValue(const UniformValue& other) { Assign(other); }
  UniformValue& operator=(const UniformValue& other) {
    Assign(other);
    return *this;
  }
  UniformValue(UniformValue&&) noexcept = default;
  UniformValue& operator=(UniformValue&&) noexcept = default;
  ~UniformValue() = default;

  static UniformValue FromInt(const std::string& name, int32_t value);
  static UniformValue FromFloat(const std::string& name, float value);
  static UniformValue FromVec2(const std::string& name, float x, float y);
  static UniformValue FromVec3(const std::string& name,
                               float x,
                               float y,
                               float z);
  static UniformValue FromMat4(const std::string& name, const Mat4& m);
  static UniformValue FromFloatArray(const std::string& name,
                                     const float* values,
                                     uint32_t count);
  static UniformValue FromIntArray(const std::string& name,
                                   const int32_t* values,
                                   uint32_t count);
  static UniformValue FromArray(const std::string& name,
                                uint8_t type,
                                const void* data,
                                uint32_t byte_size,
                                uint32_t count);

  void Assign(const UniformValue& other);
  // Same type, byte size, count and bytes.
  bool Equals(const UniformValue& other) const;
  // Whether the bytes cover what the type and count read.
  bool IsComplete() const {
    return byte_size_ >= UniformRequiredBytes(type_, count_);
  }

  const std::string& name() const { return name_; }
  uint8_t type() const { return type_; }
  const uint8_t* data() const { return data_.get(); }
  uint32_t byte_size() const { return byte_size_; }
  uint32_t count() const { return count_; }

 private:
  std::string name_;
  uint8_t type_ = 0;
  std::unique_ptr<uint8_t[]> data_;
  uint32_t byte_size_ = 0;
  uint32_t count_ = 0;
};

enum RHIVertexElementType : uint8_t {
  kRHIVertexInt8 = 0,
  kRHIVertexUInt8 = 1,
  kRHIVertexInt16 = 2,
  kRHIVertexUInt16 = 3,
  kRHIVertexInt32 = 4,
  kRHIVertexUInt32 = 5,
  kRHIVertexHalfFloat = 6,
  kRHIVertexFloat = 7,
};

struct RHIVertexElement {
  std::string name;
  uint8_t kind = 2;
  uint8_t normalized = 0;
  // 0 per vertex; else instances per attribute step.
  uint32_t divisor = 0;
  uint32_t offset = 0;
  uint32_t components = 0;
  uint8_t element_type = kRHIVertexFloat;
  // Negative: looked up by name in the program in use.
  int32_t location = -1;
  // Vertex-buffer slot whose buffer and stride the attribute reads.
  uint32_t binding = 0;
};

class RHIVertexFormat : public Ref {
 public:
  RHIVertexFormat() = default;
  explicit RHIVertexFormat(std::vector<RHIVertexElement> elements)
      : elements(std::move(elements)) {}
  std::vector<RHIVertexElement> elements;
  int32_t reserved = 0;
};

struct RHIVertexBufferBinding {
  SharedRef<RHIVertexBuffer> buffer;
  int32_t stride = 0;
  int32_t offset = 0;
};

inline constexpr uint32_t kRHIMaxVertexBuffers = 4;

class RHIVertexData : public Ref {
 public:
  // A slot above 3 is refused with a log line.
  void SetVertexBuffer(uint32_t slot,
                       const SharedRef<RHIVertexBuffer>& buffer,
                       int32_t stride,
                       int32_t offset);
  // Slot 0's buffer for a slot above 3 (with a log line).
  SharedRef<RHIVertexBuffer>& GetVertexBuffer(uint32_t slot);
  const RHIVertexBufferBinding& GetBinding(uint32_t slot) const;
  void SetIndexBuffer(const SharedRef<RHIIndexBuffer>& buffer,
                      int32_t param0,
                      int32_t param1);
  SharedRef<RHIIndexBuffer>& GetIndexBuffer() { return index_buffer_; }
  void SetVertexFormat(const SharedRef<RHIVertexFormat>& format) {
    vertex_format_ = format;
  }
  const SharedRef<RHIVertexFormat>& GetVertexFormat() const {
    return vertex_format_;
  }

 protected:
  RHIVertexBufferBinding bindings_[kRHIMaxVertexBuffers];
  SharedRef<RHIIndexBuffer> index_buffer_;
  int32_t index_params_[2] = {0, 0};
  SharedRef<RHIVertexFormat> vertex_format_;
};

enum RHIPrimitiveType : uint8_t {
  kRHIPrimitivePoints = 0,
  kRHIPrimitiveLines = 1,
  kRHIPrimitiveLineStrip = 2,
  kRHIPrimitiveTriangles = 3,
  kRHIPrimitiveTriangleStrip = 4,  // and any other value
};
enum RHIIndexType : uint8_t {
  kRHIIndexUInt8 = 0,
  kRHIIndexUInt16 = 1,
  kRHIIndexUInt32 = 2,
};

class RHIDrawCommand : public Ref {
 public:
  // 0 arrays, 1 elements.
  virtual int GetDrawKind() const = 0;
};

class RHIDrawCommandArrays : public RHIDrawCommand {
 public:
  RHIDrawCommandArrays(uint8_t primitive, int32_t first, int32_t count)
      : primitive(primitive), first(first), count(count) {}
  int GetDrawKind() const override { return 0; }
  uint8_t primitive;
  int32_t first;
  int32_t count;
};

class RHIDrawCommandElements : public RHIDrawCommand {
 public:
  RHIDrawCommandElements(uint8_t primitive,
                         int32_t count,
                         uint8_t index_type,
                         intptr_t offset)
      : primitive(primitive),
        count(count),
        index_type(index_type),
        offset(offset) {}
  int GetDrawKind() const override { return 1; }
  uint8_t primitive;
  int32_t count;
  uint8_t index_type;
  intptr_t offset;
};

}  // namespace marlo

#endif  // MARLO_RHI_RHI_DRAW_H_
