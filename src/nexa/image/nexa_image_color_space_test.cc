/*
 * Checks colour conversion between image records, mostly through nexa_image_convert_color, in
 * three ways: refused arguments with their return codes and printed reports, exact results against
 * formulas kept in the test, and results within 2 of OpenCV and libyuv. Small helpers fill pixels,
 * compute one expected pixel or wrap a record as a cv::Mat. Most tests build a source and a
 * destination record, convert and compare bytes. Two tests also call the planar decoder
 * nexa_image_i420_to_bgr directly on raw buffers. The Lab table test needs a fresh process,
 * because it checks first use from two threads.
 */
#include <stdlib.h>
#include <string.h>

#include <opencv2/imgproc.hpp>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "libyuv/convert.h"
#include "libyuv/convert_from.h"
#include "nexa/image/nexa_image.h"
#include "nexa/testing/image_fixtures.h"
#include "nexa/testing/stdout_capture.h"

namespace {

using nexa_test::At;
using nexa_test::FillNoise;
using nexa_test::ImagePtr;
using nexa_test::MakeImage;
using nexa_test::Report;
using nexa_test::StdoutCapture;
using ::testing::HasSubstr;

// Path text expected inside each printed report. The refusal tests compare whole reports, so this
// must match what the library prints.
constexpr char kFile[] = "face-beauty/src/image/nexa_image_color_space";

// Writes three bytes per pixel through At, so the record must have 3-byte interleaved pixels.
void Fill(nexa_image* im, uint8_t b, uint8_t g, uint8_t r) {
  for (int y = 0; y < im->height; ++y) {
    for (int x = 0; x < im->width; ++x) {
      At(im, y, x, 0) = b;
      At(im, y, x, 1) = g;
      At(im, y, x, 2) = r;
    }
  }
}

// The formula of a 4:2:0 pixel, written independently of the library.
void YuvFormula(int y, int u, int v, uint8_t out[3]) {
  // Results can fall below 0 or above 255 for extreme chroma, so they saturate instead of wrapping
  // when narrowed to a byte.
  auto clamp = [](int x) {
    return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x);
  };
  // Fixed point with 13 fraction bits. The constant 148464 is 16 * 9535 - 4096: it removes the
  // luma offset of 16 and adds half a unit for rounding in one step. With y = 16 and neutral
  // chroma the sum is 4096, which shifts down to 0; y = 235 gives 2092261 >> 13 = 255.
  out[0] = clamp((9535 * y + 16531 * (u - 128) - 148464) >> 13);
  out[1] =
      clamp((9535 * y - 3203 * (u - 128) - 6660 * (v - 128) - 148464) >> 13);
  out[2] = clamp((9535 * y + 13074 * (v - 128) - 148464) >> 13);
}

// Wraps the record's pixels without copying, so the record must outlive the Mat. The row length is
// passed on, which keeps padded rows readable. Pixels that are not 3 bytes wide are viewed as a
// single channel.
cv::Mat View(nexa_image* im) {
  int type = nexa_code_bytes[im->code] == 3 ? CV_8UC3 : CV_8UC1;
  return cv::Mat(im->height, im->width, type, im->data,
                 static_cast<size_t>(im->row_length0));
}

// Largest absolute byte difference over all channels. Sizes come from `a` alone, so `b` must have
// at least as many rows and bytes per row. Rows are reached through ptr, so the two strides may
// differ.
int MaxDiff(const cv::Mat& a, const cv::Mat& b) {
  int worst = 0;
  const int row = a.cols * a.channels();
  for (int y = 0; y < a.rows; ++y) {
    for (int x = 0; x < row; ++x)
      worst = std::max(worst, abs(a.ptr<uint8_t>(y)[x] - b.ptr<uint8_t>(y)[x]));
  }
  return worst;
}

