// The engine's operations with one plugin absent from its PluginSet or
// failing every call: each gives its documented result and event, and an
// absent plugin the operation needs is an error, never a silent success.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/cloud_config.h"
#include "core/core_test_util.h"
#include "core/micro_core.h"
#include "gtest/gtest.h"
#include "pusher/native_live_pusher.h"
#include "pusher/testing/fake_plugin.h"
#include "testing/temp_dir.h"

namespace engine {
namespace plugin_table_test {

// The result every call of the failing plugin gives.
constexpr int kFail = -77;
std::atomic<int> g_failing_type{-1};

bool Failing(int type) {
  return g_failing_type.load() == type;
}

class TableFake : public FakePlugin {
 public:
  using FakePlugin::FakePlugin;
  int Fail() const { return Failing(id()) ? kFail : 0; }

  int32_t CaptureInit(const avcore::CaptureVideoConfig*) override {
    return Fail();
  }
  int32_t CaptureStart(int32_t) override { return Fail(); }
  int32_t CapturePause() override { return Fail(); }
  int32_t CaptureResume() override { return Fail(); }
  int SetUp(avcore::RenderSetup* setup) override {
    FakePlugin::SetUp(setup);
    return Fail();
  }
  int SetPaused(int32_t) override { return Fail(); }
  int InitEnc(const avcore::VideoEncoderInitConfig&) override { return Fail(); }
  int InitEncoder(const avcore::AudioEncoderParams&) override { return Fail(); }
  int InitOutput(const avcore::OutputInitParams&) override { return Fail(); }
  int Start(const std::string&) override { return Fail(); }
  int Reconnect(const std::string&) override { return Fail(); }
  int StopWorking() override { return Fail(); }
  int Reset() override { return Fail(); }
  int Uninit() override { return Fail(); }
  int InitDevice(const avcore::AudioDeviceConfig&) override { return Fail(); }
  int StartCapture() override { return Fail(); }
};

class App {
 public:
  static void OnEvent(int id, avcore::LivePusherCallbackData&, void* me) {
    auto* app = static_cast<App*>(me);
    std::lock_guard<std::mutex> lock(app->mutex_);
    app->ids_.push_back(id);
  }
  std::vector<int> Take(NativeLivePusher& pusher) {
    pusher.task_queue()->Flush(true, false);
    pusher.task_queue()->Flush(true, false);
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(ids_);
  }

