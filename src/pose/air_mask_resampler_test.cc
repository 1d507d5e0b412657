/*
 * Compares the resampler with Expected, a plain single-threaded version that works out each
 * coordinate on the spot instead of keeping tables. Around that comparison, the tests pin points
 * of the contrast curve, count table builds across repeated calls, and cover one-pixel images and
 * refused threads. Results must match byte for byte, so the reference follows the same order of
 * float operations.
 */
#include "pose/air_mask_resampler.h"

#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "pose/testing/random_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The resampling written from the table rules, one thread.
Bytes Expected(const Bytes& src,
               int sw,
               int sh,
               int dw,
               int dh,
               bool corner,
               const uint8_t* lut) {
  // Gives the first of two neighbouring samples and the share of the second. The last sample is
  // expressed as s - 2 with share 1, so reading one sample further stays inside the image. This
  // needs at least two samples per axis, which is why one-pixel sources are checked against
  // literal values in EdgeCases.
  auto axis = [corner](int i, int s, int d, int* i0, float* f) {
    if (corner) {
      if (i == 0) {
        *i0 = 0, *f = 0;
      } else if (i == d - 1) {
        *i0 = s - 2, *f = 1;
      } else {
        const float v = i * (static_cast<float>(s - 1) / (d - 1));
        *i0 = static_cast<int>(v), *f = v - *i0;
      }
    } else {
      // Maps pixel centres onto each other. Shrinking 7 rows to 1 gives 0.5 * 7 - 0.5 = 3, the
      // middle row, where corner alignment would take row 0. Enlarging 9 to 17 puts the first
      // pixel at about -0.24, which is held at 0.
      const float v = (i + 0.5f) * (static_cast<float>(s) / d) - 0.5f;
      if (v < 0) {
        *i0 = 0, *f = 0;
      } else if (v >= s - 1) {
        *i0 = s - 2, *f = 1;
      } else {
        *i0 = static_cast<int>(v), *f = v - *i0;
      }
    }
  };
  Bytes out(static_cast<size_t>(dw) * dh);
  for (int y = 0; y < dh; ++y) {
    int y0;
    float fy;
    axis(y, sh, dh, &y0, &fy);
    for (int x = 0; x < dw; ++x) {
      int x0;
      float fx;
      axis(x, sw, dw, &x0, &fx);
      // p[0] and p[1] are the upper pair of neighbours, p[sw] and p[sw + 1] the pair one row
      // below.
      const uint8_t* p = &src[y0 * sw + x0];
      const float top = p[0] + (p[1] - p[0]) * fx;
      const float bottom = p[sw] + (p[sw + 1] - p[sw]) * fx;
      const int q = static_cast<int>(top + (bottom - top) * fy);
      out[y * dw + x] = lut ? lut[q] : static_cast<uint8_t>(q);
    }
  }
  return out;
}

TEST(AirMaskResamplerTest, ContrastTable) {
  air_mask_resampler r;
  const uint8_t* t = r.lookupTable();
  // The rows sit where the curve changes character: the last 0 and first 1 at 42 and 43, the
  // crossing of half height between 122 and 123, and the first 255 at 202. In between, the 50
  // input levels from 100 to 150 spread over 191 output levels.
  const struct {
    int in, out;
  } rows[] = {{0, 0},     {42, 0},    {43, 1},    {100, 38},  {122, 126},
              {123, 130}, {127, 150}, {128, 155}, {150, 229}, {200, 254},
              {201, 254}, {202, 255}, {255, 255}};
  for (const auto& row : rows)
    EXPECT_EQ(row.out, t[row.in]) << row.in;
  for (int v = 202; v < 256; ++v)
    EXPECT_EQ(255, t[v]) << v;
}

