/*
 * Exercises frame input objects: the algorithm size under rotation, the choice of downscale
 * divisor, the cached BGRA copies, and the locking of pixel buffers. Inputs over plain memory come
 * from MakeInput, while the pixel-buffer test builds its own buffers and fills them with FillRows
 * so that wrong offsets show. Expectations reach past return values to log lines, exception
 * counts, lock counts and pointer identity, because caching and in-place wrapping are part of what
 * is checked. The pixel-buffer case follows a strict order: create, lock, read, release, then
 * confirm that locking again is refused.
 */
#include "marlo/algorithm/alg_input_data.h"

#include <string.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_cv_errors.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/testing/test_entry.h"

namespace marlo {
namespace algorithm {
namespace {

using platform::CVPixelBufferRef;

// Builds an input over borrowed pixels, which the caller must keep alive. The fixed arguments
// describe packed rows (stride 0) and no flip, so a test varies just size, format and angles.
SharedRef<AlgInputData> MakeInput(TestEntry* entry,
                                  uint8_t* pixels,
                                  int w,
                                  int h,
                                  uint8_t format,
                                  int input_angle = 0,
                                  int output_angle = 0) {
  return CreateRef<AlgInputData>(entry, pixels, AlgSize{w, h, 0}, format, 0,
                                 input_angle, 0.f, output_angle, 0, 4);
}

// The two angles decide together whether the sides swap. Input 270 with output 90 keeps 1280 x
// 720, while a lone quarter turn on either side gives 720 x 1280. Pixels are null because only the
// description matters here.
TEST(AlgInputDataTest, AlgSizeSwapsForQuarterTurns) {
  TestEntry entry;
  const struct {
    int input, output, width, height;
  } kCases[] = {{90, 0, 720, 1280},
                {180, 0, 1280, 720},
                {270, 90, 1280, 720},
                {0, 270, 720, 1280}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.input) + "/" + std::to_string(c.output));
    auto input =
        MakeInput(&entry, nullptr, 1280, 720, kAlgImageNV12, c.input, c.output);
    const AlgSize size = input->GetAlgSize();
    EXPECT_EQ(c.width, size.width);
    EXPECT_EQ(c.height, size.height);
  }
}

TEST(AlgInputDataTest, ScaleDivisorKeepsBothSidesAboveTheTarget) {
  // The divisor message is logged at level 3, so the threshold is set to let it through. The
  // previous level is put back at the end, or later tests would run with this one.
  const int old_level = SetMinLogLevelForTesting(3);
  MarloLogCapture log;
  // The short side is measured against 360, or 240 when saving power: 1080 / 4 = 270 still clears
  // 240, but 1080 / 2 = 540 is the choice for 360. A divisor of 3 is not used even where it would
  // land exactly on the target, as with 1080 / 3 = 360. An empty frame must give 1, since callers
  // divide by the result.
  const struct {
    int w, h;
    bool power_saving;
    int divisor;
  } kCases[] = {
      {720, 1280, false, 2}, {720, 1280, true, 2}, {1080, 1920, false, 2},
      {1080, 1920, true, 4}, {640, 480, false, 1}, {640, 480, true, 2},
      {721, 1280, false, 1}, {1280, 720, true, 2}, {0, 0, false, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) +
                 (c.power_saving ? " power saving" : ""));
    EXPECT_EQ(c.divisor,
              AlgInputData::CalculateScaleDivisor(c.w, c.h, c.power_saving));
    // Each case has its own size and target in the text, so a count of 1 holds although one
    // capture spans the whole loop.
    const std::string line = "TEST_缩放==CalculateScaleDivisor SRC=[" +
                             std::to_string(c.w) + " * " + std::to_string(c.h) +
                             "], target = " + (c.power_saving ? "240" : "360") +
                             ", SO SCALE = " + std::to_string(c.divisor) +
                             "=====";
    EXPECT_EQ(1, log.Count(3, line));
  }
  SetMinLogLevelForTesting(old_level);
}