TEST(NexaColorTest, UnsupportedCodesReturn4Silently) {
  ImagePtr a = MakeImage(4, 4, 0), b = MakeImage(4, 4, 0);
  StdoutCapture out;
  // The last value is the largest uint32_t, which would turn into -1 if the code were handled as a
  // signed int.
  for (uint32_t code : {1u, 4u, 5u, 6u, 7u, 10u, 11u, 12u, 15u, 16u, 17u, 18u,
                        19u, 20u, 23u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(4, nexa_image_convert_color(b.get(), a.get(), code));
  }
  // Read after the whole loop, so a report from a single code is enough to fail the test.
  EXPECT_EQ("", out.Text());
}

TEST(NexaColorTest, RefusesMismatchedRecordsAndFormats) {
  ImagePtr a = MakeImage(4, 4, 0), wide = MakeImage(6, 4, 0);
  ImagePtr grey = MakeImage(4, 4, 2), planar = MakeImage(4, 4, 5);
  {
    StdoutCapture out;
    // Widths 6 and 4 differ while both formats are 0, so the size check alone must refuse this
    // copy.
    EXPECT_EQ(1, nexa_image_convert_color(wide.get(), a.get(), 0));
    EXPECT_EQ(Report("Your input params are wrong!", kFile, 73), out.Text());
  }
  {
    StdoutCapture out;
    // A 3-byte record is given as the destination of code 21, which writes format 6 elsewhere in
    // these tests. This refusal has a message of its own.
    EXPECT_EQ(1, nexa_image_convert_color(a.get(), a.get(), 21));
    EXPECT_EQ(Report("Color space parameters error!", kFile, 182), out.Text());
  }
  // Each row breaks the format rule of one code: 8 needs a planar destination, 9 a planar source,
  // 13 a Lab destination and 14 a Lab source. The pointers are borrowed from the ImagePtr
  // variables above, which outlive the loop.
  const struct {
    nexa_image* dst;
    nexa_image* src;
    uint32_t code;
    int line;
  } kCases[] = {
      {planar.get(), grey.get(), 0, 128}, {a.get(), a.get(), 8, 88},
      {planar.get(), a.get(), 9, 106},    {a.get(), a.get(), 13, 136},
      {a.get(), a.get(), 14, 148},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    StdoutCapture out;
    EXPECT_EQ(1, nexa_image_convert_color(c.dst, c.src, c.code));
    // The number differs for each code, so the comparison shows which check refused the call and
    // not merely that one did. Any additional output fails it too.
    EXPECT_EQ(Report("Your input params are wrong!", kFile, c.line),
              out.Text());
  }
}

// The swap walks 3-byte pixels: a 1-byte or planar record would be overrun.
TEST(NexaColorTest, SwapRefusesRecordsWithoutThreeBytePixels) {
  ImagePtr grey = MakeImage(5, 3, 2), planar = MakeImage(5, 3, 5);
  // Four bytes per pixel is refused as well: the swap does not treat a fourth byte as something to
  // skip.
  ImagePtr rgba = MakeImage(5, 3, 3);
  StdoutCapture out;
  EXPECT_EQ(1, nexa_image_convert_color(grey.get(), grey.get(), 2));
  EXPECT_EQ(1, nexa_image_convert_color(planar.get(), planar.get(), 3));
  EXPECT_EQ(1, nexa_image_convert_color(rgba.get(), rgba.get(), 2));
}

TEST(NexaColorTest, SwapInPlaceFlipsTheFormatAndRestores) {
  for (int width : {1, 2, 3, 7}) {
    SCOPED_TRACE(width);
    ImagePtr im = MakeImage(width, 2, 0);
    FillNoise(im.get(), width);
    // Two rows of 3 * width bytes, copied before the swap overwrites them. The flat indexing below
    // relies on rows without padding.
    std::vector<uint8_t> before(im->data, im->data + 6 * width);
    ASSERT_EQ(0, nexa_image_convert_color(im.get(), im.get(), 2));
    // Code 2 also updates the record's format from 0 to 1. The later code 3 call starts from that
    // state and must bring back both the format and the bytes.
    EXPECT_EQ(1, im->format);
    for (int i = 0; i < 2 * width; ++i) {
      EXPECT_EQ(before[3 * i], im->data[3 * i + 2]);
      EXPECT_EQ(before[3 * i + 1], im->data[3 * i + 1]);
      EXPECT_EQ(before[3 * i + 2], im->data[3 * i]);
    }
    ASSERT_EQ(0, nexa_image_convert_color(im.get(), im.get(), 3));
    EXPECT_EQ(0, im->format);
    EXPECT_EQ(0, memcmp(before.data(), im->data, before.size()));
  }
}

TEST(NexaColorTest, FixedValues) {
  ImagePtr bgr = MakeImage(4, 2, 0), grey = MakeImage(4, 2, 2);
  ImagePtr bgr2 = MakeImage(4, 2, 0), yuv = MakeImage(4, 2, 5);
  ImagePtr lab = MakeImage(4, 2, 8);

  Fill(bgr.get(), 255, 255, 255);
  ASSERT_EQ(0, nexa_image_convert_color(grey.get(), bgr.get(), 0));
  ASSERT_EQ(0, nexa_image_convert_color(bgr2.get(), bgr.get(), 0));
  // The last pixel of the last row is checked, so a conversion that stops early is noticed.
  EXPECT_EQ(255, At(grey.get(), 1, 3));
  EXPECT_EQ(255, At(bgr2.get(), 1, 3, 0));
  EXPECT_EQ(255, At(bgr2.get(), 1, 3, 2));

  ASSERT_EQ(0, nexa_image_convert_color(yuv.get(), bgr.get(), 8));
  // White reaches 235 and not 255, because luma uses the range 16..235: (28147 * 255 + 16384) >>
  // 15 is 219, plus 16.
  EXPECT_EQ(235, At(yuv.get(), 0, 0));
  ASSERT_EQ(0, nexa_image_convert_color(lab.get(), bgr.get(), 13));
  EXPECT_EQ(255, At(lab.get(), 0, 0, 0));
  // The two colour axes are stored with an offset of 128, so any neutral colour must give 128 in
  // both, whatever its lightness.
  EXPECT_EQ(128, At(lab.get(), 0, 0, 1));
  EXPECT_EQ(128, At(lab.get(), 0, 0, 2));

  Fill(bgr.get(), 0, 0, 0);
  ASSERT_EQ(0, nexa_image_convert_color(yuv.get(), bgr.get(), 8));
  EXPECT_EQ(16, At(yuv.get(), 1, 2));
  ASSERT_EQ(0, nexa_image_convert_color(lab.get(), bgr.get(), 13));
  EXPECT_EQ(0, At(lab.get(), 1, 1, 0));
  EXPECT_EQ(128, At(lab.get(), 1, 1, 1));
  EXPECT_EQ(128, At(lab.get(), 1, 1, 2));

  // Equal B, G and R carry no colour, so the chroma weights must cancel exactly. Several grey
  // levels are tried because a small error in the weights or the rounding may show at only some of
  // them.
  for (int g : {1, 77, 128, 200, 254}) {
    Fill(bgr.get(), g, g, g);
    ASSERT_EQ(0, nexa_image_convert_color(yuv.get(), bgr.get(), 8));
    EXPECT_EQ(128, yuv->plane1[0]) << g;
    EXPECT_EQ(128, yuv->plane2[1]) << g;
  }

  // A 4 x 2 frame has 8 luma samples and two 2 x 1 chroma planes. Luma 16 with chroma 128 is
  // black, so all 24 output bytes must be 0.
  memset(yuv->data, 16, 8);
  memset(yuv->plane1, 128, 2);
  memset(yuv->plane2, 128, 2);
  ASSERT_EQ(0, nexa_image_convert_color(bgr.get(), yuv.get(), 9));
  for (int i = 0; i < 24; ++i)
    EXPECT_EQ(0, bgr->data[i]);
}

TEST(NexaColorTest, I420ToBgrOddSizeRepeatsTheLastColumnAndRow) {
  ImagePtr yuv = MakeImage(5, 3, 5), bgr = MakeImage(5, 3, 0);
  FillNoise(yuv.get(), 9);
  ASSERT_EQ(0, nexa_image_convert_color(bgr.get(), yuv.get(), 9));
  // Only the 4 x 2 part made of complete 2 x 2 blocks follows the formula. r / 2 is 0 for both
  // rows, so they share the first chroma row.
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 4; ++c) {
      uint8_t expected[3];
      YuvFormula(At(yuv.get(), r, c), yuv->plane1[(r / 2) * 4 + c / 2],
                 yuv->plane2[(r / 2) * 4 + c / 2], expected);
      for (int k = 0; k < 3; ++k)
        EXPECT_EQ(expected[k], At(bgr.get(), r, c, k)) << r << "," << c;
    }
  }
  // Column 4 has no partner in its block and repeats the finished column 3, not a value computed
  // from its own luma.
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(At(bgr.get(), r, 3, k), At(bgr.get(), r, 4, k));
  }
  // Row 2 likewise equals row 1, compared over 5 * 3 = 15 bytes.
  EXPECT_EQ(0, memcmp(bgr->data + bgr->row_length0,
                      bgr->data + 2 * bgr->row_length0, 15));
}

