/*
 * Tests the settings object, the frame limiter, the process figures and the error texts. Settings
 * are tested on local objects rather than the shared one, so they leave nothing behind. The
 * limiter is driven with explicit timestamps and needs no waiting. The footprint override and the
 * locale variables belong to the whole process, so the tests that change them put them back.
 */
#include "api/pusher/screenshare/zeph_app_config.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tavo::screenshare::test_config {

TEST(ZephAppConfigTest, SocketForModesBelowTwoReadUnsigned) {
  for (int64_t mode : {0, 1})
    EXPECT_TRUE(ZephAppConfig::isUseSocket(mode)) << mode;
  for (int64_t mode : {2, 3, -1})
    EXPECT_FALSE(ZephAppConfig::isUseSocket(mode)) << mode;
}

// A null message and an empty one must both leave the defaults, which are checked before the first
// real update.
TEST(ZephAppConfigTest, UpdateSetsThePresentKeysOnly) {
  ZephAppConfig config;
  config.updateWithConfig(nullptr);
  const ZephMessage empty;
  config.updateWithConfig(&empty);
  EXPECT_EQ(5, config.framerate());
  EXPECT_EQ(2560000, config.bitrate());
  EXPECT_TRUE(config.videoEncoding());
  EXPECT_EQ(4, config.blockSize());
  EXPECT_EQ(kZephDefaultProfileLevel, config.profileLevel());

  const ZephMessage m = {
      {kZephKeyIPCMode, int64_t{2}},        {kZephKeyShareMode, int64_t{3}},
      {kZephKeyVideoEncoding, false},       {kZephKeyFps, int64_t{15}},
      {kZephKeyBps, int64_t{1000000}},      {kZephKeyWidth, int64_t{720}},
      {kZephKeyProfileLevel, std::string()}};
  config.updateWithConfig(&m);
  EXPECT_EQ(2, config.screenShareIPCMode());
  EXPECT_EQ(3, config.screenShareMode());
  EXPECT_FALSE(config.videoEncoding());
  EXPECT_EQ(15, config.framerate());
  EXPECT_EQ(1000000, config.bitrate());
  EXPECT_EQ(0, config.width());  // the size comes only with its own message
  EXPECT_EQ(kZephDefaultProfileLevel, config.profileLevel());  // "" ignored
  // A message with one key must leave the others alone: the rate stays at the 15 set above.
  const ZephMessage p = {{kZephKeyProfileLevel, std::string("High")}};
  config.updateWithConfig(&p);
  EXPECT_EQ("High", config.profileLevel());
  EXPECT_EQ(15, config.framerate());
}

// One limiter call: the time passed in, the expected answer and the due time expected afterwards.
// The rows of a table run on one controller, so each starts from the due time of the row before
// and their order matters.
struct LimiterStep {
  int64_t now;
  bool keep;
  int64_t next;
};

TEST(ZephFramerateControllerTest, FlexibleAndStrictSchedules) {
  // Flexible at 5 fps (200 ms): up to 33 ms early passes; 100 ms late or
  // more restarts the schedule.
  const LimiterStep kFlexible[] = {{1000, true, 1100},
                                   {1080, true, 1300},
                                   {1200, false, 1300},
                                   {1500, true, 1600},
                                   {1650, true, 1800}};
  // The frame at 1000 starts the schedule; 1080 is 20 ms early and passes; 1200 is 100 ms early
  // and is dropped; 1500 is 200 ms late and restarts; 1650 is 50 ms late, so the due time just
  // steps from 1600 to 1800.
  ZephFramerateController flexible;
  for (const LimiterStep& s : kFlexible) {
    SCOPED_TRACE(s.now);
    EXPECT_EQ(s.keep, flexible.keepFrameFlexible(5, s.now));
    EXPECT_EQ(s.next, flexible.next_frame_timestamp_ms());
  }
  // Strict at 10 fps (100 ms): nothing early; two intervals off restarts.
  const LimiterStep kStrict[] = {{950, true, 1000},
                                 {950, false, 1000},
                                 {1000, true, 1100},
                                 {1300, true, 1350}};
  // The second frame at 950 is 50 ms early and is dropped. The one at 1300 is exactly two
  // intervals past 1100, which already counts as off schedule.
  ZephFramerateController strict;
  for (const LimiterStep& s : kStrict) {
    SCOPED_TRACE(s.now);
    EXPECT_EQ(s.keep, strict.keepFrameStrict(10, s.now));
    EXPECT_EQ(s.next, strict.next_frame_timestamp_ms());
  }
  // Out-of-range rates keep everything and leave the schedule alone.
  for (int64_t fps : {0, -5, 1001}) {
    // Both methods work on the same due time, so neither may move it from 1350.
    EXPECT_TRUE(strict.keepFrameStrict(fps, 1301));
    EXPECT_TRUE(strict.keepFrameFlexible(fps, 1301));
    EXPECT_EQ(1350, strict.next_frame_timestamp_ms());
  }
}

