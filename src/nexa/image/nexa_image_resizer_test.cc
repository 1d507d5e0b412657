/*
 * Exercises nexa_image_resize and nexa_image_crop on small synthetic images and compares the bytes
 * they write with a reference: OpenCV, a scalar formula, the single-plane resamplers called
 * directly, or the source pixels themselves. A typical test builds both images with MakeImage,
 * fills the source, checks the return code and only then looks at the pixels. Comparisons are
 * exact except for the upscaler, which may differ from OpenCV by 1. Refusal cases hold a
 * StdoutCapture across the call, so that what the library prints can be compared as well as its
 * return code.
 */
#include <math.h>
#include <string.h>

#include <opencv2/imgproc.hpp>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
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

// Path expected inside the printed reports; Report builds the expected text from it, so it has to
// match what the resizer prints character for character.
constexpr char kResizerFile[] = "face-beauty/src/image/nexa_image_resizer";

// Wraps the first plane without copying it, so the image must outlive the returned matrix. A code
// that does not have 3 bytes per pixel is viewed as one channel, which fits only 1-byte pixels.
// Passing row_length0 as the step keeps padded rows aligned.
cv::Mat ResizerView(nexa_image* im) {
  int type = nexa_code_bytes[im->code] == 3 ? CV_8UC3 : CV_8UC1;
  return cv::Mat(im->height, im->width, type, im->data,
                 static_cast<size_t>(im->row_length0));
}

// Gives the largest absolute difference between two bytes at the same place, 0 meaning identical.
// The loops run over the size of a, so b needs at least as many rows, columns and channels.
int ResizerMaxDiff(const cv::Mat& a, const cv::Mat& b) {
  int worst = 0;
  const int row = a.cols * a.channels();
  for (int y = 0; y < a.rows; ++y) {
    for (int x = 0; x < row; ++x)
      worst = std::max(worst, abs(a.ptr<uint8_t>(y)[x] - b.ptr<uint8_t>(y)[x]));
  }
  return worst;
}

// Smooth gradients: the bilinear families then agree with references to the
// rounding of their weights.
void FillSmooth(nexa_image* im) {
  // Before the mask, neighbours differ by 3 across and by 2 down, and channels are 60 apart: x =
  // 10, y = 5, k = 1 gives 30 + 10 + 60 = 100.
  const int bytes = nexa_code_bytes[im->code];
  for (int y = 0; y < im->height; ++y)
    for (int x = 0; x < im->width; ++x)
      for (int k = 0; k < bytes; ++k)
        At(im, y, x, k) = static_cast<uint8_t>((3 * x + 2 * y + 60 * k) & 255);
}

TEST(NexaResizeTest, SameSizeCopiesWhateverTheMode) {
  // Mode 5 is in the list to show that the mode plays no part once the sizes are equal.
  for (int mode : {0, 1, 5}) {
    ImagePtr src = MakeImage(7, 5, 0), dst = MakeImage(7, 5, 0);
    FillNoise(src.get(), 1);
    ASSERT_EQ(0, nexa_image_resize(dst.get(), src.get(), mode));
    // The 105 bytes are compared in one run, which relies on 7-pixel rows of this format having no
    // padding.
    EXPECT_EQ(0, memcmp(src->data, dst->data, 7 * 5 * 3));
    // Source and destination may be the same record when the sizes match.
    ASSERT_EQ(0, nexa_image_resize(src.get(), src.get(), mode));
  }
}

// Each plane is copied row by row at its own row length, with ceil(w/2) x
// ceil(h/2) chroma samples; the padding of the rows is left alone.
TEST(NexaResizeTest, SameSize420CopiesEveryPlaneRowByRow) {
  ImagePtr src = MakeImage(5, 3, 5), dst = MakeImage(5, 3, 5);
  FillNoise(src.get(), 2);
  const int64_t n = nexa_matrix_data_length(dst.get());
  // The fill has to reach the chroma planes too, since their padding bytes are checked for 0xEE
  // below; hence the length of the whole image and not just width times height.
  memset(dst->data, 0xEE, static_cast<size_t>(n));
  ASSERT_EQ(0, nexa_image_resize(dst.get(), src.get(), 1));
  for (int r = 0; r < 3; ++r) {
    // A luma row is 8 bytes long with 5 in use, so byte 5 is the first padding byte and must keep
    // the fill value.
    EXPECT_EQ(0, memcmp(src->data + 8 * r, dst->data + 8 * r, 5));
    EXPECT_EQ(0xEE, dst->data[8 * r + 5]);
  }
  for (uint8_t* p : {dst->plane1, dst->plane2}) {
    // The source plane is picked by comparing the destination pointer. Each chroma plane holds 3 x
    // 2 samples in rows of 4 bytes, leaving byte 3 as padding.
    const uint8_t* s = p == dst->plane1 ? src->plane1 : src->plane2;
    for (int r = 0; r < 2; ++r) {
      EXPECT_EQ(0, memcmp(s + 4 * r, p + 4 * r, 3)) << r;
      EXPECT_EQ(0xEE, p[4 * r + 3]);
    }
  }
}

