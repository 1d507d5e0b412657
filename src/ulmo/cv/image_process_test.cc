#include "ulmo/cv/image_process.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/compute/image_sampler.h"

namespace Ulmo {
namespace CV {
namespace {

std::string Printed(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

std::unique_ptr<Tensor> HostTensor(std::vector<int> shape,
                                   ElementType type,
                                   int dimType) {
  std::unique_ptr<Tensor> t(Tensor::create(shape, type, nullptr, dimType));
  std::memset(t->buffer(), 0, t->size());
  return t;
}

// Pixel (x, y) of a packed test image: distinct per channel and position.
uint8_t Pattern(int x, int y, int c) {
  return static_cast<uint8_t>(x * 7 + y * 13 + c * 50);
}
std::vector<uint8_t> PatternImage(int w, int h, int bpp) {
  std::vector<uint8_t> img(w * h * bpp);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < bpp; ++c)
        img[(y * w + x) * bpp + c] = Pattern(x, y, c);
  return img;
}

Matrix Translate(float tx, float ty) {
  Matrix m;
  m.setAll(1, 0, tx, 0, 1, ty, 0, 0, 1);
  return m;
}

TEST(UlmoImageProcessTest, ConvertsIntoTensors) {
  const float mean[3] = {127.5f, 127.5f, 127.5f};
  const float normal[3] = {1 / 127.5f, 1 / 127.5f, 1 / 127.5f};
  {
    SCOPED_TRACE("identity 640x480 RGBA into 320x240 float RGB NHWC");
    const std::vector<uint8_t> img = PatternImage(640, 480, 4);
    auto p = ImageProcess::create(RGBA, RGB, mean, 3, normal, 3);
    auto t = HostTensor({1, 240, 320, 3}, kFloat32, Tensor::TENSORFLOW);
    ASSERT_EQ(Success, p->convert(img.data(), 640, 480, 0, t.get()));
    const float* f = t->host<float>();
    for (int y : {0, 100, 239}) {
      for (int x : {0, 211, 319}) {
        for (int c = 0; c < 3; ++c) {
          EXPECT_EQ((Pattern(x, y, c) - 127.5f) * (1 / 127.5f),
                    f[(y * 320 + x) * 3 + c]);
        }
      }
    }
  }
  {
    SCOPED_TRACE("0 and 255 normalise to -1 and 1");
    const uint8_t img[6] = {0, 0, 0, 255, 255, 255};
    auto p = ImageProcess::create(RGB, RGB, mean, 3, normal, 3);
    auto t = HostTensor({1, 1, 2, 3}, kFloat32, Tensor::TENSORFLOW);
    ASSERT_EQ(Success, p->convert(img, 2, 1, 0, t.get()));
    const float* f = t->host<float>();
    EXPECT_EQ((std::vector<float>{-1, -1, -1, 1, 1, 1}),
              std::vector<float>(f, f + 6));
  }
  {
    SCOPED_TRACE("float RGB into NC4HW4: a fourth float 0");
    const std::vector<uint8_t> img = PatternImage(4, 2, 3);
    auto p = ImageProcess::create(RGB, RGB);
    auto t = HostTensor({1, 3, 2, 4}, kFloat32, Tensor::CAFFE_C4);
    std::fill(t->host<float>(), t->host<float>() + 32, 5.0f);
    ASSERT_EQ(Success, p->convert(img.data(), 4, 2, 0, t.get()));
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(Pattern(i % 4, i / 4, 2), t->host<float>()[4 * i + 2]);
      EXPECT_EQ(0.0f, t->host<float>()[4 * i + 3]);
    }
  }
  {
    SCOPED_TRACE("8-bit NC4HW4 from GRAY: (g, g, g, 255)");
    const uint8_t img[3] = {9, 99, 199};
    auto p = ImageProcess::create(GRAY, GRAY);
    auto t = HostTensor({1, 1, 1, 3}, kUInt8, Tensor::CAFFE_C4);
    ASSERT_EQ(Success, p->convert(img, 3, 1, 0, t.get()));
    EXPECT_EQ((std::vector<uint8_t>{9, 9, 9, 255, 99, 99, 99, 255, 199, 199,
                                    199, 255}),
              std::vector<uint8_t>(t->buffer(), t->buffer() + 12));
  }
  {
    SCOPED_TRACE("NCHW float: planes");
    const std::vector<uint8_t> img = PatternImage(5, 3, 4);
    auto p = ImageProcess::create(BGRA, RGB);
    auto t = HostTensor({1, 3, 3, 5}, kFloat32, Tensor::CAFFE);
    ASSERT_EQ(Success, p->convert(img.data(), 5, 3, 0, t.get()));
    // Red is byte 2 of BGRA.
    EXPECT_EQ(Pattern(4, 2, 2), t->host<float>()[14]);
    EXPECT_EQ(Pattern(4, 2, 0), t->host<float>()[2 * 15 + 14]);
  }
}

TEST(UlmoImageProcessTest, WrapShiftAndChunks) {
  // 10 pixels to the left: the last 10 columns come from outside.
  const int w = 300, h = 3;
  const std::vector<uint8_t> img = PatternImage(w, h, 3);
  for (int wrap : {WRAP_ZERO, WRAP_CLAMP}) {
    SCOPED_TRACE(wrap == WRAP_ZERO ? "zero" : "clamp");
    ImageProcessConfig config;
    config.sourceFormat = RGB;
    config.destFormat = RGB;
    config.wrap = wrap;
    auto p = ImageProcess::create(config);
    p->setMatrix(Translate(10, 0));
    std::vector<uint8_t> out(w * h * 3, 77);
    ASSERT_EQ(Success, p->convertToBuffer(img.data(), w, h, 0, out.data(), w, h,
                                          0, 0, kUInt8));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          const int sx = x + 10;
          const uint8_t want = sx < w              ? Pattern(sx, y, c)
                               : wrap == WRAP_ZERO ? 0
                                                   : Pattern(w - 1, y, c);
          ASSERT_EQ(want, out[(y * w + x) * 3 + c]) << x << "," << y;
        }
      }
    }
  }
  // Rows of 600 (three chunks) through a transform whose steps are exact:
  // the same bytes as mapping every pixel on its own.
  Matrix m;
  m.setAll(0.5f, 0.25f, 3.25f, -0.125f, 0.75f, 20, 0, 0, 1);
  const int iw = 400, ih = 300, ow = 600, oh = 4;
  const std::vector<uint8_t> src = PatternImage(iw, ih, 4);
  for (int filter : {FILTER_NEAREST, FILTER_BILINEAR}) {
    ImageProcessConfig config;
    config.filterType = filter;
    auto p = ImageProcess::create(config);
    p->setMatrix(m);
    std::vector<uint8_t> out(ow * oh * 4);
    ASSERT_EQ(Success, p->convertToBuffer(src.data(), iw, ih, 0, out.data(), ow,
                                          oh, 4, 0, kUInt8));
    for (int y = 0; y < oh; ++y) {
      for (int x = 0; x < ow; ++x) {
        std::vector<uint8_t> one(4);
        const Point q = m.mapXY(x, y);
        const float point[4] = {q.fX, q.fY, 0, 0};
        chooseSampler(RGBA, filter, false)(src.data(), one.data(), point, 0, 1,
                                           1, iw, ih, 0);
        ASSERT_EQ(one, std::vector<uint8_t>(out.begin() + (y * ow + x) * 4,
                                            out.begin() + (y * ow + x) * 4 + 4))
            << filter << " " << x << "," << y;
      }
    }
  }
}

