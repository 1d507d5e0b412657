// The platform's OpenGL ES texture cache, in the shape of the Core Video
// calls the render engine makes: GL textures made from pixel-buffer planes,
// which hold their pixel buffer until the cache is flushed after their
// release.
//
// Differences from the platform, on purpose:
// - GL and pixel-buffer memory are not shared here: the cache copies. A
//   texture starts with a copy of its plane (uploaded at creation), and is
//   uploaded again by CVOpenGLESTextureCacheFlush when its buffer was
//   unlocked for writing since (CVPixelBufferGetWriteGeneration); the
//   render engine flushes once per frame, so a CPU write shows from the
//   next frame on. Drawing into a texture reaches its pixel buffer only
//   through CVOpenGLESTextureWriteBack, which the render engine calls at
//   the end of a render, where the platform would rely on shared memory.
//   GPU and CPU views agree only at these two points.
// - No allocator arguments; attribute dictionaries are accepted and ignored.
// - Every call that touches GL must run with a context of the cache's share
//   group current on the calling thread.
#ifndef PLATFORM_GL_TEXTURE_CACHE_H_
#define PLATFORM_GL_TEXTURE_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/media/core_foundation.h"
#include "platform/media/pixel_buffer.h"

namespace platform {

class EAGLContext;

class CVOpenGLESTextureCache : public CFObject {
 protected:
  CVOpenGLESTextureCache() = default;
  ~CVOpenGLESTextureCache() override = default;
};
using CVOpenGLESTextureCacheRef = CVOpenGLESTextureCache*;

class CVOpenGLESTexture : public CFObject {
 protected:
  CVOpenGLESTexture() = default;
  ~CVOpenGLESTexture() override = default;
};
using CVOpenGLESTextureRef = CVOpenGLESTexture*;

// A cache for textures of `context`'s share group. kCVReturnInvalidArgument
// without a context or an out pointer.
CVReturn CVOpenGLESTextureCacheCreate(const CFDictionary* cache_attributes,
                                      std::shared_ptr<EAGLContext> context,
                                      const CFDictionary* texture_attributes,
                                      CVOpenGLESTextureCacheRef* cache_out);

// A texture of `target` (GL_TEXTURE_2D) holding plane `plane_index` of
// `source_image` (0 for a packed buffer), `width` x `height` texels of
// `format`/`type` (GL_UNSIGNED_BYTE with GL_LUMINANCE, GL_ALPHA, GL_RED_EXT,
// GL_LUMINANCE_ALPHA, GL_RG_EXT, GL_RGB, GL_RGBA or GL_BGRA_EXT). The
// texture retains the pixel buffer. Refused with kCVReturnInvalidArgument
// when the size does not fit in the plane, kCVReturnInvalidPixelFormat for
// another format or type, kCVReturnError without a current GL context.
// Tests can make the next call fail with InjectPlatformFailure
// ("CVOpenGLESTextureCacheCreateTextureFromImage", status).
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
    CVOpenGLESTextureRef* texture_out);

uint32_t CVOpenGLESTextureGetTarget(CVOpenGLESTextureRef texture);
uint32_t CVOpenGLESTextureGetName(CVOpenGLESTextureRef texture);

// Uploads again the live textures whose pixel buffer was written since
// their last upload (with a context of the cache's share group current),
// and lets textures released since the last flush give their pixel buffers
// back; their GL names are kept for later textures.
void CVOpenGLESTextureCacheFlush(CVOpenGLESTextureCacheRef cache,
                                 CVOptionFlags options);

// Stand-in only: copies what was drawn into `texture` (GL_RGBA,
// GL_BGRA_EXT, GL_RED_EXT or GL_RG_EXT) into its pixel-buffer plane, row for
// row as GL numbers them (row 0 of the texture is the first row in memory, as
// with the platform's shared memory). Needs a current context of the cache's
// share group.
CVReturn CVOpenGLESTextureWriteBack(CVOpenGLESTextureRef texture);

}  // namespace platform

#endif  // PLATFORM_GL_TEXTURE_CACHE_H_
