/*
 * Exercises the live pusher front end over an engine whose plugins do nothing, so statuses, return
 * codes, delegate calls and log lines can be checked without real media. The fixture supplies a
 * temporary home directory and the plugin set; its helper hands out a pusher that is already
 * previewing. Tests then move the pusher on by public calls, by setting a status directly, or by
 * raising engine events through the test peer. Much of the work finishes on other threads, so
 * tests drain the pusher or poll a flag before reading results. Recording delegates and log hooks
 * are shared with those threads and use atomics or a mutex.
 */
#include "api/pusher/tavo_live_pusher.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher/tavo_live_push_error.h"
#include "api/pusher/tavo_live_push_event.h"
#include "api/pusher/tavo_live_pusher_native_config.h"
#include "api/pusher/tavo_live_pusher_test_peer.h"
#include "api/pusher/tavo_live_url_tools.h"
#include "api/pusher/tavo_pusher_status_check.h"
#include "base/rtc_base/logging.h"
#include "core/cloud_config.h"
#include "core/plugin_interface.h"
#include "gtest/gtest.h"
#include "pusher/native_live_pusher.h"
#include "pusher/testing/fake_plugin.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"
#include "testing/temp_dir.h"

namespace {

using Peer = TavoLivePusherTestPeer;

// A plugin that does nothing; every call of the engine on it succeeds.
class NullPlugin : public engine::FakePlugin {
 public:
  NullPlugin(avcore::MicroCoreHandler* core, int id)
      : FakePlugin(core, id, "nl") {}
};

// On: every engine gets null plugins; off: no plugins at all.
void RegisterNullPlugins(bool on) {
  // The maker captures the flag by value, so it stays usable after this function has returned.
  // Switched off, it yields an empty set, which makes engine creation fail.
  TavoLivePusherTestPeer::SetPluginSetMaker([on] {
    return on ? engine::FakePluginSet<NullPlugin>([](int) { return true; })
              : engine::PluginSet();
  });
}

// One object plays three delegate roles, so a test can count calls across them. Delegate calls and
// the test run on different threads, hence the atomics and the lock around the error text.
class Counts : public TavoLivePusherInfoDelegate,
               public TavoLivePusherNetworkDelegate,
               public TavoLivePusherErrorDelegate {
 public:
  void onPreviewStarted(TavoLivePusher&) override { Hit(); }
  void onPushStarted(TavoLivePusher&) override { Hit(); }
  void onPacketsLost(TavoLivePusher&) override { Hit(); }
  // Keeps only the text and does not count as a hit, so the call counters say nothing about
  // connect failures.
  void onConnectFail(TavoLivePusher&, const TavoLivePushError& e) override {
    std::lock_guard<std::mutex> lock(error_mutex);
    last_error = e.errorDescription;
  }
  // The hit is counted before destory runs, so the very call that destroys the pusher is not taken
  // for a late one. The flag goes up only once destory has returned.
  void onSDKError(TavoLivePusher& p, const TavoLivePushError& e) override {
    Hit();
    // Only once the test no longer touches the engine itself.
    if (destroy_inside && senders_done) {
      p.destory();
      after_destory = true;
    }
  }
  // Hands back whatever the test stored; with nothing stored the pusher gets no new URL. The
  // counter shows how often it asked.
  std::optional<std::string> onPushURLAuthenticationOverdue(
      TavoLivePusher&) override {
    ++renewals;
    return fresh_url;
  }
  // Counts a call as late only if a destory had already returned when it arrived. A call that
  // overlaps a running destory is allowed.
  void Hit() {
    ++calls;
    if (after_destory)
      ++late_calls;
  }
  std::atomic<int> calls{0};
  std::atomic<int> late_calls{0};
  std::atomic<bool> after_destory{false};
  std::atomic<bool> destroy_inside{false};
  // Raised once the sender threads are joined. They use a raw engine pointer, so a destory from
  // inside a delegate has to hold off until then.
  std::atomic<bool> senders_done{false};
  std::atomic<int> renewals{0};
  // Has no lock: the test writes it before it starts the push that may ask for it.
  std::optional<std::string> fresh_url;
  std::mutex error_mutex;
  std::string last_error;  // guarded by error_mutex
  std::string LastError() {
    std::lock_guard<std::mutex> lock(error_mutex);
    return last_error;
  }
};

// Gives each test its own home directory, a reset cloud config and null plugins. The environment
// variable and the plugin maker are process-wide, so TearDown puts them back for the next test.
class TavoLivePusherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string, because the pointer from getenv may go stale once
    // setenv changes the variable.
    if (const char* home = getenv("HOME"))
      old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    avcore::CloudConfigManager::ResetForTesting();
    // The shipped set first (once per process), then null plugins over it.
    Peer::UseShippedPlugins();
    RegisterNullPlugins(true);
  }
  void TearDown() override {
    // Takes the null plugins away again, so a test that needs them relies on its own SetUp and not
    // on a leftover.
    RegisterNullPlugins(false);
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }
  // A pusher over null plugins, its preview running.
  std::shared_ptr<TavoLivePusher> Previewing(
      std::shared_ptr<TavoLivePushConfig> config = nullptr) {
    // A null config is passed on as it is and means the defaults. If creation is refused the
    // helper returns null, so callers assert on the result before using it.
    auto p = TavoLivePusher::initWithConfig(std::move(config));
    if (!p)
      return nullptr;
    auto view = TavoView::initWithFrame({{0, 0}, {96, 160}});
    // EXPECT is used here because the ASSERT macros of gtest need a function returning void. The
    // status is read only after the drain, when the preview has been confirmed.
    EXPECT_EQ(0, p->startPreview(view));
    Peer::Drain(*p);
    EXPECT_EQ(TavoLivePushStatusPreviewing, p->getLiveStatus());
    return p;
  }

  ::test::ScopedTempDir home_;
  std::optional<std::string> old_home_;
};