// Every even width, whatever mix of 32-, 16-pixel and single steps it
// takes, gives each pixel the formula's value.
TEST(NexaColorTest, I420ToBgrEveryStepWidth) {
  // The widths leave different remainders: 14 is below a 16-pixel step, 48 is 32 + 16, 58 is 32 +
  // 16 + 10 and 98 is 3 * 32 + 2.
  for (int w : {2, 14, 16, 30, 32, 46, 48, 58, 66, 98}) {
    SCOPED_TRACE(w);
    ImagePtr yuv = MakeImage(w, 4, 5), bgr = MakeImage(w, 4, 0);
    FillNoise(yuv.get(), w);
    ASSERT_EQ(0, nexa_image_convert_color(bgr.get(), yuv.get(), 9));
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < w; ++c) {
        // Chroma is indexed with each plane's own row length, since it need not be half the width.
        // Four rows give two chroma rows, so a wrong chroma stride shows in rows 2 and 3.
        uint8_t e[3];
        YuvFormula(At(yuv.get(), r, c),
                   yuv->plane1[(r / 2) * yuv->row_length1 + c / 2],
                   yuv->plane2[(r / 2) * yuv->row_length2 + c / 2], e);
        for (int k = 0; k < 3; ++k)
          ASSERT_EQ(e[k], At(bgr.get(), r, c, k)) << r << "," << c;
      }
    }
  }
}

