// NV12 scaling and NV12 to I420 conversion (with scaling), the picture work
// of the hardware encoder's input and of the camera path. NV12 is a full Y
// plane and a half-size plane of interleaved U and V; chroma sizes are
// rounded up.
#ifndef BASE_VIDEO_NV12_SCALE_H_
#define BASE_VIDEO_NV12_SCALE_H_

#include <cstdint>
#include <memory>

namespace webrtc {

// Bytes of the temporary buffer ScaleNv12 needs between two sizes:
// 2 × (source chroma area + destination chroma area).
int ScaleNv12TempSize(int src_width,
                      int src_height,
                      int dst_width,
                      int dst_height);

// Scales an NV12 picture with the box filter. With equal sizes the planes
// are copied and `tmp_buffer` is not touched (it may be null); otherwise it
// must hold ScaleNv12TempSize bytes.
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
               int dst_height);

// NV12 to I420, scaling with the box filter when the sizes differ. Keeps a
// temporary buffer that only grows, so one converter per caller avoids an
// allocation per frame. Belongs to one caller at a time.
class Nv12ToI420Converter {
 public:
  Nv12ToI420Converter();
  ~Nv12ToI420Converter();
  Nv12ToI420Converter(const Nv12ToI420Converter&) = delete;
  Nv12ToI420Converter& operator=(const Nv12ToI420Converter&) = delete;

  // False, with nothing written, when the temporary buffer cannot be had
  // or the sizes are refused.
  bool Convert(const uint8_t* src_y,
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
               int dst_height);

  int capacity() const { return capacity_; }

 private:
  std::unique_ptr<uint8_t[]> tmp_buffer_;
  int capacity_ = 0;
};

}  // namespace webrtc

#endif  // BASE_VIDEO_NV12_SCALE_H_
