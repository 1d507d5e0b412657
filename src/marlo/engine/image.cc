#include "marlo/engine/image.h"

#include "marlo/engine/fileutil.h"
#include "marlo/engine/image_apple.h"
#include "marlo/engine/logger.h"

namespace marlo {

Image::Image() = default;

Image::~Image() = default;

SharedRef<Image> Image::CreateFromFile(FileUtil* file_util,
                                       const std::string& path) {
  SharedRef<FileStream> stream;
  if (file_util)
    stream = file_util->OpenFileStream(path);
  SharedRef<Image> image(new ImageApple());
  image->InitWithContext(file_util ? file_util->GetContext() : nullptr);
  image->SetStream(stream);
  return image;
}

bool Image::SetStream(SharedRef<FileStream> stream) {
  stream_ = std::move(stream);
  return stream_ && stream_->Exists();
}

bool Image::EnsureLoaded(bool flag) {
  if (loaded_)
    return true;
  if (!stream_ || !stream_->Exists())
    return false;
  loaded_ = Decode(flag);
  return loaded_;
}

uint8_t* Image::GetData() {
  if (!loaded_)
    return nullptr;
  if (!pixels_)
    LoadPixels();
  return pixels_;
}

void Image::PremultiplyAlpha() {
  if (!pixels_)
    return;
  if (pixel_format_ != kPixelFormatRGBA8888) {
    MARLO_ASSERT_FAILED("The pixel format should be RGBA8888!");
    return;
  }
  const size_t count = static_cast<size_t>(width_) * height_;
  uint8_t* p = pixels_;
  for (size_t i = 0; i < count; ++i, p += 4) {
    const unsigned b = p[3] + 1u;
    p[0] = static_cast<uint8_t>((p[0] * b) >> 8);
    p[1] = static_cast<uint8_t>((p[1] * b) >> 8);
    p[2] = static_cast<uint8_t>((p[2] * b) >> 8);
  }
  premultiplied_ = true;
}

void Image::Unload() {
  if (!loaded_)
    return;
  storage_.clear();
  storage_.shrink_to_fit();
  pixels_ = nullptr;
  ReleasePlatformImage();
  // Decoded again by the next EnsureLoaded, never read from freed storage.
  loaded_ = false;
}

}  // namespace marlo
