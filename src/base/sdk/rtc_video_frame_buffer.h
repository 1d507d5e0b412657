// Object-style wrappers of the frame buffers for the application-facing
// layer: an I420 buffer (read-only and mutable) and a platform pixel buffer
// with a crop rectangle and a target size. Created by static factories; the
// results are shared.
#ifndef BASE_SDK_RTC_VIDEO_FRAME_BUFFER_H_
#define BASE_SDK_RTC_VIDEO_FRAME_BUFFER_H_

#include <cstdint>
#include <memory>

#include "base/rtc_base/scoped_refptr.h"
#include "base/video/video_frame_buffer.h"
#include "platform/media/pixel_buffer.h"

class RTCI420Buffer;

class RTCVideoFrameBuffer {
 public:
  virtual ~RTCVideoFrameBuffer() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Null when the picture cannot be converted.
  virtual std::shared_ptr<RTCI420Buffer> toI420() = 0;
};

class RTCI420Buffer : public RTCVideoFrameBuffer,
                      public std::enable_shared_from_this<RTCI420Buffer> {
 public:
  // Null when the buffer cannot be made (see webrtc::I420Buffer::Create).
  static std::shared_ptr<RTCI420Buffer> initWithWidth(int width, int height);
  static std::shared_ptr<RTCI420Buffer> initWithWidth(int width,
                                                      int height,
                                                      int stride_y,
                                                      int stride_u,
                                                      int stride_v);
  // Holds `buffer` (one more reference); null for a null buffer.
  static std::shared_ptr<RTCI420Buffer> initWithFrameBuffer(
      rtc::scoped_refptr<webrtc::I420BufferInterface> buffer);

  int width() const override;
  int height() const override;
  int strideY() const;
  int strideU() const;
  int strideV() const;
  int chromaWidth() const;
  int chromaHeight() const;
  const uint8_t* dataY() const;
  const uint8_t* dataU() const;
  const uint8_t* dataV() const;
  // Itself.
  std::shared_ptr<RTCI420Buffer> toI420() override;

  const rtc::scoped_refptr<webrtc::I420BufferInterface>& nativeI420Buffer()
      const {
    return i420_buffer_;
  }

 protected:
  explicit RTCI420Buffer(
      rtc::scoped_refptr<webrtc::I420BufferInterface> buffer);

  rtc::scoped_refptr<webrtc::I420BufferInterface> i420_buffer_;
};

class RTCMutableI420Buffer : public RTCI420Buffer {
 public:
  static std::shared_ptr<RTCMutableI420Buffer> initWithWidth(int width,
                                                             int height);
  static std::shared_ptr<RTCMutableI420Buffer> initWithWidth(int width,
                                                             int height,
                                                             int stride_y,
                                                             int stride_u,
                                                             int stride_v);
  static std::shared_ptr<RTCMutableI420Buffer> initWithFrameBuffer(
      rtc::scoped_refptr<webrtc::I420BufferInterface> buffer);

  uint8_t* mutableDataY();
  uint8_t* mutableDataU();
  uint8_t* mutableDataV();

 private:
  using RTCI420Buffer::RTCI420Buffer;
};

// A platform NV12 pixel buffer ('420v' or '420f') seen through a crop
// rectangle and scaled to an adapted size. Holds one reference to the pixel
// buffer.
class ZephRTCCVPixelBuffer : public RTCVideoFrameBuffer {
 public:
  // The whole picture, unscaled. Null for a null pixel buffer.
  static std::shared_ptr<ZephRTCCVPixelBuffer> initWithPixelBuffer(
      platform::CVPixelBufferRef pixel_buffer);
  // The crop origin is rounded down to even, as chroma is subsampled.
  static std::shared_ptr<ZephRTCCVPixelBuffer> initWithPixelBuffer(
      platform::CVPixelBufferRef pixel_buffer,
      int adapted_width,
      int adapted_height,
      int crop_width,
      int crop_height,
      int crop_x,
      int crop_y);
  ~ZephRTCCVPixelBuffer() override;
  ZephRTCCVPixelBuffer(const ZephRTCCVPixelBuffer&) = delete;
  ZephRTCCVPixelBuffer& operator=(const ZephRTCCVPixelBuffer&) = delete;

  int width() const override { return width_; }
  int height() const override { return height_; }
  platform::CVPixelBufferRef pixelBuffer() const { return pixel_buffer_; }
  int cropX() const { return crop_x_; }
  int cropY() const { return crop_y_; }
  int cropWidth() const { return crop_width_; }
  int cropHeight() const { return crop_height_; }

  bool requiresCropping() const;
  bool requiresScalingToWidth(int width, int height) const;
  // Temporary bytes cropAndScaleTo needs for an output of that size.
  int bufferSizeForCroppingAndScalingToWidth(int width, int height) const;

  // Crops and scales into `output` (an NV12 pixel buffer), using `tmp_buffer`
  // of bufferSizeForCroppingAndScalingToWidth bytes. False, with both
  // buffers unlocked again, when a buffer cannot be locked, either is not
  // NV12, or the crop lies outside the picture.
  bool cropAndScaleTo(platform::CVPixelBufferRef output, uint8_t* tmp_buffer);

  // A new mutable I420 buffer of the adapted size; null under the same
  // conditions as cropAndScaleTo.
  std::shared_ptr<RTCI420Buffer> toI420() override;

 private:
  ZephRTCCVPixelBuffer(platform::CVPixelBufferRef pixel_buffer,
                       int adapted_width,
                       int adapted_height,
                       int crop_width,
                       int crop_height,
                       int crop_x,
                       int crop_y);
  // The crop lies inside an NV12 picture.
  bool CanRead() const;

  int width_;
  int height_;
  int buffer_width_;
  int buffer_height_;
  int crop_width_;
  int crop_height_;
  int crop_x_;
  int crop_y_;
  platform::CVPixelBufferRef pixel_buffer_;
};

#endif  // BASE_SDK_RTC_VIDEO_FRAME_BUFFER_H_
