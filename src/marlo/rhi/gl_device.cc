/*
 * Implements the OpenGL ES backend of a rendering interface. GLDevice reads the current context's
 * version and extensions, then creates resources, sharing shaders, programs and pixel buffer
 * textures through keyed maps. Its GLStateManager mirrors GL state on the CPU so that redundant
 * calls are dropped, which holds only while changes to that state go through it or Reset follows.
 * Buffers bind through the same manager before uploading. A command buffer collects render
 * encoders and issues their work on Commit. InitDeviceInfo needs a current EGL context, and its
 * results steer later choices such as vertex array use and the render target size limit.
 */
#include "marlo/rhi/gl_device.h"

#include <EGL/egl.h>
#include <string.h>

#include "marlo/engine/logger.h"
#include "marlo/rhi/gl_api.h"
#include "marlo/rhi/gl_pixel_buffer_texture.h"
#include "marlo/rhi/gl_program.h"
#include "marlo/rhi/gl_render.h"
#include "marlo/rhi/zeph_eagl_context.h"

namespace marlo {
namespace {

// Both switches are read only in DetectExtensions, so setting one after InitDeviceInfo has no
// effect until detection runs again.
bool g_force_no_framebuffer_fetch = false;
bool g_force_no_vertex_array_objects = false;
// While this is set, GLBuffer::Upload also keeps a CPU copy of the bytes. Buffers uploaded earlier
// have no such copy, so install the observer before creating them.
GLDrawObserver* g_draw_observer = nullptr;

GLenum ToGLUsage(uint8_t usage) {
  switch (usage) {
    case kRHIBufferDynamic:
      return GL_DYNAMIC_DRAW;
    case kRHIBufferStream:
      return GL_STREAM_DRAW;
    default:
      return GL_STATIC_DRAW;
  }
}

// glGetString returns null when no context is current, and building a std::string from null is
// undefined, hence the empty fallback.
std::string GLString(GLenum name) {
  const GLubyte* text = MarloGL().glGetString(name);
  return text ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

// Having no current context, a failed query and a client version below 3 all end in GLES2, the
// lower feature set. Version 3 gives GLES3.
RHIRendererType GetCurrentRendererType() {
  EGLDisplay display = eglGetCurrentDisplay();
  EGLContext context = eglGetCurrentContext();
  EGLint version = 0;
  if (context != EGL_NO_CONTEXT &&
      eglQueryContext(display, context, EGL_CONTEXT_CLIENT_VERSION, &version) &&
      version >= 3) {
    return kRHIRendererGLES3;
  }
  return kRHIRendererGLES2;
}

// State manager.

void GLStateManager::PushViewport(const RHIViewport& viewport, bool force) {
  // The viewport is pushed even when the GL call is skipped, so that every push still has an entry
  // for its pop. An empty stack says nothing about GL's real viewport, so the first push always
  // issues the call; force does the same for a repeated value.
  if (force || viewports_.empty() || !(viewports_.back() == viewport)) {
    MarloGL().glViewport(viewport.x, viewport.y, viewport.width,
                         viewport.height);
  }
  viewports_.push_back(viewport);
}

// Drops up to count entries and then issues at most one glViewport, for the entry that ends on
// top. With A, B, A stacked, popping 2 leaves A, which equals the old top, so GL is not called.
// Emptying the stack leaves GL's viewport as it was.
void GLStateManager::PopViewport(uint16_t count) {
  if (viewports_.empty())
    return;
  const RHIViewport top = viewports_.back();
  for (uint16_t i = 0; i < count && !viewports_.empty(); ++i)
    viewports_.pop_back();
  if (!viewports_.empty() && !(viewports_.back() == top)) {
    const RHIViewport& v = viewports_.back();
    MarloGL().glViewport(v.x, v.y, v.width, v.height);
  }
}

RHIViewport GLStateManager::GetCurrentViewport() const {
  if (!viewports_.empty())
    return viewports_.back();
  // With nothing pushed, the value comes from GL itself, which costs a driver query.
  GLint v[4] = {0, 0, 0, 0};
  MarloGL().glGetIntegerv(GL_VIEWPORT, v);
  return RHIViewport{v[0], v[1], v[2], v[3]};
}

// The name is pushed even if it is already bound, keeping pushes and pops paired.
void GLStateManager::PushFramebuffer(uint32_t framebuffer) {
  if (bound_framebuffer_ != framebuffer) {
    bound_framebuffer_ = framebuffer;
    MarloGL().glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  }
  framebuffers_.push_back(framebuffer);
}

// A negative argument pops whatever is on top; any other value names the framebuffer the caller
// expects to find there. The one below is then bound again, unless it is the same name: with 5, 5
// stacked, PopFramebuffer(5) makes no GL call.
void GLStateManager::PopFramebuffer(int64_t framebuffer) {
  if (framebuffers_.empty()) {
    // Pushes and pops come in pairs; an unmatched pop changes nothing.
    MARLO_ASSERT_FAILED("framebuffer stack error!");
    return;
  }
  if (framebuffer >= 0 && framebuffers_.back() != framebuffer)
    MARLO_ASSERT_FAILED("framebuffer stack error!");
  const int64_t popped = framebuffer >= 0 ? framebuffer : framebuffers_.back();
  framebuffers_.pop_back();
  if (!framebuffers_.empty()) {
    const uint32_t top = framebuffers_.back();
    bound_framebuffer_ = top;
    if (top != popped)
      MarloGL().glBindFramebuffer(GL_FRAMEBUFFER, top);
    return;
  }
  // The stack is now empty. Without a captured default there is nothing known to return to, so the
  // last framebuffer stays bound and bound_framebuffer_ still matches it.
  if (default_framebuffer_ < 0)
    return;
  bound_framebuffer_ = default_framebuffer_;
  MarloGL().glBindFramebuffer(GL_FRAMEBUFFER,
                              static_cast<GLuint>(default_framebuffer_));
}

// Records whatever framebuffer is bound at this moment as the one to restore when the stack
// empties, so call it while the host's own framebuffer is bound. The name is queried because it
// need not be 0. Reset keeps the captured value.
void GLStateManager::CaptureDefaultFramebuffer() {
  GLint binding = 0;
  MarloGL().glGetIntegerv(GL_FRAMEBUFFER_BINDING, &binding);
  default_framebuffer_ = bound_framebuffer_ = binding;
}

// A parameter missing from the map counts as unknown and is always sent. Calling glPixelStorei
// directly for a parameter held here would leave the map stale and let a needed change be skipped.
void GLStateManager::SetPixelStore(uint32_t parameter, int32_t value) {
  auto found = pixel_store_.find(parameter);
  if (found != pixel_store_.end() && found->second == value)
    return;
  MarloGL().glPixelStorei(parameter, value);
  pixel_store_[parameter] = value;
}

void GLStateManager::SetBlendFunc(const RHIBlendFunc& blend) {
  if (blend_known_ && blend.src == blend_.src && blend.dst == blend_.dst)
    return;
  // GL_ONE with GL_ZERO writes the source unchanged, so that pair stands for blending being off.
  // Going from it to GL_SRC_ALPHA, GL_ONE enables GL_BLEND and sets the function; a further change
  // to another blending pair only sets the function. Unknown state counts as off, so that the
  // enable is not missed.
  const bool was_off =
      !blend_known_ || (blend_.src == GL_ONE && blend_.dst == GL_ZERO);
  if (blend.src == GL_ONE && blend.dst == GL_ZERO) {
    MarloGL().glDisable(GL_BLEND);
  } else {
    if (was_off)
      MarloGL().glEnable(GL_BLEND);
    MarloGL().glBlendFunc(blend.src, blend.dst);
  }
  blend_ = blend;
  blend_known_ = true;
}

// The unit is a zero-based index, not a GL_TEXTUREn constant: 2 selects GL_TEXTURE2.
void GLStateManager::SetActiveTexture(uint32_t unit) {
  if (active_unit_ == unit)
    return;
  MarloGL().glActiveTexture(GL_TEXTURE0 + unit);
  active_unit_ = unit;
}

void GLStateManager::BindVertexArray(uint32_t name) {
  if (vertex_array_ == name)
    return;
  // A vertex array object carries its own buffer bindings.
  array_buffer_ = element_buffer_ = -1;
  MarloGL().glBindVertexArray(name);
  vertex_array_ = name;
}

void GLStateManager::BindBuffer(uint32_t target, uint32_t name) {
  // Only these two targets are cached; a bind to another target always reaches GL. The cached
  // value is 64 bits wide, so -1 for "unknown" cannot equal any 32-bit buffer name, 0 included.
  int64_t* cached = target == GL_ARRAY_BUFFER           ? &array_buffer_
                    : target == GL_ELEMENT_ARRAY_BUFFER ? &element_buffer_
                                                        : nullptr;
  if (cached && *cached == name)
    return;
  MarloGL().glBindBuffer(target, name);
  if (cached)
    *cached = name;
}

// Forgets everything cached about GL, so that the next call to each setter reaches the driver. It
// is needed after other code has changed GL state directly. Both stacks are dropped too, so pushes
// made before a Reset must not be popped after it.
void GLStateManager::Reset() {
  program_ = nullptr;
  viewports_.clear();
  framebuffers_.clear();
  bound_framebuffer_ = -1;
  blend_known_ = false;
  active_unit_ = vertex_array_ = array_buffer_ = element_buffer_ = -1;
  pixel_store_.clear();
  // OpenGL ES 2.0 has no core GL_UNPACK_ROW_LENGTH, and setting it there would raise a GL error.
  // Both values written here are GL's defaults; they are left out of pixel_store_, so the next
  // SetPixelStore is still sent.
  if (device_ && device_->GetGLVersion() >= 300)
    MarloGL().glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  MarloGL().glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

// Buffers.

GLBuffer::~GLBuffer() {
  if (name_)
    MarloGL().glDeleteBuffers(1, &name_);
}

// The target is stored because later uploads and binds reuse it. The result is that of Upload, so
// a size of 0 or less returns false although a buffer name has been generated.
bool GLBuffer::Create(uint32_t target,
                      int32_t size,
                      const void* data,
                      uint8_t usage) {
  target_ = target;
  MarloGL().glGenBuffers(1, &name_);
  return Upload(data, size, usage);
}

// Replaces the whole store with size bytes. Null data allocates the storage but leaves its
// contents undefined.
bool GLBuffer::Upload(const void* data, int32_t size, uint8_t usage) {
  if (size <= 0 || name_ == 0) {
    MARLO_LOG(5, "buffer %d size %d", name_, size);
    return false;
  }
  size_ = size;
  // The GL calls below act on the target's current binding, not on a name, so this buffer has to
  // be bound first.
  device_->GetStateManager().BindBuffer(target_, name_);
  const GLenum gl_usage = ToGLUsage(usage);
  GLApi& gl = MarloGL();
  if (g_draw_observer) {
    // With null data both iterators are null, which leaves the shadow empty.
    shadow_.assign(static_cast<const uint8_t*>(data),
                   data ? static_cast<const uint8_t*>(data) + size : nullptr);
  }
  if (!data) {
    gl.glBufferData(target_, size, nullptr, gl_usage);
    return true;
  }
  // Fresh storage written through a write-only mapping saves the driver a
  // copy of the caller's bytes.
  gl.glBufferData(target_, size, nullptr, gl_usage);
  void* mapped = gl.glMapBufferRange
                     ? gl.glMapBufferRange(target_, 0, size, GL_MAP_WRITE_BIT)
                     : nullptr;
  if (mapped) {
    memcpy(mapped, data, size);
    gl.glUnmapBuffer(target_);
  } else {
    MARLO_LOG(6, "glMapBufferRange error size:%d", size);
    // Reached when mapping failed or the entry point is absent, as it can be on an ES 2.0 context.
    // The store is specified again, this time with the bytes.
    gl.glBufferData(target_, size, data, gl_usage);
  }
  return true;
}

void GLBuffer::Bind() {
  device_->GetStateManager().BindBuffer(target_, name_);
}

bool GLVertexBuffer::Create(const void* data, int32_t size, uint8_t usage) {
  return GLBuffer::Create(GL_ARRAY_BUFFER, size, data, usage);
}

bool GLIndexBuffer::Create(const void* data, int32_t size, uint8_t usage) {
  return GLBuffer::Create(GL_ELEMENT_ARRAY_BUFFER, size, data, usage);
}

// Command queue and buffer.

SharedRef<RHICommandBuffer> GLCommandQueue::NewCommandBuffer() {
  return CreateRef<GLCommandBuffer>(GetContext(), device_);
}

// The pass descriptor is not used here. The encoder is both returned for recording and kept in
// encoders_, so it stays alive until Commit even if the caller lets go of it.
SharedRef<RHIRenderCommandEncoder> GLCommandBuffer::NewRenderCommandEncoder(
    const SharedRef<RHIRenderPassDescriptor>&) {
  SharedRef<GLRenderCommandEncoder> encoder =
      CreateRef<GLRenderCommandEncoder>(GetContext(), device_);
  encoders_.push_back(encoder);
  return encoder;
}

// Executes encoders in the order they were created. The list is emptied by the swap, so a second
// Commit without new encoders does nothing.
void GLCommandBuffer::Commit() {
  // Taken first: an encoder's draw may start another frame's buffer.
  std::vector<SharedRef<GLRenderCommandEncoder>> encoders;
  encoders.swap(encoders_);
  for (auto& encoder : encoders)
    encoder->Execute();
}

// Pushes GL commands already issued towards the GPU without waiting. Encoders not yet committed
// have issued nothing from here, so Commit comes first. Finish differs in blocking until the GPU
// is done.
void GLCommandBuffer::Flush() {
  MarloGL().glFlush();
}

void GLCommandBuffer::Finish() {
  MarloGL().glFinish();
}

void GLCommandBuffer::SetDrawObserverForTesting(GLDrawObserver* observer) {
  g_draw_observer = observer;
}

GLDrawObserver* GLCommandBuffer::draw_observer() {
  return g_draw_observer;
}

// Device.

GLDevice::GLDevice() {
  // The state manager needs the device to learn the GL version in Reset.
  state_.SetDevice(this);
}
GLDevice::~GLDevice() {
  // GL objects first, while the context (which the members' order would
  // destroy before them) is still current.
  framebuffer_ = nullptr;
  programs_.clear();
  shaders_.clear();
  context_ = nullptr;
}

void GLDevice::ForceNoVertexArrayObjectsForTesting(bool force) {
  g_force_no_vertex_array_objects = force;
}

void GLDevice::ForceNoFramebufferFetchForTesting(bool force) {
  g_force_no_framebuffer_fetch = force;
}

void GLDevice::InitDeviceInfo() {
  const std::string version = GLString(GL_VERSION);
  const std::string glsl = GLString(GL_SHADING_LANGUAGE_VERSION);
  MARLO_LOG(4,
            "GL INFO:GL_VERSION: %s;glsl version:%s, GL_VENDOR: %s; "
            "GL_RENDERER: %s; ",
            version.c_str(), glsl.c_str(), GLString(GL_VENDOR).c_str(),
            GLString(GL_RENDERER).c_str());
  renderer_type_ = GetCurrentRendererType();
  // Entry points are loaded for the detected renderer before DetectExtensions, which tests one of
  // them for null.
  LoadMarloGL(renderer_type_);
  // Any context of client version 3 or above is recorded as 300, so a minor version is not visible
  // here.
  gl_version_ = renderer_type_ == kRHIRendererGLES3 ? 300 : 200;
  shader_version_ = 100;
  // GLSL ES 1.00 is the default language version: no version line.
  shader_prelude_.clear();
  GLint max_size = 0;
  MarloGL().glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  max_texture_size_ = max_size;
  DetectExtensions();
}

// Turns the extension string and GL version into feature flags. If GL returns no string,
// extensions_ keeps its previous contents.
void GLDevice::DetectExtensions() {
  const GLubyte* text = MarloGL().glGetString(GL_EXTENSIONS);
  if (text) {
    extensions_ = reinterpret_cast<const char*>(text);
    MARLO_LOG(4, "GL extension %s", extensions_.c_str());
  }
  // Only where the driver offers it: a shader that reads gl_LastFragData
  // does not compile elsewhere.
  static const char kFetch[] = "GL_EXT_shader_framebuffer_fetch";
  framebuffer_fetch_ = !g_force_no_framebuffer_fetch &&
                       extensions_.find(kFetch) != std::string::npos;
  if (framebuffer_fetch_) {
    // The expression and the extension name are set or cleared together with the flag, so repeated
    // detection leaves no stale text behind.
    framebuffer_fetch_output_ = "gl_LastFragData[0]";
    framebuffer_fetch_extension_ = kFetch;
  } else {
    framebuffer_fetch_output_.clear();
    framebuffer_fetch_extension_.clear();
  }
  // Vertex array objects are core in ES 3.0, so the extension string matters only below 300. The
  // search is by substring, so "GL_OES_vertex_array_object" matches without its prefix being
  // spelled out.
  if (gl_version_ >= 300) {
    vertex_array_objects_ = true;
  } else if (extensions_.find("ARB_vertex_array_object") != std::string::npos) {
    vertex_array_objects_ = true;
  } else {
    vertex_array_objects_ =
        extensions_.find("OES_vertex_array_object") != std::string::npos;
  }
  // The extension may be named without its entry points being there.
  if (g_force_no_vertex_array_objects ||
      (vertex_array_objects_ && !MarloGL().glBindVertexArray))
    vertex_array_objects_ = false;
}

SharedRef<RHIContext> GLDevice::NewContext(void* existing, bool share) {
  SharedRef<ZephEAGLContext> context =
      CreateRef<ZephEAGLContext>(Ref::GetContext());
  if (context)
    context->Create(existing, share);
  return context;
}

SharedRef<RHICommandQueue> GLDevice::NewCommandQueue() {
  return CreateRef<GLCommandQueue>(Ref::GetContext(), this);
}

// A format is supported exactly when the GL format lookup has an entry for it.
bool GLDevice::IsPixelFormatSupported(PixelFormat format) const {
  return GetGLPixelFormatInfo(format) != nullptr;
}

SharedRef<RHITexture2D> GLDevice::NewTextureWithImage(
    const SharedRef<Image>& image) {
  SharedRef<GLTexture2D> texture =
      CreateRef<GLTexture2D>(Ref::GetContext(), this);
  if (!texture || !texture->InitWithImage(image))
    return nullptr;
  return texture;
}

SharedRef<RHITexture2D> GLDevice::NewTextureWithId(uint32_t name,
                                                   const SSize& size) {
  SharedRef<GLTexture2D> texture =
      CreateRef<GLTexture2D>(Ref::GetContext(), this);
  if (!texture || !texture->InitWithExternalTexture(name, GL_TEXTURE_2D, size))
    return nullptr;
  return texture;
}

SharedRef<RHITexture2D> GLDevice::NewTextureWithIdAndTarget(uint32_t name,
                                                            uint32_t target,
                                                            const SSize& size) {
  SharedRef<GLTexture2D> texture =
      CreateRef<GLTexture2D>(Ref::GetContext(), this);
  if (texture)
    texture->InitWithExternalTexture(name, target, size);
  return texture;
}

SharedRef<RHITexture2D> GLDevice::NewTexture(
    const SharedRef<RHITextureDescriptor>& descriptor,
    const void* pixels) {
  SharedRef<GLTexture2D> texture =
      CreateRef<GLTexture2D>(Ref::GetContext(), this);
  if (!texture || !texture->InitWithDescriptor(descriptor, pixels))
    return nullptr;
  return texture;
}

// Makes the reference point to a compiled shader, preferring one already cached. If two
// descriptors carry shaders with the same key, the second one's is replaced by the first's and is
// not compiled here. An empty key bypasses the cache. A failed compile sets the reference to null
// and stores nothing, so a later request tries again.
bool GLDevice::CacheShader(SharedRef<GLShader>& shader) {
  if (!shader)
    return false;
  const std::string key = shader->GetCacheKey();
  if (!key.empty()) {
    auto found = shaders_.find(key);
    if (found != shaders_.end()) {
      shader = found->second;
      return true;
    }
  }
  if (shader->IsCompiled())
    return true;
  if (!shader->Compile()) {
    shader = nullptr;
    return false;
  }
  if (!key.empty())
    shaders_[key] = shader;
  return true;
}

// Returns the program cached under the descriptor's key, or builds and caches one. A failed build
// is not stored, so the same descriptor is tried again next time. The static_cast is unchecked:
// the descriptor must come from this backend.
SharedRef<RHIRenderPipelineState> GLDevice::NewRenderPipelineState(
    const SharedRef<RHIRenderPipelineDesc>& desc) {
  auto* gl_desc = static_cast<GLRenderPipelineDesc*>(desc.get());
  if (!gl_desc)
    return nullptr;
  // Both results are taken before either is tested, so a failing vertex shader does not keep the
  // fragment shader from being compiled. The key is read only afterwards, once the shaders have
  // been swapped for their cached equivalents.
  const bool vertex_ok = CacheShader(gl_desc->GetVertexShader());
  const bool fragment_ok = CacheShader(gl_desc->GetFragmentShader());
  if (!gl_desc->IsValid()) {
    if (!vertex_ok || !fragment_ok)
      MARLO_LOG(5, "Invalid Shader handle!");
    return nullptr;
  }
  const std::string key = gl_desc->GetKey();
  auto found = programs_.find(key);
  if (found != programs_.end())
    return found->second;
  SharedRef<GLProgram> program = CreateRef<GLProgram>(Ref::GetContext(), this);
  if (!program || !program->Build(desc)) {
    MARLO_LOG(5, "Invalid Shader handle!");
    return nullptr;
  }
  programs_[key] = program;
  return program;
}

// Compile is not called here; that happens in CacheShader once a pipeline state is requested, so a
// bad name or source shows up there.
SharedRef<RHIRenderPipelineDesc> GLDevice::NewRenderPipelineDescWithNames(
    const std::string& vertex_name,
    const std::string& fragment_name) {
  SharedRef<GLRenderPipelineDesc> desc =
      CreateRef<GLRenderPipelineDesc>(Ref::GetContext());
  desc->SetShaders(NewShaderWithName(kRHIVertexShader, vertex_name),
                   NewShaderWithName(kRHIFragmentShader, fragment_name));
  return desc;
}

SharedRef<RHIRenderPipelineDesc> GLDevice::NewRenderPipelineDescWithSources(
    const std::string& vertex_source,
    const std::string& fragment_source) {
  SharedRef<GLRenderPipelineDesc> desc =
      CreateRef<GLRenderPipelineDesc>(Ref::GetContext());
  desc->SetShaders(NewShaderWithSource(kRHIVertexShader, vertex_source),
                   NewShaderWithSource(kRHIFragmentShader, fragment_source));
  return desc;
}

SharedRef<RHIShader> GLDevice::NewShaderWithName(RHIShaderType type,
                                                 const std::string& name) {
  SharedRef<GLShader> shader =
      CreateRef<GLShader>(Ref::GetContext(), this, type);
  shader->SetName(name);
  return shader;
}

SharedRef<RHIShader> GLDevice::NewShaderWithSource(RHIShaderType type,
                                                   const std::string& source) {
  SharedRef<GLShader> shader =
      CreateRef<GLShader>(Ref::GetContext(), this, type);
  shader->SetSource(source);
  return shader;
}

SharedRef<RHIRenderTarget> GLDevice::NewRenderTarget(const SSize& size,
                                                     PixelFormat format) {
  // Each side on its own: a product of two negative sides is positive and
  // a product of two large ones overflows.
  if (max_texture_size_ <= 0) {
    GLint max_size = 0;
    MarloGL().glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    max_texture_size_ = max_size;
  }
  // Sides from 1 up to and including the limit pass. With a limit of 4096, 4096 by 1 is accepted,
  // while 4097 by 1 and -2 by -2 are refused.
  if (size.width < 1 || size.height < 1 || size.width > max_texture_size_ ||
      size.height > max_texture_size_) {
    MARLO_ASSERT_FAILED("Target size must > 0");
    return nullptr;
  }
  SharedRef<GLRenderTarget> target =
      CreateRef<GLRenderTarget>(Ref::GetContext(), this);
  SharedRef<RHITexture2D> texture =
      NewTexture(RHITextureDescriptor::Create(format, size), nullptr);
  // If the texture cannot be created, the target is still returned, with no texture set on it.
  if (texture)
    target->SetTexture(texture);
  return target;
}

SharedRef<RHIVertexBuffer> GLDevice::NewVertexBuffer(const RHIBufferDesc& desc,
                                                     const void* data) {
  SharedRef<GLVertexBuffer> buffer =
      CreateRef<GLVertexBuffer>(Ref::GetContext(), this);
  // The result is not passed on: a desc.size of 0 or less still yields a buffer object, but one
  // without storage.
  buffer->Create(data, desc.size, desc.usage);
  return buffer;
}

SharedRef<RHIIndexBuffer> GLDevice::NewIndexBuffer(const RHIBufferDesc& desc,
                                                   const void* data) {
  SharedRef<GLIndexBuffer> buffer =
      CreateRef<GLIndexBuffer>(Ref::GetContext(), this);
  buffer->Create(data, desc.size, desc.usage);
  return buffer;
}

SharedRef<RHIVertexData> GLDevice::NewVertexData() {
  return CreateRef<GLVertexData>(Ref::GetContext(), this);
}

SharedRef<RHIUniformBuffer> GLDevice::NewUniformBuffer() {
  return CreateRef<GLUniformBuffer>(Ref::GetContext(), this);
}

// Returns the texture already registered for this buffer and plane, so repeated requests share one
// object. The plane is part of the key, so planes 0 and 1 of one buffer get separate textures. A
// new texture is not added to the map here; that is the work of RegisterPixelBufferTexture.
SharedRef<RHITexture2D> GLDevice::NewTextureWithPixelBuffer(
    platform::CVPixelBuffer* buffer,
    int32_t plane) {
  auto found = pixel_buffer_textures_.find({buffer, plane});
  if (found != pixel_buffer_textures_.end())
    return SharedRef<RHITexture2D>(found->second);
  SharedRef<GLPixelBufferTexture> texture =
      CreateRef<GLPixelBufferTexture>(Ref::GetContext(), this, buffer, plane);
  if (!texture || !texture->IsValid())
    return nullptr;
  return texture;
}

void GLDevice::RegisterPixelBufferTexture(platform::CVPixelBuffer* buffer,
                                          int32_t plane,
                                          GLPixelBufferTexture* texture) {
  // emplace does not overwrite, so the first texture registered for a key stays until it is
  // unregistered.
  pixel_buffer_textures_.emplace(std::make_pair(buffer, plane), texture);
}

void GLDevice::UnregisterPixelBufferTexture(platform::CVPixelBuffer* buffer,
                                            int32_t plane,
                                            GLPixelBufferTexture* texture) {
  auto found = pixel_buffer_textures_.find({buffer, plane});
  // The identity check matters when two textures were made for the same key: the one that never
  // got into the map must not remove the other's entry.
  if (found != pixel_buffer_textures_.end() && found->second == texture)
    pixel_buffer_textures_.erase(found);
}

// Returns how many registered textures reported a write-back. With finish set, it first waits for
// the GPU, so that rendering issued so far is complete before pixels are copied.
int GLDevice::WriteBackPixelBufferTargets(bool finish) {
  if (finish)
    MarloGL().glFinish();
  int written = 0;
  for (auto& [key, texture] : pixel_buffer_textures_)
    written += texture->WriteBackIfRendered() ? 1 : 0;
  return written;
}

// Copies a region of the bound framebuffer into the texture. glCopyTexImage2D redefines level 0,
// so the texture takes the region's size and GL_RGBA format whatever it had before. The texture
// stays bound to the active unit.
bool GLDevice::CopyFramebufferToTexture(const SharedRef<RHITexture2D>& texture,
                                        const RHIViewport& region) {
  auto* gl_texture = dynamic_cast<GLTexture2D*>(texture.get());
  if (!gl_texture || region.width <= 0 || region.height <= 0)
    return false;
  MarloGL().glBindTexture(GL_TEXTURE_2D, gl_texture->GetTextureId());
  MarloGL().glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, region.x, region.y,
                             region.width, region.height, 0);
  return true;
}

// Created on first use, so the context must be current then. The device keeps ownership: callers
// must not delete the pointer or use it after the device is gone.
GLFramebuffer* GLDevice::GetSharedFramebuffer() {
  if (!framebuffer_) {
    framebuffer_ = CreateRef<GLFramebuffer>(Ref::GetContext(), this);
    framebuffer_->Create();
  }
  return framebuffer_.get();
}

}  // namespace marlo
