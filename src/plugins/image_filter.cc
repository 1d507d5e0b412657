/*
 * Keeps the alignment and pixel format until the next Init; Release drops only the buffer and
 * description.
 */
#include "plugins/image_filter.h"

#include "core/duv_log.h"

namespace avcore {
namespace {

constexpr char kImageFilterTag[] = "video_encoder";

}  // namespace

struct ImageFilter::FrameDescription {
  int32_t width = 0;
  int32_t height = 0;
};

ImageFilter::ImageFilter() = default;

// Defined here because the unique_ptr member needs FrameDescription complete to delete it.
ImageFilter::~ImageFilter() = default;

int ImageFilter::Init(int32_t alignment, int32_t pixel_format) {
  DUV_LOGE(kImageFilterTag, "image filter init");
  alignment_ = alignment;
  pixel_format_ = pixel_format;
  return 0;
}

void ImageFilter::Release() {
  DUV_LOGE(kImageFilterTag, "release");
  buffer_.reset();
  Reset();
}

void ImageFilter::Reset() {
  description_.reset();
}

}  // namespace avcore
