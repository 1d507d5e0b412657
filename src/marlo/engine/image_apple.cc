/*
 * Joins the image object to the PNG and JPEG decoder. Decode keeps the decoded picture in decoded_
 * and publishes its size and format; LoadPixels later moves the bytes into storage_, so they exist
 * only once.
 */
#include "marlo/engine/image_apple.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "marlo/engine/fileutil.h"
#include "marlo/engine/image_decoder.h"
#include "marlo/engine/logger.h"

namespace marlo {

ImageApple::ImageApple() = default;

ImageApple::~ImageApple() {
  // Called here because the base destructor could no longer reach this class's
  // ReleasePlatformImage.
  Unload();
}

bool ImageApple::Decode(bool /*flag*/) {
  if (!stream_)
    return false;
  const std::string& path = stream_->GetFullPath();
  // The header decides first: a picture over the size limit, or anything
  // that is not a picture file, is refused before it is read.
  auto decoded = std::make_unique<DecodedImage>();
  std::string error;
  if (!DecodeImageFile(path, decoded.get(), &error)) {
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
  // Describes what GetData hands out; straight alpha is still unconverted in decoded_ at this
  // point.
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
  // Copied out before decoded_ is released below.
  const bool straight = decoded_->straight_alpha;
  storage_ = std::move(decoded_->pixels);
  decoded_.reset();
  // Taken after the move, so it points into the buffer storage_ now owns.
  pixels_ = storage_.data();
  if (straight)
    PremultiplyAlpha();
  return true;
}

}  // namespace marlo