TEST(AirMaskResamplerTest, ResamplesLikeTheRules) {
  const Bytes src = pose_testing::RandomBytes(9 * 7, 1);
  struct Case {
    int sw, sh, dw, dh;
    bool corner, lut;
  } cases[] = {
      {9, 7, 9, 7, true, false},    // the source itself
      {9, 7, 31, 3, true, true},    // fewer than 4 rows: some threads idle
      {9, 7, 17, 1, false, false},  // one row
      {9, 7, 40, 29, false, true}, {9, 7, 5, 4, true, false},
      {2, 2, 13, 11, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw
                                    << "x" << c.dh << " corner " << c.corner);
    // Smaller cases use the leading bytes as a packed image of their own, so the 2 x 2 source is
    // the first four bytes.
    const Bytes s(src.begin(), src.begin() + c.sw * c.sh);
    air_mask_resampler r;
    // The fill makes a row that no thread wrote stand out.
    Bytes dst(static_cast<size_t>(c.dw) * c.dh, 0xEE);
    r.resize(s.data(), c.sw, c.sh, c.sw, dst.data(), c.dw, c.dh, c.dw, 1,
             c.corner, c.lut);
    EXPECT_EQ(Expected(s, c.sw, c.sh, c.dw, c.dh, c.corner,
                       c.lut ? r.lookupTable() : nullptr),
              dst);
    // At equal size with aligned corners each pixel lands on its own source pixel, so this check
    // does not depend on Expected.
    if (c.sw == c.dw && c.sh == c.dh && c.corner && !c.lut) {
      EXPECT_EQ(s, dst);
    }
  }
}

TEST(AirMaskResamplerTest, TablesAreKeptPerAxis) {
  const Bytes src = pose_testing::RandomBytes(8 * 6, 2);
  Bytes dst(40 * 30);
  air_mask_resampler r;
  r.resize(src.data(), 8, 6, 8, dst.data(), 20, 15, 20, 1, true, false);
  // Nothing differs from the first call, so both counters must stay at 1.
  r.resize(src.data(), 8, 6, 8, dst.data(), 20, 15, 20, 1, true, false);
  EXPECT_EQ(1, r.xTableBuilds());
  EXPECT_EQ(1, r.yTableBuilds());
  // Only the width changes. The comparison below then proves that the new column table works
  // together with the row table kept from before.
  r.resize(src.data(), 8, 6, 8, dst.data(), 30, 15, 30, 1, true, false);
  EXPECT_EQ(2, r.xTableBuilds());
  EXPECT_EQ(1, r.yTableBuilds());
  EXPECT_EQ(Expected(src, 8, 6, 30, 15, true, nullptr),
            Bytes(dst.begin(), dst.begin() + 30 * 15));
  // The sizes stay the same, but the other alignment makes both tables stale.
  r.resize(src.data(), 8, 6, 8, dst.data(), 30, 15, 30, 1, false, false);
  EXPECT_EQ(3, r.xTableBuilds());
  EXPECT_EQ(2, r.yTableBuilds());
}

TEST(AirMaskResamplerTest, EdgeCases) {
  air_mask_resampler r;
  // Two channels: untouched.
  const Bytes src = pose_testing::RandomBytes(6 * 4 * 2, 3);
  Bytes dst(12 * 8 * 2, 0x5A);
  // The strides are valid for two channels, so the channel count alone is what keeps the
  // destination untouched.
  r.resize(src.data(), 6, 4, 12, dst.data(), 12, 8, 24, 2, true, false);
  EXPECT_EQ(Bytes(dst.size(), 0x5A), dst);
  // A 1-pixel source fills the destination with itself; a 1-pixel
  // destination takes the first pixel.
  const uint8_t one = 99;
  Bytes filled(5 * 3);
  r.resize(&one, 1, 1, 1, filled.data(), 5, 3, 5, 1, true, false);
  EXPECT_EQ(Bytes(15, 99), filled);
  r.resize(&one, 1, 1, 1, filled.data(), 5, 3, 5, 1, false, false);
  EXPECT_EQ(Bytes(15, 99), filled);
  uint8_t first = 0;
  // The buffer is read as a 6 x 4 single-channel image. Corner alignment is what selects the first
  // pixel; pixel centres would fall at column 2.5.
  r.resize(src.data(), 6, 4, 6, &first, 1, 1, 1, 1, true, false);
  EXPECT_EQ(src[0], first);
}

// Threads the system refuses: their rows are done on the calling thread.
TEST(AirMaskResamplerTest, RefusedThreadsDoNotLoseRows) {
  const Bytes src = pose_testing::RandomBytes(10 * 10, 4);
  // The refusals hit the first starts. With 1, the calling thread does rows 0 to 4 beside three
  // workers; with 4, it does all 21 rows alone.
  for (int refused : {1, 4}) {
    SCOPED_TRACE(refused);
    air_mask_resampler r;
    r.failThreadStartsForTesting(refused);
    Bytes dst(33 * 21, 0);
    r.resize(src.data(), 10, 10, 10, dst.data(), 33, 21, 33, 1, true, true);
    EXPECT_EQ(Expected(src, 10, 10, 33, 21, true, r.lookupTable()), dst);
  }
}

}  // namespace
