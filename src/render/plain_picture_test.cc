#include "render/plain_picture.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/duv_video_frame.h"
#include "core/image_format.h"
#include "gtest/gtest.h"
#include "libyuv/convert_argb.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/planar_functions.h"
#include "libyuv/rotate.h"
#include "platform/media/pixel_buffer.h"
#include "render/plane_sampler.h"
#include "render/yuv_rows.h"

namespace avcore {
namespace {

// A flat I420 picture with luma `level` and a bright left column, so a
// mirrored picture differs from an unmirrored one.
std::unique_ptr<duv::VideoFrame> Flat(int32_t w, int32_t h, uint8_t level) {
  const int32_t strides[4] = {w, w / 2, w / 2, 0};
  auto made =
      std::make_unique<duv::VideoFrame>(w, h, strides, kImageFormatI420, 0, 0);
  duv::VideoFrame& frame = *made;
  memset(frame.data, level, frame.plane_sizes[0]);
  for (int32_t y = 0; y < h; ++y)
    frame.data[static_cast<size_t>(y) * w] = 235;
  memset(frame.data + frame.plane_sizes[0], 128,
         frame.plane_sizes[1] + frame.plane_sizes[2]);
  return made;
}

std::vector<uint8_t> Bytes(const duv::VideoFrame& f) {
  platform::CVPixelBufferLockBaseAddress(f.pixel_buffer,
                                         platform::kCVPixelBufferLock_ReadOnly);
  const auto* base = static_cast<const uint8_t*>(
      platform::CVPixelBufferGetBaseAddress(f.pixel_buffer));
  const size_t row = platform::CVPixelBufferGetBytesPerRow(f.pixel_buffer);
  std::vector<uint8_t> bytes;
  for (int32_t y = 0; y < f.height; ++y)
    bytes.insert(bytes.end(), base + row * y, base + row * y + f.width * 4);
  platform::CVPixelBufferUnlockBaseAddress(
      f.pixel_buffer, platform::kCVPixelBufferLock_ReadOnly);
  return bytes;
}

// An encoder that falls behind holds many pictures at once (more than the
// converter keeps for reuse); none may be written over while it is held,
// and every one must be whole.
TEST(PlainPictureBufferTest, HeldPicturesKeepTheirPixels) {
  for (const bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "mirrored" : "upright");
    PlainPicture converter;
    std::vector<std::unique_ptr<duv::VideoFrame>> held;
    std::vector<std::vector<uint8_t>> seen;
    for (int i = 0; i < 20; ++i) {
      const uint8_t level = static_cast<uint8_t>(20 + 10 * i);
      auto out = converter.Convert(*Flat(64, 48, level), 32, 24, mirrored,
                                   kImageFormatBGRA);
      ASSERT_TRUE(out && out->pixel_buffer);
      seen.push_back(Bytes(*out));
      // A fresh converter's picture of the same frame: nothing stale or
      // unwritten in a reused buffer.
      PlainPicture fresh;
      auto expected = fresh.Convert(*Flat(64, 48, level), 32, 24, mirrored,
                                    kImageFormatBGRA);
      ASSERT_TRUE(expected);
      EXPECT_EQ(Bytes(*expected), seen.back()) << "picture " << i;
      held.push_back(std::move(out));
      // From the 12th on the first few are let go, to be taken again.
      if (i == 12) {
        for (int j = 0; j < 3; ++j)
          held[j].reset();
      }
    }
    for (size_t i = 0; i < held.size(); ++i) {
      if (held[i]) {
        EXPECT_EQ(seen[i], Bytes(*held[i])) << "held picture " << i;
      }
    }
  }
}

// Every form of the row conversion against the colour converter itself,
// over every chroma pair at luma levels from black to white (the extremes
// are where the vector forms' 16-bit sums saturate), rows of odd widths so
// each form's leftover columns run too.
TEST(YuvRowsTest, EveryLoopGivesTheConvertersBytes) {
  const struct {
    const char* name;
    const YuvMatrix* matrix;
    const libyuv::YuvConstants* constants;
  } matrices[] = {{"full range", &kYuvFullRange, &libyuv::kYuvJPEGConstants},
                  {"video range", &kYuvVideoRange, &libyuv::kYuvI601Constants}};
  constexpr int32_t kWidth = 65536 + 13;
  std::vector<uint8_t> y(kWidth), u(kWidth), v(kWidth);
  // One pixel more than the widest row, to see nothing is written past it.
  std::vector<uint8_t> expected(4 * kWidth), got(4 * kWidth + 4);
  for (const auto& m : matrices) {
    for (const int level : {0, 1, 16, 127, 128, 235, 254, 255, -1}) {
      SCOPED_TRACE(testing::Message() << m.name << ", luma " << level);
      for (int32_t i = 0; i < kWidth; ++i) {
        u[i] = static_cast<uint8_t>(i);
        v[i] = static_cast<uint8_t>(i >> 8);
        y[i] = static_cast<uint8_t>(level < 0 ? i * 31 + (i >> 8) : level);
      }
      ASSERT_EQ(0, libyuv::I444ToARGBMatrix(
                       y.data(), kWidth, u.data(), kWidth, v.data(), kWidth,
                       expected.data(), 4 * kWidth, m.constants, kWidth, 1));
      for (const auto simd :
           {PlaneSampler::Simd::kPortable, PlaneSampler::Simd::kSsse3,
            PlaneSampler::Simd::kAvx2}) {
        for (const int32_t width : {kWidth, 7, 23, 40}) {
          std::fill(got.begin(), got.end(), 0);
          YuvRowToBgra(y.data(), u.data(), v.data(), got.data(), width,
                       *m.matrix, simd);
          ASSERT_TRUE(std::equal(got.begin(), got.begin() + 4 * width,
                                 expected.begin()))
              << "simd " << static_cast<int>(simd) << ", width " << width;
          ASSERT_EQ(0, got[4 * width]) << "wrote past the row";
        }
      }
    }
  }
}

struct FrameCase {
  const char* name;
  ImageFormat format;
  int32_t width;
  int32_t height;
  int32_t rotation;
  int32_t out_width;
  int32_t out_height;
  bool mirrored;
};

// A frame of noise with padded rows.
std::unique_ptr<duv::VideoFrame> Noise(const FrameCase& c) {
  const bool nv12 = c.format == kImageFormatNV12;
  const int32_t strides[4] = {c.width + 6,
                              nv12 ? c.width + 10 : c.width / 2 + 3,
                              nv12 ? 0 : c.width / 2 + 5, 0};
  auto frame = std::make_unique<duv::VideoFrame>(c.width, c.height, strides,
                                                 c.format, 0, c.rotation);
  uint32_t seed = 12345;
  const size_t size =
      frame->plane_sizes[0] + frame->plane_sizes[1] + frame->plane_sizes[2];
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1664525 + 1013904223;
    frame->data[i] = static_cast<uint8_t>(seed >> 24);
  }
  return frame;
}

