/*
 * Carries out a set of Metal-style calls with OpenGL ES: shaders, textures, render passes,
 * drawables and a texture cache for pixel buffers. GL work goes through the device's Run, which
 * makes the device's own context current under a lock and then puts the caller's context back.
 * Encoder setters only record state; the pass is drawn when encoding ends, and committing the
 * command buffer reads the queued drawables back into their display layers. A pass must therefore
 * be ended before the commit that presents its target. Textures hold the device, so its context
 * outlives their GL names.
 */
#include "platform/gl/metal.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "platform/gl/display_layer.h"
#include "platform/gl/eagl_context.h"

namespace platform {
namespace {

std::atomic<bool> g_cache_fails{false};

// Positions arrive in clip space, so nothing is transformed here. Locations 0 and 1 are the
// attribute numbers that endEncoding feeds.
constexpr char kVertexShader[] = R"(#version 300 es
layout(location = 0) in vec2 a_position;
layout(location = 1) in vec2 a_texcoord;
out vec2 v_texcoord;
void main() {
  gl_Position = vec4(a_position, 0.0, 1.0);
  v_texcoord = a_texcoord;
}
)";

// Every fragment function: textures 0 to 2, the colour record (three
// columns and an offset), rgb = matrix * (ycbcr + offset).
constexpr char kFragmentHead[] = R"(#version 300 es
precision highp float;
in vec2 v_texcoord;
uniform sampler2D u_texture0;
uniform sampler2D u_texture1;
uniform sampler2D u_texture2;
uniform mat3 u_matrix;
uniform vec3 u_offset;
out vec4 o_color;
)";

// One channel per texture: Y, Cb and Cr come from textures 0, 1 and 2. The offset is added before
// the matrix, so with -0.5 for Cb a sample of 0.5 becomes 0. The clamp holds results outside the
// RGB range at its limits.
constexpr char kI420Body[] = R"(void main() {
  vec3 ycbcr = vec3(texture(u_texture0, v_texcoord).r,
                    texture(u_texture1, v_texcoord).r,
                    texture(u_texture2, v_texcoord).r);
  o_color = vec4(clamp(u_matrix * (ycbcr + u_offset), 0.0, 1.0), 1.0);
}
)";

// The second texture has two channels, Cb in r and Cr in g; the third texture is not sampled.
constexpr char kNV12Body[] = R"(void main() {
  vec2 c = texture(u_texture1, v_texcoord).rg;
  vec3 ycbcr = vec3(texture(u_texture0, v_texcoord).r, c.r, c.g);
  o_color = vec4(clamp(u_matrix * (ycbcr + u_offset), 0.0, 1.0), 1.0);
}
)";

// The two-channel texture holds Cr before Cb.
constexpr char kNV21Body[] = R"(void main() {
  vec2 c = texture(u_texture1, v_texcoord).rg;
  vec3 ycbcr = vec3(texture(u_texture0, v_texcoord).r, c.g, c.r);
  o_color = vec4(clamp(u_matrix * (ycbcr + u_offset), 0.0, 1.0), 1.0);
}
)";

// The texture keeps the memory bytes B, G, R, A in its r, g, b, a.
constexpr char kBGRABody[] = R"(void main() {
  vec4 c = texture(u_texture0, v_texcoord);
  o_color = vec4(c.b, c.g, c.r, c.a);
}
)";

GLuint Compile(GLenum type, const std::string& source) {
  GLuint shader = glCreateShader(type);
  const char* text = source.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

struct GlFormat {
  GLint internal;
  GLenum format;
  int bytes;
};

// BGRA8 is stored as plain RGBA8, so uploaded bytes keep their order and swapping is left to the
// BGRA shader. `out` stays untouched for an unsupported format.
bool FormatOf(MTLPixelFormat f, GlFormat* out) {
  switch (f) {
    case MTLPixelFormatR8Unorm:
      *out = {GL_R8, GL_RED, 1};
      return true;
    case MTLPixelFormatRG8Unorm:
      *out = {GL_RG8, GL_RG, 2};
      return true;
    case MTLPixelFormatBGRA8Unorm:
      *out = {GL_RGBA8, GL_RGBA, 4};
      return true;
    default:
      return false;
  }
}

}  // namespace

// Device.

std::shared_ptr<MTLDevice> MTLDevice::CreateSystemDefaultDevice() {
  auto context = EAGLContext::Create(kEAGLRenderingAPIOpenGLES3);
  if (!context)
    return nullptr;
  std::shared_ptr<MTLDevice> device(new MTLDevice());
  device->context_ = std::move(context);
  return device;
}

