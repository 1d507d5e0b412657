/*
 * Turns one raw frame into another format and size by way of I420 work buffers. The setters only
 * store geometry; Init checks it, decides whether a plain copy is enough and allocates the
 * buffers. Convert then runs crop and rotation into cropped_, an optional flip into mirrored_,
 * scaling into output_ and a last conversion into the caller's memory. SetSource must come before
 * SetCrop, which uses the source size, and Init must follow any change of settings because buffer
 * sizes and the copy decision are fixed there.
 */
#include "pusher/image_matrix.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/duv_log.h"
#include "libyuv.h"

namespace avcore {
namespace {

constexpr char kImageMatrixTag[] = "image_matrix";

// Puts the first character in the lowest byte, the layout libyuv uses for its format codes: "I420"
// becomes 0x30323449. Going through uint8_t keeps a signed char from spreading its sign bit over
// the higher bytes.
constexpr int32_t FourCC(const char (&name)[5]) {
  return static_cast<int32_t>(
      static_cast<uint32_t>(static_cast<uint8_t>(name[0])) |
      static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 8 |
      static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 16 |
      static_cast<uint32_t>(static_cast<uint8_t>(name[3])) << 24);
}

// The position in this table is the public format number, so entries must not be reordered.
// Numbers 9, 10 and 12 repeat the formats of 5, 7 and 11.
constexpr int32_t kFourCCs[] = {FourCC("BGR3"), FourCC("RGB3"), FourCC("BGRA"),
                                FourCC("ARGB"), FourCC("ABGR"), FourCC("I420"),
                                FourCC("YV12"), FourCC("NV21"), FourCC("NV12"),
                                FourCC("I420"), FourCC("NV21"), FourCC("YU24"),
                                FourCC("YU24")};

// Chroma sides round up so that an odd last row or column still has a sample. A 7x5 image takes 35
// + 2 * (4 * 3) = 59 bytes.
size_t I420Size(int width, int height) {
  const size_t chroma =
      static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
  return static_cast<size_t>(width) * height + 2 * chroma;
}

// The planes of an I420 image stored in one block.
struct I420Planes {
  // Only computes pointers into memory owned elsewhere. The block must hold I420Size(width,
  // height) bytes, and the rounding here must match that function or the V plane would run past
  // the end.
  I420Planes(uint8_t* base, int width, int height)
      : y(base),
        u(base + static_cast<size_t>(width) * height),
        v(u + static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2)),
        stride_y(width),
        stride_uv((width + 1) / 2) {}
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  int stride_y;
  int stride_uv;
};

void FillBlack(uint8_t* image, int width, int height) {
  const size_t luma = static_cast<size_t>(width) * height;
  // In limited-range YUV, black is luma 16 with both chroma planes at the neutral 128; zeroing the
  // chroma would give green.
  memset(image, 16, luma);
  memset(image + luma, 128, I420Size(width, height) - luma);
}

// Makes `value` even without passing `bound` (a centred image must fit).
int MakeEven(int value, int bound) {
  if (value % 2 == 0)
    return value;
  // Rounds up when there is room and down otherwise: 405 with bound 1280 gives 406, with bound 405
  // it gives 404.
  return value + 1 <= bound ? value + 1 : value - 1;
}

}  // namespace

ImageMatrix::ImageMatrix() = default;

ImageMatrix::~ImageMatrix() {
  FreeBuffers();
}

void ImageMatrix::FormatToFourCC(int format, int32_t* out) {
  if (!out)
    return;
  if (format < 0 || format >= static_cast<int>(std::size(kFourCCs))) {
    DUV_LOGD(kImageMatrixTag, "not support foramt %d", format);
    *out = -1;
    return;
  }
  *out = kFourCCs[format];
}

// Works on the FourCC, not on the format number. Init relies on the 0 result to refuse a source
// format it cannot size.
size_t ImageMatrix::FrameSize(int32_t fourcc, int width, int height) {
  if (width <= 0 || height <= 0)
    return 0;
  const size_t pixels = static_cast<size_t>(width) * height;
  if (fourcc == FourCC("BGR3") || fourcc == FourCC("RGB3") ||
      fourcc == FourCC("YU24")) {
    return pixels * 3;
  }
  if (fourcc == FourCC("BGRA") || fourcc == FourCC("ARGB") ||
      fourcc == FourCC("ABGR")) {
    return pixels * 4;
  }
  if (fourcc == FourCC("I420") || fourcc == FourCC("YV12") ||
      fourcc == FourCC("NV21") || fourcc == FourCC("NV12")) {
    return I420Size(width, height);
  }
  return 0;
}

