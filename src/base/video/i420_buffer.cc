/*
 * Allocates a Y, U and V picture as one aligned block and hands it out reference counted.
 * BlockSize both checks the layout and counts its bytes, and Create returns null when it gives 0
 * or the allocation fails. Otherwise the new object owns the block until its destructor frees it.
 * Plane addresses are derived from the strides and height on each call, so they have to follow the
 * same layout as BlockSize.
 */
#include "base/video/i420_buffer.h"

#include "base/rtc_base/aligned_malloc.h"
#include "base/rtc_base/ref_counted_object.h"

namespace webrtc {
namespace {

// SIMD kernels read aligned blocks of this size.
constexpr size_t kBufferAlignment = 64;

// Bytes of the block; 0 when the sizes cannot describe a picture.
size_t BlockSize(int width,
                 int height,
                 int stride_y,
                 int stride_u,
                 int stride_v) {
  if (width <= 0 || height <= 0)
    return 0;
  const int chroma_width = (width + 1) / 2;
  if (stride_y < width || stride_u < chroma_width || stride_v < chroma_width)
    return 0;
  // Widened before adding one, as the largest int height plus one would overflow.
  const uint64_t chroma_height =
      (uint64_t{static_cast<uint32_t>(height)} + 1) / 2;
  // For 5x3 with strides 5, 3 and 3 this is 5 * 3 + (3 + 3) * 2 = 27.
  return static_cast<size_t>(uint64_t{static_cast<uint32_t>(stride_y)} *
                                 static_cast<uint32_t>(height) +
                             (uint64_t{static_cast<uint32_t>(stride_u)} +
                              static_cast<uint32_t>(stride_v)) *
                                 chroma_height);
}

}  // namespace

rtc::scoped_refptr<I420Buffer> I420Buffer::Create(int width, int height) {
  return Create(width, height, width, (width + 1) / 2, (width + 1) / 2);
}

rtc::scoped_refptr<I420Buffer> I420Buffer::Create(int width,
                                                  int height,
                                                  int stride_y,
                                                  int stride_u,
                                                  int stride_v) {
  const size_t size = BlockSize(width, height, stride_y, stride_u, stride_v);
  if (size == 0)
    return nullptr;
  uint8_t* data = static_cast<uint8_t*>(AlignedMalloc(size, kBufferAlignment));
  if (!data)
    return nullptr;
  return rtc::scoped_refptr<I420Buffer>(new rtc::RefCountedObject<I420Buffer>(
      width, height, stride_y, stride_u, stride_v, data));
}

I420Buffer::I420Buffer(int width,
                       int height,
                       int stride_y,
                       int stride_u,
                       int stride_v,
                       uint8_t* data)
    : width_(width),
      height_(height),
      stride_y_(stride_y),
      stride_u_(stride_u),
      stride_v_(stride_v),
      data_(data) {}

I420Buffer::~I420Buffer() {
  AlignedFree(data_);
}

rtc::scoped_refptr<I420BufferInterface> I420Buffer::toI420() {
  // The same object with one more reference; no pixels are copied.
  return rtc::scoped_refptr<I420BufferInterface>(this);
}

const uint8_t* I420Buffer::dataU() const {
  // The cast makes the product size_t, so a large picture does not overflow int.
  return data_ + static_cast<size_t>(stride_y_) * height_;
}

const uint8_t* I420Buffer::dataV() const {
  // The chroma rows round up as in BlockSize: for 5x3, U starts at 15 and V at 15 + 3 * 2 = 21.
  return dataU() + static_cast<size_t>(stride_u_) * ((height_ + 1) / 2);
}

size_t I420Buffer::blockSize() const {
  return BlockSize(width_, height_, stride_y_, stride_u_, stride_v_);
}

}  // namespace webrtc
