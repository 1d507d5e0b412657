// Background and foreground, the audio route and reachability, through the
// platform's notifications, over null plugins.
#include <stdlib.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_live_pusher_test_peer.h"
#include "api/pusher/tavo_pusher_status_check.h"
#include "core/cloud_config.h"
#include "gtest/gtest.h"
#include "platform/audio/audio_session.h"
#include "platform/foundation/application.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/reachability.h"
#include "pusher/native_live_pusher.h"
#include "pusher/testing/fake_plugin.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"
#include "testing/temp_dir.h"

namespace tavo_app_state::test_app_state {

using Peer = TavoLivePusherTestPeer;

// Adds nothing but a constructor; all behaviour is FakePlugin's.
class AppStateNullPlugin : public engine::FakePlugin {
 public:
  AppStateNullPlugin(avcore::MicroCoreHandler* core, int id)
      : FakePlugin(core, id, "nl") {}
};

// Goes through the default centre instead of calling the handlers, so a test that uses it also
// covers the pusher's registration.
void PostAppState(const char* name) {
  platform::NSNotificationCenter::defaultCenter()->postNotificationName(
      name, platform::UIApplication::sharedApplication());
}

// The environment, cloud configuration, plugin maker and reachability status are process-wide, so
// each test sets them up afresh and TearDown resets them for the next one.
class PusherAppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    if (const char* home = getenv("HOME"))
      old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    avcore::CloudConfigManager::ResetForTesting();
    Peer::UseShippedPlugins();
    // Must be in place before Previewing creates a pusher, so that the engine gets the null
    // plugins.
    Peer::SetPluginSetMaker([] {
      return engine::FakePluginSet<AppStateNullPlugin>(
          [](int) { return true; });
    });
  }
  void TearDown() override {
    Peer::SetPluginSetMaker([] { return engine::PluginSet(); });
    // Drops the forced status, so a network state chosen by one test does not leak into the next.
    platform::Reachability::SetStatusForTesting(std::nullopt);
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }
  // Returns a pusher whose preview has started, or null if none could be created, which is why
  // callers assert on the result. The checks inside are EXPECT because a gtest ASSERT needs a
  // function returning void.
  std::shared_ptr<TavoLivePusher> Previewing() {
    auto p = TavoLivePusher::initWithConfig(nullptr);
    if (!p)
      return nullptr;
    EXPECT_EQ(0, p->startPreview(TavoView::initWithFrame({{0, 0}, {96, 160}})));
    // The status is read only after the queued work has run.
    Peer::Drain(*p);
    EXPECT_EQ(TavoLivePushStatusPreviewing, p->getLiveStatus());
    return p;
  }

  ::test::ScopedTempDir home_;
  std::optional<std::string> old_home_;
};

TEST_F(PusherAppStateTest, BackgroundPausesForegroundResumesWithReports) {
  auto pusher = Previewing();
  ASSERT_NE(nullptr, pusher);
  // Simulated time moves only when the test advances it, which makes costTime exact.
  rtc::ScopedSimulatedClock clock(1'700'000'000'000);
  // Starts after the preview is up, so its log lines do not enter the counts.
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  PostAppState(platform::UIApplicationWillResignActiveNotification);
  Peer::Drain(*pusher);
  EXPECT_EQ(1, log.Count("WillResignActive Pause ret:0"));
  // Nothing has been pushed yet, so both totals are zero, but the report is still sent.
  EXPECT_EQ(1, log.Count("value:pause totalUploadSize=0 totalTime=0"));
  EXPECT_NE(std::string::npos,
            pusher->getLivePushStatusInfo()->reportSlsStr.find(",lpause:1,"));
  // The push state is the engine events' business, not the handler's.
  EXPECT_EQ(TavoLivePushStatusPreviewing, pusher->getLiveStatus());

  // The only time that passes between pause and resume, hence costTime=3000 below.
  clock.AdvanceMs(3000);
  PostAppState(platform::UIApplicationDidBecomeActiveNotification);
  Peer::Drain(*pusher);
  // The stored setting is off, and it is reapplied all the same.
  EXPECT_EQ(1, log.Count("SetFlash:0"));
  EXPECT_EQ(1, log.Count("DidBecameActive Resume ret:0"));
  EXPECT_EQ(1, log.Count("value:resume totalUploadSize=0 totalTime=0 "
                         "costTime=3000"));
  EXPECT_NE(std::string::npos,
            pusher->getLivePushStatusInfo()->reportSlsStr.find(",lpause:0,"));
  pusher->destory();
}

