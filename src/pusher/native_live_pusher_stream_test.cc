// The custom stream input's set-up and teardown: which plugins InitStream
// makes and how it links them, and what DestroyStream takes apart.
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/rtc_base/location.h"
#include "core/cloud_config.h"
#include "core/serial_task_queue.h"
#include "gtest/gtest.h"
#include "pusher/native_live_pusher.h"
#include "pusher/testing/fake_plugin.h"
#include "testing/temp_dir.h"

namespace engine {
namespace stream_test {

// Links alive between the fakes ("from>to") and the custom video sources
// registered, across all fakes of a test.
struct StreamJournal {
  std::mutex mutex;
  std::set<std::string> links;
  std::vector<avcore::CustomVideoSourceConfig> sources;
  std::vector<int> uninit_sources;
  int canvas_uninits = 0;
  // Encoder and output calls in order.
  std::vector<std::string> calls;
  bool fail_video_encoder = false;
};
StreamJournal g_stream;

class StreamFake : public FakePlugin {
 public:
  using FakePlugin::FakePlugin;
  int LinkAsDestination(std::shared_ptr<avcore::PluginLinkInfo> l) override {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    g_stream.links.insert(Name(l));
    return 0;
  }
  int UnlinkAsDestination(std::shared_ptr<avcore::PluginLinkInfo> l) override {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    g_stream.links.erase(Name(l));
    return 0;
  }
  int InitReq(int32_t id, const avcore::CustomVideoSourceConfig& c) override {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    EXPECT_EQ(0, id);
    g_stream.sources.push_back(c);
    return 0;
  }
  int UninitCanvas() override {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    ++g_stream.canvas_uninits;
    return 0;
  }
  int64_t AttachCanvasContext() override { return 0x77; }
  int InitEnc(const avcore::VideoEncoderInitConfig&) override {
    Call("video encoder init");
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    return g_stream.fail_video_encoder ? -9 : 0;
  }
  int InitEncoder(const avcore::AudioEncoderParams&) override {
    Call("audio encoder init");
    return 0;
  }
  int UnInitEnc() override {
    Call("audio encoder uninit");
    return 0;
  }
  int InitOutput(const avcore::OutputInitParams&) override {
    Call("output init");
    return 0;
  }
  int Start(const std::string& url) override {
    Call("output start " + url);
    return 0;
  }
  int StopWorking() override {
    Call("output stop");
    return 0;
  }
  int Uninit() override {
    Call("output uninit");
    return 0;
  }

 private:
  static void Call(const std::string& what) {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    g_stream.calls.push_back(what);
  }
  std::string Name(const std::shared_ptr<avcore::PluginLinkInfo>& l) const {
    return std::to_string(l->source()->id()) + ">" + std::to_string(id());
  }
};

// Link and unlink calls run as tasks on the plugins' queues: the links of
// `pusher`'s plugins once every queue has run what it was given.
std::set<std::string> Links(NativeLivePusher& pusher) {
  for (const auto& p : pusher.GetPluginList()) {
    if (p)
      p->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {});
  }
  std::lock_guard<std::mutex> lock(g_stream.mutex);
  return g_stream.links;
}

void NoEvents(int, avcore::LivePusherCallbackData&, void*) {}

PluginSet StreamFakes() {
  return FakePluginSet<StreamFake>([](int) { return true; });
}

std::set<int> Types(NativeLivePusher& pusher) {
  std::set<int> types;
  for (const auto& p : pusher.GetPluginList()) {
    if (p)
      types.insert(p->id());
  }
  return types;
}

}  // namespace stream_test

class NativeLivePusherStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = getenv("HOME"))
      old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    avcore::CloudConfigManager::ResetForTesting();
    std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
    stream_test::g_stream.links.clear();
    stream_test::g_stream.sources.clear();
    stream_test::g_stream.canvas_uninits = 0;
    stream_test::g_stream.calls.clear();
    stream_test::g_stream.fail_video_encoder = false;
  }
  void TearDown() override {
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }

  ::test::ScopedTempDir home_;
  std::optional<std::string> old_home_;
};