// 4x4 YUV 4:2:0 images with one chroma value per 2x2 block.
struct Yuv {
  std::vector<uint8_t> bytes;
};
Yuv MakeYuv(int format,
            const uint8_t luma[16],
            const uint8_t u[4],
            const uint8_t v[4]) {
  Yuv img;
  img.bytes.assign(imageBytes(format, 4, 4, 0), 0);
  std::memcpy(img.bytes.data(), luma, 16);
  uint8_t* chroma = img.bytes.data() + 16;
  for (int i = 0; i < 4; ++i) {
    if (format == I420) {
      chroma[i] = u[i];
      chroma[4 + i] = v[i];
    } else {
      chroma[2 * i] = format == NV21 ? v[i] : u[i];
      chroma[2 * i + 1] = format == NV21 ? u[i] : v[i];
    }
  }
  return img;
}

TEST(UlmoImageProcessTest, YuvSources) {
  uint8_t luma[16];
  for (int i = 0; i < 16; ++i)
    luma[i] = static_cast<uint8_t>(40 + 10 * i);
  const uint8_t u[4] = {128, 0, 200, 90};
  const uint8_t v[4] = {128, 255, 60, 170};
  std::vector<uint8_t> first;
  for (int format : {NV21, NV12, I420}) {
    SCOPED_TRACE(format);
    const Yuv img = MakeYuv(format, luma, u, v);
    auto p = ImageProcess::create(format, RGB);
    std::vector<uint8_t> out(16 * 3);
    ASSERT_EQ(Success, p->convertToBuffer(img.bytes.data(), 4, 4, 0, out.data(),
                                          4, 4, 0, 0, kUInt8));
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        const int Y = luma[y * 4 + x], b = (y / 2) * 2 + x / 2;
        const int want[3] = {
            std::clamp((64 * Y + 73 * v[b] - 9344) >> 6, 0, 255),
            std::clamp((64 * Y - 37 * v[b] - 25 * u[b] + 7936) >> 6, 0, 255),
            std::clamp((64 * Y + 130 * u[b] - 16640) >> 6, 0, 255)};
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(want[c], out[(y * 4 + x) * 3 + c]) << x << "," << y;
      }
    }
    // Through a scale the nearest samplers give the same colours.
    Matrix half;
    half.setScale(0.5f, 0.5f);
    p->setMatrix(half);
    std::vector<uint8_t> scaled(64 * 3);
    ASSERT_EQ(Success, p->convertToBuffer(img.bytes.data(), 4, 4, 0,
                                          scaled.data(), 8, 8, 0, 0, kUInt8));
    if (first.empty())
      first = scaled;
    EXPECT_EQ(first, scaled);
  }
  // Y = U = V = 128 is mid grey.
  const uint8_t grey[16] = {128, 128, 128, 128, 128, 128, 128, 128,
                            128, 128, 128, 128, 128, 128, 128, 128};
  const uint8_t mid[4] = {128, 128, 128, 128};
  auto p = ImageProcess::create(NV21, RGBA);
  std::vector<uint8_t> out(4);
  ASSERT_EQ(Success,
            p->convertToBuffer(MakeYuv(NV21, grey, mid, mid).bytes.data(), 4, 4,
                               0, out.data(), 1, 1, 0, 0, kUInt8));
  EXPECT_EQ((std::vector<uint8_t>{128, 128, 128, 255}), out);
}

