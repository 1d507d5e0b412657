#include "platform/capture/synthetic_picture.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace platform {
namespace {

struct Luma {
  int width, height;
  std::vector<uint8_t> y;
};

Luma Render(int width,
            int height,
            std::optional<uint32_t> stamp,
            uint32_t index = 77) {
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  Luma l{width, height, std::vector<uint8_t>(size_t(width) * height)};
  std::vector<uint8_t> uv(size_t(2 * cw) * ch);
  RenderSyntheticPictureNV12(index, 30, width, height, l.y.data(), width,
                             uv.data(), 2 * cw, stamp);
  return l;
}

// `in` turned clockwise by `turns` quarters, then mirrored, then scaled to
// `out_w` x `out_h` (nearest sample), as a pipeline between the camera and
// a viewer may do.
Luma Transform(const Luma& in, int turns, bool mirrored, int out_w, int out_h) {
  Luma out{out_w, out_h, std::vector<uint8_t>(size_t(out_w) * out_h)};
  const int tw = turns % 2 ? in.height : in.width;
  const int th = turns % 2 ? in.width : in.height;
  for (int oy = 0; oy < out_h; ++oy) {
    for (int ox = 0; ox < out_w; ++ox) {
      int x = ox * tw / out_w;
      const int y = oy * th / out_h;
      if (mirrored)
        x = tw - 1 - x;
      int sx = x, sy = y;
      switch (turns) {
        case 1:
          sx = y;
          sy = in.height - 1 - x;
          break;
        case 2:
          sx = in.width - 1 - x;
          sy = in.height - 1 - y;
          break;
        case 3:
          sx = in.width - 1 - y;
          sy = x;
          break;
      }
      out.y[size_t(oy) * out_w + ox] = in.y[size_t(sy) * in.width + sx];
    }
  }
  return out;
}

TEST(SyntheticPictureTest, CaptureStampReadsBackHoweverThePictureWasTurned) {
  const uint32_t kStamp = 0xDEADBEEF;
  const Luma stamped = Render(1280, 720, kStamp);
  const Luma plain = Render(1280, 720, std::nullopt);
  EXPECT_EQ(77, ReadSyntheticPictureIndex(stamped.y.data(), 1280, 1280, 720));
  for (int turns = 0; turns < 4; ++turns) {
    for (bool mirrored : {false, true}) {
      SCOPED_TRACE(std::to_string(turns) + (mirrored ? " mirrored" : ""));
      // Portrait pictures scaled down, as to 544 x 960 from a turned sensor.
      const int w = turns % 2 ? 544 : 960;
      const int h = turns % 2 ? 960 : 540;
      const Luma seen = Transform(stamped, turns, mirrored, w, h);
      EXPECT_EQ(kStamp, ReadSyntheticPictureStamp(seen.y.data(), w, w, h, turns,
                                                  mirrored));
      // Read the wrong way round, the check word fails.
      EXPECT_EQ(-1, ReadSyntheticPictureStamp(seen.y.data(), w, w, h, turns + 1,
                                              mirrored));
      const Luma unstamped = Transform(plain, turns, mirrored, w, h);
      EXPECT_EQ(-1, ReadSyntheticPictureStamp(unstamped.y.data(), w, w, h,
                                              turns, mirrored));
    }
  }
  EXPECT_EQ(-1, ReadSyntheticPictureStamp(nullptr, 64, 64, 64, 0, false));
}

// Every bit of the frame number reads back from the picture as drawn and
// scaled to another width, as the render plugin scales the camera's
// pictures: a drawn width that is no multiple of 32 (720) must not shift
// the low bits' cells under a reader of the scaled picture.
TEST(SyntheticPictureTest, FrameNumberReadsBackAfterScaling) {
  struct Case {
    int w, h, out_w, out_h;
  } const kCases[] = {
      {720, 1280, 720, 1280}, {720, 1280, 544, 960}, {1280, 720, 960, 540},
      {100, 60, 100, 60},     {100, 60, 544, 320},   {1000, 562, 368, 640},
  };
  std::vector<uint32_t> indices = {0, 0xFFFFFFFFu, 0xAAAAAAAAu, 0x55555555u};
  for (int bit = 1; bit < 32; ++bit) {
    indices.push_back((1u << bit) - 1);
    indices.push_back(1u << bit);
  }
  for (const Case& c : kCases) {
    for (uint32_t index : indices) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " +
                   std::to_string(c.out_w) + "x" + std::to_string(c.out_h) +
                   ", " + std::to_string(index));
      const Luma seen = Transform(Render(c.w, c.h, std::nullopt, index), 0,
                                  false, c.out_w, c.out_h);
      ASSERT_EQ(index, ReadSyntheticPictureIndex(seen.y.data(), c.out_w,
                                                 c.out_w, c.out_h));
    }
  }
  EXPECT_EQ(-1, ReadSyntheticPictureIndex(nullptr, 64, 64, 64));
}

