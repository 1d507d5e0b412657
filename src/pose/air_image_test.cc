/*
 * Checks the image operations and the Gaussian blur against values worked out by hand, and the
 * blur also against OpenCV. Inputs are either small patterns whose result can be followed on paper
 * or pseudo-random bytes drawn with a fixed number per test. Output buffers are often prefilled
 * with a value the right answer would not contain, so that skipped pixels show. The Blur helper
 * fills in matching sizes and strides for the blur tests, while the refusal test calls the
 * function directly in order to break them.
 */
#include "pose/air_image.h"

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "gtest/gtest.h"
#include "pose/air_gaussian_blur.h"
#include "pose/testing/random_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(AirImageTest, BilinearToFloat) {
  // The same size gives the source; reversing swaps channels 0 and 2.
  const Bytes src = pose_testing::RandomBytes(7 * 5 * 3, 1);
  // No byte converts to -1, so an element that was never written fails the comparison.
  std::vector<float> dst(src.size(), -1.0f);
  air_resize_bilinear_to_float(src.data(), dst.data(), 7, 5, 7, 5, 3, false);
  for (size_t i = 0; i < src.size(); ++i)
    ASSERT_EQ(static_cast<float>(src[i]), dst[i]) << i;
  air_resize_bilinear_to_float(src.data(), dst.data(), 7, 5, 7, 5, 3, true);
  // There are 7 x 5 = 35 pixels. Channel 0 must arrive in place 2, channel 1 stays put and channel
  // 2 arrives in place 0.
  for (size_t p = 0; p < 35; ++p)
    for (int c = 0; c < 3; ++c)
      ASSERT_EQ(static_cast<float>(src[p * 3 + c]), dst[p * 3 + 2 - c]);
  // A 1-pixel source fills everything with itself; a 1-pixel destination
  // takes the first pixel; 3 -> 5 meets the midpoints exactly.
  const uint8_t one[3] = {10, 20, 30};
  std::vector<float> big(4 * 3 * 3);
  air_resize_bilinear_to_float(one, big.data(), 1, 1, 4, 3, 3, false);
  for (size_t i = 0; i < big.size(); ++i)
    EXPECT_EQ(one[i % 3], big[i]);
  float first = -1;
  // The same 105 bytes are read here as a 21 x 5 image with one channel.
  air_resize_bilinear_to_float(src.data(), &first, 21, 5, 1, 1, 1, false);
  EXPECT_EQ(src[0], first);
  const uint8_t row[3] = {0, 100, 200};
  float up[5];
  // The step is 2 / 4 = 0.5 source pixels, so the outputs sit at 0, 0.5, 1, 1.5 and 2. These
  // positions and the results are exact in binary floating point, which is why plain equality is
  // enough.
  air_resize_bilinear_to_float(row, up, 3, 1, 5, 1, 1, false);
  EXPECT_EQ((std::vector<float>{0, 50, 100, 150, 200}),
            std::vector<float>(up, up + 5));
}