void ImageMatrix::SetSource(int width, int height, int format) {
  source_width_ = width;
  source_height_ = height;
  FormatToFourCC(format, &source_fourcc_);
}

void ImageMatrix::SetOutput(int width, int height, int format, int alignment) {
  DUV_LOGD(kImageMatrixTag, "out pix %d\n", format);
  FormatToFourCC(format, &output_fourcc_);
  output_width_ = width;
  output_height_ = height;
  // An alignment below 1 would divide by zero.
  alignment_ = std::max(alignment, 1);
  // Rounds up with a remainder instead of a bit mask, so the alignment need not be a power of two.
  // For width 540 and alignment 16, 555 - 555 % 16 = 544.
  const int rounded = width + alignment_ - 1;
  aligned_width_ = rounded - rounded % alignment_;
}

// Maps the rectangle from the turned picture back to the unturned source, since the crop is cut
// before the rotation. At 90 and 270 degrees width and height change places. An unlisted rotation
// is stored with the rectangle as given, and Init refuses it.
void ImageMatrix::SetCrop(int rotation, int x, int y, int width, int height) {
  rotation_ = rotation;
  switch (rotation) {
    case 90:
      // With a 1280x720 source, the rectangle 10,20 100x50 becomes x = 20, y = 720 - 10 - 100 =
      // 610, size 50x100.
      crop_x_ = y;
      crop_y_ = source_height_ - x - width;
      crop_width_ = height;
      crop_height_ = width;
      break;
    case 180:
      crop_x_ = source_width_ - x - width;
      crop_y_ = source_height_ - y - height;
      crop_width_ = width;
      crop_height_ = height;
      break;
    case 270:
      crop_x_ = source_width_ - y - height;
      crop_y_ = x;
      crop_width_ = height;
      crop_height_ = width;
      break;
    default:
      crop_x_ = x;
      crop_y_ = y;
      crop_width_ = width;
      crop_height_ = height;
      break;
  }
}

int ImageMatrix::Init() {
  if (source_width_ <= 0 || output_width_ <= 0 || crop_width_ <= 0 ||
      source_fourcc_ == -1 || output_fourcc_ == -1) {
    DUV_LOGE(kImageMatrixTag,
             "src_width %d, dst_width %d crop_width %d mSrcPixFormat %d "
             "mdstPixFormt %d",
             source_width_, output_width_, crop_width_, source_fourcc_,
             output_fourcc_);
    return -1;
  }
  // The conversion reads the crop rectangle straight from the caller's
  // frame: it must lie inside it.
  const bool rotation_ok =
      rotation_ == 0 || rotation_ == 90 || rotation_ == 180 || rotation_ == 270;
  // Compares against the space left after the offset instead of adding offset and size, which
  // could overflow for huge values. The offsets are tested for negative values first, so the
  // subtraction itself stays in range.
  if (!rotation_ok || source_height_ <= 0 || output_height_ <= 0 ||
      crop_height_ <= 0 || crop_x_ < 0 || crop_y_ < 0 ||
      crop_width_ > source_width_ - crop_x_ ||
      crop_height_ > source_height_ - crop_y_ ||
      FrameSize(source_fourcc_, source_width_, source_height_) == 0) {
    DUV_LOGE(kImageMatrixTag,
             "bad geometry: src %dx%d crop %d,%d %dx%d rotate %d dst %dx%d",
             source_width_, source_height_, crop_x_, crop_y_, crop_width_,
             crop_height_, rotation_, output_width_, output_height_);
    return -1;
  }
  // Lets Init run again after new settings without leaking the earlier buffers.
  FreeBuffers();
  const bool full_crop = crop_x_ == 0 && crop_y_ == 0 &&
                         crop_width_ == source_width_ &&
                         crop_height_ == source_height_;
  // A copy is right only if nothing at all changes, padding included: the source width must
  // already be a multiple of the alignment, or the output rows would be longer than the source
  // rows.
  pass_through_ = output_width_ == source_width_ &&
                  source_fourcc_ == output_fourcc_ &&
                  output_height_ == source_height_ && rotation_ == 0 &&
                  !mirror_ && source_width_ % alignment_ == 0 && full_crop;
  // Sized by the source's own format, so a pass-through copies whole frames
  // of every format.
  source_size_ = FrameSize(source_fourcc_, source_width_, source_height_);

  // The size is the same with width and height exchanged, so these buffers also fit the picture
  // after a quarter turn.
  const size_t image_size = I420Size(crop_width_, crop_height_);
  cropped_ = static_cast<uint8_t*>(malloc(image_size));
  mirrored_ = static_cast<uint8_t*>(malloc(image_size));
  output_ =
      static_cast<uint8_t*>(malloc(I420Size(aligned_width_, output_height_)));
  if (!cropped_ || !mirrored_ || !output_) {
    FreeBuffers();
    return -1;
  }
  // Black once, so that the alignment padding never carries stale memory.
  FillBlack(output_, aligned_width_, output_height_);
  return 0;
}

