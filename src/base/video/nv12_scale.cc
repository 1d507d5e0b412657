/*
 * Scales NV12 images through planar chroma: the interleaved UV plane is split into scratch memory,
 * because I420Scale works on separate U and V planes. ScaleNv12 merges the scaled planes back into
 * UV and takes its scratch from the caller, who sizes it with ScaleNv12TempSize.
 * Nv12ToI420Converter leaves the result planar and keeps its own scratch from call to call. When
 * the sizes are equal, both go without scratch and without scaling.
 */
#include "base/video/nv12_scale.h"

#include <new>

#include "base/rtc_base/checks.h"
#include "libyuv/convert.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale.h"

namespace webrtc {

// Bytes of scratch for ScaleNv12: a U and a V plane at each of the two sizes. Chroma dimensions
// round up, so 5x3 has 3x2 chroma; scaling it to 2x2, with 1x1 chroma, needs 2 * (6 + 1) = 14
// bytes.
int ScaleNv12TempSize(int src_width,
                      int src_height,
                      int dst_width,
                      int dst_height) {
  const int src_chroma = ((src_width + 1) / 2) * ((src_height + 1) / 2);
  const int dst_chroma = ((dst_width + 1) / 2) * ((dst_height + 1) / 2);
  return 2 * (src_chroma + dst_chroma);
}

// `tmp_buffer` must hold at least ScaleNv12TempSize bytes for the same four dimensions; it may be
// null only when source and destination sizes match.
void ScaleNv12(uint8_t* tmp_buffer,
               const uint8_t* src_y,
               int src_stride_y,
               const uint8_t* src_uv,
               int src_stride_uv,
               int src_width,
               int src_height,
               uint8_t* dst_y,
               int dst_stride_y,
               uint8_t* dst_uv,
               int dst_stride_uv,
               int dst_width,
               int dst_height) {
  const int src_chroma_width = (src_width + 1) / 2;
  const int src_chroma_height = (src_height + 1) / 2;
  if (src_width == dst_width && src_height == dst_height) {
    libyuv::CopyPlane(src_y, src_stride_y, dst_y, dst_stride_y, src_width,
                      src_height);
    // The width is in bytes, and each chroma position has a U and a V byte: a width of 5 gives 3
    // positions and 6 bytes a row.
    libyuv::CopyPlane(src_uv, src_stride_uv, dst_uv, dst_stride_uv,
                      src_chroma_width * 2, src_chroma_height);
    return;
  }
  RTC_CHECK(tmp_buffer != nullptr);
  const int dst_chroma_width = (dst_width + 1) / 2;
  const int dst_chroma_height = (dst_height + 1) / 2;
  // [source U | source V | destination U | destination V]
  uint8_t* const src_u = tmp_buffer;
  // The scratch planes are packed with a stride equal to their width, so each one starts width *
  // height bytes after the last. This layout has to stay in step with ScaleNv12TempSize.
  uint8_t* const src_v = src_u + src_chroma_width * src_chroma_height;
  uint8_t* const dst_u = src_v + src_chroma_width * src_chroma_height;
  uint8_t* const dst_v = dst_u + dst_chroma_width * dst_chroma_height;

  libyuv::SplitUVPlane(src_uv, src_stride_uv, src_u, src_chroma_width, src_v,
                       src_chroma_width, src_chroma_width, src_chroma_height);
  libyuv::I420Scale(
      src_y, src_stride_y, src_u, src_chroma_width, src_v, src_chroma_width,
      src_width, src_height, dst_y, dst_stride_y, dst_u, dst_chroma_width,
      dst_v, dst_chroma_width, dst_width, dst_height, libyuv::kFilterBox);
  libyuv::MergeUVPlane(dst_u, dst_chroma_width, dst_v, dst_chroma_width, dst_uv,
                       dst_stride_uv, dst_chroma_width, dst_chroma_height);
}

Nv12ToI420Converter::Nv12ToI420Converter() = default;
Nv12ToI420Converter::~Nv12ToI420Converter() = default;

// Returns false on non-positive source sizes when scaling, on failed allocation or on a libyuv
// error. Scaling calls write to the shared `tmp_buffer_`, so one converter must not serve two
// threads at once.
bool Nv12ToI420Converter::Convert(const uint8_t* src_y,
                                  int src_stride_y,
                                  const uint8_t* src_uv,
                                  int src_stride_uv,
                                  int src_width,
                                  int src_height,
                                  uint8_t* dst_y,
                                  int dst_stride_y,
                                  uint8_t* dst_u,
                                  int dst_stride_u,
                                  uint8_t* dst_v,
                                  int dst_stride_v,
                                  int dst_width,
                                  int dst_height) {
  if (src_width == dst_width && src_height == dst_height) {
    return libyuv::NV12ToI420(src_y, src_stride_y, src_uv, src_stride_uv, dst_y,
                              dst_stride_y, dst_u, dst_stride_u, dst_v,
                              dst_stride_v, dst_width, dst_height) == 0;
  }
  if (src_width <= 0 || src_height <= 0)
    return false;
  const int src_chroma_width = (src_width + 1) / 2;
  const int src_chroma_height = (src_height + 1) / 2;
  const int needed = 2 * src_chroma_width * src_chroma_height;
  // The scratch only grows: a 640x480 source needs 2 * 320 * 240 = 153600 bytes, and a later
  // 320x240 source reuses them.
  if (capacity_ < needed) {
    // The old block is freed before the new one is requested, so both never exist together.
    // Zeroing `capacity_` keeps it true to the null pointer if the allocation fails, and the next
    // call then tries again.
    tmp_buffer_.reset();
    capacity_ = 0;
    tmp_buffer_.reset(new (std::nothrow) uint8_t[needed]);
    if (!tmp_buffer_)
      return false;
    capacity_ = needed;
  }
  uint8_t* const src_u = tmp_buffer_.get();
  // Only the source planes need scratch, since the scaled U and V go straight to the caller's
  // planes.
  uint8_t* const src_v = src_u + src_chroma_width * src_chroma_height;
  libyuv::SplitUVPlane(src_uv, src_stride_uv, src_u, src_chroma_width, src_v,
                       src_chroma_width, src_chroma_width, src_chroma_height);
  return libyuv::I420Scale(src_y, src_stride_y, src_u, src_chroma_width, src_v,
                           src_chroma_width, src_width, src_height, dst_y,
                           dst_stride_y, dst_u, dst_stride_u, dst_v,
                           dst_stride_v, dst_width, dst_height,
                           libyuv::kFilterBox) == 0;
}

}  // namespace webrtc
