// Push control and the once-a-second pass of the engine, against fake
// plugins whose calls are journalled in order.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud_config.h"
#include "core/core_test_util.h"
#include "core/task_queue_monitor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "netsdk/common/media_event.h"
#include "netsdk/testing/engine_doubles.h"
#include "output/nubo/nubo_pusher_plugin.h"
#include "pusher/extern_video_packet_info.h"
#include "pusher/live_push_status_info.h"
#include "pusher/native_live_pusher.h"
#include "pusher/real_plugin_set.h"
#include "pusher/testing/fake_plugin.h"
#include "testing/simulated_clock.h"
#include "testing/temp_dir.h"

namespace engine {

class PushControlTestPeer {
 public:
  static std::shared_ptr<avcore::OutputControl> Nubo(NativeLivePusher& p) {
    return p.slots_.control(&PluginControls::nubo_output);
  }
  static std::string PushUrl(NativeLivePusher& p) {
    std::string url;
    p.task_queue()->InvokeInternal(RTC_FROM_HERE,
                                   [&] { url = p.session_.push_url(); });
    return url;
  }
  // The test drives the pass itself.
  static void StopLooper(NativeLivePusher& p) {
    p.task_queue()->InvokeInternal(RTC_FROM_HERE, [&] { p.looper_.Stop(); });
  }
  static void LivePush(NativeLivePusher& p) {
    p.task_queue()->InvokeInternal(RTC_FROM_HERE,
                                   [&] { p.looper_.LivePush(); });
  }
  static void StepResolution(NativeLivePusher& p, int direction) {
    p.task_queue()->InvokeInternal(
        RTC_FROM_HERE, [&] { p.looper_.StepResolution(direction); });
  }
  // As if the last low-performance event went out `ms` earlier.
  static void AgeLowPerformanceEvent(NativeLivePusher& p, int64_t ms) {
    p.task_queue()->InvokeInternal(
        RTC_FROM_HERE, [&] { p.looper_.last_low_performance_ms_ -= ms; });
  }
  static void SetEncodingSize(NativeLivePusher& p, int w, int h) {
    std::lock_guard<std::mutex> lock(p.config_mutex_);
    p.config_.videoEncodingWidth = w;
    p.config_.videoEncodingHeight = h;
  }
};

namespace push_control_test {

using ::testing::ElementsAre;

struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(e);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(entries);
  }
};
Journal g_push_journal;

// Results the fakes give, per call.
struct Results {
  std::atomic<int> output_init{0};
  std::atomic<int> output_start{0};
  std::atomic<int> audio_encoder{0};
  std::atomic<int> video_encoder{0};
  std::atomic<int> capture_resume{0};
  std::atomic<bool> sending{true};
  std::atomic<bool> capture_paused{false};
  std::atomic<int32_t> capture_fps{25};
  std::atomic<int32_t> render_ms{5};
  // Encoder and output figures the bitrate monitor reads.
  std::atomic<int32_t> encoder_target_kbps{500};
  std::atomic<int32_t> cached_frames{1};
  std::atomic<int64_t> nubo_bps{-1};  // the Nubo output's estimate
} g_results;

void Log(const std::string& e) {
  g_push_journal.Add(e);
}

class PushFake : public FakePlugin {
 public:
  using FakePlugin::FakePlugin;
  int LinkAsDestination(std::shared_ptr<avcore::PluginLinkInfo> l) override {
    g_push_journal.Add("link " + std::to_string(l->source()->id()) + ">" +
                       std::to_string(id()));
    return 0;
  }
  int UnlinkAsDestination(std::shared_ptr<avcore::PluginLinkInfo> l) override {
    g_push_journal.Add("unlink " + std::to_string(l->source()->id()) + ">" +
                       std::to_string(id()));
    return 0;
  }

  int32_t GetFrameRate() override { return g_results.capture_fps.load(); }
  void SetFrameRate(int32_t fps) override {
    Log("capture fps " + std::to_string(fps));
    g_results.capture_fps = fps;
  }
  avcore::VideoEncodeFigures Figures() override {
    avcore::VideoEncodeFigures f;
    f.real_bps = 480000;
    f.target_kbps = g_results.encoder_target_kbps;
    return f;
  }
  int UpdateConfigReq(int32_t kbps, int32_t max) override {
    Log("ve bitrate " + std::to_string(kbps) + " " + std::to_string(max));
    return 0;
  }
  avcore::RtmpSendFigures SendFigures(int64_t) override {
    avcore::RtmpSendFigures f;
    f.cached_frames = g_results.cached_frames;
    f.bandwidth_bps = 600000;
    f.socket_buffer_bytes = 1 << 20;
    return f;
  }
  int SetOutputResolution(int32_t w, int32_t h) override {
    Log("render size " + std::to_string(w) + "x" + std::to_string(h));
    return 0;
  }

