// The image process's kernels: samplers, pixel converters, normalisers.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/backend/cpu/compute/image_normalize.h"
#include "ulmo/backend/cpu/compute/image_sampler.h"
#include "ulmo/backend/cpu/compute/pixel_converter.h"
#include "ulmo/backend/cpu/core_functions.h"

namespace Ulmo {
namespace CV {
namespace test_image_kernels {

// Returns what body wrote to stdout. gtest allows one stdout capture at a time, so body must not
// start another, and it has to return normally for the capture to be ended.
std::string Printed(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

// The formulas, written out per pixel.
int Clamp8(int v) {
  return v < 0 ? 0 : v > 255 ? 255 : v;
}
// Fixed point with 6 fraction bits. The constants fold in the chroma centre of 128: 73 * 128 =
// 9344, (37 + 25) * 128 = 7936 and 130 * 128 = 16640, so u = v = 128 leaves every channel at y.
// Clamping comes after the shift because the sums can be negative or exceed 255.
void RefYuv(int y, int u, int v, uint8_t rgb[3]) {
  rgb[0] = Clamp8((64 * y + 73 * v - 9344) >> 6);
  rgb[1] = Clamp8((64 * y - 37 * v - 25 * u + 7936) >> 6);
  rgb[2] = Clamp8((64 * y + 130 * u - 16640) >> 6);
}

TEST(UlmoImageKernelTest, NormalisersByFormatAndChannels) {
  // Formats outside 0 to 4 have no normaliser, and the caller gets a null pointer rather than a
  // fallback.
  EXPECT_EQ(nullptr, chooseBlitToFloat(5, 4));
  EXPECT_EQ(nullptr, chooseBlitToFloat(11, 3));
  EXPECT_EQ(nullptr, chooseBlitToFloat(-1, 3));
  // With this mean and factor byte 0 maps to -1 and byte 255 to 1, so neither expected value can
  // be confused with the 0 of a filled slot or the 99 of an untouched one.
  const float mean[4] = {127.5f, 127.5f, 127.5f, 127.5f};
  const float normal[4] = {1 / 127.5f, 1 / 127.5f, 1 / 127.5f, 1 / 127.5f};
  struct Case {
    int format, channels;
    int inBytes, outFloats;  // per pixel
  };
  // A channels value of 0 stands for the format's own count: format 0 then gives 4 floats, format
  // 2 gives 3. Asking for 4 widens the shorter formats.
  const Case kCases[] = {{0, 4, 4, 4}, {1, 4, 3, 4}, {2, 4, 3, 4},
                         {3, 4, 1, 4}, {4, 4, 4, 4}, {0, 0, 4, 4},
                         {1, 3, 3, 3}, {2, 0, 3, 3}, {3, 1, 1, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.format) + " into " +
                 std::to_string(c.channels));
    // Pixel 0 all 0, pixel 1 all 255.
    std::vector<uint8_t> src(2 * c.inBytes, 0);
    std::fill(src.begin() + c.inBytes, src.end(), 255);
    std::vector<float> dst(2 * c.outFloats, 99.0f);
    chooseBlitToFloat(c.format, c.channels)(src.data(), dst.data(), mean,
                                            normal, 2);
    for (int j = 0; j < 2; ++j) {
      for (int k = 0; k < c.outFloats; ++k) {
        // Floats without a source byte must be written as 0, not skipped: format 3 into 4 channels
        // yields one value and three zeros for each pixel.
        const bool used = k < c.inBytes;
        EXPECT_EQ(used ? (j ? 1.0f : -1.0f) : 0.0f, dst[j * c.outFloats + k])
            << j << "," << k;
      }
    }
  }
}

TEST(UlmoImageKernelTest, NormalisersGiveScalarBitsAtEveryLevel) {
  std::mt19937 rng(172);
  std::vector<uint8_t> src(4 * 40);
  for (uint8_t& b : src)
    b = static_cast<uint8_t>(rng());
  // Signs and sizes differ between the channels, so a vector form that mixes up lanes, or swaps
  // mean and factor, cannot match by chance.
  const float mean[4] = {123.675f, -116.28f, 103.53f, 0.5f};
  const float normal[4] = {0.0171f, 0.0175f, -0.0174f, 3.0f};
  for (SimdLevel level : {SimdLevel::kSse, SimdLevel::kAvx2}) {
    // A level above what this CPU reports is passed over, since its instructions could not run
    // here.
    if (static_cast<int>(level) > static_cast<int>(cpuSimdLevel()))
      continue;
    SCOPED_TRACE(simdLevelName(level));
    for (int format = 0; format <= 4; ++format) {
      for (int channels : {0, 4}) {
        // Counts around the 2-, 4- and 8-pixel steps.
        for (size_t count : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33, 40}) {
          std::vector<float> want(4 * 40, -7.0f), got(4 * 40, -7.0f);
          chooseBlitToFloatAt(SimdLevel::kScalar, format, channels)(
              src.data(), want.data(), mean, normal, count);
          chooseBlitToFloatAt(level, format, channels)(src.data(), got.data(),
                                                       mean, normal, count);
          // Compares bits, not values, so a different rounding or a -0 for a 0 counts as a
          // failure. It covers the whole buffer: both start at -7, and a write past count floats
          // in only one of them shows up too.
          ASSERT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * 4))
              << format << " " << channels << " " << count;
        }
      }
    }
  }
}

