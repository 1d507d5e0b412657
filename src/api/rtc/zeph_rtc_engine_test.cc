/*
 * Checks the engine's value types and its class operations with no engine installed. The
 * value-type tests compare freshly made structs with their expected starting values and exercise
 * the relay's channel map from two threads. The other two tests first put the placeholder into the
 * process-wide slot, then call either ZephRtcEngine's static operations, which forward to that
 * slot, or a TavoRTCEngineProxy built on top of them. Because the slot outlives a single test,
 * each of these two installs the placeholder itself instead of relying on test order.
 */
#include "api/rtc/zeph_rtc_engine.h"

#include <atomic>
#include <thread>

#include "api/rtc/tavo_rtc_engine_proxy.h"
#include "api/rtc/zeph_rtc_engine_testing.h"
#include "gtest/gtest.h"
#include "testing/log_recorder.h"

namespace tavo::rtc_testing::test_engine {

TEST(ZephRtcEngineTest, InitialValues) {
  ZephRtcVideoEncoderConfiguration enc;
  EXPECT_EQ(640.0, enc.dimensions.width);
  EXPECT_EQ(480.0, enc.dimensions.height);
  EXPECT_EQ(15, enc.frameRate);
  EXPECT_EQ(0, enc.bitrate);
  ZephRtcAudioAccompanyConfig acc;
  EXPECT_EQ(-1, acc.loopCycles);
  EXPECT_EQ(50, acc.publishVolume);
  EXPECT_EQ(50, acc.playoutVolume);
  EXPECT_FALSE(acc.onlyLocalPlay);

  // The other classes whose initial values differ from zero.
  ZephRtcWatermarkConfig wm;
  ZephRtcAudioFrameObserverConfig obs;
  ZephRtcAudioEffectConfig eff;
  ZephRtcBeautyConfig beauty;
  ZephRtcExternalAudioStreamConfig ext;
  ZephRtcScreenShareEncoderConfiguration screen;
  // Every value is widened to double so that one loop can compare them all. The integer and bool
  // fields need the explicit cast because brace initialisation rejects narrowing, while float to
  // double is allowed. The beauty rows expect 0.4f and 0.5f: a float 0.4 widened to double differs
  // from the double 0.4, so dropping the suffix there would break the exact comparison.
  struct Row {
    const char* name;
    double got;
    double want;
  } rows[] = {
      {"watermark visibleInPreview", double(wm.visibleInPreview), 1},
      {"watermark alpha", wm.alpha, 1.0},
      {"watermark normalized", double(wm.normalized), 0},
      {"observer sampleRate", double(obs.sampleRate), 6},
      {"observer channels", double(obs.channels), 1},
      {"observer mode", double(obs.mode), 0},
      {"observer userDefinedInfo", double(obs.userDefinedInfo), 2},
      {"effect loopCycles", double(eff.loopCycles), -1},
      {"effect publishVolume", double(eff.publishVolume), 50},
      {"effect playoutVolume", double(eff.playoutVolume), 50},
      {"beauty whitening", beauty.whiteningLevel, 0.4f},
      {"beauty smoothness", beauty.smoothnessLevel, 0.5f},
      {"external channels", double(ext.channels), 1},
      {"external sampleRate", double(ext.sampleRate), 48000},
      {"external volumes", double(ext.playoutVolume + ext.publishVolume), 100},
      {"screen frameRate", double(screen.frameRate), 5},
      {"screen width", screen.dimensions.width, 0},
      {"auth timestamp", double(ZephRtcAuthInfo().timestamp), 0},
      {"canvas mirror", double(ZephVideoCanvas().mirrorMode), 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(r.want, r.got) << r.name;
  // Unset is distinct from an empty string, which would make has_value() true.
  EXPECT_FALSE(ZephRtcAuthInfo().userId.has_value());
}

// A snapshot, taken under the lock: entries added later, also while another
// thread keeps adding, never appear in (or tear) a copy already taken.
TEST(ZephRtcEngineTest, DestChannelInfosIsASnapshot) {
  ZephRtcChannelRelayConfiguration relay;
  ZephRtcAuthInfo auth;
  auth.userId = "u1";
  relay.addDestChannelInfoWithChannelId("a", auth);
  auto snapshot = relay.destChannelInfos();
  relay.addDestChannelInfoWithChannelId("b", auth);
  ASSERT_EQ(1u, snapshot.size());
  EXPECT_EQ("u1", snapshot.at("a").userId.value());
  EXPECT_EQ(2u, relay.destChannelInfos().size());

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i)
      relay.addDestChannelInfoWithChannelId("c" + std::to_string(i), auth);
    done = true;
  });
  // The writer only adds entries, so successive copies can never shrink. If it finishes before the
  // first check of done, the loop body does not run and only the totals below are tested.
  size_t last = 0;
  while (!done) {
    auto copy = relay.destChannelInfos();
    EXPECT_GE(copy.size(), last);
    last = copy.size();
  }
  // Join before counting and before relay, auth and done go out of scope, since the thread holds
  // references to them.
  writer.join();
  // "a" and "b" plus the 2000 distinct keys "c0" to "c1999" make 2002; a repeated key would
  // overwrite its entry instead of adding one.
  EXPECT_EQ(2002u, relay.destChannelInfos().size());
  relay.removeDestChannelInfo("a");
  EXPECT_EQ(2001u, relay.destChannelInfos().size());
  relay.removeAllDestChannelInfo();
  EXPECT_TRUE(relay.destChannelInfos().empty());
}