TEST(AirImageTest, NearestResizes) {
  const Bytes src = pose_testing::RandomBytes(10 * 6 * 3, 2);
  // Repeats the weights, the order of the additions and the final cut of the tested code. Another
  // order could change the last bit of the float sum and, next to a whole number, the resulting
  // byte.
  auto gray = [&](int x, int y) {
    const uint8_t* p = &src[(y * 10 + x) * 3];
    return static_cast<uint8_t>(
        static_cast<int>((p[0] * 0.299f + p[1] * 0.587f) + p[2] * 0.114f));
  };
  // The 4 x 3 result draws on source columns 0, 3, 6, 9 and rows 0, 3, 5. The first four checks
  // are its corners, which must be the corners of the source.
  Bytes g(4 * 3, 0);
  ASSERT_EQ(0,
            air_resize_nearest_gray(src.data(), 10, 6, 3, g.data(), 4, 3, 1));
  EXPECT_EQ(gray(0, 0), g[0]);
  EXPECT_EQ(gray(9, 0), g[3]);
  EXPECT_EQ(gray(0, 5), g[8]);
  EXPECT_EQ(gray(9, 5), g[11]);
  EXPECT_EQ(gray(3, 0), g[1]);  // 1 x 9/3 = 3
  EXPECT_EQ(gray(6, 3), g[6]);  // floor(2 x 3 + 0.5), floor(5/2 + 0.5)
  Bytes n(4 * 3 * 3);
  ASSERT_EQ(0, air_resize_nearest(src.data(), 10, 6, 3, n.data(), 4, 3, 3));
  // Destination pixel 11 is the last one, column 3 of row 2, and must hold all three bytes of
  // source pixel (9, 5).
  EXPECT_EQ(0, std::memcmp(&src[(5 * 10 + 9) * 3], &n[11 * 3], 3));

  // Each row is run through both functions, with dstChannels serving as the gray version's
  // dstStep. The null rows also fix the order of the checks: 3 to 1 channels is wrong for the
  // plain copy, and 3 to 3 is wrong for gray, yet both must report 257 and not 256.
  struct Case {
    const char* name;
    int gray;
    int nearest;
    const uint8_t* src;
    uint8_t* dst;
    int srcChannels, dstChannels;
  } cases[] = {
      {"null source", 257, 257, nullptr, g.data(), 3, 1},
      {"null destination", 257, 257, src.data(), nullptr, 3, 3},
      {"gray step 2", 256, 256, src.data(), g.data(), 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.gray, air_resize_nearest_gray(c.src, 10, 6, c.srcChannels,
                                              c.dst, 4, 3, c.dstChannels));
    EXPECT_EQ(c.nearest, air_resize_nearest(c.src, 10, 6, c.srcChannels, c.dst,
                                            4, 3, c.dstChannels));
  }
}

TEST(AirImageTest, Morphology) {
  const int w = 21, h = 19;
  // With no 0 in the source, erosion has nothing to spread and must overwrite each 1 in out with
  // 255.
  Bytes all(w * h, 255), out(w * h, 1);
  myenrode(all.data(), out.data(), w, h, 5);
  EXPECT_EQ(all, out);
  // A single 0 in the middle clears the 9 x 9 square around it.
  Bytes hole = all;
  // The windows that hold pixel (10, 9) start at columns 6 to 10 and rows 5 to 9. They all fit in
  // the image, and together they cover columns 6 to 14 and rows 5 to 13.
  hole[9 * w + 10] = 0;
  myenrode(hole.data(), out.data(), w, h, 5);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      ASSERT_EQ(std::abs(x - 10) <= 4 && std::abs(y - 9) <= 4 ? 0 : 255,
                out[y * w + x])
          << x << "," << y;
  // In place gives the same.
  Bytes inPlace = hole;
  // A pass that read pixels it had already cleared would spread the hole further than the separate
  // output does.
  myenrode(inPlace.data(), inPlace.data(), w, h, 5);
  EXPECT_EQ(out, inPlace);
  // A window taller than the image: a plain copy.
  myenrode(hole.data(), out.data(), w, 4, 5);
  EXPECT_EQ(Bytes(hole.begin(), hole.begin() + 4 * w),
            Bytes(out.begin(), out.begin() + 4 * w));
  // A 255 in a corner dilates into the 5 x 5 block of the one window that
  // holds it.
  Bytes corner(w * h, 0);
  corner[0] = 255;
  // Only the window starting at (0, 0) fits and holds the corner, so the block is 5 x 5 and not
  // the 9 x 9 of an inner pixel.
  mydilate(corner.data(), out.data(), w, h, 5);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      ASSERT_EQ(x < 5 && y < 5 ? 255 : 0, out[y * w + x]) << x << "," << y;
}

int Blur(const void* src,
         void* dst,
         int w,
         int h,
         int c,
         float sigma,
         bool isFloat,
         int ksize) {
  // Rows are packed and strides count bytes, so a float row takes four times its number of values.
  const int stride = w * c * (isFloat ? 4 : 1);
  return air_gaussian_blur(src, w, h, stride, c, dst, sigma, w, h, stride, c,
                           isFloat, ksize);
}

