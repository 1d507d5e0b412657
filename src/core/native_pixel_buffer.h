// Platform pixel buffers in video frames. A frame of type 15 holds its
// picture as a reference-counted image handle; this is the handle for a
// platform pixel buffer, which the hardware encoder takes without a copy.
#ifndef CORE_NATIVE_PIXEL_BUFFER_H_
#define CORE_NATIVE_PIXEL_BUFFER_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/buffer.h"
#include "core/video_frame.h"
#include "platform/media/pixel_buffer.h"

namespace avbase {

class NativePixelBuffer final : public ReferCountInterface {
 public:
  // Retains `pixel_buffer`; the handle starts with one reference, the
  // caller's.
  static NativePixelBuffer* Create(platform::CVPixelBufferRef pixel_buffer);

  void AddRef() override;
  int Release() override;

  platform::CVPixelBufferRef pixel_buffer() const { return pixel_buffer_; }

 private:
  explicit NativePixelBuffer(platform::CVPixelBufferRef pixel_buffer);
  ~NativePixelBuffer() override;

  platform::CVPixelBufferRef const pixel_buffer_;
  std::atomic<int32_t> refs_{1};
};

// A type-15 frame over `pixel_buffer` (retained), sized like it.
std::shared_ptr<VideoFrame> MakeNativeVideoFrame(
    platform::CVPixelBufferRef pixel_buffer,
    int rotation,
    int64_t timestamp_ms,
    int64_t timestamp_us);

// The platform pixel buffer of a type-15 frame; null for other frames and
// for handles of another kind.
platform::CVPixelBufferRef GetNativePixelBuffer(const VideoFrame& frame);

}  // namespace avbase

#endif  // CORE_NATIVE_PIXEL_BUFFER_H_
