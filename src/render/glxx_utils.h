// Free GL helpers of the render engine: texture, framebuffer and vertex
// buffer creation, error checks and the renderer check. All of them run on
// the thread that has the engine's GL context current.
#ifndef RENDER_GLXX_UTILS_H_
#define RENDER_GLXX_UTILS_H_

#include <cstdint>

namespace avcore {
namespace GlUtil {

// Flags of CreateTexture.
inline constexpr uint32_t kTextureMipmap = 0x01;
inline constexpr uint32_t kTextureRepeatS = 0x02;
inline constexpr uint32_t kTextureRepeatT = 0x04;
inline constexpr uint32_t kTextureNearest = 0x20;

// The renderer whose GPU gets the lighter preview-beauty shader.
inline constexpr char kLowEndRenderer[] = "Adreno (TM) 200";

// Reads the GL error once and logs it with `label` (debug level).
void CheckGlError(const char* label);

// A new 2D texture of `format` (also its internal format) and
// GL_UNSIGNED_BYTE texels, `pixels` may be null. Keeps the caller's texture
// binding. Returns 0.
int CreateTexture(uint32_t* name,
                  const void* pixels,
                  uint32_t format,
                  int32_t width,
                  int32_t height,
                  uint32_t flags);

// Re-specifies the texture with `row_count` rows of `pixels` starting at
// `first_row`. -1 (and no GL call) when `pixels` is null, else 0.
int UpdateTexture(const uint32_t* name,
                  const void* pixels,
                  int32_t width,
                  uint32_t format,
                  int32_t first_row,
                  int32_t row_count);

// Replaces the pixels of a texture already `width` x `height` in `format`,
// keeping its storage (no re-allocation per frame). -1 (and no GL call)
// when `pixels` is null, else 0.
int ReplaceTexture(uint32_t name,
                   const void* pixels,
                   int32_t width,
                   int32_t height,
                   uint32_t format);

void DeleteTextures(const uint32_t* names, int32_t count);

// An RGBA texture of the size with a framebuffer over it. Keeps the
// caller's framebuffer binding. -1 when the framebuffer is not complete
// (both objects are made anyway).
int CreateFrameBuffer(uint32_t* framebuffer,
                      uint32_t* texture,
                      int32_t width,
                      int32_t height,
                      uint32_t flags);

// Reads the renderer string and raises the low-end renderer flag for
// kLowEndRenderer. `api_level` is not used.
void CheckRenderer(int32_t api_level);
// The process-wide low-end renderer flag; never cleared once raised.
bool IsLowEndRenderer();

// A static array buffer of `count` floats. Returns 0.
int CreateVertexBuffer(uint32_t* name, const float* floats, int32_t count);
void DeleteVertexBuffers(int32_t count, const uint32_t* names);

// Tests only: CheckRenderer reads `renderer` instead of the GL string (null
// goes back to GL), and the flag can be lowered again.
void SetRendererStringForTesting(const char* renderer);
void ResetLowEndRendererForTesting();

}  // namespace GlUtil
}  // namespace avcore

#endif  // RENDER_GLXX_UTILS_H_