 private:
  std::mutex mutex_;
  std::vector<int> ids_;
};

enum class Op {
  kInit,
  kStartPreview,
  kStartPush,
  kStopPush,
  kReconnect,
  kPause,
  kResume,
};
enum class Plugin { kAbsent, kFailing };

const char* Name(Op op) {
  switch (op) {
    case Op::kInit:
      return "InitWithConfig";
    case Op::kStartPreview:
      return "StartPreview";
    case Op::kStartPush:
      return "StartPush";
    case Op::kStopPush:
      return "StopPush";
    case Op::kReconnect:
      return "ReconnectPush";
    case Op::kPause:
      return "Pause";
    case Op::kResume:
      return "Resume";
  }
  return "";
}

constexpr char kUrl[] = "rtmp://h/live/s";

class PluginTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = getenv("HOME"))
      old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    avcore::CloudConfigManager::ResetForTesting();
  }
  void TearDown() override {
    g_failing_type = -1;
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }

  struct Outcome {
    int result = 0;
    std::vector<int> events;  // of the operation alone
  };

  // Runs `op` on an engine that got as far as the operation needs (init,
  // preview, push, pause). An absent plugin is missing throughout; a failing
  // one fails the operation's calls only.
  Outcome Run(Op op, int type, Plugin plugin) {
    std::vector<int> types = {0, 1, 2, 3, 4, 5, 6, 12, 13};
    if (plugin == Plugin::kAbsent)
      types.erase(std::remove(types.begin(), types.end(), type), types.end());
    NativeLivePusher pusher(FakePluginSet<TableFake>(types));
    Outcome out;
    if (op != Op::kInit) {
      // An absent plugin may stop the engine short of the operation's
      // state: the operation is then tried in the state it got to.
      const bool must = plugin == Plugin::kFailing;
      const int init = pusher.InitWithConfig({}, &App::OnEvent, &app_);
      EXPECT_TRUE(!must || init == 0);
      if (op != Op::kStartPreview) {
        const int preview = pusher.StartPreview(nullptr, 0, 0, true);
        EXPECT_TRUE(!must || preview == 0);
      }
      if (op != Op::kStartPreview && op != Op::kStartPush) {
        const int push = pusher.StartPush(kUrl, true);
        EXPECT_TRUE(!must || push == 0);
      }
      if (op == Op::kResume)
        pusher.Pause();
      app_.Take(pusher);
    }
    if (plugin == Plugin::kFailing)
      g_failing_type = type;
    switch (op) {
      case Op::kInit:
        out.result = pusher.InitWithConfig({}, &App::OnEvent, &app_);
        break;
      case Op::kStartPreview:
        out.result = pusher.StartPreview(nullptr, 0, 0, true);
        break;
      case Op::kStartPush:
        out.result = pusher.StartPush(kUrl, true);
        break;
      case Op::kStopPush:
        out.result = pusher.StopPush();
        break;
      case Op::kReconnect:
        out.result = pusher.ReconnectPush(kUrl, true);
        break;
      case Op::kPause:
        out.result = pusher.Pause();
        break;
      case Op::kResume:
        out.result = pusher.Resume(true);
        break;
    }
    out.events = app_.Take(pusher);
    g_failing_type = -1;
    if (pusher.initialized())
      EXPECT_EQ(0, pusher.UnInit());
    return out;
  }

  ::test::ScopedTempDir home_;
  std::optional<std::string> old_home_;
  App app_;
};

struct Case {
  Op op;
  int type;  // the plugin absent or failing
  Plugin plugin;
  int result;
  uint64_t event;  // the operation's event, 0 for none
};

