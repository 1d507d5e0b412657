// A planar 4:2:0 picture in one 64-byte-aligned block: Y, then U, then V,
// with no gaps. Always created reference counted.
#ifndef BASE_VIDEO_I420_BUFFER_H_
#define BASE_VIDEO_I420_BUFFER_H_

#include <cstdint>

#include "base/rtc_base/scoped_refptr.h"
#include "base/video/video_frame_buffer.h"

namespace webrtc {

class I420Buffer : public I420BufferInterface {
 public:
  // Strides width, (width + 1) / 2, (width + 1) / 2. Null when a size is not
  // positive, a stride is shorter than its row, or there is no memory. The
  // pixels are not initialised.
  static rtc::scoped_refptr<I420Buffer> Create(int width, int height);
  static rtc::scoped_refptr<I420Buffer> Create(int width,
                                               int height,
                                               int stride_y,
                                               int stride_u,
                                               int stride_v);

  int width() const override { return width_; }
  int height() const override { return height_; }
  rtc::scoped_refptr<I420BufferInterface> toI420() override;

  const uint8_t* dataY() const override { return data_; }
  const uint8_t* dataU() const override;
  const uint8_t* dataV() const override;
  int strideY() const override { return stride_y_; }
  int strideU() const override { return stride_u_; }
  int strideV() const override { return stride_v_; }

  uint8_t* mutableDataY() { return data_; }
  uint8_t* mutableDataU() { return const_cast<uint8_t*>(dataU()); }
  uint8_t* mutableDataV() { return const_cast<uint8_t*>(dataV()); }

  // Bytes of the block.
  size_t blockSize() const;

 protected:
  I420Buffer(int width,
             int height,
             int stride_y,
             int stride_u,
             int stride_v,
             uint8_t* data);
  ~I420Buffer() override;

 private:
  const int width_;
  const int height_;
  const int stride_y_;
  const int stride_u_;
  const int stride_v_;
  uint8_t* const data_;  // from AlignedMalloc
};

}  // namespace webrtc

#endif  // BASE_VIDEO_I420_BUFFER_H_