// The flash is found in the middle of the picture however it was turned,
// mirrored and scaled, is brighter than anything else in the pattern, and
// leaves the frame number's bar code readable.
TEST(SyntheticPictureTest, FlashSitsInTheMiddleHoweverThePictureWasTurned) {
  const int width = 1280, height = 720;
  Luma flashed = Render(width, height, std::nullopt);
  std::vector<uint8_t> uv(size_t(width) * (height / 2), 0);
  const Luma plain = flashed;
  DrawSyntheticFlashNV12(width, height, flashed.y.data(), width, uv.data(),
                         width);
  EXPECT_EQ(77,
            ReadSyntheticPictureIndex(flashed.y.data(), width, width, height));
  // A fifth of the shorter side, centred; the rest as it was.
  int changed = 0;
  for (size_t i = 0; i < plain.y.size(); ++i)
    changed += plain.y[i] != flashed.y[i];
  EXPECT_LE(changed, 144 * 144);
  EXPECT_GT(changed, 100 * 100);
  for (int turns = 0; turns < 4; ++turns) {
    for (bool mirrored : {false, true}) {
      SCOPED_TRACE(std::to_string(turns) + (mirrored ? " mirrored" : ""));
      const int w = turns % 2 ? 544 : 960;
      const int h = turns % 2 ? 960 : 540;
      // What the checker reads: the middle square, a twelfth of the shorter
      // side.
      const int side = std::min(w, h) / 12;
      for (const Luma* picture : {&std::as_const(flashed), &plain}) {
        const Luma seen = Transform(*picture, turns, mirrored, w, h);
        int white = 0;
        for (int y = (h - side) / 2; y < (h + side) / 2; ++y) {
          for (int x = (w - side) / 2; x < (w + side) / 2; ++x)
            white += seen.y[size_t(y) * w + x] == 255;
        }
        EXPECT_EQ(picture == &flashed ? side * side : 0, white);
      }
    }
  }
  // Nothing else in the pattern is full white.
  EXPECT_EQ(plain.y.end(), std::find(plain.y.begin(), plain.y.end(), 255));
}

// `in` cropped about its middle to the shape of `out_w` x `out_h` and
// scaled to that size (nearest sample): scaled to fill, as a canvas does.
Luma CropToFill(const Luma& in, int out_w, int out_h) {
  int cw = in.width, ch = in.height;
  if (int64_t{in.width} * out_h > int64_t{in.height} * out_w)
    cw = static_cast<int>(int64_t{in.height} * out_w / out_h);
  else
    ch = static_cast<int>(int64_t{in.width} * out_h / out_w);
  const int x0 = (in.width - cw) / 2, y0 = (in.height - ch) / 2;
  Luma out{out_w, out_h, std::vector<uint8_t>(size_t(out_w) * out_h)};
  for (int oy = 0; oy < out_h; ++oy) {
    for (int ox = 0; ox < out_w; ++ox) {
      out.y[size_t(oy) * out_w + ox] =
          in.y[size_t(y0 + oy * ch / out_h) * in.width + x0 + ox * cw / out_w];
    }
  }
  return out;
}

// The marker is found in the one way each picture was turned, over frames
// where the bars and the box pass behind it, in landscape and portrait
// pictures scaled, and cropped to fill another shape, as a pipeline does.
TEST(SyntheticPictureTest, OrientationMarkerTellsHowThePictureWasTurned) {
  const struct {
    int width, height;  // as drawn
    int out_w, out_h;   // as seen, when not turned a quarter
  } kSizes[] = {
      {1280, 720, 960, 540},  {540, 960, 544, 960},
      {192, 144, 96, 72},     {480, 640, 368, 640},  // 3:4 cropped to fill 9:16
      {640, 480, 640, 360},                          // 4:3 cropped to fill 16:9
      {720, 1280, 720, 1280},
  };
  for (const auto& size : kSizes) {
    for (uint32_t index : {0u, 277u}) {
      const Luma drawn = Render(size.width, size.height, std::nullopt, index);
      for (int turns = 0; turns < 4; ++turns) {
        for (bool mirrored : {false, true}) {
          SCOPED_TRACE(std::to_string(size.width) + "x" +
                       std::to_string(size.height) + " frame " +
                       std::to_string(index) + " turned " +
                       std::to_string(turns) + (mirrored ? " mirrored" : ""));
          const int w = turns % 2 ? size.out_h : size.out_w;
          const int h = turns % 2 ? size.out_w : size.out_h;
          const int tw = turns % 2 ? size.height : size.width;
          const int th = turns % 2 ? size.width : size.height;
          const Luma seen =
              CropToFill(Transform(drawn, turns, mirrored, tw, th), w, h);
          int found_turns = -1;
          bool found_mirrored = false;
          ASSERT_TRUE(ReadSyntheticPictureOrientation(
              seen.y.data(), w, w, h, &found_turns, &found_mirrored));
          EXPECT_EQ(turns, found_turns);
          EXPECT_EQ(mirrored, found_mirrored);
        }
      }
    }
  }
  // A picture without the marker, and one too small to carry it.
  const std::vector<uint8_t> grey(64 * 64, 128);
  EXPECT_FALSE(ReadSyntheticPictureOrientation(grey.data(), 64, 64, 64, nullptr,
                                               nullptr));
  const Luma tiny = Render(14, 14, std::nullopt);
  EXPECT_FALSE(ReadSyntheticPictureOrientation(tiny.y.data(), 14, 14, 14,
                                               nullptr, nullptr));
}

}  // namespace
}  // namespace platform
