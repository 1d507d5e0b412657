/*
 * Pins the SDK's identity strings, the clamping of the process-wide log level and the defaults of
 * the plain data types.
 */
#include "api/pusher/tavo_sdk_info.h"

#include <regex>

#include "api/pusher/tavo_live_data_types.h"
#include "gtest/gtest.h"

namespace {

TEST(TavoSDKInfoTest, IdentityStrings) {
  EXPECT_EQ("1.6.0", TavoSDKInfo::version());
  EXPECT_EQ("live_pusher_marlo_rtc", TavoSDKInfo::componentName());
  EXPECT_EQ("111101", TavoSDKInfo::componentId());
  // regex_match needs the whole string to fit, so an entry missing from the build info, which
  // reads as an empty string, fails here.
  EXPECT_TRUE(std::regex_match(TavoSDKInfo::buildId(), std::regex("[0-9]{8}")))
      << TavoSDKInfo::buildId();
  EXPECT_TRUE(std::regex_match(TavoSDKInfo::commitId(),
                               std::regex("kavi_[0-9a-f]{7}_core_[0-9a-f]{7}")))
      << TavoSDKInfo::commitId();
  EXPECT_EQ("4.4.8", TavoLiveBase::getSDKVersion());
}

TEST(TavoSDKInfoTest, LogLevelIsClampedAndKept) {
  TavoLiveBase::setLogLevel(9);
  EXPECT_EQ(6, TavoLiveBase::logLevel());
  TavoLiveBase::setLogLevel(2);
  // The repeated level takes the early return in setLogLevel() and must leave 2 in force.
  TavoLiveBase::setLogLevel(2);
  EXPECT_EQ(2, TavoLiveBase::logLevel());
  // Puts back the default level, because the setting outlives this test.
  TavoLiveBase::setLogLevel(3);
}

TEST(TavoLiveDataTypesTest, Defaults) {
  const TavoLiveTranscodingConfig transcoding;
  EXPECT_EQ(1, transcoding.cropMode);
  EXPECT_EQ(0, transcoding.backgroundColor);
  EXPECT_TRUE(transcoding.mixStreams.empty());
  const TavoLivePlayConfig play;
  EXPECT_EQ(0u, play.renderMode);
  EXPECT_FALSE(play.mirror);
  const TavoLiveVideoDataSample video;
  EXPECT_EQ(nullptr, video.pixelBuffer);
}

}  // namespace