TEST_F(PluginTableTest, ResultsAndEvents) {
  constexpr int kLinkFails = avcore::MicroCoreHandler::kErrEmptyArgument;
  const Case kCases[] = {
      // The pipeline's links need the capture and the render.
      {Op::kInit, kCaptureVideoPlugin, Plugin::kAbsent, kLinkFails, 0},
      {Op::kInit, kVideoRenderPlugin, Plugin::kAbsent, kLinkFails, 0},
      {Op::kInit, kAudioDevicePlugin, Plugin::kFailing, kFail, 0},
      // The audio chain is optional (a video-only push); the encoders and
      // the output are made use of by the push only.
      {Op::kInit, kAudioDevicePlugin, Plugin::kAbsent, 0, kEventInitialized},
      {Op::kInit, kVideoEncoderPlugin, Plugin::kAbsent, 0, kEventInitialized},
      {Op::kInit, kRtmpPusherPlugin, Plugin::kAbsent, 0, kEventInitialized},
      {Op::kStartPreview, kCaptureVideoPlugin, Plugin::kFailing, -1, 0},
      {Op::kStartPreview, kVideoRenderPlugin, Plugin::kFailing, -1, 0},
      {Op::kStartPreview, kVideoEncoderPlugin, Plugin::kAbsent, 0,
       kEventPreviewStartedId},
      // A push needs both encoders and its output.
      {Op::kStartPush, kVideoEncoderPlugin, Plugin::kAbsent, kReturnNoPlugin,
       0},
      {Op::kStartPush, kVideoEncoderPlugin, Plugin::kFailing, kFail, 0},
      {Op::kStartPush, kAudioEncoderPlugin, Plugin::kAbsent, kReturnNoPlugin,
       0},
      {Op::kStartPush, kAudioEncoderPlugin, Plugin::kFailing, kFail, 0},
      {Op::kStartPush, kRtmpPusherPlugin, Plugin::kAbsent, kReturnNoPlugin, 0},
      {Op::kStartPush, kRtmpPusherPlugin, Plugin::kFailing, kFail, 0},
      {Op::kStartPush, kCaptureVideoPlugin, Plugin::kFailing, 0,
       kEventVideoEncoderReadyId},
      // A stop goes through whatever the plugins answer.
      {Op::kStopPush, kRtmpPusherPlugin, Plugin::kFailing, 0, 0},
      {Op::kReconnect, kRtmpPusherPlugin, Plugin::kFailing, -1, 0},
      {Op::kReconnect, kVideoEncoderPlugin, Plugin::kFailing, 0, 0},
      // A pause the capture or the render refused is a failure with its
      // event, never a success.
      {Op::kPause, kCaptureVideoPlugin, Plugin::kFailing, kFail,
       kEventCaptureInvalidStateId},
      {Op::kPause, kVideoRenderPlugin, Plugin::kFailing, kFail,
       kEventCaptureInvalidStateId},
      {Op::kPause, kRtmpPusherPlugin, Plugin::kFailing, 0, kEventPushPausedId},
      // Each plugin absent: what the operation needs is an error; an
      // engine that could not start the push (an encoder or the output
      // absent) or even initialise (the capture or the render absent)
      // refuses in its state.
      {Op::kStopPush, kAudioDevicePlugin, Plugin::kAbsent, 0, 0},
      {Op::kStopPush, kVideoEncoderPlugin, Plugin::kAbsent, 0, 0},
      {Op::kStopPush, kRtmpPusherPlugin, Plugin::kAbsent, 0, 0},
      {Op::kStopPush, kVideoRenderPlugin, Plugin::kAbsent, 0, 0},
      {Op::kReconnect, kAudioDevicePlugin, Plugin::kAbsent, 0, 0},
      {Op::kReconnect, kAudioEncoderPlugin, Plugin::kAbsent,
       kReturnInvalidState, 0},
      {Op::kReconnect, kRtmpPusherPlugin, Plugin::kAbsent, kReturnInvalidState,
       0},
      {Op::kReconnect, kCaptureVideoPlugin, Plugin::kAbsent,
       kReturnInvalidState, 0},
      {Op::kPause, kAudioDevicePlugin, Plugin::kAbsent, 0, kEventPushPausedId},
      {Op::kPause, kRtmpPusherPlugin, Plugin::kAbsent, 0, kEventPushPausedId},
      {Op::kPause, kVideoRenderPlugin, Plugin::kAbsent, kReturnInvalidState, 0},
      {Op::kResume, kCaptureVideoPlugin, Plugin::kFailing, kFail, 0},
      {Op::kResume, kVideoRenderPlugin, Plugin::kFailing, 0,
       kEventPushResumedId},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(Name(c.op)) + " with plugin " +
                 std::to_string(c.type) +
                 (c.plugin == Plugin::kAbsent ? " absent" : " failing"));
    avcore::test::LogRecorder log;
    const Outcome o = Run(c.op, c.type, c.plugin);
    EXPECT_EQ(c.result, o.result);
    if (c.event) {
      EXPECT_NE(o.events.end(), std::find(o.events.begin(), o.events.end(),
                                          static_cast<int>(c.event)));
    } else {
      EXPECT_TRUE(o.events.empty());
    }
    // An absent plugin a step needs is said so in the log.
    if (c.result == kReturnNoPlugin && c.plugin == Plugin::kAbsent)
      EXPECT_EQ(1u, log.Count("no plugin to call"));
  }
}