// The picture as the converter made it before it went row by row: the
// crop turned upright into whole planes, each scaled into a whole plane at
// the output size (or, pixel for pixel, the colour converter's own 2x
// chroma enlargement), the planes to RGB, the RGB mirrored, then read back
// to I420.
std::vector<uint8_t> WholePlanes(const duv::VideoFrame& frame,
                                 int32_t width,
                                 int32_t height,
                                 bool mirrored,
                                 bool bgra) {
  PlainPicture::Crop crop;
  EXPECT_TRUE(PlainPicture::Accepts(frame, width, height, &crop));
  const bool nv12 = frame.format == kImageFormatNV12;
  const int32_t cw = crop.upright_width;
  const int32_t ch = crop.upright_height;
  const int32_t hw = (cw + 1) / 2;
  const int32_t hh = (ch + 1) / 2;
  std::vector<uint8_t> turned(static_cast<size_t>(cw) * ch + 2 * hw * hh);
  uint8_t* ty = turned.data();
  uint8_t* tu = ty + static_cast<size_t>(cw) * ch;
  uint8_t* tv = tu + static_cast<size_t>(hw) * hh;
  const uint8_t* luma =
      frame.data + static_cast<size_t>(crop.y) * frame.strides[0] + crop.x;
  const uint8_t* chroma = frame.data + frame.plane_sizes[0] +
                          static_cast<size_t>(crop.y / 2) * frame.strides[1];
  const auto mode = static_cast<libyuv::RotationMode>(frame.rotation);
  if (nv12) {
    libyuv::NV12ToI420Rotate(luma, frame.strides[0], chroma + crop.x,
                             frame.strides[1], ty, cw, tu, hw, tv, hw,
                             crop.width, crop.height, mode);
  } else {
    const uint8_t* v = frame.data + frame.plane_sizes[0] +
                       frame.plane_sizes[1] +
                       static_cast<size_t>(crop.y / 2) * frame.strides[2];
    libyuv::I420Rotate(luma, frame.strides[0], chroma + crop.x / 2,
                       frame.strides[1], v + crop.x / 2, frame.strides[2], ty,
                       cw, tu, hw, tv, hw, crop.width, crop.height, mode);
  }
  const libyuv::YuvConstants* matrix =
      nv12 ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
  const int32_t row = 4 * width;
  std::vector<uint8_t> rgb(static_cast<size_t>(row) * height);
  const int32_t left = static_cast<int32_t>(crop.left);
  const int32_t top = static_cast<int32_t>(crop.top);
  // The converter's enlargement clamps at the crop's edges, where the
  // picture's sampling reads the chroma beyond them: the same only for a
  // crop at the frame's own corner.
  if (crop.picture_width == width && crop.picture_height == height &&
      left == 0 && top == 0 && crop.left == 0 && crop.top == 0) {
    libyuv::I420ToARGBMatrixFilter(
        ty + static_cast<size_t>(top) * cw + left, cw,
        tu + static_cast<size_t>(top / 2) * hw + left / 2, hw,
        tv + static_cast<size_t>(top / 2) * hw + left / 2, hw, rgb.data(), row,
        matrix, width, height, libyuv::kFilterBilinear);
  } else {
    const size_t plane = static_cast<size_t>(width) * height;
    std::vector<uint8_t> full(3 * plane);
    PlaneSampler sampler(PlaneSampler::Simd::kPortable);
    const double fx = crop.picture_width / width;
    const double fy = crop.picture_height / height;
    sampler.Sample({ty, cw, cw, ch}, {crop.left, crop.top, fx, fy}, full.data(),
                   width, width, height);
    const PlaneSampler::Grid half{crop.left / 2, crop.top / 2, fx / 2, fy / 2};
    sampler.Sample({tu, hw, hw, hh}, half, full.data() + plane, width, width,
                   height);
    sampler.Sample({tv, hw, hw, hh}, half, full.data() + 2 * plane, width,
                   width, height);
    libyuv::I444ToARGBMatrix(full.data(), width, full.data() + plane, width,
                             full.data() + 2 * plane, width, rgb.data(), row,
                             matrix, width, height);
  }
  if (mirrored) {
    std::vector<uint8_t> flipped(rgb.size());
    libyuv::ARGBMirror(rgb.data(), row, flipped.data(), row, width, height);
    rgb.swap(flipped);
  }
  if (bgra)
    return rgb;
  const int32_t hx = (width + 1) / 2;
  std::vector<uint8_t> i420(static_cast<size_t>(width) * height +
                            2 * static_cast<size_t>(hx) * ((height + 1) / 2));
  uint8_t* u = i420.data() + static_cast<size_t>(width) * height;
  uint8_t* v = u + static_cast<size_t>(hx) * ((height + 1) / 2);
  libyuv::ARGBToI420(rgb.data(), row, i420.data(), width, u, hx, v, hx, width,
                     height);
  return i420;
}

