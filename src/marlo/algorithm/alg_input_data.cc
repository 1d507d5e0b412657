/*
 * Carries a frame's pixels from the caller to the code that reads them, together with how those
 * pixels are to be freed. Plain inputs have their pixels from construction. Pixel-buffer inputs
 * get them in LockData, either copied into a new array or borrowed from the locked buffer. Reset
 * swaps in other pixels and rewrites the current description, while the supplied one still tells
 * what came in. A release function marks pixels as owned, and without one they are only forgotten.
 * BGRA copies live in a separate cache under its own mutex.
 */
#include "marlo/algorithm/alg_input_data.h"

#include <string.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "marlo/algorithm/alg_cv_errors.h"
#include "marlo/engine/logger.h"

namespace marlo {
namespace algorithm {
namespace {

// Matches the new[] in LockData, so it must not be given pixels allocated any other way.
void DeleteArray(uint8_t* pixels) {
  delete[] pixels;
}

}  // namespace

// Entry 0 is the full-size BGRA image, the others resized copies of it.
struct AlgInputData::ResizedImages {
  // Growing the vector moves only the cv::Mat headers, so data pointers handed out earlier stay
  // valid.
  std::vector<cv::Mat> images;
};

AlgInputData::AlgInputData() : resized_(std::make_unique<ResizedImages>()) {
  supplied_ = current_;
}

AlgInputData::AlgInputData(uint8_t* pixels,
                           AlgSize size,
                           uint8_t image_format,
                           uint16_t stride,
                           int64_t input_angle,
                           float scale_to_render,
                           int64_t output_angle,
                           int64_t flip_axis,
                           uint8_t position_to_render)
    : pixels_(pixels), resized_(std::make_unique<ResizedImages>()) {
  current_.size = size;
  current_.image_format = image_format;
  current_.stride = stride;
  current_.input_angle = input_angle;
  current_.scale_to_render = scale_to_render;
  current_.output_angle = output_angle;
  current_.flip_axis = flip_axis;
  current_.position_to_render = position_to_render;
  supplied_ = current_;
}

AlgInputData::~AlgInputData() {
  // Not ReleaseData: a derived part is gone by now, its UnlockData with it.
  FreePixels();
}

void AlgInputData::FreePixels() {
  // Borrowed pixels have no release function and are left to their owner.
  if (pixels_ && release_)
    release_(pixels_);
  pixels_ = nullptr;
  release_ = nullptr;
}

void AlgInputData::ReleaseData() {
  UnlockData();
  FreePixels();
}

void AlgInputData::Reset(uint8_t* pixels,
                         AlgSize size,
                         uint8_t image_format,
                         uint16_t stride,
                         int64_t input_angle,
                         float scale_to_render,
                         int64_t output_angle,
                         int64_t flip_axis,
                         uint8_t position_to_render,
                         ReleaseFunc release) {
  // The old pixels are freed first, so the new pointer must not be one this input owns.
  ReleaseData();
  pixels_ = pixels;
  release_ = release;
  // Exposure is the one field of the current description that outlives the reset.
  ExposureInfo exposure = current_.exposure;
  current_ = AlgInputDescription();
  current_.size = size;
  current_.image_format = image_format;
  current_.stride = stride;
  current_.input_angle = input_angle;
  current_.scale_to_render = scale_to_render;
  current_.output_angle = output_angle;
  current_.flip_axis = flip_axis;
  current_.position_to_render = position_to_render;
  current_.exposure = exposure;
}

AlgSize AlgInputData::GetAlgSize() const {
  // The remainder of a negative number is negative in C++, hence the added 180: input 0 and output
  // 90 give -90, then 90, and the sides swap. A difference of 270 also ends at 90, while 180 ends
  // at 0.
  const int64_t diff =
      ((current_.input_angle - current_.output_angle) % 180 + 180) % 180;
  if (diff == 90)
    return AlgSize{current_.size.height, current_.size.width, 0};
  return current_.size;
}

uint8_t* AlgInputData::GetBGRAResizedData(int width, int height) {
  const AlgSize& size = current_.size;
  if (size.width <= 0 || size.height <= 0) {
    MARLO_LOG(6, "GetBGRAResizedData srcSize == 0!");
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(resize_mutex_);
  std::vector<cv::Mat>& images = resized_->images;
  try {
    // Conversion happens once, while the list is empty; later sizes are scaled from entry 0,
    // whatever the current format is by then.
    if (current_.image_format == kAlgImageI420 && images.empty() && pixels_) {
      images.resize(1);
      // I420 is seen as one channel with half as many rows again, 720 rows for a 640 × 480 frame.
      // No row step is passed, so the rows must be packed.
      cv::Mat yuv(size.height + size.height / 2, size.width, CV_8UC1, pixels_);
      cv::cvtColor(yuv, images[0], cv::COLOR_YUV2BGRA_I420);
      if (images[0].empty()) {
        images.clear();
        return nullptr;
      }
    }
    // Entry 0 takes part in the search, so asking for the full size makes no second copy.
    for (cv::Mat& image : images) {
      if (image.cols == width && image.rows == height)
        return image.data;
    }
    if (!images.empty() && width > 0 && height > 0) {
      images.emplace_back();
      cv::resize(images[0], images.back(), cv::Size(width, height), 0, 0,
                 cv::INTER_NEAREST);
      if (images.back().data && !images.back().empty())
        return images.back().data;
    }
  } catch (const cv::Exception& e) {
    // An odd-sized frame has no I420 layout; the list keeps what is valid.
    if (!images.empty() && images[0].empty())
      images.clear();
    CountCvException("GetBGRAResizedData", e.what());
  }
  MARLO_LOG(6, "mImageBGRAResized is empty!");
  return nullptr;
}

size_t AlgInputData::ResizedImageCountForTesting() {
  std::lock_guard<std::mutex> guard(resize_mutex_);
  return resized_->images.size();
}

int AlgInputData::CalculateScaleDivisor(int width,
                                        int height,
                                        bool power_saving) {
  const int target = power_saving ? 240 : 360;
  auto fits = [&](int e) {
    const int w = width / e;
    const int h = height / e;
    return w >= target && w % 2 == 0 && h >= target && h % 2 == 0 &&
           width % e == 0 && height % e == 0;
  };
  // Power saving tries 2, 3, 4 and so on and ends at the first divisor that fails: 1440 × 1920
  // reaches 6 (240 × 320). Otherwise only doublings are tried: 720 × 1280 gives 2, as 4 would
  // leave a width of 180.
  int d = 1;
  if (power_saving) {
    while (fits(d + 1))
      ++d;
  } else if (width >= 360 && height >= 360 && width % 2 == 0 &&
             height % 2 == 0) {
    while (fits(2 * d))
      d *= 2;
  }
  MARLO_LOG(3,
            "TEST_缩放==CalculateScaleDivisor SRC=[%d * %d], target = %d, SO "
            "SCALE = %d=====",
            width, height, target, d);
  return d;
}

AlgInputDataPixelBuffer::AlgInputDataPixelBuffer(
    platform::CVPixelBufferRef buffer,
    int64_t input_angle,
    int64_t output_angle,
    int64_t flip_axis) {
  ReleaseData();
  current_.input_angle = input_angle;
  current_.output_angle = output_angle;
  current_.flip_axis = flip_axis;
  current_.scale_to_render = 0.f;
  current_.position_to_render = 4;
  buffer_ = buffer;
  // A null buffer leaves the size at 0 × 0, and LockData then returns false.
  if (buffer_) {
    current_.size.width =
        static_cast<int32_t>(platform::CVPixelBufferGetWidth(buffer_));
    current_.size.height =
        static_cast<int32_t>(platform::CVPixelBufferGetHeight(buffer_));
  }
  current_.size.third = 0;
  supplied_ = current_;
}

AlgInputDataPixelBuffer::~AlgInputDataPixelBuffer() {
  // Must happen here: in the base destructor the call would no longer reach this class's
  // UnlockData, and the buffer would stay locked and retained.
  ReleaseData();
}

bool AlgInputDataPixelBuffer::LockData() {
  using namespace platform;  // NOLINT: the pixel-buffer calls
  // A repeated call takes no second retain or lock, so a single UnlockData balances any number of
  // calls.
  if (locked_)
    return true;
  if (!buffer_)
    return false;
  CVPixelBufferRetain(buffer_);
  CVPixelBufferLockBaseAddress(buffer_, kCVPixelBufferLock_ReadOnly);
  const int w = current_.size.width;
  const int h = current_.size.height;
  const OSType type = CVPixelBufferGetPixelFormatType(buffer_);
  // The two 4:2:0 codes differ only in bit 0x10 of the last letter: 'f' (0x66) becomes 'v' (0x76),
  // so one comparison accepts both ranges.
  if ((type | 0x10) == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
    FreePixels();
    uint8_t* copy = new uint8_t[static_cast<size_t>(w) * h * 3 / 2];
    uint8_t* out = copy;
    for (size_t plane = 0; plane < 2; ++plane) {
      const uint8_t* row = static_cast<const uint8_t*>(
          CVPixelBufferGetBaseAddressOfPlane(buffer_, plane));
      const size_t step = CVPixelBufferGetBytesPerRowOfPlane(buffer_, plane);
      // The chroma plane has half the rows, but each is still w bytes long: w / 2 interleaved
      // pairs.
      const int rows = plane == 0 ? h : h / 2;
      // The source steps by its padded row length and the copy by w, which makes the result packed
      // and its stride 0.
      for (int y = 0; y < rows; ++y, row += step, out += w)
        memcpy(out, row, w);
    }
    pixels_ = copy;
    release_ = DeleteArray;
    current_.stride = 0;
    current_.image_format = kAlgImageNV12;
  } else if (type == kCVPixelFormatType_32BGRA) {
    FreePixels();
    const size_t bytes_per_row = CVPixelBufferGetBytesPerRow(buffer_);
    if (bytes_per_row > UINT16_MAX) {
      // The stride field cannot hold it: better no pixels than sheared
      // ones (the conversion reports the format).
      MARLO_LOG(5, "BGRA rows of %zu bytes are too long", bytes_per_row);
      current_.image_format = kAlgImageNone;
    } else {
      // Borrowed, with no release function set, and valid only while the buffer stays locked.
      pixels_ = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer_));
      current_.stride = bytes_per_row == static_cast<size_t>(w) * 4
                            ? 0
                            : static_cast<uint16_t>(bytes_per_row);
      current_.image_format = kAlgImageBGRA;
    }
  } else if (type == kCVPixelFormatType_422YpCbCr8) {
    FreePixels();
    // Row by row, stepping by the bytes per row: padded rows would skew a
    // copy of the whole data.
    const uint8_t* row =
        static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer_));
    const size_t step = CVPixelBufferGetBytesPerRow(buffer_);
    uint8_t* grey = new uint8_t[static_cast<size_t>(w) * h];
    for (int y = 0; y < h; ++y, row += step) {
      uint8_t* out = grey + static_cast<size_t>(y) * w;
      // Each pixel pair is stored as Cb, Y, Cr, Y, so luma sits at the odd bytes: 1 for x = 0, 3
      // for x = 1.
      for (int x = 0; x < w; ++x)
        out[x] = row[2 * x + 1];
    }
    pixels_ = grey;
    release_ = DeleteArray;
    current_.stride = static_cast<uint16_t>(w);
    current_.image_format = kAlgImageGrey;
  }
  // True means the buffer is locked, not that there are pixels: a format handled by no branch also
  // gets here.
  locked_ = true;
  return true;
}

void AlgInputDataPixelBuffer::UnlockData() {
  if (!locked_)
    return;
  platform::CVPixelBufferUnlockBaseAddress(
      buffer_, platform::kCVPixelBufferLock_ReadOnly);
  platform::CVPixelBufferRelease(buffer_);
  // The input cannot be locked again after this. Copied pixels remain until FreePixels.
  buffer_ = nullptr;
  locked_ = false;
}

}  // namespace algorithm
}  // namespace marlo
