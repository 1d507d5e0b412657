/*
 * Checks how AlgInputImageProcessor turns pictures in six pixel formats into packed RGB, scaled
 * down and, when asked, turned and flipped upright. Picture draws a frame with four coloured
 * corners, Encode writes it in the format and stride under test, MakeInput wraps those bytes with
 * angles and a flip, and Process then updates that input object itself. HasCorners reads the
 * result: which colour sits in which corner tells how the picture was turned. Two more tests
 * compare pixels with OpenCV run from Python and with libyuv. The encoded bytes must outlive the
 * input built on them.
 */
#include "marlo/algorithm/alg_input_img_proc.h"

#include <stdlib.h>
#include <string.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "libyuv.h"
#include "marlo/algorithm/alg_input_data.h"
#include "marlo/engine/testing/test_entry.h"
#include "marlo/testing/pixel_compare.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"

namespace marlo {
namespace algorithm {
namespace {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// OpenCV's worker pool is not instrumented: under TSan every OpenCV call of
// this executable runs on its caller's thread.
[[maybe_unused]] const bool kOpenCvOnCallerThread =
    (cv::setNumThreads(1), true);
#endif
#endif

// Channels are int, not uint8_t, so that failure messages print them as numbers; a stream would
// print uint8_t as characters.
struct Rgb {
  int r, g, b;
};
// Corner markers of every test picture: top-left, top-right, bottom-left,
// bottom-right, on grey.
constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255},
    kWhite{255, 255, 255};
struct Corners {
  Rgb tl, tr, bl, br;
};
constexpr Corners kUpright{kRed, kGreen, kBlue, kWhite};
// A quarter turn clockwise: the bottom-left blue moves to the top left and the top-left red to the
// top right. The 270 set below is the same turn the other way.
constexpr Corners kTurned90{kBlue, kRed, kWhite, kGreen};
constexpr Corners kTurned270{kGreen, kWhite, kRed, kBlue};
// A half turn gives white, blue, green, red; swapping top and bottom then gives green, red, white,
// blue. That equals a plain left-right mirror, hence the same values as kMirrored.
constexpr Corners kTurned180UpsideDown{kGreen, kRed, kWhite, kBlue};
constexpr Corners kMirrored{kGreen, kRed, kWhite, kBlue};

// An RGB picture with the corner markers (an eighth of each side) and a
// faint texture elsewhere, so that sheared rows show.
cv::Mat Picture(int w, int h) {
  cv::Mat rgb(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Grey from 120 to 135, for example 120 at (0, 0), 123 at (1, 0) and 125 at (0, 1). The
      // range stays far from the marker colours, so a sample that misses its marker fails the
      // corner check.
      const uint8_t v = static_cast<uint8_t>(120 + (x * 3 + y * 5) % 16);
      rgb.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, v);
    }
  }
  // At 1280 × 720 a marker is 160 × 90, and still 80 × 45 after halving, so its centre lies well
  // away from edges that scaling or chroma subsampling blurs.
  const int mw = w / 8, mh = h / 8;
  auto mark = [&](int x, int y, Rgb c) {
    // The sub-rectangle is a view on the pixels of rgb, so setTo paints the picture itself. Scalar
    // order is red, green, blue because the picture is kept as RGB, not in OpenCV's usual BGR.
    rgb(cv::Rect(x, y, mw, mh)).setTo(cv::Scalar(c.r, c.g, c.b));
  };
  mark(0, 0, kRed);
  mark(w - mw, 0, kGreen);
  mark(0, h - mh, kBlue);
  mark(w - mw, h - mh, kWhite);
  return rgb;
}

