// Playback and the interactive mode as an application meets them: public
// headers and libtavo.so only, with an engine the application installs
// (an object handed over, or a library loaded by name).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/pusher/tavo_live_push_config.h"
#include "api/pusher/tavo_live_push_error.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_view.h"
#include "api/rtc/tavo_live_player.h"
#include "api/rtc/tavo_rtc_settings.h"
#include "api/rtc/zeph_rtc_engine.h"
#include "test/rtc_app/app_rtc_engine.h"

namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Everything the application hears, in order, one line a notice.
class AppListener : public ZephLivePlayerDelegate,
                    public TavoLivePusherErrorDelegate,
                    public TavoLivePusherInfoDelegate {
 public:
  void onPlayStarted(TavoLivePlayer*) override { Add("play started"); }
  void onPlayStoped(TavoLivePlayer*) override { Add("play stopped"); }
  void onFirstVideoFrameDrawn(TavoLivePlayer*) override { Add("first frame"); }
  void onError(TavoLivePlayer*, int64_t code, const std::string& m) override {
    Add("play error " + std::to_string(code) + " " + m);
  }
  void onSDKError(TavoLivePusher&, const TavoLivePushError& e) override {
    Add("push error " + std::to_string(e.errorCode) + " " + e.errorDescription);
  }
  void onPushStarted(TavoLivePusher&) override { Add("push started"); }

  Strings Lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  // Waits (5 s at most) until `line` was heard.
  bool WaitFor(const std::string& line) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, 5s, [&] {
      for (const auto& l : lines_) {
        if (l == line)
          return true;
      }
      return false;
    });
  }

 private:
  void Add(const std::string& line) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.push_back(line);
    }
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Strings lines_;
};

constexpr char kHost[] = "live.test";

std::string PushUrl() {
  return std::string("nubo://") + kHost + "/push/room1?sdkAppId=app&userId=u1";
}
std::string PlayUrl(const std::string& user) {
  return std::string("nubo://") + kHost + "/play/room1?userId=" + user;
}

class RtcAppTest : public ::testing::Test {
 protected:
  RtcAppTest() { TavoRTCSettings::setLiveHost(std::string(kHost)); }
  ~RtcAppTest() override {
    if (pusher_)
      pusher_->destory();
    ZephRtcEngine::setImplementation(nullptr);
    TavoRTCSettings::setLiveHost(std::nullopt);
  }

  // An interactive pusher that previews and pushes, and a player with a
  // view; the listener hears both.
  void MakePusherAndPlayer() {
    auto config = TavoLivePushConfig::init();
    config->livePushMode = TavoLivePushInteractiveMode;
    pusher_ = TavoLivePusher::initWithConfig(config);
    ASSERT_TRUE(pusher_);
    pusher_->setErrorDelegate(listener_);
    pusher_->setInfoDelegate(listener_);
    player_ = TavoLivePlayer::init();
    player_->setDelegate(listener_);
    view_ = TavoView::initWithFrame({{0, 0}, {320, 180}});
    ASSERT_EQ(0, player_->setPlayView(view_, std::nullopt));
  }

  // Push, play u2, stop: what every installed engine must carry.
  void PlayThroughTheEngine() {
    ASSERT_NO_FATAL_FAILURE(MakePusherAndPlayer());
    ASSERT_EQ(0, pusher_->startPreview(TavoView::initWithFrame({})));
    ASSERT_EQ(0, pusher_->startPushWithURL(PushUrl()));
    ASSERT_TRUE(listener_->WaitFor("push started"));
    player_->startPlayWithURL(PlayUrl("u2"));
    EXPECT_TRUE(player_->isPlaying());
    ASSERT_TRUE(listener_->WaitFor("first frame"));
    player_->stopPlay();
    EXPECT_EQ((Strings{"push started", "play started", "first frame",
                       "play stopped"}),
              listener_->Lines());
  }

  std::shared_ptr<AppListener> listener_ = std::make_shared<AppListener>();
  std::shared_ptr<TavoLivePusher> pusher_;
  std::shared_ptr<TavoLivePlayer> player_;
  std::shared_ptr<TavoView> view_;
};

