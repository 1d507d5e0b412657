// The effects engine's render hardware interface: the abstract device,
// command queue, command buffer, encoder, pipeline, shader, texture, render
// target, buffer and uniform classes that components and scene nodes draw
// through, the records that pass through them, and the instance that picks
// a back end (OpenGL ES, gl_device.h) by renderer type.
//
//   RHIDeviceDesc desc{kRHIRendererGLES3, 0, "MARLO_Tex"};
//   SharedRef<RHIDevice> device = instance->NewDevice(desc);
//   auto buffer = device->NewCommandQueue()->NewCommandBuffer();
//   auto encoder = buffer->NewRenderCommandEncoder(pass);
//   encoder->SetRenderPipelineState(state);   // then data, draw command ...
//   encoder->EndEncoding();
//   buffer->Commit();
//
// Single-threaded: one engine's objects are used only on its GL thread with
// its context current; only the reference counts are atomic. No GL header
// is needed to use this one.
#ifndef MARLO_RHI_RHI_H_
#define MARLO_RHI_RHI_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "marlo/engine/base_types.h"
#include "marlo/engine/ref.h"
#include "marlo/rhi/rhi_draw.h"

namespace marlo {

class Image;
class RHIContext;
class RHICommandQueue;
class RHICommandBuffer;
class RHIRenderCommandEncoder;
class RHIRenderPipelineDesc;
class RHIRenderPipelineState;
class RHIShader;
class RHITexture2D;
class RHIRenderTarget;
class RHIUniformBuffer;

using PixelFormat = uint8_t;
using RHIRendererType = uint8_t;
inline constexpr RHIRendererType kRHIRendererGLES2 = 5;
inline constexpr RHIRendererType kRHIRendererGLES3 = 6;

struct RHIDeviceDesc {
  RHIRendererType renderer_type = kRHIRendererGLES2;
  uint64_t reserved = 0;
  // Samplers "<prefix>0" to "<prefix>7" of every linked program are bound
  // to texture units 0 to 7.
  std::string sampler_prefix = "MARLO_Tex";
};

struct RHIRegion {
  int32_t x = 0, y = 0, z = 0;
  int32_t width = 0, height = 0, depth = 0;
};

// Filter 0 nearest, else linear; wrap 0 repeat, 1 clamp to edge, 2 clamp to
// border.
struct RHISamplerState {
  uint8_t min_filter = 1;
  uint8_t mag_filter = 1;
  uint8_t wrap_s = 1;
  uint8_t wrap_t = 1;
  static const RHISamplerState& GetDefault();
};

// GL blend factors; (1, 0) is blending off.
struct RHIBlendFunc {
  uint32_t src = 1;
  uint32_t dst = 0;
};

enum RHIBufferUsage : uint8_t {
  kRHIBufferStatic = 0,
  kRHIBufferDynamic = 1,
  kRHIBufferStream = 2,
};

struct RHIBufferDesc {
  uint8_t usage = kRHIBufferStatic;
  int32_t size = 0;
};

struct RHITextureBinding {
  SharedRef<RHITexture2D> texture;
  // Sampler uniform; a binding with a name (or a negative unit) goes to the
  // unit of its position in the list.
  std::string name;
  int32_t unit = -1;
};

using RHICullMode = uint8_t;  // 0 none, 1 front, 2 back
using RHIWinding = uint8_t;   // 0 clockwise, else counter-clockwise
enum RHIShaderType : uint8_t { kRHIVertexShader = 0, kRHIFragmentShader = 1 };

// Where a context presents: the platform's drawable layer (a
// platform::DisplayLayer here), then a value that is always 0.
struct RHISurface {
  void* window = nullptr;
  intptr_t reserved = 0;
};

class RHIContext : public Ref {
 public:
  // 0 on success, 1 on failure.
  virtual int Create(void* existing, bool share) = 0;
  virtual void Destroy() = 0;
  virtual bool MakeCurrentWithSurface(const RHISurface& surface) = 0;
  virtual bool MakeCurrent() = 0;
  // 0 in every case.
  virtual int Present(const RHISurface& surface) = 0;
  // Whether an entry of that surface was removed.
  virtual bool DestroySurface(const RHISurface& surface) = 0;
  virtual int32_t GetWidth() const = 0;
  virtual int32_t GetHeight() const = 0;
};

class RHIRenderPassDescriptor : public Ref {};

class RHITextureDescriptor : public Ref {
 public:
  static SharedRef<RHITextureDescriptor> Create(PixelFormat format,
                                                const SSize& size);
  PixelFormat format = 0;
  SSize size;
  // 0: width × bytes per texel.
  int32_t bytes_per_row = 0;
};

class RHITexture2D : public RHIResource {
 public:
  RHIResourceType GetResourceType() const override {
    return kRHIResourceTexture2D;
  }
  virtual bool InitWithImage(const SharedRef<Image>& image) = 0;
  virtual bool InitWithExternalTexture(uint32_t name,
                                       uint32_t target,
                                       const SSize& size) = 0;
  virtual bool InitWithDescriptor(
      const SharedRef<RHITextureDescriptor>& descriptor,
      const void* pixels) = 0;
  // Takes another GL object of the same size; the old one is released
  // (never deleted when it was adopted).
  virtual void SetTextureId(uint32_t name) = 0;
  virtual bool IsValid() const = 0;
  virtual void ReplaceRegionWithBytes(const RHIRegion& region,
                                      const void* bytes) = 0;
  virtual void ReleaseTexture() = 0;
  virtual void SetSamplerState(const RHISamplerState& state,
                               bool bind_first) = 0;
  void SetRegion(const RHIRegion& region) { region_ = region; }
  const RHIRegion& GetRegion() const { return region_; }
  // Reads `region` of formats 1 or 2 into `destination` (rows bottom-up, as
  // GL numbers them). An asynchronous read returns the pixels of the
  // previous asynchronous read of this texture (zeros for the first one
  // and after the region's size changed) and starts a read of this one.
  virtual bool GetBytes(void* destination,
                        bool synchronous,
                        PixelFormat format,
                        const RHIRegion& region) = 0;