TEST(AirGaussianBlurTest, BytesFollowTheFixedPointWeights) {
  // An isolated 255: 53 at the centre, 32 beside, 19 on the diagonals
  // (weights 70, 116, 70).
  Bytes dot(7 * 7, 0), out(7 * 7, 1);
  // The row pass turns 255 into (255 * 116 + 128) >> 8 = 116 at the centre and 70 beside it. The
  // column pass then gives (116 * 116 + 128) >> 8 = 53, (116 * 70 + 128) >> 8 = 32 and (70 * 70 +
  // 128) >> 8 = 19.
  dot[3 * 7 + 3] = 255;
  ASSERT_EQ(0, Blur(dot.data(), out.data(), 7, 7, 1, 1.0f, false, 3));
  EXPECT_EQ(53, out[3 * 7 + 3]);
  EXPECT_EQ(32, out[2 * 7 + 3]);
  EXPECT_EQ(32, out[3 * 7 + 4]);
  EXPECT_EQ(19, out[4 * 7 + 4]);
  // Two rows from the dot is out of reach of a 3-tap kernel.
  EXPECT_EQ(0, out[1 * 7 + 3]);
  // A constant stays constant (the weights sum to 256).
  Bytes flat(9 * 5 * 2, 201), flatOut(flat.size());
  ASSERT_EQ(0, Blur(flat.data(), flatOut.data(), 9, 5, 2, 1.0f, false, 3));
  EXPECT_EQ(flat, flatOut);
  // One pixel wide: only the vertical pass acts.
  const Bytes column = {0, 255, 0, 0, 100};
  // The borders reflect without repeating the edge pixel. The top pixel therefore sees the 255
  // below it on both sides, hence 140 = 70 + 70, and the bottom pixel sees the 0 above it twice,
  // leaving only its own 116 * 100.
  Bytes columnOut(5);
  ASSERT_EQ(0, Blur(column.data(), columnOut.data(), 1, 5, 1, 1.0f, false, 3));
  EXPECT_EQ((Bytes{(116 * 0 + 140 * 255 + 128) >> 8, (116 * 255 + 128) >> 8,
                   (70 * 255 + 128) >> 8, (70 * 100 + 128) >> 8,
                   (116 * 100 + 128) >> 8}),
            columnOut);
  // In place equals out of place.
  const Bytes noise = pose_testing::RandomBytes(33 * 17 * 3, 3);
  Bytes a(noise.size()), b = noise;
  // A kernel size of 0 lets sigma decide: ceil(3 * 2) = 6 pixels each way, or 13 taps. That makes
  // in-place use harder than 3 taps would, as more neighbours are still needed after a pixel is
  // done.
  ASSERT_EQ(0, Blur(noise.data(), a.data(), 33, 17, 3, 2.0f, false, 0));
  ASSERT_EQ(0, Blur(b.data(), b.data(), 33, 17, 3, 2.0f, false, 0));
  EXPECT_EQ(a, b);
}

