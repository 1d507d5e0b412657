// The platform's GPU drawing API, in the shape of the calls the display
// renderer makes (device, library of shader functions, pipeline states,
// textures, buffers, command queue and buffers, render encoders, drawables,
// and the texture cache that wraps pixel-buffer planes), over OpenGL ES 3 on
// EGL (Mesa, headless).
//
// Differences from the platform, on purpose:
// - The device is one process-wide EGL context; every GL call runs under
//   the device's lock with that context current on the calling thread, so
//   any thread may draw, one at a time.
// - A library is a set of GLSL ES programs under the function names; the
//   default library holds the renderer's five. A pipeline state is the
//   linked program of a vertex and a fragment function.
// - Textures: R8 (10), RG8 (30) and BGRA8 (80). A BGRA8 texture keeps the
//   bytes B, G, R, A as they are in memory; the fragment functions that
//   sample it swap them. Texture row 0 is the picture's top row, as on the
//   platform.
// - A render encoder draws when it ends encoding; a command buffer presents
//   its drawables when committed: the drawable's texture is read back and
//   shown upright on the view's DisplayLayer, whose present count grows.
// - The texture cache uploads the plane (no shared memory); tests can make
//   it fail, so that the copy path runs.
//
// No GL or EGL header is needed to use this one.
#ifndef PLATFORM_GL_METAL_H_
#define PLATFORM_GL_METAL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/pixel_buffer.h"

namespace platform {

class DisplayLayer;
class EAGLContext;
class MTLDevice;

enum MTLPixelFormat : uint32_t {
  MTLPixelFormatInvalid = 0,
  MTLPixelFormatR8Unorm = 10,
  MTLPixelFormatRG8Unorm = 30,
  MTLPixelFormatBGRA8Unorm = 80,
};

class MTLTexture {
 public:
  ~MTLTexture();
  int width() const { return width_; }
  int height() const { return height_; }
  MTLPixelFormat pixelFormat() const { return format_; }
  // Uploads `height` rows of `bytes_per_row` bytes (row 0: the top row).
  void replaceRegion(const void* bytes, size_t bytes_per_row);
  // Stand-in only: the GL name and the device.
  uint32_t name() const { return name_; }
  const std::shared_ptr<MTLDevice>& device() const { return device_; }

 private:
  friend class MTLDevice;
  MTLTexture(std::shared_ptr<MTLDevice> device,
             MTLPixelFormat format,
             int width,
             int height);
  const std::shared_ptr<MTLDevice> device_;
  const MTLPixelFormat format_;
  const int width_;
  const int height_;
  uint32_t name_ = 0;
};

class MTLBuffer {
 public:
  explicit MTLBuffer(const void* bytes, size_t length);
  const std::vector<uint8_t>& contents() const { return bytes_; }
  size_t length() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

class MTLFunction {
 public:
  MTLFunction(std::string name, std::string source, bool vertex)
      : name_(std::move(name)), source_(std::move(source)), vertex_(vertex) {}
  const std::string& name() const { return name_; }
  const std::string& source() const { return source_; }
  bool vertex() const { return vertex_; }

 private:
  const std::string name_;
  const std::string source_;
  const bool vertex_;
};

class MTLLibrary {
 public:
  // The renderer's library ("vertexShader" and the four colour conversion
  // fragments), without the functions named in `omit` (tests).
  static std::shared_ptr<MTLLibrary> DefaultLibrary(
      const std::vector<std::string>& omit = {});
  // Null for a name the library does not hold.
  std::shared_ptr<MTLFunction> newFunctionWithName(const std::string& name);

 private:
  std::vector<std::shared_ptr<MTLFunction>> functions_;
};

class MTLRenderPipelineState {
 public:
  ~MTLRenderPipelineState();
  uint32_t program() const { return program_; }

 private:
  friend class MTLDevice;
  MTLRenderPipelineState(std::shared_ptr<MTLDevice> device, uint32_t program)
      : device_(std::move(device)), program_(program) {}
  const std::shared_ptr<MTLDevice> device_;
  const uint32_t program_;
};

struct MTLRenderPipelineDescriptor {
  std::shared_ptr<MTLFunction> vertexFunction;
  std::shared_ptr<MTLFunction> fragmentFunction;
  MTLPixelFormat colorAttachmentPixelFormat = MTLPixelFormatBGRA8Unorm;
};

struct MTLViewport {
  double originX = 0, originY = 0, width = 0, height = 0, znear = 0, zfar = 0;
};

struct MTLClearColor {
  double red = 0, green = 0, blue = 0, alpha = 0;
};

struct MTLRenderPassDescriptor {
  // Colour attachment 0.
  std::shared_ptr<MTLTexture> texture;
  MTLClearColor clearColor;
};

// A drawable of a view: its texture and where it is shown.
class CAMetalDrawable {
 public:
  CAMetalDrawable(std::shared_ptr<MTLTexture> texture,
                  std::weak_ptr<DisplayLayer> layer)
      : texture_(std::move(texture)), layer_(std::move(layer)) {}
  const std::shared_ptr<MTLTexture>& texture() const { return texture_; }
  // Reads the texture back and shows it on the layer.
  void present();