TEST_F(NativeLivePusherStreamTest, RefusesNoCallbackAndASecondInit) {
  NativeLivePusher pusher(stream_test::StreamFakes());
  avcore::LivePusherConfig config;
  EXPECT_EQ(-2, pusher.InitStream(config, nullptr, nullptr));
  EXPECT_TRUE(stream_test::Types(pusher).empty());
  EXPECT_EQ(0, pusher.InitStream(config, &stream_test::NoEvents, nullptr));
  EXPECT_EQ(-4, pusher.InitStream(config, &stream_test::NoEvents, nullptr));
  pusher.DestroyStream();
}

// Plugin type ids: 0 audio device, 1 audio process, 3 audio encoder, 5
// video encoder, 6 render, 9 custom video, 14 sharpener.
TEST_F(NativeLivePusherStreamTest, BuildsThePluginSetAndLinksOfItsConfig) {
  struct Case {
    const char* name;
    bool sharp, gl, audio_only, mic;
    std::set<int> types;
    std::set<std::string> links;
  };
  const Case kCases[] = {
      {"plain", false, false, false, false, {1, 3, 5, 9}, {"1>3", "9>5"}},
      {"sharp",
       true,
       false,
       false,
       false,
       {1, 3, 5, 9, 14},
       {"1>3", "9>14", "14>5"}},
      {"sharp+render",
       true,
       true,
       false,
       false,
       {1, 3, 5, 6, 9, 14},
       {"1>3", "9>6", "6>14", "14>5"}},
      // Render feeds the encoder once a push starts.
      {"render", false, true, false, false, {1, 3, 5, 6, 9}, {"1>3", "9>6"}},
      {"audio only", false, true, true, false, {1, 3, 5, 9}, {"1>3", "9>5"}},
      {"microphone",
       false,
       false,
       false,
       true,
       {0, 1, 3, 5, 9},
       {"0>1", "1>3", "9>5"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
      stream_test::g_stream.links.clear();
    }
    NativeLivePusher pusher(stream_test::StreamFakes());
    avcore::LivePusherConfig config;
    config.useSharpForScreenPush = c.sharp;
    config.requireGLSharedContext = c.gl;
    config.audioOnly = c.audio_only;
    config.audioFromExternal = !c.mic;
    ASSERT_EQ(0, pusher.InitStream(config, &stream_test::NoEvents, nullptr));
    EXPECT_EQ(c.types, stream_test::Types(pusher));
    EXPECT_EQ(c.links, stream_test::Links(pusher));
    pusher.DestroyStream();
    // Only the microphone's link stays: the plugins live until the engine
    // goes.
    std::set<std::string> left;
    if (c.mic)
      left.insert("0>1");
    EXPECT_EQ(left, stream_test::Links(pusher));
    EXPECT_EQ(c.types, stream_test::Types(pusher));
  }
}

TEST_F(NativeLivePusherStreamTest, RegistersTheMainStreamWithItsConfig) {
  NativeLivePusher pusher(stream_test::StreamFakes());
  avcore::LivePusherConfig config;
  config.width = 720;
  config.height = 1280;
  config.orientation = 90;
  config.videoFormat = 8;
  ASSERT_EQ(0, pusher.InitStream(config, &stream_test::NoEvents, nullptr));
  std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
  ASSERT_EQ(1u, stream_test::g_stream.sources.size());
  const auto& s = stream_test::g_stream.sources[0];
  EXPECT_EQ(720, s.width);
  EXPECT_EQ(1280, s.height);
  EXPECT_EQ(720, s.stride);
  EXPECT_EQ(25, s.fps);
  EXPECT_EQ(90, s.rotation);
  EXPECT_EQ(8, s.format);
  EXPECT_EQ(-1, s.texture_id);
  EXPECT_EQ(0.5f, s.mix_x);
  EXPECT_EQ(0.3f, s.mix_h);
  EXPECT_TRUE(s.adjust);
}

TEST_F(NativeLivePusherStreamTest, DestroyStreamNeedsAnInitialisedEngine) {
  NativeLivePusher pusher(stream_test::StreamFakes());
  pusher.DestroyStream();  // nothing to do, nothing breaks
  EXPECT_TRUE(stream_test::Types(pusher).empty());
}

// A URL of neither scheme is refused before it is stored or an encoder is
// touched; so are a null URL and an engine not initialised.
TEST_F(NativeLivePusherStreamTest, StartPushStreamRefusesBeforeBuilding) {
  NativeLivePusher pusher(stream_test::StreamFakes());
  EXPECT_EQ(-4, pusher.StartPushStream("rtmp://127.0.0.1/live/a"));
  ASSERT_EQ(0, pusher.InitStream({}, &stream_test::NoEvents, nullptr));
  EXPECT_EQ(-2, pusher.StartPushStream(nullptr));
  EXPECT_EQ(-2, pusher.StartPushStream("ftp://127.0.0.1/live/a"));
  EXPECT_EQ(-2, pusher.StartPushStream("rtm"));
  EXPECT_FALSE(pusher.is_pushing());
  EXPECT_EQ(0u, stream_test::Types(pusher).count(12));
  std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
  EXPECT_TRUE(stream_test::g_stream.calls.empty());
}

TEST_F(NativeLivePusherStreamTest, StartPushStreamLinksTheEncodersToTheOutput) {
  struct Case {
    const char* name;
    bool sharp, gl;
    int orientation;
    std::set<std::string> links;
  };
  // 7 canvas, 12 RTMP output.
  const Case kCases[] = {
      {"sharp+render",
       true,
       true,
       0,
       {"1>3", "9>6", "6>14", "14>5", "3>12", "5>12"}},
      {"render", false, true, 0, {"1>3", "9>6", "6>5", "3>12", "5>12"}},
      {"canvas+sharp",
       true,
       false,
       90,
       {"1>3", "9>7", "7>14", "14>5", "3>12", "5>12"}},
      {"canvas", false, false, 90, {"1>3", "9>7", "7>5", "3>12", "5>12"}},
      {"direct", false, false, 0, {"1>3", "9>5", "3>12", "5>12"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
      stream_test::g_stream.links.clear();
      stream_test::g_stream.canvas_uninits = 0;
    }
    NativeLivePusher pusher(stream_test::StreamFakes());
    avcore::LivePusherConfig config;
    config.useSharpForScreenPush = c.sharp;
    config.requireGLSharedContext = c.gl;
    config.orientation = c.orientation;
    ASSERT_EQ(0, pusher.InitStream(config, &stream_test::NoEvents, nullptr));
    ASSERT_EQ(0, pusher.StartPushStream("rtmp://127.0.0.1/live/a"));
    EXPECT_TRUE(pusher.is_pushing());
    EXPECT_EQ(-5, pusher.StartPushStream("rtmp://127.0.0.1/live/a"));
    EXPECT_EQ(c.links, stream_test::Links(pusher));
    // Destroying stops the push and takes every stream link apart; the
    // canvas is torn down.
    pusher.DestroyStream();
    EXPECT_FALSE(pusher.is_pushing());
    EXPECT_EQ(std::set<std::string>{}, stream_test::Links(pusher));
    std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
    EXPECT_EQ(c.orientation != 0 && !c.gl ? 1 : 0,
              stream_test::g_stream.canvas_uninits);
  }
}

// A failing encoder undoes the push: the connection is closed and the
// output uninitialised, after the audio encoder made before it.
TEST_F(NativeLivePusherStreamTest, AFailedEncoderClosesTheConnection) {
  NativeLivePusher pusher(stream_test::StreamFakes());
  ASSERT_EQ(0, pusher.InitStream({}, &stream_test::NoEvents, nullptr));
  {
    std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
    stream_test::g_stream.fail_video_encoder = true;
  }
  EXPECT_EQ(-1, pusher.StartPushStream("rtmp://127.0.0.1/live/a"));
  EXPECT_FALSE(pusher.is_pushing());
  std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
  const std::vector<std::string> want = {
      "output init",         "output start rtmp://127.0.0.1/live/a",
      "audio encoder init",  "video encoder init",
      "output stop",         "output uninit",
      "audio encoder uninit"};
  EXPECT_EQ(want, stream_test::g_stream.calls);
}

}  // namespace engine