// No engine installed: every start fails at once, says why, and a stop
// reports nothing that never began.
TEST_F(RtcAppTest, WithoutAnEngineStartsFailAtOnce) {
  ASSERT_FALSE(ZephRtcEngine::hasImplementation());
  ASSERT_NO_FATAL_FAILURE(MakePusherAndPlayer());
  EXPECT_EQ(-4, pusher_->startPreview(TavoView::initWithFrame({})));
  EXPECT_EQ(-4, pusher_->startPushWithURL(PushUrl()));
  player_->startPlayWithURL(PlayUrl("u2"));
  EXPECT_FALSE(player_->isPlaying());
  player_->stopPlay();
  const std::string push_error = "push error -4 No RTC engine installed";
  EXPECT_EQ(
      (Strings{push_error, push_error,
               "play error -4 " + std::string(kTavoLivePlayerNoEngineText)}),
      listener_->Lines());
}

TEST_F(RtcAppTest, InstalledEngineCarriesThePlay) {
  auto impl = std::make_shared<app_rtc::AppRtcEngineImpl>();
  ZephRtcEngine::setImplementation(impl);
  EXPECT_TRUE(ZephRtcEngine::hasImplementation());
  ASSERT_NO_FATAL_FAILURE(PlayThroughTheEngine());
  auto engine = impl->engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ((Strings{"subscribe u2", "unsubscribe u2"}), engine->Requests());
  // The frames go to the application's view.
  EXPECT_EQ(view_, engine->RemoteView("u2"));
}

// A user the engine does not know, an engine that answers garbage: the
// application hears a time-out within the configured time, and stopping
// afterwards neither hangs nor reports a stop of a play that never began.
TEST_F(RtcAppTest, UnansweredPlaysTimeOut) {
  struct {
    const char* name;
    const char* user;
    bool garbage;
  } kCases[] = {
      {"unknown user", "u9", false},
      {"garbage answers", "u2", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    listener_ = std::make_shared<AppListener>();
    ZephRtcEngine::setImplementation(
        std::make_shared<app_rtc::AppRtcEngineImpl>(Strings{"u2"}, c.garbage));
    ASSERT_NO_FATAL_FAILURE(MakePusherAndPlayer());
    TavoLivePlayConfig config;
    config.startTimeoutMs = 300;
    ASSERT_EQ(0, player_->setPlayView(view_, config));
    ASSERT_EQ(0, pusher_->startPushWithURL(PushUrl()));
    ASSERT_TRUE(listener_->WaitFor("push started"));
    const auto start = std::chrono::steady_clock::now();
    player_->startPlayWithURL(PlayUrl(c.user));
    const std::string timeout = "play error 3 play start timeout";
    ASSERT_TRUE(listener_->WaitFor(timeout));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(player_->isPlaying());
    player_->stopPlay();
    EXPECT_EQ((Strings{"push started", timeout}), listener_->Lines());
    pusher_->destory();
    pusher_.reset();
  }
}

TEST_F(RtcAppTest, EngineLoadedFromALibraryByName) {
  std::string error;
  ASSERT_EQ(kZephRtcEngineLoaded,
            ZephRtcEngine::loadImplementation(APP_RTC_ENGINE_MODULE, &error))
      << error;
  EXPECT_EQ("app-engine-1", ZephRtcEngine::getSdkVersion());
  ASSERT_NO_FATAL_FAILURE(PlayThroughTheEngine());
}

TEST_F(RtcAppTest, LoadFailuresSayWhyAndChangeNothing) {
  struct {
    const char* path;
    int code;
    const char* says;
  } kCases[] = {
      {NO_FACTORY_MODULE, kZephRtcEngineSymbolNotFound,
       "has no symbol ZephRtcEngineCreateImplementation"},
      {"/nonexistent/libengine.so", kZephRtcEngineLibraryNotFound,
       "cannot be loaded"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_EQ(c.code, ZephRtcEngine::loadImplementation(c.path, &error));
    EXPECT_NE(std::string::npos, error.find(c.says)) << error;
    EXPECT_FALSE(ZephRtcEngine::hasImplementation());
  }
}

}  // namespace