  int InitOutput(const avcore::OutputInitParams& r) override {
    Log("out init " + std::to_string(id()) + " tuning " +
        std::to_string(r.tuning[1]) + "," + std::to_string(r.tuning[2]));
    return g_results.output_init.load();
  }
  int Start(const std::string& url) override {
    Log("out start " + url);
    return g_results.output_start.load();
  }
  int StopWorking() override {
    Log("out stop working");
    return 0;
  }
  int Reset() override {
    Log("out stop");
    return 0;
  }
  int Uninit() override {
    Log("out uninit");
    return 0;
  }
  int Reconnect(const std::string& url) override {
    Log("out reconnect " + url);
    return 0;
  }
  bool Sending() override { return g_results.sending.load(); }
  int64_t BandwidthEstimate() override { return g_results.nubo_bps.load(); }
  int InitEnc(const avcore::VideoEncoderInitConfig& v) override {
    Log("ve init " + std::to_string(v.width) + "x" + std::to_string(v.height) +
        " " + std::to_string(v.bitrate_kbps) + " fps " + std::to_string(v.fps) +
        " gop " + std::to_string(v.gop_frames));
    return g_results.video_encoder.load();
  }
  int UnInitEnc(int) override {
    Log("ve uninit");
    return 0;
  }
  int InitEncoder(const avcore::AudioEncoderParams& a) override {
    Log("ae init " + std::to_string(a.sample_rate) + " aot " +
        std::to_string(a.object_type) + " bs " +
        std::to_string(a.bitstream_type));
    return g_results.audio_encoder.load();
  }
  int UnInitEnc() override {
    Log("ae uninit");
    return 0;
  }
  void ChangeOutAudioFormat(int rate, int) override {
    Log("ap format " + std::to_string(rate));
  }
  int32_t CapturePause() override {
    Log("cap pause");
    g_results.capture_paused = true;
    return 0;
  }
  int32_t CaptureResume() override {
    Log("cap resume");
    const int r = g_results.capture_resume.load();
    if (r == 0)
      g_results.capture_paused = false;
    return r;
  }
  bool IsPaused() override { return g_results.capture_paused.load(); }
  int SetPaused(int32_t paused) override {
    Log("render paused " + std::to_string(paused));
    return 0;
  }
  int DisplayPushImage(bool pause, bool network) override {
    Log("render image " + std::to_string(pause) + std::to_string(network));
    return 0;
  }
  int64_t GetRenderCostMs() const override {
    return g_results.render_ms.load();
  }
};

// Everything but the low-latency output, as in a build without it.
PluginSet PushFakes() {
  return FakePluginSet<PushFake>({0, 1, 2, 3, 4, 5, 6, 12, 13});
}

// Journal entries that start with any of the prefixes.
std::vector<std::string> Only(const std::vector<std::string>& entries,
                              std::initializer_list<const char*> prefixes) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    for (const char* p : prefixes) {
      if (e.rfind(p, 0) == 0) {
        out.push_back(e);
        break;
      }
    }
  }
  return out;
}

class PushApp {
 public:
  struct Event {
    int id;
    avcore::LivePusherCallbackData data;
  };
  static void OnEvent(int id, avcore::LivePusherCallbackData& d, void* me) {
    auto* app = static_cast<PushApp*>(me);
    std::lock_guard<std::mutex> lock(app->mutex_);
    app->events_.push_back({id, d});
  }
  std::vector<Event> Drain(NativeLivePusher& pusher) {
    pusher.task_queue()->Flush(true, false);
    pusher.task_queue()->Flush(true, false);
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(events_);
  }
  std::vector<int> Ids(NativeLivePusher& pusher) {
    std::vector<int> ids;
    for (const auto& e : Drain(pusher))
      ids.push_back(e.id);
    return ids;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

bool Has(const std::vector<int>& ids, uint64_t id) {
  return std::find(ids.begin(), ids.end(), static_cast<int>(id)) != ids.end();
}

class PushControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = getenv("HOME"))
      old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    avcore::CloudConfigManager::ResetForTesting();
    g_results.output_init = 0;
    g_results.output_start = 0;
    g_results.audio_encoder = 0;
    g_results.video_encoder = 0;
    g_results.capture_resume = 0;
    g_results.sending = true;
    g_results.capture_paused = false;
    g_results.capture_fps = 25;
    g_results.render_ms = 5;
    g_results.encoder_target_kbps = 500;
    g_results.cached_frames = 1;
    g_results.nubo_bps = -1;
  }
  void TearDown() override {
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }
  // An engine that previews; the journal starts empty.
  void Preview(NativeLivePusher& pusher,
               avcore::LivePusherConfig config = avcore::LivePusherConfig()) {
    g_push_journal.Take();  // what engines before this one left
    ASSERT_EQ(0, pusher.InitWithConfig(config, &PushApp::OnEvent, &app_));
    ASSERT_EQ(0, pusher.StartPreview(nullptr, 0, 0, true));
    app_.Drain(pusher);
    // The capture, detect and render links of the init.
    Settle(3);
  }
  // Links are made on the plugins' queues: wait for them to be journalled.
  std::vector<std::string> Settle(size_t count = 0,
                                  const char* prefix = "link ") {
    std::vector<std::string> all;
    avcore::test::WaitUntil([&] {
      for (auto& e : g_push_journal.Take())
        all.push_back(e);
      return Only(all, {prefix}).size() >= count;
    });
    return all;
  }

  ::test::ScopedTempDir home_;
  std::optional<std::string> old_home_;
  PushApp app_;
};

