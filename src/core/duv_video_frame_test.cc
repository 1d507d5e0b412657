/*
 * Checks how VideoFrame sets its strides, plane sizes, total size and pixel ownership when it
 * allocates memory itself, wraps a pixel buffer, takes over a memory block or names a texture. The
 * first test runs a table of formats through the allocating constructor. The others build frames
 * from one source each, and two of them end an owner's life early to see that the pixels outlive
 * it.
 */
#include "core/duv_video_frame.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace duv {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(DuvVideoFrameTest, PlaneSizesFollowTheFormat) {
  struct Case {
    int32_t format;
    int32_t width;
    int32_t height;
    int32_t strides[4];
    int32_t sizes[4];
  };
  // Each row gives format, width, height and strides, then the expected bytes per plane: stride
  // times plane rows. For format 5 at 1280x720 that is 1280 * 720 = 921600 and 640 * 360 = 230400
  // per chroma plane. Strides beyond the format's plane count are ignored, as with the 7s of
  // format 7. In the last row 65536 * 65536 does not fit in 32 bits and gives 0, while 2 * 32768 =
  // 65536 still counts.
  const Case kCases[] = {
      {5, 1280, 720, {1280, 640, 640, 0}, {921600, 230400, 230400, 0}},
      {9, 1280, 720, {1280, 640, 640, 0}, {921600, 230400, 230400, 0}},
      {8, 640, 360, {640, 640, 0, 0}, {230400, 115200, 0, 0}},
      {7, 640, 360, {640, 640, 7, 7}, {230400, 115200, 0, 0}},
      {11, 4, 2, {4, 4, 4, 4}, {8, 8, 8, 0}},
      {0, 4, 2, {12, 12, 12, 0}, {24, 24, 24, 0}},
      {4, 10, 3, {10, 10, 10, 10}, {30, 30, 30, 30}},
      {13, 2, 2, {8, 8, 8, 8}, {16, 16, 16, 16}},
      // Odd heights: the chroma rows the converters write ((h + 1) / 2).
      {5, 7, 5, {7, 4, 4, 0}, {35, 12, 12, 0}},
      {8, 7, 5, {8, 8, 0, 0}, {40, 24, 0, 0}},
      // Texture and unknown formats have no planes.
      {14, 64, 64, {64, 0, 0, 0}, {0, 0, 0, 0}},
      {15, 64, 64, {64, 0, 0, 0}, {0, 0, 0, 0}},
      {99, 64, 64, {64, 64, 64, 64}, {0, 0, 0, 0}},
      {-1, 64, 64, {64, 64, 64, 64}, {0, 0, 0, 0}},
      // Sizes past 32 bits and negative strides are not described.
      {5, 65536, 65536, {65536, -2, 2, 0}, {0, 0, 65536, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "format " << c.format << " " << c.width << "x" << c.height);
    // ImageFormat has a fixed int32_t base, so casting codes such as 99 is well defined and
    // reaches the unknown-format case.
    VideoFrame frame(c.width, c.height, c.strides,
                     static_cast<avcore::ImageFormat>(c.format), 1000, 90);
    EXPECT_THAT(frame.plane_sizes, ElementsAreArray(c.sizes));
    int64_t total = 0;
    for (int32_t s : c.sizes)
      total += s;
    EXPECT_EQ(total, frame.size);
    EXPECT_EQ(frame.data, frame.buffer.get());
    EXPECT_EQ(avcore::kPluginDataRawVideo, frame.type());
    EXPECT_EQ(nullptr, frame.pixel_buffer);
    EXPECT_EQ(1, frame.frame_tag);
    EXPECT_EQ(90, frame.rotation);
    EXPECT_EQ(1000, frame.timestamp);
    if (frame.size > 0) {
      // The whole allocation is there (the address sanitizer checks).
      memset(frame.data, 0, frame.size);
    }
  }
}