// The SDK ships no engine: the factory answers null and the class
// operations answer their neutral values.
TEST(ZephRtcEngineTest, ShipsNoEngine) {
  ZephRtcEngineSetImplementationForTesting(nullptr);
  EXPECT_EQ(nullptr, ZephRtcEngine::sharedInstance({}, std::string("{}")));
  EXPECT_EQ("", ZephRtcEngine::getSdkVersion());
  EXPECT_EQ("", ZephRtcEngine::getErrorDescription(5));
  EXPECT_EQ(-1, ZephRtcEngine::setLogDirPath("/tmp"));
  ZephRtcEngine::destroy();
  // Made directly because getH5CompatibleMode is not part of the ZephRtcEngineImplementation
  // interface.
  ZephRtcEngineImplSimu simu;
  EXPECT_FALSE(simu.getH5CompatibleMode());
}

// With the placeholder every proxy path runs without an engine: the getter
// logs its error line on each read, publish still answers as specified, and
// nothing dereferences the missing engine.
TEST(ZephRtcEngineTest, ProxyWithoutEngineSkipsEveryEngineCall) {
  ZephRtcEngineSetImplementationForTesting(nullptr);
  ::test::LogRecorder log(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel);
  auto proxy = std::make_shared<TavoRTCEngineProxy>();
  proxy->setupEngineWithConfig(std::make_shared<TavoLivePushConfig>());
  EXPECT_EQ(nullptr, proxy->rtcEngine());
  EXPECT_EQ(nullptr, proxy->rtcEngine());
  // Two reads of rtcEngine() give exactly two lines, so setupEngineWithConfig must add none;
  // counting here keeps the later calls out of the total.
  EXPECT_EQ(2, log.Count("RTC Engine is null"));
  proxy->setPusherMirror(true);
  proxy->leaveRTCRoom();
  EXPECT_FALSE(proxy->isPushing());
  EXPECT_EQ(0, proxy->snapshotVideo());
  EXPECT_EQ(0, proxy->setPlayoutVolume(3));
  EXPECT_EQ(0, proxy->setLiveMixTranscodingConfig(nullptr));
  proxy->resumeAudioPlaying(nullptr);
  proxy->pauseVideoPlaying(nullptr);
  proxy->destoryRtcEngine();
  EXPECT_FALSE(proxy->snapshotForTesting().videoEncoderConfiguration);
}

}  // namespace tavo::rtc_testing::test_engine