MTLDevice::~MTLDevice() = default;

// Runs `work` before returning. The mutex is recursive because work may come back here, for
// instance by dropping the last reference to a texture; the inner call finds the context current
// and leaves it so. If the context cannot be made current, `work` is skipped, which is why results
// such as `ok` and `program` start out as failures.
void MTLDevice::Run(const std::function<void()>& work) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::shared_ptr<EAGLContext> previous = EAGLContext::currentContext();
  const bool switched = previous != context_;
  if (switched && !EAGLContext::setCurrentContext(context_))
    return;
  work();
  // Also releases the device's context from this thread, so that another thread can make it
  // current in its own Run.
  if (switched)
    EAGLContext::setCurrentContext(previous);
}

std::shared_ptr<MTLCommandQueue> MTLDevice::newCommandQueue() {
  return std::make_shared<MTLCommandQueue>(shared_from_this());
}

std::shared_ptr<MTLBuffer> MTLDevice::newBufferWithBytes(const void* bytes,
                                                         size_t length) {
  return std::make_shared<MTLBuffer>(bytes, length);
}

std::shared_ptr<MTLTexture> MTLDevice::newTexture(MTLPixelFormat format,
                                                  int width,
                                                  int height) {
  GlFormat f;
  if (width < 1 || height < 1 || !FormatOf(format, &f))
    return nullptr;
  // Owned from here on, so on a failure below the destructor still deletes the GL name.
  std::shared_ptr<MTLTexture> texture(
      new MTLTexture(shared_from_this(), format, width, height));
  bool ok = false;
  Run([&] {
    glGenTextures(1, &texture->name_);
    glBindTexture(GL_TEXTURE_2D, texture->name_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexStorage2D(GL_TEXTURE_2D, 1, f.internal, width, height);
    ok = glGetError() == GL_NO_ERROR;
  });
  return ok ? texture : nullptr;
}

std::shared_ptr<MTLRenderPipelineState> MTLDevice::newRenderPipelineState(
    const MTLRenderPipelineDescriptor& d) {
  // The vertex slot needs a vertex function and the fragment slot a fragment function; swapped
  // ones are refused.
  if (!d.vertexFunction || !d.fragmentFunction || !d.vertexFunction->vertex() ||
      d.fragmentFunction->vertex()) {
    return nullptr;
  }
  GLuint program = 0;
  Run([&] {
    GLuint vs = Compile(GL_VERTEX_SHADER, d.vertexFunction->source());
    GLuint fs = Compile(GL_FRAGMENT_SHADER, d.fragmentFunction->source());
    if (vs && fs) {
      program = glCreateProgram();
      glAttachShader(program, vs);
      glAttachShader(program, fs);
      glLinkProgram(program);
      GLint linked = 0;
      glGetProgramiv(program, GL_LINK_STATUS, &linked);
      if (!linked) {
        glDeleteProgram(program);
        program = 0;
      }
    }
    // Deleting an attached shader only marks it: it lives until the program is deleted. A shader
    // that no program holds goes at once.
    if (vs)
      glDeleteShader(vs);
    if (fs)
      glDeleteShader(fs);
  });
  if (!program)
    return nullptr;
  return std::shared_ptr<MTLRenderPipelineState>(
      new MTLRenderPipelineState(shared_from_this(), program));
}

// The program lives in the device's context, so it is deleted through Run, whichever thread drops
// the last reference.
MTLRenderPipelineState::~MTLRenderPipelineState() {
  const GLuint program = program_;
  device_->Run([program] { glDeleteProgram(program); });
}

// Library.

std::shared_ptr<MTLLibrary> MTLLibrary::DefaultLibrary(
    const std::vector<std::string>& omit) {
  auto library = std::make_shared<MTLLibrary>();
  const struct {
    const char* name;
    const char* body;
  } kFragments[] = {
      {"fragmentI420ColorConversion", kI420Body},
      {"fragmentNV12ColorConversion", kNV12Body},
      {"fragmentNV21ColorConversion", kNV21Body},
      {"fragmentBGRAColorConversion", kBGRABody},
  };
  // A name left out here makes newFunctionWithName return null, and a pipeline described with that
  // null function is refused.
  auto omitted = [&omit](const std::string& name) {
    return std::find(omit.begin(), omit.end(), name) != omit.end();
  };
  if (!omitted("vertexShader")) {
    library->functions_.push_back(
        std::make_shared<MTLFunction>("vertexShader", kVertexShader, true));
  }
  for (const auto& f : kFragments) {
    if (omitted(f.name))
      continue;
    // The head goes first because `#version` must open the source.
    library->functions_.push_back(std::make_shared<MTLFunction>(
        f.name, std::string(kFragmentHead) + f.body, false));
  }
  return library;
}

std::shared_ptr<MTLFunction> MTLLibrary::newFunctionWithName(
    const std::string& name) {
  for (const auto& f : functions_) {
    if (f->name() == name)
      return f;
  }
  return nullptr;
}

// Textures and buffers.

MTLTexture::MTLTexture(std::shared_ptr<MTLDevice> device,
                       MTLPixelFormat format,
                       int width,
                       int height)
    : device_(std::move(device)),
      format_(format),
      width_(width),
      height_(height) {}

MTLTexture::~MTLTexture() {
  const GLuint name = name_;
  if (name)
    device_->Run([name] { glDeleteTextures(1, &name); });
}

// Uploads the whole picture from rows that may be padded at their end. Null bytes or a stride
// shorter than one row of pixels leave the contents as they were.
void MTLTexture::replaceRegion(const void* bytes, size_t bytes_per_row) {
  GlFormat f;
  if (!bytes || !FormatOf(format_, &f) ||
      bytes_per_row < static_cast<size_t>(width_) * f.bytes) {
    return;
  }
  device_->Run([&] {
    glBindTexture(GL_TEXTURE_2D, name_);
    // Alignment 1 makes GL step by exactly the row length. With the default of 4, a one-byte
    // format with a stride of 5 would be read in steps of 8.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH,
                  static_cast<GLint>(bytes_per_row / f.bytes));
    // A two-byte format with a stride of 11 gives row length 5 and remainder 1: GL would step 10
    // bytes and slip one byte further with each row.
    if (bytes_per_row % f.bytes != 0) {
      // A row length in whole texels cannot say this stride: row by row.
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
      for (int r = 0; r < height_; ++r) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, r, width_, 1, f.format,
                        GL_UNSIGNED_BYTE,
                        static_cast<const uint8_t*>(bytes) + r * bytes_per_row);
      }
    } else {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width_, height_, f.format,
                      GL_UNSIGNED_BYTE, bytes);
    }
    // Unpack state outlives the call, so GL's defaults are put back for the next upload in this
    // context.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  });
}

