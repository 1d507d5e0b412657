/*
 * Exercises the image helpers through their public calls: padding to an aspect ratio, cropping
 * into a cleared destination, turning pixels into planar floats and dropping the fourth byte of
 * RGBA. The tests build images with the shared fixtures, fill the sources with seeded noise and
 * compare the output pixel by pixel with positions worked out by hand. Formats are passed to
 * MakeImage as plain numbers, and results are compared with raw return codes, so renumbering
 * either one breaks these tests.
 */
#include <string.h>

#include <cmath>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nexa/image/nexa_image.h"
#include "nexa/testing/image_fixtures.h"

namespace {

using nexa_test::At;
using nexa_test::FillNoise;
using nexa_test::ImagePtr;
using nexa_test::MakeImage;

// Owns the padded image together with its four margins. The margins start at -1, a value no real
// margin has, so one that was never written shows up in a comparison.
struct Padded {
  ImagePtr image;
  int top = -1, bottom = -1, left = -1, right = -1;
};

Padded Pad(const nexa_image* im, float ratio) {
  Padded p;
  p.image.reset(
      nexa_image_pad_to_ratio(&p.top, &p.bottom, &p.left, &p.right, im, ratio));
  return p;
}

// The ratio is height over width, and one axis at most grows. 160x90 at 0.75 needs 160 * 0.75 =
// 120 rows, so 30 are added, 15 on each side. 100x200 needs 200 / 0.75 = 266.7, rounded to 267
// columns. The 167 extra split into 83 and 84, the odd one going to the right or, for rows, to the
// bottom.
TEST(NexaPadTest, PadsToTheRatio) {
  const struct {
    int w, h;
    float ratio;
    int top, bottom, left, right;
  } kCases[] = {
      {160, 90, 0.75f, 15, 15, 0, 0},
      {100, 200, 0.75f, 0, 0, 83, 84},
      {40, 30, 0.75f, 0, 0, 0, 0},
      {1, 1, 2.0f, 0, 1, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    ImagePtr src = MakeImage(c.w, c.h, 0);
    FillNoise(src.get(), 1);
    Padded p = Pad(src.get(), c.ratio);
    ASSERT_NE(nullptr, p.image);
    EXPECT_EQ(c.top, p.top);
    EXPECT_EQ(c.bottom, p.bottom);
    EXPECT_EQ(c.left, p.left);
    EXPECT_EQ(c.right, p.right);
    EXPECT_EQ(c.w + c.left + c.right, p.image->width);
    EXPECT_EQ(c.h + c.top + c.bottom, p.image->height);
    // The frame at (left, top), black around it.
    for (int y = 0; y < p.image->height; ++y) {
      for (int x = 0; x < p.image->width; ++x) {
        bool inside =
            y >= c.top && y < c.top + c.h && x >= c.left && x < c.left + c.w;
        for (int k = 0; k < 3; ++k) {
          // Subtracting the margins maps an output pixel back to its source pixel, so a frame
          // shifted by a single row or column fails here.
          int expected = inside ? At(src.get(), y - c.top, x - c.left, k) : 0;
          ASSERT_EQ(expected, At(p.image.get(), y, x, k)) << y << "," << x;
        }
      }
    }
  }
}

TEST(NexaPadTest, Planar420MarginsAreBlack) {
  ImagePtr src = MakeImage(8, 4, 5);
  FillNoise(src.get(), 2);
  Padded p = Pad(src.get(), 1.0f);  // 4 rows on top, 4 below
  ASSERT_NE(nullptr, p.image);
  // 8x4 at ratio 1 needs 8 rows, so 4 are added and split 2 and 2.
  EXPECT_EQ(2, p.top);
  EXPECT_EQ(2, p.bottom);
  nexa_image* out = p.image.get();
  for (int x = 0; x < 8; ++x) {
    EXPECT_EQ(0, At(out, 0, x));
    EXPECT_EQ(0, At(out, 7, x));
    EXPECT_EQ(At(src.get(), 0, x), At(out, 2, x));
  }
  // Black in 4:2:0 is luma 0 with both chroma planes at 128; zeroed chroma would show as a strong
  // colour. The 4x4 chroma planes have one margin row at the top and one at the bottom, rows 0 and
  // 3.
  for (uint8_t* plane : {out->plane1, out->plane2}) {
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(128, plane[x]);                         // chroma row 0
      EXPECT_EQ(128, plane[3 * out->row_length1 + x]);  // chroma row 3
    }
  }
  // A luma margin of 2 rows is 1 chroma row, so the first chroma row of the source must land on
  // row 1 of the output.
  EXPECT_EQ(0, memcmp(src->plane1, out->plane1 + out->row_length1, 4));
}

TEST(NexaPadTest, RefusesOutOfRangeInput) {
  // One column past 4096 and a format that padding does not take: both must give a null image.
  ImagePtr wide = MakeImage(4097, 4, 0), grey = MakeImage(8, 8, 2);
  ImagePtr ok = MakeImage(64, 48, 0);
  EXPECT_EQ(nullptr, Pad(wide.get(), 0.75f).image);
  EXPECT_EQ(nullptr, Pad(grey.get(), 0.75f).image);
  EXPECT_EQ(nullptr, Pad(ok.get(), 0.0f).image);
  EXPECT_EQ(nullptr, Pad(ok.get(), -1.0f).image);
  // A padded extent past 16384 (tiny or huge ratios) is refused before any
  // conversion can overflow.
  EXPECT_EQ(nullptr, Pad(ok.get(), 1e-30f).image);
  // 48 rows at 0.002 would need 24000 columns, which is over the limit though still an ordinary
  // int.
  EXPECT_EQ(nullptr, Pad(ok.get(), 0.002f).image);
  EXPECT_EQ(nullptr, Pad(ok.get(), 1e30f).image);
  int t, b, l;
  // All four margin pointers are required; a single null one refuses the call.
  EXPECT_EQ(nullptr,
            nexa_image_pad_to_ratio(&t, &b, &l, nullptr, ok.get(), 1.0f));
}

TEST(NexaCropToTensorTest, CopiesTheRegionAndClearsTheRest) {
  ImagePtr src = MakeImage(10, 8, 0), dst = MakeImage(6, 5, 0);
  FillNoise(src.get(), 3);
  // Filling the destination with a non-zero byte first proves that the area outside the region is
  // cleared by the call and was not zero by chance.
  memset(dst->data, 0x77, 6 * 5 * 3);
  // Points are {x, y} and the size is {width, height}: 3 columns and 2 rows starting at source
  // column 4, row 3 go to destination column 1, row 2.
  ASSERT_EQ(0, nexa_image_crop_to_tensor(dst.get(), {1, 2}, src.get(), {4, 3},
                                         {3, 2}));
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) {
      bool inside = y >= 2 && y < 4 && x >= 1 && x < 4;
      for (int k = 0; k < 3; ++k) {
        int expected = inside ? At(src.get(), y - 2 + 3, x - 1 + 4, k) : 0;
        EXPECT_EQ(expected, At(dst.get(), y, x, k));
      }
    }
  }
  ImagePtr ysrc = MakeImage(8, 8, 5), ydst = MakeImage(8, 6, 5);
  FillNoise(ysrc.get(), 4);
  // In 4:2:0 the luma origins are halved for chroma: source (4, 2) becomes (2, 1) and destination
  // (2, 2) becomes (1, 1), which gives the plane indexes checked below.
  ASSERT_EQ(0, nexa_image_crop_to_tensor(ydst.get(), {2, 2}, ysrc.get(), {4, 2},
                                         {4, 4}));
  EXPECT_EQ(0, At(ydst.get(), 0, 0));
  EXPECT_EQ(At(ysrc.get(), 2, 4), At(ydst.get(), 2, 2));
  EXPECT_EQ(128, ydst->plane1[0]);
  EXPECT_EQ(ysrc->plane1[1 * 4 + 2], ydst->plane1[1 * 4 + 1]);
  // Chroma row 2, column 3 lies just right of the copied columns 1 and 2, so it keeps the neutral
  // 128.
  EXPECT_EQ(128, ydst->plane2[2 * 4 + 3]);
}