TEST(AirGaussianBlurTest, Refusals) {
  Bytes img(16, 0), out(16);
  // The rows start from a valid 4 x 4 single-channel call and spoil it. NaN has a row of its own
  // because it compares false with everything, so a bare sigma <= 0 test would let it pass. Sigma
  // 100 asks for 2 * 300 + 1 = 601 taps and must be refused even though a kernel of 3 is given.
  struct Case {
    const char* name;
    int expected;
    int dstWidth, dstStride, dstChannels;
    float sigma;
    bool isFloat;
    int ksize;
    bool nullDst;
  } cases[] = {
      {"sigma 0", 256, 4, 4, 1, 0.0f, false, 3, false},
      {"sigma NaN", 256, 4, 4, 1, NAN, false, 3, false},
      {"width differs", 256, 3, 4, 1, 1.0f, false, 3, false},
      {"stride differs", 256, 4, 8, 1, 1.0f, false, 3, false},
      {"channels differ", 256, 4, 4, 2, 1.0f, false, 3, false},
      {"null destination", 256, 4, 4, 1, 1.0f, false, 3, true},
      {"sigma 100 on bytes, kernel 3", 258, 4, 4, 1, 100.0f, false, 3, false},
      {"sigma 64 on floats", 258, 4, 16, 1, 64.0f, true, 0, false},
      {"kernel of 1001 taps", 258, 4, 4, 1, 1.0f, false, 1001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four floats take 16 bytes, which matches the dstStride of the float row, so that row is
    // judged by its sigma and not by its strides.
    const int srcStride = c.isFloat ? 16 : 4;
    std::vector<float> floats(16);
    void* src = c.isFloat ? static_cast<void*>(floats.data()) : img.data();
    EXPECT_EQ(c.expected, air_gaussian_blur(src, 4, 4, srcStride, 1,
                                            c.nullDst ? nullptr : out.data(),
                                            c.sigma, c.dstWidth, 4, c.dstStride,
                                            c.dstChannels, c.isFloat, c.ksize));
  }
}

// OpenCV's GaussianBlur with reflect-101 borders as the reference: floats
// within 1e-5; bytes within 1 for the runtime's 3 taps. Wider byte kernels
// round their 8-bit weights and the 8-bit rows between the passes, where
// OpenCV keeps more bits: within 2 there.
TEST(AirGaussianBlurTest, MatchesOpenCv) {
  // OpenCV's own worker pool would only add threads the race check
  // cannot see into.
  cv::setNumThreads(0);
  // The small images make the kernel reach past the borders. In the 40 x 3 case 7 taps reach 3
  // rows out, so row -3 reflects to 3, which is outside again, and then to 1.
  struct Case {
    int w, h, c;
    float sigma;
    int ksize;
  } cases[] = {{1, 1, 1, 1.0f, 3},   {1, 9, 1, 1.0f, 3},   {5, 2, 3, 1.0f, 3},
               {31, 17, 1, 1.0f, 3}, {16, 16, 3, 1.5f, 0}, {40, 3, 2, 0.8f, 7},
               {6, 6, 4, 2.0f, -2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.c << " s"
                                    << c.sigma << " k" << c.ksize);
    // The size the blur picks, for OpenCV.
    auto size = [&](float f) {
      // The factor f is 3 for bytes and 4 for floats. Sigma 1.5 gives radii 5 and 6, so 11 and 13
      // taps. Sigma 2 with ksize -2 gives 6 / 2 = 3 and 8 / 2 = 4, so 7 and 9 taps. The radius is
      // held at 1 or more, which means at least 3 taps.
      int r = static_cast<int>(std::ceil(f * c.sigma));
      if (c.ksize == -2)
        r /= 2;
      return c.ksize > 0 ? (c.ksize | 1) : 2 * std::max(r, 1) + 1;
    };
    const Bytes bytes =
        pose_testing::RandomBytes(static_cast<size_t>(c.w) * c.h * c.c, 4);
    Bytes ours(bytes.size());
    ASSERT_EQ(0, Blur(bytes.data(), ours.data(), c.w, c.h, c.c, c.sigma, false,
                      c.ksize));
    // The Mat wraps the bytes without copying them. Its constructor takes a non-const pointer,
    // hence the cast; the blur only reads from it.
    cv::Mat in(c.h, c.w, CV_8UC(c.c), const_cast<uint8_t*>(bytes.data()));
    cv::Mat ref;
    const int k8 = size(3.0f);
    cv::GaussianBlur(in, ref, cv::Size(k8, k8), c.sigma, c.sigma,
                     cv::BORDER_REFLECT_101);
    const int tolerance = k8 == 3 ? 1 : 2;
    for (size_t i = 0; i < ours.size(); ++i)
      ASSERT_NEAR(ref.data[i], ours[i], tolerance) << i;

    std::vector<float> floats(bytes.begin(), bytes.end());
    // Scaling to 0..1 gives the tolerance its meaning: 1e-5 is about 0.003 of one byte step.
    for (float& v : floats)
      v /= 255.0f;
    std::vector<float> oursF(floats.size());
    ASSERT_EQ(0, Blur(floats.data(), oursF.data(), c.w, c.h, c.c, c.sigma, true,
                      c.ksize));
    cv::Mat inF(c.h, c.w, CV_32FC(c.c), floats.data());
    cv::Mat refF;
    const int kf = size(4.0f);
    cv::GaussianBlur(inF, refF, cv::Size(kf, kf), c.sigma, c.sigma,
                     cv::BORDER_REFLECT_101);
    const float* r = refF.ptr<float>();
    for (size_t i = 0; i < oursF.size(); ++i)
      ASSERT_NEAR(r[i], oursF[i], 1e-5) << i;
  }
}

}  // namespace
