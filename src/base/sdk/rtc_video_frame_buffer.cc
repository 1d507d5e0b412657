/*
 * Wraps two kinds of frame memory: planar I420 buffers, and NV12 pixel buffers with a crop
 * rectangle and a target size. The I420 classes forward to the buffer they hold. The pixel-buffer
 * class converts its crop to I420 in toI420 or writes it to another NV12 buffer in cropAndScaleTo.
 * Both first validate through CanRead, then lock the memory, work out plane addresses, convert and
 * unlock, in that order.
 */
#include "base/sdk/rtc_video_frame_buffer.h"

#include "base/rtc_base/logging.h"
#include "base/video/i420_buffer.h"
#include "base/video/nv12_scale.h"

using platform::CVPixelBufferRef;

RTCI420Buffer::RTCI420Buffer(
    rtc::scoped_refptr<webrtc::I420BufferInterface> buffer)
    : i420_buffer_(std::move(buffer)) {}

std::shared_ptr<RTCI420Buffer> RTCI420Buffer::initWithWidth(int width,
                                                            int height) {
  return initWithFrameBuffer(webrtc::I420Buffer::Create(width, height));
}

// Strides are the bytes from one row to the next and may exceed the plane's width when rows are
// padded.
std::shared_ptr<RTCI420Buffer> RTCI420Buffer::initWithWidth(int width,
                                                            int height,
                                                            int stride_y,
                                                            int stride_u,
                                                            int stride_v) {
  return initWithFrameBuffer(
      webrtc::I420Buffer::Create(width, height, stride_y, stride_u, stride_v));
}

std::shared_ptr<RTCI420Buffer> RTCI420Buffer::initWithFrameBuffer(
    rtc::scoped_refptr<webrtc::I420BufferInterface> buffer) {
  // The accessors use i420_buffer_ without a check, so an object around a null buffer must not
  // come into being.
  if (!buffer)
    return nullptr;
  return std::shared_ptr<RTCI420Buffer>(new RTCI420Buffer(std::move(buffer)));
}

int RTCI420Buffer::width() const {
  return i420_buffer_->width();
}
int RTCI420Buffer::height() const {
  return i420_buffer_->height();
}
int RTCI420Buffer::strideY() const {
  return i420_buffer_->strideY();
}
int RTCI420Buffer::strideU() const {
  return i420_buffer_->strideU();
}
int RTCI420Buffer::strideV() const {
  return i420_buffer_->strideV();
}
int RTCI420Buffer::chromaWidth() const {
  return i420_buffer_->chromaWidth();
}
int RTCI420Buffer::chromaHeight() const {
  return i420_buffer_->chromaHeight();
}
const uint8_t* RTCI420Buffer::dataY() const {
  return i420_buffer_->dataY();
}
const uint8_t* RTCI420Buffer::dataU() const {
  return i420_buffer_->dataU();
}
const uint8_t* RTCI420Buffer::dataV() const {
  return i420_buffer_->dataV();
}

std::shared_ptr<RTCI420Buffer> RTCI420Buffer::toI420() {
  // Already I420, so no pixels are copied: the caller becomes another owner of this same object.
  // This relies on the object being held by a shared_ptr, as the factory arranges.
  return shared_from_this();
}

std::shared_ptr<RTCMutableI420Buffer> RTCMutableI420Buffer::initWithWidth(
    int width,
    int height) {
  return initWithFrameBuffer(webrtc::I420Buffer::Create(width, height));
}

std::shared_ptr<RTCMutableI420Buffer> RTCMutableI420Buffer::initWithWidth(
    int width,
    int height,
    int stride_y,
    int stride_u,
    int stride_v) {
  return initWithFrameBuffer(
      webrtc::I420Buffer::Create(width, height, stride_y, stride_u, stride_v));
}

