// The OpenGL ES back end's device: reads the driver's identity and
// capabilities once (InitDeviceInfo), owns the shader and program caches,
// the GL state cache and the one off-screen framebuffer, and makes every
// other OpenGL ES object. Also the command queue, the command buffer and the
// buffer objects.
//
// Everything here runs on the engine's GL thread with the device's context
// current. Renderer type 6 is an ES 3 context, 5 an ES 2 one (the vertex
// array and buffer-mapping calls then go to the OES/EXT extension entry
// points, gl_api.h).
#ifndef MARLO_RHI_GL_DEVICE_H_
#define MARLO_RHI_GL_DEVICE_H_

#include <stdint.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "marlo/rhi/rhi.h"

namespace platform {
class CVPixelBuffer;
}  // namespace platform

namespace marlo {

class GLDevice;
class GLFramebuffer;
class GLPixelBufferTexture;
class GLProgram;
class GLRenderCommandEncoder;
class GLShader;

// The device's cache of GL bindings, so that repeated bindings cost no GL
// call. Reset() forgets everything (after foreign code touched the GL).
class GLStateManager {
 public:
  // Only its GL version is read (Reset, uploads).
  void SetDevice(GLDevice* device) { device_ = device; }
  void SetCurrentProgram(GLProgram* program) { program_ = program; }
  GLProgram* GetCurrentProgram() const { return program_; }
  // glViewport when forced, the stack is empty or the top differs.
  void PushViewport(const RHIViewport& viewport, bool force);
  // Drops `count` entries and applies the new top when it differs from the
  // old one; an emptied stack issues nothing.
  void PopViewport(uint16_t count);
  RHIViewport GetCurrentViewport() const;
  void PushFramebuffer(uint32_t framebuffer);
  // `framebuffer` (-1: none given) must be the top; a wrong one is logged
  // and the top is popped anyway. An emptied stack rebinds the captured
  // application framebuffer, or leaves the binding when none was captured.
  void PopFramebuffer(int64_t framebuffer = -1);
  // -1 while unknown.
  int64_t BoundFramebuffer() const { return bound_framebuffer_; }
  int64_t DefaultFramebuffer() const { return default_framebuffer_; }
  void CaptureDefaultFramebuffer();
  // glPixelStorei unless `parameter` already holds `value`.
  void SetPixelStore(uint32_t parameter, int32_t value);
  void SetBlendFunc(const RHIBlendFunc& blend);
  void SetActiveTexture(uint32_t unit);
  void BindVertexArray(uint32_t name);
  void BindBuffer(uint32_t target, uint32_t name);
  // Forgets every cached binding (foreign code may have touched the GL)
  // and puts the unpack store back to its defaults.
  void Reset();

 private:
  GLDevice* device_ = nullptr;
  GLProgram* program_ = nullptr;
  std::vector<RHIViewport> viewports_;
  std::vector<uint32_t> framebuffers_;
  int64_t default_framebuffer_ = -1;
  int64_t bound_framebuffer_ = -1;
  // Unknown until the first call: the application may have left blending
  // on, so the first (1, 0) still disables it.
  bool blend_known_ = false;
  RHIBlendFunc blend_;
  int64_t active_unit_ = -1;
  int64_t vertex_array_ = -1;
  int64_t array_buffer_ = -1;
  int64_t element_buffer_ = -1;
  std::map<uint32_t, int32_t> pixel_store_;
};

// A GL buffer object (not counted; the vertex and index buffers derive from
// it beside their interface).
class GLBuffer {
 public:
  explicit GLBuffer(GLDevice* device) : device_(device) {}
  virtual ~GLBuffer();
  GLBuffer(const GLBuffer&) = delete;
  GLBuffer& operator=(const GLBuffer&) = delete;

  bool Create(uint32_t target, int32_t size, const void* data, uint8_t usage);
  // Nothing (one log line) for a non-positive size or a buffer without a
  // name: the old contents stay.
  bool Upload(const void* data, int32_t size, uint8_t usage);
  void Bind();
  uint32_t GetName() const { return name_; }
  int32_t size() const { return size_; }
  // The bytes last uploaded, kept only while a draw observer is installed
  // (GLCommandBuffer::SetDrawObserverForTesting).
  const std::vector<uint8_t>& shadow() const { return shadow_; }