// Each row changes one fresh default config and states whether creation succeeds and which line is
// logged. A target of 6000 lies above the limit of 5000, so that row must give a null pusher and
// the range message.
TEST_F(TavoLivePusherTest, CreationRefusesWhatItCannotServe) {
  struct Case {
    const char* name;
    std::function<void(TavoLivePushConfig&)> change;
    bool created;
    const char* log;
  };
  const Case kCases[] = {
      {"defaults", [](auto&) {}, true, "TavoLivePusher Init"},
      {"target 6000", [](auto& c) { c.setTargetVideoBitrate(6000); }, false,
       "PushConfig TargetBitrate Value Illegality, Permissible Range:[100 "
       "5000]"},
      {"interactive without its pusher",
       [](auto& c) { c.livePushMode = TavoLivePushInteractiveMode; }, false,
       "interactive mode is not available"},
      {"interactive with an external stream",
       [](auto& c) {
         c.livePushMode = TavoLivePushInteractiveMode;
         c.externMainStream = true;
       },
       false, "not support config set externMainStream"},
      {"interactive audio only",
       [](auto& c) {
         c.livePushMode = TavoLivePushInteractiveMode;
         c.audioOnly = true;
       },
       false, "not support audioOnly or videoOnly"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // The recorder is built anew for each row, before the pusher, so the expected count of 1
    // covers this creation alone.
    test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
    auto config = TavoLivePushConfig::init();
    k.change(*config);
    auto pusher = TavoLivePusher::initWithConfig(config);
    EXPECT_EQ(k.created, pusher != nullptr);
    EXPECT_EQ(1, log.Count(k.log));
    if (pusher) {
      EXPECT_EQ(TavoLivePushStatusInitialized, pusher->getLiveStatus());
      // Compares the pointers: the pusher keeps the config object it was given.
      EXPECT_EQ(config, pusher->config());
    }
  }
}

TEST_F(TavoLivePusherTest, NullConfigMeansDefaultsAndEngineFailureRefuses) {
  auto pusher = TavoLivePusher::initWithConfig(nullptr);
  ASSERT_NE(nullptr, pusher);
  EXPECT_EQ(800, pusher->config()->targetVideoBitrate());
  EXPECT_EQ("544P", pusher->getResolutionSting(0));
  // The first pusher goes before the plugin maker is changed, so the second creation is the only
  // one that meets the empty set.
  pusher.reset();

  // No plugins: the engine cannot build its pipeline.
  RegisterNullPlugins(false);
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  EXPECT_EQ(nullptr, TavoLivePusher::initWithConfig(nullptr));
  EXPECT_EQ(1, log.Count("TavoLivePusher engine init failed"));
}

TEST_F(TavoLivePusherTest, TranslationIntoTheEngineConfig) {
  // The fields set here differ from one another where they can, so a value landing in the wrong
  // engine field shows up. Fields left alone check the defaults, such as 20 frames per second and
  // 5 connect retries.
  TavoLivePushConfig c;
  c.audioBitrate = 64;
  // The fraction is cut off, not rounded: 1500.7 has to arrive as 1500, not 1501.
  c.connectRetryInterval = 1500.7f;
  c.orientation = 1;
  // Zero is set on purpose: the engine's modeValue must still come out as 1.
  c.audioEncoderMode = 0;
  c.cameraType = 0;
  c.openBFrame = true;
  c.useVantelPlayerForBGM = true;
  c.enableNarrowbandAndHDForScreenPusher = false;
  c.previewDisplayMode = 2;
  c.setTargetVideoBitrate(1500);
  const avcore::LivePusherConfig n =
      transTavoLivePushConfigToNativeLivePusherConfig(c);
  // The longer side is the width, 960 by 544, even though orientation is 1; the orientation
  // travels in its own field.
  EXPECT_EQ(960, n.width);
  EXPECT_EQ(544, n.height);
  // The audio rate is multiplied by 1000, so 64 becomes 64000. The video rates keep their unit:
  // 1500 stays 1500.
  EXPECT_EQ(64000, n.audioBitrate);
  EXPECT_EQ(1500, n.connectRetryInterval);
  EXPECT_EQ(1, n.modeValue);  // the audio encoder mode, always 1
  EXPECT_EQ(1500, n.maxBitrate);
  // Raising the target to 1500 moves only the maximum. The minimum stays at 200 and the initial
  // rate at 800.
  EXPECT_EQ(200, n.minBitrate);
  EXPECT_EQ(800, n.initialBitrate);
  EXPECT_EQ(20, n.fps);
  EXPECT_EQ(8, n.minFps);
  EXPECT_EQ(48000, n.audioSample);
  EXPECT_EQ(1, n.orientation);
  EXPECT_EQ(0, n.cameraPosition);
  EXPECT_EQ(1, n.bFrames);
  EXPECT_FALSE(n.pushMirror);
  EXPECT_FALSE(n.previewMirror);
  EXPECT_TRUE(n.useZephPlayerForBGM);
  EXPECT_FALSE(n.useSharpForScreenPush);
  EXPECT_EQ(2, n.displayMode);
  EXPECT_EQ(5, n.connectRetryCount);
  EXPECT_EQ(3000, n.sendDataTimeout);
}

// The interactive pusher of the test records what reaches it.
class RecordingInteractive : public TavoLivePusherInterface {
 public:
  void destory() override { calls.push_back("destory"); }
  void setErrorDelegate(
      const std::shared_ptr<TavoLivePusherErrorDelegate>&) override {}
  void setInfoDelegate(
      const std::shared_ptr<TavoLivePusherInfoDelegate>&) override {
    calls.push_back("setInfoDelegate");
  }
  void setNetworkDelegate(
      const std::shared_ptr<TavoLivePusherNetworkDelegate>&) override {}
  void setBGMDelegate(
      const std::shared_ptr<TavoLivePusherBGMDelegate>&) override {}
  void setSnapshotDelegate(
      const std::shared_ptr<TavoLivePusherSnapshotDelegate>&) override {}
  void setCustomFilterDelegate(
      const std::shared_ptr<TavoLivePusherCustomFilterDelegate>&) override {}
  void setCustomDetectorDelegate(
      const std::shared_ptr<TavoLivePusherCustomDetectorDelegate>&) override {}
  void setAudioSampleDelegate(
      const std::shared_ptr<TavoLivePusherAudioSampleDelegate>&) override {}
  // Returns 7, and the push start returns 8, so the test can tell a forwarded result from the
  // front end's own zero or negative codes.
  int startPreview(const std::shared_ptr<TavoView>&) override {
    calls.push_back("startPreview");
    return 7;
  }
  int stopPreview() override { return 0; }
  int startPushWithURL(const std::optional<std::string>& url) override {
    // The URL is recorded with the name, which proves that the argument arrived too; a missing one
    // is written as "nil".
    calls.push_back("startPushWithURL " + url.value_or("nil"));
    return 8;
  }
  int stopPush() override { return 0; }
  int reconnectPushAsync() override { return 0; }
  int reconnectPushAsync(const std::optional<std::string>&) override {
    return 0;
  }
  int restartPush() override { return 0; }
  int restartPushAsync() override { return 0; }
  int pause() override { return 0; }
  int resume() override { return 0; }
  int resumeAsync() override { return 0; }
// Defines an override that notes its own name and returns a value-initialised result: 0, false, an
// empty string or a null pointer. For void the expression void() is a legal return value, so one
// macro serves both kinds. Parameter lists come in parentheses so their commas do not split the
// macro's arguments.
#define RECORD(result, name, params) \
  result name params override {      \
    calls.push_back(#name);          \
    return result();                 \
  }
  RECORD(int, switchCamera, ())
  RECORD(int, setAutoFocus, (bool))
  RECORD(int, focusCameraAtAdjustedPoint, (TavoPoint, bool))
  RECORD(int, setExposure, (float))
  RECORD(float, getCurrentExposure, ())
  RECORD(float, getSupportedMinExposure, ())
  RECORD(float, getSupportedMaxExposure, ())
  RECORD(int, setZoom, (float))
  RECORD(float, getMaxZoom, ())
  RECORD(float, getCurrentZoom, ())
  RECORD(void, setPushMirror, (bool))
  RECORD(void, setPreviewMirror, (bool))
  RECORD(void, setMute, (bool))
  RECORD(int, setFlash, (bool))
  RECORD(int, setQualityMode, (int))
  RECORD(int, setTargetVideoBitrate, (int))
  RECORD(int, setMinVideoBitrate, (int))
  RECORD(void, setpreviewDisplayMode, (int))
  RECORD(void, setResolution, (int))
  RECORD(int, startBGMWithMusicPathAsync, (const std::optional<std::string>&))
  RECORD(int, stopBGMAsync, ())
  RECORD(int, pauseBGM, ())
  RECORD(int, resumeBGM, ())
  RECORD(int, setBGMLoop, (bool))
  RECORD(int, setBGMEarsBack, (bool))
  RECORD(int, setAudioDenoise, (bool))
  RECORD(int, setAudioEffectVoiceChangeMode, (int))
  RECORD(int, setAudioEffectReverbMode, (int))
  RECORD(int, setBGMVolume, (int))
  RECORD(int, setCaptureVolume, (int))
  RECORD(int, sendMessage, (const std::optional<std::string>&, int, int, bool))
  RECORD(int, setLiveMixTranscodingConfig, (const TavoLiveTranscodingConfig&))
  RECORD(int,
         addWatermarkWithPath,
         (const std::optional<std::string>&, double, double, double))
  RECORD(void, setWatermarkVisible, (bool))
  RECORD(void, snapshot, (int, int))
  int getLiveStatus() const override {
    // Not recorded, because the method is const and calls is a plain member. The test recognises
    // forwarding by the value 10 instead.
    return 10;
  }
  RECORD(bool, isPushing, ())
  RECORD(std::string, getPushURL, ())
  RECORD(std::shared_ptr<TavoLivePushStatsInfo>, getLivePushStatusInfo, ())
  RECORD(int, setLogPath, (const std::string&, int))
  RECORD(int, setLogLevel, (int))
#undef RECORD
  std::vector<std::string> calls;
};

TEST_F(TavoLivePusherTest, InteractiveModeForwardsEveryCall) {
  // The test keeps its own reference, so the list can still be read after the pusher has been
  // destroyed.
  auto rtc = std::make_shared<RecordingInteractive>();
  std::weak_ptr<TavoLivePusher> owner_seen;
  // The factory is static and this lambda refers to locals of the test. It is therefore cleared
  // right after the one creation that needs it, which also keeps interactive mode unavailable for
  // tests that expect a refusal.
  TavoLivePusher::setInteractivePusherFactory(
      [&](const std::shared_ptr<TavoLivePushConfig>&,
          const std::weak_ptr<TavoLivePusher>& owner) {
        owner_seen = owner;
        return rtc;
      });
  auto config = TavoLivePushConfig::init();
  config->livePushMode = TavoLivePushInteractiveMode;
  auto pusher = TavoLivePusher::initWithConfig(config);
  TavoLivePusher::setInteractivePusherFactory(nullptr);
  ASSERT_NE(nullptr, pusher);
  // The factory received a weak reference to the same pusher that initWithConfig returns. Being
  // weak, it does not keep its owner alive.
  EXPECT_EQ(pusher, owner_seen.lock());
  EXPECT_TRUE(pusher->checkLiveInteractiveMode());
  // In interactive mode no engine is built; work goes to the interactive pusher instead.
  EXPECT_EQ(nullptr, Peer::Engine(*pusher));

  auto view = TavoView::initWithFrame({});
  EXPECT_EQ(7, pusher->startPreview(view));
  // The asynchronous variants reach the interactive pusher as the plain calls, so startPreview
  // appears twice in the list and the push start appears without "Async".
  EXPECT_EQ(7, pusher->startPreviewAsync(view));
  EXPECT_EQ(8, pusher->startPushWithURLAsync("nubo://h/push/s"));
  pusher->setInfoDelegate(std::make_shared<Counts>());
  // Settings forward; the direct watermark calls do nothing here.
  pusher->switchCamera();
  pusher->setZoom(1.0f);
  pusher->sendMessage("m", 1, 0, false);
  // This spelling, with a small m, is forwarded. The calls spelled addWaterMark are the direct
  // ones and must leave no entry in the list.
  pusher->addWatermarkWithPath("w.png", 0, 0, 0.1);
  pusher->addWaterMarkWithPath("w.png", 0, 0, 10, 10);
  pusher->addWaterMarkImageDataWithPath("w.png", 0, 0, 0.1, 0.1);
  pusher->removeDynamicWaterMark(0);
  // The only direct watermark call checked for a result: -1 says that nothing was added.
  EXPECT_EQ(-1, pusher->addDynamicWaterMarkImageDataWithPath("a", 0, 0, 1, 1));
  pusher->snapshot(1, 0);
  pusher->isPushing();
  pusher->getPushURL();
  pusher->getLivePushStatusInfo();
  pusher->setLogPath("/tmp", 10);
  pusher->setLogLevel(2);
  EXPECT_EQ("", pusher->getTraceId());  // never forwarded
  EXPECT_EQ(10, pusher->getLiveStatus());
  pusher->destory();
  EXPECT_EQ(
      (std::vector<std::string>{
          "startPreview", "startPreview", "startPushWithURL nubo://h/push/s",
          "setInfoDelegate", "switchCamera", "setZoom", "sendMessage",
          "addWatermarkWithPath", "snapshot", "isPushing", "getPushURL",
          "getLivePushStatusInfo", "setLogPath", "setLogLevel", "destory"}),
      rtc->calls);
}

// The config is audio only, so that a nubo URL is well formed and yet refused with -5. Bad
// arguments give -2, and a call in the wrong state gives -4. One pusher serves all rows, since a
// refusal must leave it in Initialized.
TEST_F(TavoLivePusherTest, PreviewAndPushArgumentsAndStates) {
  auto config = TavoLivePushConfig::init();
  config->audioOnly = true;
  auto pusher = TavoLivePusher::initWithConfig(config);
  ASSERT_NE(nullptr, pusher);

  EXPECT_EQ(-2, pusher->startPreview(nullptr));
  EXPECT_EQ(TavoLivePushStatusInitialized, pusher->getLiveStatus());

  struct UrlCase {
    std::optional<std::string> url;
    int expected;
    std::string reason;  // what the refusal's log line and the check say
  };
  const std::string kPort = " is not a number from 1 to 65535";
  // The explicit length 17 keeps the NUL inside the string: 15 characters before it, the NUL
  // itself and one after. The long URL has a 14-character prefix and 65536 letters, which gives
  // the 65550 in its message. Ports 0 and 65536 lie just outside the valid range on either side.
  const UrlCase kUrls[] = {
      {std::nullopt, -2, ""},
      {"", -2, "the URL is empty"},
      {"http://h/app/s", -2, "the scheme \"http\" is not rtmp:// or nubo://"},
      {"rtmps://h/app/s", -2, "the scheme \"rtmps\" is not rtmp:// or nubo://"},
      {"nubo://h/app/s", -5, ""},  // audio only over the real-time transport
      // Refused before anything starts, never pushed to a default port.
      {"rtmp://127.0.0.1:99999/live/x", -2, "the port 99999" + kPort},
      {"rtmp://127.0.0.1:abc/live/x", -2,
       "the text after the host's ':' is not a port from 1 to 65535"},
      {"rtmp://127.0.0.1:0/live/x", -2, "the port 0" + kPort},
      {"rtmp://127.0.0.1:65536/live/x", -2, "the port 65536" + kPort},
      {"rtmp://127.0.0.1:-1/live/x", -2, "the port -1" + kPort},
      {"rtmp://", -2, "no host in the URL"},
      {"rtmp:///live/x", -2, "no host in the URL"},
      {std::string("rtmp://h/live/x\0y", 17), -2, "the URL holds a NUL byte"},
      {std::string("nubo://h/live/x\0y", 17), -2, "the URL holds a NUL byte"},
      {"rtmp://h/live/" + std::string(65536, 's'), -2,
       "the URL is 65550 bytes long; at most 1023 are taken"},
  };
  for (const auto& k : kUrls) {
    // Cut to 60 characters, or the trace of the longest URL would fill the output.
    SCOPED_TRACE(k.url.value_or("nil").substr(0, 60));
    for (bool async : {false, true}) {
      test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
      EXPECT_EQ(k.expected, async ? pusher->startPushWithURLAsync(k.url)
                                  : pusher->startPushWithURL(k.url));
      // Only an illegal URL writes this line. The audio-only refusal, -5, must not be logged as a
      // bad URL.
      EXPECT_EQ(k.expected == -2 ? 1 : 0,
                log.Count("startPushWithURL PushURL Illegality"));
      // Rows with an empty reason skip the detailed check. The row without a URL is one of them,
      // so the dereference below always has a value.
      if (!k.reason.empty()) {
        EXPECT_EQ(
            1, log.Count("startPushWithURL PushURL Illegality: " + k.reason));
        EXPECT_EQ(k.reason, TavoLiveURLTools::pushURLProblem(*k.url));
      }
    }
  }
  EXPECT_EQ(TavoLivePushStatusInitialized, pusher->getLiveStatus());
  // The colons inside the brackets belong to the address and must not be read as the start of a
  // port. Port 1 in the next line is the lowest one accepted.
  EXPECT_EQ("", TavoLiveURLTools::pushURLProblem("rtmp://[::1]:1935/live/s"));
  EXPECT_EQ("", TavoLiveURLTools::pushURLProblem("nubo://h:1/live/s"));

  // A second preview before the first is confirmed names the state.
  pusher->pusherTypeChangedWithStatus(TavoLivePushStatusPreviewRequested);
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  // The view is not null, so the refusal comes from the state, -4, and not from the argument, -2.
  EXPECT_EQ(-4, pusher->startPreview(TavoView::initWithFrame({})));
  EXPECT_EQ(1, log.Count("Current Status:Preview"));
}

// The drawing view goes on top of the application's view with its bounds.
// destory removes it from there only on the main thread; elsewhere it is
// only released.
TEST_F(TavoLivePusherTest, PreviewViewJoinsTheHostView) {
  for (bool main_thread : {true, false}) {
    SCOPED_TRACE(main_thread ? "main thread" : "other thread");
    auto pusher = TavoLivePusher::initWithConfig(nullptr);
    ASSERT_NE(nullptr, pusher);
    // The host's origin is not zero, so a drawing view that copied the host's frame instead of its
    // bounds would be caught by the frame check below.
    auto host = TavoView::initWithFrame({{10, 20}, {180, 320}});
    // A subview is already there, which lets the test see that the drawing view is added last. It
    // also explains the final count: 1 when the drawing view was removed, 2 when it stayed.
    host->addSubview(TavoView::initWithFrame({}));
    ASSERT_EQ(0, pusher->startPreview(host));
    auto display = pusher->displayView();
    ASSERT_EQ(2u, host->subviews().size());
    EXPECT_EQ(display, host->subviews().back());
    EXPECT_EQ((TavoRect{{0, 0}, {180, 320}}), display->frame());
    EXPECT_TRUE(display->backgroundClear());
    if (main_thread)
      pusher->destory();
    else
      std::thread([&] { pusher->destory(); }).join();
    EXPECT_EQ(main_thread ? 1u : 2u, host->subviews().size());
  }
}

// Starting without a preview puts the engine into its previewing state all the same. Since the
// application never asked for that preview, stopPush has to end it with the push and bring both
// engine and pusher back to Initialized.
TEST_F(TavoLivePusherTest, PushFromInitialisedRunsAHiddenPreviewStopPushEnds) {
  auto pusher = TavoLivePusher::initWithConfig(nullptr);
  ASSERT_NE(nullptr, pusher);
  auto* engine = Peer::Engine(*pusher);
  EXPECT_EQ(0, pusher->startPushWithURL("rtmp://127.0.0.1:1/live/s"));
  EXPECT_EQ(engine::NativeLivePusher::kPreviewing, engine->state());
  EXPECT_TRUE(engine->is_pushing());

  // The status is set directly instead of waiting for a started event, because stopPush is refused
  // when no push is under way.
  pusher->pusherTypeChangedWithStatus(TavoLivePushStatusPushing);
  EXPECT_EQ(0, pusher->stopPush());
  Peer::Drain(*pusher);
  EXPECT_FALSE(engine->is_pushing());
  EXPECT_EQ(engine::NativeLivePusher::kInitialized, engine->state());
  EXPECT_EQ(TavoLivePushStatusInitialized, pusher->getLiveStatus());
}

// Keeps whole errors, not just the text, so that code and description can both be checked. Errors
// returns a copy, which the caller may read without holding the lock.
class Warnings : public TavoLivePusherErrorDelegate {
 public:
  void onSDKError(TavoLivePusher&, const TavoLivePushError& e) override {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(e);
  }
  std::vector<TavoLivePushError> Errors() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }
  std::mutex mutex;
  std::vector<TavoLivePushError> errors;  // guarded by mutex
};

// The fallback publishes the same stream (without the parameters only the
// nubo transport reads) and is told to the application with its cause.
TEST_F(TavoLivePusherTest, NuboPushFallsBackToTheSameAddressOverRtmp) {
  auto pusher = Previewing();
  ASSERT_NE(nullptr, pusher);
  // The upper-case scheme is accepted. The fallback address is worked out when the push starts:
  // the scheme changes, the part from "@sfu_ip" up to the question mark is dropped, and auth_key
  // stays.
  EXPECT_EQ(0, pusher->startPushWithURL(
                   "NUBO://h/app/s@sfu_ip=10.0.0.9&sfu_port=1106?auth_key=K"));
  EXPECT_EQ("rtmp://h/app/s?auth_key=K",
            Peer::FallbackUrl(*pusher).value_or(""));
  pusher->pusherTypeChangedWithStatus(TavoLivePushStatusPushing);

  auto counts = std::make_shared<Counts>();
  pusher->setNetworkDelegate(counts);
  auto warnings = std::make_shared<Warnings>();
  pusher->setErrorDelegate(warnings);
  // Plays the engine's part and reports that it went down to RTMP. The text is the cause that must
  // reappear in the warning and in a later connect error.
  Peer::Engine(*pusher)->events().NotifyEvent(
      engine::kEventDownToRtmp, -4, 0, 0, 0, 0, 0,
      "no answer from 10.0.0.9:1106 (host unreachable)");
  Peer::Drain(*pusher);
  EXPECT_EQ("rtmp://h/app/s?auth_key=K", Peer::CurrentUrl(*pusher));
  const std::vector<TavoLivePushError> told = warnings->Errors();
  ASSERT_EQ(1u, told.size());
  EXPECT_EQ(0x3002090a, static_cast<uint32_t>(told[0].errorCode));
  EXPECT_TRUE(
      TavoLivePushIsNonFatalWarning(static_cast<uint32_t>(told[0].errorCode)));
  // The key is masked in the text shown to the application, while the URL really in use, checked
  // above, still carries it.
  EXPECT_EQ(
      "the nubo push failed: no answer from 10.0.0.9:1106 (host "
      "unreachable); falling back to RTMP at rtmp://h/app/s?auth_key=***",
      told[0].errorDescription);
  // The fallback address is used up by the switch, and the push itself goes on.
  EXPECT_EQ(std::nullopt, Peer::FallbackUrl(*pusher));
  EXPECT_TRUE(Peer::Engine(*pusher)->is_pushing());

  // The fallback fails too: the application hears why the first push
  // failed as well, not only the last failure.
  avcore::LivePusherCallbackData refused;
  refused.text0 = "cannot connect to h:1935 (Connection refused)";
  // This code arrives at the network delegate as onConnectFail. The newest failure comes first in
  // its text, followed by the earlier cause.
  Peer::RaiseEvent(*pusher, 0x30020903, refused);
  EXPECT_EQ(
      "push connect error: cannot connect to h:1935 (Connection refused); "
      "before it the nubo push failed: no answer from 10.0.0.9:1106 (host "
      "unreachable)",
      counts->LastError());
  // A push the application starts again is judged on its own.
  pusher->stopPush();
  // Lets the stop finish before the next start, which would be refused while a push is active.
  Peer::Drain(*pusher);
  EXPECT_EQ(0, pusher->startPushWithURL("rtmp://h/app/s"));
  Peer::RaiseEvent(*pusher, 0x30020903, refused);
  EXPECT_EQ("push connect error: cannot connect to h:1935 (Connection refused)",
            counts->LastError());
}

TEST_F(TavoLivePusherTest, PauseResumeReportCostTime) {
  auto pusher = Previewing();
  ASSERT_NE(nullptr, pusher);
  // Simulated time moves only through AdvanceMs, so the logged cost is exactly the 1234 ms between
  // pause and resume, however slow the machine is.
  rtc::ScopedSimulatedClock clock(1'700'000'000'000);
  EXPECT_EQ(-4, pusher->resume());  // nothing paused
  EXPECT_EQ(0, pusher->pause());    // previewing only is enough
  Peer::Drain(*pusher);
  EXPECT_EQ(TavoLivePushStatusPaused, pusher->getLiveStatus());
  clock.AdvanceMs(1234);
  // Created after the pause, so the counts below cover the resume alone.
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  EXPECT_EQ(0, pusher->resume());
  EXPECT_EQ(1, log.Count("value:resume"));
  EXPECT_EQ(1, log.Count("costTime=1234"));
  Peer::Drain(*pusher);
  EXPECT_EQ(TavoLivePushStatusPreviewing, pusher->getLiveStatus());
}

// The URL's expiry is read against the clock at each check: a URL within
// 65 s of expiry is renewed at once, a fresh one is not.
TEST_F(TavoLivePusherTest, ExpiringPushUrlIsRenewedThroughTheDelegate) {
  auto pusher = Previewing();
  ASSERT_NE(nullptr, pusher);
  auto counts = std::make_shared<Counts>();
  pusher->setNetworkDelegate(counts);
  const int64_t now = TavoLiveURLTools::getCurrentTimeStamp();
  // Builds a URL whose auth_key begins with the expiry time in seconds, the part that the expiry
  // check reads.
  const auto url = [](int64_t expiry) {
    return "rtmp://h/app/s?auth_key=" + std::to_string(expiry) + "-0-0-abc";
  };
  counts->fresh_url = url(now + 7200);
  // 3600 seconds are left, far more than 65, so the delegate is not asked. A slow run does not
  // change that.
  EXPECT_EQ(0, pusher->startPushWithURL(url(now + 3600)));
  EXPECT_EQ(0, counts->renewals.load());

  pusher->pusherTypeChangedWithStatus(TavoLivePushStatusPushing);
  // Only 60 seconds are left, so the delegate is asked once, and its URL, valid for 7200 seconds,
  // replaces the one passed in here.
  EXPECT_EQ(0, pusher->reconnectPushAsync(url(now + 60)));
  EXPECT_EQ(1, counts->renewals.load());
  EXPECT_EQ(url(now + 7200), Peer::CurrentUrl(*pusher));
}

// A backlog of events (posted from several threads) is still being
// delivered while the pusher is destroyed from another thread, or from
// inside a delegate: no delegate is called once destory has returned, and
// nothing is touched after it is freed.
TEST_F(TavoLivePusherTest, NoDelegateCallAfterDestoryWhileEventsFlow) {
  const uint32_t kEvents[] = {0xf0030202, 0xf0030907, 0x30020905, 0xf0030901};
  // Rounds 3, 7 and 11 also destroy from inside the error delegate, so there the destroyer thread
  // may meet a destory that is running or done. The other rounds destroy from that thread alone.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto pusher = TavoLivePusher::initWithConfig(nullptr);
    ASSERT_NE(nullptr, pusher);
    auto counts = std::make_shared<Counts>();
    counts->destroy_inside = round % 4 == 3;
    pusher->setInfoDelegate(counts);
    pusher->setNetworkDelegate(counts);
    pusher->setErrorDelegate(counts);
    auto* engine = Peer::Engine(*pusher);
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
      senders.emplace_back([&, t] {
        // The offset t makes the three threads begin with different events, so the kinds are mixed
        // in the queue.
        for (int i = 0; i < 200; ++i)
          engine->events().NotifyEvent(kEvents[(i + t) % 4]);
      });
    }
    // The senders must be finished before a destory may run, because they use the engine without
    // holding it. Their 600 events may still be waiting for delivery.
    for (auto& s : senders)
      s.join();
    counts->senders_done = true;
    // Waits for the first three calls, so that destory hits a delivery in progress. The second
    // condition ends the wait if a delegate has destroyed the pusher before that.
    while (counts->calls < 3 && !counts->after_destory)
      std::this_thread::yield();
    std::thread destroyer([&] {
      pusher->destory();
      counts->after_destory = true;
    });
    destroyer.join();
    // The count taken after destory must still hold 5 ms later, which also catches a call that
    // slipped past the flag.
    const int calls = counts->calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(0, counts->late_calls.load());
    EXPECT_EQ(calls, counts->calls.load());
    EXPECT_EQ(TavoLivePushStatusNone, pusher->getLiveStatus());
  }
}

