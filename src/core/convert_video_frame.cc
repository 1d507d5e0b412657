#include "core/convert_video_frame.h"

#include <cstdlib>

#include "core/native_pixel_buffer.h"
#include "libyuv/convert.h"
#include "libyuv/video_common.h"
#include "platform/media/pixel_buffer.h"

namespace avbase {
namespace {

constexpr uint32_t kNoFourCC = 0xFFFFFFFFu;

// Bytes a memory frame of `fourcc` needs for a W x H picture, so that a
// short buffer is refused instead of read past its end.
int64_t RequiredBytes(uint32_t fourcc, int64_t w, int64_t h) {
  const int64_t cw = (w + 1) / 2;
  const int64_t ch = (h + 1) / 2;
  switch (fourcc) {
    case libyuv::FOURCC_I420:
    case libyuv::FOURCC_YV12:
    case libyuv::FOURCC_NV12:
    case libyuv::FOURCC_NV21:
      return w * h + 2 * cw * ch;
    case libyuv::FOURCC_I422:
      return w * h + 2 * cw * h;
    case libyuv::FOURCC_YUY2:
    case libyuv::FOURCC_UYVY:
      return 4 * cw * h;
    case libyuv::FOURCC_ARGB:
    case libyuv::FOURCC_BGRA:
    case libyuv::FOURCC_ABGR:
    case libyuv::FOURCC_RGBA:
      return 4 * w * h;
    case libyuv::FOURCC_24BG:
    case libyuv::FOURCC_RAW:
      return 3 * w * h;
    case libyuv::FOURCC_RGBP:
      return 2 * w * h;
    default:  // compressed: any non-empty sample
      return 1;
  }
}

}  // namespace

uint32_t FourCCForFrameType(int type) {
  // Frame types name the bytes in memory order (type 8 is B, G, R, A);
  // libyuv names its packed formats by the little-endian word, so each
  // packed type maps to libyuv's name of the same byte order.
  switch (type) {
    case 0:
      return libyuv::FOURCC_I420;
    case 1:
      return libyuv::FOURCC_NV12;
    case 2:
      return libyuv::FOURCC_NV21;
    case 3:
    case 5:
      return libyuv::FOURCC_YV12;
    case 4:
      return libyuv::FOURCC_YUY2;
    case 6:
      return libyuv::FOURCC_UYVY;
    case 7:  // R, G, B, A
      return libyuv::FOURCC_ABGR;
    case 8:  // B, G, R, A
      return libyuv::FOURCC_ARGB;
    case 9:
      return libyuv::FOURCC_24BG;
    case 10:  // A, B, G, R
      return libyuv::FOURCC_RGBA;
    case 11:  // A, R, G, B
      return libyuv::FOURCC_BGRA;
    case 12:
      return libyuv::FOURCC_RGBP;
    case 13:
      return libyuv::FOURCC_MJPG;
    case 19:
      return libyuv::FOURCC_I422;
    case 20:
      return libyuv::FOURCC_RAW;
    default:
      return kNoFourCC;
  }
}

std::unique_ptr<VideoFrame> ConvertVideoFrameToI420(const VideoFrame& frame) {
  const int w = frame.width;
  const int h = frame.height;
  if (w <= 0 || h <= 0)
    return nullptr;
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  const int64_t size = int64_t{w} * h + 2 * int64_t{cw} * ch;
  if (size > 0x7FFFFFFF)
    return nullptr;

  platform::CVPixelBufferRef buffer = nullptr;
  platform::OSType format = 0;
  uint32_t fourcc = kNoFourCC;
  if (frame.type() == VideoFrame::kPixelBuffer) {
    buffer = GetNativePixelBuffer(frame);
    if (!buffer)
      return nullptr;
    format = platform::CVPixelBufferGetPixelFormatType(buffer);
    const bool known =
        (format & ~platform::OSType{0x10}) ==
            platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
        format == platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange ||
        format == platform::kCVPixelFormatType_32BGRA;
    if (!known)
      return nullptr;
  } else {
    fourcc = FourCCForFrameType(frame.type());
    if (fourcc == kNoFourCC || !frame.Data() ||
        frame.data_size < RequiredBytes(fourcc, w, h)) {
      return nullptr;
    }
  }

  auto* block = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
  if (!block)
    return nullptr;
  uint8_t* y = block;
  uint8_t* u = y + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>(cw) * ch;

  int result = -1;
  if (buffer) {
    if (platform::CVPixelBufferLockBaseAddress(
            buffer, platform::kCVPixelBufferLock_ReadOnly) !=
        platform::kCVReturnSuccess) {
      free(block);
      return nullptr;
    }
    auto plane = [buffer](size_t i) {
      return static_cast<const uint8_t*>(
          platform::CVPixelBufferGetBaseAddressOfPlane(buffer, i));
    };
    auto stride = [buffer](size_t i) {
      return static_cast<int>(
          platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, i));
    };
    if (format == platform::kCVPixelFormatType_32BGRA) {
      // libyuv's ARGB is this buffer's byte order.
      result = libyuv::ARGBToI420(
          static_cast<const uint8_t*>(
              platform::CVPixelBufferGetBaseAddress(buffer)),
          static_cast<int>(platform::CVPixelBufferGetBytesPerRow(buffer)), y, w,
          u, cw, v, cw, w, h);
    } else if (format ==
               platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange) {
      result = libyuv::I420Copy(plane(0), stride(0), plane(1), stride(1),
                                plane(2), stride(2), y, w, u, cw, v, cw, w, h);
    } else {
      result = libyuv::NV12ToI420(plane(0), stride(0), plane(1), stride(1), y,
                                  w, u, cw, v, cw, w, h);
    }
    platform::CVPixelBufferUnlockBaseAddress(
        buffer, platform::kCVPixelBufferLock_ReadOnly);
  } else {
    result = libyuv::ConvertToI420(static_cast<const uint8_t*>(frame.Data()),
                                   static_cast<size_t>(frame.data_size), y, w,
                                   u, cw, v, cw, 0, 0, w, h, w, h,
                                   libyuv::kRotate0, fourcc);
  }
  // A failed conversion leaves no picture to hand out.
  if (result != 0) {
    free(block);
    return nullptr;
  }
  auto out = std::make_unique<VideoFrame>();
  out->width = w;
  out->height = h;
  out->strides[0] = w;
  out->strides[1] = cw;
  out->strides[2] = cw;
  out->data_size = static_cast<int32_t>(size);
  // Takes the block and places U and V from the strides set above.
  out->SetData(block, VideoFrame::kI420, false);
  out->rotation = frame.rotation;
  out->timestamp_ms = frame.timestamp_ms;
  out->timestamp_us = frame.timestamp_us;
  out->color_space = frame.color_space;
  out->source_tag = frame.source_tag;
  return out;
}

}  // namespace avbase