// Copies `length` bytes, or holds `length` zeros when `bytes` is null; the copied range is then
// empty, so null is not read.
MTLBuffer::MTLBuffer(const void* bytes, size_t length)
    : bytes_(static_cast<const uint8_t*>(bytes),
             static_cast<const uint8_t*>(bytes) + (bytes ? length : 0)) {
  if (!bytes)
    bytes_.assign(length, 0);
}

// Encoding.

void MTLRenderCommandEncoder::setVertexBuffer(std::shared_ptr<MTLBuffer> buffer,
                                              size_t offset,
                                              size_t index) {
  // Slot 0 holds positions and slot 1 texture coordinates; other indices are ignored.
  if (index < 2)
    vertex_buffers_[index] = std::move(buffer);
}

void MTLRenderCommandEncoder::setFragmentTexture(
    std::shared_ptr<MTLTexture> texture,
    size_t index) {
  if (index < 3)
    textures_[index] = std::move(texture);
}

void MTLRenderCommandEncoder::setFragmentBuffer(
    std::shared_ptr<MTLBuffer> buffer,
    size_t offset,
    size_t index) {
  if (index == 0)
    fragment_buffer_ = std::move(buffer);
}

void MTLRenderCommandEncoder::drawPrimitives(size_t vertex_start,
                                             size_t vertex_count) {
  // Only recorded: endEncoding draws, and a later call replaces an earlier one, so a pass holds a
  // single draw.
  draw_count_ = vertex_count;
}

