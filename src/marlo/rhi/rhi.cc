/*
 * Backend-neutral half of the rendering interface: it creates devices and textures, packs uniform
 * values and keeps the buffer slots of vertex data. Device creation yields a GLDevice for the two
 * GLES renderer types, and textures from files are loaded as images before the device's own image
 * path takes over. A uniform value owns a private copy of its bytes tagged with type and count;
 * the factories all go through FromArray, and Equals compares those copies so that a caller can
 * tell whether a value changed.
 */
#include "marlo/rhi/rhi.h"

#include <string.h>

#include <utility>

#include "marlo/engine/common_entry.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/image.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/math_types.h"
#include "marlo/rhi/gl_device.h"

namespace marlo {

// Built on the first call and shared by all callers, so the reference stays valid until the
// program exits.
const RHISamplerState& RHISamplerState::GetDefault() {
  static const RHISamplerState kDefault;
  return kDefault;
}

// Sets only format and size. Other fields keep their defaults, and a caller with padded rows sets
// bytes_per_row on the result before creating the texture.
SharedRef<RHITextureDescriptor> RHITextureDescriptor::Create(
    PixelFormat format,
    const SSize& size) {
  SharedRef<RHITextureDescriptor> descriptor(new RHITextureDescriptor());
  descriptor->format = format;
  descriptor->size = size;
  return descriptor;
}

SharedRef<RHITexture2D> RHIDevice::NewTextureFromFile(const std::string& path) {
  CommonEntry* context = Ref::GetContext();
  // Without a context the image is still requested, with a null file helper. The pointer is
  // borrowed from the context and not owned here.
  FileUtil* file_util = context ? context->GetFileUtil().get() : nullptr;
  SharedRef<Image> image = Image::CreateFromFile(file_util, path);
  if (!image || !image->EnsureLoaded(false))
    return nullptr;
  return NewTextureWithImage(image);
}

// Callers must check for null: an unsupported renderer type is logged and refused, while a device
// that could not be created gives null with no line from here.
SharedRef<RHIDevice> RHIInstance::NewDevice(const RHIDeviceDesc& desc) {
  if (desc.renderer_type != kRHIRendererGLES2 &&
      desc.renderer_type != kRHIRendererGLES3) {
    MARLO_LOG(6, "renderer type(%d) not supported now", desc.renderer_type);
    return nullptr;
  }
  SharedRef<GLDevice> device = CreateRef<GLDevice>(Ref::GetContext());
  if (!device)
    return nullptr;
  device->SetDescriptor(desc);
  return device;
}

// Uniform values.

size_t UniformRequiredBytes(uint8_t type, uint32_t count) {
  // Bytes of one element, and whether the value holds `count` of them (else
  // exactly one).
  struct Row {
    uint8_t element_bytes;
    bool counted;
  };
  // Indexed by type, so the row order is the numbering and a new type needs its row at the
  // matching place.
  static const Row kRows[kUniformTypeMax + 1] = {
      {4, false},  {4, false},  {4, false},  {4, false},  // 0-3: 1i
      {4, false},                                         // 4: int
      {4, false},                                         // 5: 1i
      {4, false},  {4, false},                            // 6, 7: 1f
      {4, true},   {4, true},   {4, true},   {4, true},   // 8-11: ints
      {4, true},   {8, true},   {12, true},  {16, true},  // 12-15: fv
      {4, false},                                         // 16: 1i
      {8, false},  {12, false}, {16, false},              // 17-19: 2i-4i
      {4, false},                                         // 20: 1f
      {8, false},  {12, false}, {16, false},              // 21-23: 2f-4f
      {36, false},                                        // 24: mat3
      {64, true},                                         // 25: mat4s
  };
  // Guards the table read; 0 tells the caller the type is unknown.
  if (type > kUniformTypeMax)
    return 0;
  const Row& row = kRows[type];
  // Type 13 with count 2 needs 8 * 2 = 16 bytes, while type 22 needs 12 whatever the count says.
  // The cast makes the multiplication run in size_t.
  return row.counted ? static_cast<size_t>(row.element_bytes) * count
                     : row.element_bytes;
}

// Copies the bytes, so the caller's array may go away afterwards. Null data or a zero size gives a
// value with name, type and count but no bytes.
UniformValue UniformValue::FromArray(const std::string& name,
                                     uint8_t type,
                                     const void* data,
                                     uint32_t byte_size,
                                     uint32_t count) {
  UniformValue value;
  value.name_ = name;
  value.type_ = type;
  value.count_ = count;
  if (data && byte_size) {
    value.data_.reset(new uint8_t[byte_size]);
    memcpy(value.data_.get(), data, byte_size);
    value.byte_size_ = byte_size;
  }
  return value;
}

UniformValue UniformValue::FromInt(const std::string& name, int32_t v) {
  return FromArray(name, kUniformInt, &v, sizeof(v), 1);
}

UniformValue UniformValue::FromFloat(const std::string& name, float v) {
  return FromArray(name, kUniformFloat, &v, sizeof(v), 1);
}

UniformValue UniformValue::FromVec2(const std::string& name, float x, float y) {
  const float v[] = {x, y};
  return FromArray(name, kUniformVec2, v, sizeof(v), 1);
}

UniformValue UniformValue::FromVec3(const std::string& name,
                                    float x,
                                    float y,
                                    float z) {
  const float v[] = {x, y, z};
  return FromArray(name, kUniformVec3, v, sizeof(v), 1);
}

UniformValue UniformValue::FromMat4(const std::string& name, const Mat4& m) {
  return FromArray(name, kUniformMat4, m.m, 64, 1);
}

// Here count is the number of floats, so three values are stored as 12 bytes.
UniformValue UniformValue::FromFloatArray(const std::string& name,
                                          const float* values,
                                          uint32_t count) {
  return FromArray(name, kUniformFloatArray, values, count * 4, count);
}

UniformValue UniformValue::FromIntArray(const std::string& name,
                                        const int32_t* values,
                                        uint32_t count) {
  return FromArray(name, kUniformIntArray, values, count * 4, count);
}

void UniformValue::Assign(const UniformValue& other) {
  if (&other == this)
    return;
  // The deep copy is finished before this value changes, so a failed allocation leaves the old
  // contents in place.
  UniformValue copy = FromArray(other.name_, other.type_, other.data_.get(),
                                other.byte_size_, other.count_);
  *this = std::move(copy);
}

// The name is not compared. Floats are compared as raw bytes, so 0.0 and -0.0 count as different.
bool UniformValue::Equals(const UniformValue& other) const {
  if (byte_size_ != other.byte_size_ || count_ != other.count_ ||
      type_ != other.type_)
    return false;
  // Empty values may hold no buffer, so the size test keeps null pointers away from memcmp.
  return byte_size_ == 0 ||
         memcmp(data_.get(), other.data_.get(), byte_size_) == 0;
}

// Vertex data.

void RHIVertexData::SetVertexBuffer(uint32_t slot,
                                    const SharedRef<RHIVertexBuffer>& buffer,
                                    int32_t stride,
                                    int32_t offset) {
  // A bad slot is reported and the existing bindings stay as they were.
  if (slot >= kRHIMaxVertexBuffers) {
    MARLO_ASSERT_FAILED("MARLO_MAX_VERTEX_BUFFER_NUM");
    return;
  }
  bindings_[slot].buffer = buffer;
  bindings_[slot].stride = stride;
  bindings_[slot].offset = offset;
}

// A reference has to refer to something, so a bad slot is reported and then falls back to slot 0.
// Writing through the result would then replace the buffer of slot 0.
SharedRef<RHIVertexBuffer>& RHIVertexData::GetVertexBuffer(uint32_t slot) {
  if (slot >= kRHIMaxVertexBuffers) {
    MARLO_ASSERT_FAILED("MARLO_MAX_VERTEX_BUFFER_NUM");
    slot = 0;
  }
  return bindings_[slot].buffer;
}

// Same fallback to slot 0 for a bad slot, but without a report.
const RHIVertexBufferBinding& RHIVertexData::GetBinding(uint32_t slot) const {
  return bindings_[slot < kRHIMaxVertexBuffers ? slot : 0];
}

void RHIVertexData::SetIndexBuffer(const SharedRef<RHIIndexBuffer>& buffer,
                                   int32_t param0,
                                   int32_t param1) {
  index_buffer_ = buffer;
  index_params_[0] = param0;
  index_params_[1] = param1;
}

}  // namespace marlo