TEST(NexaResizeTest, ExactHalvingTakesTheBlockMeansInEveryMode) {
  // Mode 0 is nearest elsewhere and would pick single samples such as 0, 20, 80 and 100 here.
  // Expecting the means in both modes pins down that an exact halving is recognised before the
  // mode is used.
  for (int mode : {0, 1}) {
    ImagePtr src = MakeImage(4, 4, 2), dst = MakeImage(2, 2, 2);
    for (int i = 0; i < 16; ++i)
      src->data[i] = static_cast<uint8_t>(10 * i);
    ASSERT_EQ(0, nexa_image_resize(dst.get(), src.get(), mode));
    // (0 + 10 + 40 + 50 + 2) >> 2 and so on.
    EXPECT_THAT(std::vector<uint8_t>(dst->data, dst->data + 4),
                testing::ElementsAre(25, 45, 105, 125));
  }
  // INTER_AREA at an exact halving is the same rounded mean.
  ImagePtr src = MakeImage(64, 48, 0), dst = MakeImage(32, 24, 0);
  FillNoise(src.get(), 4);
  ASSERT_EQ(0, nexa_image_resize(dst.get(), src.get(), 1));
  cv::Mat ref;
  cv::resize(ResizerView(src.get()), ref, cv::Size(32, 24), 0, 0,
             cv::INTER_AREA);
  EXPECT_EQ(0, ResizerMaxDiff(ResizerView(dst.get()), ref));
}

// The downscaling bilinear as the arithmetic defines it, sample by sample.
std::vector<uint8_t> DownscaleFormula(const nexa_image* src, int dw, int dh) {
  // Reference for one interleaved plane. Each axis yields two source indices and an 11-bit weight
  // for the second one; the rows are blended horizontally first and the two results vertically.
  // The output is packed without padding, dw * ch bytes per row.
  const int ch = nexa_code_bytes[src->code], sw = src->width, sh = src->height;
  const float sx = static_cast<float>(sw) / dw,
              sy = static_cast<float>(sh) / dh;
  auto axis = [](int i, float scale, int n, int* lo, int* hi, int* w) {
    // Pixel centres are mapped onto each other. Going from 100 to 60, index 0 lands at 0.5 * 1.667
    // - 0.5 = 0.333, so lo is 0 and the weight is floor(0.333 * 2048) = 682.
    float f = (static_cast<float>(i) + 0.5f) * scale - 0.5f;
    float fl = floorf(f);
    *lo = static_cast<int>(fl);
    *w = *lo < 0 ? 0 : static_cast<int>(floorf((f - fl) * 2048.0f));
    *lo = std::max(*lo, 0);
    // At or past the last sample the weight drops to 0 and hi equals lo, so no index reaches n.
    // From 5 to 8 columns, index 7 maps to 4.1875 and takes column 4 alone, while index 0 maps to
    // -0.1875 and takes column 0 alone.
    if (*lo >= n - 1) {
      *lo = n - 1;
      *w = 0;
    }
    *hi = *w ? *lo + 1 : *lo;
  };
  std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * ch);
  for (int j = 0; j < dh; ++j) {
    int y0, y1, v;
    axis(j, sy, sh, &y0, &y1, &v);
    // The second row chosen by axis is replaced here. With v = 0 it has no influence, because the
    // vertical step then returns ht unchanged; the test only keeps y1 inside the image.
    if (y0 == sh - 1)
      y1 = y0;
    else
      y1 = y0 + 1;  // rows y and y + 1 whatever the weight
    for (int i = 0; i < dw; ++i) {
      int x0, x1, w;
      axis(i, sx, sw, &x0, &x1, &w);
      for (int k = 0; k < ch; ++k) {
        auto p = [&](int y, int x) {
          return static_cast<int>(src->data[y * src->row_length0 + x * ch + k]);
        };
        // Both steps round to a whole value, so blending vertically first could give other bytes.
        // Samples 10 and 21 at weight 1024 give (20480 + 11264 + 1024) >> 11 = 16, which is 15.5
        // rounded up.
        int ht = ((p(y0, x0) << 11) + w * (p(y0, x1) - p(y0, x0)) + 1024) >> 11;
        int hb = ((p(y1, x0) << 11) + w * (p(y1, x1) - p(y1, x0)) + 1024) >> 11;
        out[(static_cast<size_t>(j) * dw + i) * ch + k] =
            static_cast<uint8_t>(((ht << 11) + (hb - ht) * v + 1024) >> 11);
      }
    }
  }
  return out;
}

