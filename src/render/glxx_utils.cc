/*
 * Creates, refills and deletes GL textures, framebuffers and vertex buffers, and keeps a
 * process-wide flag for one particular renderer. The texture calls save the bound 2D texture, bind
 * their own and put the saved one back, but they leave the unpack alignment at GL's default of 4
 * whatever it was before. CreateFrameBuffer builds on CreateTexture and keeps the framebuffer
 * binding in the same way. Errors found by CheckGlError are logged and do not change a return
 * value. CheckRenderer has to run with a GL context current before IsLowEndRenderer can report
 * anything but false.
 */
#include "render/glxx_utils.h"

#include <atomic>
#include <cstring>

#include "core/duv_log.h"
#include "render/gl_headers.h"

namespace avcore {
namespace GlUtil {
namespace {

constexpr char kGlxxUtilsTag[] = "GlUtil";

// Written at render initialisation, read when a program table is built,
// possibly on another plugin's thread.
std::atomic<bool> g_low_end_renderer{false};
// Holds the pointer, not a copy, so a string set here must stay alive as long as CheckRenderer may
// read it.
std::atomic<const char*> g_renderer_for_testing{nullptr};

// Size of one GL_UNSIGNED_BYTE texel, from which UpdateTexture works out its row offset. Formats
// not listed count as one byte, so a new multi-byte format needs a case here or the offset comes
// out too small.
int BytesPerPixel(uint32_t format) {
  switch (format) {
    case GL_LUMINANCE_ALPHA:
    case GL_RG_EXT:
      return 2;
    case GL_RGB:
      return 3;
    case GL_RGBA:
    case GL_BGRA_EXT:
      return 4;
    default:
      return 1;
  }
}

}  // namespace

// glGetError hands out a recorded error and clears it, so an error left by an earlier unchecked
// call is logged under this label.
void CheckGlError(const char* label) {
  const GLenum error = glGetError();
  if (error != GL_NO_ERROR)
    DUV_LOGD(kGlxxUtilsTag, "Error %08x after %s\n", error, label);
}

int CreateTexture(uint32_t* name,
                  const void* pixels,
                  uint32_t format,
                  int32_t width,
                  int32_t height,
                  uint32_t flags) {
  GLint saved = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &saved);
  glGenTextures(1, name);
  CheckGlError("glGenTextures");
  DUV_LOGD(kGlxxUtilsTag, "new texture w %d h %d id %d", width, height, *name);
  glBindTexture(GL_TEXTURE_2D, *name);
  CheckGlError("glBindTexture");
  // The rows of `pixels` are tightly packed. With an alignment of 4, a GL_RGB row of 3 pixels (9
  // bytes) would be read as 12.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  CheckGlError("glPixelStorei");
  glTexImage2D(GL_TEXTURE_2D, 0, format, width, height, 0, format,
               GL_UNSIGNED_BYTE, pixels);
  CheckGlError("glTexImage2D");
  const bool mipmap = flags & kTextureMipmap;
  const bool nearest = flags & kTextureNearest;
  // GL accepts mipmap filters for minifying only, hence the separate choice for magnifying below.
  // Flags 0x21 give GL_NEAREST_MIPMAP_NEAREST here and GL_NEAREST there.
  GLint min_filter;
  if (mipmap)
    min_filter = nearest ? GL_NEAREST_MIPMAP_NEAREST : GL_LINEAR_MIPMAP_LINEAR;
  else
    min_filter = nearest ? GL_NEAREST : GL_LINEAR;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min_filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER,
                  nearest ? GL_NEAREST : GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S,
                  (flags & kTextureRepeatS) ? GL_REPEAT : GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T,
                  (flags & kTextureRepeatT) ? GL_REPEAT : GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // The smaller levels are derived from level 0, so this has to follow the upload. A mipmap filter
  // without them would leave the texture incomplete.
  if (mipmap) {
    glGenerateMipmap(GL_TEXTURE_2D);
    CheckGlError("glGenerateMipmap");
  }
  glBindTexture(GL_TEXTURE_2D, saved);
  return 0;
}

int UpdateTexture(const uint32_t* name,
                  const void* pixels,
                  int32_t width,
                  uint32_t format,
                  int32_t first_row,
                  int32_t row_count) {
  // A null `name` or a negative row value is refused like null pixels, before any GL state
  // changes.
  if (!pixels || !name || first_row < 0 || row_count < 0)
    return -1;
  GLint saved = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &saved);
  glBindTexture(GL_TEXTURE_2D, *name);
  CheckGlError("glBindTexture");
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  CheckGlError("glTexParameteri");
  // Rows are whole pixels of the format: a two-byte format advances two
  // bytes per pixel, not one.
  const uint8_t* rows =
      static_cast<const uint8_t*>(pixels) +
      static_cast<size_t>(width) * first_row * BytesPerPixel(format);
  // This redefines level 0 as `width` x `row_count`, so texture coordinates 0 to 1 then span just
  // the rows taken. For a GL_LUMINANCE_ALPHA image 2 pixels wide, `first_row` 1 starts 2 * 1 * 2 =
  // 4 bytes in.
  glTexImage2D(GL_TEXTURE_2D, 0, format, width, row_count, 0, format,
               GL_UNSIGNED_BYTE, rows);
  CheckGlError("glTexImage2D");
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, saved);
  return 0;
}

