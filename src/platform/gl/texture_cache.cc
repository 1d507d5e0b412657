/*
 * Copies planes of CPU pixel buffers into GL textures, and copies rendered texels back into the
 * plane. The create call checks that the region fits the plane, takes a GL name from the cache,
 * wraps it in a texture object and uploads. A texture retains its cache and its pixel buffer; when
 * destroyed it hands name and buffer to the cache, where both wait for a flush that releases the
 * buffer and makes the name reusable. A flush also uploads live textures again when their buffer's
 * write generation has changed. Creating and writing back need a current GL context on the calling
 * thread.
 */
#include "platform/gl/texture_cache.h"

#include <EGL/egl.h>
#include <GLES3/gl3.h>
// After gl3.h: the BGRA and other extension tokens.
#include <GLES2/gl2ext.h>

#include <string.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/gl/eagl_context.h"

namespace platform {
namespace {

// Names kept for later textures after a flush; more are deleted.
constexpr size_t kMaxFreeNames = 8;

// Zero marks an unsupported combination, which the create call reports as
// kCVReturnInvalidPixelFormat. Only unsigned bytes are handled, so the texel size equals the
// channel count.
int BytesPerTexel(uint32_t format, uint32_t type) {
  if (type != GL_UNSIGNED_BYTE)
    return 0;
  switch (format) {
    case GL_LUMINANCE:
    case GL_ALPHA:
    case GL_RED_EXT:
      return 1;
    case GL_LUMINANCE_ALPHA:
    case GL_RG_EXT:
      return 2;
    case GL_RGB:
      return 3;
    case GL_RGBA:
    case GL_BGRA_EXT:
      return 4;
    default:
      return 0;
  }
}

// A borrowed view of one plane's memory. It holds no reference to the pixel buffer, so use it only
// while the buffer is retained elsewhere.
struct Plane {
  uint8_t* base = nullptr;
  size_t bytes_per_row = 0;
  size_t width = 0;
  size_t height = 0;
};

// Treats a buffer that is not planar as having the single plane 0. A plane without a base address
// counts as a failure, so callers need not test the pointer.
bool GetPlane(CVPixelBufferRef buffer, size_t index, Plane* plane) {
  if (CVPixelBufferIsPlanar(buffer)) {
    if (index >= CVPixelBufferGetPlaneCount(buffer))
      return false;
    plane->base = static_cast<uint8_t*>(
        CVPixelBufferGetBaseAddressOfPlane(buffer, index));
    plane->bytes_per_row = CVPixelBufferGetBytesPerRowOfPlane(buffer, index);
    plane->width = CVPixelBufferGetWidthOfPlane(buffer, index);
    plane->height = CVPixelBufferGetHeightOfPlane(buffer, index);
  } else {
    if (index != 0)
      return false;
    plane->base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
    plane->bytes_per_row = CVPixelBufferGetBytesPerRow(buffer);
    plane->width = CVPixelBufferGetWidth(buffer);
    plane->height = CVPixelBufferGetHeight(buffer);
  }
  return plane->base != nullptr;
}

// Whether a (width x height) region of `bpp`-byte texels lies in the plane.
bool Fits(const Plane& plane, int32_t width, int32_t height, int bpp) {
  // The sign checks come first, since a negative size cast to size_t would become huge. Width is
  // measured against the row's bytes, not against plane.width, so padding counts as usable: a
  // one-byte plane 100 texels wide with 128-byte rows accepts a width of 128.
  return width > 0 && height > 0 &&
         static_cast<size_t>(height) <= plane.height &&
         static_cast<size_t>(width) * bpp <= plane.bytes_per_row;
}

// Names are valid throughout a share group, so any of its contexts will do. The EGL check catches
// a thread whose EGL context was changed without going through EAGLContext.
bool CurrentContextSharesWith(const std::shared_ptr<EAGLContext>& context) {
  std::shared_ptr<EAGLContext> current = EAGLContext::currentContext();
  return current && context && current->sharegroup() == context->sharegroup() &&
         eglGetCurrentContext() == current->native().context;
}

class TextureImpl;

// Major version of the current context's OpenGL ES.
EGLint ClientVersion() {
  // Stays 0 when the query fails, which sends the callers down their OpenGL ES 2 path.
  EGLint version = 0;
  eglQueryContext(eglGetCurrentDisplay(), eglGetCurrentContext(),
                  EGL_CONTEXT_CLIENT_VERSION, &version);
  return version;
}

bool Upload(uint32_t target,
            uint32_t name,
            int32_t internal_format,
            const Plane& plane,
            int32_t width,
            int32_t height,
            uint32_t format,
            int bpp);

// Keeps the names and buffers that textures leave behind. A name is held by a live texture, waits
// in released_ or is free in free_names_, but never two of these at once, so it is not handed out
// twice. mutex_ guards the three lists.
class TextureCacheImpl : public CVOpenGLESTextureCache {
 public:
  explicit TextureCacheImpl(std::shared_ptr<EAGLContext> context)
      : context_(std::move(context)) {}

