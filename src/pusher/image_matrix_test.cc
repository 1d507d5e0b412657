/*
 * Checks the converter's geometry through its getters and its pixels by converting small synthetic
 * frames. The planes are mostly one flat value, so single bytes can be compared without depending
 * on the scaling filter. Tests that convert follow the required order of source, output and crop,
 * then Init, then Convert. Refusals are checked by return code.
 */
#include "pusher/image_matrix.h"

#include <string>
#include <vector>

#include "base/rtc_base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace avcore {
namespace {

using ::testing::HasSubstr;

// Format numbers of the converter's table.
constexpr int kBgra = 2;
constexpr int kArgb = 3;
constexpr int kI420 = 5;
constexpr int kYv12 = 6;
constexpr int kNv12 = 8;

// A planar 4:2:0 frame (I420, or YV12 with the chroma planes swapped).
std::vector<uint8_t> Planar(int width,
                            int height,
                            uint8_t y,
                            uint8_t first,
                            uint8_t second) {
  const size_t luma = static_cast<size_t>(width) * height;
  const size_t chroma =
      static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
  // The whole frame starts as luma and the two chroma planes are then overwritten. Chroma sides
  // round up as in the converter, so odd sizes give frames of the right length.
  std::vector<uint8_t> frame(luma + 2 * chroma, y);
  std::fill(frame.begin() + luma, frame.begin() + luma + chroma, first);
  std::fill(frame.begin() + luma + chroma, frame.end(), second);
  return frame;
}

TEST(ImageMatrixTest, CropIsGivenInOutputOrientation) {
  struct Case {
    int rotation;
    int x, y, width, height;  // expected, in source coordinates
  };
  // All rows come from the same request, 10,20 100x50 on a 1280x720 source. At 180 degrees x =
  // 1280 - 10 - 100 = 1170 and y = 720 - 20 - 50 = 650; at 270 degrees x = 1280 - 20 - 50 = 1210
  // and y = 10.
  const Case kCases[] = {
      {0, 10, 20, 100, 50},
      {90, 20, 610, 50, 100},
      {180, 1170, 650, 100, 50},
      {270, 1210, 10, 50, 100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rotation);
    ImageMatrix m;
    m.SetSource(1280, 720, kI420);
    // Neither an output nor Init is needed, because SetCrop computes the rectangle at once from
    // the source size.
    m.SetCrop(c.rotation, 10, 20, 100, 50);
    EXPECT_EQ(c.x, m.crop_x());
    EXPECT_EQ(c.y, m.crop_y());
    EXPECT_EQ(c.width, m.crop_width());
    EXPECT_EQ(c.height, m.crop_height());
  }
}

TEST(ImageMatrixTest, FormatTableAndAlignment) {
  const char* const kNames[] = {"BGR3", "RGB3", "BGRA", "ARGB", "ABGR",
                                "I420", "YV12", "NV21", "NV12", "I420",
                                "NV21", "YU24", "YU24"};
  for (int format = 0; format < 13; ++format) {
    int32_t fourcc = 0;
    ImageMatrix::FormatToFourCC(format, &fourcc);
    // Reads the code as bytes in memory, which spells the name in order on a little-endian
    // machine.
    EXPECT_EQ(kNames[format],
              std::string(reinterpret_cast<const char*>(&fourcc), 4));
  }

  // Collects log text so that the message for an unknown format can be checked along with its
  // result.
  class Sink : public rtc::LogSink {
   public:
    Sink() : rtc::LogSink(2) {}  // the front end's channel
    void OnLogMessage(const std::string& m) override { text += m; }
    std::string text;
  } sink;
  rtc::LogMessage::AddLogToStream(&sink, rtc::LS_DEBUG);
  int32_t fourcc = 0;
  // The table ends at 12, so 13 is the first number out of range.
  ImageMatrix::FormatToFourCC(13, &fourcc);
  // The stream holds a pointer to the local sink, so it must be removed before the sink goes out
  // of scope.
  rtc::LogMessage::RemoveLogToStream(&sink);
  EXPECT_EQ(-1, fourcc);
  EXPECT_THAT(sink.text, HasSubstr("[D] (image_matrix:"));
  EXPECT_THAT(sink.text, HasSubstr("[image_matrix]not support foramt 13"));

  ImageMatrix m;
  m.SetOutput(540, 960, kI420, 16);
  EXPECT_EQ(544, m.aligned_width());
  m.SetOutput(540, 960, kI420, 0);  // no alignment instead of a crash
  EXPECT_EQ(540, m.aligned_width());
}

TEST(ImageMatrixTest, LetterboxesAWideCropIntoATallOutput) {
  ImageMatrix m;
  m.SetSource(1280, 720, kI420);
  m.SetOutput(720, 1280, kI420, 16);
  m.SetCrop(0, 0, 0, 1280, 720);
  ASSERT_EQ(0, m.Init());
  const std::vector<uint8_t> src = Planar(1280, 720, 200, 90, 60);
  // 720 is already a multiple of 16, so the output has no padding columns and this is its exact
  // size.
  std::vector<uint8_t> dst(720 * 1280 * 3 / 2);
  ASSERT_EQ(0, m.Convert(src.data(), dst.data()));

  // 720 x 406 centred: rows 436..841 hold the picture, the rest is black.
  const auto luma = [&](int row) { return dst[row * 720 + 360]; };
  // The checks sit on both sides of each border, so a picture shifted by a single row fails.
  EXPECT_EQ(16, luma(0));
  EXPECT_EQ(16, luma(435));
  EXPECT_EQ(200, luma(436));
  EXPECT_EQ(200, luma(841));
  EXPECT_EQ(16, luma(842));
  EXPECT_EQ(16, luma(1279));
  // The chroma planes are 360x640 and the picture covers their rows 218 to 420. Row 300 therefore
  // shows the source colour, and the first sample lies in the upper bar.
  const uint8_t* u = dst.data() + 720 * 1280;
  const uint8_t* v = u + 360 * 640;
  EXPECT_EQ(128, u[0]);
  EXPECT_EQ(90, u[300 * 360 + 180]);
  EXPECT_EQ(60, v[300 * 360 + 180]);
}

TEST(ImageMatrixTest, Yv12ChromaKeepsItsColours) {
  ImageMatrix m;
  m.SetSource(64, 32, kYv12);
  m.SetOutput(32, 16, kI420, 1);
  m.SetCrop(0, 0, 0, 64, 32);
  ASSERT_EQ(0, m.Init());
  // YV12 stores V before U.
  const std::vector<uint8_t> src = Planar(64, 32, 100, /*v=*/60, /*u=*/90);
  std::vector<uint8_t> dst(32 * 16 * 3 / 2);
  ASSERT_EQ(0, m.Convert(src.data(), dst.data()));
  EXPECT_EQ(100, dst[0]);
  // The I420 output has 512 luma bytes, then 128 of U, then V from byte 640. Swapped planes would
  // exchange 90 and 60.
  EXPECT_EQ(90, dst[32 * 16]);           // U
  EXPECT_EQ(60, dst[32 * 16 + 16 * 8]);  // V
}

TEST(ImageMatrixTest, RotatesAndMirrors) {
  struct Case {
    bool mirror;
    std::vector<uint8_t> luma;  // 2 x 4 after turning clockwise
  };
  // The source rows are 10 20 30 40 and 50 60 70 80. Turned clockwise, the left column read from
  // bottom to top becomes the first row, 50 10; mirroring then swaps the two values of each row.
  const Case kCases[] = {
      {false, {50, 10, 60, 20, 70, 30, 80, 40}},
      {true, {10, 50, 20, 60, 30, 70, 40, 80}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mirror);
    ImageMatrix m;
    m.SetSource(4, 2, kI420);
    m.SetMirror(c.mirror);
    m.SetOutput(2, 4, kI420, 1);
    // The 2x4 rectangle is in output orientation and selects the whole 4x2 source. Since the
    // output is also 2x4, nothing is scaled and the luma can be compared exactly.
    m.SetCrop(90, 0, 0, 2, 4);
    ASSERT_EQ(0, m.Init());
    std::vector<uint8_t> src = Planar(4, 2, 0, 128, 128);
    for (int i = 0; i < 8; ++i)
      src[i] = static_cast<uint8_t>(10 * (i + 1));
    std::vector<uint8_t> dst(2 * 4 * 3 / 2);
    ASSERT_EQ(0, m.Convert(src.data(), dst.data()));
    EXPECT_EQ(c.luma, std::vector<uint8_t>(dst.begin(), dst.begin() + 8));
  }
}

TEST(ImageMatrixTest, PassThroughCopiesWholePackedFrames) {
  ImageMatrix m;
  m.SetSource(64, 32, kArgb);
  m.SetOutput(64, 32, kArgb, 16);
  m.SetCrop(0, 0, 0, 64, 32);
  ASSERT_EQ(0, m.Init());
  EXPECT_TRUE(m.pass_through());
  EXPECT_EQ(64u * 32 * 4, m.source_size());
  std::vector<uint8_t> src(64 * 32 * 4);
  // Because 7 is odd, any 256 neighbouring bytes all differ, so a shifted or shortened copy shows
  // up.
  for (size_t i = 0; i < src.size(); ++i)
    src[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> dst(src.size());
  ASSERT_EQ(0, m.Convert(src.data(), dst.data()));
  EXPECT_EQ(src, dst);

  // A partial crop is a conversion, not a copy.
  m.SetCrop(0, 0, 0, 32, 16);
  // The sizes and formats are still equal; only the crop differs, and the decision changes once
  // Init runs again.
  ASSERT_EQ(0, m.Init());
  EXPECT_FALSE(m.pass_through());
}

TEST(ImageMatrixTest, ConvertsToPackedOutput) {
  ImageMatrix m;
  m.SetSource(16, 8, kNv12);
  m.SetOutput(16, 8, kBgra, 1);
  m.SetCrop(0, 0, 0, 16, 8);
  ASSERT_EQ(0, m.Init());
  // NV12 interleaves its chroma, but with U and V equal the planar helper yields the same bytes.
  const std::vector<uint8_t> src = Planar(16, 8, 235, 128, 128);  // white
  std::vector<uint8_t> dst(16 * 8 * 4);
  ASSERT_EQ(0, m.Convert(src.data(), dst.data()));
  EXPECT_GE(dst[0], 250);
  EXPECT_EQ(255, dst[3]);  // alpha
}

TEST(ImageMatrixTest, RefusesWhatDoesNotFit) {
  std::vector<uint8_t> frame(64 * 64 * 4);
  {
    ImageMatrix m;  // nothing configured
    EXPECT_EQ(-1, m.Init());
    // Without a successful Init there is no output buffer, so Convert refuses before touching the
    // frame.
    EXPECT_EQ(-1, m.Convert(frame.data(), frame.data()));
  }
  {
    ImageMatrix m;
    m.SetSource(32, 32, kI420);
    m.SetOutput(32, 32, kI420, 1);
    // Only 32 - 16 = 16 columns remain to the right of the offset, fewer than the 32 requested.
    m.SetCrop(0, 16, 16, 32, 32);  // reaches past the frame
    EXPECT_EQ(-1, m.Init());
    // A refused setup does not spoil the object: a fitting crop and another Init make it usable.
    m.SetCrop(0, 0, 0, 32, 32);
    ASSERT_EQ(0, m.Init());
    EXPECT_EQ(-1, m.Convert(nullptr, frame.data()));
    m.Reset();
    EXPECT_EQ(-1, m.Convert(frame.data(), frame.data()));
  }
  {
    // Odd sizes: the work buffers hold the rounded-up chroma planes.
    ImageMatrix m;
    m.SetSource(7, 5, kI420);
    m.SetOutput(3, 3, kI420, 1);
    m.SetCrop(0, 1, 1, 3, 3);
    ASSERT_EQ(0, m.Init());
    const std::vector<uint8_t> src = Planar(7, 5, 90, 100, 110);
    // A 3x3 output has 9 luma bytes and two 2x2 chroma planes, 17 in all, so index 16 is the last
    // V sample.
    std::vector<uint8_t> dst(9 + 2 * 4);
    ASSERT_EQ(0, m.Convert(src.data(), dst.data()));
    EXPECT_EQ(90, dst[0]);
    EXPECT_EQ(110, dst[16]);
  }
}

}  // namespace
}  // namespace avcore
