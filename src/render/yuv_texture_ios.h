// Pixel-buffer frames as GL textures through the texture cache, one texture
// per plane per frame, without an upload of our own. Render thread only,
// with the context the cache was made on current.
#ifndef RENDER_YUV_TEXTURE_IOS_H_
#define RENDER_YUV_TEXTURE_IOS_H_

#include <cstdint>

#include "platform/gl/texture_cache.h"
#include "render/mat4.h"
#include "render/yuv_texture.h"

namespace avcore {

class YUVTextureIOS {
 public:
  explicit YUVTextureIOS(int32_t set_index);
  ~YUVTextureIOS();
  YUVTextureIOS(const YUVTextureIOS&) = delete;
  YUVTextureIOS& operator=(const YUVTextureIOS&) = delete;

  // 0, or -1 for a frame without a pixel buffer or of another pixel format
  // than '420f', '420v' and 'BGRA'.
  int Update(const duv::VideoFrame& frame, GridMesh* mesh);
  void SetFormat(int32_t format, int32_t w0, int32_t h0);
  int32_t Bind(ShaderProgram* program, uint32_t first);
  int32_t GetFormat() const { return format_; }
  // True when the last buffer was '420v' (Y 16..235), which needs its own
  // colour program: the NV12 one reads full range.
  bool video_range() const { return video_range_; }
  bool CutMode(Mat4* out,
               TextureScale* scale,
               float target_aspect,
               float offset);

  const YuvPlaneLayout& layout() const { return layout_; }
  const Mat4& texture_matrix() const { return matrix_; }

 private:
  void ReleaseTextures();

  int32_t set_index_;
  uint32_t textures_[3] = {0, 0, 0};
  YuvPlaneLayout layout_;
  int32_t format_ = -1;
  bool video_range_ = false;
  Mat4 matrix_;
  int32_t rotation_ = -1;
  int32_t width_ = -1;
  platform::CVOpenGLESTextureCacheRef cache_ = nullptr;
  platform::CVOpenGLESTextureRef planes_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace avcore

#endif  // RENDER_YUV_TEXTURE_IOS_H_