// The picture in `format`, rows `stride` bytes apart (0: packed), padding
// filled with 0xEE.
std::vector<uint8_t> Encode(const cv::Mat& rgb, int format, int stride) {
  const int w = rgb.cols, h = rgb.rows;
  const size_t size = AlgInputImageProcessor::SourceBytes(format, w, h, stride);
  // Padding keeps this value because the copies below write just the pixel bytes of each row. A
  // processor that ignored the stride would take padding for pixels and shear the picture away
  // from the expected corners.
  std::vector<uint8_t> out(size, 0xEE);
  cv::Mat packed;
  int bpp = 1;
  if (format == kAlgImageBGRA || format == kAlgImageRGBA) {
    cv::cvtColor(
        rgb, packed,
        format == kAlgImageBGRA ? cv::COLOR_RGB2BGRA : cv::COLOR_RGB2RGBA);
    bpp = 4;
  } else if (format == kAlgImageRGB) {
    // Shares the pixels of rgb without copying them; packed is read from here on, not written.
    packed = rgb;
    bpp = 3;
  } else {
    // OpenCV returns one packed block: w × h luma bytes, then a quarter as many U bytes, then as
    // many V bytes. The conversion needs an even width and height, so pictures with odd sides
    // cannot be made here.
    cv::Mat i420;
    cv::cvtColor(rgb, i420, cv::COLOR_RGB2YUV_I420);
    const uint8_t* y = i420.data;
    const uint8_t* u = y + w * h;
    const uint8_t* v = u + (w / 2) * (h / 2);
    const size_t step = stride ? stride : w;
    for (int r = 0; r < h; ++r)
      memcpy(&out[r * step], y + r * w, w);
    uint8_t* chroma = out.data() + step * h;
    for (int r = 0; r < h / 2; ++r) {
      for (int c = 0; c < w / 2; ++c) {
        const uint8_t uu = u[r * (w / 2) + c], vv = v[r * (w / 2) + c];
        // I420 keeps two separate chroma planes whose rows are half the luma stride: with a stride
        // of 1344 and a width of 1280, each chroma row takes 672 bytes, 640 of them used. V starts
        // after h / 2 such rows.
        if (format == kAlgImageI420) {
          const size_t cstep = stride ? step / 2 : w / 2;
          chroma[r * cstep + c] = uu;
          chroma[cstep * (h / 2) + r * cstep + c] = vv;
        } else {
          // Interleaved chroma has w / 2 pairs of two bytes, so a row is as wide as a luma row and
          // takes the full step. NV12 stores U first and NV21 stores V first.
          const bool nv12 = format == kAlgImageNV12;
          chroma[r * step + 2 * c] = nv12 ? uu : vv;
          chroma[r * step + 2 * c + 1] = nv12 ? vv : uu;
        }
      }
    }
    return out;
  }
  // Stride counts bytes, not pixels: a 720 pixel wide BGRA row is 2880 bytes, and a stride of 3072
  // leaves 192 bytes of padding after it.
  const size_t step = stride ? stride : w * bpp;
  for (int r = 0; r < h; ++r)
    memcpy(&out[r * step], packed.ptr(r), w * bpp);
  return out;
}

// Expects packed rows of w × 3 bytes and coordinates inside the picture; nothing here checks them.
// The cast makes the offset a size_t before it is multiplied.
Rgb At(const uint8_t* rgb, int w, int x, int y) {
  const uint8_t* p = rgb + (static_cast<size_t>(y) * w + x) * 3;
  return Rgb{p[0], p[1], p[2]};
}

// Colours at the centres of the four corner markers.
::testing::AssertionResult HasCorners(const uint8_t* rgb,
                                      int w,
                                      int h,
                                      const Corners& c,
                                      int tolerance) {
  // Markers are an eighth of a side, so their centres lie a sixteenth in from the edges. For 360 ×
  // 640 that is x = 22 and 337, y = 40 and 599.
  const int x0 = w / 16, x1 = w - 1 - w / 16, y0 = h / 16, y1 = h - 1 - h / 16;
  const struct {
    const char* name;
    int x, y;
    Rgb want;
  } kPoints[] = {{"top-left", x0, y0, c.tl},
                 {"top-right", x1, y0, c.tr},
                 {"bottom-left", x0, y1, c.bl},
                 {"bottom-right", x1, y1, c.br}};
  for (const auto& p : kPoints) {
    const Rgb got = At(rgb, w, p.x, p.y);
    if (abs(got.r - p.want.r) > tolerance ||
        abs(got.g - p.want.g) > tolerance ||
        abs(got.b - p.want.b) > tolerance) {
      return ::testing::AssertionFailure()
             << p.name << " is (" << got.r << "," << got.g << "," << got.b
             << "), want (" << p.want.r << "," << p.want.g << "," << p.want.b
             << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// For a person to look at: RGB top-down as an RGBA snapshot.
void Snapshot(const std::string& name, const uint8_t* rgb, int w, int h) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* s = rgb + (static_cast<size_t>(y) * w + x) * 3;
      // Rows are written in reverse order: the top row of rgb becomes the last row of the snapshot
      // buffer.
      uint8_t* d = &rgba[(static_cast<size_t>(h - 1 - y) * w + x) * 4];
      d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
    }
  }
  WriteEffectSnapshot(name, rgba, w, h);
}

