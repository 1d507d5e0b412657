#include "pose/frame_utils.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pose/one_euro_filter.h"
#include "pose/testing/random_bytes.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"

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

// Falling and rising steps, a falling ramp and a wobble, one per value,
// against an independent float32 model of the filter in Python. The speed
// that opens the cutoff is the derivative's magnitude: a falling signal
// must be followed like a rising one, never overshoot below its new level.
TEST(OneEuroFilterTest, FallingSignalsMatchAPythonModel) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  constexpr int kSteps = 24, kValues = 4;
  const float freq = 3.0f, mincutoff = 1.0f, beta = 2.0f, dcutoff = 1.0f;
  std::vector<float> in, out;
  OneEuroFilter f(kValues, freq, mincutoff, beta, dcutoff);
  for (int t = 0; t < kSteps; ++t) {
    float v[kValues] = {
        t < 4 ? 1.0f : 0.0f,                                   // falling step
        t < 4 ? 0.0f : 1.0f,                                   // rising step
        1.0f - 0.1f * std::min(t, 10),                         // falling ramp
        0.5f + 0.4f * std::sin(0.9f * static_cast<float>(t)),  // wobble
    };
    in.insert(in.end(), v, v + kValues);
    f.filter(v);
    out.insert(out.end(), v, v + kValues);
  }
  test::PyOracle py;
  ASSERT_TRUE(py.Put("x", test::NpyArray::Of<float>({kSteps, kValues}, in)));
  ASSERT_TRUE(py.Put(
      "p", test::NpyArray::Of<float>({4}, {freq, mincutoff, beta, dcutoff})));
  std::string error;
  ASSERT_TRUE(py.Run(R"(import numpy as np
x = np.load('x.npy')
freq, mincutoff, beta, dcutoff = np.load('p.npy')
two_pi = np.float32(6.283186)
def alpha(cutoff):
    w = cutoff * two_pi
    return w / (freq + w)
y = np.empty_like(x)
prev_x = prev_y = prev_d = None
for t in range(x.shape[0]):
    d = np.zeros_like(x[t]) if prev_x is None else (x[t] - prev_x) * freq
    d = d if prev_d is None else (d - prev_d) * alpha(dcutoff) + prev_d
    a = alpha(np.abs(d) * beta + mincutoff)
    y[t] = x[t] if prev_y is None else (x[t] - prev_y) * a + prev_y
    prev_x, prev_y, prev_d = x[t], y[t], d
np.save('y.npy', y)
)",
                     &error))
      << error;
  const std::vector<float> want = py.Get("y").As<float>();
  ASSERT_EQ(out.size(), want.size());
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(testing::Message()
                 << "step " << i / kValues << ", value " << i % kValues);
    EXPECT_NEAR(want[i], out[i], 1e-6f);
  }
  // The falling step settles from above onto its new level.
  for (int t = 4; t < kSteps; ++t) {
    EXPECT_GE(out[t * kValues], 0.0f);
    EXPECT_LE(out[t * kValues], out[(t - 1) * kValues]);
  }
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