// Crops and rotates in one libyuv call. The crop size passed in is that of the unturned source,
// while the strides of the destination planes follow the turned picture; mixing them up would
// shear the image.
int ImageMatrix::ConvertToI420(const uint8_t* src) {
  const bool turned = rotation_ == 90 || rotation_ == 270;
  const int width = turned ? crop_height_ : crop_width_;
  const int height = turned ? crop_width_ : crop_height_;
  I420Planes out(cropped_, width, height);
  const int rv = libyuv::ConvertToI420(
      src, source_size_, out.y, out.stride_y, out.u, out.stride_uv, out.v,
      out.stride_uv, crop_x_, crop_y_, source_width_, source_height_,
      crop_width_, crop_height_, static_cast<libyuv::RotationMode>(rotation_),
      static_cast<uint32_t>(source_fourcc_));
  if (rv != 0) {
    DUV_LOGE(kImageMatrixTag,
             "convert to i420 failed,src %p mSrcDataSize %d dst_width %d,"
             "crop_x %d,cropy %d src_width %d,src_hegiht %d ,crop_width %d,"
             "crop_height %d ,rotate %d src_pix %d rv %d \n",
             src, static_cast<int>(source_size_), output_width_, crop_x_,
             crop_y_, source_width_, source_height_, crop_width_, crop_height_,
             rotation_, source_fourcc_, rv);
  }
  return rv;
}

// Fits the picture into the output with its proportions kept. The side with the larger
// source-to-output ratio fills the output and the other side gets black bars. For 1280x720 into
// 720x1280 the ratios are 1.78 and 0.56, so the width is filled and the height becomes 405, made
// even as 406.
int ImageMatrix::Scale(const uint8_t* image, int width, int height) {
  const float dw = static_cast<float>(output_width_);
  const float dh = static_cast<float>(output_height_);
  const float width_ratio = static_cast<float>(width) / dw;
  const float height_ratio = static_cast<float>(height) / dh;
  int scaled_width = output_width_;
  int scaled_height = output_height_;
  // Nearly equal ratios are stretched to the full output instead of leaving thin bars. For
  // 1280x720 into 640x362 they are 2.0 and about 1.99, so no bars appear.
  if (fabsf(height_ratio - width_ratio) >= 0.02f) {
    // The bars are repainted because the scaler writes only the picture area.
    FillBlack(output_, aligned_width_, output_height_);
    if (height_ratio < width_ratio) {
      scaled_height =
          MakeEven(static_cast<int>(static_cast<float>(height) / width_ratio),
                   output_height_);
    } else {
      scaled_width =
          MakeEven(static_cast<int>(static_cast<float>(width) / height_ratio),
                   output_width_);
    }
  }

  const size_t image_size = I420Size(width, height);
  // One block copy works only when both images have the same strides, hence the alignment test. A
  // 540-wide picture aligned to 16 has output rows of 544 bytes and must go through the scaler
  // even at equal size.
  if (scaled_width == width && scaled_height == height &&
      width == output_width_ && height == output_height_ &&
      width % alignment_ == 0) {
    memcpy(output_, image, image_size);
    return 0;
  }
  // The cast only satisfies the plane helper, which takes writable memory; the scaler reads from
  // this image.
  I420Planes in(const_cast<uint8_t*>(image), width, height);
  I420Planes out(output_, aligned_width_, output_height_);
  // Even offsets keep the chroma rows and columns on their luma pairs.
  const int left = ((output_width_ - scaled_width) / 2) & ~1;
  // For 406 rows in 1280 the half gap of 437 becomes 436, and the chroma planes start at row 218.
  const int top = ((output_height_ - scaled_height) / 2) & ~1;
  const int rv = libyuv::I420Scale(
      in.y, in.stride_y, in.u, in.stride_uv, in.v, in.stride_uv, width, height,
      out.y + static_cast<size_t>(top) * out.stride_y + left, out.stride_y,
      out.u + static_cast<size_t>(top / 2) * out.stride_uv + left / 2,
      out.stride_uv,
      out.v + static_cast<size_t>(top / 2) * out.stride_uv + left / 2,
      out.stride_uv, scaled_width, scaled_height, libyuv::kFilterBilinear);
  if (rv != 0) {
    DUV_LOGE(kImageMatrixTag,
             "scale failed scaleInputData %p ,cwidth %d,cheight %d,"
             "scale_width %d scale_height %d dstwidth %d ,dst_height %d,"
             "dst %p \n",
             image, width, height, scaled_width, scaled_height, output_width_,
             output_height_, output_);
  }
  return rv;
}