// The refusal test gets pixels->data() back from GetData(), so the vector must stay alive and
// unresized while the input is used. The 0.f and the 4 are read back in the tests as scale and
// position to render. Format is narrowed to 8 bits and stride to 16.
SharedRef<AlgInputData> MakeInput(TestEntry* entry,
                                  std::vector<uint8_t>* pixels,
                                  int w,
                                  int h,
                                  int format,
                                  int stride,
                                  int input_angle,
                                  int output_angle,
                                  int flip) {
  return CreateRef<AlgInputData>(
      entry, pixels->data(), AlgSize{w, h, 0}, static_cast<uint8_t>(format),
      static_cast<uint16_t>(stride), input_angle, 0.f, output_angle, flip, 4);
}

// One processor serves all cases, so buffers left by one case are there for the next; the count at
// the end depends on that.
TEST(AlgInputImageProcessorTest, ConvertsToUprightDownscaledRgb) {
  TestEntry entry;
  auto processor = CreateRef<AlgInputImageProcessor>(&entry);
  struct Case {
    const char* name;
    int format, w, h, stride, input_angle, output_angle, flip;
    // With upright false the picture is scaled and converted but not turned, and the input keeps
    // its angle, as nv12_90_as_delivered_padded expects. With upright true the turn is done on the
    // pixels and the input angle and flip go back to 0.
    bool upright, power_saving;
    // Expected afterwards.
    int out_w, out_h, input_angle_after, output_angle_after, flip_after;
    Corners corners;
  };
  // Sizes are halved before the turn: 1280 × 720 becomes 640 × 360, and a 90 degree turn makes it
  // 360 × 640. In bgra_mirrored_padded the output angle goes from 90 to 270, since mirroring
  // reverses the sense of a rotation.
  const Case kCases[] = {
      {"nv12_90_upright", kAlgImageNV12, 1280, 720, 0, 90, 0, 0, true, false,
       360, 640, 0, 0, 0, kTurned90},
      {"nv12_90_as_delivered_padded", kAlgImageNV12, 1280, 720, 1344, 90, 0, 0,
       false, false, 640, 360, 90, 0, 0, kUpright},
      {"bgra_mirrored_padded", kAlgImageBGRA, 720, 1280, 3072, 0, 90, 2, true,
       false, 360, 640, 0, 270, 0, kMirrored},
      {"i420_180_upside_down_power_saving", kAlgImageI420, 1280, 720, 0, 180, 0,
       1, true, true, 640, 360, 0, 0, 0, kTurned180UpsideDown},
      {"i420_270_padded", kAlgImageI420, 1280, 720, 1344, 270, 0, 0, true,
       false, 360, 640, 0, 0, 0, kTurned270},
      {"nv21_270", kAlgImageNV21, 1280, 720, 0, 270, 0, 0, true, false, 360,
       640, 0, 0, 0, kTurned270},
      {"rgba", kAlgImageRGBA, 720, 1280, 0, 0, 0, 0, true, false, 360, 640, 0,
       0, 0, kUpright},
      {"rgb_90_padded", kAlgImageRGB, 720, 1280, 2304, 90, 180, 0, true, false,
       640, 360, 0, 180, 0, kTurned90},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const cv::Mat picture = Picture(c.w, c.h);
    std::vector<uint8_t> pixels = Encode(picture, c.format, c.stride);
    Snapshot(std::string("alg_input_") + c.name, picture.data, c.w, c.h);
    auto input = MakeInput(&entry, &pixels, c.w, c.h, c.format, c.stride,
                           c.input_angle, c.output_angle, c.flip);
    processor->Process(input, c.upright, c.power_saving);
    EXPECT_EQ(kAlgImageRGB, input->GetImgFormat());
    EXPECT_EQ(0, input->GetStride());
    // The sizes are asserted, not just expected, because HasCorners and Snapshot index the result
    // with out_w and out_h and a smaller picture would be read past its end.
    ASSERT_EQ(c.out_w, input->GetSize()->width);
    ASSERT_EQ(c.out_h, input->GetSize()->height);
    EXPECT_EQ(c.input_angle_after, input->GetInputAngle());
    EXPECT_EQ(c.output_angle_after, input->GetOutputAngle());
    EXPECT_EQ(c.flip_after, input->GetFlipAxis());
    EXPECT_EQ(0.f, input->GetScaleToRender());
    EXPECT_EQ(4, input->GetPositionToRender());
    // The supplied description keeps what the frame entry gave.
    EXPECT_EQ(c.input_angle, input->GetSuppliedDescription().input_angle);
    ASSERT_NE(pixels.data(), input->GetData());
    EXPECT_TRUE(HasCorners(input->GetData(), c.out_w, c.out_h, c.corners,
                           /*tolerance=*/12));
    Snapshot(std::string("alg_rgb_") + c.name, input->GetData(), c.out_w,
             c.out_h);
  }
  // Assembly buffers are kept by byte size: 360 × 640 and 640 × 360 share
  // one.
  EXPECT_EQ(1u, processor->CachedBufferCount());
}