  ~TextureCacheImpl() override {
    // No lock is needed: every texture retains the cache, so none is left that could call in.
    // Buffers that were never flushed are released here.
    std::vector<uint32_t> names = std::move(free_names_);
    for (auto& [name, buffer] : released_) {
      names.push_back(name);
      CVPixelBufferRelease(buffer);
    }
    // GL names die with the share group when no context of it is current.
    if (!names.empty() && CurrentContextSharesWith(context_))
      glDeleteTextures(static_cast<GLsizei>(names.size()), names.data());
  }

  // Prefers a kept name; its old image does not matter, because Upload defines level 0 anew. The
  // result is 0 when GL generates no name, and the create call fails on that.
  uint32_t TakeName() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_names_.empty()) {
        const uint32_t name = free_names_.back();
        free_names_.pop_back();
        return name;
      }
    }
    GLuint name = 0;
    glGenTextures(1, &name);
    return name;
  }

  // Takes over the texture's reference to the buffer, so there is no retain here; Flush or the
  // destructor releases it.
  void Released(uint32_t name, CVPixelBufferRef buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_.emplace_back(name, buffer);
  }

  // live_ holds plain pointers without a reference: the texture's constructor adds itself and its
  // destructor removes itself.
  void AddLive(TextureImpl* texture) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.push_back(texture);
  }
  void RemoveLive(TextureImpl* texture) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(std::remove(live_.begin(), live_.end(), texture), live_.end());
  }

  // Uploads again every live texture whose pixel buffer was written since
  // its last upload.
  void RefreshWritten();

  void Flush() {
    RefreshWritten();
    // The lists are changed under the lock, but the GL deletion and the buffer releases follow
    // after it, so neither runs with mutex_ held.
    std::vector<CVPixelBufferRef> buffers;
    std::vector<uint32_t> excess;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [name, buffer] : released_) {
        free_names_.push_back(name);
        buffers.push_back(buffer);
      }
      released_.clear();
      // Deleting needs a context of the share group; without one the surplus stays for a later
      // flush. With 6 free names and 5 released ones, 11 are on the list, so 3 are deleted and 8
      // stay.
      if (CurrentContextSharesWith(context_)) {
        while (free_names_.size() > kMaxFreeNames) {
          excess.push_back(free_names_.back());
          free_names_.pop_back();
        }
      }
    }
    if (!excess.empty())
      glDeleteTextures(static_cast<GLsizei>(excess.size()), excess.data());
    for (CVPixelBufferRef b : buffers)
      CVPixelBufferRelease(b);
  }

 private:
  const std::shared_ptr<EAGLContext> context_;
  std::mutex mutex_;
  // Released textures still holding their pixel buffers until a flush.
  std::vector<std::pair<uint32_t, CVPixelBufferRef>> released_;
  std::vector<uint32_t> free_names_;
  std::vector<TextureImpl*> live_;
};

// One GL name bound to one plane of a pixel buffer. It remembers the upload's parameters so that
// the same region can be uploaded again or written back.
class TextureImpl : public CVOpenGLESTexture {
 public:
  TextureImpl(TextureCacheImpl* cache,
              CVPixelBufferRef buffer,
              uint32_t target,
              uint32_t name,
              size_t plane,
              int32_t width,
              int32_t height,
              int32_t internal_format,
              uint32_t format)
      : cache_(cache),
        buffer_(buffer),
        target_(target),
        name_(name),
        plane_(plane),
        width_(width),
        height_(height),
        internal_format_(internal_format),
        format_(format),
        generation_(CVPixelBufferGetWriteGeneration(buffer)) {
    // Retaining the cache lets the destructor call it even after the client has dropped its own
    // reference. The generation was read before the create call uploads, so a write during that
    // upload still counts as new at the next refresh.
    CFRetain(cache_);
    CVPixelBufferRetain(buffer_);
    cache_->AddLive(this);
  }