// Carries out the recorded pass. The target is cleared first, and the quad follows only when a
// pipeline, a count of four and both vertex buffers are there; otherwise the pass is just the
// clear. A second call does nothing.
void MTLRenderCommandEncoder::endEncoding() {
  if (ended_ || !pass_.texture)
    return;
  ended_ = true;
  device_->Run([this] {
    const std::shared_ptr<MTLTexture>& target = pass_.texture;
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           target->name(), 0);
    glViewport(0, 0, target->width(), target->height());
    glClearColor(static_cast<float>(pass_.clearColor.red),
                 static_cast<float>(pass_.clearColor.green),
                 static_cast<float>(pass_.clearColor.blue),
                 static_cast<float>(std::min(1.0, pass_.clearColor.alpha)));
    glClear(GL_COLOR_BUFFER_BIT);
    // Four vertices of two floats take 4 * 2 * 4 = 32 bytes in each buffer.
    if (pipeline_ && draw_count_ == 4 && vertex_buffers_[0] &&
        vertex_buffers_[1] && vertex_buffers_[0]->length() >= 32 &&
        vertex_buffers_[1]->length() >= 32) {
      // The viewport's origin is the drawable's top left; GL counts rows
      // from the bottom.
      const double bottom =
          target->height() - (viewport_.originY + viewport_.height);
      // A target 100 high with originY 10 and height 60 gives bottom = 100 - 70 = 30, which leaves
      // 10 rows free above the viewport.
      glViewport(static_cast<GLint>(std::lround(viewport_.originX)),
                 static_cast<GLint>(std::lround(bottom)),
                 static_cast<GLsizei>(std::lround(viewport_.width)),
                 static_cast<GLsizei>(std::lround(viewport_.height)));
      const GLuint program = pipeline_->program();
      glUseProgram(program);
      // Clip-space y = 1 is the drawable's top row once read back (the
      // layer turns GL's bottom-up rows upright), and texture row 0 is the
      // picture's top row: the platform's coordinates hold as they are.
      const void* positions = vertex_buffers_[0]->contents().data();
      GLuint vbo[2];
      glGenBuffers(2, vbo);
      glBindBuffer(GL_ARRAY_BUFFER, vbo[0]);
      glBufferData(GL_ARRAY_BUFFER, 32, positions, GL_STREAM_DRAW);
      glEnableVertexAttribArray(0);
      glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
      glBindBuffer(GL_ARRAY_BUFFER, vbo[1]);
      glBufferData(GL_ARRAY_BUFFER, 32, vertex_buffers_[1]->contents().data(),
                   GL_STREAM_DRAW);
      glEnableVertexAttribArray(1);
      glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
      const char* kSamplers[] = {"u_texture0", "u_texture1", "u_texture2"};
      for (int i = 0; i < 3; ++i) {
        glActiveTexture(GL_TEXTURE0 + i);
        // An empty slot binds 0, so no texture of an earlier pass stays in it. For a sampler the
        // shader does not use, the location below is -1, which GL ignores.
        glBindTexture(GL_TEXTURE_2D, textures_[i] ? textures_[i]->name() : 0);
        glUniform1i(glGetUniformLocation(program, kSamplers[i]), i);
      }
      if (fragment_buffer_ && fragment_buffer_->length() >= 64) {
        float f[16];
        memcpy(f, fragment_buffer_->contents().data(), 64);
        // The record is 16 floats, with each column padded to four: floats 3, 7 and 11 are
        // skipped, and 12 to 14 are the offset. GL_FALSE tells GL that the values are already
        // column by column.
        const float matrix[9] = {f[0], f[1], f[2], f[4], f[5],
                                 f[6], f[8], f[9], f[10]};
        glUniformMatrix3fv(glGetUniformLocation(program, "u_matrix"), 1,
                           GL_FALSE, matrix);
        glUniform3f(glGetUniformLocation(program, "u_offset"), f[12], f[13],
                    f[14]);
      }
      glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
      // Later passes use the same context, so the attribute arrays, buffer, texture unit and
      // program are reset.
      glDisableVertexAttribArray(0);
      glDisableVertexAttribArray(1);
      glBindBuffer(GL_ARRAY_BUFFER, 0);
      glDeleteBuffers(2, vbo);
      glActiveTexture(GL_TEXTURE0);
      glUseProgram(0);
    }
    glFinish();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
  });
}

std::shared_ptr<MTLRenderCommandEncoder>
MTLCommandBuffer::renderCommandEncoderWithDescriptor(
    const MTLRenderPassDescriptor& pass) {
  return std::shared_ptr<MTLRenderCommandEncoder>(
      new MTLRenderCommandEncoder(device_, pass));
}

void MTLCommandBuffer::presentDrawable(
    std::shared_ptr<CAMetalDrawable> drawable) {
  if (drawable)
    drawables_.push_back(std::move(drawable));
}

void MTLCommandBuffer::commit() {
  // Presents in the order queued. Clearing the list keeps a second commit from presenting the same
  // drawables again.
  for (const auto& d : drawables_)
    d->present();
  drawables_.clear();
}