 protected:
  int32_t size_ = 0;
  uint32_t name_ = 0;
  uint32_t target_ = 0;
  GLDevice* device_;
  std::vector<uint8_t> shadow_;
};

class GLVertexBuffer : public RHIVertexBuffer, public GLBuffer {
 public:
  explicit GLVertexBuffer(GLDevice* device) : GLBuffer(device) {}
  RHIResourceType GetResourceType() const override {
    return kRHIResourceVertexBuffer;
  }
  bool Create(const void* data, int32_t size, uint8_t usage) override;
  bool Update(const void* data, int32_t size, uint8_t usage) override {
    return Upload(data, size, usage);
  }
};

class GLIndexBuffer : public RHIIndexBuffer, public GLBuffer {
 public:
  explicit GLIndexBuffer(GLDevice* device) : GLBuffer(device) {}
  RHIResourceType GetResourceType() const override {
    return kRHIResourceIndexBuffer;
  }
  bool Create(const void* data, int32_t size, uint8_t usage) override;
  bool Update(const void* data, int32_t size, uint8_t usage) override {
    return Upload(data, size, usage);
  }
};

// One recorded draw, for tests (marlo/testing/draw_log.h).
struct GLDrawRecord {
  std::string vertex_shader;  // the shaders' cache keys: name and lines
  std::string fragment_shader;
  std::vector<UniformValue> uniforms;
  struct Texture {
    int32_t unit;
    uint32_t handle;
    SSize size;
  };
  std::vector<Texture> textures;
  std::vector<uint8_t> vertex_bytes;  // slot 0's buffer
  std::vector<uint8_t> index_bytes;
  int draw_kind = -1;
  uint32_t primitive = 0;  // GL mode
  int32_t count = 0;
  uint32_t framebuffer = 0;
  uint32_t target_texture = 0;  // colour attachment of the bound target
};

class GLDrawObserver {
 public:
  virtual ~GLDrawObserver() = default;
  virtual void OnDraw(const GLDrawRecord& draw) = 0;
};

class GLCommandBuffer : public RHICommandBuffer {
 public:
  explicit GLCommandBuffer(GLDevice* device) : device_(device) {}
  SharedRef<RHIRenderCommandEncoder> NewRenderCommandEncoder(
      const SharedRef<RHIRenderPassDescriptor>& pass) override;
  // Executes the encoders in creation order, then forgets them.
  void Commit() override;
  void Flush() override;
  void Finish() override;
  void Present() override {}

  // Tests: every executed draw is reported (null: none).
  static void SetDrawObserverForTesting(GLDrawObserver* observer);
  static GLDrawObserver* draw_observer();

 private:
  std::vector<SharedRef<GLRenderCommandEncoder>> encoders_;
  GLDevice* device_;
};

class GLCommandQueue : public RHICommandQueue {
 public:
  explicit GLCommandQueue(GLDevice* device) : device_(device) {}
  SharedRef<RHICommandBuffer> NewCommandBuffer() override;

 private:
  GLDevice* device_;
};

class GLDevice : public RHIDevice {
 public:
  GLDevice();
  ~GLDevice() override;

  SharedRef<RHIContext>& GetContext() override { return context_; }
  SharedRef<RHIContext> NewContext(void* existing, bool share) override;
  SharedRef<RHICommandQueue> NewCommandQueue() override;
  SharedRef<RHICommandQueue> NewCommandQueueWithOptions(void*) override {
    return NewCommandQueue();
  }
  bool IsPixelFormatSupported(PixelFormat format) const override;
  SharedRef<RHITexture2D> NewTextureWithImage(
      const SharedRef<Image>& image) override;
  SharedRef<RHITexture2D> NewTextureWithId(uint32_t name,
                                           const SSize& size) override;
  SharedRef<RHITexture2D> NewTextureWithIdAndTarget(uint32_t name,
                                                    uint32_t target,
                                                    const SSize& size) override;
  SharedRef<RHITexture2D> NewTexture(
      const SharedRef<RHITextureDescriptor>& descriptor,
      const void* pixels) override;
  // Null when a shader does not compile or the pair does not link; nothing
  // broken is cached.
  SharedRef<RHIRenderPipelineState> NewRenderPipelineState(
      const SharedRef<RHIRenderPipelineDesc>& desc) override;
  SharedRef<RHIRenderPipelineDesc> NewRenderPipelineDescWithNames(
      const std::string& vertex_name,
      const std::string& fragment_name) override;
  SharedRef<RHIRenderPipelineDesc> NewRenderPipelineDescWithSources(
      const std::string& vertex_source,
      const std::string& fragment_source) override;
  SharedRef<RHIShader> NewShaderWithName(RHIShaderType type,
                                         const std::string& name) override;
  SharedRef<RHIShader> NewShaderWithSource(RHIShaderType type,
                                           const std::string& source) override;
  // Null (one log line) unless 1 <= width, height <= GL_MAX_TEXTURE_SIZE.
  SharedRef<RHIRenderTarget> NewRenderTarget(const SSize& size,
                                             PixelFormat format) override;
  SharedRef<RHIVertexBuffer> NewVertexBuffer(const RHIBufferDesc& desc,
                                             const void* data) override;
  SharedRef<RHIIndexBuffer> NewIndexBuffer(const RHIBufferDesc& desc,
                                           const void* data) override;
  SharedRef<RHIVertexData> NewVertexData() override;
  void InitDeviceInfo() override;
  RHIRendererType GetRendererType() const override { return renderer_type_; }
  uint16_t GetGLVersion() const override { return gl_version_; }
  uint16_t GetShaderVersion() const override { return shader_version_; }
  SharedRef<RHIUniformBuffer> NewUniformBuffer() override;
  const std::string& GetSamplerPrefix() const override {
    return desc_.sampler_prefix;
  }