  SharedRef<RHITextureDescriptor>& GetDescriptor() { return descriptor_; }
  SSize GetSize() const { return descriptor_ ? descriptor_->size : SSize(); }

 protected:
  SharedRef<RHITextureDescriptor> descriptor_;
  RHIRegion region_;
};

class RHIRenderTarget : public Ref {
 public:
  virtual void SetTexture(const SharedRef<RHITexture2D>& texture) = 0;
  virtual SharedRef<RHITexture2D> GetTexture() = 0;
  virtual void Begin() = 0;
  virtual void End() = 0;
  // A texture of the new size (nothing when the size is the same and the
  // texture valid). The old texture keeps its own size.
  virtual void Resize(int32_t width, int32_t height) = 0;

  // Stores the colour and clears on every Begin from now on.
  void SetClearColor(const Color4& color) {
    clear_color_ = color;
    clear_every_pass_ = true;
  }
  void SetClearEveryPass(bool on) { clear_every_pass_ = on; }
  void SetClearOnce(bool on) { clear_once_ = on; }
  bool clear_every_pass() const { return clear_every_pass_; }
  bool clear_once() const { return clear_once_; }
  const RHIViewport& viewport() const { return viewport_; }

 protected:
  RHIViewport viewport_;
  Color4 clear_color_;
  bool clear_every_pass_ = false;
  // A new target clears on its first Begin.
  bool clear_once_ = true;
};

class RHIShader : public Ref {};

class RHIRenderPipelineDesc : public Ref {
 public:
  // Whether both shaders are set and compiled.
  virtual bool SetShaders(const SharedRef<RHIShader>& vertex,
                          const SharedRef<RHIShader>& fragment) = 0;
  // Names the compiled pair; "" while the description is not valid.
  virtual std::string GetKey() const = 0;
};

class RHIRenderPipelineState : public Ref {
 public:
  virtual void Use() = 0;
  virtual bool Build(const SharedRef<RHIRenderPipelineDesc>& desc) = 0;
  virtual void SetAttribute(const std::string& name,
                            int32_t components,
                            int32_t stride,
                            intptr_t offset) = 0;
  virtual void SetUniform1i(const std::string& name, int32_t v0) = 0;
  virtual void SetUniform2i(const std::string& name,
                            int32_t v0,
                            int32_t v1) = 0;
  virtual void SetUniform3i(const std::string& name,
                            int32_t v0,
                            int32_t v1,
                            int32_t v2) = 0;
  virtual void SetUniform4i(const std::string& name,
                            int32_t v0,
                            int32_t v1,
                            int32_t v2,
                            int32_t v3) = 0;
  virtual void SetUniform1iv(const std::string& name,
                             const int32_t* v,
                             int32_t count) = 0;
  virtual void SetUniform2iv(const std::string& name,
                             const int32_t* v,
                             int32_t count) = 0;
  virtual void SetUniform3iv(const std::string& name,
                             const int32_t* v,
                             int32_t count) = 0;
  virtual void SetUniform4iv(const std::string& name,
                             const int32_t* v,
                             int32_t count) = 0;
  virtual void SetUniform1f(const std::string& name, float v0) = 0;
  virtual void SetUniform2f(const std::string& name, float v0, float v1) = 0;
  virtual void SetUniform3f(const std::string& name,
                            float v0,
                            float v1,
                            float v2) = 0;
  virtual void SetUniform4f(const std::string& name,
                            float v0,
                            float v1,
                            float v2,
                            float v3) = 0;
  virtual void SetUniform1fv(const std::string& name,
                             const float* v,
                             int32_t count) = 0;
  virtual void SetUniform2fv(const std::string& name,
                             const float* v,
                             int32_t count) = 0;
  virtual void SetUniform3fv(const std::string& name,
                             const float* v,
                             int32_t count) = 0;
  virtual void SetUniform4fv(const std::string& name,
                             const float* v,
                             int32_t count) = 0;
  virtual void SetUniformMatrix2fv(const std::string& name,
                                   const float* v,
                                   int32_t count) = 0;
  virtual void SetUniformMatrix3fv(const std::string& name,
                                   const float* v,
                                   int32_t count) = 0;
  virtual void SetUniformMatrix4fv(const std::string& name,
                                   const float* v,
                                   int32_t count) = 0;
  virtual bool Link(uint32_t vertex_shader, uint32_t fragment_shader) = 0;
  virtual void Destroy() = 0;
};

class RHIUniformBuffer : public Ref {
 public:
  virtual void SetValue(const UniformValue& value) = 0;
  virtual void SetProgram(const SharedRef<RHIRenderPipelineState>& p) = 0;
  virtual void Apply() = 0;
};

class RHICommandEncoder : public Ref {};

class RHIRenderCommandEncoder : public RHICommandEncoder {
 public:
  virtual void EndEncoding() = 0;
  virtual void Clear(const Color4& color) = 0;
  virtual void SetViewport(const RHIViewport& viewport) = 0;
  virtual void SetCullMode(RHICullMode mode) = 0;
  virtual void SetFrontFacing(RHIWinding winding) = 0;
  virtual void SetBlendFunc(const RHIBlendFunc& blend) = 0;
  virtual void SetVertexAttribute(const std::string& name,
                                  int32_t components,
                                  int32_t stride,
                                  intptr_t offset) = 0;
  virtual void SetVertexAttributeBuffer(
      const std::string& name,
      int32_t components,
      int32_t stride,
      intptr_t offset,
      const SharedRef<RHIVertexBuffer>& buffer) = 0;
  virtual void SetLineWidth(uint16_t width) = 0;
  virtual void SetRenderPipelineState(
      const SharedRef<RHIRenderPipelineState>& state) = 0;
  // Runs the recorded draw (Commit calls it).
  virtual void Execute() = 0;