std::shared_ptr<RTCMutableI420Buffer> RTCMutableI420Buffer::initWithFrameBuffer(
    rtc::scoped_refptr<webrtc::I420BufferInterface> buffer) {
  if (!buffer)
    return nullptr;
  return std::shared_ptr<RTCMutableI420Buffer>(
      new RTCMutableI420Buffer(std::move(buffer)));
}

// The wrapped interface offers read-only pointers, hence the cast here and in the two methods
// below. Writes go straight into the wrapped buffer and are seen by everyone else who holds it.
uint8_t* RTCMutableI420Buffer::mutableDataY() {
  return const_cast<uint8_t*>(i420_buffer_->dataY());
}
uint8_t* RTCMutableI420Buffer::mutableDataU() {
  return const_cast<uint8_t*>(i420_buffer_->dataU());
}
uint8_t* RTCMutableI420Buffer::mutableDataV() {
  return const_cast<uint8_t*>(i420_buffer_->dataV());
}

namespace {

// Both formats have the same layout, a Y plane followed by a half-height plane of interleaved U
// and V. They differ only in the range of the sample values, which is not considered here.
bool IsNv12(CVPixelBufferRef buffer) {
  const platform::OSType format =
      platform::CVPixelBufferGetPixelFormatType(buffer);
  return format == platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
         format == platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
}

}  // namespace

std::shared_ptr<ZephRTCCVPixelBuffer> ZephRTCCVPixelBuffer::initWithPixelBuffer(
    CVPixelBufferRef pixel_buffer) {
  const int width =
      static_cast<int>(platform::CVPixelBufferGetWidth(pixel_buffer));
  const int height =
      static_cast<int>(platform::CVPixelBufferGetHeight(pixel_buffer));
  // The crop is the whole picture and the target is its own size, so nothing is cut or scaled.
  return initWithPixelBuffer(pixel_buffer, width, height, width, height, 0, 0);
}

std::shared_ptr<ZephRTCCVPixelBuffer> ZephRTCCVPixelBuffer::initWithPixelBuffer(
    CVPixelBufferRef pixel_buffer,
    int adapted_width,
    int adapted_height,
    int crop_width,
    int crop_height,
    int crop_x,
    int crop_y) {
  // Checked before construction, because the constructor queries and retains the buffer.
  if (!pixel_buffer)
    return nullptr;
  return std::shared_ptr<ZephRTCCVPixelBuffer>(
      new ZephRTCCVPixelBuffer(pixel_buffer, adapted_width, adapted_height,
                               crop_width, crop_height, crop_x, crop_y));
}

// Takes the crop as given; CanRead checks it before pixels are read. Rounding to even moves the
// rectangle without resizing it: a crop at x = 101, 200 wide, covers 100 to 299. The buffer is
// retained here and released in the destructor, so it outlives the caller's own reference.
ZephRTCCVPixelBuffer::ZephRTCCVPixelBuffer(CVPixelBufferRef pixel_buffer,
                                           int adapted_width,
                                           int adapted_height,
                                           int crop_width,
                                           int crop_height,
                                           int crop_x,
                                           int crop_y)
    : width_(adapted_width),
      height_(adapted_height),
      buffer_width_(
          static_cast<int>(platform::CVPixelBufferGetWidth(pixel_buffer))),
      buffer_height_(
          static_cast<int>(platform::CVPixelBufferGetHeight(pixel_buffer))),
      crop_width_(crop_width),
      crop_height_(crop_height),
      // Chroma is subsampled, so the crop starts on an even pixel.
      crop_x_(crop_x & ~1),
      crop_y_(crop_y & ~1),
      pixel_buffer_(platform::CVPixelBufferRetain(pixel_buffer)) {}

ZephRTCCVPixelBuffer::~ZephRTCCVPixelBuffer() {
  platform::CVPixelBufferRelease(pixel_buffer_);
}

bool ZephRTCCVPixelBuffer::requiresCropping() const {
  // Sizes are enough: a crop as large as the picture passes CanRead only when it starts at 0,0.
  return crop_width_ != buffer_width_ || crop_height_ != buffer_height_;
}

