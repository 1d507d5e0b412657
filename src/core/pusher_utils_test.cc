/*
 * Checks the push helpers against known values: a simulated clock, the machine name from uname,
 * and a tiny picture whose converted and scaled bytes can be worked out by hand. It also pins the
 * type numbers of the audio and video frames.
 */
#include "core/pusher_utils.h"

#include <string.h>
#include <sys/utsname.h>

#include <vector>

#include "core/duv_frame.h"
#include "gtest/gtest.h"
#include "testing/simulated_clock.h"

namespace avbase {
namespace {

TEST(PusherUtilsTest, ClockAndDevice) {
  // The clock is set in milliseconds, so NowUs must return the value times 1000.
  rtc::ScopedSimulatedClock clock(1670000000123);
  EXPECT_EQ(1670000000123000, NowUs());

  struct utsname name;
  ASSERT_EQ(0, uname(&name));
  char buffer[64];
  EXPECT_EQ(static_cast<int>(strlen(name.machine)),
            GetMachineName(buffer, sizeof(buffer)));
  EXPECT_STREQ(name.machine, buffer);
  // At most size - 1 bytes, terminated.
  EXPECT_EQ(2, GetMachineName(buffer, 3));
  EXPECT_EQ(2u, strlen(buffer));
  EXPECT_EQ(0, GetMachineName(buffer, 0));
  EXPECT_GT(GetSystemVersion(buffer, sizeof(buffer)), 0);
  ReleasePixelBuffer(nullptr);
}

TEST(PusherUtilsTest, Nv12ToI420AndScale) {
  // 4 x 2 NV12: U and V interleaved.
  const std::vector<uint8_t> y = {1, 2, 3, 4, 5, 6, 7, 8};
  // Each V is its U plus 10, which the scaling check below relies on.
  const std::vector<uint8_t> uv = {10, 20, 12, 22};
  std::vector<uint8_t> out(8 + 2 + 2);
  // The output is packed: Y at 0, U at 8, V at 10.
  ASSERT_EQ(0, ConvertNV12ToI420(y.data(), 4, uv.data(), 4, out.data(), 4,
                                 out.data() + 8, 2, out.data() + 10, 2, 4, 2));
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 20, 22}),
            out);
  // Scaling without a filter picks samples; chroma halves to one of each.

  std::vector<uint8_t> small(2 + 1 + 1);
  ASSERT_EQ(0, ScaleI420(out.data(), 4, out.data() + 8, 2, out.data() + 10, 2,
                         4, 2, small.data(), 2, small.data() + 2, 1,
                         small.data() + 3, 1, 2, 1));
  EXPECT_TRUE(small[2] == 10 || small[2] == 12);
  // Holds for either picked sample (10 and 20, or 12 and 22), so it proves U and V came from the
  // same position.
  EXPECT_EQ(small[2] + 10, small[3]);
}

TEST(PusherUtilsTest, DataItemTypes) {
  auto audio = std::make_shared<duv::DUVAudioFrame>(nullptr);
  EXPECT_EQ(2, audio->type());
  duv::DUVVideoFrame video;
  EXPECT_EQ(11, video.type());
  EXPECT_EQ(1, video.frame_tag);
}

}  // namespace
}  // namespace avbase
