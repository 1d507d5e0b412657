// The custom stream input's set-up and teardown: which plugins InitStream
// makes and how it links them, and what DestroyStream takes apart.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/location.h"
#include "base/rtc_base/time_utils.h"
#include "core/audio_frame.h"
#include "core/cloud_config.h"
#include "core/core_test_util.h"
#include "core/duv_custom_video_frame.h"
#include "core/duv_frame.h"
#include "core/serial_task_queue.h"
#include "core/video_packet.h"
#include "gtest/gtest.h"
#include "platform/media/pixel_buffer.h"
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
  // Items the custom video plugin and the output were given.
  std::vector<std::shared_ptr<duv::CustomVideoFrame>> items;
  std::vector<std::shared_ptr<avcore::VideoPacket>> packets;
  std::vector<int> audio_sources;  // kinds asked for
  std::vector<std::shared_ptr<duv::DUVAudioFrame>> audio;
  // Plugin types the set leaves out.
  std::set<int> absent;
  // Mixed video: custom video plugins made, sources other than the main
  // one (id, texture), the render's mix-flow calls in order, and whether
  // the render makes views (a fake render before its set-up makes none).
  int custom_made = 0;
  std::map<int, int32_t> mix_sources;
  std::vector<std::string> mix_calls;
  bool make_views = true;
  int next_view = 12;
  uint32_t next_texture = 70;
  // The render's display calls in order.
  std::vector<std::string> display_calls;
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
    if (id == 0)
      g_stream.sources.push_back(c);
    else
      g_stream.mix_sources[id] = c.texture_id;
    g_stream.mix_calls.push_back("init " + std::to_string(id) + " " +
                                 std::to_string(c.format));
    return 0;
  }
  int UnInitReq(int32_t id) override {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    g_stream.mix_sources.erase(id);
    g_stream.mix_calls.push_back("uninit " + std::to_string(id));
    return 0;
  }
  int32_t GetTextureId(int32_t id) override {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    auto it = g_stream.mix_sources.find(id);
    return it == g_stream.mix_sources.end() ? 0 : it->second;
  }
  int SetDisplayWindow(void* view, int32_t source) override {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    g_stream.display_calls.push_back(
        "window " + std::to_string(reinterpret_cast<uintptr_t>(view)) + " " +
        std::to_string(source));
    return 0;
  }
  int ScreenSizeDoChange(int32_t width, int32_t height) override {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    g_stream.display_calls.push_back("size " + std::to_string(width) + "x" +
                                     std::to_string(height));
    return 0;
  }
  int CreateTexture(int32_t format, uint32_t* texture) override {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    *texture = g_stream.next_texture++;
    g_stream.mix_calls.push_back("texture " + std::to_string(format) + " " +
                                 std::to_string(*texture));
    return 0;
  }
  int DestroyTexture(uint32_t texture) override {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    g_stream.mix_calls.push_back("destroy texture " + std::to_string(texture));
    return 0;
  }
  int CreateRenderMixFlowView(const avcore::MixFlowDesc* d,
                              int32_t* view) override {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    *view = g_stream.make_views ? g_stream.next_view++ : -1;
    g_stream.mix_calls.push_back("view " + std::to_string(d->texture) + " " +
                                 std::to_string(d->input_format) + " " +
                                 std::to_string(d->source_width) + "x" +
                                 std::to_string(d->source_height) +
                                 (d->keep_width ? " keep" : ""));
    return 0;
  }
  int MixFlowVisible(avcore::MixFlowVisibleDesc* d) override {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    char text[96];
    snprintf(text, sizeof(text), "visible %d %d %.2f %.2f %.2f", d->view_id,
             d->visible, d->x, d->y, d->width);
    g_stream.mix_calls.push_back(text);
    return 0;
  }
  int MixFlowPosChange(int32_t view, float x, float, float, float) override {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    g_stream.mix_calls.push_back("move " + std::to_string(view) + " " +
                                 std::to_string(static_cast<int>(x * 100)));
    return 0;
  }
  int SetMixFlowMirror(int32_t view, bool mirrored) override {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    g_stream.mix_calls.push_back("mirror " + std::to_string(view) + " " +
                                 std::to_string(mirrored));
    return 0;
  }
  int DestroyRenderMixFlowView(int32_t view) override {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    g_stream.mix_calls.push_back("destroy view " + std::to_string(view));
    return 0;
  }
  int UninitCanvas() override {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    ++g_stream.canvas_uninits;
    return 0;
  }
  int64_t AttachCanvasContext() override { return 0x77; }
  int DataProcess(std::shared_ptr<avcore::PluginData> data,
                  std::shared_ptr<avcore::PluginLinkInfo>) override {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    if (auto item = std::dynamic_pointer_cast<duv::CustomVideoFrame>(data))
      g_stream.items.push_back(item);
    if (auto packet = std::dynamic_pointer_cast<avcore::VideoPacket>(data))
      g_stream.packets.push_back(packet);
    if (auto pcm = std::dynamic_pointer_cast<duv::DUVAudioFrame>(data))
      g_stream.audio.push_back(pcm);
    return 0;
  }
  int AddAudioSource(int type, int) override {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    g_stream.audio_sources.push_back(type);
    return 40 + static_cast<int>(g_stream.audio_sources.size());
  }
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
  return FakePluginSet<StreamFake>([](int type) {
    std::lock_guard<std::mutex> lock(g_stream.mutex);
    const bool present = g_stream.absent.count(type) == 0;
    if (present && type == kCustomVideoPlugin)
      ++g_stream.custom_made;
    return present;
  });
}

