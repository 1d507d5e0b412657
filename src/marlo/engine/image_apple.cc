#include "marlo/engine/image_apple.h"

#include <fstream>
#include <string>
#include <vector>

#include "marlo/engine/fileutil.h"
#include "marlo/engine/image_decoder.h"
#include "marlo/engine/logger.h"

namespace marlo {

namespace {

// A compressed image this large would decode above the size limit anyway;
// refuse it before reading it into memory.
constexpr std::streamoff kMaxImageFileBytes = 256 << 20;

}  // namespace

ImageApple::ImageApple() = default;

ImageApple::~ImageApple() {
  Unload();
}

bool ImageApple::Decode(bool /*flag*/) {
  if (!stream_)
    return false;
  const std::string& path = stream_->GetFullPath();
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open())
    return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size <= 0 || size > kMaxImageFileBytes) {
    MARLO_LOG(5, "image %s not decoded: file size %lld", path.c_str(),
              static_cast<long long>(size));
    return false;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  if (in.gcount() != size)
    return false;
  auto decoded = std::make_unique<DecodedImage>();
  std::string error;
  if (!DecodeImage(bytes.data(), bytes.size(), decoded.get(), &error)) {
    MARLO_LOG(5, "image %s not decoded: %s", path.c_str(), error.c_str());
    return false;
  }
  return SetImage(std::move(decoded));
}

bool ImageApple::SetImage(std::unique_ptr<DecodedImage> decoded) {
  ReleasePlatformImage();
  if (!decoded)
    return false;
  width_ = decoded->width;
  height_ = decoded->height;
  byte_size_ = decoded->pixels.size();
  pixel_format_ = decoded->pixel_format;
  premultiplied_ = true;
  decoded_ = std::move(decoded);
  return true;
}

void ImageApple::ReleasePlatformImage() {
  decoded_.reset();
}

bool ImageApple::LoadPixels() {
  if (!decoded_)
    return false;
  const bool straight = decoded_->straight_alpha;
  storage_ = std::move(decoded_->pixels);
  decoded_.reset();
  pixels_ = storage_.data();
  if (straight)
    PremultiplyAlpha();
  return true;
}

}  // namespace marlo
