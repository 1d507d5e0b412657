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
#include <vector>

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

// The text of a GL error or object enumeration, "<GLenum?>" for others.
const char* GetGLEnumName(uint32_t value);

class GLTexture2D : public RHITexture2D {
 public:
  explicit GLTexture2D(GLDevice* device) : device_(device) {}
  ~GLTexture2D() override;

  bool InitWithImage(const SharedRef<Image>& image) override;
  bool InitWithExternalTexture(uint32_t name,
                               uint32_t target,
                               const SSize& size) override;
  // False without a line for a format without a row; false after the
  // "glTexImage2D error" line when the GL refuses the upload (compressed
  // rows, which have no upload format, always do).
  bool InitWithDescriptor(const SharedRef<RHITextureDescriptor>& descriptor,
                          const void* pixels) override;
  void SetTextureId(uint32_t name) override;
  bool IsValid() const override;
  void ReplaceRegionWithBytes(const RHIRegion& region,
                              const void* bytes) override;
  void ReleaseTexture() override;
  void SetSamplerState(const RHISamplerState& state, bool bind_first) override;
  bool GetBytes(void* destination,
                bool synchronous,
                PixelFormat format,
                const RHIRegion& region) override;

  // Makes `unit` active and binds the texture there (a line when invalid).
  void Bind(uint32_t unit);
  // Copies the lower-left corner of the framebuffer in use, as large as the
  // current viewport, into this texture.
  void CopyFromFramebuffer();
  // Called when a render target starts drawing into this texture.
  virtual void OnRenderTargetBegin() {}
  uint32_t handle() const { return handle_; }
  uint32_t target() const { return target_; }
  uint32_t GetTextureId() const { return handle_; }
  uint32_t GetTarget() const { return target_; }

 protected:
  // Deletes the GL object unless it was adopted; the handle becomes
  // invalid.
  void ReleaseOwnTexture();

  GLDevice* device_;
  uint32_t handle_ = 0xFFFFFFFFu;
  uint32_t target_ = 0x0DE1;  // GL_TEXTURE_2D
  bool adopted_ = false;

 private:
  bool ReadBack(void* destination,
                bool synchronous,
                const GLPixelFormatInfo& info,
                const RHIRegion& region,
                size_t size);

  // Asynchronous read-back: two pixel-pack buffers (CPU copies on OpenGL
  // ES 2, which has none) of `readback_size_` bytes each, zero-filled when
  // made, so no read ever hands out undefined memory.
  uint32_t readback_buffers_[2] = {0, 0};
  std::vector<uint8_t> readback_copies_[2];
  size_t readback_size_ = 0;
  uint8_t readback_index_ = 1;
};

// The device's one framebuffer object; render targets attach their
// texture to it, and attaching is skipped unless the attachment changed.
class GLFramebuffer : public Ref {
 public:
  explicit GLFramebuffer(GLDevice* device) : device_(device) {}
  ~GLFramebuffer() override;
  bool Create();
  bool InitWithHandle(uint32_t handle, bool owned);
  // Marks the attachment dirty, also when the texture is the same.
  void SetColorAttachment(const SharedRef<RHITexture2D>& texture);
  // Attaches when dirty; the framebuffer must be the bound one.
  void ApplyAttachment();
  const SharedRef<RHITexture2D>& GetColorAttachment() const {
    return color_attach_;
  }
  uint32_t handle() const { return handle_; }
  // GL name of the attached texture, 0 when none.
  uint32_t attached() const;

 private:
  GLDevice* device_;
  uint32_t handle_ = 0xFFFFFFFFu;
  bool dirty_ = true;
  bool owned_ = false;
  SharedRef<RHITexture2D> color_attach_;
};

class GLRenderTarget : public RHIRenderTarget {
 public:
  explicit GLRenderTarget(GLDevice* device) : device_(device) {}
  void SetTexture(const SharedRef<RHITexture2D>& texture) override;
  SharedRef<RHITexture2D> GetTexture() override { return texture_; }
  // Nests: an inner target's End re-attaches the outer target's texture.
  void Begin() override;
  void End() override;
  void Resize(int32_t width, int32_t height) override;

 private:
  GLDevice* device_;
  SharedRef<RHITexture2D> texture_;
  SharedRef<RHITexture2D> saved_attachment_;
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
  void SetElementPointers(GLProgram* program);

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
  RHICullMode cull_mode_ = 0;
  // Applied around the draw only: recording may happen before the target
  // is bound.
  RHIViewport viewport_;
  bool viewport_set_ = false;
};

// GL mode for an RHIPrimitiveType (a strip for unknown values).
uint32_t ToGLPrimitive(uint8_t primitive);

}  // namespace marlo

#endif  // MARLO_RHI_GL_RENDER_H_