TEST(NexaCropToTensorTest, RefusesBadRegions) {
  ImagePtr src = MakeImage(10, 8, 0), dst = MakeImage(6, 5, 0);
  ImagePtr rgb = MakeImage(10, 8, 1), two = MakeImage(10, 8, 7);
  ImagePtr two_dst = MakeImage(6, 5, 7);
  ImagePtr planes = MakeImage(10, 8, 6), planes_dst = MakeImage(6, 5, 6);
  // The table holds raw pointers, so the ImagePtr owners above must outlive the loop. Code 1 marks
  // bad arguments and 4 a format the crop does not support, even when both images share it.
  const struct {
    nexa_image* dst;
    nexa_point at;
    nexa_image* src;
    nexa_point from;
    nexa_size size;
    int expected;
  } kCases[] = {
      {dst.get(), {0, 0}, src.get(), {0, 0}, {0, 2}, 1},
      {dst.get(), {0, 0}, src.get(), {0, 0}, {2, -1}, 1},
      {dst.get(), {5, 0}, src.get(), {0, 0}, {2, 2}, 1},
      {dst.get(), {0, 0}, src.get(), {9, 0}, {2, 2}, 1},
      {dst.get(), {0, 0}, src.get(), {0, 7}, {2, 2}, 1},
      // Negative origins and differing formats.
      {dst.get(), {-1, 0}, src.get(), {0, 0}, {2, 2}, 1},
      {dst.get(), {0, 0}, src.get(), {0, -3}, {2, 2}, 1},
      {dst.get(), {0, 0}, rgb.get(), {0, 0}, {2, 2}, 1},
      {two_dst.get(), {0, 0}, two.get(), {0, 0}, {2, 2}, 4},
      {planes_dst.get(), {0, 0}, planes.get(), {0, 0}, {2, 2}, 4},
      {nullptr, {0, 0}, src.get(), {0, 0}, {2, 2}, 1},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(c.expected,
              nexa_image_crop_to_tensor(c.dst, c.at, c.src, c.from, c.size));
  }
}