  ~TextureImpl() override {
    // Leaves the live list first, so that a later refresh cannot find a texture whose name has
    // been given back.
    cache_->RemoveLive(this);
    // The pixel buffer stays held by the cache until its next flush.
    cache_->Released(name_, buffer_);
    // Must come last, since it may destroy the cache.
    CFRelease(cache_);
  }

  // Attaches the texture to a temporary framebuffer and reads its pixels into the plane's memory,
  // then restores the saved GL state.
  CVReturn WriteBack() const {
    const int bpp = BytesPerTexel(format_, GL_UNSIGNED_BYTE);
    if (format_ != GL_RGBA && format_ != GL_BGRA_EXT && format_ != GL_RED_EXT &&
        format_ != GL_RG_EXT)
      return kCVReturnInvalidPixelFormat;
    if (eglGetCurrentContext() == EGL_NO_CONTEXT)
      return kCVReturnError;
    Plane plane;
    // The pack row length is given in whole texels, so the row's bytes must divide evenly:
    // 130-byte rows of 4-byte texels leave 2 over and are refused.
    if (!GetPlane(buffer_, plane_, &plane) ||
        !Fits(plane, width_, height_, bpp) || plane.bytes_per_row % bpp != 0) {
      return kCVReturnInvalidArgument;
    }
    // OpenGL ES 2 has neither pack row lengths nor pack buffers.
    const bool es3 = ClientVersion() >= 3;
    GLint saved_read = 0;
    GLint saved_alignment = 4;
    GLint saved_row_length = 0;
    GLint saved_pack_buffer = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &saved_read);
    glGetIntegerv(GL_PACK_ALIGNMENT, &saved_alignment);
    if (es3) {
      glGetIntegerv(GL_PACK_ROW_LENGTH, &saved_row_length);
      glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &saved_pack_buffer);
      // With a pack buffer bound, glReadPixels would take the plane's address as an offset into
      // that buffer.
      glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    }
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target_, name_,
                           0);
    // Remains an error when the framebuffer is not complete; the restoring calls below run either
    // way.
    CVReturn status = kCVReturnError;
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
      // Keeps GL from padding rows: at alignment 4, a row of three one-byte texels would take 4
      // bytes.
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      GLint read_format = 0;
      GLint read_type = 0;
      glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &read_format);
      glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &read_type);
      // One- and two-channel formats are read as they are only when GL reports exactly that format
      // with unsigned bytes as its own read format.
      const bool direct = format_ == GL_RGBA || format_ == GL_BGRA_EXT ||
                          (static_cast<uint32_t>(read_format) == format_ &&
                           read_type == GL_UNSIGNED_BYTE);
      const size_t tight = static_cast<size_t>(width_) * bpp;
      if (direct && es3) {
        // Lets GL step over the padding: 448-byte rows of 4-byte texels give a row length of 112,
        // so a width of 100 leaves the last 12 texels of each row untouched.
        glPixelStorei(GL_PACK_ROW_LENGTH,
                      static_cast<GLint>(plane.bytes_per_row / bpp));
        glReadPixels(0, 0, width_, height_, format_, GL_UNSIGNED_BYTE,
                     plane.base);
        glPixelStorei(GL_PACK_ROW_LENGTH, saved_row_length);
      } else {
        // Read tightly, then row by row into the plane; one- and
        // two-channel targets the GL will not read as they are go through
        // RGBA, keeping the first channels.
        const int read_bpp = direct ? bpp : 4;
        std::vector<uint8_t> pixels(static_cast<size_t>(width_) * height_ *
                                    read_bpp);
        glReadPixels(0, 0, width_, height_, direct ? format_ : GL_RGBA,
                     GL_UNSIGNED_BYTE, pixels.data());
        for (int32_t y = 0; y < height_; ++y) {
          uint8_t* row = plane.base + plane.bytes_per_row * y;
          const uint8_t* from =
              pixels.data() + static_cast<size_t>(y) * width_ * read_bpp;
          if (direct) {
            memcpy(row, from, tight);
            continue;
          }
          // Two-channel example: texel 3 comes from bytes 12 and 13 of the RGBA row and goes to
          // bytes 6 and 7 of the plane's row.
          for (int32_t x = 0; x < width_; ++x) {
            for (int c = 0; c < bpp; ++c)
              row[x * bpp + c] = from[x * 4 + c];
          }
        }
      }
      status = kCVReturnSuccess;
    }
    glPixelStorei(GL_PACK_ALIGNMENT, saved_alignment);
    if (es3)
      glBindBuffer(GL_PIXEL_PACK_BUFFER, saved_pack_buffer);
    glBindFramebuffer(GL_FRAMEBUFFER, saved_read);
    glDeleteFramebuffers(1, &framebuffer);
    return status;
  }

  // Uploads the plane again when the CPU may have written it.
  void RefreshIfWritten() {
    // Read before the upload and stored only after Upload reports success, so a write during the
    // upload, or a reported failure, leads to another try at the next refresh.
    const uint64_t generation = CVPixelBufferGetWriteGeneration(buffer_);
    if (generation == generation_)
      return;
    Plane plane;
    if (!GetPlane(buffer_, plane_, &plane))
      return;
    if (Upload(target_, name_, internal_format_, plane, width_, height_,
               format_, BytesPerTexel(format_, GL_UNSIGNED_BYTE))) {
      generation_ = generation;
    }
  }

  uint32_t target() const { return target_; }
  uint32_t name() const { return name_; }

 private:
  TextureCacheImpl* const cache_;
  const CVPixelBufferRef buffer_;
  const uint32_t target_;
  const uint32_t name_;
  const size_t plane_;
  const int32_t width_;
  const int32_t height_;
  const int32_t internal_format_;
  const uint32_t format_;
  // The buffer's write generation at the last upload.
  uint64_t generation_;
};