// Waits (20 s at most) until the plugins were given `items` items and
// `packets` packets.
bool WaitForMedia(size_t items, size_t packets) {
  for (int i = 0; i < 20000; ++i) {
    {
      std::lock_guard<std::mutex> lock(g_stream.mutex);
      if (g_stream.items.size() >= items && g_stream.packets.size() >= packets)
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A block of `n` bytes from malloc, as the application hands them over.
void* Block(int n) {
  void* p = malloc(n);
  memset(p, 0x21, n);
  return p;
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
    stream_test::g_stream.items.clear();
    stream_test::g_stream.packets.clear();
    stream_test::g_stream.absent.clear();
    stream_test::g_stream.audio_sources.clear();
    stream_test::g_stream.audio.clear();
    stream_test::g_stream.custom_made = 0;
    stream_test::g_stream.mix_sources.clear();
    stream_test::g_stream.mix_calls.clear();
    stream_test::g_stream.make_views = true;
    stream_test::g_stream.next_view = 12;
    stream_test::g_stream.next_texture = 70;
    stream_test::g_stream.display_calls.clear();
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
    std::set<int> absent = {};
  };
  const Case kCases[] = {
      {"plain", false, false, false, false, {1, 3, 5, 9}, {"1>3", "9>5"}},
      // A shared GL context asks for a render; without a render plugin the
      // direct chain stays.
      {"render absent",
       false,
       true,
       false,
       false,
       {1, 3, 5, 9},
       {"1>3", "9>5"},
       {6}},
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
      stream_test::g_stream.absent = c.absent;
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

// A render set up at InitStream (shared GL context) is not set up again by
// the preview: the view and size reach it directly, each only when given.
TEST_F(NativeLivePusherStreamTest, PreviewOnARenderAlreadySetUpGetsItsWindow) {
  struct Case {
    const char* name;
    bool gl;
    uintptr_t view;
    int width, height;
    std::vector<std::string> calls;
  };
  const Case kCases[] = {
      {"view and size",
       true,
       0x50,
       720,
       1280,
       {"window 80 0", "size 720x1280"}},
      {"size only", true, 0, 720, 1280, {"size 720x1280"}},
      {"view, no size", true, 0x50, 0, 1280, {"window 80 0"}},
      // Set up by the preview itself: the set-up takes view and size.
      {"render made by the preview", false, 0x50, 720, 1280, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
      stream_test::g_stream.display_calls.clear();
    }
    NativeLivePusher pusher(stream_test::StreamFakes());
    avcore::LivePusherConfig config;
    config.requireGLSharedContext = c.gl;
    ASSERT_EQ(0, pusher.InitStream(config, &stream_test::NoEvents, nullptr));
    ASSERT_EQ(0, pusher.StartPreviewStream(reinterpret_cast<void*>(c.view),
                                           c.width, c.height, false));
    {
      std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
      EXPECT_EQ(c.calls, stream_test::g_stream.display_calls);
    }
    pusher.StopPreviewStream();
    pusher.DestroyStream();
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

// Texture input gets a texture of the render that InitStream makes for a
// shared GL context; without that render there is none yet.
TEST_F(NativeLivePusherStreamTest, TextureInputGetsARenderTexture) {
  struct Case {
    int format;
    bool gl;
    int32_t texture;
  } const kCases[] = {
      {14, true, 70}, {15, true, 70}, {14, false, -1}, {5, true, -1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.format << " gl " << c.gl);
    {
      std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
      stream_test::g_stream.sources.clear();
      stream_test::g_stream.next_texture = 70;
    }
    NativeLivePusher pusher(stream_test::StreamFakes());
    avcore::LivePusherConfig config;
    config.videoFormat = c.format;
    config.requireGLSharedContext = c.gl;
    ASSERT_EQ(0, pusher.InitStream(config, &stream_test::NoEvents, nullptr));
    std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
    ASSERT_EQ(1u, stream_test::g_stream.sources.size());
    EXPECT_EQ(c.texture, stream_test::g_stream.sources[0].texture_id);
  }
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

// Refused input is released (LeakSanitizer sees a lost block); accepted
// input reaches the custom video plugin, marked direct when no render
// plugin scales it.
TEST_F(NativeLivePusherStreamTest, RawInputWithoutRenderNeedsTheEncodingSize) {
  {
    std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
    stream_test::g_stream.absent = {6};
  }
  NativeLivePusher pusher(stream_test::StreamFakes());
  avcore::LivePusherConfig config;
  config.width = 64;
  config.height = 32;
  ASSERT_EQ(0, pusher.InitStream(config, &stream_test::NoEvents, nullptr));
  // Before the preview starts: refused.
  pusher.stream().InputStreamVideoData(stream_test::Block(64 * 48), 64 * 48,
                                       1000, 64, 32, 64, 0);
  int32_t strides[4] = {64, 64, 0, 0};
  platform::CVPixelBufferRef early = nullptr;
  ASSERT_EQ(
      0, platform::CVPixelBufferCreate(
             64, 32, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
             nullptr, &early));
  pusher.stream().InputStreamPixelBuffer(early, 64, 32, strides, 1000, 0);
  ASSERT_EQ(0, pusher.StartPreviewStream(nullptr, 0, 0, false));
  // The wrong size twice, then the right one.
  pusher.stream().InputStreamVideoData(stream_test::Block(32 * 96), 32 * 96,
                                       2000, 32, 64, 32, 0);
  pusher.stream().InputStreamVideoData(stream_test::Block(128 * 96), 128 * 96,
                                       3000, 128, 64, 128, 0);
  pusher.stream().InputStreamVideoData(stream_test::Block(64 * 48), 64 * 48,
                                       4000, 64, 32, 64, 90);
  // Pixel buffers of the swapped size: rotation 45 is dropped, 90 and -90
  // are taken.
  for (int rotation : {45, 90, -90}) {
    platform::CVPixelBufferRef buffer = nullptr;
    ASSERT_EQ(
        0, platform::CVPixelBufferCreate(
               32, 64, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
               nullptr, &buffer));
    pusher.stream().InputStreamPixelBuffer(buffer, 32, 64, strides, 5000,
                                           rotation);
  }
  ASSERT_TRUE(stream_test::WaitForMedia(3, 0));
  stream_test::Links(pusher);  // the pusher queue ran every posted frame
  EXPECT_EQ(2, pusher.stream().stream_size_drops());
  std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
  ASSERT_EQ(3u, stream_test::g_stream.items.size());
  // Raw frames pass the pusher queue, pixel buffers go on from the caller:
  // their order at the plugin is not fixed.
  std::shared_ptr<duv::CustomVideoFrame> raw;
  std::set<int> buffer_rotations;
  for (const auto& item : stream_test::g_stream.items) {
    if (item->pixel_buffer()) {
      buffer_rotations.insert(item->rotation);
      EXPECT_FALSE(item->direct);
    } else {
      raw = item;
    }
  }
  ASSERT_TRUE(raw);
  EXPECT_EQ(4000, raw->pts);
  EXPECT_EQ(90, raw->rotation);
  EXPECT_TRUE(raw->direct);
  EXPECT_TRUE(raw->use_source_size);
  EXPECT_NE(nullptr, raw->data());
  EXPECT_EQ((std::set<int>{90, -90}), buffer_rotations);
}

TEST_F(NativeLivePusherStreamTest, WithRenderAnySizeGoesThrough) {
  NativeLivePusher pusher(stream_test::StreamFakes());
  avcore::LivePusherConfig config;
  config.width = 64;
  config.height = 32;
  ASSERT_EQ(0, pusher.InitStream(config, &stream_test::NoEvents, nullptr));
  ASSERT_EQ(0, pusher.StartPreviewStream(nullptr, 0, 0, false));
  // The sharpener (on by default) now takes its frames from the render.
  EXPECT_EQ((std::set<std::string>{"1>3", "9>6", "6>14", "14>5"}),
            stream_test::Links(pusher));
  pusher.stream().InputStreamVideoData(stream_test::Block(128 * 96), 128 * 96,
                                       3000, 128, 64, 128, 0);
  ASSERT_TRUE(stream_test::WaitForMedia(1, 0));
  std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
  EXPECT_FALSE(stream_test::g_stream.items[0]->direct);
  EXPECT_EQ(0, pusher.stream().stream_size_drops());
}

// Encoded input goes to the push's output as the encoder plugin's packets
// do: pts and dts in microseconds, cts and capture time in milliseconds.
TEST_F(NativeLivePusherStreamTest, EncodedInputGoesToThePushOutput) {
  avcore::test::LogRecorder log;
  NativeLivePusher pusher(stream_test::StreamFakes());
  ASSERT_EQ(0, pusher.InitStream({}, &stream_test::NoEvents, nullptr));
  ASSERT_EQ(0, pusher.StartPreviewStream(nullptr, 0, 0, false));
  // No output before the push: refused, the block freed.
  pusher.stream().InputEncodedVideoData(stream_test::Block(10), 10, 40000, 0, 5,
                                        64, 32);
  EXPECT_EQ(1u, log.Count("InputEncodedVideoData return invalid state"));
  ASSERT_EQ(0, pusher.StartPushStream("rtmp://127.0.0.1/live/a"));
  void* block = stream_test::Block(6);
  memcpy(block, "\0\0\0\2\x65\x88", 6);
  pusher.stream().InputEncodedVideoData(block, 6, 120000, 80000, 5, 64, 32);
  ASSERT_TRUE(stream_test::WaitForMedia(0, 1));
  std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
  const auto& p = stream_test::g_stream.packets[0];
  EXPECT_EQ(0, memcmp(p->data, "\0\0\0\2\x65\x88", 6));
  EXPECT_EQ(6, p->size);
  EXPECT_EQ(80000, p->pts);
  EXPECT_EQ(80000, p->dts);
  EXPECT_EQ(40, p->cts);
  EXPECT_EQ(120, p->capture_time_ms);
  EXPECT_EQ(5, p->packet_type);
  EXPECT_EQ(64, p->width);
  EXPECT_EQ(avcore::VideoPacket::kCodecH264, p->codec);
}

// The first accepted PCM frame makes the external audio source; later
// frames reuse it, after the push stopped too. Refused PCM is freed. The
// application's times (any origin) come out on the SDK's clock, their
// spacing kept.
TEST_F(NativeLivePusherStreamTest, PcmInputMakesOneExternalSource) {
  NativeLivePusher pusher(stream_test::StreamFakes());
  avcore::LivePusherConfig config;
  config.audioSample = 48000;
  ASSERT_EQ(0, pusher.InitStream(config, &stream_test::NoEvents, nullptr));
  auto pcm = [] { return static_cast<int16_t*>(stream_test::Block(1920)); };
  EXPECT_FALSE(
      pusher.stream().InputStreamAudioData(pcm(), 1920, 48000, 2, 1000));
  EXPECT_EQ(-1, pusher.stream().external_audio_source_id());
  ASSERT_EQ(0, pusher.StartPreviewStream(nullptr, 0, 0, false));
  const int64_t first_at = rtc::TimeMicros();
  EXPECT_TRUE(
      pusher.stream().InputStreamAudioData(pcm(), 1920, 48000, 2, 2000));
  const int64_t first_done = rtc::TimeMicros();
  ASSERT_EQ(0, pusher.StartPushStream("rtmp://127.0.0.1/live/a"));
  ASSERT_EQ(0, pusher.StopPushStream());
  EXPECT_EQ(-4, pusher.StopPushStream());
  // The application's times are never put past the SDK's clock: their 1 ms
  // spacing can be kept only once that much has passed.
  while (rtc::TimeMicros() < first_done + 1000)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  EXPECT_TRUE(
      pusher.stream().InputStreamAudioData(pcm(), 1920, 48000, 2, 3000));
  const int64_t second_at = rtc::TimeMicros();
  EXPECT_EQ(41, pusher.stream().external_audio_source_id());
  ASSERT_TRUE(stream_test::WaitForMedia(0, 0));
  for (int i = 0; i < 20000; ++i) {
    {
      std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
      if (stream_test::g_stream.audio.size() >= 2)
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
  EXPECT_EQ(std::vector<int>{2}, stream_test::g_stream.audio_sources);
  ASSERT_EQ(2u, stream_test::g_stream.audio.size());
  const auto& first = *stream_test::g_stream.audio[0]->frame;
  const auto& f = *stream_test::g_stream.audio[1]->frame;
  EXPECT_EQ(41, f.source_id);
  EXPECT_EQ(480, f.samples);
  EXPECT_GE(first.time1, first_at);
  EXPECT_GE(f.time1, first.time1 + 1000);
  EXPECT_LE(f.time1, second_at);
  EXPECT_EQ(f.time1, f.time3);
  EXPECT_EQ(1, f.format);
  EXPECT_EQ(0, pusher.StopPreviewStream());
  EXPECT_EQ(-4, pusher.StopPreviewStream());
}

// Mixed audio: only format 1 gets a source; PCM for an ssrc that is not
// (or no longer) there is refused and freed; the stream's format is what
// its frames carry.
TEST_F(NativeLivePusherStreamTest, MixedAudioStreams) {
  NativeLivePusher pusher(stream_test::StreamFakes());
  ASSERT_EQ(0, pusher.InitStream({}, &stream_test::NoEvents, nullptr));
  auto pcm = [] { return static_cast<int16_t*>(stream_test::Block(1764)); };
  EXPECT_EQ(-4,
            pusher.stream().AddMixAudioStream(1, 44100, 1));  // not previewing
  ASSERT_EQ(0, pusher.StartPreviewStream(nullptr, 0, 0, false));
  EXPECT_EQ(-4, pusher.stream().AddMixAudioStream(2, 44100, 1));
  const int ssrc = pusher.stream().AddMixAudioStream(1, 44100, 1);
  EXPECT_EQ(41, ssrc);
  EXPECT_FALSE(
      pusher.stream().InputMixAudioStreamData(ssrc + 1, pcm(), 1764, 10));
  EXPECT_TRUE(pusher.stream().InputMixAudioStreamData(ssrc, pcm(), 1764, 20));
  pusher.stream().RemoveMixAudioStream(ssrc);
  EXPECT_FALSE(pusher.stream().InputMixAudioStreamData(ssrc, pcm(), 1764, 30));
  for (int i = 0; i < 20000; ++i) {
    {
      std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
      if (!stream_test::g_stream.audio.empty())
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
  EXPECT_EQ(std::vector<int>{2}, stream_test::g_stream.audio_sources);
  ASSERT_EQ(1u, stream_test::g_stream.audio.size());
  const auto& f = *stream_test::g_stream.audio[0]->frame;
  EXPECT_EQ(ssrc, f.source_id);
  EXPECT_EQ(44100, f.sample_rate);
  EXPECT_EQ(882, f.samples);
  EXPECT_EQ(20, f.time2);
}

namespace stream_test {

// The mix-flow calls since the last take.
std::vector<std::string> TakeMixCalls() {
  std::lock_guard<std::mutex> lock(g_stream.mutex);
  std::vector<std::string> calls;
  calls.swap(g_stream.mix_calls);
  return calls;
}

avcore::CustomVideoConfig MixConfig(int format) {
  avcore::CustomVideoConfig c;
  c.width = 320;
  c.height = 240;
  c.fps = 25;
  c.format = format;
  c.mix_x = 0.65f;
  c.mix_y = 0.05f;
  c.mix_w = 0.3f;
  c.mix_h = 0.3f;
  c.adjust = true;
  return c;
}

}  // namespace stream_test

// Camera mode: the first mixed video stream makes the custom video plugin
// and links it to the render, later ones reuse it; texture formats get a
// texture that the removal destroys.
TEST_F(NativeLivePusherStreamTest, MixedVideoStreamsInCameraMode) {
  using stream_test::TakeMixCalls;
  NativeLivePusher pusher(stream_test::StreamFakes());
  ASSERT_EQ(0, pusher.InitWithConfig({}, &stream_test::NoEvents, nullptr));
  EXPECT_EQ(-4, pusher.stream().AddMixVideoStream(
                    stream_test::MixConfig(avcore::kImageFormatI420)));
  EXPECT_EQ(-4,
            pusher.stream().MixVideoChangePosition(12, 0.1f, 0.1f, 0.3f, 0.3f));
  ASSERT_EQ(0, pusher.StartPreview(nullptr, 0, 0, true));
  EXPECT_EQ(0, stream_test::Types(pusher).count(9));
  TakeMixCalls();

  const int first = pusher.stream().AddMixVideoStream(
      stream_test::MixConfig(avcore::kImageFormatI420));
  EXPECT_EQ(12, first);
  EXPECT_EQ(
      (std::vector<std::string>{"view -1 5 320x240 keep",
                                "visible 12 1 0.65 0.05 0.30", "init 12 5"}),
      TakeMixCalls());
  EXPECT_EQ(1u, stream_test::Links(pusher).count("9>6"));
  const int second = pusher.stream().AddMixVideoStream(
      stream_test::MixConfig(avcore::kImageFormatTexture2D));
  EXPECT_EQ(13, second);
  EXPECT_EQ(
      (std::vector<std::string>{"texture 14 70", "view 70 14 320x240 keep",
                                "visible 13 1 0.65 0.05 0.30", "init 13 14"}),
      TakeMixCalls());
  {
    std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
    EXPECT_EQ(1, stream_test::g_stream.custom_made);
    EXPECT_EQ(70, stream_test::g_stream.mix_sources[13]);
  }

  // Frames carry their stream's id to the custom video plugin.
  pusher.stream().InputMixVideoStreamData(first, stream_test::Block(320 * 360),
                                          320 * 360, 5000, 320, 240, 320, 0);
  ASSERT_TRUE(stream_test::WaitForMedia(1, 0));
  {
    std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
    const auto& item = stream_test::g_stream.items[0];
    EXPECT_EQ(first, item->source_id);
    EXPECT_EQ(5000, item->pts);
    EXPECT_FALSE(item->direct);
    EXPECT_NE(nullptr, item->data());
  }

  // The mirror goes as the wanted state; moves pass through.
  EXPECT_EQ(0, pusher.stream().MixVideoMirror(first, false));
  EXPECT_EQ(0, pusher.stream().MixVideoMirror(first, true));
  EXPECT_EQ(
      0, pusher.stream().MixVideoChangePosition(first, 0.1f, 0.2f, 0.3f, 0.3f));
  EXPECT_EQ(
      (std::vector<std::string>{"mirror 12 0", "mirror 12 1", "move 12 10"}),
      TakeMixCalls());

  // Removal works outside the preview too; the main stream id is no mixed
  // stream.
  ASSERT_EQ(0, pusher.StopPreview());
  EXPECT_EQ(0, pusher.stream().MixVideoMirror(first,
                                              false));  // state 2 still mirrors
  pusher.stream().RemoveMixVideoStream(second);
  pusher.stream().RemoveMixVideoStream(first);
  pusher.stream().RemoveMixVideoStream(0);
  EXPECT_EQ((std::vector<std::string>{"mirror 12 0", "destroy texture 70",
                                      "destroy view 13", "uninit 13",
                                      "destroy view 12", "uninit 12"}),
            TakeMixCalls());
  // Refused frames are released (LeakSanitizer).
  pusher.stream().InputMixVideoStreamData(first, stream_test::Block(64), 64,
                                          6000, 8, 8, 8, 0);
  EXPECT_EQ(0, pusher.UnInit());
}

// A render that makes no view: the texture made for the stream is
// destroyed, no source is registered under -1, and -1 comes back. Audio
// only refuses every mixed video call.
TEST_F(NativeLivePusherStreamTest, MixedVideoWithoutAViewOrVideo) {
  using stream_test::TakeMixCalls;
  {
    NativeLivePusher pusher(stream_test::StreamFakes());
    ASSERT_EQ(0, pusher.InitStream({}, &stream_test::NoEvents, nullptr));
    ASSERT_EQ(0, pusher.StartPreviewStream(nullptr, 0, 0, false));
    {
      std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
      stream_test::g_stream.make_views = false;
    }
    TakeMixCalls();
    EXPECT_EQ(-1, pusher.stream().AddMixVideoStream(
                      stream_test::MixConfig(avcore::kImageFormatTextureOES)));
    EXPECT_EQ(
        (std::vector<std::string>{"texture 15 70", "view 70 15 320x240 keep",
                                  "destroy texture 70"}),
        TakeMixCalls());
    std::lock_guard<std::mutex> lock(stream_test::g_stream.mutex);
    EXPECT_TRUE(stream_test::g_stream.mix_sources.empty());
    // The stream mode's custom video plugin serves the mixed streams too.
    EXPECT_EQ(1, stream_test::g_stream.custom_made);
  }
  avcore::LivePusherConfig audio_only;
  audio_only.audioOnly = true;
  NativeLivePusher pusher(stream_test::StreamFakes());
  ASSERT_EQ(0,
            pusher.InitWithConfig(audio_only, &stream_test::NoEvents, nullptr));
  ASSERT_EQ(0, pusher.StartPreview(nullptr, 0, 0, true));
  TakeMixCalls();
  EXPECT_EQ(-4, pusher.stream().AddMixVideoStream(
                    stream_test::MixConfig(avcore::kImageFormatI420)));
  EXPECT_EQ(-4, pusher.stream().MixVideoMirror(12, true));
  EXPECT_EQ(-4, pusher.stream().MixVideoChangePosition(12, 0, 0, 1, 1));
  pusher.stream().InputMixVideoStreamData(12, stream_test::Block(64), 64, 1, 8,
                                          8, 8, 0);
  pusher.stream().RemoveMixVideoStream(12);
  EXPECT_TRUE(TakeMixCalls().empty());
  EXPECT_EQ(0, pusher.UnInit());
}

}  // namespace engine