TEST(NexaResizeTest, DownscalerFollowsItsArithmetic) {
  // Every case lowers the height, which is what selects this family, and none is an exact halving,
  // which has its own rule. The 5 x 4 to 8 x 3 case widens the image while shortening it; 9 to 3
  // lands on whole samples, so all its weights are 0.
  for (auto [format, sw, sh, dw, dh] : {std::tuple{2, 100, 100, 60, 60},
                                        {0, 100, 100, 60, 60},
                                        {0, 320, 180, 80, 60},
                                        {2, 97, 53, 31, 17},
                                        {0, 41, 29, 40, 9},
                                        {2, 5, 4, 8, 3},
                                        {0, 9, 9, 3, 3},
                                        {2, 1280, 16, 320, 4}}) {
    SCOPED_TRACE(testing::Message() << format << ": " << sw << "x" << sh << "->"
                                    << dw << "x" << dh);
    ImagePtr src = MakeImage(sw, sh, format), dst = MakeImage(dw, dh, format);
    FillNoise(src.get(), sw * 31 + sh);
    ASSERT_EQ(0, nexa_image_resize(dst.get(), src.get(), 1));
    std::vector<uint8_t> expected = DownscaleFormula(src.get(), dw, dh);
    const int ch = nexa_code_bytes[src->code];
    for (int j = 0; j < dh; ++j) {
      // The expected rows are packed while the destination rows are row_length0 apart, so they are
      // compared one at a time and padding is left out.
      ASSERT_EQ(0, memcmp(expected.data() + static_cast<size_t>(j) * dw * ch,
                          dst->data + j * dst->row_length0,
                          static_cast<size_t>(dw) * ch))
          << "row " << j;
    }
  }
}

// Identifies the routine behind mode 1 by calling each candidate directly and demanding identical
// bytes: 100 to 60 rows must match gray_image_resizer_bilinear, 60 to 100 rows
// fast_bilinear_resizer. Comparing whole buffers relies on grey rows of 60 and 100 bytes having no
// padding.
TEST(NexaResizeTest, HeightsChooseTheBilinearFamily) {
  ImagePtr big = MakeImage(100, 100, 2), small = MakeImage(60, 60, 2);
  FillNoise(big.get(), 5);
  FillNoise(small.get(), 6);
  ImagePtr down = MakeImage(60, 60, 2), up = MakeImage(100, 100, 2);
  std::vector<uint8_t> ref_down(60 * 60), ref_up(100 * 100);
  ASSERT_EQ(0, nexa_image_resize(down.get(), big.get(), 1));
  ASSERT_EQ(0, gray_image_resizer_bilinear(ref_down.data(), 60, 60, 60,
                                           big->data, 100, 100, 100));
  EXPECT_EQ(0, memcmp(ref_down.data(), down->data, ref_down.size()));
  ASSERT_EQ(0, nexa_image_resize(up.get(), small.get(), 1));
  ASSERT_EQ(0, fast_bilinear_resizer(ref_up.data(), 100, 100, 100, 1,
                                     small->data, 60, 60, 60, 0));
  EXPECT_EQ(0, memcmp(ref_up.data(), up->data, ref_up.size()));
}