void TextureCacheImpl::RefreshWritten() {
  // Skipping loses nothing: the stored generations stay old, so a later refresh with the right
  // context still finds the writes.
  if (!CurrentContextSharesWith(context_))
    return;
  // Works on a copy so that the uploads run without mutex_ held.
  std::vector<TextureImpl*> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    live = live_;
  }
  // Textures are released on the GL thread, which is the caller here.
  for (TextureImpl* texture : live)
    texture->RefreshIfWritten();
}

// Uploads a plane; false on a GL error.
bool Upload(uint32_t target,
            uint32_t name,
            int32_t internal_format,
            const Plane& plane,
            int32_t width,
            int32_t height,
            uint32_t format,
            int bpp) {
  GLint saved_texture = 0;
  GLint saved_alignment = 4;
  GLint saved_row_length = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &saved_texture);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &saved_alignment);
  // OpenGL ES 2 has no unpack row length: padded rows go up one by one.
  const bool es3 = ClientVersion() >= 3;
  if (es3)
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &saved_row_length);
  // Clears errors left by earlier GL calls, so that they are not blamed on this upload.
  while (glGetError() != GL_NO_ERROR) {
  }
  glBindTexture(target, name);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // True when one call can send the whole plane. One-byte rows of 128 bytes for a width of 100 go
  // up whole on OpenGL ES 3, but row by row on 2. GL_RGB rows of 128 bytes go row by row on both,
  // as 128 is not a multiple of 3.
  const bool whole_rows =
      es3 ? plane.bytes_per_row % bpp == 0
          : plane.bytes_per_row == static_cast<size_t>(width) * bpp;
  if (es3) {
    glPixelStorei(
        GL_UNPACK_ROW_LENGTH,
        whole_rows ? static_cast<GLint>(plane.bytes_per_row / bpp) : 0);
  }
  // With a null pointer this only allocates the storage, which the row loop below then fills.
  glTexImage2D(target, 0, internal_format, width, height, 0, format,
               GL_UNSIGNED_BYTE, whole_rows ? plane.base : nullptr);
  if (glGetError() != GL_NO_ERROR && format == GL_BGRA_EXT &&
      internal_format != GL_BGRA_EXT) {
    // Core ES wants the BGRA format as internal format too; Mesa accepts
    // either.
    glTexImage2D(target, 0, GL_BGRA_EXT, width, height, 0, format,
                 GL_UNSIGNED_BYTE, whole_rows ? plane.base : nullptr);
  }
  bool ok = glGetError() == GL_NO_ERROR;
  if (ok && !whole_rows) {
    // GL keeps an error until it is asked for, so one check after the loop covers all the rows.
    for (int32_t y = 0; y < height; ++y) {
      glTexSubImage2D(target, 0, 0, y, width, 1, format, GL_UNSIGNED_BYTE,
                      plane.base + plane.bytes_per_row * y);
    }
    ok = glGetError() == GL_NO_ERROR;
  }
  // Without these a texture with no mipmaps cannot be sampled.
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, saved_alignment);
  if (es3)
    glPixelStorei(GL_UNPACK_ROW_LENGTH, saved_row_length);
  // Matches the target bound above, because the create call accepts only GL_TEXTURE_2D.
  glBindTexture(GL_TEXTURE_2D, saved_texture);
  return ok;
}

}  // namespace