// A settings call with no plugin to carry it out fails and says so.
TEST_F(PluginTableTest, SettingsWithTheirPluginAbsentFail) {
  NativeLivePusher pusher(FakePluginSet<TableFake>({2, 3, 4, 5, 6, 12, 13}));
  ASSERT_EQ(0, pusher.InitWithConfig({}, &App::OnEvent, &app_));
  ASSERT_EQ(0, pusher.StartPreview(nullptr, 0, 0, true));
  avcore::test::LogRecorder log;
  // Neither the audio device nor the audio process: nothing to mute.
  EXPECT_EQ(kReturnNoPlugin, pusher.audio().SetMute(true));
  EXPECT_EQ(1u, log.Count("SetMute: no plugin to call"));
  EXPECT_EQ(0, pusher.UnInit());
}

// Every setting, stop, reconnect and pause on an engine with each plugin
// absent in turn: a call whose plugin is missing fails with -1 and says so
// once; a call the engine's state refuses (it could not initialise or push
// without that plugin) gives -4; any other call succeeds.
TEST_F(PluginTableTest, EveryCallWithEachPluginAbsent) {
  enum class Needs { kNothing, kPreview, kPush };
  struct Call {
    const char* name;  // as the log says it
    Needs state;
    std::vector<int> plugins;  // it drives; the custom video is never made
    std::function<int(NativeLivePusher&)> run;
    int refused = kReturnInvalidState;  // what a refusal in its state gives
  };
  using P = NativeLivePusher;
  const Call kCalls[] = {
      {"SwitchCamera",
       Needs::kPreview,
       {kCaptureVideoPlugin},
       [](P& p) { return p.camera().SwitchCamera(); }},
      {"SetCameraZoom",
       Needs::kPreview,
       {kCaptureVideoPlugin},
       [](P& p) { return p.camera().SetCameraZoom(2.0f); }},
      {"SetFlash",
       Needs::kPreview,
       {kCaptureVideoPlugin},
       [](P& p) { return p.camera().SetFlash(true); }},
      {"SetPushMirror",
       Needs::kPreview,
       {kVideoRenderPlugin},
       [](P& p) { return p.video().SetPushMirror(false); }},
      {"SetPreviewMirror",
       Needs::kPreview,
       {kVideoRenderPlugin},
       [](P& p) { return p.video().SetPreviewMirror(false); }},
      {"SetDisplayMode",
       Needs::kPreview,
       {kVideoRenderPlugin},
       [](P& p) { return p.video().SetDisplayMode(2); }},
      {"SetMaxVideoBitrate",
       Needs::kPush,
       {kVideoEncoderPlugin},
       [](P& p) { return p.video().SetMaxVideoBitrate(2000); }},
      {"SetMinVideoBitrate",
       Needs::kPush,
       {kVideoEncoderPlugin},
       [](P& p) { return p.video().SetMinVideoBitrate(300); }},
      {"ChangeResolution",
       Needs::kPreview,
       {kVideoRenderPlugin},
       [](P& p) { return p.video().ChangeResolution(544, 960); }},
      {"ChangeCustomVideoResolution",
       Needs::kPreview,
       {kCustomVideoPlugin},
       [](P& p) { return p.video().ChangeCustomVideoResolution(544, 960); }},
      // Either audio plugin alone still mutes.
      {"SetMute",
       Needs::kPreview,
       {},
       [](P& p) { return p.audio().SetMute(true); }},
      {"SetHeadSet",
       Needs::kPreview,
       {kAudioProcessPlugin},
       [](P& p) { return p.audio().SetHeadSet(true); }},
      {"SetCaptureAudioVolume",
       Needs::kPreview,
       {kAudioDevicePlugin, kAudioProcessPlugin},
       [](P& p) { return p.audio().SetCaptureAudioVolume(50); }},
      {"SetBackgroundMusicVolume",
       Needs::kPreview,
       {kAudioProcessPlugin},
       [](P& p) { return p.audio().SetBackgroundMusicVolume(50); }},
      {"setEarsBack",
       Needs::kPreview,
       {kAudioDevicePlugin, kAudioProcessPlugin},
       [](P& p) { return p.audio().setEarsBack(true); }},
      {"setDenoise",
       Needs::kPreview,
       {kAudioProcessPlugin},
       [](P& p) { return p.audio().setDenoise(true); }},
      {"SetVoiceChangerPreMode",
       Needs::kPreview,
       {kAudioProcessPlugin},
       [](P& p) { return p.audio().SetVoiceChangerPreMode(1); },
       -1},
      {"SetVoiceReverbPreMode",
       Needs::kPreview,
       {kAudioProcessPlugin},
       [](P& p) { return p.audio().SetVoiceReverbPreMode(1); },
       -1},
      {"ReconnectPush",
       Needs::kPush,
       {kRtmpPusherPlugin},
       [](P& p) { return p.ReconnectPush(kUrl, true); }},
      {"PausePush",
       Needs::kPreview,
       {kCaptureVideoPlugin, kVideoRenderPlugin},
       [](P& p) { return p.Pause(); }},
      // The stop is posted and always accepted.
      {"StopPush", Needs::kNothing, {}, [](P& p) { return p.StopPush(); }},
  };
  const std::vector<int> kAll = {0, 1, 2, 3, 4, 5, 6, 12, 13};
  for (int absent : kAll) {
    std::vector<int> types = kAll;
    types.erase(std::find(types.begin(), types.end(), absent));
    NativeLivePusher pusher(FakePluginSet<TableFake>(types));
    const bool previewing =
        pusher.InitWithConfig({}, &App::OnEvent, &app_) == 0 &&
        pusher.StartPreview(nullptr, 0, 0, true) == 0;
    const bool pushing = previewing && pusher.StartPush(kUrl, true) == 0;
    for (const Call& c : kCalls) {
      SCOPED_TRACE(std::string(c.name) + " with plugin " +
                   std::to_string(absent) + " absent");
      const bool missing = std::find(c.plugins.begin(), c.plugins.end(),
                                     absent) != c.plugins.end() ||
                           std::find(c.plugins.begin(), c.plugins.end(),
                                     kCustomVideoPlugin) != c.plugins.end();
      int expected = 0;
      if ((c.state == Needs::kPreview && !previewing) ||
          (c.state == Needs::kPush && !pushing)) {
        expected = c.refused;
      } else if (missing) {
        expected = kReturnNoPlugin;
      }
      avcore::test::LogRecorder log;
      EXPECT_EQ(expected, c.run(pusher));
      EXPECT_EQ(missing && expected == kReturnNoPlugin ? 1u : 0u,
                log.Count(std::string(c.name) + ": no plugin to call"));
    }
    app_.Take(pusher);
    if (pusher.initialized())
      EXPECT_EQ(0, pusher.UnInit());
  }
}