  void SetDescriptor(const RHIDeviceDesc& desc) { desc_ = desc; }
  GLStateManager& GetStateManager() { return state_; }
  const std::string& GetShaderPrelude() const { return shader_prelude_; }
  const std::string& GetExtensions() const { return extensions_; }
  bool HasFramebufferFetch() const { return framebuffer_fetch_; }
  const std::string& GetFramebufferFetchOutput() const {
    return framebuffer_fetch_output_;
  }
  const std::string& GetFramebufferFetchExtension() const {
    return framebuffer_fetch_extension_;
  }
  bool SupportsVertexArrayObject() const { return vertex_array_objects_; }
  // Made, with its GL object, on first use.
  GLFramebuffer* GetSharedFramebuffer();
  // Copies `region` of the bound framebuffer into `texture` (RGBA, its
  // storage takes the region's size); false for a texture of another kind.
  bool CopyFramebufferToTexture(const SharedRef<RHITexture2D>& texture,
                                const RHIViewport& region);
  size_t program_cache_size() const { return programs_.size(); }
  size_t shader_cache_size() const { return shaders_.size(); }

  // The context pixel-buffer textures are made through (a ZephEAGLContext).
  void SetContext(const SharedRef<RHIContext>& context) { context_ = context; }
  // The live texture of that pixel-buffer plane, else a new one; null when
  // the plane cannot be a texture.
  SharedRef<RHITexture2D> NewTextureWithPixelBuffer(
      platform::CVPixelBuffer* buffer,
      int32_t plane);
  void RegisterPixelBufferTexture(platform::CVPixelBuffer* buffer,
                                  int32_t plane,
                                  GLPixelBufferTexture* texture);
  void UnregisterPixelBufferTexture(platform::CVPixelBuffer* buffer,
                                    int32_t plane,
                                    GLPixelBufferTexture* texture);
  size_t pixel_buffer_texture_count() const {
    return pixel_buffer_textures_.size();
  }
  // End of a render: copies what was drawn into pixel-buffer textures
  // back into their buffers, after glFinish when `finish`. Returns how many
  // were written.
  int WriteBackPixelBufferTargets(bool finish);

  // Tests: InitDeviceInfo reports no vertex array objects.
  static void ForceNoVertexArrayObjectsForTesting(bool force);
  // Tests: InitDeviceInfo reports no framebuffer fetch whatever the driver
  // offers, so that the two-pass paths of later components run too.
  static void ForceNoFramebufferFetchForTesting(bool force);

 private:
  void DetectExtensions();
  // Resolves a description's shader through the shader cache; false when it
  // cannot be compiled (the description's shader is then null).
  bool CacheShader(SharedRef<GLShader>& shader);

  std::string extensions_;
  uint16_t gl_version_ = 300;
  uint16_t shader_version_ = 100;
  std::string shader_prelude_;
  bool framebuffer_fetch_ = false;
  bool vertex_array_objects_ = false;
  std::string framebuffer_fetch_output_;
  std::string framebuffer_fetch_extension_;
  RHIRendererType renderer_type_ = kRHIRendererGLES3;
  int32_t max_texture_size_ = 0;
  std::unordered_map<std::string, SharedRef<GLProgram>> programs_;
  std::unordered_map<std::string, SharedRef<GLShader>> shaders_;
  GLStateManager state_;
  SharedRef<GLFramebuffer> framebuffer_;
  SharedRef<RHIContext> context_;
  RHIDeviceDesc desc_;
  std::map<std::pair<platform::CVPixelBuffer*, int32_t>, GLPixelBufferTexture*>
      pixel_buffer_textures_;
};

// 6 when the current EGL context is an OpenGL ES 3 one, else 5.
RHIRendererType GetCurrentRendererType();

}  // namespace marlo

#endif  // MARLO_RHI_GL_DEVICE_H_
