#include "platform/gl/display_layer.h"

#include <png.h>

#include <cstring>

namespace platform {

DisplayLayer::DisplayLayer(int width, int height)
    : width_(width), height_(height) {}

void DisplayLayer::SetDrawableSize(int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  width_ = width;
  height_ = height;
}

int DisplayLayer::drawable_width() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return width_;
}

int DisplayLayer::drawable_height() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return height_;
}

DisplayLayer::Image DisplayLayer::LastPresented() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

int64_t DisplayLayer::PresentCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return presents_;
}

void DisplayLayer::Present(int width,
                           int height,
                           const uint8_t* rgba_bottom_up) {
  Image image;
  if (width > 0 && height > 0 && rgba_bottom_up) {
    const size_t row = static_cast<size_t>(width) * 4;
    image.width = width;
    image.height = height;
    image.rgba.resize(row * height);
    for (int y = 0; y < height; ++y) {
      memcpy(image.rgba.data() + row * y,
             rgba_bottom_up + row * (height - 1 - y), row);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  last_ = std::move(image);
  ++presents_;
}

bool DisplayLayer::WritePng(const std::string& path) const {
  const Image image = LastPresented();
  if (image.rgba.empty())
    return false;
  png_image png;
  memset(&png, 0, sizeof(png));
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  const int ok = png_image_write_to_file(&png, path.c_str(), 0,
                                         image.rgba.data(), 0, nullptr);
  png_image_free(&png);
  return ok != 0;
}

}  // namespace platform