bool ZephRTCCVPixelBuffer::requiresScalingToWidth(int width, int height) const {
  // Scaling starts from the crop, not from the full picture: a 1280x720 crop of a 1920x1080 buffer
  // needs cropping but no scaling to reach 1280x720.
  return crop_width_ != width || crop_height_ != height;
}

int ZephRTCCVPixelBuffer::bufferSizeForCroppingAndScalingToWidth(
    int width,
    int height) const {
  // Sizes the scratch memory that cropAndScaleTo takes as `tmp_buffer`; ask with the dimensions of
  // the output buffer that will be passed there.
  return webrtc::ScaleNv12TempSize(crop_width_, crop_height_, width, height);
}

// Runs before the source is locked, so a refusal leaves nothing to undo. As an example of the
// bounds, a crop at x = 600, 64 wide, in a 640-pixel picture ends at 664 and is refused.
bool ZephRTCCVPixelBuffer::CanRead() const {
  if (!IsNv12(pixel_buffer_)) {
    RTC_LOG(LS_ERROR) << "Pixel buffer is not NV12.";
    return false;
  }
  // Reading outside the picture would run past the planes.
  if (crop_x_ < 0 || crop_y_ < 0 || crop_width_ <= 0 || crop_height_ <= 0 ||
      crop_x_ + crop_width_ > buffer_width_ ||
      crop_y_ + crop_height_ > buffer_height_) {
    RTC_LOG(LS_ERROR) << "Crop rectangle outside the picture.";
    return false;
  }
  return true;
}

// The output buffer's own size decides the scaling; width_ and height_ play no part here. False
// means that nothing was written to the output.
bool ZephRTCCVPixelBuffer::cropAndScaleTo(CVPixelBufferRef output,
                                          uint8_t* tmp_buffer) {
  if (!CanRead())
    return false;
  if (!IsNv12(output)) {
    RTC_LOG(LS_ERROR) << "Output pixel buffer is not NV12.";
    return false;
  }
  // Flags of 0 because the output will be written; the source is locked read-only further down.
  // Plane addresses are fetched only after the lock, as they are valid only while it is held.
  const platform::CVReturn lock_status =
      platform::CVPixelBufferLockBaseAddress(output, 0);
  if (lock_status != platform::kCVReturnSuccess) {
    RTC_LOG(LS_ERROR) << "Failed to lock base address: " << lock_status;
    return false;
  }
  const int dst_width =
      static_cast<int>(platform::CVPixelBufferGetWidth(output));
  const int dst_height =
      static_cast<int>(platform::CVPixelBufferGetHeight(output));
  uint8_t* dst_y = static_cast<uint8_t*>(
      platform::CVPixelBufferGetBaseAddressOfPlane(output, 0));
  const int dst_stride_y =
      static_cast<int>(platform::CVPixelBufferGetBytesPerRowOfPlane(output, 0));
  uint8_t* dst_uv = static_cast<uint8_t*>(
      platform::CVPixelBufferGetBaseAddressOfPlane(output, 1));
  const int dst_stride_uv =
      static_cast<int>(platform::CVPixelBufferGetBytesPerRowOfPlane(output, 1));

  // Reading a buffer that could not be locked is not safe on the platform.
  const platform::CVReturn source_status =
      platform::CVPixelBufferLockBaseAddress(
          pixel_buffer_, platform::kCVPixelBufferLock_ReadOnly);
  if (source_status != platform::kCVReturnSuccess) {
    RTC_LOG(LS_ERROR) << "Failed to lock base address: " << source_status;
    // The output is already locked at this point, so this exit has to release it.
    platform::CVPixelBufferUnlockBaseAddress(output, 0);
    return false;
  }
  const int src_stride_y = static_cast<int>(
      platform::CVPixelBufferGetBytesPerRowOfPlane(pixel_buffer_, 0));
  const int src_stride_uv = static_cast<int>(
      platform::CVPixelBufferGetBytesPerRowOfPlane(pixel_buffer_, 1));
  // First Y byte of the crop, at one byte per pixel. With a stride of 1920 and a crop at 100,50
  // the offset is 50 * 1920 + 100 = 96100.
  const uint8_t* src_y =
      static_cast<const uint8_t*>(
          platform::CVPixelBufferGetBaseAddressOfPlane(pixel_buffer_, 0)) +
      crop_y_ * src_stride_y + crop_x_;
  // This plane has half the rows, but a two-byte U/V pair spans two pixels, so the byte offset
  // across is crop_x_ undivided: 25 * 1920 + 100 = 48100 for the same crop. An odd offset would
  // start on a V byte and swap the colours, which is why the constructor rounds to even.
  const uint8_t* src_uv =
      static_cast<const uint8_t*>(
          platform::CVPixelBufferGetBaseAddressOfPlane(pixel_buffer_, 1)) +
      crop_y_ / 2 * src_stride_uv + crop_x_;

  webrtc::ScaleNv12(tmp_buffer, src_y, src_stride_y, src_uv, src_stride_uv,
                    crop_width_, crop_height_, dst_y, dst_stride_y, dst_uv,
                    dst_stride_uv, dst_width, dst_height);

  // The unlock has to carry the same flags as its lock, hence read-only here and 0 for the output.
  platform::CVPixelBufferUnlockBaseAddress(
      pixel_buffer_, platform::kCVPixelBufferLock_ReadOnly);
  platform::CVPixelBufferUnlockBaseAddress(output, 0);
  return true;
}