TEST(NexaResizeTest, UpscalerWithinOneOfOpenCvLinear) {
  // The 9 x 5 to 8 x 11 case gets narrower but taller, so it still belongs to the upscaling
  // family.
  for (auto [format, sw, sh, dw, dh] : {std::tuple{0, 40, 30, 100, 70},
                                        {2, 33, 17, 64, 48},
                                        {0, 9, 5, 8, 11}}) {
    SCOPED_TRACE(testing::Message()
                 << sw << "x" << sh << "->" << dw << "x" << dh);
    ImagePtr src = MakeImage(sw, sh, format), dst = MakeImage(dw, dh, format);
    FillSmooth(src.get());
    ASSERT_EQ(0, nexa_image_resize(dst.get(), src.get(), 1));
    cv::Mat ref;
    cv::resize(ResizerView(src.get()), ref, cv::Size(dw, dh), 0, 0,
               cv::INTER_LINEAR);
    // One step of tolerance covers the different rounding of the weights in the two
    // implementations.
    EXPECT_LE(ResizerMaxDiff(ResizerView(dst.get()), ref), 1);
  }
}

TEST(NexaResizeTest, NearestEqualsOpenCvNearest) {
  // The sizes mix shrinking and growing axes, such as 37 to 50 columns with 23 to 11 rows. Nearest
  // copies samples without blending them, so no tolerance is needed: the noise shows any wrongly
  // chosen index.
  for (auto [format, sw, sh, dw, dh] : {std::tuple{0, 100, 100, 60, 60},
                                        {2, 37, 23, 50, 11},
                                        {0, 7, 9, 3, 4}}) {
    SCOPED_TRACE(testing::Message()
                 << sw << "x" << sh << "->" << dw << "x" << dh);
    ImagePtr src = MakeImage(sw, sh, format), dst = MakeImage(dw, dh, format);
    FillNoise(src.get(), 8);
    ASSERT_EQ(0, nexa_image_resize(dst.get(), src.get(), 0));
    cv::Mat ref;
    cv::resize(ResizerView(src.get()), ref, cv::Size(dw, dh), 0, 0,
               cv::INTER_NEAREST);
    EXPECT_EQ(0, ResizerMaxDiff(ResizerView(dst.get()), ref));
  }
}

// The 3-channel downscaler treats its right edge like the 1-channel one:
// the last source column with weight 0, never the one before it, and a
// 1-pixel-wide source never reads column -1.
TEST(NexaResizeTest, ThreeChannelDownscalerMatchesPerChannelGray) {
  for (auto [sw, sh, dw, dh] : {std::tuple{10, 10, 7, 7},
                                {100, 40, 60, 30},
                                {5, 4, 8, 3},
                                {1, 9, 3, 4},
                                {1, 9, 1, 4}}) {
    SCOPED_TRACE(testing::Message()
                 << sw << "x" << sh << "->" << dw << "x" << dh);
    ImagePtr src = MakeImage(sw, sh, 0), dst = MakeImage(dw, dh, 0);
    FillNoise(src.get(), 12);
    ASSERT_EQ(0, nexa_image_resize(dst.get(), src.get(), 1));
    for (int k = 0; k < 3; ++k) {
      // Channel k is pulled out into a packed grey plane and resized alone. Indexing by 3 * i + k
      // treats the image as one run of pixels, so these sizes rely on rows without padding.
      std::vector<uint8_t> plane(sw * sh), out(dw * dh);
      for (int i = 0; i < sw * sh; ++i)
        plane[i] = src->data[3 * i + k];
      gray_image_resizer_bilinear(out.data(), dw, dh, dw, plane.data(), sw, sh,
                                  sw);
      for (int i = 0; i < dw * dh; ++i)
        ASSERT_EQ(out[i], dst->data[3 * i + k]) << "channel " << k << " @" << i;
    }
  }
  // Made wider but shorter (the heights choose this family): the last
  // destination column falls past the last source column and takes it with
  // weight 0.
  ImagePtr src = MakeImage(5, 2, 0), dst = MakeImage(8, 1, 0);
  FillNoise(src.get(), 13);
  ASSERT_EQ(0, nexa_image_resize(dst.get(), src.get(), 1));
  // Row 0.5 blends rows 0 and 1 at weight 1024.
  for (int k = 0; k < 3; ++k) {
    // Column 4 is the last source column, so only the vertical blend remains. With top 100 and
    // bottom 51 the result is (204800 - 50176 + 1024) >> 11 = 76.
    int top = At(src.get(), 0, 4, k), bottom = At(src.get(), 1, 4, k);
    EXPECT_EQ(((top << 11) + (bottom - top) * 1024 + 1024) >> 11,
              At(dst.get(), 0, 7, k));
  }
}