TEST(AlgInputImageProcessorTest, RefusesWhatItCannotConvertAndCarriesOn) {
  TestEntry entry;
  MarloLogCapture log;
  auto processor = CreateRef<AlgInputImageProcessor>(&entry);
  const struct {
    const char* name;
    int format, w, h, stride;
    const char* line;
  } kCases[] = {
      {"grey", kAlgImageGrey, 64, 48, 64, "invalid input data format: 33"},
      {"unknown", kAlgImageNone, 64, 48, 0, "invalid input data format: 0"},
      {"odd nv12", kAlgImageNV12, 63, 48, 0, "invalid input data format: 30"},
      {"odd i420", kAlgImageI420, 64, 47, 0, "invalid input data format: 28"},
      {"short stride", kAlgImageBGRA, 64, 48, 200,
       "invalid input data format: 1"},
      {"empty", kAlgImageRGB, 0, 0, 0, "invalid input data format: 4"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> pixels(64 * 48 * 4, 7);
    // The angle of 90 and flip of 2 would both become 0 in an upright conversion, so finding them
    // unchanged below shows that a refused input was left as it came.
    auto input =
        MakeInput(&entry, &pixels, c.w, c.h, c.format, c.stride, 90, 0, 2);
    processor->Process(input, true, false);
    // The log capture covers the whole loop, and each case has a format number of its own, so one
    // matching line can be tied to one case. A new case that repeats a format would upset the
    // count.
    EXPECT_EQ(1, log.Count(5, c.line));
    EXPECT_EQ(pixels.data(), input->GetData());
    EXPECT_EQ(c.format, input->GetImgFormat());
    EXPECT_EQ(c.w, input->GetSize()->width);
    EXPECT_EQ(90, input->GetInputAngle());
    EXPECT_EQ(2, input->GetFlipAxis());
  }
  // The next good frame converts as usual.
  const cv::Mat picture = Picture(64, 48);
  std::vector<uint8_t> good = Encode(picture, kAlgImageNV12, 0);
  auto input = MakeInput(&entry, &good, 64, 48, kAlgImageNV12, 0, 0, 0, 0);
  processor->Process(input, true, false);
  EXPECT_EQ(kAlgImageRGB, input->GetImgFormat());
  // A picture this small is expected at its full 64 × 48, not halved.
  EXPECT_TRUE(HasCorners(input->GetData(), 64, 48, kUpright, 12));
}

// The specified sequence of OpenCV calls run by python3-opencv (the same
// library version) agrees byte for byte: this proves the order of scaling,
// colour conversion, rotation and flipping, and the chroma order.
TEST(AlgInputImageProcessorTest, MatchesOpenCvSequenceInPython) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "cv2"}));
  TestEntry entry;
  auto processor = CreateRef<AlgInputImageProcessor>(&entry);
  // The numeric values name the files passed to the script, so its list of formats must hold the
  // same numbers. Likewise its W, H, ANGLE and FLIP must match the size, 90 and 2 used here.
  const int kFormats[] = {kAlgImageBGRA, kAlgImageRGBA, kAlgImageRGB,
                          kAlgImageI420, kAlgImageNV12, kAlgImageNV21};
  const int w = 1280, h = 720;
  test::PyOracle py;
  std::vector<std::vector<uint8_t>> results;
  const cv::Mat picture = Picture(w, h);
  for (int format : kFormats) {
    std::vector<uint8_t> pixels = Encode(picture, format, 0);
    ASSERT_TRUE(py.PutBytes("in_" + std::to_string(format), pixels,
                            {static_cast<int64_t>(pixels.size())}));
    auto input = MakeInput(&entry, &pixels, w, h, format, 0, 90, 0, 2);
    processor->Process(input, true, false);
    ASSERT_EQ(kAlgImageRGB, input->GetImgFormat());
    // Copied out because the processor keeps its buffers for reuse, and the next format gives a
    // result of the same size: 1280 × 720 halved and turned is 360 × 640.
    results.emplace_back(input->GetData(), input->GetData() + 360 * 640 * 3);
  }
  std::string error;
  // Four-channel input is scaled, converted to RGB, then turned and flipped. YUV input has each
  // plane scaled, turned and flipped by itself, and is converted last: a 640 × 360 luma plane and
  // two of 320 × 180 are joined as 960 rows of 360 bytes. Converting first would round differently
  // and break the exact match.
  ASSERT_TRUE(py.Run(R"(
import numpy as np, cv2
W, H, ANGLE, FLIP, D = 1280, 720, 90, 2, 2
def geometry(img, d, a, f):
    img = cv2.resize(img, (img.shape[1] // d, img.shape[0] // d),
                     interpolation=cv2.INTER_LINEAR) if d > 1 else img
    if a:
        img = cv2.rotate(img, {90: 0, 180: 1, 270: 2}[a])
    if f:
        img = cv2.flip(img, {1: 0, 2: 1}.get(f, -1))
    return img
for fmt in (1, 2, 4, 28, 30, 29):
    raw = np.load('in_%d.npy' % fmt)
    if fmt in (1, 2):
        img = raw.reshape(H, W, 4)
        img = cv2.resize(img, (W // D, H // D), interpolation=cv2.INTER_LINEAR)
        img = cv2.cvtColor(img, 3 if fmt == 1 else 1)
        out = geometry(cv2.resize(img, (img.shape[1], img.shape[0]),
                                  interpolation=cv2.INTER_LINEAR), 1, ANGLE, FLIP)
    elif fmt == 4:
        out = geometry(raw.reshape(H, W, 3), D, ANGLE, FLIP)
    else:
        y = raw[:W * H].reshape(H, W)
        c = raw[W * H:]
        if fmt == 28:
            u = c[:W * H // 4].reshape(H // 2, W // 2)
            v = c[W * H // 4:].reshape(H // 2, W // 2)
        else:
            uv = c.reshape(H // 2, W // 2, 2)
            first, second = uv[:, :, 0].copy(), uv[:, :, 1].copy()
            u, v = (first, second) if fmt == 30 else (second, first)
        planes = [geometry(p, D, ANGLE, FLIP) for p in (y, u, v)]
        oh, ow = planes[0].shape
        i420 = np.concatenate([p.ravel() for p in planes])
        out = cv2.cvtColor(i420.reshape(oh * 3 // 2, ow), cv2.COLOR_YUV2RGB_I420)
    np.save('out_%d.npy' % fmt, np.ascontiguousarray(out).ravel())
)",
                     &error))
      << error;
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(kFormats[i]);
    // Index i pairs a result with its format because the loop above appends in the order of
    // kFormats, and a failed assertion there ends the test before a gap can arise.
    const std::vector<uint8_t> expected =
        py.Get("out_" + std::to_string(kFormats[i])).As<uint8_t>();
    ASSERT_EQ(expected.size(), results[i].size());
    EXPECT_TRUE(expected == results[i]);
  }
}

// libyuv's rotate, scale and colour conversion: the same geometry, colours
// within ±3 (its filters differ, so only flat areas are compared).
TEST(AlgInputImageProcessorTest, AgreesWithLibyuvOnGeometryAndColour) {
  TestEntry entry;
  auto processor = CreateRef<AlgInputImageProcessor>(&entry);
  const int w = 1280, h = 720;
  const cv::Mat picture = Picture(w, h);
  const struct {
    const char* name;
    int format, angle, flip, out_w, out_h;
  } kCases[] = {{"nv12 at 90", kAlgImageNV12, 90, 0, 360, 640},
                {"i420 at 180 upside down", kAlgImageI420, 180, 1, 640, 360}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> pixels = Encode(picture, c.format, 0);
    // libyuv: full-size rotation to I420, box-filtered halving, then RGB
    // (RAW is red, green, blue in memory); an upside-down picture is
    // written with a negative height.
    const int rw = c.angle == 90 ? h : w, rh = c.angle == 90 ? w : h;
    std::vector<uint8_t> rotated(rw * rh * 3 / 2),
        small(c.out_w * c.out_h * 3 / 2);
    uint8_t* ry = rotated.data();
    uint8_t* ru = ry + rw * rh;
    uint8_t* rv = ru + rw * rh / 4;
    // The format also decides the turn: NV12 goes through the 90 degree call and the other branch
    // turns by 180. A new case must keep to these pairs or the reference will not match its angle.
    if (c.format == kAlgImageNV12) {
      libyuv::NV12ToI420Rotate(pixels.data(), w, pixels.data() + w * h, w, ry,
                               rw, ru, rw / 2, rv, rw / 2, w, h,
                               libyuv::kRotate90);
    } else {
      const uint8_t* u = pixels.data() + w * h;
      libyuv::I420Rotate(pixels.data(), w, u, w / 2, u + w * h / 4, w / 2, ry,
                         rw, ru, rw / 2, rv, rw / 2, w, h, libyuv::kRotate180);
    }
    uint8_t* sy = small.data();
    uint8_t* su = sy + c.out_w * c.out_h;
    uint8_t* sv = su + c.out_w * c.out_h / 4;
    libyuv::I420Scale(ry, rw, ru, rw / 2, rv, rw / 2, rw, rh, sy, c.out_w, su,
                      c.out_w / 2, sv, c.out_w / 2, c.out_w, c.out_h,
                      libyuv::kFilterBox);
    std::vector<uint8_t> reference(c.out_w * c.out_h * 3);
    // A negative height can express just the top-bottom flip, so a case with a left-right flip
    // would need another step here.
    libyuv::I420ToRAW(sy, c.out_w, su, c.out_w / 2, sv, c.out_w / 2,
                      reference.data(), c.out_w * 3, c.out_w,
                      c.flip ? -c.out_h : c.out_h);

    auto input =
        MakeInput(&entry, &pixels, w, h, c.format, 0, c.angle, 0, c.flip);
    processor->Process(input, true, false);
    // Both pictures are sampled below with the expected width and height, so a wrong size has to
    // stop the test first.
    ASSERT_EQ(c.out_w, input->GetSize()->width);
    ASSERT_EQ(c.out_h, input->GetSize()->height);
    // Marker centres and the middle of the picture.
    for (int fy : {1, 8, 15}) {
      for (int fx : {1, 15}) {
        // At 360 × 640 the samples are x = 22 and 337, y = 40, 320 and 600: the four marker
        // centres, plus two points halfway down in the grey texture.
        const int x = c.out_w * fx / 16, y = c.out_h * fy / 16;
        const Rgb a = At(input->GetData(), c.out_w, x, y);
        const Rgb b = At(reference.data(), c.out_w, x, y);
        EXPECT_NEAR(a.r, b.r, 3) << x << "," << y;
        EXPECT_NEAR(a.g, b.g, 3) << x << "," << y;
        EXPECT_NEAR(a.b, b.b, 3) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