// Runs `hook` on the thread that writes the first log line holding `text`.
class LogLineHook : public rtc::LogSink {
 public:
  // The sink registers itself in the constructor body, when text and hook are already set, since a
  // log line from another thread may arrive at once.
  LogLineHook(std::string text, std::function<void()> hook)
      : rtc::LogSink(test::kFrontEndLogChannel),
        text_(std::move(text)),
        hook_(std::move(hook)) {
    rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE);
  }
  // Unregisters before the members are destroyed, so no later line can reach a dead hook.
  ~LogLineHook() override { rtc::LogMessage::RemoveLogToStream(this); }

 private:
  void OnLogMessage(const std::string& message) override {
    // The flag is claimed only by a line that matches. It is set before the hook runs, so matching
    // lines logged by the hook itself do not start it again.
    if (message.find(text_) != std::string::npos && !fired_.exchange(true))
      hook_();
  }
  const std::string text_;
  const std::function<void()> hook_;
  std::atomic<bool> fired_{false};
};

// A delegate destroys the pusher on an error event, which has already set
// the Error status; while that destory is under way, another thread's
// destory returns at once. The status it then reads is None, not the
// event's.
TEST_F(TavoLivePusherTest, StatusIsNoneWhileAnotherDestoryIsUnderway) {
  auto pusher = TavoLivePusher::initWithConfig(nullptr);
  ASSERT_NE(nullptr, pusher);
  auto counts = std::make_shared<Counts>();
  // With both flags up, the first error event makes the delegate destroy the pusher.
  counts->destroy_inside = true;
  counts->senders_done = true;
  pusher->setErrorDelegate(counts);
  std::optional<int> status_seen;
  // The first destory is held inside its own log call until the second thread is joined. The
  // second destory must therefore return without waiting for the first, or both would hang.
  LogLineHook hook("TavoLivePusher destory", [&] {
    std::thread([&] {
      pusher->destory();
      status_seen = pusher->getLiveStatus();
    }).join();
  });
  Peer::RaiseEvent(*pusher, 0x30020905, {});
  // Read directly after the event is raised, without a drain: the delegate has already run by
  // then.
  ASSERT_TRUE(counts->after_destory);
  ASSERT_TRUE(status_seen.has_value());
  EXPECT_EQ(TavoLivePushStatusNone, *status_seen);
  EXPECT_EQ(TavoLivePushStatusNone, pusher->getLiveStatus());
}