TEST(NexaResizeTest, PlanarModesAndRefusals) {
  ImagePtr yuv_big = MakeImage(100, 100, 5), yuv_small = MakeImage(60, 60, 5);
  ImagePtr bgr_big = MakeImage(100, 100, 0), bgr_small = MakeImage(60, 60, 0);
  FillNoise(yuv_big.get(), 1);
  FillNoise(bgr_big.get(), 1);
  {
    // The capture lives in its own block so that it ends before the next one starts and holds the
    // text of this call alone.
    StdoutCapture out;
    EXPECT_EQ(4, nexa_image_resize(yuv_small.get(), yuv_big.get(), 2));
    EXPECT_EQ(Report("Current version can not support!", kResizerFile, 1694),
              out.Text());
  }
  // For 3-byte pixels, mode 2 returns 0 without writing anything, so the fill pattern must
  // survive. A return of 0 is therefore no proof that the destination was filled.
  memset(bgr_small->data, 0x5A, 60 * 60 * 3);
  EXPECT_EQ(0, nexa_image_resize(bgr_small.get(), bgr_big.get(), 2));
  for (int i = 0; i < 60 * 60 * 3; ++i)
    ASSERT_EQ(0x5A, bgr_small->data[i]);
  ImagePtr rgba_big = MakeImage(100, 100, 3), rgba_small = MakeImage(60, 60, 3);
  {
    StdoutCapture out;
    // Code 3 is refused with 1 although mode 1 is a supported mode, whereas the unsupported mode
    // on a planar image above gives 4.
    EXPECT_EQ(1, nexa_image_resize(rgba_small.get(), rgba_big.get(), 1));
    EXPECT_EQ(Report("Your input params are wrong!", kResizerFile, 1567),
              out.Text());
  }
  // Each plane through the same resampler as a grey image of its size.
  for (int mode : {0, 1}) {
    // The 100 x 100 and 60 x 60 images have chroma planes of 50 x 50 and 30 x 30, so the plane
    // ratio equals the image ratio and the same family applies to both.
    ASSERT_EQ(0, nexa_image_resize(yuv_small.get(), yuv_big.get(), mode));
    std::vector<uint8_t> chroma(30 * 30);
    if (mode == 1)
      gray_image_resizer_bilinear(chroma.data(), 30, 30, 30, yuv_big->plane1,
                                  50, 50, yuv_big->row_length1);
    else
      nexa_image_resize_nearest(chroma.data(), 30, 30, 30, yuv_big->plane1, 50,
                                50, yuv_big->row_length1, 1);
    for (int r = 0; r < 30; ++r)
      EXPECT_EQ(0, memcmp(chroma.data() + 30 * r,
                          yuv_small->plane1 + yuv_small->row_length1 * r, 30));
  }
}

TEST(NexaResizeTest, RefusesPlanarRecordsWithoutPlanes) {
  nexa_image lent;
  ASSERT_EQ(0, nexa_image_init_rgba_aligned(&lent, 8, 8, 5));
  std::vector<uint8_t> luma(64);
  // Only the luma pointer is supplied, 8 x 8 = 64 bytes still owned by the vector; the plane
  // pointers stay as the init call left them. The resize must refuse this with 1 and not follow
  // them.
  lent.data = luma.data();
  ImagePtr dst = MakeImage(4, 4, 5);
  StdoutCapture out;
  EXPECT_EQ(1, nexa_image_resize(dst.get(), &lent, 1));
}