// Emits the full aligned width, so the padding columns are part of what the caller receives and
// dst must have room for them.
int ImageMatrix::ConvertOutput(uint8_t* dst) {
  if (output_fourcc_ == FourCC("I420")) {
    memcpy(dst, output_, I420Size(aligned_width_, output_height_));
    return 0;
  }
  I420Planes out(output_, aligned_width_, output_height_);
  // A sample stride of 0 makes libyuv derive the destination row length from the width, giving
  // tightly packed rows.
  const int rv = libyuv::ConvertFromI420(
      out.y, out.stride_y, out.u, out.stride_uv, out.v, out.stride_uv, dst, 0,
      aligned_width_, output_height_, static_cast<uint32_t>(output_fourcc_));
  if (rv != 0)
    DUV_LOGE(kImageMatrixTag, " dst_width %d dst_height %d \n", aligned_width_,
             output_height_);
  return rv;
}

// The conversion path overwrites the object's work buffers, so calls on one converter must not
// overlap.
int ImageMatrix::Convert(const uint8_t* src, uint8_t* dst) {
  if (!src || !dst) {
    DUV_LOGE(kImageMatrixTag, "src %p dst %p", src, dst);
    return -1;
  }
  // A non-null output_ doubles as the sign that Init succeeded, because a failed allocation and
  // Reset both clear it. Pass-through needs it too.
  if (!output_) {
    DUV_LOGE(kImageMatrixTag, "convert before init");
    return -1;
  }
  if (pass_through_) {
    memcpy(dst, src, source_size_);
    return 0;
  }
  if (ConvertToI420(src) != 0) {
    DUV_LOGE(kImageMatrixTag, "convert packet failed");
    return -1;
  }
  // Must agree with the dimensions ConvertToI420 used to lay out cropped_.
  const bool turned = rotation_ == 90 || rotation_ == 270;
  const int width = turned ? crop_height_ : crop_width_;
  const int height = turned ? crop_width_ : crop_height_;
  const uint8_t* image = cropped_;
  // Flipping after the rotation makes it a left-right flip of the picture as shown, whatever the
  // angle. It needs its own buffer because source and destination planes are separate.
  if (mirror_) {
    I420Planes in(cropped_, width, height);
    I420Planes out(mirrored_, width, height);
    if (libyuv::I420Mirror(in.y, in.stride_y, in.u, in.stride_uv, in.v,
                           in.stride_uv, out.y, out.stride_y, out.u,
                           out.stride_uv, out.v, out.stride_uv, width,
                           height) != 0) {
      DUV_LOGE(kImageMatrixTag, "mirror packet failed");
      return -1;
    }
    image = mirrored_;
  }
  if (Scale(image, width, height) != 0)
    return -3;
  if (ConvertOutput(dst) != 0) {
    DUV_LOGE(kImageMatrixTag, "failed to convert to format %d", output_fourcc_);
    return -4;
  }
  return 0;
}

// Clearing the pointers makes a second call harmless, as when the destructor follows Reset, and
// makes Convert refuse to run.
void ImageMatrix::FreeBuffers() {
  free(cropped_);
  free(mirrored_);
  free(output_);
  cropped_ = nullptr;
  mirrored_ = nullptr;
  output_ = nullptr;
}

void ImageMatrix::Reset() {
  rotation_ = 0;
  source_width_ = 0;
  source_height_ = 0;
  output_width_ = 0;
  aligned_width_ = 0;
  output_height_ = 0;
  crop_x_ = 0;
  crop_y_ = 0;
  crop_width_ = 0;
  crop_height_ = 0;
  pass_through_ = false;
  mirror_ = false;
  // With both formats unknown and the sizes zero, Init fails until the setters have been called
  // again. The mirror flag is cleared too and must be set anew if wanted.
  source_fourcc_ = -1;
  output_fourcc_ = -1;
  FreeBuffers();
}

}  // namespace avcore
