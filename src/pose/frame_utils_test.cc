#include "pose/frame_utils.h"

#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pose/one_euro_filter.h"
#include "pose/testing/random_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bit-exact against cv::rotate, and 90 + 270 and 180 + 180 give the input.
TEST(RotateFrameTest, MatchesOpenCvAndInverts) {
  // OpenCV's own worker pool would only add threads the race check
  // cannot see into.
  cv::setNumThreads(0);
  const int w = 7, h = 4, c = 3;
  const Bytes src = pose_testing::RandomBytes(w * h * c, 1);
  const cv::Mat in(h, w, CV_8UC3, const_cast<uint8_t*>(src.data()));
  struct Case {
    int angle;
    int code;
    int inverse;
  } cases[] = {{90, cv::ROTATE_90_CLOCKWISE, 270},
               {180, cv::ROTATE_180, 180},
               {270, cv::ROTATE_90_COUNTERCLOCKWISE, 90}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.angle);
    Bytes out(src.size()), back(src.size());
    int ow = 0, oh = 0;
    ASSERT_EQ(0,
              rotate_frame(src.data(), w, h, c, k.angle, out.data(), &ow, &oh));
    cv::Mat ref;
    cv::rotate(in, ref, k.code);
    ASSERT_EQ(ref.cols, ow);
    ASSERT_EQ(ref.rows, oh);
    EXPECT_EQ(Bytes(ref.data, ref.data + out.size()), out);
    int bw = 0, bh = 0;
    ASSERT_EQ(0, rotate_frame(out.data(), ow, oh, c, k.inverse, back.data(),
                              &bw, &bh));
    EXPECT_EQ(src, back);
    EXPECT_EQ(w, bw);
    EXPECT_EQ(h, bh);
  }
}

TEST(RotateFrameTest, Codes) {
  const Bytes src(12, 5);
  Bytes dst(12, 9);
  int w = -1, h = -1;
  EXPECT_EQ(257, rotate_frame(nullptr, 2, 2, 3, 90, dst.data(), &w, &h));
  EXPECT_EQ(256, rotate_frame(src.data(), 0, 2, 3, 90, dst.data(), &w, &h));
  EXPECT_EQ(256, rotate_frame(src.data(), 2, -2, 3, 90, dst.data(), &w, &h));
  // Another angle: nothing written, sizes kept, status 0.
  EXPECT_EQ(0, rotate_frame(src.data(), 2, 2, 3, 45, dst.data(), &w, &h));
  EXPECT_EQ(Bytes(12, 9), dst);
  EXPECT_EQ(-1, w);
  // No channels: sizes set, nothing copied.
  EXPECT_EQ(0, rotate_frame(src.data(), 3, 2, 0, 90, dst.data(), &w, &h));
  EXPECT_EQ(2, w);
  EXPECT_EQ(3, h);
  EXPECT_EQ(Bytes(12, 9), dst);
}

TEST(ResizeBilinearTest, SameSizeReverseAndSmallSides) {
  const Bytes src = pose_testing::RandomBytes(6 * 5 * 3, 2);
  Bytes out(src.size());
  resize_bilinear(src.data(), out.data(), 6, 5, 6, 5, 3, 0);
  EXPECT_EQ(src, out);
  resize_bilinear(src.data(), out.data(), 6, 5, 6, 5, 3, 1);
  for (size_t p = 0; p < 30; ++p) {
    EXPECT_EQ(src[p * 3], out[p * 3 + 2]);
    EXPECT_EQ(src[p * 3 + 1], out[p * 3 + 1]);
    EXPECT_EQ(src[p * 3 + 2], out[p * 3]);
  }
  // A 1-wide destination takes column 0; the last column and row of a
  // larger one are the source's last.
  Bytes narrow(5);
  resize_bilinear(src.data(), narrow.data(), 6, 5, 1, 5, 1, 0);
  Bytes wide(11 * 9);
  resize_bilinear(src.data(), wide.data(), 6, 5, 11, 9, 1, 0);
  for (int y = 0; y < 5; ++y)
    EXPECT_EQ(src[y * 6], narrow[y]);
  EXPECT_EQ(src[4 * 6 + 5], wide[8 * 11 + 10]);
  EXPECT_EQ(src[5], wide[10]);
  // A 1-pixel source (no neighbour to read) fills the destination.
  const uint8_t one[2] = {17, 230};
  Bytes filled(4 * 3 * 2);
  resize_bilinear(one, filled.data(), 1, 1, 4, 3, 2, 0);
  for (size_t i = 0; i < filled.size(); ++i)
    ASSERT_EQ(one[i % 2], filled[i]);
}

TEST(OneEuroFilterTest, FirstStepsResetAndConstants) {
  OneEuroFilter f(3, 3.0f, 1.0f, 2.0f, 1.0f);
  const float alpha = 6.283186f / (3.0f + 6.283186f);
  EXPECT_NEAR(0.6768f, alpha, 1e-4f);
  EXPECT_EQ(alpha, f.valueFactors()[0]);
  EXPECT_EQ(alpha, f.derivativeFactors()[2]);
  float v[3] = {0.2f, 0.5f, 1.0f};
  f.filter(v);
  EXPECT_THAT(v, testing::ElementsAre(0.2f, 0.5f, 1.0f));
  // A constant stays where it is.
  for (int i = 0; i < 4; ++i) {
    float same[3] = {0.2f, 0.5f, 1.0f};
    f.filter(same);
    EXPECT_THAT(same, testing::ElementsAre(0.2f, 0.5f, 1.0f));
  }
  // A step is followed part of the way, faster than mincutoff alone would.
  float step[3] = {1.0f, 0.5f, 1.0f};
  f.filter(step);
  EXPECT_GT(step[0], 0.2f + alpha * 0.8f);
  EXPECT_LT(step[0], 1.0f);
  EXPECT_EQ(0.5f, step[1]);
  // After reset the next step passes through.
  f.reset();
  float fresh[3] = {0.9f, 0.1f, 0.0f};
  f.filter(fresh);
  EXPECT_THAT(fresh, testing::ElementsAre(0.9f, 0.1f, 0.0f));
}

TEST(OneEuroFilterTest, NonPositiveParametersOnlyPrint) {
  struct Case {
    int num;
    float freq, mincutoff, dcutoff;
    const char* printed;
  } cases[] = {
      {0, 3, 1, 1, "num should be > 0"},
      // A negative count counts as none: no throwing allocation.
      {-4, 3, 1, 1, "num should be > 0"},
      {2, 0, -1, 0,
       "freq should be > 0mincutoff should be > 0dcutoff should be > 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    testing::internal::CaptureStdout();
    OneEuroFilter f(c.num, c.freq, c.mincutoff, 2.0f, c.dcutoff);
    EXPECT_EQ(c.printed, testing::internal::GetCapturedStdout());
    float v[2] = {0.25f, 0.75f};
    f.filter(v);
    f.filter(v);
    if (c.num <= 0) {
      EXPECT_THAT(v, testing::ElementsAre(0.25f, 0.75f));
    }
  }
}

}  // namespace
