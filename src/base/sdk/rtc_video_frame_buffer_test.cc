/*
 * Checks the pixel buffer wrapper and the I420 wrappers through flat-coloured pictures, so a
 * correct crop or scale leaves the colour unchanged and a few samples are enough to judge a
 * result. FlatNv12 makes the sources, the tests wrap them with a crop and an adapted size, then
 * read back geometry, pixels or a new I420 buffer. Reference and lock counts are compared along
 * the way, so each test must release what it created.
 */
#include "base/sdk/rtc_video_frame_buffer.h"

#include <cstring>

#include "base/video/i420_buffer.h"
#include "gtest/gtest.h"

namespace {

using namespace platform;  // NOLINT: the platform calls read as they do there

// A '420f' buffer filled with one colour.
CVPixelBufferRef FlatNv12(int w, int h, uint8_t y, uint8_t u, uint8_t v) {
  // The caller owns the returned reference and gives it back with CVPixelBufferRelease. EXPECT is
  // used because gtest's ASSERT macros return void, which a function returning a buffer cannot do.
  CVPixelBufferRef buffer = nullptr;
  EXPECT_EQ(
      kCVReturnSuccess,
      CVPixelBufferCreate(w, h, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                          nullptr, &buffer));
  uint8_t* py =
      static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
  // Rows are stepped by bytes per row, which may exceed the width; only the first w bytes of each
  // are written.
  for (size_t r = 0; r < CVPixelBufferGetHeightOfPlane(buffer, 0); ++r)
    std::memset(py + r * CVPixelBufferGetBytesPerRowOfPlane(buffer, 0), y, w);
  uint8_t* puv =
      static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
  for (size_t r = 0; r < CVPixelBufferGetHeightOfPlane(buffer, 1); ++r) {
    uint8_t* row = puv + r * CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
    // The width of plane 1 counts U/V pairs, so each column takes two bytes, U first.
    for (size_t c = 0; c < CVPixelBufferGetWidthOfPlane(buffer, 1); ++c) {
      row[2 * c] = u;
      row[2 * c + 1] = v;
    }
  }
  return buffer;
}

TEST(ZephRTCCVPixelBufferTest, CropGeometry) {
  CVPixelBufferRef pixels = FlatNv12(64, 48, 1, 2, 3);
  auto full = ZephRTCCVPixelBuffer::initWithPixelBuffer(pixels);
  EXPECT_EQ(2, CFGetRetainCount(pixels)) << "the wrapper holds a reference";
  EXPECT_FALSE(full->requiresCropping());
  EXPECT_FALSE(full->requiresScalingToWidth(64, 48));
  EXPECT_TRUE(full->requiresScalingToWidth(32, 24));
  EXPECT_EQ(64, full->width());
  EXPECT_EQ(pixels, full->pixelBuffer());

  // The odd origin (3, 5) becomes (2, 4), which keeps the crop aligned with whole chroma samples.
  auto cropped =
      ZephRTCCVPixelBuffer::initWithPixelBuffer(pixels, 20, 10, 41, 21, 3, 5);
  EXPECT_EQ(2, cropped->cropX());
  EXPECT_EQ(4, cropped->cropY());
  EXPECT_TRUE(cropped->requiresCropping());
  // The temporary space holds U and V as separate planes, before and after scaling. A 41x21 crop
  // has 21x11 chroma samples, halves rounded up, and the 20x10 output has 10x5, so 2 * (231 + 50)
  // = 562 bytes.
  EXPECT_EQ(2 * (21 * 11 + 10 * 5),
            cropped->bufferSizeForCroppingAndScalingToWidth(20, 10));
  // Both wrappers hold a reference, so both must go before the count can return to the test's own
  // one.
  full.reset();
  cropped.reset();
  EXPECT_EQ(1, CFGetRetainCount(pixels));
  CVPixelBufferRelease(pixels);
  EXPECT_FALSE(ZephRTCCVPixelBuffer::initWithPixelBuffer(nullptr));
}

TEST(ZephRTCCVPixelBufferTest, CropAndScaleIntoAnotherBuffer) {
  CVPixelBufferRef pixels = FlatNv12(64, 48, 100, 60, 180);
  // Odd output sizes exercise the chroma rounding: 21x11 luma needs 11x6 chroma pairs. The zero
  // fill shows that the colours read later were written by the scaling.
  CVPixelBufferRef output = FlatNv12(21, 11, 0, 0, 0);
  auto wrapped =
      ZephRTCCVPixelBuffer::initWithPixelBuffer(pixels, 21, 11, 40, 30, 10, 8);
  std::vector<uint8_t> tmp(
      wrapped->bufferSizeForCroppingAndScalingToWidth(21, 11));
  ASSERT_TRUE(wrapped->cropAndScaleTo(output, tmp.data()));
  EXPECT_EQ(0, CVPixelBufferGetLockCount(output));
  EXPECT_EQ(0, CVPixelBufferGetLockCount(pixels));
  const uint8_t* y =
      static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(output, 0));
  const uint8_t* uv =
      static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(output, 1));
  EXPECT_EQ(100, y[0]);
  // The last luma sample, column 20 of row 10, shows that scaling reached the far corner.
  EXPECT_EQ(100, y[20 + 10 * CVPixelBufferGetBytesPerRowOfPlane(output, 0)]);
  EXPECT_EQ(60, uv[0]);
  // This is the V byte of the last pair, column 10 of row 5.
  EXPECT_EQ(180,
            uv[2 * 10 + 1 + 5 * CVPixelBufferGetBytesPerRowOfPlane(output, 1)]);

  // An output that cannot be locked: nothing done, nothing left locked.
  InjectPlatformFailure("CVPixelBufferLockBaseAddress", kCVReturnError);
  EXPECT_FALSE(wrapped->cropAndScaleTo(output, tmp.data()));
  EXPECT_EQ(0, CVPixelBufferGetLockCount(pixels));
  EXPECT_EQ(0, CVPixelBufferGetLockCount(output));

  // A crop outside the picture would read past the planes.
  auto outside =
      ZephRTCCVPixelBuffer::initWithPixelBuffer(pixels, 21, 11, 40, 30, 30, 8);
  // The crop spans columns 30 to 70 of a picture 64 wide.
  EXPECT_FALSE(outside->cropAndScaleTo(output, tmp.data()));
  EXPECT_FALSE(outside->toI420());

  // A BGRA output has no chroma plane to scale into.
  CVPixelBufferRef bgra = nullptr;
  ASSERT_EQ(
      kCVReturnSuccess,
      CVPixelBufferCreate(21, 11, kCVPixelFormatType_32BGRA, nullptr, &bgra));
  EXPECT_FALSE(wrapped->cropAndScaleTo(bgra, tmp.data()));
  EXPECT_FALSE(ZephRTCCVPixelBuffer::initWithPixelBuffer(bgra)->toI420());

  CVPixelBufferRelease(bgra);
  CVPixelBufferRelease(output);
  CVPixelBufferRelease(pixels);
  ClearInjectedFailures();
}