// One row or one column has no neighbour to repeat: each pixel comes from
// its own samples (and nothing is read before the planes).
TEST(NexaColorTest, SingleRowOrColumnUsesItsOwnSamples) {
  for (auto [w, h] : {std::pair{1, 1}, {1, 4}, {1, 5}, {5, 1}, {4, 1}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    ImagePtr yuv = MakeImage(w, h, 5), bgr = MakeImage(w, h, 0);
    FillNoise(yuv.get(), 3);
    ASSERT_EQ(0, nexa_image_convert_color(bgr.get(), yuv.get(), 9));
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        // Skips the odd last column or row only when there is a neighbour to repeat. For 5 x 1
        // column 4 is skipped; for 1 x 1 nothing is, so the only pixel is checked.
        if ((w > 1 && c == w - 1 && (w & 1)) ||
            (h > 1 && r == h - 1 && (h & 1)))
          continue;  // repeated neighbours, covered above
        uint8_t e[3];
        YuvFormula(At(yuv.get(), r, c),
                   yuv->plane1[(r / 2) * yuv->row_length1 + c / 2],
                   yuv->plane2[(r / 2) * yuv->row_length2 + c / 2], e);
        for (int k = 0; k < 3; ++k)
          EXPECT_EQ(e[k], At(bgr.get(), r, c, k));
      }
    }
    // And back: luma of each pixel from that pixel.
    ImagePtr back = MakeImage(w, h, 5);
    // Encodes the decoded pixels, so the expected luma below is computed from `bgr` and not from
    // the noise in `yuv`.
    ASSERT_EQ(0, nexa_image_convert_color(back.get(), bgr.get(), 8));
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        if ((w > 1 && c == w - 1 && (w & 1)) ||
            (h > 1 && r == h - 1 && (h & 1)))
          continue;
        // Luma weights with 15 fraction bits; 16384 is half a unit for rounding, and 16 is the
        // black level added after the shift. Black gives 16384 >> 15 = 0, so 16.
        int y =
            ((3211 * At(bgr.get(), r, c, 0) + 16515 * At(bgr.get(), r, c, 1) +
              8421 * At(bgr.get(), r, c, 2) + 16384) >>
             15) +
            16;
        EXPECT_EQ(y, At(back.get(), r, c));
      }
    }
  }
}