TEST(UlmoImageKernelTest, PixelConverters) {
  struct Case {
    const char* name;
    int from, to;
    std::vector<uint8_t> in;  // YUV rows: count luma bytes, then V, U pairs
    std::vector<uint8_t> out;
  };
  // The grey cases follow (19 R + 38 G + 7 B) >> 6. The weights sum to 64, so white stays 255, and
  // pure blue gives 255 * 7 = 1785, shifted to 27, wherever the format stores blue. For Y 0, V
  // 255, U 0 red is (73 * 255 - 9344) >> 6 = 144, while green and blue fall below 0 and clamp.
  const Case kCases[] = {
      {"YUV white", 11, 1, {255, 128, 128}, {255, 255, 255}},
      {"YUV black", 12, 1, {0, 128, 128}, {0, 0, 0}},
      {"Y 0 V 255 U 0", 13, 1, {0, 255, 0}, {144, 0, 0}},
      {"YUV grey to BGRA", 11, 4, {128, 128, 128}, {128, 128, 128, 255}},
      {"YUV to gray", 11, 3, {7, 9, 1, 2, 3, 4}, {7, 9}},
      {"gray of white", 0, 3, {255, 255, 255, 0}, {255}},
      {"gray of RGB blue", 1, 3, {0, 0, 255}, {27}},
      {"gray of BGR blue", 2, 3, {255, 0, 0}, {27}},
      {"gray of BGRA blue", 4, 3, {255, 0, 0, 9}, {27}},
      {"RGBA to BGRA", 0, 4, {1, 2, 3, 4}, {3, 2, 1, 4}},
      {"RGBA to BGR", 0, 2, {1, 2, 3, 4}, {3, 2, 1}},
      {"BGRA to BGR", 4, 2, {1, 2, 3, 4}, {1, 2, 3}},
      {"RGB to BGR", 1, 2, {1, 2, 3}, {3, 2, 1}},
      {"gray to RGBA", 3, 0, {9}, {9, 9, 9, 255}},
      {"gray to BGR", 3, 2, {9}, {9, 9, 9}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const PixelConverter f = selectPixelConverter(c.from, c.to);
    ASSERT_NE(nullptr, f);
    // A YUV row's size does not give its pixel count, because chroma is padded to whole pairs, so
    // the count is set by hand: 2 for the grey case, 1 for the others. Packed formats divide by
    // their bytes per pixel.
    const size_t count =
        c.from >= 11  ? (c.to == 3 ? 2 : 1)
        : c.from == 3 ? c.in.size()
                      : c.in.size() / (c.from == 1 || c.from == 2 ? 3 : 4);
    std::vector<uint8_t> out(c.out.size(), 77);
    f(c.in.data(), out.data(), count);
    EXPECT_EQ(c.out, out);
  }
  // Pairs that must be refused: a YUV target, the ids -1, 5 and 16 on either side, and 1 to 0,
  // although both of those formats are supported in other pairs.
  for (auto pair : {std::pair{0, 11},
                    {1, 0},
                    {3, 11},
                    {11, 11},
                    {5, 0},
                    {0, 5},
                    {-1, 1},
                    {0, 16}}) {
    EXPECT_EQ(nullptr, selectPixelConverter(pair.first, pair.second))
        << pair.first << "->" << pair.second;
  }
  // Pixel 5 of a row of 6 takes the pair at 4 and 5 after the luma bytes.
  std::vector<uint8_t> row = {0,   0,   0,   0,   0,   200,  // Y
                              128, 128, 128, 128, 255, 0};   // (V, U) x 3
  uint8_t rgb[18];
  // Pixel 5 uses pair 5 / 2 = 2, at byte 6 + 2 * 2 = 10: V 255, U 0. With Y 200 that gives (255,
  // 176, 0); either of the neutral pairs before it would give (200, 200, 200), so a wrong chroma
  // offset is visible.
  selectPixelConverter(11, 1)(row.data(), rgb, 6);
  uint8_t want[3];
  RefYuv(200, 0, 255, want);
  EXPECT_EQ(want[0], rgb[15]);
  EXPECT_EQ(want[1], rgb[16]);
  EXPECT_EQ(want[2], rgb[17]);
}

TEST(UlmoImageKernelTest, ConvertersGiveScalarBytesAtEveryLevel) {
  // Exact-size rows, so a vector form reading or writing past its count
  // trips the sanitizer; bytes past the row must stay as they were.
  auto sourceBytes = [](int format, size_t count) {
    static const size_t kBytes[5] = {4, 3, 3, 1, 4};
    // YUV rows round the chroma up to whole pairs: 3 pixels need 3 + 4 = 7 bytes, 4 pixels need 4
    // + 4 = 8.
    return format >= 11 ? count + (count + 1) / 2 * 2 : kBytes[format] * count;
  };
  std::mt19937 rng(149);
  for (SimdLevel level : {SimdLevel::kSse, SimdLevel::kAvx2}) {
    if (static_cast<int>(level) > static_cast<int>(cpuSimdLevel()))
      continue;
    SCOPED_TRACE(simdLevelName(level));
    for (int from : {0, 1, 2, 3, 4, 11, 12, 13}) {
      for (int to = 0; to <= 4; ++to) {
        const PixelConverter want =
            selectPixelConverterAt(SimdLevel::kScalar, from, to);
        const PixelConverter got = selectPixelConverterAt(level, from, to);
        // The set of supported pairs must not depend on the level; otherwise a conversion would
        // work on one CPU and be refused on another.
        ASSERT_EQ(want == nullptr, got == nullptr) << from << "->" << to;
        if (!want)
          continue;
        // Counts around the 4-, 8-, 16- and 32-pixel steps and their tails.
        for (size_t count : {1, 2, 3, 4, 7, 8, 9, 10, 15, 16, 17, 18, 31, 32,
                             33, 47, 64, 255, 256}) {
          std::vector<uint8_t> in(sourceBytes(from, count));
          for (uint8_t& b : in)
            b = static_cast<uint8_t>(rng());
          // No target takes more than 4 bytes a pixel, so at least 8 bytes stay spare. Both
          // buffers get the same fill, and comparing them whole also catches a vector form that
          // stores beyond the row.
          const size_t outBytes = 4 * count + 8;
          std::vector<uint8_t> a(outBytes, 0xA5), b(outBytes, 0xA5);
          want(in.data(), a.data(), count);
          got(in.data(), b.data(), count);
          ASSERT_EQ(a, b) << from << "->" << to << " count " << count;
        }
      }
    }
  }
}

TEST(UlmoImageKernelTest, YuvAndGrayAgainstPythonModel) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  // Each channel takes every 17th value, the values beside the middle and
  // the ends; ULMO_FULL_SWEEP=1 takes all 256^3 (scripts/soak.sh, optimised
  // build). An even count keeps pixel pairs on one (U, V).
  const bool full = std::getenv("ULMO_FULL_SWEEP") != nullptr;
  std::vector<uint8_t> values;
  // The short run takes 0, 17, ..., 255, which is 16 values; the four added below make 20, so 8000
  // inputs.
  for (int v = 0; v < 256; v += full ? 1 : 17)
    values.push_back(static_cast<uint8_t>(v));
  if (!full) {
    for (int v : {1, 127, 128, 254})
      values.push_back(static_cast<uint8_t>(v));
  }
  const size_t k = values.size();
  const size_t total = k * k * k;
  // Input i: a = values[i / k^2], b = values[i / k % k], c = values[i % k].
  // YUV: U = a, V = b, Y = c; colour: R = c, G = a, B = b.
  const PixelConverter toRgb = selectPixelConverter(11, 1);
  // Formats 11 and 13 are given the same row, V before U, and are held to the same expected
  // colours.
  const PixelConverter toBgra = selectPixelConverter(13, 4);
  const PixelConverter rgbaGray = selectPixelConverter(0, 3);
  const PixelConverter bgrGray = selectPixelConverter(2, 3);
  std::vector<uint8_t> rgb(3 * total), bgra(4 * total), gray1(total),
      gray2(total);
  // Batches have to start at an even input and hold an even count, or a chroma pair would straddle
  // two batches. 8000 inputs split into 4096 and 3904; the full sweep divides evenly by 4096.
  const size_t kRow = 4096;
  std::vector<uint8_t> yuv(2 * kRow), rgba(4 * kRow), bgr(3 * kRow);
  for (size_t at = 0; at < total; at += kRow) {
    const size_t n = std::min(kRow, total - at);
    for (size_t j = 0; j < n; ++j) {
      const size_t i = at + j;
      const uint8_t a = values[i / (k * k)], b = values[i / k % k],
                    c = values[i % k];
      yuv[j] = c;
      // Chroma begins right after the n luma bytes of this batch, not at kRow, so the shorter last
      // batch is still laid out as the converter expects. Both pixels of a pair write the same two
      // bytes.
      yuv[n + 2 * (j / 2)] = b;
      yuv[n + 2 * (j / 2) + 1] = a;
      // The alpha byte changes with j while the expected grey ignores it, so a converter that let
      // alpha into the sum would fail.
      const uint8_t px[4] = {c, a, b, static_cast<uint8_t>(j)};
      std::memcpy(&rgba[4 * j], px, 4);
      // The same colour in reversed order, so both grey converters can be checked against one
      // expected array.
      bgr[3 * j] = b;
      bgr[3 * j + 1] = a;
      bgr[3 * j + 2] = c;
    }
    toRgb(yuv.data(), &rgb[3 * at], n);
    toBgra(yuv.data(), &bgra[4 * at], n);
    rgbaGray(rgba.data(), &gray1[at], n);
    bgrGray(bgr.data(), &gray2[at], n);
  }
  RecordProperty("inputs", std::to_string(total));
  test::PyOracle py;
  ASSERT_TRUE(py.Put("values", test::NpyArray::Of<uint8_t>(
                                   {static_cast<int64_t>(k)}, values)));
  std::string error;
  // With indexing='ij' the last axis runs fastest after ravel, which matches how i is split into
  // a, b and c above. The values are widened to int32 first, because the products would wrap in
  // uint8, and numpy's shift of a negative number rounds down as the C++ model's does.
  ASSERT_TRUE(py.Run(
      "import numpy as np\n"
      "v = np.load('values.npy').astype(np.int32)\n"
      "a, b, c = (x.ravel() for x in np.meshgrid(v, v, v, indexing='ij'))\n"
      "def rgb(y, u, v):\n"
      "    r = (64 * y + 73 * v - 9344) >> 6\n"
      "    g = (64 * y - 37 * v - 25 * u + 7936) >> 6\n"
      "    b = (64 * y + 130 * u - 16640) >> 6\n"
      "    return np.clip(np.stack([r, g, b], 1), 0, 255).astype(np.uint8)\n"
      "np.save('rgb.npy', rgb(c, a, b))\n"
      "np.save('gray.npy', ((19 * c + 38 * a + 7 * b) >> "
      "6).astype(np.uint8))\n",
      &error))
      << error;
  const std::vector<uint8_t> wantRgb = py.Get("rgb").As<uint8_t>();
  const std::vector<uint8_t> wantGray = py.Get("gray").As<uint8_t>();
  // Sizes are checked first because the loop below indexes the expected arrays by the local total.
  ASSERT_EQ(rgb.size(), wantRgb.size());
  ASSERT_EQ(gray1.size(), wantGray.size());
  auto input = [&](size_t i) {
    return "U " + std::to_string(values[i / (k * k)]) + " V " +
           std::to_string(values[i / k % k]) + " Y/R " +
           std::to_string(values[i % k]);
  };
  for (size_t i = 0; i < total; ++i) {
    const uint8_t* w = &wantRgb[3 * i];
    // The BGRA output is compared with the same expected RGB triple read backwards, and its alpha
    // has to be 255.
    ASSERT_TRUE(rgb[3 * i] == w[0] && rgb[3 * i + 1] == w[1] &&
                rgb[3 * i + 2] == w[2] && bgra[4 * i] == w[2] &&
                bgra[4 * i + 1] == w[1] && bgra[4 * i + 2] == w[0] &&
                bgra[4 * i + 3] == 255)
        << input(i);
    ASSERT_TRUE(gray1[i] == wantGray[i] && gray2[i] == wantGray[i]) << input(i);
  }
}