  // Each keeps the object already held untouched.
  void SetDrawCommand(const SharedRef<RHIDrawCommand>& command) {
    draw_command_ = command;
  }
  void SetVertexData(const SharedRef<RHIVertexData>& data) {
    vertex_data_ = data;
  }
  void SetUniformBuffer(const SharedRef<RHIUniformBuffer>& buffer) {
    uniform_buffer_ = buffer;
  }
  void SetTextures(const std::vector<RHITextureBinding>& textures) {
    if (&textures != &textures_)
      textures_ = textures;
  }

 protected:
  SharedRef<RHIDrawCommand> draw_command_;
  SharedRef<RHIVertexData> vertex_data_;
  SharedRef<RHIUniformBuffer> uniform_buffer_;
  std::vector<RHITextureBinding> textures_;
};

class RHICommandBuffer : public Ref {
 public:
  virtual SharedRef<RHIRenderCommandEncoder> NewRenderCommandEncoder(
      const SharedRef<RHIRenderPassDescriptor>& pass) = 0;
  virtual void Commit() = 0;
  virtual void Flush() = 0;
  virtual void Finish() = 0;
  virtual void Present() = 0;
};

class RHICommandQueue : public Ref {
 public:
  virtual SharedRef<RHICommandBuffer> NewCommandBuffer() = 0;
};

class RHIDevice : public Ref {
 public:
  virtual SharedRef<RHIContext>& GetContext() = 0;
  // A new platform context over `existing` (a fresh one when null), shared
  // with it when `share`; the context is returned even when its creation
  // failed (it logged why).
  virtual SharedRef<RHIContext> NewContext(void* existing, bool share) = 0;
  virtual SharedRef<RHICommandQueue> NewCommandQueue() = 0;
  virtual SharedRef<RHICommandQueue> NewCommandQueueWithOptions(
      void* options) = 0;
  virtual bool IsPixelFormatSupported(PixelFormat format) const = 0;
  virtual SharedRef<RHITexture2D> NewTextureWithImage(
      const SharedRef<Image>& image) = 0;
  virtual SharedRef<RHITexture2D> NewTextureWithId(uint32_t name,
                                                   const SSize& size) = 0;
  virtual SharedRef<RHITexture2D> NewTextureWithIdAndTarget(
      uint32_t name,
      uint32_t target,
      const SSize& size) = 0;
  virtual SharedRef<RHITexture2D> NewTexture(
      const SharedRef<RHITextureDescriptor>& descriptor,
      const void* pixels) = 0;
  virtual SharedRef<RHIRenderPipelineState> NewRenderPipelineState(
      const SharedRef<RHIRenderPipelineDesc>& desc) = 0;
  virtual SharedRef<RHIRenderPipelineDesc> NewRenderPipelineDescWithNames(
      const std::string& vertex_name,
      const std::string& fragment_name) = 0;
  virtual SharedRef<RHIRenderPipelineDesc> NewRenderPipelineDescWithSources(
      const std::string& vertex_source,
      const std::string& fragment_source) = 0;
  virtual SharedRef<RHIShader> NewShaderWithName(RHIShaderType type,
                                                 const std::string& name) = 0;
  virtual SharedRef<RHIShader> NewShaderWithSource(
      RHIShaderType type,
      const std::string& source) = 0;
  virtual SharedRef<RHIRenderTarget> NewRenderTarget(const SSize& size,
                                                     PixelFormat format) = 0;
  virtual SharedRef<RHIVertexBuffer> NewVertexBuffer(const RHIBufferDesc& desc,
                                                     const void* data) = 0;
  virtual SharedRef<RHIIndexBuffer> NewIndexBuffer(const RHIBufferDesc& desc,
                                                   const void* data) = 0;
  virtual SharedRef<RHIVertexData> NewVertexData() = 0;
  virtual void InitDeviceInfo() = 0;
  virtual RHIRendererType GetRendererType() const = 0;
  virtual uint16_t GetGLVersion() const = 0;
  virtual uint16_t GetShaderVersion() const = 0;
  virtual SharedRef<RHIUniformBuffer> NewUniformBuffer() = 0;
  virtual const std::string& GetSamplerPrefix() const = 0;

  // The decoded file as a texture; null when it does not decode.
  SharedRef<RHITexture2D> NewTextureFromFile(const std::string& path);
};

class RHIInstance : public Ref {
 public:
  // Null, with one log line, for a type other than 5 and 6.
  SharedRef<RHIDevice> NewDevice(const RHIDeviceDesc& desc);
};

}  // namespace marlo

#endif  // MARLO_RHI_RHI_H_