TEST(NexaPlanarFloatTest, TablesAndPlaneOrder) {
  // The unit table is v / 255 rounded to seven decimals, so 128 gives 0.5019608. The signed table
  // is (v - 127.5) / 128, which is exact in a float and stops at 0.99609375 on both sides of zero.
  EXPECT_EQ(0.5019608f, nexa_unit_table[128]);
  EXPECT_EQ(0.0039216f, nexa_unit_table[1]);
  EXPECT_EQ(1.0f, nexa_unit_table[255]);
  EXPECT_EQ(0.00390625f, nexa_signed_table[128]);
  EXPECT_EQ(-0.99609375f, nexa_signed_table[0]);
  EXPECT_EQ(0.99609375f, nexa_signed_table[255]);
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(static_cast<float>(std::nearbyint(v / 255.0 * 1e7) / 1e7),
              nexa_unit_table[v]);
    EXPECT_EQ(static_cast<float>((v - 127.5) / 128), nexa_signed_table[v]);
  }

  ImagePtr im = MakeImage(3, 2, 0);
  FillNoise(im.get(), 6);
  const int32_t extents[3] = {3, 2, 3};
  using Fn = int (*)(nexa_tensor*, const nexa_image*);
  const struct {
    Fn fn;
    // order[k] is the source channel expected in output plane k.
    int order[3];
    const float* table;
  } kCases[] = {
      {nexa_image_to_planar_float, {0, 1, 2}, nexa_unit_table},
      {nexa_image_to_planar_float_swapped, {2, 1, 0}, nexa_unit_table},
      {nexa_image_rgb_to_planar_float, {2, 1, 0}, nexa_signed_table},
      {nexa_image_bgr_to_planar_float, {0, 1, 2}, nexa_signed_table},
  };
  for (const auto& c : kCases) {
    // Planes follow one another: plane k starts at k * 6 for this 3x2 image, with rows of 3 floats
    // inside it.
    nexa_tensor* t = nexa_tensor_create(3, extents, 6);
    ASSERT_EQ(0, c.fn(t, im.get()));
    auto* v = static_cast<float*>(t->data);
    for (int k = 0; k < 3; ++k)
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
          EXPECT_EQ(c.table[At(im.get(), y, x, c.order[k])],
                    v[k * 6 + y * 3 + x]);
    nexa_tensor_free(&t);
  }
}

// A tensor too small for the three planes is not written.
TEST(NexaPlanarFloatTest, RefusesShortTensors) {
  ImagePtr im = MakeImage(4, 4, 0);
  // Two planes of 4x4 hold 32 floats where three need 48. The -7 fill reveals a write made before
  // the size check.
  const int32_t small[3] = {4, 4, 2};
  nexa_tensor* t = nexa_tensor_create(3, small, 6);
  std::fill_n(static_cast<float*>(t->data), 32, -7.0f);
  EXPECT_EQ(1, nexa_image_to_planar_float(t, im.get()));
  EXPECT_EQ(1, nexa_image_bgr_to_planar_float(t, im.get()));
  EXPECT_EQ(-7.0f, static_cast<float*>(t->data)[0]);
  EXPECT_EQ(1, nexa_image_to_planar_float(nullptr, im.get()));
  nexa_tensor_free(&t);
}

TEST(NexaRgbaTest, DropsTheFourthByte) {
  // The 9s are the fourth bytes, and none may reach the output except the genuine 9 of the third
  // pixel.
  const uint8_t src[2 * 4 * 2] = {1, 2, 3, 9, 4,  5,  6,  9,
                                  7, 8, 9, 9, 10, 11, 12, 9};
  uint8_t dst[12] = {};
  ASSERT_EQ(0, nexa_image_rgba_to_rgb(dst, src, 2, 2));
  EXPECT_THAT(dst, testing::ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12));
  EXPECT_EQ(1, nexa_image_rgba_to_rgb(nullptr, src, 2, 2));
  // A zero width is an empty job and succeeds, unlike a null destination.
  EXPECT_EQ(0, nexa_image_rgba_to_rgb(dst, src, 0, 2));
}

}  // namespace