TEST(UlmoImageKernelTest, SamplerChoiceAndEdges) {
  // Supported: the mask 0x381F.
  for (int format = -1; format <= 16; ++format) {
    // The mask has bits 0 to 4 and 11 to 13 set. The range test comes first because shifting by a
    // negative format is undefined.
    const bool known = format >= 0 && format <= 13 && ((0x381F >> format) & 1);
    for (int filter : {0, 1, 2}) {
      Sampler s = nullptr;
      const std::string printed =
          Printed([&] { s = chooseSampler(format, filter, false); });
      // Refusal has two signs, a null sampler and one exact line on stdout; a supported format
      // must print nothing. Filter 2 is accepted like 0 and 1.
      EXPECT_EQ(known, s != nullptr) << format;
      EXPECT_EQ(
          known ? ""
                : "Don't support sampler for format:" + std::to_string(format) +
                      ", type:" + std::to_string(filter) + "\n",
          printed);
    }
  }
  // A 3x2 RGB image; pixel (x, y) = (10x + y, 100 + y, x).
  const int w = 3, h = 2;
  // The channels tell x and y apart: the second shows the row, the third the column and the first
  // both, so a wrong pixel can be read off a failure.
  std::vector<uint8_t> img(w * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      img[(y * w + x) * 3] = static_cast<uint8_t>(10 * x + y);
      img[(y * w + x) * 3 + 1] = static_cast<uint8_t>(100 + y);
      img[(y * w + x) * 3 + 2] = static_cast<uint8_t>(x);
    }
  }
  struct Case {
    const char* name;
    int filter;
    // Start x and y, then the step in x and y from one output pixel to the next. {1, 0, 1, 1}
    // visits (1, 0) and then (2, 1).
    float point[4];
    std::vector<uint8_t> want;  // two pixels
  };
  const Case kCases[] = {
      {"left of the image: column 0", 0, {-5, 1, 0, 0}, {1, 101, 0, 1, 101, 0}},
      {"below: last row", 0, {2, 9, 0, 0}, {21, 101, 2, 21, 101, 2}},
      {"half rounds away from zero",
       0,
       {0.5f, 0.5f, 1, 0},
       {11, 101, 1, 21, 101, 2}},
      {"bilinear at exact pixels", 1, {1, 0, 1, 1}, {10, 100, 1, 21, 101, 2}},
      {"bilinear between, truncated",
       1,
       {0.5f, 0, 0, 0},
       {5, 100, 0, 5, 100, 0}},
      {"bilinear NaN clamps to 0", 1, {NAN, NAN, 0, 0}, {0, 100, 0, 0, 100, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(6 * 2, 42);
    // Drawing starts at output pixel 2, which is byte 6 for 3 bytes a pixel. The six bytes before
    // it must keep their 42.
    chooseSampler(1, c.filter, false)(img.data(), out.data(), c.point, 2, 2, 4,
                                      w, h, 0);
    EXPECT_EQ(std::vector<uint8_t>(6, 42),
              std::vector<uint8_t>(out.begin(), out.begin() + 6));
    EXPECT_EQ(c.want, std::vector<uint8_t>(out.begin() + 6, out.end()));
  }
}

TEST(UlmoImageKernelTest, NearestRoundsLikeRoundf) {
  // One gray row whose pixel x holds x % 251; positions just below, at and
  // above halves, small and large, and random ones.
  const size_t w = size_t{1} << 20;
  std::vector<uint8_t> img(w);
  for (size_t x = 0; x < w; ++x)
    img[x] = static_cast<uint8_t>(x % 251);
  std::vector<float> positions;
  for (float base : {0.0f, 1.0f, 2.0f, 7.0f, 4095.0f, 524287.0f, 1048574.0f}) {
    const float half = base + 0.5f;
    positions.push_back(half);
    // The largest float below 0.5 is the hard case: adding 0.5 in single precision rounds to 1, so
    // floor(x + 0.5) would pick pixel 1 where roundf gives 0.
    positions.push_back(std::nextafter(half, 0.0f));
    positions.push_back(std::nextafter(half, 2e6f));
  }
  std::mt19937 rng(33);
  std::uniform_real_distribution<float> d(0.0f, static_cast<float>(w - 1));
  for (int i = 0; i < 2000; ++i)
    positions.push_back(d(rng));
  // Nine pixels a call with no step: eight take the vector forms' block.
  for (SimdLevel level :
       {SimdLevel::kScalar, SimdLevel::kSse, SimdLevel::kAvx2}) {
    SCOPED_TRACE(simdLevelName(level));
    const Sampler nearest = chooseSamplerAt(level, 3, 0, false);
    for (float x : positions) {
      const float point[4] = {x, 0, 0, 0};
      uint8_t out[9] = {};
      nearest(img.data(), out, point, 0, 9, 9, w, 1, 0);
      // Neighbouring pixels differ modulo 251, so being off by one position changes the byte.
      const uint8_t want =
          static_cast<uint8_t>(static_cast<size_t>(std::roundf(x)) % 251);
      for (uint8_t got : out)
        ASSERT_EQ(want, got) << x;
    }
  }
}

TEST(UlmoImageKernelTest, SamplersGiveScalarBytesAtEveryLevel) {
  // Lines inside, across and far outside exact-size images (a stride with
  // slack too), NaN and huge steps, counts around the 8-pixel blocks.
  std::mt19937 rng(130);
  std::uniform_real_distribution<float> pos(-20.0f, 40.0f);
  std::uniform_real_distribution<float> step(-3.0f, 3.0f);
  struct Image {
    int w, h, stride;
  };
  // One pixel alone, rows shorter than a vector block, and a stride of 80 where even 4-byte pixels
  // need only 68, so code that derives the stride from the width fails.
  const Image kImages[] = {{1, 1, 0}, {5, 3, 0}, {17, 9, 80}, {33, 2, 0}};
  for (SimdLevel level : {SimdLevel::kSse, SimdLevel::kAvx2}) {
    if (static_cast<int>(level) > static_cast<int>(cpuSimdLevel()))
      continue;
    SCOPED_TRACE(simdLevelName(level));
    for (int format : {0, 1, 3, 4, 11, 12, 13}) {
      for (const Image& im : kImages) {
        std::vector<uint8_t> img(imageBytes(format, im.w, im.h, im.stride));
        for (uint8_t& b : img)
          b = static_cast<uint8_t>(rng());
        // Odd trials nearest, even ones bilinear (YUV: nearest always).
        for (int trial = 0; trial < 40; ++trial) {
          const int filter = trial % 2;
          const Sampler want =
              chooseSamplerAt(SimdLevel::kScalar, format, filter, false);
          const Sampler got = chooseSamplerAt(level, format, filter, false);
          float point[4] = {pos(rng), pos(rng), step(rng), step(rng)};
          // Each special line is used by two consecutive trials, one odd and one even, so both
          // filter values meet it: a NaN x step, a y of 1e30 and a step of zero. Trials ending in
          // 7, 8, 9 or 0 keep the random line.
          if (trial % 10 == 1 || trial % 10 == 2)
            point[2] = NAN;
          if (trial % 10 == 3 || trial % 10 == 4)
            point[1] = 1e30f;
          if (trial % 10 == 5 || trial % 10 == 6)
            point[2] = point[3] = 0.0f;
          // Trials 0 to 19 cover counts 1 to 20, around the block size and its tails; the later
          // ones run 220 to 239 pixels, long enough for a line to cross and leave the image.
          const size_t count = trial < 20 ? trial + 1 : 200 + trial;
          // Room for one pixel before the start position and one after the last. Their fill is
          // compared as well, so a store outside the drawn span is noticed.
          std::vector<uint8_t> a(4 * (count + 2), 0x5A), b = a;
          want(img.data(), a.data(), point, 1, count, count + 2, im.w, im.h,
               im.stride);
          got(img.data(), b.data(), point, 1, count, count + 2, im.w, im.h,
              im.stride);
          ASSERT_EQ(a, b) << format << " " << im.w << "x" << im.h << " trial "
                          << trial << " filter " << filter;
        }
      }
    }
  }
}

TEST(UlmoImageKernelTest, YuvSamplersDeliverVFirstPairs) {
  // 4x2 images: Y = 10 + x; chroma column c holds U = 50 + c, V = 90 + c.
  const int w = 4, h = 2;
  auto image = [&](int format) {
    std::vector<uint8_t> img(imageBytes(format, w, h, 0));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        img[y * w + x] = static_cast<uint8_t>(10 + x);
    uint8_t* chroma = img.data() + w * h;
    for (int c = 0; c < 2; ++c) {
      const uint8_t u = static_cast<uint8_t>(50 + c);
      const uint8_t v = static_cast<uint8_t>(90 + c);
      // Format 13 keeps two planes, here U at chroma bytes 0 and 1 and V at 2 and 3. Formats 11
      // and 12 interleave, 11 with V first and 12 with U first. The samplers must bring all three
      // to one output order.
      if (format == 13) {
        chroma[c] = u;
        chroma[2 + c] = v;
      } else {
        chroma[2 * c] = format == 11 ? v : u;
        chroma[2 * c + 1] = format == 11 ? u : v;
      }
    }
    return img;
  };
  for (int format : {11, 12, 13}) {
    // With a step of exactly one pixel along the row, both settings of the flag must produce the
    // same bytes.
    for (bool direct : {false, true}) {
      SCOPED_TRACE(std::to_string(format) + (direct ? " copy" : " nearest"));
      const std::vector<uint8_t> img = image(format);
      // Three pixels (an odd count) from column 1: two pairs.
      const float point[4] = {1, 0, 1, 0};
      std::vector<uint8_t> out(16, 7);
      // The output row is 8 pixels wide, so the chroma pairs start at byte 8 even though only 3
      // pixels are drawn. Three pixels touch two pairs, 4 bytes, and the 7s checked after them
      // show that no third pair is written.
      chooseSampler(format, 0, direct)(img.data(), out.data(), point, 0, 3, 8,
                                       w, h, 0);
      EXPECT_EQ((std::vector<uint8_t>{11, 12, 13}),
                std::vector<uint8_t>(out.begin(), out.begin() + 3));
      // Pixel 1 has chroma column 0; pixel 3 would be column 1.
      EXPECT_EQ((std::vector<uint8_t>{90, 50, 91, 51, 7, 7}),
                std::vector<uint8_t>(out.begin() + 8, out.end() - 2));
    }
  }
}

}  // namespace test_image_kernels
}  // namespace CV
}  // namespace Ulmo