// Scales the crop to width_ x height_ in newly allocated memory, so the result does not depend on
// the pixel buffer afterwards. Null stands for any failure: wrong format, bad crop, lock,
// allocation or conversion.
std::shared_ptr<RTCI420Buffer> ZephRTCCVPixelBuffer::toI420() {
  if (!CanRead())
    return nullptr;
  if (platform::CVPixelBufferLockBaseAddress(
          pixel_buffer_, platform::kCVPixelBufferLock_ReadOnly) !=
      platform::kCVReturnSuccess) {
    return nullptr;
  }
  std::shared_ptr<RTCMutableI420Buffer> i420 =
      RTCMutableI420Buffer::initWithWidth(width_, height_);
  // Carries the outcome past the unlock; returning early from a failed allocation would leave the
  // source locked.
  bool converted = false;
  if (i420) {
    const int src_stride_y = static_cast<int>(
        platform::CVPixelBufferGetBytesPerRowOfPlane(pixel_buffer_, 0));
    const int src_stride_uv = static_cast<int>(
        platform::CVPixelBufferGetBytesPerRowOfPlane(pixel_buffer_, 1));
    const uint8_t* src_y =
        static_cast<const uint8_t*>(
            platform::CVPixelBufferGetBaseAddressOfPlane(pixel_buffer_, 0)) +
        crop_y_ * src_stride_y + crop_x_;
    const uint8_t* src_uv =
        static_cast<const uint8_t*>(
            platform::CVPixelBufferGetBaseAddressOfPlane(pixel_buffer_, 1)) +
        crop_y_ / 2 * src_stride_uv + crop_x_;
    webrtc::Nv12ToI420Converter converter;
    // The interleaved chroma is split into separate U and V planes, and the crop is resized to the
    // target in the same call.
    converted = converter.Convert(
        src_y, src_stride_y, src_uv, src_stride_uv, crop_width_, crop_height_,
        i420->mutableDataY(), i420->strideY(), i420->mutableDataU(),
        i420->strideU(), i420->mutableDataV(), i420->strideV(), width_,
        height_);
  }
  platform::CVPixelBufferUnlockBaseAddress(
      pixel_buffer_, platform::kCVPixelBufferLock_ReadOnly);
  if (!converted)
    return nullptr;
  return i420;
}