CVReturn CVOpenGLESTextureCacheCreate(const CFDictionary* cache_attributes,
                                      std::shared_ptr<EAGLContext> context,
                                      const CFDictionary* texture_attributes,
                                      CVOpenGLESTextureCacheRef* cache_out) {
  // The output is cleared before the context is checked, so a caller that passes no context gets a
  // null cache. Both attribute dictionaries are ignored.
  if (!cache_out)
    return kCVReturnInvalidArgument;
  *cache_out = nullptr;
  if (!context)
    return kCVReturnInvalidArgument;
  *cache_out = new TextureCacheImpl(std::move(context));
  return kCVReturnSuccess;
}

CVReturn CVOpenGLESTextureCacheCreateTextureFromImage(
    CVOpenGLESTextureCacheRef cache,
    CVImageBufferRef source_image,
    const CFDictionary* texture_attributes,
    uint32_t target,
    int32_t internal_format,
    int32_t width,
    int32_t height,
    uint32_t format,
    uint32_t type,
    size_t plane_index,
    CVOpenGLESTextureRef* texture_out) {
  if (!texture_out)
    return kCVReturnInvalidArgument;
  *texture_out = nullptr;
  if (!cache || !source_image || target != GL_TEXTURE_2D)
    return kCVReturnInvalidArgument;
  // Asked only after the argument checks above, so a call with a missing argument or a wrong
  // target never reaches an injected failure.
  if (std::optional<OSStatus> injected =
          TakeInjectedFailure("CVOpenGLESTextureCacheCreateTextureFromImage")) {
    return *injected;
  }
  const int bpp = BytesPerTexel(format, type);
  if (bpp == 0)
    return kCVReturnInvalidPixelFormat;
  Plane plane;
  // Example: 640 texels of GL_RG_EXT need rows of at least 1280 bytes.
  if (!GetPlane(source_image, plane_index, &plane) ||
      !Fits(plane, width, height, bpp)) {
    return kCVReturnInvalidArgument;
  }
  // Checked before TakeName, so that no kept name leaves the pool when GL cannot be used.
  if (eglGetCurrentContext() == EGL_NO_CONTEXT)
    return kCVReturnError;
  // The cast holds for caches made by CVOpenGLESTextureCacheCreate, which builds this type.
  auto* impl = static_cast<TextureCacheImpl*>(cache);
  const uint32_t name = impl->TakeName();
  if (name == 0)
    return kCVReturnError;
  // The texture owns the name from here; a failed upload gives it back
  // through the normal release.
  auto* texture = new TextureImpl(impl, source_image, target, name, plane_index,
                                  width, height, internal_format, format);
  if (!Upload(target, name, internal_format, plane, width, height, format,
              bpp)) {
    // Dropping the reference runs the texture's destructor, which queues the name and the buffer
    // for the next flush.
    CFRelease(texture);
    return kCVReturnError;
  }
  *texture_out = texture;
  return kCVReturnSuccess;
}

// Gives 0 for a null texture.
uint32_t CVOpenGLESTextureGetTarget(CVOpenGLESTextureRef texture) {
  return texture ? static_cast<TextureImpl*>(texture)->target() : 0;
}

// Gives 0 for a null texture, which is also GL's name for no texture of the caller's own.
uint32_t CVOpenGLESTextureGetName(CVOpenGLESTextureRef texture) {
  return texture ? static_cast<TextureImpl*>(texture)->name() : 0;
}

// Buffers of destroyed textures stay retained until this runs or the cache dies, so a client that
// makes a texture per frame should call it regularly, or the buffers pile up. The options are
// ignored and a null cache does nothing.
void CVOpenGLESTextureCacheFlush(CVOpenGLESTextureCacheRef cache,
                                 CVOptionFlags options) {
  if (cache)
    static_cast<TextureCacheImpl*>(cache)->Flush();
}

// Call it with a context current in which the texture's name is valid; the status from WriteBack
// is passed on unchanged.
CVReturn CVOpenGLESTextureWriteBack(CVOpenGLESTextureRef texture) {
  if (!texture)
    return kCVReturnInvalidArgument;
  return static_cast<TextureImpl*>(texture)->WriteBack();
}

}  // namespace platform