class FakeDevice : public Backend {
 public:
  FakeDevice() : Backend(1) {}
  bool onCopyBuffer(const Tensor* src, const Tensor* dst) const override {
    ++copies;
    return true;
  }
  mutable int copies = 0;
};

TEST(UlmoImageProcessTest, RefusesBadInputAndKeepsTheTensor) {
  const std::vector<uint8_t> img = PatternImage(8, 8, 4);
  auto p = ImageProcess::create(RGBA, RGB);
  auto t = HostTensor({1, 3, 4, 4}, kFloat32, Tensor::CAFFE);
  std::fill(t->host<float>(), t->host<float>() + 48, 3.5f);
  struct Case {
    const char* name;
    std::function<ErrorCode(std::string*)> call;
    const char* printed;
  };
  std::unique_ptr<Tensor> noMemory(
      Tensor::create({1, 3, 4, 4}, kFloat32, Tensor::CAFFE));
  auto seven = ImageProcess::create(7, RGB);
  const Case kCases[] = {
      {"null source",
       [&](std::string*) { return p->convert(nullptr, 8, 8, 0, t.get()); },
       "null dest or source for image process\n"},
      {"null tensor",
       [&](std::string*) { return p->convert(img.data(), 8, 8, 0, nullptr); },
       "null dest or source for image process\n"},
      {"no backend, no memory",
       [&](std::string*) {
         return p->convert(img.data(), 8, 8, 0, noMemory.get());
       },
       "Invalid Tensor, the session may not be ready\n"},
      // The temporary of the NCHW path is never copied back on failure.
      {"source format 7",
       [&](std::string*) {
         return seven->convert(img.data(), 8, 8, 0, t.get());
       },
       "Don't support sampler for format:7, type:0\n"},
      {"stride shorter than a row",
       [&](std::string*) { return p->convert(img.data(), 8, 8, 31, t.get()); },
       ""},
      {"empty source",
       [&](std::string*) { return p->convert(img.data(), 0, 8, 0, t.get()); },
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ErrorCode code = Success;
    EXPECT_EQ(c.printed, Printed([&] { code = c.call(nullptr); }));
    EXPECT_EQ(InputDataError, code);
    for (int i = 0; i < 48; ++i)
      ASSERT_EQ(3.5f, t->host<float>()[i]);
  }
  // Buffers: a channel count the kernels cannot fill, and element widths
  // they do not write.
  std::vector<uint8_t> out(1024, 1);
  EXPECT_EQ(InputDataError, p->convertToBuffer(img.data(), 8, 8, 0, out.data(),
                                               4, 4, 1, 0, kFloat32));
  EXPECT_EQ(InputDataError, p->convertToBuffer(img.data(), 8, 8, 0, out.data(),
                                               4, 4, 3, 0, ElementType(2, 16)));
  EXPECT_EQ(InputDataError, p->convertToBuffer(img.data(), 8, 8, 0, out.data(),
                                               4, 4, 3, 0, kInt32));
  EXPECT_EQ(std::vector<uint8_t>(1024, 1), out);

  // A device tensor is filled through a host copy, only on success.
  FakeDevice device;
  std::unique_ptr<Tensor> onDevice(
      Tensor::create({1, 3, 4, 4}, kFloat32, Tensor::CAFFE));
  onDevice->description()->backend = &device;
  Printed([&] {
    EXPECT_EQ(InputDataError,
              seven->convert(img.data(), 8, 8, 0, onDevice.get()));
  });
  EXPECT_EQ(0, device.copies);
  EXPECT_EQ(Success, p->convert(img.data(), 8, 8, 0, onDevice.get()));
  EXPECT_EQ(1, device.copies);
}

TEST(UlmoImageProcessTest, MatchesWarpAffine) {
  // A smooth 48x40 image (neighbours differ by at most 2), so that
  // OpenCV's 1/32-pixel interpolation steps and its rounding where ours
  // truncates move a value by at most 1.
  const int iw = 48, ih = 40, ow = 40, oh = 36;
  cv::Mat src(ih, iw, CV_8UC3);
  for (int y = 0; y < ih; ++y)
    for (int x = 0; x < iw; ++x)
      src.at<cv::Vec3b>(y, x) = cv::Vec3b(x + y, 2 * x + y, 60 + x + 2 * y);
  std::mt19937 rng(31132);
  std::uniform_real_distribution<float> angle(-0.6f, 0.6f), scale(0.7f, 1.3f),
      shift(-6.0f, 12.0f);
  for (int trial = 0; trial < 8; ++trial) {
    const float a = angle(rng), sc = scale(rng), tx = shift(rng),
                ty = shift(rng);
    Matrix m;
    m.setAll(sc * std::cos(a), -sc * std::sin(a), tx, sc * std::sin(a),
             sc * std::cos(a), ty, 0, 0, 1);
    const cv::Mat affine =
        (cv::Mat_<double>(2, 3) << m[0], m[1], m[2], m[3], m[4], m[5]);
    for (int filter : {FILTER_NEAREST, FILTER_BILINEAR}) {
      for (int wrap : {WRAP_CLAMP, WRAP_ZERO}) {
        SCOPED_TRACE(std::to_string(trial) + " filter " +
                     std::to_string(filter) + " wrap " + std::to_string(wrap));
        cv::Mat want;
        cv::warpAffine(
            src, want, affine, cv::Size(ow, oh),
            (filter ? cv::INTER_LINEAR : cv::INTER_NEAREST) |
                cv::WARP_INVERSE_MAP,
            wrap == WRAP_ZERO ? cv::BORDER_CONSTANT : cv::BORDER_REPLICATE,
            cv::Scalar::all(0));
        ImageProcessConfig config;
        config.sourceFormat = config.destFormat = RGB;
        config.filterType = filter;
        config.wrap = wrap;
        auto p = ImageProcess::create(config);
        p->setMatrix(m);
        std::vector<uint8_t> got(ow * oh * 3);
        ASSERT_EQ(Success, p->convertToBuffer(src.data, iw, ih, 0, got.data(),
                                              ow, oh, 0, 0, kUInt8));
        for (int y = 0; y < oh; ++y) {
          for (int x = 0; x < ow; ++x) {
            const Point q = m.mapXY(x, y);
            // At the edge OpenCV blends the border in; ours takes or drops
            // whole pixels. Compare one pixel away from it.
            auto nearEdge = [](float v, int extent) {
              return std::fabs(v + 0.5f) < 1.5f ||
                     std::fabs(v - extent + 0.5f) < 1.5f;
            };
            if (wrap == WRAP_ZERO && (nearEdge(q.fX, iw) || nearEdge(q.fY, ih)))
              continue;
            // OpenCV finds the nearest pixel in 1/1024 pixel steps: a
            // position that close to a tie may round the other way.
            auto nearTie = [](float v) {
              return std::fabs(v - std::floor(v) - 0.5f) < 2e-3f;
            };
            if (filter == FILTER_NEAREST && (nearTie(q.fX) || nearTie(q.fY)))
              continue;
            for (int c = 0; c < 3; ++c) {
              const int diff =
                  got[(y * ow + x) * 3 + c] - want.at<cv::Vec3b>(y, x)[c];
              ASSERT_LE(std::abs(diff), 1)
                  << x << "," << y << " at " << q.fX << "," << q.fY;
            }
          }
        }
      }
    }
  }
}

TEST(UlmoImageProcessTest, ZeroWrapStaysInsideItsBuffers) {
  // Random affine and perspective matrices, singular, huge and NaN ones
  // among them, over small sources and rows of up to two chunks: every
  // write inside the buffers (the sanitizers watch), pixels of the zero
  // wrap either sampled or padding.
  std::mt19937 rng(37);
  std::uniform_real_distribution<float> d(-4.0f, 4.0f);
  const float kOdd[] = {0.0f, 1e30f, -1e30f, NAN, INFINITY, 1e-30f};
  for (int trial = 0; trial < 300; ++trial) {
    const int format =
        std::vector<int>{RGBA, RGB, GRAY, NV21, NV12, I420}[trial % 6];
    const int iw = 1 + rng() % 9, ih = 1 + rng() % 9;
    const int ow = 1 + rng() % 520, oh = 1 + rng() % 3;
    float v[9];
    for (float& f : v)
      f = d(rng) * (rng() % 2 ? 1.0f : 60.0f);
    v[6] = v[7] = 0;
    v[8] = 1;
    if (trial % 5 == 0)
      v[rng() % 9] = kOdd[rng() % 6];
    if (trial % 7 == 0) {
      v[6] = d(rng) * 0.01f;
      v[8] = 1 + d(rng) * 0.1f;
    }
    Matrix m;
    m.setAll(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
    ImageProcessConfig config;
    config.sourceFormat = format;
    config.destFormat = format <= BGRA ? format : RGBA;
    config.wrap = WRAP_ZERO;
    config.filterType = trial % 2;
    auto p = ImageProcess::create(config);
    p->setMatrix(m);
    std::vector<uint8_t> src(imageBytes(format, iw, ih, 0), 200);
    const bool isFloat = trial % 3 == 0;
    const int bpp = format == GRAY ? 1 : format == RGB ? 3 : 4;
    std::vector<uint8_t> out(ow * oh * bpp * (isFloat ? 4 : 1));
    ASSERT_EQ(Success,
              p->convertToBuffer(src.data(), iw, ih, 0, out.data(), ow, oh, 0,
                                 0, isFloat ? kFloat32 : kUInt8))
        << trial;
    if (isFloat || format >= NV21)
      continue;
    // Bilinear weights of a flat image may sum a hair under 1: 199.
    for (size_t i = 0; i < out.size(); ++i)
      ASSERT_TRUE(out[i] == 0 || out[i] >= 199) << trial << " at " << i;
  }
}

}  // namespace
}  // namespace CV
}  // namespace Ulmo
