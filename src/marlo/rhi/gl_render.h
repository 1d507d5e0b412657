// The OpenGL ES objects a draw reads and writes: 2-D textures, the shared
// framebuffer and the render targets drawn through it, the uniform buffer
// (applies only what changed), the vertex data (buffers and attribute
// layout, in a vertex array object where the device has them) and the
// render command encoder, which executes one recorded draw when its command
// buffer is committed.
#ifndef MARLO_RHI_GL_RENDER_H_
#define MARLO_RHI_GL_RENDER_H_

#include <stdint.h>

#include <string>
#include <unordered_map>

#include "marlo/rhi/gl_device.h"
#include "marlo/rhi/rhi.h"

namespace marlo {

class GLProgram;

// {internal format, format, type, bits per pixel}; null for a format
// without a row.
struct GLPixelFormatInfo {
  uint32_t internal_format;
  uint32_t format;
  uint32_t type;
  uint32_t bits_per_pixel;
};
const GLPixelFormatInfo* GetGLPixelFormatInfo(PixelFormat format);

class GLTexture2D : public RHITexture2D {
 public:
  explicit GLTexture2D(GLDevice* device) : device_(device) {}
  ~GLTexture2D() override;

  bool InitWithImage(const SharedRef<Image>& image) override;
  bool InitWithExternalTexture(uint32_t name,
                               uint32_t target,
                               const SSize& size) override;
  bool InitWithDescriptor(const SharedRef<RHITextureDescriptor>& descriptor,
                          const void* pixels) override;
  bool IsValid() const override;
  void ReleaseTexture() override;
  void SetSamplerState(const RHISamplerState& state, bool bind_first) override;
  uint32_t handle() const { return handle_; }
  uint32_t target() const { return target_; }

 private:
  GLDevice* device_;
  uint32_t handle_ = 0xFFFFFFFFu;
  uint32_t target_ = 0x0DE1;  // GL_TEXTURE_2D
  bool adopted_ = false;
};

// The device's one framebuffer object; targets attach their texture to it.
class GLFramebuffer : public Ref {
 public:
  explicit GLFramebuffer(GLDevice* device) : device_(device) {}
  ~GLFramebuffer() override;
  void Generate();
  void AttachTexture(uint32_t texture);
  uint32_t handle() const { return handle_; }
  uint32_t attached() const { return attached_; }

 private:
  GLDevice* device_;
  uint32_t handle_ = 0;
  uint32_t attached_ = 0;
};

class GLRenderTarget : public RHIRenderTarget {
 public:
  explicit GLRenderTarget(GLDevice* device) : device_(device) {}
  void SetTexture(const SharedRef<RHITexture2D>& texture) override;
  SharedRef<RHITexture2D> GetTexture() override { return texture_; }
  void Begin() override;
  void End() override;

 private:
  GLDevice* device_;
  SharedRef<RHITexture2D> texture_;
  bool begun_ = false;
};

class GLUniformBuffer : public RHIUniformBuffer {
 public:
  explicit GLUniformBuffer(GLDevice* device) : device_(device) {}
  // Replaces the value of that name unless it is equal.
  void SetValue(const UniformValue& value) override;
  void SetProgram(const SharedRef<RHIRenderPipelineState>& program) override;
  // Sends every value to the program in use, unless nothing changed since
  // this buffer last did so for that program. A value whose bytes are
  // fewer than its type and count read is refused with a log line.
  void Apply() override;
  const std::unordered_map<std::string, UniformValue>& values() const {
    return values_;
  }

 private:
  std::unordered_map<std::string, UniformValue> values_;
  WeakRef<GLProgram> program_;
  bool dirty_ = true;
  GLDevice* device_;
};

class GLVertexArrayObject : public Ref {
 public:
  GLVertexArrayObject();
  ~GLVertexArrayObject() override;
  uint32_t name() const { return name_; }

 private:
  uint32_t name_ = 0;
};

class GLVertexData : public RHIVertexData {
 public:
  explicit GLVertexData(GLDevice* device) : device_(device) {}
  ~GLVertexData() override;
  // Binds the buffers and sets the attribute pointers for the program in
  // use (once per program when a vertex array object holds them).
  void Bind();

 private:
  void SetPointers(GLProgram* program);

  SharedRef<GLVertexArrayObject> vertex_array_;
  GLDevice* device_;
  GLProgram* configured_program_ = nullptr;
};

class GLRenderCommandEncoder : public RHIRenderCommandEncoder {
 public:
  explicit GLRenderCommandEncoder(GLDevice* device) : device_(device) {}
  void EndEncoding() override {}
  void Clear(const Color4& color) override;
  void SetViewport(const RHIViewport& viewport) override;
  void SetCullMode(RHICullMode mode) override;
  void SetFrontFacing(RHIWinding winding) override;
  void SetBlendFunc(const RHIBlendFunc& blend) override { blend_ = blend; }
  void SetVertexAttribute(const std::string& name,
                          int32_t components,
                          int32_t stride,
                          intptr_t offset) override;
  void SetVertexAttributeBuffer(
      const std::string& name,
      int32_t components,
      int32_t stride,
      intptr_t offset,
      const SharedRef<RHIVertexBuffer>& buffer) override;
  void SetLineWidth(uint16_t width) override;
  void SetRenderPipelineState(
      const SharedRef<RHIRenderPipelineState>& state) override;
  void Execute() override;

  const SharedRef<RHIDrawCommand>& draw_command() const {
    return draw_command_;
  }

 private:
  void Record(GLProgram* program, uint32_t mode, int32_t count);

  GLDevice* device_;
  SharedRef<RHIRenderPipelineState> state_;
  RHIBlendFunc blend_;
  // Applied around the draw only: recording may happen before the target
  // is bound.
  RHIViewport viewport_;
  bool viewport_set_ = false;
};

// GL mode for an RHIPrimitiveType (a strip for unknown values).
uint32_t ToGLPrimitive(uint8_t primitive);

}  // namespace marlo

#endif  // MARLO_RHI_GL_RENDER_H_
