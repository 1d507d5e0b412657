// The public pusher in the interactive mode, end to end over the scripted
// engine: every call the engine gets is compared with a reviewed journal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "api/pusher/tavo_view.h"
#include "api/rtc/tavo_live_player.h"
#include "api/rtc/tavo_rtc_live_pusher.h"
#include "api/rtc/testing/rtc_pusher_test_support.h"
#include "platform/foundation/application.h"

namespace tavo::rtc_testing::test_rtc_pusher_e2e {

std::string ReviewedPusherJournal() {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "testing" /
                    "rtc_pusher_end_to_end_journal.txt";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PlayRecorder : public ZephLivePlayerDelegate {
 public:
  void onPlayStarted(TavoLivePlayer*) override { Add("started"); }
  void onFirstVideoFrameDrawn(TavoLivePlayer*) override { Add("first frame"); }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }

 private:
  void Add(const std::string& c) {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(c);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class RtcPusherEndToEndTest : public ::testing::Test, public RtcPusherHarness {
 protected:
  RtcPusherEndToEndTest() {
    TavoRTCSettings::setLiveHost(std::string("live.test"));
  }
};

TEST_F(RtcPusherEndToEndTest, PublicPusherOverTheScriptedEngine) {
  // 1. An interactive pusher with a pause image previews into a host view.
  auto config = InteractiveConfig();
  auto image = std::make_shared<TavoImage>();
  image->width = 4;
  image->height = 4;
  image->rgba.assign(64, 255);
  config->pauseImg = image;
  ASSERT_TRUE(Make(config));
  auto view = TavoView::initWithFrame({{0, 0}, {360, 640}});
  ASSERT_EQ(0, pusher->startPreview(view));
  engine->Raise(0, 30, [](ZephRtcEngineDelegate& d) {
    d.onFirstLocalVideoFrameDrawn(720, 1280, 30);
  });
  AdvanceMs(30);
  EXPECT_EQ(3, pusher->getLiveStatus());

  // 2. The push; the join comes 300 ms later.
  engine->SetAutoJoin(0, 300);
  const std::string url =
      "nubo://live.test/push/room1?sdkAppId=app&userId=u1&token=t&"
      "timestamp=1700000000&nonce=n";
  ASSERT_EQ(0, pusher->startPushWithURL(url));
  AdvanceMs(299);
  EXPECT_EQ(0, app->Count("onPushStarted"));
  AdvanceMs(1);
  // Without "!": the public pusher was the first argument.
  EXPECT_EQ(1, app->Count("onPushStarted"));
  EXPECT_EQ(5, pusher->getLiveStatus());

  // 3. Statistics every 2 s.
  for (int i = 1; i <= 2; ++i) {
    engine->Raise(1, 2000, [](ZephRtcEngineDelegate& d) {
      ZephRtcLocalVideoStats video;
      video.sent_fps = 20;
      d.onRtcLocalVideoStats(video);
      d.onRtcStats(ZephRtcStats());
    });
    AdvanceMs(2000);
    EXPECT_EQ(i, app->Count("onPushStatistics"));
  }
  EXPECT_EQ(20, app->LastStats()->videoUploadFps);

  // 4. A mix layout of u1 and u2; the task id is the oracle's
  // (md5 over "rtmp://live.test/live/" + quote("app_room1_u1_camera")).
  const std::string task = "ZR-242b0273256e71a7af8ee053688333b9";
  ASSERT_EQ(task, TavoRTCEngineProxy::sharedInstance()->getMPUTaskId());
  TavoLiveTranscodingConfig layout;
  layout.mixStreams.push_back({"u1", 0, 0, 360, 640, 1});
  layout.mixStreams.push_back({"u2", 360, 0, 360, 640, 2});
  pusher->setLiveMixTranscodingConfig(layout);
  engine->Raise(0, 100, [task](ZephRtcEngineDelegate& d) {
    d.onPublishTaskStateChangedWithTaskId(task, 1);
  });
  AdvanceMs(100);
  EXPECT_EQ(1, app->Count("onSetLiveMixTranscodingConfig(YES, nil)"));

  // 5. Music: progress once a second until completion.
  engine->SetResult("getAudioAccompanyDuration", 3000);
  ASSERT_EQ(0, pusher->startBGMWithMusicPathAsync(std::string("song.m4a")));
  engine->Raise(0, 0, [](ZephRtcEngineDelegate& d) {
    d.onAudioAccompanyStateChanged(100, 0);
  });
  AdvanceMs(0);
  EXPECT_EQ(1, app->Count("onStarted"));
  EXPECT_EQ(1, app->Count("onProgress"));
  for (int i = 0; i < 3; ++i)
    AdvanceMs(1000);
  EXPECT_EQ(4, app->Count("onProgress"));
  engine->Raise(0, 0, [](ZephRtcEngineDelegate& d) {
    d.onAudioAccompanyStateChanged(104, 0);
  });
  AdvanceMs(0);
  EXPECT_EQ(1, app->Count("onCompleted"));
  AdvanceMs(2000);
  EXPECT_EQ(4, app->Count("onProgress"));

  // 6. Quality 3, then 1.
  engine->Raise(1, 0, [](ZephRtcEngineDelegate& d) {
    d.onNetworkQualityChanged("u1", 3, 3);
  });
  AdvanceMs(0);
  engine->Raise(1, 100, [](ZephRtcEngineDelegate& d) {
    d.onNetworkQualityChanged("u1", 1, 1);
  });
  AdvanceMs(100);
  EXPECT_EQ(1, app->Count("onNetworkPoor"));
  EXPECT_EQ(1, app->Count("onConnectRecovery"));

  // 7. Pause and resume with the application's notifications.
  auto* application = platform::UIApplication::sharedApplication();
  application->SetApplicationStateForTesting(
      platform::UIApplicationStateInactive);
  EXPECT_EQ(1, app->Count("onPushPaused"));
  application->SetApplicationStateForTesting(
      platform::UIApplicationStateActive);
  EXPECT_EQ(1, app->Count("onPushResumed"));

  // 8. The URL's authentication runs out: the application gives a new one
  // and the pusher rejoins with it.
  app->overdue_answer =
      "nubo://live.test/push/room1?sdkAppId=app&userId=u1&token=t2&"
      "timestamp=1700003600&nonce=n2";
  engine->SetAutoJoin(0, 300);
  engine->Raise(1, 0,
                [](ZephRtcEngineDelegate& d) { d.onAuthInfoWillExpire(); });
  AdvanceMs(0);
  AdvanceMs(300);
  EXPECT_EQ(*app->overdue_answer, pusher->getPushURL());
  EXPECT_EQ(2, app->Count("onPushStarted"));

  // 9. A player plays u2 (this room) and u3 (another room).
  auto listener = std::make_shared<PlayRecorder>();
  auto p2 = TavoLivePlayer::init();
  auto p3 = TavoLivePlayer::init();
  for (auto& p : {p2, p3}) {
    p->setDelegate(listener);
    p->setPlayView(std::make_shared<TavoView>(), std::nullopt);
  }
  p2->startPlayWithURL(TavoRTCSettings::playURLPrefix() + "room1?userId=u2");
  p3->startPlayWithURL(TavoRTCSettings::playURLPrefix() + "hall?userId=u3");
  engine->Raise(1, 200, [](ZephRtcEngineDelegate& e) {
    e.onRemoteUserOnLineNotify("u2", 0);
  });
  engine->ScriptSubscribeStates(1, "u2", "room1", {1, 2, 3}, 100);
  engine->ScriptSubscribeStates(0, "u3", "hall", {1, 2, 3}, 100);
  engine->Raise(0, 50, [](ZephRtcEngineDelegate& e) {
    e.onRemoteTrackAvailableNotify("u3", 1, 1);
  });
  engine->Raise(1, 500, [](ZephRtcEngineDelegate& e) {
    e.onFirstRemoteVideoFrameDrawn("u2", 1, 640, 360, 0);
    e.onFirstRemoteVideoFrameDrawn("u3", 1, 640, 360, 0);
  });
  for (int i = 0; i < 6; ++i)
    AdvanceMs(100);
  EXPECT_EQ((std::vector<std::string>{"started", "started", "first frame",
                                      "first frame"}),
            listener->Calls());
  p2->stopPlay();
  p3->stopPlay();

  // 10. Stop, then destroy.
  ASSERT_EQ(0, pusher->stopPush());
  AdvanceMs(TavoRTCEngineProxy::kJoinWatchdogMs);
  pusher->destory();
  EXPECT_EQ(0, pusher->getLiveStatus());
  for (const auto& call : app->Calls())
    EXPECT_NE('!', call[0]) << call;

  // The log folder is the machine's cache folder: named, not spelled out.
  std::string journal = engine->Journal();
  journal = std::regex_replace(journal, std::regex("setLogDirPath\\([^)]*\\)"),
                               "setLogDirPath(<caches>)");
  // TAVO_RTC_PUSHER_JOURNAL_OUT=<file> writes the journal out for review.
  if (const char* dump = std::getenv("TAVO_RTC_PUSHER_JOURNAL_OUT"))
    std::ofstream(dump) << journal;
  EXPECT_EQ(ReviewedPusherJournal(), journal);
}

// The shipped placeholder engine: a pusher is made, but preview and push
// are refused with the no-engine code.
TEST(RtcPusherPlaceholderTest, PreviewAndPushAreRefused) {
  TavoRTCSettings::setLiveHost(std::string("live.test"));
  auto pusher = TavoLivePusher::initWithConfig(InteractiveConfig());
  ASSERT_TRUE(pusher);
  EXPECT_EQ(-4, pusher->startPreview(TavoView::initWithFrame({})));
  EXPECT_EQ(-4, pusher->startPushWithURL(std::string(
                    "nubo://live.test/push/room1?sdkAppId=app&userId=u1")));
  pusher->destory();
  TavoRTCSettings::setLiveHost(std::nullopt);
}

}  // namespace tavo::rtc_testing::test_rtc_pusher_e2e