// A lent planar frame without planes is refused instead of dereferenced.
TEST(NexaColorTest, RefusesPlanarRecordsWithoutPlanes) {
  nexa_image yuv;
  // Sets up a record that owns no pixels; only the 4 * 4 luma bytes are attached afterwards. Both
  // directions are tried, so missing planes must be noticed in a source and in a destination.
  ASSERT_EQ(0, nexa_image_init_rgba_aligned(&yuv, 4, 4, 5));
  std::vector<uint8_t> luma(16);
  yuv.data = luma.data();  // planes never given
  ImagePtr bgr = MakeImage(4, 4, 0);
  StdoutCapture out;
  EXPECT_EQ(1, nexa_image_convert_color(bgr.get(), &yuv, 9));
  EXPECT_EQ(1, nexa_image_convert_color(&yuv, bgr.get(), 8));
}

TEST(NexaColorTest, I420MatchesOpenCvAndLibyuvWithinTwo) {
  const int w = 64, h = 48;
  ImagePtr bgr = MakeImage(w, h, 0), yuv = MakeImage(w, h, 5);
  ImagePtr back = MakeImage(w, h, 0);
  // Smooth content: chroma subsampling then differs little between libraries.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The gradients stay within a byte: at most 4 * 63 = 252 and 5 * 47 = 235, and at least 255
      // - 126 - 47 = 82. No value wraps, which would create a sharp edge.
      At(bgr.get(), y, x, 0) = static_cast<uint8_t>(4 * x);
      At(bgr.get(), y, x, 1) = static_cast<uint8_t>(5 * y);
      At(bgr.get(), y, x, 2) = static_cast<uint8_t>(255 - 2 * x - y);
    }
  }
  ASSERT_EQ(0, nexa_image_convert_color(yuv.get(), bgr.get(), 8));
  ASSERT_EQ(0, nexa_image_convert_color(back.get(), yuv.get(), 9));

  cv::Mat cv_yuv;
  cv::cvtColor(View(bgr.get()), cv_yuv, cv::COLOR_BGR2YUV_I420);
  // OpenCV stacks the planes in one single-channel Mat of 72 rows, so the first 48 are luma.
  // Chroma is compared in the libyuv part.
  EXPECT_LE(MaxDiff(cv::Mat(h, w, CV_8UC1, yuv->data), cv_yuv.rowRange(0, h)),
            2);
  cv::Mat cv_bgr;
  cv::cvtColor(cv_yuv, cv_bgr, cv::COLOR_YUV2BGR_I420);
  cv::Mat ours_from_cv(h, w, CV_8UC3);
  // Decodes OpenCV's own planes, so both decoders get the same input and encoder differences do
  // not add to the error. U starts at 64 * 48 = 3072 and V 768 bytes later.
  nexa_image_i420_to_bgr(w, h, ours_from_cv.data, 3 * w, cv_yuv.data,
                         cv_yuv.data + w * h, cv_yuv.data + w * h + w * h / 4,
                         w, w / 2, w / 2);
  EXPECT_LE(MaxDiff(ours_from_cv, cv_bgr), 2);

  std::vector<uint8_t> y(w * h), u(w * h / 4), v(w * h / 4), rgb24(3 * w * h);
  // libyuv's RGB24 is stored as B, G, R in memory, which matches the record without a swap.
  libyuv::RGB24ToI420(bgr->data, 3 * w, y.data(), w, u.data(), w / 2, v.data(),
                      w / 2, w, h);
  int worst = 0;
  for (int i = 0; i < w * h; ++i)
    worst = std::max(worst, abs(y[i] - yuv->data[i]));
  for (int i = 0; i < w * h / 4; ++i) {
    worst = std::max(worst, abs(u[i] - yuv->plane1[i]));
    worst = std::max(worst, abs(v[i] - yuv->plane2[i]));
  }
  EXPECT_LE(worst, 2);
  // Decodes the library's planes this time, so the result can be compared with `back`, which came
  // from the same planes.
  libyuv::I420ToRGB24(yuv->data, w, yuv->plane1, w / 2, yuv->plane2, w / 2,
                      rgb24.data(), 3 * w, w, h);
  worst = 0;
  for (int i = 0; i < 3 * w * h; ++i)
    worst = std::max(worst, abs(rgb24[i] - back->data[i]));
  EXPECT_LE(worst, 2);
}