// The start of a push, step by step: a URL no output serves is refused
// before anything is built, and any step that fails is what StartPush
// returns, with what the steps before it built taken down again.
enum class Step { kNone, kOutputInit, kOutputStart, kAudioInit, kVideoInit };
std::atomic<Step> g_failing_step{Step::kNone};

class StepFake : public FakePlugin {
 public:
  using FakePlugin::FakePlugin;

  static std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(journal_);
  }

  int InitOutput(const avcore::OutputInitParams&) override {
    return Call("out init", Step::kOutputInit);
  }
  // The RTMP output answers a failed connect with its event's code.
  int Start(const std::string&) override {
    return Call("out start", Step::kOutputStart, kEventPushConnectErrorId);
  }
  int StopWorking() override { return Call("out stop"); }
  int Reset() override { return Call("out reset"); }
  int Uninit() override { return Call("out uninit"); }
  int InitEncoder(const avcore::AudioEncoderParams&) override {
    return Call("ae init", Step::kAudioInit);
  }
  int UnInitEnc() override { return Call("ae uninit"); }
  int InitEnc(const avcore::VideoEncoderInitConfig&) override {
    return Call("ve init", Step::kVideoInit);
  }
  int UnInitEnc(int) override { return Call("ve uninit"); }

 private:
  int Call(const char* what, Step step = Step::kNone, int failure = kFail) {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.push_back(what);
    return step != Step::kNone && g_failing_step.load() == step ? failure : 0;
  }

  static inline std::mutex mutex_;
  static inline std::vector<std::string> journal_;
};

