/*
 * Moves a malloc'd block or a pixel buffer reference into and out of a video item, leaving the
 * destructor only what no receiver took.
 */
#include "core/duv_custom_video_frame.h"

namespace duv {

CustomVideoFrame::CustomVideoFrame()
    : avcore::PluginData(avcore::kPluginDataRawVideo) {}

CustomVideoFrame::~CustomVideoFrame() {
  if (pixel_buffer_)
    platform::CVPixelBufferRelease(pixel_buffer_);
}

void CustomVideoFrame::SetData(uint8_t* data, int32_t size) {
  data_.reset(data);
  // A null block forces the size to 0, whatever the caller passed.
  size_ = data ? size : 0;
}

uint8_t* CustomVideoFrame::TakeData() {
  size_ = 0;
  return data_.release();
}

void CustomVideoFrame::SetPixelBuffer(platform::CVPixelBufferRef buffer) {
  if (pixel_buffer_)
    platform::CVPixelBufferRelease(pixel_buffer_);
  // Stored without a retain: the caller's reference becomes the item's.
  pixel_buffer_ = buffer;
}

platform::CVPixelBufferRef CustomVideoFrame::TakePixelBuffer() {
  platform::CVPixelBufferRef buffer = pixel_buffer_;
  pixel_buffer_ = nullptr;
  return buffer;
}

}  // namespace duv