TEST(NexaCropTest, ReplicatesTheBorder) {
  ImagePtr src = MakeImage(6, 5, 0), dst = MakeImage(4, 4, 0);
  FillNoise(src.get(), 21);
  const nexa_point offset = {-2, -2};
  const nexa_size size = {4, 4};
  ASSERT_EQ(0, nexa_image_crop(dst.get(), src.get(), &offset, &size));
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      // The offset of -2 moves destination row r to source row r - 2, and negative positions take
      // row 0. Rows 0, 1 and 2 therefore all show source row 0, and row 3 shows row 1; columns
      // behave alike.
      int sr = std::max(0, r - 2), sc = std::max(0, c - 2);
      for (int k = 0; k < 3; ++k)
        EXPECT_EQ(At(src.get(), sr, sc, k), At(dst.get(), r, c, k));
    }
  }
  // Inside and past the right and bottom edges, one byte per pixel.
  ImagePtr grey = MakeImage(6, 5, 2), g_dst = MakeImage(3, 3, 2);
  FillNoise(grey.get(), 22);
  // The 3 x 3 window covers columns 4 to 6 and rows 3 to 5 of a 6 x 5 image. Column 6 and row 5 do
  // not exist, so the lower right pixel repeats the source pixel at row 4, column 5.
  const nexa_point far = {4, 3};
  const nexa_size s3 = {3, 3};
  ASSERT_EQ(0, nexa_image_crop(g_dst.get(), grey.get(), &far, &s3));
  EXPECT_EQ(At(grey.get(), 4, 5), At(g_dst.get(), 2, 2));
  EXPECT_EQ(At(grey.get(), 3, 4), At(g_dst.get(), 0, 0));
}

TEST(NexaCropTest, RefusesSilently) {
  ImagePtr src = MakeImage(6, 5, 0), dst = MakeImage(4, 4, 0);
  ImagePtr grey = MakeImage(4, 4, 2), two = MakeImage(4, 4, 7);
  ImagePtr two_src = MakeImage(6, 5, 7);
  const nexa_point at = {0, 0};
  const nexa_size size = {3, 4};
  const nexa_size four = {4, 4};
  StdoutCapture out;
  // The requested size must equal that of the destination: 3 x 4 against 4 x 4 is refused.
  EXPECT_EQ(1, nexa_image_crop(dst.get(), src.get(), &at, &size));
  // The sizes agree here, so the differing formats alone cause the refusal.
  EXPECT_EQ(1, nexa_image_crop(grey.get(), src.get(), &at, &four));
  EXPECT_EQ(1, nexa_image_crop(nullptr, src.get(), &at, &four));
  // The arguments are consistent with each other, and the result is 4 and not 1: the code
  // separates an unsupported format from bad parameters.
  EXPECT_EQ(4, nexa_image_crop(two.get(), two_src.get(), &at, &four));
  // Three full-size planes are not 3-byte pixels (the crop would run past
  // plane 0's rows).
  ImagePtr planes = MakeImage(6, 5, 6), planes_dst = MakeImage(4, 4, 6);
  EXPECT_EQ(4, nexa_image_crop(planes_dst.get(), planes.get(), &at, &four));
  EXPECT_EQ("", out.Text());
}

// The chroma planes are cropped at half the offset while the caller's offset
// record stays as given.
TEST(NexaCropTest, Planar420KeepsTheCallersOffset) {
  ImagePtr src = MakeImage(12, 10, 5), dst = MakeImage(5, 3, 5);
  FillNoise(src.get(), 31);
  const nexa_point offset = {5, 3};
  const nexa_size size = {5, 3};
  // A writable copy is passed so that a change made by the callee would be well defined and show
  // up in the two checks after the call.
  nexa_point copy = offset;
  ASSERT_EQ(0, nexa_image_crop(dst.get(), src.get(), &copy, &size));
  EXPECT_EQ(5, copy.x);
  EXPECT_EQ(3, copy.y);
  for (int r = 0; r < 3; ++r)
    EXPECT_EQ(0, memcmp(src->data + (3 + r) * 12 + 5, dst->data + r * 8, 5));
  // Chroma: ceil(5/2) x ceil(3/2) samples from (2, 1).
  for (int r = 0; r < 2; ++r) {
    // Halving the offset (5, 3) rounds down to (2, 1). Source chroma rows are 6 bytes apart and
    // destination rows 4, so row r starts at (1 + r) * 6 + 2 in the source.
    EXPECT_EQ(0, memcmp(src->plane1 + (1 + r) * 6 + 2, dst->plane1 + r * 4, 3));
    EXPECT_EQ(0, memcmp(src->plane2 + (1 + r) * 6 + 2, dst->plane2 + r * 4, 3));
  }
}

}  // namespace