struct StartCase {
  const char* url;
  Step failing;
  int result;
  uint64_t event;                  // 0 for none
  std::vector<std::string> calls;  // the steps run and taken down, in order
};

TEST_F(PluginTableTest, StartPushStepsAndSchemes) {
  const std::vector<std::string> kAll = {"out init", "out start", "ae init",
                                         "ve init"};
  const StartCase kCases[] = {
      {"rtmp://h/live/s", Step::kNone, 0, kEventVideoEncoderReadyId, kAll},
      // Schemes the RTMP output refuses: nothing is built.
      {"rtmps://h/live/s",
       Step::kNone,
       kReturnBadArgument,
       kEventPushConnectErrorId,
       {}},
      {"rtmpts://h/live/s",
       Step::kNone,
       kReturnBadArgument,
       kEventPushConnectErrorId,
       {}},
      {"rtmpe://h/live/s",
       Step::kNone,
       kReturnBadArgument,
       kEventPushConnectErrorId,
       {}},
      {"http://h/live/s",
       Step::kNone,
       kReturnBadArgument,
       kEventPushConnectErrorId,
       {}},
      // Each step failing: what the steps before it built is undone, in the
      // order it was built.
      {"rtmp://h/live/s",
       Step::kOutputInit,
       kFail,
       0,
       {"out init", "out uninit"}},
      {"rtmp://h/live/s",
       Step::kOutputStart,
       -1,
       0,
       {"out init", "out start", "out uninit", "out stop", "out reset"}},
      {"rtmp://h/live/s",
       Step::kAudioInit,
       kFail,
       0,
       {"out init", "out start", "ae init", "out uninit", "out stop",
        "out reset"}},
      {"rtmp://h/live/s",
       Step::kVideoInit,
       kFail,
       0,
       {"out init", "out start", "ae init", "ve init", "out uninit", "out stop",
        "out reset", "ae uninit"}},
  };
  for (const StartCase& c : kCases) {
    SCOPED_TRACE(std::string(c.url) + " failing step " +
                 std::to_string(static_cast<int>(c.failing)));
    NativeLivePusher pusher(
        FakePluginSet<StepFake>({0, 1, 2, 3, 4, 5, 6, 12, 13}));
    ASSERT_EQ(0, pusher.InitWithConfig({}, &App::OnEvent, &app_));
    ASSERT_EQ(0, pusher.StartPreview(nullptr, 0, 0, true));
    app_.Take(pusher);
    StepFake::Take();
    avcore::test::LogRecorder log;
    g_failing_step = c.failing;
    EXPECT_EQ(c.result, pusher.StartPush(c.url, true));
    g_failing_step = Step::kNone;
    const std::vector<int> events = app_.Take(pusher);
    if (c.event) {
      EXPECT_EQ(std::vector<int>{static_cast<int>(c.event)}, events);
    } else {
      EXPECT_TRUE(events.empty());
    }
    EXPECT_EQ(c.calls, StepFake::Take());
    EXPECT_EQ(c.result == 0, pusher.is_pushing());
    if (c.event == kEventPushConnectErrorId) {
      const std::string scheme(c.url, std::string_view(c.url).find(':'));
      EXPECT_EQ(1u, log.Count("refuses scheme \"" + scheme + "\""));
    }
    EXPECT_EQ(0, pusher.UnInit());
  }
}

}  // namespace plugin_table_test
}  // namespace engine
