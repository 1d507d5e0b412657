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

namespace {

// A compressed image this large would decode above the size limit anyway;
// refuse it before reading it into memory.
constexpr off_t kMaxImageFileBytes = 256 << 20;

// The whole file, or false. Plain descriptor calls: the size comes with
// the open file, and nothing is buffered twice.
bool ReadWholeFile(const std::string& path,
                   std::unique_ptr<uint8_t[]>* bytes,
                   size_t* size) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && (st.st_size <= 0 || st.st_size > kMaxImageFileBytes)) {
    MARLO_LOG(5, "image %s not decoded: file size %lld", path.c_str(),
              static_cast<long long>(st.st_size));
    ok = false;
  }
  if (ok) {
    *size = static_cast<size_t>(st.st_size);
    // Left uninitialised: every byte is read over at once.
    *bytes = std::make_unique_for_overwrite<uint8_t[]>(*size);
    size_t done = 0;
    while (done < *size) {
      const ssize_t n = read(fd, bytes->get() + done, *size - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      done += static_cast<size_t>(n);
    }
    ok = done == *size;
  }
  close(fd);
  return ok;
}

}  // namespace

ImageApple::ImageApple() = default;

ImageApple::~ImageApple() {
  Unload();
}

bool ImageApple::Decode(bool /*flag*/) {
  if (!stream_)
    return false;
  const std::string& path = stream_->GetFullPath();
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  if (!ReadWholeFile(path, &bytes, &size))
    return false;
  auto decoded = std::make_unique<DecodedImage>();
  std::string error;
  if (!DecodeImage(bytes.get(), size, decoded.get(), &error)) {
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