TEST(DuvVideoFrameTest, PixelBufferFrameOwnsExactlyOneReference) {
  platform::CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(platform::kCVReturnSuccess,
            platform::CVPixelBufferCreate(
                100, 4, platform::kCVPixelFormatType_32BGRA, nullptr, &buffer));
  // The row length comes from the buffer because rows may be padded past 100 * 4 bytes. Dividing
  // by 4 turns bytes into the per-channel stride that packed formats use.
  const int32_t row =
      static_cast<int32_t>(platform::CVPixelBufferGetBytesPerRow(buffer) / 4);
  platform::CVPixelBufferRetain(buffer);  // Ours, to watch the count.
  {
    // The frame takes over the creation reference.
    const int32_t strides[4] = {row, 0, 0, 0};
    auto frame = std::make_shared<VideoFrame>(
        buffer, 100, 4, avcore::kImageFormatBGRA, strides, 5, 0);
    // One reference is the frame's, one the test's; a constructor that retained the buffer again
    // would give 3.
    EXPECT_EQ(2, platform::CFGetRetainCount(buffer));
    // The factor 4 here is the height in rows, not the bytes per pixel.
    EXPECT_THAT(frame->plane_sizes, ElementsAre(row * 4, 0, 0, 0));
    EXPECT_EQ(0, frame->size);
    EXPECT_EQ(nullptr, frame->data);
    EXPECT_FALSE(frame->buffer);
    // Shared by consumers, released once with the last of them.
    std::shared_ptr<avcore::PluginData> consumer = frame;
    frame.reset();
    EXPECT_EQ(2, platform::CFGetRetainCount(buffer));
  }
  // The block's end destroyed the consumer, the frame's last owner, leaving only the test's
  // reference.
  EXPECT_EQ(1, platform::CFGetRetainCount(buffer));
  platform::CVPixelBufferRelease(buffer);
}

TEST(DuvVideoFrameTest, MemoryFramesShareTheirPixels) {
  const int32_t strides[4] = {4, 2, 2, 0};
  // 24 bytes: 16 of luma and two chroma planes of 4. The test never frees them, as the frame takes
  // them over.
  auto* pixels = static_cast<uint8_t*>(malloc(4 * 4 * 3 / 2));
  memset(pixels, 7, 24);
  auto first = std::make_unique<VideoFrame>(pixels, 24, 4, 4, strides,
                                            avcore::kImageFormatI420, 0, 0);
  EXPECT_EQ(pixels, first->data);
  EXPECT_EQ(24, first->size);
  EXPECT_THAT(first->plane_sizes, ElementsAre(16, 4, 4, 0));
  // A second frame over the same memory keeps it alive.
  const int32_t luma[4] = {4, 0, 0, 0};
  VideoFrame second(static_cast<uint8_t*>(nullptr), 0, 4, 4, luma,
                    avcore::kImageFormatI420, 0, 0);
  // Copying the buffer adds an owner; the data pointer alone would dangle after first.reset().
  second.buffer = first->buffer;
  second.data = first->data;
  first.reset();
  // Index 23 is the last of the 24 bytes.
  EXPECT_EQ(7, second.data[23]);
}

TEST(DuvVideoFrameTest, TextureFrame) {
  VideoFrame frame(42, 64, 32, avcore::kImageFormatTexture2D, 77);
  EXPECT_EQ(42, frame.texture_id);
  // The width becomes the first stride, yet a texture has no planes, so the sizes stay 0.
  EXPECT_THAT(frame.strides, ElementsAre(64, 0, 0, 0));
  EXPECT_THAT(frame.plane_sizes, ElementsAre(0, 0, 0, 0));
  EXPECT_EQ(nullptr, frame.data);
  EXPECT_EQ(nullptr, frame.pixel_buffer);
  EXPECT_EQ(0, frame.rotation);
  EXPECT_EQ(77, frame.timestamp);
  EXPECT_FALSE(frame.has_side_data);
}

}  // namespace
}  // namespace duv
