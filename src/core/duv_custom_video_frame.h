// A video item the application hands in (external stream or mixed stream),
// data type 11 like duv::VideoFrame: receivers tell the two apart by the
// dynamic type. It owns what it carries — a malloc'd block or one pixel
// buffer reference — until a receiver takes it over, and releases whatever
// is left when it goes away, so every path frees it exactly once.
#ifndef CORE_DUV_CUSTOM_VIDEO_FRAME_H_
#define CORE_DUV_CUSTOM_VIDEO_FRAME_H_

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/plugin_interface.h"
#include "platform/media/pixel_buffer.h"

namespace duv {

class CustomVideoFrame : public avcore::PluginData {
 public:
  CustomVideoFrame();
  ~CustomVideoFrame() override;
  CustomVideoFrame(const CustomVideoFrame&) = delete;
  CustomVideoFrame& operator=(const CustomVideoFrame&) = delete;

  // Takes ownership of `data` (from malloc; may be null) of `size` bytes.
  void SetData(uint8_t* data, int32_t size);
  uint8_t* data() const { return data_.get(); }
  int32_t size() const { return size_; }
  // Hands the block over to the caller (null when there is none).
  uint8_t* TakeData();

  // Takes over one reference of `buffer` (may be null).
  void SetPixelBuffer(platform::CVPixelBufferRef buffer);
  platform::CVPixelBufferRef pixel_buffer() const { return pixel_buffer_; }
  // Hands the reference over to the caller.
  platform::CVPixelBufferRef TakePixelBuffer();

  int32_t width = 0;
  int32_t height = 0;
  // Plane strides of pixel-buffer items.
  int32_t strides[4] = {0, 0, 0, 0};
  // Row bytes of memory items.
  int32_t stride = 0;
  int32_t rotation = 0;
  // Microseconds.
  int64_t pts = 0;
  int32_t source_id = 0;
  // A GL texture of the application (0 or below: none).
  int32_t texture_id = 0;
  // Memory items take the source's registered size (no render plugin to
  // scale them).
  bool use_source_size = false;
  // The item goes to the encoder as it is (no render stage).
  bool direct = false;

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const { free(p); }
  };
  std::unique_ptr<uint8_t, FreeDeleter> data_;
  int32_t size_ = 0;
  platform::CVPixelBufferRef pixel_buffer_ = nullptr;
};

}  // namespace duv

#endif  // CORE_DUV_CUSTOM_VIDEO_FRAME_H_