TEST(AlgInputDataTest, BgraCopiesAreMadeOncePerSize) {
  TestEntry entry;
  MarloLogCapture log;
  const int w = 64, h = 48;
  // I420 needs a full luma plane plus two quarter-size chroma planes: 64 * 48 * 3 / 2 = 4608
  // bytes.
  std::vector<uint8_t> i420(w * h * 3 / 2);
  for (size_t i = 0; i < i420.size(); ++i)
    i420[i] = static_cast<uint8_t>(i * 7);
  auto input = MakeInput(&entry, i420.data(), w, h, kAlgImageI420);
  uint8_t* first = input->GetBGRAResizedData(32, 32);
  ASSERT_NE(nullptr, first);
  // Two images after one request: the full-size BGRA conversion and the 32 x 32 copy made from it.
  EXPECT_EQ(2u, input->ResizedImageCountForTesting());
  EXPECT_EQ(first, input->GetBGRAResizedData(32, 32));
  EXPECT_EQ(2u, input->ResizedImageCountForTesting());
  // A new size reuses the full-size conversion and adds one entry, so the count goes from 2 to 3
  // rather than to 4.
  uint8_t* small = input->GetBGRAResizedData(16, 16);
  ASSERT_NE(nullptr, small);
  EXPECT_EQ(3u, input->ResizedImageCountForTesting());
  // The full-size conversion, then nearest-neighbour resizing.
  cv::Mat bgra, expected;
  cv::cvtColor(cv::Mat(h * 3 / 2, w, CV_8UC1, i420.data()), bgra,
               cv::COLOR_YUV2BGRA_I420);
  cv::resize(bgra, expected, cv::Size(16, 16), 0, 0, cv::INTER_NEAREST);
  // The matrix allocated by resize has no row padding, so all 16 * 16 * 4 = 1024 bytes can be
  // compared in one go.
  EXPECT_EQ(0, memcmp(expected.data, small, 16 * 16 * 4));

  // Other formats have no BGRA source; an empty input has nothing at all.
  std::vector<uint8_t> nv12(w * h * 3 / 2);
  auto other = MakeInput(&entry, nv12.data(), w, h, kAlgImageNV12);
  EXPECT_EQ(nullptr, other->GetBGRAResizedData(32, 32));
  EXPECT_EQ(1, log.Count(6, "mImageBGRAResized is empty!"));
  auto empty = MakeInput(&entry, nullptr, 0, 0, kAlgImageI420);
  EXPECT_EQ(nullptr, empty->GetBGRAResizedData(32, 32));
  EXPECT_EQ(1, log.Count(6, "GetBGRAResizedData srcSize == 0!"));
  // An odd height has no I420 layout: OpenCV's refusal is caught and
  // counted.
  const int64_t caught = GetCvExceptionCount();
  // The 48-row buffer is larger than 47 rows need, so the odd height alone causes the failure. The
  // counter is compared with its earlier value because other code may already have raised it.
  auto odd = MakeInput(&entry, i420.data(), w, h - 1, kAlgImageI420);
  EXPECT_EQ(nullptr, odd->GetBGRAResizedData(32, 32));
  EXPECT_EQ(caught + 1, GetCvExceptionCount());
}

// Fills a buffer's rows with a pattern that tells row and column apart,
// padding bytes with 0xEE so that a copy that reads them shows.
void FillRows(uint8_t* base,
              size_t bytes_per_row,
              size_t row_bytes,
              int rows,
              int seed) {
  for (int y = 0; y < rows; ++y) {
    uint8_t* row = base + y * bytes_per_row;
    // The whole row is marked first and the pattern written over its start, which leaves the
    // marker in the padding alone. With seed 100, row 1 and column 2 hold 100 + 31 + 6 = 137.
    memset(row, 0xEE, bytes_per_row);
    for (size_t x = 0; x < row_bytes; ++x)
      row[x] = static_cast<uint8_t>(seed + y * 31 + x * 3);
  }
}

