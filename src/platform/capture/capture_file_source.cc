/*
 * Turns a file of 4:2:0 pictures into a camera device. CreateFileCaptureDevice checks the file
 * once, against the caller's description or the file's own Y4M header, and keeps the result in a
 * FileLayout. The device's factory copies path and layout into each FileFrameSource, which opens
 * the file again for itself. Open has to succeed before NextPicture can read a packed picture into
 * memory and convert it to NV12 in a pool buffer. Reading starts over at the first picture when
 * the file ends.
 */
#include "platform/capture/capture_file_source.h"

#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "libyuv/convert_from.h"
#include "libyuv/planar_functions.h"
#include "platform/foundation/user_dirs.h"

namespace platform {
namespace {

struct FileLayout {
  RawVideoFileInfo info;
  bool y4m = false;
  long first_frame = 0;  // offset of the first picture (Y4M: its FRAME line)
};

// Bytes of one packed picture, equal for NV12 and I420 because they differ only in the order of
// the chroma bytes. Odd sides round up: 5 x 3 gives 15 luma bytes and two chroma planes of 3 x 2,
// 27 bytes in all.
size_t PictureBytes(const RawVideoFileInfo& info) {
  const size_t cw = (info.width + 1) / 2;
  const size_t ch = (info.height + 1) / 2;
  return static_cast<size_t>(info.width) * info.height + 2 * cw * ch;
}

// Reads "YUV4MPEG2 W.. H.. F..:.. C..." from the start of `file`.
bool ReadY4mHeader(FILE* file, FileLayout* layout) {
  char line[512];
  if (!fgets(line, sizeof(line), file) || strncmp(line, "YUV4MPEG2 ", 10) != 0)
    return false;
  std::istringstream tokens(line + 10);
  std::string token;
  RawVideoFileInfo info;
  info.layout = kRawLayoutI420;
  while (tokens >> token) {
    // Extraction with >> gives no empty token, so token[0] exists; a lone tag letter leaves an
    // empty value.
    const char tag = token[0];
    const std::string value = token.substr(1);
    if (tag == 'W' || tag == 'H') {
      // Digits only: atoi's overflow is undefined.
      char* end = nullptr;
      const long side = strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || side < 1 ||
          side > kMaxFileCaptureSide)
        return false;
      (tag == 'W' ? info.width : info.height) = static_cast<int>(side);
    } else if (tag == 'F') {
      long long num = 0;
      long long den = 0;
      // A rate that is not two positive numbers, such as 0:0, leaves the default of 30. One that
      // does parse has to lie in the allowed range: 30000:1001 gives about 29.97.
      if (sscanf(value.c_str(), "%lld:%lld", &num, &den) == 2 && num > 0 &&
          den > 0) {
        info.fps = static_cast<double>(num) / static_cast<double>(den);
        if (!(info.fps >= 1 && info.fps <= kMaxFileCaptureFps))
          return false;
      }
    } else if (tag == 'C') {
      // Only 4:2:0 planar, whatever its chroma siting.
      if (value.compare(0, 3, "420") != 0)
        return false;
    }
  }
  // Both sides start at 0, so a header without W or H is refused here. The caller's layout is
  // written only after every check has passed.
  if (info.width <= 0 || info.height <= 0)
    return false;
  layout->info = info;
  layout->y4m = true;
  layout->first_frame = ftell(file);
  return true;
}

class FileFrameSource : public CaptureFrameSource {
 public:
  FileFrameSource(std::string path, FileLayout layout)
      : path_(std::move(path)),
        layout_(layout),
        picture_(PictureBytes(layout.info)) {}
  ~FileFrameSource() override {
    if (file_)
      fclose(file_);
  }

  // The source does not scale, so only the file's own size is accepted. A repeated call keeps the
  // open handle and goes back to the first picture; `fps` is not used.
  bool Open(int width, int height, double fps) override {
    if (width != layout_.info.width || height != layout_.info.height)
      return false;
    if (!file_)
      file_ = OpenRegularFileForReading(path_);
    return file_ && fseek(file_, layout_.first_frame, SEEK_SET) == 0;
  }