// What a background and foreground cycle does in each situation.
TEST_F(PusherAppStateTest, CycleDependsOnStateAndMode) {
  // The status and screen_push fields are inputs. The flag is expected between the two handlers,
  // and the counts after both have run.
  struct CycleCase {
    const char* name;
    int status;
    bool screen_push;
    int pauses;
    bool flag;
    int flashes;
    int resumes;
  };
  // In the two paused rows the status check refuses both pause and resume, but the torch setting
  // is still reapplied. The stopped row pauses and sets the flag, which then blocks the resume.
  // The screen push row returns before either the engine or the torch is touched.
  const CycleCase kCases[] = {
      {"previewing", TavoLivePushStatusPreviewing, false, 1, false, 1, 1},
      {"paused by the app", TavoLivePushStatusPaused, false, 0, false, 1, 0},
      {"pause requested", TavoLivePushStatusPauseRequested, false, 0, false, 1,
       0},
      {"stopped", TavoLivePushStatusStopRequested, false, 1, true, 1, 0},
      {"screen push", TavoLivePushStatusPreviewing, true, 0, false, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pusher = Previewing();
    ASSERT_NE(nullptr, pusher);
    // Puts the pusher straight into the row's status without going through the calls that normally
    // lead there.
    pusher->pusherTypeChangedWithStatus(c.status);
    Peer::SetScreenPush(*pusher, c.screen_push);
    // A new recorder for each row, so the counts start from zero.
    test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
    // The handlers are called directly, so each has returned before the next check.
    pusher->applicationWillResignActive();
    EXPECT_EQ(c.flag, Peer::BackgroundWhileStopped(*pusher));
    pusher->applicationDidBecomeActive();
    Peer::Drain(*pusher);
    // Matches the text without the return code, so a pause counts whatever the engine answered.
    EXPECT_EQ(c.pauses, log.Count("WillResignActive Pause"));
    EXPECT_EQ(c.pauses, log.Count("value:pause"));
    EXPECT_EQ(c.flashes, log.Count("SetFlash:"));
    EXPECT_EQ(c.resumes, log.Count("DidBecameActive Resume"));
    EXPECT_EQ(c.resumes, log.Count("value:resume"));
    if (c.flag) {
      // The push start posts the resume the foreground left out, and ends
      // the background stay: the next cycle pauses and resumes again.
      pusher->pusherTypeChangedWithStatus(TavoLivePushStatusPreviewing);
      ASSERT_EQ(0, pusher->startPushWithURL("rtmp://127.0.0.1:1/live/s"));
      EXPECT_FALSE(Peer::BackgroundWhileStopped(*pusher));
      Peer::Drain(*pusher);
      pusher->pusherTypeChangedWithStatus(TavoLivePushStatusPushing);
      pusher->applicationWillResignActive();
      pusher->applicationDidBecomeActive();
      // The recorder spans both cycles: one pause in each makes 2, while the resume was skipped in
      // the first and ran in the second, which makes 1.
      EXPECT_EQ(2, log.Count("WillResignActive Pause"));
      EXPECT_EQ(1, log.Count("DidBecameActive Resume"));
      pusher->stopPush();
    }
    pusher->destory();
  }
}

TEST_F(PusherAppStateTest, AudioRouteDecidesHeadsetAndBluetooth) {
  auto pusher = Previewing();
  ASSERT_NE(nullptr, pusher);
  auto* session = platform::AudioSession::SharedInstance();
  const platform::AudioSessionPort speaker{
      platform::kAudioSessionPortBuiltInSpeaker, "Speaker"};
  const platform::AudioSessionPort a2dp{
      platform::kAudioSessionPortBluetoothA2DP, "BT"};
  const platform::AudioSessionPort phones{platform::kAudioSessionPortHeadphones,
                                          "Headphones"};
  struct RouteCase {
    const char* name;
    std::vector<platform::AudioSessionPort> outputs;
    bool headset;
    bool bluetooth;
  };
  // The order of rows matters, since the flag carries over from one to the next: the empty route
  // expects true only because the A2DP row before it set the flag, and the speaker row then clears
  // it.
  const RouteCase kRoutes[] = {
      {"speaker and A2DP", {speaker, a2dp}, true, true},
      {"no outputs keeps the flag", {}, false, true},
      {"speaker alone", {speaker}, false, false},
      {"headphones", {phones}, true, false},
      {"A2DP then speaker", {a2dp, speaker}, true, true},
  };
  for (const auto& c : kRoutes) {
    SCOPED_TRACE(c.name);
    // Changes the route without posting a change, so hasHeadset is tested on its own and the
    // engine is not told.
    session->SetRouteForTesting({{}, c.outputs});
    EXPECT_EQ(c.headset, pusher->hasHeadset());
    EXPECT_EQ(c.bluetooth, Peer::UseBluetooth(*pusher));
  }

  // Only a device plugged in or out reaches the engine.
  auto headset_on = [&] { return Peer::Engine(*pusher)->config().headSetOn; };
  session->SetRouteForTesting({{}, {phones}});
  // Headphones are already the current route here, but this reason is not one the handler acts on,
  // so the engine keeps its old value.
  session->PostRouteChange(platform::kRouteChangeCategoryChange);
  EXPECT_FALSE(headset_on());
  // A number that matches neither handled reason is ignored in the same way.
  session->PostRouteChange(99);
  EXPECT_FALSE(headset_on());
  session->PostRouteChange(platform::kRouteChangeNewDeviceAvailable);
  EXPECT_TRUE(headset_on());
  // The route has to change before the post, because the handler reads the current route and takes
  // only the reason from the notification.
  session->SetRouteForTesting({{}, {speaker}});
  session->PostRouteChange(platform::kRouteChangeOldDeviceUnavailable);
  EXPECT_FALSE(headset_on());

  // The push start tells the engine the route of the moment.
  session->SetRouteForTesting({{}, {a2dp}});
  ASSERT_EQ(0, pusher->startPushWithURL("rtmp://127.0.0.1:1/live/s"));
  EXPECT_TRUE(headset_on());
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  pusher->setBGMEarsBack(true);
  // Both values are 1 because the route is still A2DP, which counts as a headset and as Bluetooth.
  EXPECT_EQ(1, log.Count("isOpen=1 useEarPhone=1 useBluetooth=1"));
  pusher->stopPush();
  pusher->destory();
  // A route change after destory reaches nothing.
  session->PostRouteChange(platform::kRouteChangeNewDeviceAvailable);
  // The session is shared by the whole process, so the speaker route is put back for later tests.
  session->SetRouteForTesting({{}, {speaker}});
}

TEST_F(PusherAppStateTest, ReachabilityChangesAreChecked) {
  auto pusher = Previewing();
  ASSERT_NE(nullptr, pusher);
  // Set before the recorder starts, so the first status is not counted and the WIFI line further
  // down is expected exactly once.
  platform::Reachability::SetStatusForTesting(platform::kReachableViaWiFi);
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  platform::Reachability::SetStatusForTesting(platform::kNotReachable);
  EXPECT_EQ(1, log.Count("checkCurrentNetwork NO NETWORK"));
  platform::Reachability::SetStatusForTesting(platform::kReachableViaWWAN);
  EXPECT_EQ(1, log.Count("checkCurrentNetwork WWAN"));
  platform::Reachability::SetStatusForTesting(platform::kReachableViaWiFi);
  EXPECT_EQ(1, log.Count("checkCurrentNetwork WIFI"));
  pusher->destory();
  platform::Reachability::SetStatusForTesting(platform::kNotReachable);
  // Still 1, the line from the first loss of network: the change made after destory was not
  // checked.
  EXPECT_EQ(1, log.Count("checkCurrentNetwork NO NETWORK"));
}

// The pusher registers once, destory removes it, and notifications posted
// on another thread while destory runs reach nothing once it returned.
TEST_F(PusherAppStateTest, RegistrationEndsWithDestoryWhilePosting) {
  auto* center = platform::NSNotificationCenter::defaultCenter();
  // Counted before the pusher exists, so the test does not depend on observers others may have
  // left in the shared centre.
  const size_t before = center->ObserverCountForTesting();
  auto pusher = Previewing();
  ASSERT_NE(nullptr, pusher);
  // Three for resign active, become active and reachability. The route observer sits in the audio
  // session's own list and is not part of this count.
  EXPECT_EQ(before + 3, center->ObserverCountForTesting());
  pusher->addNotifications();
  // The second call finds the pusher registered and adds nothing.
  EXPECT_EQ(before + 3, center->ObserverCountForTesting());

  std::atomic<int> posted{0};
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    while (!stop) {
      PostAppState(platform::UIApplicationWillResignActiveNotification);
      PostAppState(platform::UIApplicationDidBecomeActiveNotification);
      platform::AudioSession::SharedInstance()->PostRouteChange(
          platform::kRouteChangeNewDeviceAvailable);
      // Raised after all three posts, so a count of 3 stands for three complete rounds.
      ++posted;
    }
  });
  // Let the poster be under way (bounded), whatever the machine's load.
  for (int i = 0; i < 20000 && posted < 3; ++i)
    std::this_thread::yield();
  // Runs while the other thread keeps posting, so handlers may be in progress when the teardown
  // begins.
  pusher->destory();
  EXPECT_EQ(before, center->ObserverCountForTesting());
  // Starts once destory has returned, so any handler line it catches comes from a notification
  // that got through too late.
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  const int at_destory = posted;
  // Waits, within a bound, for three more rounds. The first may have begun before destory
  // returned, but the later ones lie wholly after it.
  for (int i = 0; i < 20000 && posted < at_destory + 3; ++i)
    std::this_thread::yield();
  stop = true;
  // Joined before the counts are read, so no post is still running; destroying a joinable
  // std::thread would also end the process.
  poster.join();
  EXPECT_EQ(0, log.Count("WillResignActive"));
  EXPECT_EQ(0, log.Count("SetFlash"));
}

}  // namespace tavo_app_state::test_app_state
