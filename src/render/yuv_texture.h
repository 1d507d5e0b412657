// Video frames as GL textures: one texture per plane, bound to the sampler
// names of the colour programs, with a texture matrix that undoes the
// frame's rotation and the aspect-fill ("cut") transform of video views.
// YUVTexture uploads frames held in memory; YUVTextureIOS wraps pixel
// buffers through the texture cache. Render thread only.
#ifndef RENDER_YUV_TEXTURE_H_
#define RENDER_YUV_TEXTURE_H_

#include <cstdint>
#include <string>

#include "render/mat4.h"

namespace duv {
class VideoFrame;
}

namespace avcore {

class GridMesh;
class ShaderProgram;

// Scale handed out with a cut transform.
struct TextureScale {
  float x = 1.0f;
  float y = 1.0f;
  int32_t flag = 0;
};

// Plane layout of an image format for textures of set `set_index` (sampler
// suffix "", "1", "2", "3").
struct YuvPlaneLayout {
  int32_t count = 0;
  int32_t widths[3] = {0, 0, 0};
  int32_t heights[3] = {0, 0, 0};
  uint32_t internal_formats[3] = {0, 0, 0};
  uint32_t pixel_formats[3] = {0, 0, 0};
  std::string samplers[3];
};

// Fills `layout` for `format` with plane 0 of w0 x h0; false (layout
// untouched) for a format without a texture layout. `bgra_pixel_format`
// uploads format 3 as GL_BGRA_EXT (pixel buffers).
bool DerivePlaneLayout(int32_t format,
                       int32_t w0,
                       int32_t h0,
                       int32_t set_index,
                       bool bgra_pixel_format,
                       YuvPlaneLayout* layout);

// The texture matrix that undoes `rotation` degrees (identity for 0).
Mat4 RotationTextureMatrix(int32_t rotation);

// Aspect fill of a source of aspect `source_aspect` under `texture_matrix`
// into `target_aspect`, cropped at `offset` (0.5 centres). With `flip` the
// texture is also turned upside down about its centre.
void AspectFillMatrix(const Mat4& texture_matrix,
                      float source_aspect,
                      float target_aspect,
                      float offset,
                      bool flip,
                      Mat4* out);

// Sets the u coordinate of the right-hand vertices of a single-cell mesh,
// hiding texels past the visible width.
void SetMeshRightU(GridMesh* mesh, float u);

class YUVTexture {
 public:
  explicit YUVTexture(int32_t set_index);
  ~YUVTexture();
  YUVTexture(const YUVTexture&) = delete;
  YUVTexture& operator=(const YUVTexture&) = delete;

  // Uploads the frame's planes (re-creating the textures when the size or
  // the format changed). 1, or -1 when the frame's memory does not hold
  // the planes its layout needs (nothing is read then).
  int Update(const duv::VideoFrame& frame, GridMesh* mesh);
  void SetFormat(int32_t format, int32_t w0, int32_t h0);
  // Binds plane i on unit first + i (a GL_TEXTURE0-based enum) and points
  // its sampler there. -1 without textures, else first + plane count.
  int32_t Bind(ShaderProgram* program, uint32_t first);
  int32_t GetFormat() const { return format_; }
  // Aspect fill into `target_aspect`; false (nothing changed) before the
  // plane size is known.
  bool CutMode(Mat4* out,
               TextureScale* scale,
               float target_aspect,
               float offset);

  const YuvPlaneLayout& layout() const { return layout_; }
  const Mat4& texture_matrix() const { return matrix_; }
  uint32_t texture(int i) const { return textures_[i]; }

 private:
  void DeleteTextures();

  int32_t set_index_;
  uint32_t textures_[3] = {0, 0, 0};
  YuvPlaneLayout layout_;
  int32_t format_ = -1;
  Mat4 matrix_;
  int32_t rotation_ = -1;
  int32_t width_ = -1;
  int32_t height_ = -1;
};

}  // namespace avcore

#endif  // RENDER_YUV_TEXTURE_H_
