/*
 * Keeps the latest picture given to the layer and hands out upright copies of it. A present
 * replaces the picture and raises the count, either with pixels at once or with a drawer that the
 * next read runs. One mutex guards the size, the picture, the pending drawer and the count, so
 * presenting and reading may happen on different threads.
 */
#include "platform/gl/display_layer.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <utility>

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
  // Runs under `mutex_`, which is not recursive: a drawer that calls back into this layer would
  // deadlock. Clearing it afterwards lets later reads reuse the drawn rows.
  if (pending_) {
    last_.rgba.resize(static_cast<size_t>(last_.width) * last_.height * 4);
    pending_(last_.rgba.data());
    pending_ = nullptr;
  }
  Image upright;
  if (last_.rgba.empty())
    return upright;
  upright.width = last_.width;
  upright.height = last_.height;
  const size_t row = static_cast<size_t>(last_.width) * 4;
  upright.rgba.resize(row * last_.height);
  // With height 3, row 0 comes from row 2, row 1 from row 1 and row 2 from row 0.
  for (int y = 0; y < last_.height; ++y) {
    memcpy(upright.rgba.data() + row * y,
           last_.rgba.data() + row * (last_.height - 1 - y), row);
  }
  return upright;
}

int64_t DisplayLayer::PresentCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return presents_;
}

void DisplayLayer::Present(int width,
                           int height,
                           const uint8_t* rgba_bottom_up) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++presents_;
  pending_ = nullptr;
  // An unusable picture still counts as a present and empties the layer, so a read does not return
  // the older one.
  if (width <= 0 || height <= 0 || !rgba_bottom_up) {
    last_ = Image();
    return;
  }
  const size_t size = static_cast<size_t>(width) * height * 4;
  last_.width = width;
  last_.height = height;
  last_.rgba.assign(rgba_bottom_up, rgba_bottom_up + size);
}

void DisplayLayer::Present(int width,
                           int height,
                           std::vector<uint8_t>* rgba_bottom_up) {
  // Negative sides become 0 before the cast, which would otherwise wrap them to huge sizes.
  const size_t size = static_cast<size_t>(std::max(width, 0)) *
                      static_cast<size_t>(std::max(height, 0)) * 4;
  if (size == 0 || !rgba_bottom_up || rgba_bottom_up->size() < size) {
    // Called before the lock is taken, as the other overload locks too; the cast picks that
    // overload.
    Present(width, height, static_cast<const uint8_t*>(nullptr));
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ++presents_;
  pending_ = nullptr;
  last_.width = width;
  last_.height = height;
  last_.rgba.swap(*rgba_bottom_up);
  last_.rgba.resize(size);
}

void DisplayLayer::PresentDeferred(int width, int height, Drawer draw) {
  if (width <= 0 || height <= 0 || !draw) {
    Present(width, height, static_cast<const uint8_t*>(nullptr));
    return;
  }
  // The old drawer goes outside the lock: it may hold the last reference to
  // a frame.
  Drawer old;
  std::lock_guard<std::mutex> lock(mutex_);
  ++presents_;
  // `last_.rgba` keeps the older picture's bytes until a read resizes and redraws it.
  last_.width = width;
  last_.height = height;
  old.swap(pending_);
  pending_ = std::move(draw);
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