TEST(ZephRTCCVPixelBufferTest, ToI420GivesTheAdaptedSize) {
  CVPixelBufferRef pixels = FlatNv12(65, 33, 50, 70, 90);
  // The origin (1, 1) rounds down to (0, 0), and the 64x32 crop fits the 65x33 picture.
  auto wrapped =
      ZephRTCCVPixelBuffer::initWithPixelBuffer(pixels, 31, 15, 64, 32, 1, 1);
  std::shared_ptr<RTCI420Buffer> i420 = wrapped->toI420();
  ASSERT_TRUE(i420);
  EXPECT_EQ(31, i420->width());
  EXPECT_EQ(15, i420->height());
  // Chroma sizes round up: (31 + 1) / 2 = 16 and (15 + 1) / 2 = 8.
  EXPECT_EQ(16, i420->chromaWidth());
  EXPECT_EQ(8, i420->chromaHeight());
  EXPECT_EQ(50, i420->dataY()[30 + 14 * i420->strideY()]);
  EXPECT_EQ(70, i420->dataU()[15 + 7 * i420->strideU()]);
  EXPECT_EQ(90, i420->dataV()[0]);
  EXPECT_EQ(0, CVPixelBufferGetLockCount(pixels));
  EXPECT_EQ(i420, i420->toI420());
  CVPixelBufferRelease(pixels);
}

TEST(RTCI420BufferTest, WrapsAndSharesTheFrameBuffer) {
  auto mutable_buffer = RTCMutableI420Buffer::initWithWidth(5, 3);
  ASSERT_TRUE(mutable_buffer);
  // A 5x3 picture has 3x2 chroma samples, so index 5 is the last V sample at a stride of 3.
  mutable_buffer->mutableDataV()[5] = 42;
  EXPECT_EQ(3, mutable_buffer->strideU());
  EXPECT_EQ(42, mutable_buffer->dataV()[5]);

  rtc::scoped_refptr<webrtc::I420Buffer> native =
      webrtc::I420Buffer::Create(8, 8, 16, 8, 8);
  auto wrapped = RTCI420Buffer::initWithFrameBuffer(native);
  EXPECT_EQ(native.get(), wrapped->nativeI420Buffer().get());
  // The wrapper shares the native buffer without copying it, so there are now two references.
  EXPECT_FALSE(native->HasOneRef());
  EXPECT_EQ(16, wrapped->strideY());
  EXPECT_FALSE(RTCI420Buffer::initWithWidth(0, 8));
  EXPECT_FALSE(RTCI420Buffer::initWithFrameBuffer(nullptr));
}

}  // namespace
