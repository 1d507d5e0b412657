/*
 * Converts a frame to packed RGB by laying OpenCV matrices over the caller's pixels and writing
 * the result into a newly allocated buffer. Process checks the description, picks the divisor,
 * rotation and flip, dispatches on the format, and swaps the result into the input only once a
 * conversion has succeeded. BGRA and RGBA share a four-channel step that ends in ConvertRgb, while
 * YUV frames have their planes transformed separately and reassembled as I420 before the colour
 * conversion. OpenCV exceptions inside the conversions are counted and become a null result. The
 * cached assembly buffers are the state kept between calls, and they are overwritten by each YUV
 * conversion that needs their size.
 */
#include "marlo/algorithm/alg_input_img_proc.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "marlo/algorithm/alg_cv_errors.h"
#include "marlo/algorithm/alg_input_data.h"
#include "marlo/engine/logger.h"

namespace marlo {
namespace algorithm {
namespace {

// Goes to the input together with the pixels: the conversions allocate with new[], so the buffer
// must be freed with delete[].
void DeleteRgb(uint8_t* pixels) {
  delete[] pixels;
}

// 0, 90, 180 or 270; other angles are not rotated.
int NormalizedAngle(int64_t angle) {
  // The remainder of a negative number is negative in C++, hence the added turn: -90 becomes 270,
  // and 450 becomes 90. An angle such as 45 falls back to 0.
  const int a = static_cast<int>(((angle % 360) + 360) % 360);
  return a % 90 == 0 ? a : 0;
}

// Quarter turns swap width and height, so output sizes depend on this.
bool Turns(int a) {
  return a == 90 || a == 270;
}

// Expects 90, 180 or 270. Zero would come out as a counterclockwise turn, so callers test for it
// first.
int RotateCode(int a) {
  return a == 90    ? cv::ROTATE_90_CLOCKWISE
         : a == 180 ? cv::ROTATE_180
                    : cv::ROTATE_90_COUNTERCLOCKWISE;
}

// OpenCV's code 0 flips top to bottom, 1 flips left to right and -1 does both. Callers skip f ==
// 0, which would otherwise flip both ways.
int FlipCode(int f) {
  return f == 1 ? 0 : f == 2 ? 1 : -1;
}

bool IsYuv(int format) {
  return format == kAlgImageI420 || format == kAlgImageNV21 ||
         format == kAlgImageNV12;
}

// For YUV this counts the luma plane alone, with chroma sized separately. A result of 0 marks a
// format that cannot be converted, and SourceBytes relies on it.
int BytesPerPixel(int format) {
  switch (format) {
    case kAlgImageBGRA:
    case kAlgImageRGBA:
      return 4;
    case kAlgImageRGB:
      return 3;
    case kAlgImageI420:
    case kAlgImageNV21:
    case kAlgImageNV12:
      return 1;
    default:
      return 0;
  }
}

// A stride of 0 means packed rows, so 720 BGRA pixels give 2880 bytes.
size_t Step(int stride, int width, int bytes_per_pixel) {
  return stride ? static_cast<size_t>(stride)
                : static_cast<size_t>(width) * bytes_per_pixel;
}

// With d == 1 the result still shares the caller's pixels, so later steps must not write into it.
// Sizes round down.
cv::Mat ScalePlane(const cv::Mat& plane, int d) {
  if (d == 1)
    return plane;
  cv::Mat out;
  cv::resize(plane, out, cv::Size(plane.cols / d, plane.rows / d), 0, 0,
             cv::INTER_LINEAR);
  return out;
}

cv::Mat RotatePlane(const cv::Mat& plane, int a) {
  if (a == 0)
    return plane;
  cv::Mat out;
  cv::rotate(plane, out, RotateCode(a));
  return out;
}

// Into a new plane: the one given may be a view of the caller's pixels.
cv::Mat FlipPlane(const cv::Mat& plane, int f) {
  if (f == 0)
    return plane;
  cv::Mat out;
  cv::flip(plane, out, FlipCode(f));
  return out;
}

}  // namespace

AlgInputImageProcessor::AlgInputImageProcessor() = default;
AlgInputImageProcessor::~AlgInputImageProcessor() = default;

size_t AlgInputImageProcessor::SourceBytes(int format,
                                           int width,
                                           int height,
                                           int stride) {
  const int bpp = BytesPerPixel(format);
  // These checks come first because the arithmetic below is unsigned: a height of 0 would wrap in
  // height - 1.
  if (bpp == 0 || width <= 0 || height <= 0 || stride < 0)
    return 0;
  const size_t row = static_cast<size_t>(width) * bpp;
  if (stride != 0 && static_cast<size_t>(stride) < row)
    return 0;
  const size_t step = Step(stride, width, bpp);
  // The last row counts without its padding, which the buffer need not contain. BGRA of 2 x 3 with
  // stride 12 spans 12 * 2 + 8 = 32 bytes.
  if (!IsYuv(format))
    return step * (height - 1) + row;
  if (width % 2 || height % 2)
    return 0;
  const size_t luma = step * height;
  // For a 4 x 4 frame with stride 6, luma takes 24 bytes and each chroma plane two rows of 3,
  // giving 24 + 2 * 3 * 2 = 36.
  if (format == kAlgImageI420) {
    const size_t chroma_step = stride ? step / 2 : width / 2;
    return luma + 2 * chroma_step * (height / 2);
  }
  // Interleaved chroma rows are as wide as luma rows, and the last again goes without padding: 4 x
  // 4 with stride 6 gives 24 + 6 + 4 = 34.
  return luma + step * (height / 2 - 1) + width;
}

void AlgInputImageProcessor::Process(const SharedRef<AlgInputData>& input,
                                     bool upright,
                                     bool power_saving) {
  if (!input)
    return;
  const uint8_t* pixels = input->GetData();
  const int w = input->GetSize()->width;
  const int h = input->GetSize()->height;
  const int stride = input->GetStride();
  const int format = input->GetImgFormat();
  const int64_t flip_axis = input->GetFlipAxis();
  // Must pass before a matrix is laid over the pixels, since OpenCV cannot tell how much memory
  // lies behind the pointer.
  if (!pixels || SourceBytes(format, w, h, stride) == 0) {
    // Unknown formats, odd-sized YUV (no half-resolution chroma layout) and
    // strides shorter than a row cannot be converted: the frame stays as
    // it is.
    MARLO_LOG(5, "invalid input data format: %d", format);
    return;
  }
  const int d = AlgInputData::CalculateScaleDivisor(w, h, power_saving);
  // Without upright both stay 0, so the image is merely scaled and the input keeps its angles and
  // flip for later readers.
  const int a = upright ? NormalizedAngle(input->GetInputAngle()) : 0;
  const int f = upright ? static_cast<int>(flip_axis) : 0;

  uint8_t* rgb = nullptr;
  switch (format) {
    case kAlgImageBGRA:
      rgb = ConvertBgra(w, h, stride, pixels, d, a, f);
      break;
    case kAlgImageRGBA:
      rgb = ConvertRgba(w, h, stride, pixels, d, a, f);
      break;
    case kAlgImageRGB:
      rgb = ConvertRgb(w, h, stride, pixels, d, a, f);
      break;
    // SourceBytes has already refused unknown formats, so just the three YUV layouts arrive here.
    default:
      rgb = ConvertYuv(w, h, stride, pixels, format, d, a, f);
      break;
  }
  if (!rgb)
    return;  // logged and counted; the frame stays as it is

  // Has to match the size computed inside the conversions, as the buffer itself carries no
  // dimensions. A 1280 x 720 frame with d = 2 and a = 90 becomes 360 x 640.
  const int out_w = Turns(a) ? h / d : w / d;
  const int out_h = Turns(a) ? w / d : h / d;
  int64_t input_angle = input->GetInputAngle();
  int64_t output_angle = input->GetOutputAngle();
  int64_t new_flip = flip_axis;
  // The turn and flip are now in the pixels, so the description is cleared to keep them from being
  // applied twice. A left-right mirror reverses the sense of a rotation, so with flip 2 an output
  // angle of 90 becomes 270.
  if (upright) {
    input_angle = 0;
    new_flip = 0;
    if (flip_axis == 2)
      output_angle = (360 - output_angle) % 360;
  }
  // Comes after the last read of the old pixels and hands over ownership of rgb along with its
  // deleter.
  input->Reset(rgb, AlgSize{out_w, out_h, 0}, kAlgImageRGB, 0, input_angle, 0.f,
               output_angle, new_flip, 4, DeleteRgb);
}

// Scales, rotates, then flips. The caller owns the returned array and frees it with delete[]; null
// means failure.
uint8_t* AlgInputImageProcessor::ConvertRgb(int w,
                                            int h,
                                            int stride,
                                            const uint8_t* pixels,
                                            int d,
                                            int a,
                                            int f) {
  try {
    const cv::Mat source(h, w, CV_8UC3, const_cast<uint8_t*>(pixels),
                         Step(stride, w, 3));
    const int out_w = Turns(a) ? h / d : w / d;
    const int out_h = Turns(a) ? w / d : h / d;
    std::unique_ptr<uint8_t[]> buffer(
        new uint8_t[static_cast<size_t>(out_w) * out_h * 3]);
    // OpenCV writes into this memory as long as the size and type it needs match the view.
    // Otherwise it allocates elsewhere, which the pointer check below detects.
    cv::Mat out(out_h, out_w, CV_8UC3, buffer.get());
    const cv::Size scaled(w / d, h / d);
    if (a == 0) {
      cv::resize(source, out, scaled, 0, 0, cv::INTER_LINEAR);
    } else {
      // Rotation needs its own source image, so the scaled frame goes through a temporary. Its
      // size is the one before the turn.
      cv::Mat small;
      cv::resize(source, small, scaled, 0, 0, cv::INTER_LINEAR);
      cv::rotate(small, out, RotateCode(a));
    }
    // Flipping in place is fine because out is this method's own buffer, not the source. It
    // follows the rotation, so the axis refers to the turned image.
    if (f != 0)
      cv::flip(out, out, FlipCode(f));
    if (out.data != buffer.get())
      return nullptr;  // a size slipped: the view was reallocated
    return buffer.release();
  } catch (const cv::Exception& e) {
    CountCvException("ConvertRgb", e.what());
    return nullptr;
  }
}

uint8_t* AlgInputImageProcessor::ConvertFourChannel(int w,
                                                    int h,
                                                    int stride,
                                                    const uint8_t* pixels,
                                                    int code,
                                                    int d,
                                                    int a,
                                                    int f) {
  try {
    const cv::Mat source(h, w, CV_8UC4, const_cast<uint8_t*>(pixels),
                         Step(stride, w, 4));
    // Downscaled first: the colour conversion runs on the small image.
    cv::Mat small = source;
    // Below 2, small remains a view of the caller's pixels, and cvtColor writes to a separate
    // matrix.
    if (d >= 2)
      cv::resize(source, small, cv::Size(w / d, h / d), 0, 0, cv::INTER_LINEAR);
    cv::Mat rgb;
    cv::cvtColor(small, rgb, code);
    // Scaling is already done, hence a divisor of 1. The local rgb lives until the call returns,
    // and ConvertRgb copies out of it, so the result does not depend on it.
    return ConvertRgb(rgb.cols, rgb.rows, static_cast<int>(rgb.step), rgb.data,
                      1, a, f);
  } catch (const cv::Exception& e) {
    CountCvException("ConvertFourChannel", e.what());
    return nullptr;
  }
}

uint8_t* AlgInputImageProcessor::ConvertBgra(int w,
                                             int h,
                                             int stride,
                                             const uint8_t* pixels,
                                             int d,
                                             int a,
                                             int f) {
  return ConvertFourChannel(w, h, stride, pixels, cv::COLOR_BGRA2RGB, d, a, f);
}

uint8_t* AlgInputImageProcessor::ConvertRgba(int w,
                                             int h,
                                             int stride,
                                             const uint8_t* pixels,
                                             int d,
                                             int a,
                                             int f) {
  return ConvertFourChannel(w, h, stride, pixels, cv::COLOR_RGBA2RGB, d, a, f);
}

uint8_t* AlgInputImageProcessor::ConvertYuv(int w,
                                            int h,
                                            int stride,
                                            const uint8_t* pixels,
                                            int format,
                                            int d,
                                            int a,
                                            int f) {
  try {
    uint8_t* p = const_cast<uint8_t*>(pixels);
    const size_t luma_step = Step(stride, w, 1);
    const cv::Mat y(h, w, CV_8UC1, p, luma_step);
    // Chroma follows the full h luma rows, padding included.
    uint8_t* chroma = p + luma_step * h;
    cv::Mat u, v;
    if (format == kAlgImageI420) {
      const size_t chroma_step = stride ? luma_step / 2 : w / 2;
      u = cv::Mat(h / 2, w / 2, CV_8UC1, chroma, chroma_step);
      v = cv::Mat(h / 2, w / 2, CV_8UC1, chroma + chroma_step * (h / 2),
                  chroma_step);
    } else {
      // Each element is one pair of chroma bytes, so w / 2 elements fill w bytes and the rows
      // advance by the luma step. Splitting copies them into separate planes.
      const cv::Mat interleaved(h / 2, w / 2, CV_8UC2, chroma, luma_step);
      cv::Mat planes[2];
      cv::split(interleaved, planes);
      // NV12 keeps U first, NV21 V first.
      u = planes[format == kAlgImageNV12 ? 0 : 1];
      v = planes[format == kAlgImageNV12 ? 1 : 0];
    }
    // Each plane scaled, then rotated, then flipped, at the reduced size.
    cv::Mat planes[3] = {y, u, v};
    // The same divisor suits all planes: 720 x 1280 with d = 2 gives luma 360 x 640 and chroma 180
    // x 320, still half in each direction.
    for (cv::Mat& plane : planes)
      plane = FlipPlane(RotatePlane(ScalePlane(plane, d), a), f);

    const int out_w = Turns(a) ? h / d : w / d;
    const int out_h = Turns(a) ? w / d : h / d;
    const int luma_bytes = out_w * out_h;
    const int chroma_bytes = (out_w / 2) * (out_h / 2);
    // copyTo reallocates its target when sizes differ, which would leave the assembly buffer
    // unwritten, so a mismatch stops here.
    if (planes[0].cols != out_w || planes[0].rows != out_h ||
        planes[1].cols != out_w / 2 || planes[1].rows != out_h / 2 ||
        planes[2].cols != out_w / 2 || planes[2].rows != out_h / 2) {
      return nullptr;
    }
    // Holds Y, U and V back to back without padding, the layout cvtColor expects. For 360 x 640
    // that is 230400 + 2 * 57600 = 345600 bytes.
    uint8_t* assembly = GetCachedBuffer(luma_bytes + 2 * chroma_bytes);
    planes[0].copyTo(cv::Mat(out_h, out_w, CV_8UC1, assembly));
    planes[1].copyTo(
        cv::Mat(out_h / 2, out_w / 2, CV_8UC1, assembly + luma_bytes));
    planes[2].copyTo(cv::Mat(out_h / 2, out_w / 2, CV_8UC1,
                             assembly + luma_bytes + chroma_bytes));

    std::unique_ptr<uint8_t[]> buffer(
        new uint8_t[static_cast<size_t>(luma_bytes) * 3]);
    cv::Mat rgb(out_h, out_w, CV_8UC3, buffer.get());
    // OpenCV takes I420 as one single-channel image of one and a half times the height: 640 rows
    // of luma become 960 in total.
    const cv::Mat i420(out_h * 3 / 2, out_w, CV_8UC1, assembly);
    cv::cvtColor(i420, rgb, cv::COLOR_YUV2RGB_I420);
    if (rgb.data != buffer.get())
      return nullptr;
    return buffer.release();
  } catch (const cv::Exception& e) {
    CountCvException("ConvertYuv", e.what());
    return nullptr;
  }
}

// The key is the byte count alone, so 360 x 640 and 640 x 360 share a buffer. It still holds the
// previous frame's bytes, and cache_ keeps ownership, so callers must neither free it nor hand it
// out as a result.
uint8_t* AlgInputImageProcessor::GetCachedBuffer(int size) {
  std::unique_ptr<uint8_t[]>& buffer = cache_[size];
  if (!buffer)
    buffer.reset(new uint8_t[size]);
  return buffer.get();
}

}  // namespace algorithm
}  // namespace marlo
