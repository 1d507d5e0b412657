#include "render/plain_picture.h"

#include <cstring>
#include <memory>
#include <vector>

#include "core/duv_video_frame.h"
#include "core/image_format.h"
#include "gtest/gtest.h"
#include "platform/media/pixel_buffer.h"

namespace avcore {
namespace {

// A flat I420 picture with luma `level` and a bright left column, so a
// mirrored picture differs from an unmirrored one.
std::unique_ptr<duv::VideoFrame> Flat(int32_t w, int32_t h, uint8_t level) {
  const int32_t strides[4] = {w, w / 2, w / 2, 0};
  auto made =
      std::make_unique<duv::VideoFrame>(w, h, strides, kImageFormatI420, 0, 0);
  duv::VideoFrame& frame = *made;
  memset(frame.data, level, frame.plane_sizes[0]);
  for (int32_t y = 0; y < h; ++y)
    frame.data[static_cast<size_t>(y) * w] = 235;
  memset(frame.data + frame.plane_sizes[0], 128,
         frame.plane_sizes[1] + frame.plane_sizes[2]);
  return made;
}

std::vector<uint8_t> Bytes(const duv::VideoFrame& f) {
  platform::CVPixelBufferLockBaseAddress(f.pixel_buffer,
                                         platform::kCVPixelBufferLock_ReadOnly);
  const auto* base = static_cast<const uint8_t*>(
      platform::CVPixelBufferGetBaseAddress(f.pixel_buffer));
  const size_t row = platform::CVPixelBufferGetBytesPerRow(f.pixel_buffer);
  std::vector<uint8_t> bytes;
  for (int32_t y = 0; y < f.height; ++y)
    bytes.insert(bytes.end(), base + row * y, base + row * y + f.width * 4);
  platform::CVPixelBufferUnlockBaseAddress(
      f.pixel_buffer, platform::kCVPixelBufferLock_ReadOnly);
  return bytes;
}

// An encoder that falls behind holds many pictures at once (more than the
// converter keeps for reuse); none may be written over while it is held,
// and every one must be whole.
TEST(PlainPictureBufferTest, HeldPicturesKeepTheirPixels) {
  for (const bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "mirrored" : "upright");
    PlainPicture converter;
    std::vector<std::unique_ptr<duv::VideoFrame>> held;
    std::vector<std::vector<uint8_t>> seen;
    for (int i = 0; i < 20; ++i) {
      const uint8_t level = static_cast<uint8_t>(20 + 10 * i);
      auto out = converter.Convert(*Flat(64, 48, level), 32, 24, mirrored,
                                   kImageFormatBGRA);
      ASSERT_TRUE(out && out->pixel_buffer);
      seen.push_back(Bytes(*out));
      // A fresh converter's picture of the same frame: nothing stale or
      // unwritten in a reused buffer.
      PlainPicture fresh;
      auto expected = fresh.Convert(*Flat(64, 48, level), 32, 24, mirrored,
                                    kImageFormatBGRA);
      ASSERT_TRUE(expected);
      EXPECT_EQ(Bytes(*expected), seen.back()) << "picture " << i;
      held.push_back(std::move(out));
      // From the 12th on the first few are let go, to be taken again.
      if (i == 12) {
        for (int j = 0; j < 3; ++j)
          held[j].reset();
      }
    }
    for (size_t i = 0; i < held.size(); ++i) {
      if (held[i]) {
        EXPECT_EQ(seen[i], Bytes(*held[i])) << "held picture " << i;
      }
    }
  }
}

}  // namespace
}  // namespace avcore