  bool NextPicture(CVPixelBufferPoolRef pool,
                   CapturedPicture* picture) override {
    // Reading comes before the pool buffer is taken, so a failed read has no buffer to give back.
    if (!file_ || !ReadPicture())
      return false;
    CVPixelBufferRef buffer = nullptr;
    if (CVPixelBufferPoolCreatePixelBuffer(pool, &buffer) != kCVReturnSuccess)
      return false;
    const RawVideoFileInfo& info = layout_.info;
    const int cw = (info.width + 1) / 2;
    const int ch = (info.height + 1) / 2;
    const uint8_t* y = picture_.data();
    const uint8_t* chroma = y + static_cast<size_t>(info.width) * info.height;
    auto* dst_y =
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    auto* dst_uv =
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    // The pool may pad its rows, so the target strides are asked of the buffer, while the file's
    // rows are packed.
    const int dst_stride_y =
        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0));
    const int dst_stride_uv =
        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 1));
    if (info.layout == kRawLayoutNV12) {
      libyuv::NV12Copy(y, info.width, chroma, 2 * cw, dst_y, dst_stride_y,
                       dst_uv, dst_stride_uv, info.width, info.height);
    } else {
      libyuv::I420ToNV12(
          y, info.width, chroma, cw, chroma + static_cast<size_t>(cw) * ch, cw,
          dst_y, dst_stride_y, dst_uv, dst_stride_uv, info.width, info.height);
    }
    // The reference from the pool passes to the caller, who has to release it.
    picture->buffer = buffer;
    return true;
  }

 private:
  // The next picture into picture_, starting again at the end of the file.
  bool ReadPicture() {
    // The first attempt fails at the end of the file or on a cut-off last picture, and the second
    // follows a rewind. Failing again straight after the rewind ends the search instead of looping
    // for ever.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (ReadOnce())
        return true;
      if (fseek(file_, layout_.first_frame, SEEK_SET) != 0)
        return false;
    }
    return false;
  }

  bool ReadOnce() {
    if (layout_.y4m) {
      char line[256];
      if (!fgets(line, sizeof(line), file_) || strncmp(line, "FRAME", 5) != 0)
        return false;
    }
    return fread(picture_.data(), 1, picture_.size(), file_) == picture_.size();
  }

  const std::string path_;
  const FileLayout layout_;
  std::vector<uint8_t> picture_;
  FILE* file_ = nullptr;
};

}  // namespace

std::shared_ptr<AVCaptureDevice> CreateFileCaptureDevice(
    const std::string& path,
    const std::string& localized_name,
    const std::string& unique_id,
    AVCaptureDevicePosition position,
    const RawVideoFileInfo* raw) {
  // Never a FIFO or device: reading one could wait for ever.
  FILE* file = OpenRegularFileForReading(path);
  if (!file)
    return nullptr;
  FileLayout layout;
  bool described = false;
  if (raw) {
    described =
        raw->width > 0 && raw->height > 0 &&
        raw->width <= kMaxFileCaptureSide &&
        raw->height <= kMaxFileCaptureSide && raw->fps >= 1 &&
        raw->fps <= kMaxFileCaptureFps &&
        (raw->layout == kRawLayoutNV12 || raw->layout == kRawLayoutI420);
    layout.info = *raw;
  } else {
    described = ReadY4mHeader(file, &layout);
  }
  bool has_picture = false;
  if (described) {
    // At least one whole picture after the first frame's start.
    fseek(file, 0, SEEK_END);
    const long end = ftell(file);
    // A Y4M picture also needs its marker line, at least "FRAME" and a newline, 6 bytes. A 4 x 2
    // picture has 12 bytes, so 18 must follow the header.
    has_picture =
        end - layout.first_frame >=
        static_cast<long>(PictureBytes(layout.info)) + (layout.y4m ? 6 : 0);
  }
  fclose(file);
  if (!has_picture)
    return nullptr;
  auto format = std::make_shared<const AVCaptureDeviceFormat>(
      layout.info.width, layout.info.height,
      kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
      std::vector<AVFrameRateRange>{AVFrameRateRange(1, layout.info.fps)});
  // The factory runs after this function has returned, so it holds copies of path and layout
  // rather than references.
  return AVCaptureDevice::Create(
      localized_name, unique_id, position, {format},
      [path, layout]() -> std::unique_ptr<CaptureFrameSource> {
        return std::make_unique<FileFrameSource>(path, layout);
      });
}

}  // namespace platform
