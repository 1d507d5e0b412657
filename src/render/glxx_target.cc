/*
 * Renders into a texture through a framebuffer and reads the pixels back. Init makes the GL
 * objects and a scratch buffer; BindSelf and Restore bracket the drawing by saving and restoring
 * the caller's framebuffer and viewport. FetchABGR reads the framebuffer directly, and
 * FetchYUV420P goes through it into the scratch buffer before converting.
 */
#include "render/glxx_target.h"

#include <algorithm>
#include <limits>

#include "core/duv_log.h"
#include "libyuv/convert.h"
#include "render/gl_headers.h"
#include "render/glxx_utils.h"

namespace avcore {
namespace {

constexpr char kGlxxTargetTag[] = "RenderTarget";

}  // namespace

RenderTarget::RenderTarget() = default;

RenderTarget::~RenderTarget() {
  ReleaseBase();
}

int RenderTarget::Init(int32_t width, int32_t height) {
  // Runs before the size check, so a refused size also leaves the target without its former
  // objects.
  ReleaseBase();
  // The buffer size is a signed 32-bit count of bytes.
  if (width <= 0 || height <= 0 ||
      static_cast<int64_t>(width) * height * 4 >
          std::numeric_limits<int32_t>::max()) {
    DUV_LOGE(kGlxxTargetTag, "bad render target size %dx%d", width, height);
    width_ = 0;
    height_ = 0;
    return -1;
  }
  width_ = width;
  height_ = height;
  const int result =
      GlUtil::CreateFrameBuffer(&framebuffer_, &texture_, width, height, 0);
  read_back_size_ = GetBufferSize();
  read_back_.reset(new uint8_t[static_cast<size_t>(read_back_size_)]);
  return result;
}

void RenderTarget::SaveBinding() {
  // There is one set of saved values, so a second BindSelf before Restore replaces the first
  // caller's binding.
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &saved_framebuffer_);
  glGetIntegerv(GL_VIEWPORT, saved_viewport_);
}

void RenderTarget::RestoreBinding() {
  const GLuint saved = static_cast<GLuint>(saved_framebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, glIsFramebuffer(saved) ? saved : 0);
  glViewport(saved_viewport_[0], saved_viewport_[1], saved_viewport_[2],
             saved_viewport_[3]);
}

void RenderTarget::BindSelf(bool clear) {
  SaveBinding();
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glViewport(0, 0, width_, height_);
  if (clear) {
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
}

void RenderTarget::Restore() {
  RestoreBinding();
}

void RenderTarget::FetchABGR(uint8_t* dst) {
  if (!dst || !framebuffer_ || GetBufferSize() == 0)
    return;
  // Read this target even when the caller has another one bound.
  GLint bound = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &bound);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
  // Pixel-store state belongs to the context, so it is set here. RGBA rows are multiples of 4
  // bytes, so alignment 4 adds no padding.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, dst);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, bound);
}

void RenderTarget::FetchYUV420P(uint8_t* y, uint8_t* u, uint8_t* v) {
  // SetSize may have grown the size past the buffer made at Init.
  if (!y || !u || !v || !read_back_ || GetBufferSize() == 0 ||
      GetBufferSize() > read_back_size_)
    return;
  // libyuv names formats by little-endian word, so its ABGR is the R, G, B, A byte order read
  // here. A 5 x 3 picture yields chroma planes of 3 x 2.
  FetchABGR(read_back_.get());
  // GL rows run bottom-up; the negative height turns the picture upright.
  libyuv::ABGRToI420(read_back_.get(), width_ * 4, y, width_, u,
                     ChromaSize(width_), v, ChromaSize(width_), width_,
                     -height_);
}

int32_t RenderTarget::GetBufferSize() const {
  // 0 for a size (set by SetSize) that has no buffer of this type.
  if (width_ <= 0 || height_ <= 0)
    return 0;
  // Widened before multiplying: 23170 x 23170 x 4 = 2147395600 still fits, while 23171 x 23171 x 4
  // = 2147580964 does not and gives 0.
  const int64_t bytes = static_cast<int64_t>(width_) * height_ * 4;
  return bytes > std::numeric_limits<int32_t>::max()
             ? 0
             : static_cast<int32_t>(bytes);
}

int32_t RenderTarget::GetStride() {
  return static_cast<int32_t>(std::min<int64_t>(
      static_cast<int64_t>(width_) * 4, std::numeric_limits<int32_t>::max()));
}

// Names and pointer are cleared afterwards, so a repeated release does nothing. The size stays,
// and FetchABGR relies on the zero framebuffer_ to return early.
void RenderTarget::ReleaseBase() {
  if (framebuffer_ && glIsFramebuffer(framebuffer_))
    glDeleteFramebuffers(1, &framebuffer_);
  framebuffer_ = 0;
  if (texture_ && glIsTexture(texture_))
    GlUtil::DeleteTextures(&texture_, 1);
  texture_ = 0;
  read_back_.reset();
  read_back_size_ = 0;
}

void RenderTarget::Release() {
  ReleaseBase();
}

void RenderTarget::SetSize(int32_t width, int32_t height) {
  width_ = width;
  height_ = height;
}

}  // namespace avcore