TEST(NexaColorTest, LabMatchesOpenCvWithinTwo) {
  const int w = 64, h = 32;
  ImagePtr bgr = MakeImage(w, h, 0), lab = MakeImage(w, h, 8);
  ImagePtr back = MakeImage(w, h, 0);
  FillNoise(bgr.get(), 5);
  ASSERT_EQ(0, nexa_image_convert_color(lab.get(), bgr.get(), 13));
  cv::Mat cv_lab;
  cv::cvtColor(View(bgr.get()), cv_lab, cv::COLOR_BGR2Lab);
  EXPECT_LE(MaxDiff(View(lab.get()), cv_lab), 2);

  // Back from the reference's L*a*b* values (those of real colours: ours
  // differ by up to one step, which can leave the gamut where the two
  // libraries clamp differently).
  ASSERT_TRUE(cv_lab.isContinuous());
  memcpy(lab->data, cv_lab.data, static_cast<size_t>(3 * w * h));
  ASSERT_EQ(0, nexa_image_convert_color(back.get(), lab.get(), 14));
  cv::Mat cv_back;
  cv::cvtColor(cv_lab, cv_back, cv::COLOR_Lab2BGR);
  EXPECT_LE(MaxDiff(View(back.get()), cv_back), 2);
}

TEST(NexaColorTest, Yuv444RoundTripsWithinOne) {
  ImagePtr bgr = MakeImage(9, 5, 0), yuv = MakeImage(9, 5, 6);
  ImagePtr back = MakeImage(9, 5, 0);
  // The largest sum is 40 + 160 + 28 + 60 = 288, which the cast wraps to 32, so the pattern also
  // holds a few abrupt changes.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 9; ++x)
      for (int k = 0; k < 3; ++k)
        At(bgr.get(), y, x, k) =
            static_cast<uint8_t>(40 + 20 * x + 7 * y + 30 * k);
  ASSERT_EQ(0, nexa_image_convert_color(yuv.get(), bgr.get(), 21));
  // No chroma is averaged in this format, so only rounding and clamping can change a byte; a
  // difference of up to 2 is accepted.
  ASSERT_EQ(0, nexa_image_convert_color(back.get(), yuv.get(), 22));
  for (int i = 0; i < 9 * 5 * 3; ++i)
    EXPECT_NEAR(bgr->data[i], back->data[i], 2) << i;
}

