#include "platform/capture/synthetic_picture.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace platform {
namespace {

struct Luma {
  int width, height;
  std::vector<uint8_t> y;
};

Luma Render(int width, int height, std::optional<uint32_t> stamp) {
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  Luma l{width, height, std::vector<uint8_t>(size_t(width) * height)};
  std::vector<uint8_t> uv(size_t(2 * cw) * ch);
  RenderSyntheticPictureNV12(77, 30, width, height, l.y.data(), width,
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

}  // namespace
}  // namespace platform