TEST_F(PushControlTest, StartPushChecksStateAndUrl) {
  g_push_journal.Take();  // what engines before this one left
  NativeLivePusher pusher(PushFakes());
  avcore::LivePusherConfig config;
  ASSERT_EQ(0, pusher.InitWithConfig(config, &PushApp::OnEvent, &app_));
  EXPECT_EQ(-4, pusher.StartPush("rtmp://127.0.0.1/live/s", true));
  EXPECT_EQ(-2, pusher.StartPush(nullptr, true));
  ASSERT_EQ(0, pusher.StartPreview(nullptr, 0, 0, true));
  // Only URLs an output takes; a refused one is not kept for later.
  for (const char* url : {"ftp://x", "rtmpx://h/a/s", "rtmp:/h/a/s", "nubo:x",
                          "", "http://rtmp://h"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(-2, pusher.StartPush(url, true));
    EXPECT_EQ("", PushControlTestPeer::PushUrl(pusher));
  }
  EXPECT_FALSE(pusher.is_pushing());
  EXPECT_TRUE(Only(Settle(), {"out", "ae", "ve"}).empty());
  EXPECT_EQ(0, pusher.StartPush("rtmp://h/live/s", true));
  EXPECT_TRUE(pusher.is_pushing());
  EXPECT_EQ(-5, pusher.StartPush("rtmp://h/live/other", true));
  EXPECT_EQ("rtmp://h/live/s", PushControlTestPeer::PushUrl(pusher));
  EXPECT_EQ(0, pusher.UnInit());
}

TEST_F(PushControlTest, StartPushBuildsThePipelineInOrder) {
  NativeLivePusher pusher(PushFakes());
  avcore::LivePusherConfig config;
  config.fps = 15;
  config.videoGOPSize = 2;
  config.width = 540;  // no quality class: the configured rates stay
  config.height = 960;
  Preview(pusher, config);
  ASSERT_EQ(0, pusher.StartPush("rtmp://h/live/s", true));
  const auto all = Settle(4);
  // fps × GOP below 100 queues at least 100 video frames.
  EXPECT_THAT(
      Only(all, {"out", "ae", "ve"}),
      ElementsAre("out init 12 tuning 100,15", "out start rtmp://h/live/s",
                  "ae init 32000 aot 2 bs 0",
                  "ve init 540x960 800 fps 15 gop 30"));
  EXPECT_THAT(Only(all, {"link"}),
              ::testing::UnorderedElementsAre("link 1>3", "link 3>12",
                                              "link 5>12", "link 6>5"));
  const auto ids = app_.Ids(pusher);
  EXPECT_TRUE(Has(ids, kEventVideoEncoderReadyId));
  EXPECT_TRUE(pusher.looper().bitrate_monitor()->attached());
  // A maximum lowered below the start rate while pushing bounds the next
  // start (an encoder refuses a start rate above its maximum).
  pusher.video().SetMaxVideoBitrate(500);
  EXPECT_THAT(Only(Settle(1, "ve bitrate"), {"ve bitrate"}),
              ElementsAre("ve bitrate 400 500"));

  // Stop takes it down again and a new push may start.
  ASSERT_EQ(0, pusher.StopPush());
  app_.Drain(pusher);
  EXPECT_FALSE(pusher.is_pushing());
  EXPECT_FALSE(pusher.looper().bitrate_monitor()->attached());
  const auto stopped = Settle(4, "unlink");
  EXPECT_THAT(Only(stopped, {"unlink"}),
              ::testing::UnorderedElementsAre("unlink 1>3", "unlink 6>5",
                                              "unlink 3>12", "unlink 5>12"));
  EXPECT_THAT(Only(stopped, {"out", "ae", "ve"}),
              ElementsAre("ae uninit", "ve uninit", "out stop working",
                          "out stop working", "out stop", "out uninit"));
  EXPECT_EQ(0, pusher.StartPush("", true));  // the previous URL again
  EXPECT_THAT(Only(Settle(4), {"ve init"}),
              ElementsAre("ve init 540x960 500 fps 15 gop 30"));
  EXPECT_EQ(0, pusher.UnInit());
}

// One medium alone: only its encoder starts and only its path is linked.
TEST_F(PushControlTest, OneMediumPushesAlone) {
  for (bool video_only : {true, false}) {
    SCOPED_TRACE(video_only ? "video only" : "audio only");
    NativeLivePusher pusher(PushFakes());
    avcore::LivePusherConfig config;
    config.videoOnly = video_only;
    config.audioOnly = !video_only;
    Preview(pusher, config);
    ASSERT_EQ(0, pusher.StartPush("rtmp://h/live/s", true));
    const auto all = Settle(2);
    const auto encoders = Only(all, {"ae init", "ve init"});
    ASSERT_EQ(1u, encoders.size());
    EXPECT_EQ(video_only ? "ve" : "ae", encoders[0].substr(0, 2));
    if (video_only) {
      EXPECT_THAT(Only(all, {"link"}),
                  ::testing::UnorderedElementsAre("link 5>12", "link 6>5"));
    } else {
      EXPECT_THAT(Only(all, {"link"}),
                  ::testing::UnorderedElementsAre("link 1>3", "link 3>12"));
    }
    // The monitor watches video only.
    EXPECT_EQ(video_only, pusher.looper().bitrate_monitor()->attached());
    EXPECT_TRUE(pusher.is_pushing());
    EXPECT_EQ(0, pusher.UnInit());
  }
}

// Each failing step runs the undo list in insertion order, and the push
// does not count as running.
TEST_F(PushControlTest, AFailedStartIsUndoneInInsertionOrder) {
  struct Case {
    const char* name;
    std::atomic<int>* result;
    int code;
    bool audio_only, video_only;
    int expected;
    std::vector<std::string> undo;
  };
  const std::vector<Case> cases = {
      {"output init",
       &g_results.output_init,
       -9,
       false,
       false,
       -9,
       {"out uninit"}},
      {"audio encoder",
       &g_results.audio_encoder,
       -7,
       false,
       false,
       -7,
       {"out uninit", "out stop working", "out stop"}},
      {"video encoder",
       &g_results.video_encoder,
       -6,
       false,
       false,
       -6,
       {"out uninit", "out stop working", "out stop", "ae uninit"}},
      // Neither medium: the output start's result is the push's result.
      {"output start",
       &g_results.output_start,
       -3,
       true,
       true,
       -1,
       {"out uninit", "out stop working", "out stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeLivePusher pusher(PushFakes());
    avcore::LivePusherConfig config;
    config.audioOnly = c.audio_only;
    config.videoOnly = c.video_only;
    Preview(pusher, config);
    c.result->store(c.code);
    EXPECT_EQ(c.expected, pusher.StartPush("rtmp://h/live/s", true));
    c.result->store(0);
    const auto all = Settle();
    std::vector<std::string> undo;
    for (const auto& e : Only(all, {"out", "ae", "ve"})) {
      if (e.find(" init ") == std::string::npos && e.rfind("out start", 0) != 0)
        undo.push_back(e);
    }
    EXPECT_EQ(c.undo, undo);
    EXPECT_TRUE(Only(all, {"link"}).empty());
    EXPECT_FALSE(pusher.is_pushing());
    EXPECT_FALSE(pusher.looper().bitrate_monitor()->attached());
    EXPECT_EQ(0, pusher.StartPush("", true));
    EXPECT_EQ(0, pusher.UnInit());
  }
}

TEST_F(PushControlTest, NuboPushFailsCleanlyWithoutItsOutput) {
  NativeLivePusher pusher(PushFakes());
  Preview(pusher);  // audioSample 32000
  EXPECT_EQ(-1, pusher.StartPush("nubo://h/live/s", true));
  const auto all = Settle();
  // The rate goes up before anything starts; nothing else is touched.
  EXPECT_EQ(44100, pusher.config().audioSample);
  EXPECT_THAT(Only(all, {"ap", "out", "ae", "ve", "link"}),
              ElementsAre("ap format 44100"));
  EXPECT_FALSE(pusher.is_pushing());
  EXPECT_TRUE(Has(app_.Ids(pusher), kEventPushSetupUrlId));
  // An RTMP push still works afterwards.
  EXPECT_EQ(0, pusher.StartPush("rtmp://h/live/s", true));
  EXPECT_EQ(0, pusher.UnInit());
}

// The shipped Nubo output behind the engine, over the network SDK with its
// signaling and QoS doubled: the push publishes, and the engine's reads go
// to the plugin.
TEST_F(PushControlTest, NuboPushRunsThroughTheNuboPlugin) {
  zephnet_test::ScopedEngineDoubles doubles;
  doubles.answer_publish = true;
  PluginSet set = PushFakes();
  set.nubo_output = MakeRealPluginSet().nubo_output;
  NativeLivePusher pusher(std::move(set));
  Preview(pusher);
  ASSERT_EQ(
      0, pusher.StartPush(
             "nubo://sfu.test/live/s1@sfu_ip=127.0.0.1&sfu_port=45973", true));
  auto nubo = std::dynamic_pointer_cast<avcore::NuboPusherPlugin>(
      PushControlTestPeer::Nubo(pusher));
  ASSERT_NE(nullptr, nubo);
  // The SDK answers the publish on its own thread. Generous bounds: its
  // threads may start late on a loaded machine.
  EXPECT_TRUE(avcore::test::WaitUntil([&] { return nubo->Sending(); }, 20000));
  EXPECT_TRUE(pusher.is_pushing());
  // The engine's reads go to the plugin.
  nubo->OnPublishSuccess("trace-e");
  nubo->OnUpdateBitrate(640000);
  zephnet::NetStats stats;
  stats.rtt_ms = 42;
  stats.sender_delay_ms = 7;
  stats.video_send_streams.resize(1);
  stats.video_send_streams[0].tbs = 1000;
  stats.video_send_streams[0].rbs = 30;
  nubo->OnGetNetworkStats(stats, 5);
  nubo->FlushForTesting();
  EXPECT_EQ("trace-e", pusher.GetTraceId());
  EXPECT_EQ(640000, nubo->BandwidthEstimate());
  avcore::LivePushStatusInfo info;
  ASSERT_EQ(0, pusher.GetLiveInfo(&info));
  EXPECT_EQ(42, info.rtt);
  EXPECT_EQ(3, info.videoLostRate);
  EXPECT_EQ((std::vector<int64_t>{5, 0, 7, 12}),
            (std::vector<int64_t>{info.captureDelay, info.encodeDelay,
                                  info.sendDelay, info.totalDelay}));
  EXPECT_EQ(0, pusher.StopPush());  // runs on the engine's queue
  EXPECT_TRUE(avcore::test::WaitUntil([&] { return !nubo->Sending(); }, 20000));
  EXPECT_EQ(0, pusher.UnInit());
}

TEST_F(PushControlTest, PauseResumeReconnectAndStop) {
  NativeLivePusher pusher(PushFakes());
  Preview(pusher);
  ASSERT_EQ(0, pusher.StartPush("rtmp://h/live/s", true));
  Settle(4);
  app_.Drain(pusher);

  ASSERT_EQ(0, pusher.Pause());
  EXPECT_THAT(app_.Ids(pusher),
              ElementsAre(static_cast<int>(kEventPushPausedId)));
  EXPECT_TRUE(pusher.is_paused());
  EXPECT_FALSE(pusher.looper().bitrate_monitor()->attached());
  EXPECT_THAT(Only(Settle(), {"cap", "render"}),
              ElementsAre("cap pause", "render paused 1", "render image 10"));

  ASSERT_EQ(0, pusher.Resume(true));
  EXPECT_THAT(app_.Ids(pusher),
              ElementsAre(static_cast<int>(kEventPushResumedId)));
  EXPECT_FALSE(pusher.is_paused());
  EXPECT_TRUE(pusher.looper().bitrate_monitor()->attached());
  EXPECT_THAT(Only(Settle(), {"cap", "render"}),
              ElementsAre("render image 00", "render paused 0", "cap resume"));

  // A reconnect keeps the scheme of the running push.
  EXPECT_EQ(-2, pusher.ReconnectPush("nubo://h/live/s", true));
  EXPECT_EQ(-2, pusher.ReconnectPush("ftp://h", true));
  EXPECT_EQ("rtmp://h/live/s", PushControlTestPeer::PushUrl(pusher));
  EXPECT_EQ(0, pusher.ReconnectPush("rtmp://h/live/t", true));
  EXPECT_EQ("rtmp://h/live/t", PushControlTestPeer::PushUrl(pusher));
  EXPECT_THAT(Only(Settle(), {"out reconnect"}),
              ElementsAre("out reconnect rtmp://h/live/t"));

  // Stopping while paused brings the camera back; a camera that fails to
  // come back still leaves the push stopped.
  ASSERT_EQ(0, pusher.Pause());
  g_results.capture_resume = -3;
  ASSERT_EQ(0, pusher.StopPush());
  app_.Drain(pusher);
  EXPECT_FALSE(pusher.is_pushing());
  EXPECT_FALSE(pusher.is_paused());
  EXPECT_THAT(Only(Settle(), {"cap resume"}), ElementsAre("cap resume"));
  EXPECT_EQ(-4, pusher.ReconnectPush("rtmp://h/live/t", true));
  g_results.capture_resume = 0;
  EXPECT_EQ(0, pusher.StartPush("", true));
  EXPECT_EQ(0, pusher.UnInit());
}

TEST_F(PushControlTest, RestartOfAPreviewNeverTouchesTheOutput) {
  NativeLivePusher pusher(PushFakes());
  Preview(pusher);
  EXPECT_EQ(0, pusher.Restart(true, 0));
  const auto ids = app_.Ids(pusher);
  EXPECT_TRUE(Has(ids, kEventPreviewStoppedId));
  EXPECT_TRUE(Has(ids, kEventPreviewStartedId));
  EXPECT_TRUE(Only(Settle(), {"out", "ae", "ve"}).empty());
  EXPECT_FALSE(pusher.is_pushing());

  // While pushing it takes the push down and up again with the same URL.
  ASSERT_EQ(0, pusher.StartPush("rtmp://h/live/s", true));
  Settle(4);
  EXPECT_EQ(0, pusher.Restart(true, 0));
  EXPECT_TRUE(pusher.is_pushing());
  EXPECT_TRUE(pusher.events().is_restarting());
  EXPECT_THAT(Only(Settle(), {"out start"}),
              ElementsAre("out start rtmp://h/live/s"));
  EXPECT_EQ(0, pusher.UnInit());
  EXPECT_EQ(-4, pusher.Restart(true, 0));
}

TEST_F(PushControlTest, QualityModeTable) {
  struct Case {
    int mode, w, h;
    int fps, max, min, init;
  };
  const Case cases[] = {
      {0, 720, 1280, 20, 2000, 600, 1500},
      {0, 1280, 720, 20, 2000, 600, 1500},
      {1, 368, 640, 25, 600, 200, 400},
      // No row: only the mode is stored.
      {0, 1000, 1000, 25, 1500, 300, 800},
      {2, 720, 1280, 25, 1500, 300, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.w));
    NativeLivePusher pusher(PushFakes());
    avcore::LivePusherConfig config;
    config.qualityMode = 7;  // no row at init
    config.width = c.w;
    config.height = c.h;
    ASSERT_EQ(0, pusher.InitWithConfig(config, &PushApp::OnEvent, &app_));
    pusher.SetQualityMode(c.mode);
    const auto got = pusher.config();
    EXPECT_EQ(c.mode, got.qualityMode);
    EXPECT_EQ(c.fps, got.fps);
    EXPECT_EQ(c.max, got.maxBitrate);
    EXPECT_EQ(c.min, got.minBitrate);
    EXPECT_EQ(c.init, got.initialBitrate);
    EXPECT_EQ(0, pusher.UnInit());
  }
}

TEST_F(PushControlTest, ResolutionStepsFollowTheClassTable) {
  struct Case {
    int w, h, initial_w, initial_h, direction, new_w, new_h;
  };
  const Case cases[] = {
      {544, 960, 544, 960, 1, 368, 640},
      {368, 640, 544, 960, 2, 544, 960},
      {368, 640, 368, 640, 2, 480, 640},
      {960, 544, 960, 544, 1, 640, 368},  // landscape stays landscape
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " dir " +
                 std::to_string(c.direction));
    NativeLivePusher pusher(PushFakes());
    avcore::LivePusherConfig config;
    config.width = c.initial_w;
    config.height = c.initial_h;
    Preview(pusher, config);
    PushControlTestPeer::SetEncodingSize(pusher, c.w, c.h);
    pusher.looper().bitrate_monitor()->SetConfig(pusher.config());
    PushControlTestPeer::StepResolution(pusher, c.direction);
    EXPECT_EQ(c.new_w, pusher.config().videoEncodingWidth);
    EXPECT_EQ(c.new_h, pusher.config().videoEncodingHeight);
    EXPECT_THAT(Only(Settle(), {"render size"}),
                ElementsAre("render size " + std::to_string(c.new_w) + "x" +
                            std::to_string(c.new_h)));
    auto events = app_.Drain(pusher);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(static_cast<int>(kEventResolutionChangedId), events[0].id);
    EXPECT_THAT(
        std::vector<int>(events[0].data.values, events[0].data.values + 4),
        ElementsAre(c.w, c.h, c.new_w, c.new_h));
    EXPECT_EQ(0, pusher.UnInit());
  }
  // An unlisted size has no step.
  NativeLivePusher pusher(PushFakes());
  avcore::LivePusherConfig config;
  config.width = 500;
  config.height = 500;
  Preview(pusher, config);
  PushControlTestPeer::StepResolution(pusher, 1);
  EXPECT_EQ(500, pusher.config().videoEncodingWidth);
  EXPECT_TRUE(app_.Ids(pusher).empty());
  EXPECT_EQ(0, pusher.UnInit());
}

// The frame-rate cut and restore, the low-performance event and the
// media-information event, one pass at a time.
TEST_F(PushControlTest, LooperCutsAndRestoresTheFrameRate) {
  NativeLivePusher pusher(PushFakes());
  avcore::LivePusherConfig config;
  config.fps = 20;
  config.minFps = 16;
  config.width = 540;
  config.height = 960;
  Preview(pusher, config);
  PushControlTestPeer::StopLooper(pusher);
  std::shared_ptr<avcore::PluginInterface> render;
  for (const auto& p : pusher.GetPluginList()) {
    if (p && p->id() == kVideoRenderPlugin)
      render = p;
  }
  ASSERT_TRUE(render);
  auto& monitor = *render->GetTaskQueue()->monitor();
  // 41 frames waiting after 15 were consumed in the last second.
  auto overload = [&] {
    for (int i = 0; i < 56; ++i)
      monitor.CountQueued(1);
    for (int i = 0; i < 15; ++i)
      monitor.Count(1, 0);
  };
  overload();
  PushControlTestPeer::LivePush(pusher);
  EXPECT_EQ(0, monitor.GetPending(1));  // drained
  EXPECT_EQ(15, g_results.capture_fps.load());
  auto events = app_.Drain(pusher);
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(static_cast<int>(kEventFpsChanged), events[0].id);
  EXPECT_EQ(25, events[0].data.values[0]);
  EXPECT_EQ(15, events[0].data.values[1]);
  EXPECT_EQ(static_cast<int>(kEventFpsTooLow), events[1].id);
  EXPECT_EQ(15, pusher.looper().figures().render_fps);

  // At most one low-performance event every 30 s.
  PushControlTestPeer::AgeLowPerformanceEvent(pusher, 29000);
  overload();
  PushControlTestPeer::LivePush(pusher);
  EXPECT_FALSE(Has(app_.Ids(pusher), kEventFpsTooLow));
  PushControlTestPeer::AgeLowPerformanceEvent(pusher, 1000);
  overload();
  PushControlTestPeer::LivePush(pusher);
  EXPECT_TRUE(Has(app_.Ids(pusher), kEventFpsTooLow));

  // Up by one on every tenth pass with an empty render queue.
  Settle();
  for (int pass = 1; pass <= 20; ++pass)
    PushControlTestPeer::LivePush(pusher);
  EXPECT_THAT(Only(Settle(), {"capture fps"}),
              ElementsAre("capture fps 16", "capture fps 17"));
  // Not beyond what the render manages: 17 + 1 frames of 60 ms do not fit.
  g_results.render_ms = 60;
  for (int pass = 1; pass <= 10; ++pass)
    PushControlTestPeer::LivePush(pusher);
  EXPECT_TRUE(Only(Settle(), {"capture fps"}).empty());
  EXPECT_EQ(0, pusher.UnInit());
}

TEST_F(PushControlTest, LooperReportsMediaInfoEverySecondPassWhilePushing) {
  NativeLivePusher pusher(PushFakes());
  Preview(pusher);
  PushControlTestPeer::StopLooper(pusher);
  PushControlTestPeer::LivePush(pusher);
  PushControlTestPeer::LivePush(pusher);
  EXPECT_FALSE(Has(app_.Ids(pusher), kEventMediaInfoId));
  ASSERT_EQ(0, pusher.StartPush("rtmp://h/live/s", true));
  app_.Drain(pusher);
  int seen = 0;
  for (int pass = 0; pass < 6; ++pass) {
    PushControlTestPeer::LivePush(pusher);
    seen += Has(app_.Ids(pusher), kEventMediaInfoId);
  }
  EXPECT_EQ(3, seen);
  EXPECT_EQ(0, pusher.UnInit());
}

// One pass of bitrate control on a quiet RTMP link: the monitor proposes
// a target; with control on the encoder gets it, with control off the
// application only hears it.
TEST_F(PushControlTest, BitrateControlAppliesOrOnlyReportsTheTarget) {
  for (bool control : {true, false}) {
    SCOPED_TRACE(control);
    NativeLivePusher pusher(PushFakes());
    avcore::LivePusherConfig config;
    config.width = 540;
    config.height = 960;
    config.initialBitrate = 800;
    config.maxBitrate = 1500;
    config.enableBitrateControl = control;
    Preview(pusher, config);
    PushControlTestPeer::StopLooper(pusher);
    ASSERT_EQ(0, pusher.StartPush("rtmp://h/live/s", true));
    Settle(4);
    app_.Drain(pusher);
    // Target 500 kbit/s, below the initial 800: up by a tenth.
    PushControlTestPeer::LivePush(pusher);
    auto events = app_.Drain(pusher);
    std::vector<PushApp::Event> rate;
    for (const auto& e : events) {
      if (e.id != static_cast<int>(kEventMediaInfoId))
        rate.push_back(e);
    }
    ASSERT_EQ(1u, rate.size());
    if (control) {
      EXPECT_EQ(static_cast<int>(kEventBitrateChangedId), rate[0].id);
      EXPECT_EQ(480000, rate[0].data.values[0]);
      EXPECT_EQ(550000, rate[0].data.values[1]);
      EXPECT_THAT(Only(Settle(), {"ve bitrate"}),
                  ElementsAre("ve bitrate 550 605"));
    } else {
      EXPECT_EQ(550, rate[0].id);
      EXPECT_TRUE(Only(Settle(), {"ve bitrate"}).empty());
    }
    // Nothing while the output is not sending.
    g_results.sending = false;
    for (int i = 0; i < 5; ++i)
      PushControlTestPeer::LivePush(pusher);
    EXPECT_TRUE(Only(Settle(), {"ve bitrate"}).empty());
    g_results.sending = true;
    EXPECT_EQ(0, pusher.UnInit());
  }
}

// A Nubo push whose estimate falls below the application's minimum
// (200 kbit/s): the encoder is never set below it, and the application
// hears "network poor", then "still poor" (at most every 30 s while it
// lasts), then "recovered"; a new poor spell is told again at once.
TEST_F(PushControlTest, NuboEstimateBelowTheMinimumKeepsTheMinimum) {
  rtc::ScopedSimulatedClock clock(100000);
  NativeLivePusher pusher(
      FakePluginSet<PushFake>({0, 1, 2, 3, 4, 5, 6, 11, 12, 13}));
  avcore::LivePusherConfig config;
  config.width = 540;
  config.height = 960;
  config.qualityMode = 2;  // the application's own bitrates
  config.initialBitrate = 1500;
  config.maxBitrate = 1500;
  config.minBitrate = 200;
  Preview(pusher, config);
  PushControlTestPeer::StopLooper(pusher);
  ASSERT_EQ(0, pusher.StartPush("nubo://h/live/s", true));
  Settle();
  app_.Drain(pusher);
  const int kTarget = static_cast<int>(engine::kEventBitrateChangedId);
  const int kPoor = 0x30020301;
  const int kStillPoor = 0x30020305;
  const int kRecovered = static_cast<int>(0xf0030904);
  struct Tick {
    int64_t advance_ms;  // before the pass
    int64_t estimate_kbps;
    const char* encoder;  // the target the encoder gets; "" for none
    std::vector<int> events;
  };
  const Tick kTicks[] = {
      {1000, 800, "ve bitrate 800 880", {kTarget}},
      // The first sample below: the estimate as target, held at 200.
      {1000, 150, "ve bitrate 200 220", {kTarget}},
      {1000, 150, "", {kPoor}},
      {1000, 120, "ve bitrate 200 220", {kStillPoor}},
      {1000, 120, "ve bitrate 200 220", {}},
      {28000, 100, "ve bitrate 200 220", {}},
      {1000, 100, "ve bitrate 200 220", {kStillPoor}},
      {1000, 900, "ve bitrate 900 990", {kRecovered}},
      {1000, 100, "ve bitrate 200 220", {kTarget}},
      {1000, 100, "", {kPoor}},
      {1000, 100, "ve bitrate 200 220", {kStillPoor}},
  };
  int row = 0;
  for (const Tick& t : kTicks) {
    SCOPED_TRACE(row++);
    clock.AdvanceMs(t.advance_ms);
    g_results.nubo_bps = t.estimate_kbps * 1000;
    PushControlTestPeer::LivePush(pusher);
    std::vector<int> ids;
    for (const auto& e : app_.Drain(pusher)) {
      if (e.id == static_cast<int>(engine::kEventMediaInfoId))
        continue;
      ids.push_back(e.id);
      if (e.id == kTarget)  // what the encoder was given, in bit/s
        EXPECT_EQ(std::max<int64_t>(200, t.estimate_kbps) * 1000,
                  e.data.values[1]);
      if (e.id == kStillPoor)
        EXPECT_EQ(t.estimate_kbps * 1000, e.data.values[1]);
    }
    EXPECT_EQ(t.events, ids);
    const auto set = Only(Settle(), {"ve bitrate"});
    if (*t.encoder)
      EXPECT_THAT(set, ElementsAre(t.encoder));
    else
      EXPECT_TRUE(set.empty());
  }
  EXPECT_EQ(0, pusher.UnInit());
}

// A screen push: the application's own encoding statistics drive the
// control, and the new target is handed back to the application.
TEST_F(PushControlTest, ScreenPushTakesItsTargetFromTheControl) {
  NativeLivePusher pusher(PushFakes());
  avcore::LivePusherConfig config;
  config.width = 540;
  config.height = 960;
  config.initialBitrate = 800;
  config.maxBitrate = 1000;
  Preview(pusher, config);
  PushControlTestPeer::StopLooper(pusher);
  pusher.video().SetIosScreenPusherFlag();
  auto screen = pusher.video().extern_video_info();
  ASSERT_TRUE(screen);
  screen->SetTargetBitrate(500);
  ASSERT_EQ(0, pusher.StartPush("rtmp://h/live/s", true));
  Settle(4);
  app_.Drain(pusher);
  // A second of application frames, 60 kbit each.
  for (int i = 0; i < 3; ++i) {
    screen->RecordFrame(7500, 540, 960, i * 50000, 1);
    if (i == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  }
  PushControlTestPeer::LivePush(pusher);
  // Below the initial rate: up by a tenth of the application's target.
  EXPECT_EQ(550, screen->target_bitrate());
  bool told = false;
  for (const auto& e : app_.Drain(pusher)) {
    if (e.id == static_cast<int>(kEventScreenBitrateId)) {
      told = true;
      EXPECT_EQ(550, e.data.values[0]);
    }
  }
  EXPECT_TRUE(told);
  EXPECT_EQ(0, pusher.UnInit());
}

// A screen push fed through the custom stream's encoded input: the live
// information and the bitrate control read that input's statistics, and
// the new target reaches the application.
TEST_F(PushControlTest, ScreenStreamInputDrivesLiveInfoAndTarget) {
  rtc::ScopedSimulatedClock clock(100000);
  NativeLivePusher pusher(FakePluginSet<PushFake>({0, 1, 3, 5, 9, 12, 13}));
  avcore::LivePusherConfig config;
  config.width = 540;
  config.height = 960;
  config.initialBitrate = 800;
  config.maxBitrate = 1000;
  config.useSharpForScreenPush = false;
  ASSERT_EQ(0, pusher.InitStream(config, &PushApp::OnEvent, &app_));
  PushControlTestPeer::StopLooper(pusher);
  ASSERT_EQ(0, pusher.StartPreviewStream(nullptr, 0, 0, false));
  pusher.video().SetIosScreenPusherFlag();
  auto screen = pusher.video().extern_video_info();
  ASSERT_TRUE(screen);
  screen->SetTargetBitrate(500);
  ASSERT_EQ(0, pusher.StartPushStream("rtmp://h/live/s"));
  app_.Drain(pusher);
  // Over a second of application frames, 60 kbit each (parameter sets are
  // not counted).
  for (int i = 0; i < 4; ++i) {
    const int type = i == 0 ? 9 : 1;
    void* frame = malloc(7500);
    memset(frame, 0, 7500);
    pusher.stream().InputEncodedVideoData(frame, 7500, i * 50000, i * 50000,
                                          type, 540, 960);
    if (i == 2)
      clock.AdvanceMs(1050);
  }
  PushControlTestPeer::LivePush(pusher);
  // Three counted frames over 1.05 s: 2 fps, 171 kbit/s.
  avcore::LivePushStatusInfo info;
  ASSERT_EQ(0, pusher.GetLiveInfo(&info));
  EXPECT_EQ(2, info.videoEncodedFps);
  EXPECT_EQ(171, info.videoEncodedBitrate);
  EXPECT_EQ(540, info.videoWidth);
  // Below the initial rate: up by a tenth of the application's target.
  EXPECT_EQ(550, screen->target_bitrate());
  bool told = false;
  for (const auto& e : app_.Drain(pusher)) {
    if (e.id == static_cast<int>(kEventScreenBitrateId)) {
      told = true;
      EXPECT_EQ(550, e.data.values[0]);
    }
  }
  EXPECT_TRUE(told);
  pusher.DestroyStream();
}

}  // namespace push_control_test
}  // namespace engine
