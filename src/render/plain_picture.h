// The camera picture without composition: when nothing is drawn over or
// into it, cropping to the output's shape, turning, mirroring and scaling a
// memory frame on the CPU gives the same picture the GL path composes, at a
// fraction of the cost of a software GL driver.
#ifndef RENDER_PLAIN_PICTURE_H_
#define RENDER_PLAIN_PICTURE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/rtc_base/uninitialised_allocator.h"
#include "core/duv_video_frame.h"
#include "core/image_format.h"
#include "render/plane_sampler.h"
#include "render/yuv_rows.h"

namespace avcore {

class PlainPicture {
 public:
  // With the loops of `simd` where the processor has them (each gives the
  // same picture).
  explicit PlainPicture(PlaneSampler::Simd simd = PlaneSampler::MaxSimd());

  // Where the picture is cut from a frame.
  struct Crop {
    // The region turned upright, in the frame as stored.
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    // Its size once upright.
    int32_t upright_width = 0;
    int32_t upright_height = 0;
    // The picture in the upright region, in pixels (edges may fall between
    // pixels).
    double left = 0;
    double top = 0;
    double picture_width = 0;
    double picture_height = 0;
  };
  // Whether Convert takes the frame: I420 or NV12 in memory, even sizes and
  // a right-angle rotation. `crop` (may be null) receives the crop to the
  // output's aspect.
  static bool Accepts(const duv::VideoFrame& frame,
                      int32_t width,
                      int32_t height,
                      Crop* crop = nullptr);

  // The frame cropped about its centre to the output's aspect (after its
  // rotation is applied), turned upright, mirrored left to right when asked
  // and scaled to `width` x `height`: the GL path's picture, as I420 with
  // its strides, or for kImageFormatBGRA as its upright BGRA pixel buffer.
  // Null when the frame is not accepted or memory runs out.
  std::unique_ptr<duv::VideoFrame> Convert(const duv::VideoFrame& frame,
                                           int32_t width,
                                           int32_t height,
                                           bool mirrored,
                                           int32_t format = kImageFormatI420);

  // A drawer for a display layer: the last converted picture (the RGB the
  // output was made from, as the GL path's preview shows its composed
  // picture) as RGBA rows bottom-up of `width` x `height`, mirrored when
  // asked. Meant to run only when somebody reads the preview; it holds the
  // picture, not this object. Draws nothing after a failed Convert.
  std::function<void(uint8_t* rgba_bottom_up)>
  PreviewDrawer(int32_t width, int32_t height, bool mirrored) const;

 private:
  // Bytes left as they come from the allocator: every RGB picture is
  // written whole before it is read, so zero-filling a fresh buffer of a
  // few megabytes was a wasted pass over it.
  using Rgb = webrtc::UninitialisedBytes;

  std::shared_ptr<Rgb> TakeRgb(size_t size);
  // The upright planes sampled to `width` x `height` RGB a row at a time,
  // each row converted while its samples are in the cache and, with `out`,
  // each pair of rows read back to its I420 at once.
  bool ToRgbByRows(const uint8_t* y_plane,
                   int32_t stride_y,
                   const uint8_t* u_plane,
                   int32_t stride_u,
                   const uint8_t* v_plane,
                   int32_t stride_v,
                   int32_t plane_width,
                   int32_t plane_height,
                   const Crop& crop,
                   const YuvMatrix& matrix,
                   bool mirrored,
                   uint8_t* rgb,
                   int32_t width,
                   int32_t height,
                   duv::VideoFrame* out);

  // Reused between frames: the cropped and turned picture and one row of
  // RGB before it is mirrored.
  std::vector<uint8_t> turned_;
  std::vector<uint8_t> unmirrored_;
  // An NV12 frame's chroma blended down a row, and the row's U and V.
  std::vector<uint16_t> chroma_scratch_;
  std::vector<uint8_t> chroma_rows_;
  // One sampler for each plane: the rows are taken in step.
  PlaneSampler luma_sampler_;
  PlaneSampler u_sampler_;
  PlaneSampler v_sampler_;
  // RGB pictures, shared with the drawers; the last converted one.
  std::vector<std::shared_ptr<Rgb>> rgb_pool_;
  std::shared_ptr<Rgb> last_rgb_;
  int32_t rgb_width_ = 0;
  int32_t rgb_height_ = 0;
};

}  // namespace avcore

#endif  // RENDER_PLAIN_PICTURE_H_
