// The record the video encoder plugin keeps when the input width is not a
// multiple of the encoder's width alignment. It only records the alignment
// and the pixel format; it transforms no frames.
#ifndef PLUGINS_IMAGE_FILTER_H_
#define PLUGINS_IMAGE_FILTER_H_

#include <cstdint>
#include <memory>

namespace avcore {

class ImageFilter {
 public:
  ImageFilter();
  virtual ~ImageFilter();

  // Stores both values; always 0.
  int Init(int32_t alignment, int32_t pixel_format);
  // Drops the shared buffer and the frame description, if any.
  void Release();

  int32_t alignment() const { return alignment_; }
  int32_t pixel_format() const { return pixel_format_; }

 private:
  struct FrameDescription;

  void Reset();

  int32_t alignment_ = 1;
  int32_t pixel_format_ = 5;
  std::unique_ptr<FrameDescription> description_;
  std::shared_ptr<uint8_t> buffer_;
};

}  // namespace avcore

#endif  // PLUGINS_IMAGE_FILTER_H_