// What a delegate does from inside its call.
enum class Inside { kStopPush, kDestory, kDestoryAndDrop, kDrop, kSetter };

// Acts on the pusher from inside each delegate call it is given, once; the
// application's only reference is `held`.
class Actor : public TavoLivePusherInfoDelegate,
              public TavoLivePusherNetworkDelegate {
 public:
  explicit Actor(Inside inside) : inside_(inside) {}
  void onPushStarted(TavoLivePusher& p) override { Act(p); }
  void onConnectionLost(TavoLivePusher& p) override { Act(p); }
  void onReconnectStart(TavoLivePusher& p) override { Act(p); }
  void onReconnectSuccess(TavoLivePusher& p) override { Act(p); }
  void onPacketsLost(TavoLivePusher& p) override { Act(p); }

  std::mutex mutex;
  std::shared_ptr<TavoLivePusher> held;  // guarded by mutex
  // Set last, after call_ms, so a test that sees it true can read the time. It also keeps later
  // delegate calls from acting again.
  std::atomic<bool> done{false};
  std::atomic<int64_t> call_ms{-1};

 private:
  // After a drop the pusher may be gone, so nothing below the switch uses p. The actor itself is
  // kept alive by the test's own reference.
  void Act(TavoLivePusher& p) {
    if (done)
      return;
    const auto start = std::chrono::steady_clock::now();
    switch (inside_) {
      case Inside::kStopPush:
        p.stopPush();
        break;
      case Inside::kDestory:
        p.destory();
        break;
      case Inside::kDestoryAndDrop:
        p.destory();
        Drop();
        break;
      case Inside::kDrop:
        Drop();
        break;
      case Inside::kSetter:
        p.setMute(true);
        p.setTargetVideoBitrate(800);
        break;
    }
    call_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    done = true;
  }
  void Drop() {
    // Declared before the lock, so it is destroyed after the lock is released. If this was the
    // last reference, the pusher's destructor runs without the mutex held.
    std::shared_ptr<TavoLivePusher> last;
    std::lock_guard<std::mutex> lock(mutex);
    last = std::move(held);
  }
  const Inside inside_;
};