TEST(ZephDeviceUtilsTest, FiguresOfThisProcess) {
  const double footprint = ZephDeviceUtils::memoryFootprint();
  EXPECT_GT(footprint, 0.0);
  // Rules out the 2^63 that stands for an unreadable figure.
  EXPECT_LT(footprint, 1e6);
  ZephDeviceUtils::setMemoryFootprintForTesting(45.5);
  EXPECT_EQ(45.5, ZephDeviceUtils::memoryFootprint());
  // Clears the override, which would otherwise stay for every later test in the process.
  ZephDeviceUtils::setMemoryFootprintForTesting(std::nullopt);
  EXPECT_LT(ZephDeviceUtils::memoryFootprint(), 1e6);
  EXPECT_EQ(10, ZephDeviceUtils::memoryThreshold());
  // A failed reading would give -1 and fail here.
  EXPECT_GE(ZephDeviceUtils::cpuUsage(), 0.0);
  EXPECT_FALSE(ZephDeviceUtils::isIPhone6AndHigher());
  EXPECT_EQ(
      ZephTimeUtils::SystemTimeNanos() / 1000000 <= ZephTimeUtils::TimeMillis(),
      true);
}

// Restores the locale variables it changes.
class ScopedLocale {
 public:
  // Clears all three variables so that LANG alone decides; a null lang leaves none set.
  explicit ScopedLocale(const char* lang) {
    for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* old = std::getenv(v);
      // The value is copied because changing the environment may invalidate the pointer getenv
      // returned.
      saved_.push_back(
          {v, old ? std::optional<std::string>(old) : std::nullopt});
      unsetenv(v);
    }
    if (lang)
      setenv("LANG", lang, 1);
  }
  // A variable that was unset is removed again rather than set to an empty string.
  ~ScopedLocale() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Each block ends its ScopedLocale before the next begins, so the saved values are the real ones.
// Codes 9 and -1 have no text of their own and take the default.
TEST(ZephAppConfigTest, ErrorTextsFollowTheLanguage) {
  {
    ScopedLocale zh("zh_CN.UTF-8");
    EXPECT_EQ("投屏已结束", ZephReplayKitErrorText(1));
    EXPECT_EQ("未知错误", ZephReplayKitErrorText(9));
  }
  {
    ScopedLocale zh("ZH_TW");
    EXPECT_EQ("主进程数据通道中断", ZephReplayKitErrorText(2));
  }
  {
    ScopedLocale en("en_US.UTF-8");
    EXPECT_EQ("Screencast is stopped", ZephReplayKitErrorText(1));
    EXPECT_EQ("Unknown error", ZephReplayKitErrorText(-1));
  }
  {
    ScopedLocale none(nullptr);
    EXPECT_EQ("Screencast is stopped", ZephReplayKitErrorText(1));
  }
}

}  // namespace tavo::screenshare::test_config