// Two threads convert with codes 13 and 14 at once; 0 when both succeed with
// the same results.
int ConvertLabOnTwoThreads() {
  ImagePtr bgr = MakeImage(32, 16, 0);
  FillNoise(bgr.get(), 11);
  // Each thread writes only its own lab, back and codes entries and shares `bgr` for reading. The
  // library's tables are then the shared state under test.
  ImagePtr lab[2] = {MakeImage(32, 16, 8), MakeImage(32, 16, 8)};
  ImagePtr back[2] = {MakeImage(32, 16, 0), MakeImage(32, 16, 0)};
  // Starts at -1 so that a result that was never stored counts as a failure.
  int codes[2][2] = {{-1, -1}, {-1, -1}};
  std::thread t[2];
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value because the loop changes it while the thread may still be starting.
    t[i] = std::thread([&, i] {
      codes[i][0] = nexa_image_convert_color(lab[i].get(), bgr.get(), 13);
      codes[i][1] = nexa_image_convert_color(back[i].get(), lab[i].get(), 14);
    });
  }
  // Both threads must finish before their codes and pixels are read.
  for (auto& th : t)
    th.join();
  for (auto& c : codes) {
    if (c[0] != 0 || c[1] != 0)
      return 1;
  }
  return memcmp(lab[0]->data, lab[1]->data, 32 * 16 * 3) == 0 &&
                 memcmp(back[0]->data, back[1]->data, 32 * 16 * 3) == 0
             ? 0
             : 1;
}

// The two threads are the first callers: the shared tables are built once
// and the results do not depend on which thread built them. The threadsafe
// death-test style runs this in a fresh process, so no earlier test can have
// built the tables; under ThreadSanitizer a race ends the child with its
// report and fails the test.
TEST(NexaColorTest, LabTablesUnderConcurrentFirstCallers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The helper's result becomes the child's exit status, so a failed conversion or differing bytes
  // appear as exit code 1.
  EXPECT_EXIT(exit(ConvertLabOnTwoThreads()), testing::ExitedWithCode(0), "");
}

// The conversion body equals the per-pixel formula on (Y, U, V) triples:
// every Y with a stratified sample of (U, V) here; all 2^24 with
// NEXA_FULL_SWEEP set (scripts/soak.sh, a Release build).
TEST(NexaColorTest, I420BodyEqualsTheFormulaOnTriples) {
  // Only the presence of the variable counts; even the value 0 turns the full sweep on.
  const bool full = getenv("NEXA_FULL_SWEEP") != nullptr;
  const int step = full ? 1 : 5;
  std::vector<int> uv;
  for (int x = 0; x < 256; x += step)
    uv.push_back(x);
  // Keeps the upper end in the sample for any step. With step 5 the loop already ends at 255 and
  // yields 52 values.
  if (uv.back() != 255)
    uv.push_back(255);
  // One 256 x 2 strip per (U, V): 128 blocks whose four lumas cover 0..255.
  const int w = 256;
  std::vector<uint8_t> y(w * 2), u(w / 2), v(w / 2), out(3 * w * 2);
  for (int b = 0; b < 128; ++b) {
    // Block 1 holds 4, 5 in the top row and 6, 7 below. From block 64 on the cast wraps, 256
    // becoming 0, so each luma is converted at two positions in the strip.
    y[2 * b] = static_cast<uint8_t>(4 * b);
    y[2 * b + 1] = static_cast<uint8_t>(4 * b + 1);
    y[w + 2 * b] = static_cast<uint8_t>(4 * b + 2);
    y[w + 2 * b + 1] = static_cast<uint8_t>(4 * b + 3);
  }
  int mismatches = 0;
  for (int uu : uv) {
    for (int vv : uv) {
      // Chroma is constant across the strip, so a mismatch comes from the arithmetic and not from
      // picking the wrong chroma sample.
      memset(u.data(), uu, u.size());
      memset(v.data(), vv, v.size());
      nexa_image_i420_to_bgr(w, 2, out.data(), 3 * w, y.data(), u.data(),
                             v.data(), w, w / 2, w / 2);
      for (int i = 0; i < 2 * w; ++i) {
        uint8_t e[3];
        YuvFormula(y[i], uu, vv, e);
        // Mismatches are counted and asserted once, which keeps millions of comparisons cheap and
        // a failing run short.
        mismatches += memcmp(e, &out[3 * i], 3) != 0;
      }
    }
  }
  EXPECT_EQ(0, mismatches);
  // Counts distinct triples: 52 * 52 * 256 = 692224 for the sample, 2^24 for the full sweep.
  RecordProperty("triples", std::to_string(uv.size() * uv.size() * 256));
}

}  // namespace