TEST(AlgInputDataTest, PixelBufferLockCopiesOrWrapsByFormat) {
  using namespace platform;  // NOLINT: the pixel-buffer calls
  TestEntry entry;
  const int w = 720, h = 32;
  // One buffer layout with the format and stride expected after locking. A stride of 0 stands for
  // packed rows: BGRA at 720 * 4 = 2880 bytes reports 0, and at 3072 it reports 3072.
  struct Case {
    const char* name;
    OSType type;
    size_t bytes_per_row;  // 0: planar, made with a 64-byte alignment
    uint8_t format;
    uint16_t stride;
  };
  const Case kCases[] = {
      {"420f", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 0, kAlgImageNV12,
       0},
      {"420v", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 0,
       kAlgImageNV12, 0},
      {"BGRA packed", kCVPixelFormatType_32BGRA, 2880, kAlgImageBGRA, 0},
      {"BGRA padded", kCVPixelFormatType_32BGRA, 3072, kAlgImageBGRA, 3072},
      {"2vuy padded", kCVPixelFormatType_422YpCbCr8, 1504, kAlgImageGrey, w},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CVPixelBufferRef buffer = nullptr;
    // Backs the buffers made from existing bytes, which do not copy them. It is declared outside
    // the inner block so that it outlives both the input and the buffer release.
    std::vector<uint8_t> memory;
    if (c.bytes_per_row == 0) {
      CVPixelBufferAttributes attributes;
      attributes.bytes_per_row_alignment = 1024;  // rows padded past 720
      ASSERT_EQ(kCVReturnSuccess,
                CVPixelBufferCreate(w, h, c.type, &attributes, &buffer));
      // The chroma plane has half the rows but still w bytes in each, as every U and V pair covers
      // two columns. Its different seed keeps it from passing for luma.
      for (size_t plane = 0; plane < 2; ++plane) {
        FillRows(static_cast<uint8_t*>(
                     CVPixelBufferGetBaseAddressOfPlane(buffer, plane)),
                 CVPixelBufferGetBytesPerRowOfPlane(buffer, plane), w,
                 plane ? h / 2 : h, plane ? 100 : 0);
      }
    } else {
      memory.resize(c.bytes_per_row * h);
      const size_t row_bytes =
          c.type == kCVPixelFormatType_32BGRA ? w * 4 : w * 2;
      FillRows(memory.data(), c.bytes_per_row, row_bytes, h, 0);
      ASSERT_EQ(kCVReturnSuccess,
                CVPixelBufferCreateWithBytes(w, h, c.type, memory.data(),
                                             c.bytes_per_row, nullptr, nullptr,
                                             nullptr, &buffer));
    }
    {
      // The inner scope destroys the input before the buffer is released below. Size is known
      // straight away, but the pixel pointer stays null until LockData.
      auto input = CreateRef<AlgInputDataPixelBuffer>(&entry, buffer, 90, 0, 2);
      input->SetExposureInfo(ExposureInfo{1, 400, -1.5f});
      EXPECT_EQ(w, input->GetSize()->width);
      EXPECT_EQ(h, input->GetSize()->height);
      EXPECT_EQ(nullptr, input->GetData());
      ASSERT_TRUE(input->LockData());
      // A second lock call succeeds without locking the buffer again, so the single ReleaseData
      // below brings the count back to 0.
      EXPECT_TRUE(input->LockData());  // once only
      EXPECT_EQ(1, CVPixelBufferGetLockCount(buffer));
      EXPECT_EQ(c.format, input->GetImgFormat());
      EXPECT_EQ(c.stride, input->GetStride());
      const uint8_t* pixels = input->GetData();
      ASSERT_NE(nullptr, pixels);
      if (c.format == kAlgImageNV12) {
        // Packed rows: luma row y then chroma row y, w bytes each.
        for (int y : {0, h - 1})
          EXPECT_EQ(
              0, memcmp(pixels + y * w,
                        static_cast<uint8_t*>(
                            CVPixelBufferGetBaseAddressOfPlane(buffer, 0)) +
                            y * CVPixelBufferGetBytesPerRowOfPlane(buffer, 0),
                        w));
        // Packed chroma starts right after the luma, at 720 * 32 = 23040. Checking the last row
        // catches a copy that stepped by the wrong row length, since that error grows with each
        // row.
        const uint8_t* chroma = pixels + w * h;
        const uint8_t* source = static_cast<uint8_t*>(
            CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
        const size_t step = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
        EXPECT_EQ(0, memcmp(chroma + (h / 2 - 1) * w,
                            source + (h / 2 - 1) * step, w));
      } else if (c.format == kAlgImageBGRA) {
        EXPECT_EQ(memory.data(), pixels);  // in place
      } else {
        // The luma of every pixel, row by row: no skew from the padding.
        for (int y : {0, 1, h - 1}) {
          for (int x : {0, 1, w - 1}) {
            // In 2vuy, luma sits at the odd bytes, after Cb or Cr. For row 1 and column 1, source
            // byte 1504 + 3 = 1507 must land at 720 + 1 = 721 in the packed copy.
            EXPECT_EQ(memory[y * c.bytes_per_row + 2 * x + 1],
                      pixels[y * w + x])
                << y << "," << x;
          }
        }
      }
      // Exposure was set before the lock and must survive it.
      EXPECT_EQ(1, input->GetExposureInfo()->valid);
      EXPECT_EQ(400, input->GetExposureInfo()->iso);
      EXPECT_FLOAT_EQ(-1.5f, input->GetExposureInfo()->brightness);
      input->ReleaseData();
      EXPECT_EQ(0, CVPixelBufferGetLockCount(buffer));
      EXPECT_EQ(nullptr, input->GetData());
      EXPECT_FALSE(input->LockData());  // the buffer was let go
    }
    CVPixelBufferRelease(buffer);
  }
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