int ReplaceTexture(uint32_t name,
                   const void* pixels,
                   int32_t width,
                   int32_t height,
                   uint32_t format) {
  if (!pixels || name == 0 || width <= 0 || height <= 0)
    return -1;
  GLint saved = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &saved);
  glBindTexture(GL_TEXTURE_2D, name);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Writes into existing storage; if the size exceeds it, GL records an error, which is logged
  // while the call still returns 0.
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format,
                  GL_UNSIGNED_BYTE, pixels);
  CheckGlError("glTexSubImage2D");
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, saved);
  return 0;
}

void DeleteTextures(const uint32_t* names, int32_t count) {
  if (!names || count <= 0)
    return;
  // GL skips zeros and names that are not textures, so the array may hold unused entries.
  glDeleteTextures(count, names);
  CheckGlError("glDeleteTextures");
  DUV_LOGD(kGlxxUtilsTag, "delete texture id %d", names[0]);
}

int CreateFrameBuffer(uint32_t* framebuffer,
                      uint32_t* texture,
                      int32_t width,
                      int32_t height,
                      uint32_t flags) {
  GLint saved = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &saved);
  CreateTexture(texture, nullptr, GL_RGBA, width, height, flags);
  glGenFramebuffers(1, framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, *framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                         *texture, 0);
  // The status is that of the bound framebuffer, so it is read before the caller's binding comes
  // back.
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  glBindFramebuffer(GL_FRAMEBUFFER, saved);
  if (status == GL_FRAMEBUFFER_COMPLETE)
    return 0;
  // Nothing is deleted on failure: both names are already with the caller, who has to delete them.
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  DUV_LOGE(kGlxxUtilsTag, "frame buffer failed");
  return -1;
}

void CheckRenderer(int32_t api_level) {
  const char* renderer = g_renderer_for_testing.load();
  if (!renderer)
    renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  // glGetString returns null when it fails, for example without a current context; the flag then
  // keeps its value.
  if (!renderer)
    return;
  DUV_LOGD(kGlxxUtilsTag, "glGetString(GL_RENDERER) %s", renderer);
  // The whole string has to match, so "Adreno (TM) 330" does not raise the flag.
  if (strcmp(renderer, kLowEndRenderer) == 0)
    g_low_end_renderer.store(true);
}

bool IsLowEndRenderer() {
  return g_low_end_renderer.load();
}

int CreateVertexBuffer(uint32_t* name, const float* floats, int32_t count) {
  glGenBuffers(1, name);
  glBindBuffer(GL_ARRAY_BUFFER, *name);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count) * 4, floats,
               GL_STATIC_DRAW);
  // Leaves no array buffer bound, whatever the caller had bound before, unlike the texture calls,
  // which restore the binding.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  CheckGlError("glBindBuffer");
  return 0;
}

void DeleteVertexBuffers(int32_t count, const uint32_t* names) {
  if (!names || count <= 0)
    return;
  glDeleteBuffers(count, names);
  CheckGlError("glDeleteBuffers");
}

void SetRendererStringForTesting(const char* renderer) {
  g_renderer_for_testing.store(renderer);
}

void ResetLowEndRendererForTesting() {
  g_low_end_renderer.store(false);
}

}  // namespace GlUtil
}  // namespace avcore