std::vector<uint8_t> I420Bytes(const duv::VideoFrame& f) {
  const size_t chroma =
      static_cast<size_t>((f.width + 1) / 2) * ((f.height + 1) / 2);
  std::vector<uint8_t> bytes;
  for (int p = 0; p < 3; ++p) {
    const uint8_t* plane = f.data + (p > 0 ? f.plane_sizes[0] : 0) +
                           (p > 1 ? f.plane_sizes[1] : 0);
    const int32_t w = p == 0 ? f.width : (f.width + 1) / 2;
    const int32_t h = p == 0 ? f.height : (f.height + 1) / 2;
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* r = plane + static_cast<size_t>(y) * f.strides[p];
      bytes.insert(bytes.end(), r, r + w);
    }
  }
  EXPECT_EQ(bytes.size(), static_cast<size_t>(f.width) * f.height + 2 * chroma);
  return bytes;
}

// Row by row, at every loop form the processor has, the same bytes as the
// whole-plane conversion: each rotation of both formats, crops between
// pixels, odd output sizes (a leftover column, an odd last row read back
// alone), mirroring, enlarging and pixel for pixel (the luma read in place).
class PlainPictureRowsTest : public testing::TestWithParam<PlaneSampler::Simd> {
};

TEST_P(PlainPictureRowsTest, RowsGiveTheWholePlanesBytes) {
  const FrameCase cases[] = {
      {"camera NV12 shrunk, crop between pixels", kImageFormatNV12, 144, 256, 0,
       109, 193, false},
      {"NV12 pixel for pixel", kImageFormatNV12, 144, 256, 0, 144, 256, false},
      {"NV12 pixel for pixel, mirrored", kImageFormatNV12, 72, 40, 0, 72, 40,
       true},
      {"NV12 pixel for pixel, a row's tail past the vector steps",
       kImageFormatNV12, 76, 30, 0, 76, 30, true},
      {"NV12 turned 90, wider output", kImageFormatNV12, 96, 64, 90, 61, 37,
       true},
      {"NV12 halved: chroma pixel for pixel", kImageFormatNV12, 96, 64, 0, 48,
       32, true},
      {"NV12 turned 180", kImageFormatNV12, 50, 34, 180, 50, 34, false},
      {"NV12 turned 270, enlarged", kImageFormatNV12, 34, 20, 270, 57, 99,
       false},
      {"I420 shrunk, mirrored", kImageFormatI420, 130, 90, 0, 65, 45, true},
      {"I420 pixel for pixel", kImageFormatI420, 64, 48, 0, 64, 48, false},
      {"I420 turned 90, cropped pixel for pixel", kImageFormatI420, 80, 48, 90,
       48, 48, false},
      {"one pixel out", kImageFormatNV12, 18, 10, 0, 1, 1, false},
      {"one column out", kImageFormatI420, 18, 10, 0, 1, 9, true},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = Noise(c);
    for (const bool bgra : {true, false}) {
      PlainPicture converter(GetParam());
      // Twice: the second frame reuses the converter's rows and taps.
      for (int pass = 0; pass < 2; ++pass) {
        auto out =
            converter.Convert(*frame, c.out_width, c.out_height, c.mirrored,
                              bgra ? kImageFormatBGRA : kImageFormatI420);
        ASSERT_TRUE(out);
        const std::vector<uint8_t> expected =
            WholePlanes(*frame, c.out_width, c.out_height, c.mirrored, bgra);
        const std::vector<uint8_t> got = bgra ? Bytes(*out) : I420Bytes(*out);
        ASSERT_EQ(expected.size(), got.size());
        const auto diff =
            std::mismatch(expected.begin(), expected.end(), got.begin());
        EXPECT_TRUE(diff.first == expected.end())
            << (bgra ? "BGRA" : "I420") << ", pass " << pass
            << ": first difference at byte " << (diff.first - expected.begin())
            << ", " << static_cast<int>(*diff.first) << " expected, "
            << static_cast<int>(*diff.second) << " made";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Simd,
                         PlainPictureRowsTest,
                         testing::Values(PlaneSampler::Simd::kPortable,
                                         PlaneSampler::Simd::kSsse3,
                                         PlaneSampler::Simd::kAvx2),
                         [](const auto& info) {
                           switch (info.param) {
                             case PlaneSampler::Simd::kPortable:
                               return "Portable";
                             case PlaneSampler::Simd::kSsse3:
                               return "Ssse3";
                             default:
                               return "Avx2";
                           }
                         });

}  // namespace
}  // namespace avcore