// Runs `hook` once on the thread that logs the engine's own start line,
// while a start is inside the engine.
class EngineStartHook : public rtc::LogSink {
 public:
  explicit EngineStartHook(std::function<void()> hook)
      : rtc::LogSink(test::kFrontEndLogChannel), hook_(std::move(hook)) {
    rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE);
  }
  ~EngineStartHook() override { rtc::LogMessage::RemoveLogToStream(this); }

 private:
  // Picks the engine's line by its small-s "startPush" and skips lines naming TavoLivePusher or
  // Monitor. The flag is tested last, so a skipped line does not use up the single shot.
  void OnLogMessage(const std::string& message) override {
    // The front end's lines name the pusher or say "StartPush".
    if (message.find("startPush") == std::string::npos ||
        message.find("TavoLivePusher") != std::string::npos ||
        message.find("Monitor") != std::string::npos || fired_.exchange(true))
      return;
    hook_();
  }
  const std::function<void()> hook_;
  std::atomic<bool> fired_{false};
};

// Every delegate call may stop the push, destroy the pusher, drop the
// application's last reference to it (with or without a destory) or call
// back into a setter: the call returns within a second, nothing is used
// after it is freed and the pusher goes. onPushStarted comes while a
// synchronous start is inside the engine; onReconnectSuccess comes from
// the countdown's own thread.
TEST_F(TavoLivePusherTest, DelegateCallsMayEndThePusher) {
  // Shortens the countdown so that the reconnect case does not wait seconds in each of its five
  // rounds. The setting outlasts the pusher and is set to 5000 at the end.
  Peer::SetReconnectCountdownMs(20);
  const uint32_t kEvents[] = {kTavoEventPushStarted, kTavoEventConnectionLost,
                              kTavoEventReconnectStart,
                              kTavoEventReconnectSuccess, kTavoEventDropFrame};
  const Inside kInside[] = {Inside::kStopPush, Inside::kDestory,
                            Inside::kDestoryAndDrop, Inside::kDrop,
                            Inside::kSetter};
  for (const uint32_t event : kEvents) {
    for (const Inside inside : kInside) {
      SCOPED_TRACE(testing::Message()
                   << std::hex << event << std::dec << " action "
                   << static_cast<int>(inside));
      // A new actor for each of the 25 pairs of event and action, since an actor acts only once.
      auto actor = std::make_shared<Actor>(inside);
      std::weak_ptr<TavoLivePusher> weak;
      {
        auto pusher = Previewing();
        ASSERT_NE(nullptr, pusher);
        pusher->setInfoDelegate(actor);
        pusher->setNetworkDelegate(actor);
        weak = pusher;
        std::lock_guard<std::mutex> lock(actor->mutex);
        // From here the actor holds the application's only reference, and the test watches through
        // the weak pointer whether the pusher really goes.
        actor->held = std::move(pusher);
      }
      // Holds the pusher just for the length of the notification, so this helper does not keep it
      // alive afterwards.
      const auto raise = [&] {
        auto p = weak.lock();
        if (p)
          Peer::Engine(*p)->events().NotifyEvent(event);
      };
      if (event == kTavoEventPushStarted) {
        // Queued ahead of the start's own task: the delegate runs while the
        // start waits in the engine. (No wait here: the log's lock is held.)
        EngineStartHook hook(raise);
        // The result is not checked, because the delegate may stop or destroy the pusher while
        // this call is still running.
        if (auto p = weak.lock())
          p->startPushWithURL("rtmp://127.0.0.1:1/live/s");
      } else {
        raise();
      }
      // One deadline of ten seconds covers both waits below, so a hang ends as a failed check.
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!actor->done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(actor->done);
      EXPECT_LT(actor->call_ms.load(), 1000);
      {
        // Lets go of the reference for the actions that did not drop it themselves; after a drop
        // it is already empty. As in Drop, the lock is released before the pusher can be
        // destroyed.
        std::shared_ptr<TavoLivePusher> last;
        std::lock_guard<std::mutex> lock(actor->mutex);
        last = std::move(actor->held);
      }
      // Another thread may still hold the pusher for a moment, so the test polls instead of
      // expecting it gone at once.
      while (!weak.expired() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(weak.expired());
    }
  }
  Peer::SetReconnectCountdownMs(5000);
}

// A call refused in any state leaves the state, the URL and the push as
// they were: a second start, pause, resume and restart out of order.
TEST_F(TavoLivePusherTest, RefusedCallsChangeNothing) {
  auto pusher = Previewing();
  ASSERT_NE(nullptr, pusher);
  // The two URLs differ only in the stream name, so a refused start that stored its URL anyway
  // would show up as "second".
  const std::string first = "rtmp://127.0.0.1:1/live/first";
  const std::string second = "rtmp://127.0.0.1:1/live/second";
  // Previewing: nothing to pause from or resume; no push to restart.
  EXPECT_EQ(-4, pusher->resume());
  EXPECT_EQ(-4, pusher->restartPush());
  EXPECT_EQ(-4, pusher->stopPush());
  EXPECT_EQ(TavoLivePushStatusPreviewing, pusher->getLiveStatus());

  ASSERT_EQ(0, pusher->startPushWithURL(first));
  Peer::Drain(*pusher);
  // Each row names a status, a call that does not fit it and the expected code: -5 for a start
  // while a push exists, -4 for pause, resume or restart out of order.
  const struct {
    int status;
    std::function<int()> call;
    int refused;
  } kCases[] = {
      {TavoLivePushStatusPushRequested,
       [&] { return pusher->startPushWithURL(second); }, -5},
      {TavoLivePushStatusPushing,
       [&] { return pusher->startPushWithURL(second); }, -5},
      {TavoLivePushStatusPushing,
       [&] { return pusher->startPushWithURLAsync(second); }, -5},
      {TavoLivePushStatusPushing, [&] { return pusher->resume(); }, -4},
      {TavoLivePushStatusPaused,
       [&] { return pusher->startPushWithURL(second); }, -5},
      {TavoLivePushStatusPushRequested, [&] { return pusher->pause(); }, -4},
      {TavoLivePushStatusPaused, [&] { return pusher->restartPush(); }, -4},
      {TavoLivePushStatusRestartRequested,
       [&] { return pusher->startPushWithURL(second); }, -5},
      {TavoLivePushStatusResumeRequested,
       [&] { return pusher->startPushWithURL(second); }, -5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    // Sets the status for each row directly, so the rows do not depend on their order. The push
    // from the first start stays underneath throughout.
    pusher->pusherTypeChangedWithStatus(c.status);
    EXPECT_EQ(c.refused, c.call());
    EXPECT_EQ(c.status, pusher->getLiveStatus());
    EXPECT_EQ(first, Peer::CurrentUrl(*pusher));
  }
  // Still pushing: the calls a push takes are taken.
  pusher->pusherTypeChangedWithStatus(TavoLivePushStatusPushing);
  // After all the refusals, pause, resume and stop must still succeed in turn, which shows that
  // the first push was left intact.
  EXPECT_EQ(0, pusher->pause());
  pusher->pusherTypeChangedWithStatus(TavoLivePushStatusPaused);
  EXPECT_EQ(0, pusher->resume());
  pusher->pusherTypeChangedWithStatus(TavoLivePushStatusPushing);
  EXPECT_EQ(0, pusher->stopPush());
  Peer::Drain(*pusher);
}

}  // namespace