 private:
  const std::shared_ptr<MTLTexture> texture_;
  const std::weak_ptr<DisplayLayer> layer_;
};

class MTLRenderCommandEncoder {
 public:
  void setViewport(const MTLViewport& viewport) { viewport_ = viewport; }
  void setRenderPipelineState(std::shared_ptr<MTLRenderPipelineState> state) {
    pipeline_ = std::move(state);
  }
  void setVertexBuffer(std::shared_ptr<MTLBuffer> buffer,
                       size_t offset,
                       size_t index);
  void setFragmentTexture(std::shared_ptr<MTLTexture> texture, size_t index);
  void setFragmentBuffer(std::shared_ptr<MTLBuffer> buffer,
                         size_t offset,
                         size_t index);
  // Triangle strips only.
  void drawPrimitives(size_t vertex_start, size_t vertex_count);
  // Clears the attachment and runs the recorded draw.
  void endEncoding();

 private:
  friend class MTLCommandBuffer;
  MTLRenderCommandEncoder(std::shared_ptr<MTLDevice> device,
                          MTLRenderPassDescriptor pass)
      : device_(std::move(device)), pass_(std::move(pass)) {}
  const std::shared_ptr<MTLDevice> device_;
  const MTLRenderPassDescriptor pass_;
  MTLViewport viewport_;
  std::shared_ptr<MTLRenderPipelineState> pipeline_;
  std::shared_ptr<MTLBuffer> vertex_buffers_[2];
  std::shared_ptr<MTLTexture> textures_[3];
  std::shared_ptr<MTLBuffer> fragment_buffer_;
  size_t draw_count_ = 0;
  bool ended_ = false;
};

class MTLCommandBuffer {
 public:
  std::shared_ptr<MTLRenderCommandEncoder> renderCommandEncoderWithDescriptor(
      const MTLRenderPassDescriptor& pass);
  void presentDrawable(std::shared_ptr<CAMetalDrawable> drawable);
  // Presents the scheduled drawables.
  void commit();

 private:
  friend class MTLCommandQueue;
  explicit MTLCommandBuffer(std::shared_ptr<MTLDevice> device)
      : device_(std::move(device)) {}
  const std::shared_ptr<MTLDevice> device_;
  std::vector<std::shared_ptr<CAMetalDrawable>> drawables_;
};

class MTLCommandQueue {
 public:
  explicit MTLCommandQueue(std::shared_ptr<MTLDevice> device)
      : device_(std::move(device)) {}
  std::shared_ptr<MTLCommandBuffer> commandBuffer();

 private:
  const std::shared_ptr<MTLDevice> device_;
};

class MTLDevice : public std::enable_shared_from_this<MTLDevice> {
 public:
  // The system's device; null when EGL offers no OpenGL ES 3 context.
  static std::shared_ptr<MTLDevice> CreateSystemDefaultDevice();
  ~MTLDevice();

  std::shared_ptr<MTLCommandQueue> newCommandQueue();
  std::shared_ptr<MTLBuffer> newBufferWithBytes(const void* bytes,
                                                size_t length);
  // Null for a size below 1 or an unknown format.
  std::shared_ptr<MTLTexture> newTexture(MTLPixelFormat format,
                                         int width,
                                         int height);
  // Null when a function is missing or the program does not link.
  std::shared_ptr<MTLRenderPipelineState> newRenderPipelineState(
      const MTLRenderPipelineDescriptor& descriptor);

  // Runs `work` with the device's context current on the calling thread,
  // under the device's lock.
  void Run(const std::function<void()>& work);

 private:
  MTLDevice() = default;
  std::recursive_mutex mutex_;
  std::shared_ptr<EAGLContext> context_;
};

// The texture cache.
class CVMetalTexture : public CFObject {
 public:
  const std::shared_ptr<MTLTexture>& texture() const { return texture_; }

 private:
  friend CVReturn CVMetalTextureCacheCreateTextureFromImage(
      class CVMetalTextureCache*,
      CVImageBufferRef,
      const CFDictionary*,
      MTLPixelFormat,
      size_t,
      size_t,
      size_t,
      CVMetalTexture**);
  CVMetalTexture() = default;
  ~CVMetalTexture() override;
  std::shared_ptr<MTLTexture> texture_;
  CVPixelBufferRef buffer_ = nullptr;  // retained while the texture lives
};
using CVMetalTextureRef = CVMetalTexture*;

class CVMetalTextureCache : public CFObject {
 public:
  CVMetalTextureCache() = default;
  std::shared_ptr<MTLDevice> device;
};
using CVMetalTextureCacheRef = CVMetalTextureCache*;

CVReturn CVMetalTextureCacheCreate(const CFDictionary* cache_attributes,
                                   std::shared_ptr<MTLDevice> device,
                                   const CFDictionary* texture_attributes,
                                   CVMetalTextureCacheRef* cache_out);
// A texture of `format`, `width` x `height`, holding plane `plane_index` of
// `image`. kCVReturnInvalidArgument when the size does not fit the plane or
// an argument is missing; kCVReturnError when failures are injected.
CVReturn CVMetalTextureCacheCreateTextureFromImage(
    CVMetalTextureCacheRef cache,
    CVImageBufferRef image,
    const CFDictionary* texture_attributes,
    MTLPixelFormat format,
    size_t width,
    size_t height,
    size_t plane_index,
    CVMetalTextureRef* texture_out);
std::shared_ptr<MTLTexture> CVMetalTextureGetTexture(CVMetalTextureRef texture);

// Tests: the texture cache refuses every texture from now on (true).
void SetMetalTextureCacheFailureForTesting(bool fail);

}  // namespace platform

#endif  // PLATFORM_GL_METAL_H_