std::shared_ptr<MTLCommandBuffer> MTLCommandQueue::commandBuffer() {
  return std::shared_ptr<MTLCommandBuffer>(new MTLCommandBuffer(device_));
}

// The layer is held weakly: a drawable that outlives its layer presents nothing.
void CAMetalDrawable::present() {
  std::shared_ptr<DisplayLayer> layer = layer_.lock();
  if (!layer || !texture_)
    return;
  const int w = texture_->width();
  const int h = texture_->height();
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  texture_->device()->Run([&] {
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           texture_->name(), 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // The shaders write red to r for a BGRA8 target too, so these bytes are already in the R, G,
    // B, A order the layer keeps, bottom row first.
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
  });
  layer->Present(w, h, rgba.data());
}

// Texture cache.

CVMetalTexture::~CVMetalTexture() {
  texture_.reset();
  if (buffer_)
    CVPixelBufferRelease(buffer_);
}

CVReturn CVMetalTextureCacheCreate(const CFDictionary* cache_attributes,
                                   std::shared_ptr<MTLDevice> device,
                                   const CFDictionary* texture_attributes,
                                   CVMetalTextureCacheRef* cache_out) {
  if (!device || !cache_out)
    return kCVReturnInvalidArgument;
  auto* cache = new CVMetalTextureCache();
  cache->device = std::move(device);
  *cache_out = cache;
  return kCVReturnSuccess;
}

// Copies one plane of the image into a new texture, so later writes to the image do not reach it.
// The image is retained as well, until the CVMetalTexture is destroyed.
CVReturn CVMetalTextureCacheCreateTextureFromImage(
    CVMetalTextureCacheRef cache,
    CVImageBufferRef image,
    const CFDictionary* texture_attributes,
    MTLPixelFormat format,
    size_t width,
    size_t height,
    size_t plane_index,
    CVMetalTextureRef* texture_out) {
  if (!cache || !image || !texture_out)
    return kCVReturnInvalidArgument;
  *texture_out = nullptr;
  // Tested after `texture_out` is reset, so a forced failure looks like a real one: an error code
  // and a null texture.
  if (g_cache_fails.load())
    return kCVReturnError;
  GlFormat f;
  if (!FormatOf(format, &f))
    return kCVReturnInvalidPixelFormat;
  const size_t planes = CVPixelBufferGetPlaneCount(image);
  const bool packed = planes == 0;
  // An image of two planes accepts index 0 and 1; a packed one reports no planes and accepts only
  // index 0.
  if ((packed && plane_index != 0) || (!packed && plane_index >= planes))
    return kCVReturnInvalidArgument;
  const size_t pw = packed ? CVPixelBufferGetWidth(image)
                           : CVPixelBufferGetWidthOfPlane(image, plane_index);
  const size_t ph = packed ? CVPixelBufferGetHeight(image)
                           : CVPixelBufferGetHeightOfPlane(image, plane_index);
  const size_t stride =
      packed ? CVPixelBufferGetBytesPerRow(image)
             : CVPixelBufferGetBytesPerRowOfPlane(image, plane_index);
  const void* base =
      packed ? CVPixelBufferGetBaseAddress(image)
             : CVPixelBufferGetBaseAddressOfPlane(image, plane_index);
  // Sizes count the plane's pixels, the stride counts bytes: a two-channel plane of 640 by 360
  // needs a stride of at least 1280. A size smaller than the plane takes its first rows and
  // columns.
  if (width == 0 || height == 0 || width > pw || height > ph || !base ||
      stride < width * f.bytes) {
    return kCVReturnInvalidArgument;
  }
  std::shared_ptr<MTLTexture> texture = cache->device->newTexture(
      format, static_cast<int>(width), static_cast<int>(height));
  if (!texture)
    return kCVReturnError;
  texture->replaceRegion(base, stride);
  auto* out = new CVMetalTexture();
  out->texture_ = std::move(texture);
  out->buffer_ = CVPixelBufferRetain(image);
  *texture_out = out;
  return kCVReturnSuccess;
}

std::shared_ptr<MTLTexture> CVMetalTextureGetTexture(
    CVMetalTextureRef texture) {
  return texture ? texture->texture() : nullptr;
}

// Applies to every cache in the process until set back, so a test must pass false when it is done.
void SetMetalTextureCacheFailureForTesting(bool fail) {
  g_cache_fails.store(fail);
}

}  // namespace platform
