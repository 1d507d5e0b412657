// Colour conversion between YUV 4:2:0 pictures and RGB textures.
//
// YUV2RGBComponent draws the planes of a two-plane pixel buffer, or of a
// raw I420, NV12 or NV21 buffer, as RGB through a conversion shader:
//
//   auto yuv = CreateRef<YUV2RGBComponent>(engine);
//   yuv->SetPixelBuffer(camera_frame);   // NV12 '420v' / '420f'
//   node->AddComponent(yuv);
//
// RGB2YUVComponent draws its RGB input twice, into the luma and into the
// chroma plane of a two-plane output pixel buffer.
//
// Both pass the colour matrix as the mat3 "u_colorConversionMatrix" and the
// video-range luma offset as "u_lumaOffset", and send them again only when
// the kind of matrix changes. GL thread only.
#ifndef MARLO_COMPONENT_YUV_RGB_COMPONENT_H_
#define MARLO_COMPONENT_YUV_RGB_COMPONENT_H_

#include <stdint.h>

#include "marlo/component/sprite_component.h"

namespace platform {
class CVPixelBuffer;
}  // namespace platform

namespace marlo {

struct PlanarImage;

enum ColorMatrixType : int32_t {
  kColorMatrixNone = 0,
  kColorMatrixBT601Video = 1,
  kColorMatrixBT601Full = 2,
  kColorMatrixBT709Video = 3,
};

// 2 for a full-range buffer ('420f'), else 1; 3 when the buffer carries a
// YCbCr-matrix attachment other than BT.601.
int32_t ColorMatrixTypeOf(platform::CVPixelBuffer* buffer);
// Nine floats, column by column (the first three multiply Y, resp. R); null
// for an unknown type.
const float* YuvToRgbMatrix(int32_t type);
const float* RgbToYuvMatrix(int32_t type);

class YUV2RGBComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(YUV2RGBComponent, SpriteComponent)

 public:
  // Binds the luma and chroma planes of a two-plane buffer (format 30), or
  // the three planes of an I420 one ('y420', 'f420'). Another format, or a
  // buffer whose planes cannot be textures, is refused with a log line and
  // the previous picture stays.
  void SetPixelBuffer(platform::CVPixelBuffer* buffer);
  // Uploads a raw 4:2:0 buffer (28 I420, 29 NV21, 30 NV12) with the
  // rotation (degrees) and flip (1 X, 2 Y, 3 both) it is drawn with. False,
  // changing nothing, for an invalid record or another format.
  bool SetYuvBuffer(const PlanarImage& image, uint16_t rotation, uint8_t flip);
  void Draw(const Mat4& mvp) override;

  int32_t GetMatrixType() const { return matrix_type_; }
  int32_t GetPlaneCount() const { return plane_count_; }
  uint8_t GetInputFormat() const { return input_format_; }

 private:
  void SetMatrixType(int32_t type);
  void SetThreePlanePixelBuffer(platform::CVPixelBuffer* buffer);
  // Replaces the pixels of the raw texture bound at `index` when it has the
  // same format and size, else binds a new one; null when it cannot be made.
  bool UploadPlane(uint8_t index,
                   PixelFormat format,
                   int32_t width,
                   int32_t height,
                   const uint8_t* pixels);
  void BindPlane(uint8_t index, const SharedRef<RHITexture2D>& texture);

  // The raw plane textures this component made (pixel-buffer textures are
  // never written from here).
  SharedRef<RHITexture2D> raw_planes_[3];
  int32_t matrix_type_ = kColorMatrixNone;
  int32_t plane_count_ = 0;
  // The "u_is_nv21" value the current two-plane shader has; -1 none yet.
  int32_t sent_nv21_ = -1;
  uint8_t input_format_ = 0;
  uint16_t rotation_ = 0;
  uint8_t flip_ = 0;
};

class RGB2YUVComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(RGB2YUVComponent, SpriteComponent)

 public:
  // Renders into the two planes of `buffer` from now on; a buffer whose
  // planes cannot be targets is refused with a log line.
  void SetOutputPixelBuffer(platform::CVPixelBuffer* buffer);
  void Draw(const Mat4& mvp) override;
  void SetRenderFlags(uint8_t flags) override;

  void SetConvert(bool on) { convert_ = on; }
  void SetDrawInput(bool on) { draw_input_ = on; }
  int32_t GetMatrixType() const { return matrix_type_; }

 protected:
  bool Init() override;

 private:
  bool convert_ = true;
  bool draw_input_ = false;
  SharedRef<SpriteComponent> luma_sprite_;
  SharedRef<SpriteComponent> chroma_sprite_;
  SharedRef<RHIRenderTarget> luma_target_;
  SharedRef<RHIRenderTarget> chroma_target_;
  int32_t matrix_type_ = kColorMatrixNone;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_YUV_RGB_COMPONENT_H_
