// The application's own media and the streaming mode of the public pusher,
// over the real engine with plugins that journal what reaches them.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher/screenshare/zeph_frame_file.h"
#include "api/pusher/screenshare/zeph_notification_helper.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_live_pusher_test_peer.h"
#include "api/pusher/tavo_pusher_status_check.h"
#include "api/pusher/tavo_sample_buffer.h"
#include "base/rtc_base/time_utils.h"
#include "core/audio_frame.h"
#include "core/cloud_config.h"
#include "core/duv_custom_video_frame.h"
#include "core/duv_frame.h"
#include "core/video_packet.h"
#include "gtest/gtest.h"
#include "platform/foundation/notify_bus.h"
#include "platform/foundation/user_defaults.h"
#include "pusher/native_live_pusher.h"
#include "pusher/testing/fake_plugin.h"
#include "testing/log_recorder.h"
#include "testing/temp_dir.h"

namespace tavo_api::test_stream_input {

struct StreamInputJournal {
  std::mutex mutex;
  std::vector<std::string> sizes;  // "WxH" the render was given
  std::vector<int> source_formats;
  std::vector<std::string> output;  // output starts and stops
  std::vector<std::shared_ptr<duv::CustomVideoFrame>> items;
  std::vector<std::shared_ptr<duv::DUVAudioFrame>> audio;
  std::vector<std::shared_ptr<avcore::VideoPacket>> packets;
  std::vector<int> audio_sources;
  bool fail_audio_device = false;
  // Mixed video: the next view the render makes, mirror requests "id on"
  // and moves "move id", in order.
  int next_view = 12;
  std::vector<std::string> mirrors;
  std::vector<std::string> music;  // the player's starts and stops
};

StreamInputJournal& SJ() {
  static auto* journal = new StreamInputJournal();
  return *journal;
}

class StreamInputPlugin : public engine::FakePlugin {
 public:
  StreamInputPlugin(avcore::MicroCoreHandler* core, int id)
      : FakePlugin(core, id, "si") {}
  int SetOutputResolution(int32_t w, int32_t h) override {
    std::lock_guard<std::mutex> lock(SJ().mutex);
    SJ().sizes.push_back(std::to_string(w) + "x" + std::to_string(h));
    return 0;
  }
  int InitReq(int32_t, const avcore::CustomVideoSourceConfig& c) override {
    std::lock_guard<std::mutex> lock(SJ().mutex);
    SJ().source_formats.push_back(c.format);
    return 0;
  }
  int CreateRenderMixFlowView(const avcore::MixFlowDesc*,
                              int32_t* view) override {
    std::lock_guard<std::mutex> lock(SJ().mutex);
    *view = SJ().next_view++;
    return 0;
  }
  int SetMixFlowMirror(int32_t view, bool mirrored) override {
    std::lock_guard<std::mutex> lock(SJ().mutex);
    SJ().mirrors.push_back(std::to_string(view) + " " +
                           std::to_string(mirrored));
    return 0;
  }
  int MixFlowPosChange(int32_t view, float, float, float, float) override {
    std::lock_guard<std::mutex> lock(SJ().mutex);
    SJ().mirrors.push_back("move " + std::to_string(view));
    return 0;
  }
  int InitDevice(const avcore::AudioDeviceConfig&) override {
    std::lock_guard<std::mutex> lock(SJ().mutex);
    return SJ().fail_audio_device ? -7 : 0;
  }
  int DataProcess(std::shared_ptr<avcore::PluginData> data,
                  std::shared_ptr<avcore::PluginLinkInfo>) override {
    std::lock_guard<std::mutex> lock(SJ().mutex);
    if (auto item = std::dynamic_pointer_cast<duv::CustomVideoFrame>(data))
      SJ().items.push_back(item);
    if (auto pcm = std::dynamic_pointer_cast<duv::DUVAudioFrame>(data))
      SJ().audio.push_back(pcm);
    if (auto packet = std::dynamic_pointer_cast<avcore::VideoPacket>(data))
      SJ().packets.push_back(packet);
    return 0;
  }
  int AddAudioSource(int type, int) override {
    std::lock_guard<std::mutex> lock(SJ().mutex);
    SJ().audio_sources.push_back(type);
    return 40 + static_cast<int>(SJ().audio_sources.size());
  }
  int Start(const std::string&, bool, int, int) override {
    std::lock_guard<std::mutex> lock(SJ().mutex);
    SJ().music.push_back("play");
    return 0;
  }
  int UnInitPlay() override {
    std::lock_guard<std::mutex> lock(SJ().mutex);
    SJ().music.push_back("stop");
    return 0;
  }
  int Start(const std::string& url) override {
    std::lock_guard<std::mutex> lock(SJ().mutex);
    SJ().output.push_back("start " + url);
    return 0;
  }
  int StopWorking() override {
    std::lock_guard<std::mutex> lock(SJ().mutex);
    SJ().output.push_back("stop");
    return 0;
  }
};

// Waits (20 s at most) until the plugins were given `items` video items and
// `audio` audio frames.
bool WaitForStreamMedia(size_t items, size_t audio, size_t packets = 0) {
  for (int i = 0; i < 20000; ++i) {
    {
      std::lock_guard<std::mutex> lock(SJ().mutex);
      if (SJ().items.size() >= items && SJ().audio.size() >= audio &&
          SJ().packets.size() >= packets) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::vector<std::string> TakeSizes() {
  std::lock_guard<std::mutex> lock(SJ().mutex);
  return std::move(SJ().sizes);
}

std::shared_ptr<TavoSampleBuffer> Picture(
    int w,
    int h,
    int64_t pts_ms,
    uint32_t format = TavoPixelBuffer::kNV12Full) {
  auto picture = TavoPixelBuffer::create(w, h, format);
  return TavoSampleBuffer::videoSampleBuffer(picture, pts_ms, 1000);
}

// The interactive pusher's side: records the media calls it is handed.
class MediaTarget : public TavoLivePusher {
 public:
  std::vector<std::string> calls;
  void sendVideoData(const char*,
                     int w,
                     int h,
                     int size,
                     uint64_t pts,
                     int rotation) override {
    calls.push_back("video " + std::to_string(w) + "x" + std::to_string(h) +
                    " " + std::to_string(size) + " " + std::to_string(pts) +
                    " " + std::to_string(rotation));
  }
  void sendPCMData(const char*,
                   int size,
                   int rate,
                   int channels,
                   uint64_t) override {
    calls.push_back("pcm " + std::to_string(size) + " " + std::to_string(rate) +
                    " " + std::to_string(channels));
  }
  int addMixVideo(int format, int, int, int, float, float, float, float, bool)
      override {
    calls.push_back("addMixVideo " + std::to_string(format));
    return 7;
  }
  void changeMixVideoPosition(int id, float, float, float, float) override {
    calls.push_back("position " + std::to_string(id));
  }
  void setMixVideoMirror(int id, bool mirror) override {
    calls.push_back("mirror " + std::to_string(id) + " " +
                    std::to_string(mirror));
  }
  void inputMixVideoData(int id, int64_t, int, int, int, int size, int64_t, int)
      override {
    calls.push_back("mixvideo " + std::to_string(id) + " " +
                    std::to_string(size));
  }
  void removeMixVideo(int id) override {
    calls.push_back("removeMixVideo " + std::to_string(id));
  }
  int addMixAudio(int channels, int format, int rate) override {
    calls.push_back("addMixAudio " + std::to_string(channels) + " " +
                    std::to_string(format) + " " + std::to_string(rate));
    return 9;
  }
  bool inputMixAudioData(int id, int64_t, int size, int64_t) override {
    calls.push_back("mixaudio " + std::to_string(id) + " " +
                    std::to_string(size));
    return true;
  }
  void removeMixAudio(int id) override {
    calls.push_back("removeMixAudio " + std::to_string(id));
  }
  void sendVideoSampleBuffer(
      const std::shared_ptr<TavoSampleBuffer>&) override {
    calls.push_back("videoSample");
  }
  void sendAudioSampleBuffer(const std::shared_ptr<TavoSampleBuffer>&,
                             int64_t type) override {
    calls.push_back("audioSample " + std::to_string(type));
  }
};

}  // namespace tavo_api::test_stream_input

namespace tavo_api::test_stream_input {

using Peer = TavoLivePusherTestPeer;

class TavoLivePusherStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = getenv("HOME"))
      old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    avcore::CloudConfigManager::ResetForTesting();
    Peer::SetPluginSetMaker([] {
      return engine::FakePluginSet<StreamInputPlugin>([](int) { return true; });
    });
    // The repeat timer fires once at the start of a push; the tests step
    // it by hand after that.
    Peer::SetStreamingTimerPeriodMs(3600 * 1000);
    // Application groups of the screen push live in this test's folder.
    old_group_root_ = ZephAppGroup::root();
    ZephAppGroup::setRoot(groups_.path());
    std::lock_guard<std::mutex> lock(SJ().mutex);
    SJ().sizes.clear();
    SJ().source_formats.clear();
    SJ().output.clear();
    SJ().items.clear();
    SJ().audio.clear();
    SJ().packets.clear();
    SJ().audio_sources.clear();
    SJ().fail_audio_device = false;
    SJ().next_view = 12;
    SJ().mirrors.clear();
    SJ().music.clear();
  }
  void TearDown() override {
    ZephAppGroup::setRoot(old_group_root_);
    Peer::SetStreamingTimerPeriodMs(50);
    Peer::SetPluginSetMaker([] { return engine::PluginSet(); });
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }
  static std::shared_ptr<TavoLivePushConfig> StreamConfig(int resolution) {
    auto config = TavoLivePushConfig::initWithResolution(resolution);
    config->externMainStream = true;
    return config;
  }
  // A streaming pusher whose external stream previews into a view.
  static std::shared_ptr<TavoLivePusher> Previewing(
      std::shared_ptr<TavoLivePushConfig> config) {
    auto p = TavoLivePusher::initWithConfig(std::move(config));
    if (!p)
      return nullptr;
    EXPECT_EQ(0, p->startPreview(TavoView::initWithFrame({{0, 0}, {90, 160}})));
    return p;
  }

  ::test::ScopedTempDir home_;
  std::optional<std::string> old_home_;
  ::test::ScopedTempDir groups_;
  std::string old_group_root_;
};

TEST_F(TavoLivePusherStreamTest, InitUsesTheExternFormatsAndRefusesAFailure) {
  auto config = StreamConfig(5);
  config->externVideoFormat = 5;
  auto p = TavoLivePusher::initWithConfig(config);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(TavoLivePushStatusInitialized, p->getLiveStatus());
  EXPECT_EQ(2, config->audioEncoderProfile);
  {
    std::lock_guard<std::mutex> lock(SJ().mutex);
    EXPECT_EQ(std::vector<int>{5}, SJ().source_formats);
  }
  p.reset();

  // The stream's own microphone fails to start: no pusher, not a pusher
  // that refuses every frame later.
  {
    std::lock_guard<std::mutex> lock(SJ().mutex);
    SJ().fail_audio_device = true;
  }
  auto mic = StreamConfig(5);
  mic->audioFromExternal = false;
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  EXPECT_EQ(nullptr, TavoLivePusher::initWithConfig(mic));
  EXPECT_EQ(1, log.Count("TavoLivePusher InitStream failed"));
}

TEST_F(TavoLivePusherStreamTest, PushRunsTheStreamAndItsRepeatTimer) {
  auto p = TavoLivePusher::initWithConfig(StreamConfig(5));
  ASSERT_NE(nullptr, p);
  const std::string url = "rtmp://127.0.0.1:1/live/s";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Without a preview of its own the stream previews without a view.
    EXPECT_EQ(0, p->startPushWithURL(url));
    EXPECT_EQ(url, p->getPushURL());
    ASSERT_TRUE(Peer::HasStreamingTimer(*p));
    EXPECT_EQ(0, p->startPushWithURL(url));  // one timer still
    // What the engine's push event would confirm.
    p->pusherTypeChangedWithStatus(TavoLivePushStatusPushing);
    // No engine event follows a pause or resume of the stream: the states
    // are written at once.
    EXPECT_EQ(0, p->pause());
    EXPECT_EQ(TavoLivePushStatusPaused, p->getLiveStatus());
    EXPECT_EQ(0, p->resume());
    EXPECT_EQ(TavoLivePushStatusPushing, p->getLiveStatus());
    EXPECT_EQ(0, p->stopPush());
    EXPECT_FALSE(Peer::HasStreamingTimer(*p));
  }
  // Each output plugin of the set is stopped: only the order matters.
  std::lock_guard<std::mutex> lock(SJ().mutex);
  std::vector<std::string> order;
  for (const auto& line : SJ().output) {
    if (order.empty() || order.back() != line)
      order.push_back(line);
  }
  EXPECT_EQ((std::vector<std::string>{"start " + url, "stop", "start " + url,
                                      "stop"}),
            order);
}

// The output size follows the rotation of raw frames: the first frame sets
// it, later ones only when the rotation changes, and never in screen push.
TEST_F(TavoLivePusherStreamTest, RawFramesSetTheOutputSizeOnRotation) {
  struct Case {
    int resolution;
    bool screen_push;
    std::vector<int> rotations;
    std::vector<std::string> sizes;
  } const kCases[] = {
      {7, false, {90, 90, 0, 0, -90}, {"720x1280", "1280x720", "720x1280"}},
      {5, false, {0, 0, 90}, {"720x1280", "720x1280"}},
      {7, true, {90, 0}, {}},
  };
  std::vector<char> frame(1280 * 720 * 3 / 2, 0x40);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.resolution);
    auto config = StreamConfig(c.resolution);
    config->externVideoFormat = 5;
    auto p = TavoLivePusher::initWithConfig(config);
    ASSERT_NE(nullptr, p);
    Peer::SetScreenPush(*p, c.screen_push);
    // The render that takes the size comes with the stream's preview.
    ASSERT_EQ(0, Peer::Engine(*p)->StartPreviewStream(nullptr, 0, 0, false));
    TakeSizes();
    for (int rotation : c.rotations) {
      p->sendVideoData(frame.data(), 1280, 720, static_cast<int>(frame.size()),
                       1000, rotation);
    }
    EXPECT_EQ(c.sizes, TakeSizes());
  }
}

// A frame whose size does not cover its layout is refused before any copy,
// with a running count; one that does reaches the stream as copied.
TEST_F(TavoLivePusherStreamTest, RawFramesAreCheckedBeforeTheCopy) {
  auto config = StreamConfig(5);
  config->externVideoFormat = 5;  // I420
  auto p = Previewing(config);
  ASSERT_NE(nullptr, p);
  const int need = 64 * 32 + 2 * 32 * 16;
  std::vector<char> frame(need + 16, 0x33);
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  struct Case {
    int w, h, size;
  } const kRefused[] = {
      {64, 32, need - 1}, {0, 32, need}, {64, -2, need}, {64, 32, -1}};
  for (const auto& c : kRefused)
    p->sendVideoData(frame.data(), c.w, c.h, c.size, 1000, 0);
  EXPECT_EQ(1, log.Count("4 refused so far"));
  p->sendVideoData(frame.data(), 64, 32, need, 2000, 0);
  frame.assign(frame.size(), 0);  // the caller's memory is not kept
  ASSERT_TRUE(WaitForStreamMedia(1, 0));
  std::lock_guard<std::mutex> lock(SJ().mutex);
  ASSERT_EQ(1u, SJ().items.size());
  const auto& item = *SJ().items[0];
  EXPECT_EQ(2000, item.pts);
  EXPECT_EQ(64, item.width);
  ASSERT_NE(nullptr, item.data());
  EXPECT_EQ(0x33, static_cast<uint8_t*>(item.data())[need - 1]);
}

TEST_F(TavoLivePusherStreamTest, MixedStreamsNeedThePreviewAndFormatOne) {
  auto early = TavoLivePusher::initWithConfig(StreamConfig(5));
  ASSERT_NE(nullptr, early);
  EXPECT_EQ(-4, early->addMixVideo(5, 320, 240, 0, 0, 0, 0.25f, 0.25f, false));
  EXPECT_EQ(-4, early->addMixAudio(1, 1, 44100));
  early.reset();

  auto p = Previewing(StreamConfig(5));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(-4, p->addMixAudio(1, 2, 44100));
  const int id = p->addMixAudio(1, 1, 44100);
  ASSERT_GE(id, 0);
  std::vector<int16_t> pcm(882, 100);
  const auto address =
      static_cast<int64_t>(reinterpret_cast<intptr_t>(pcm.data()));
  EXPECT_FALSE(p->inputMixAudioData(id + 1, address, 1764, 10));
  EXPECT_TRUE(p->inputMixAudioData(id, address, 1764, 20));
  p->removeMixAudio(id);
  EXPECT_FALSE(p->inputMixAudioData(id, address, 1764, 30));
  // An id no add call returned names no mixed video stream: nothing copied.
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  p->inputMixVideoData(3, address, 16, 16, 16, 384, 40, 0);
  EXPECT_EQ(1, log.Count("inputMixVideoData refused: unknown stream 3"));
}

// Each mixed video stream's frames are checked against the layout of its
// own format before any copy (texture streams carry no bytes); the mirror
// reaches the engine only as a change of the stream's state.
TEST_F(TavoLivePusherStreamTest, MixedVideoChecksItsFormatAndMirrorsOnChange) {
  auto p = Previewing(StreamConfig(5));
  ASSERT_NE(nullptr, p);
  const int i420 = p->addMixVideo(5, 64, 32, 0, 0.65f, 0.05f, 0.3f, 0.3f, true);
  const int bgra = p->addMixVideo(3, 16, 16, 0, 0, 0, 0.2f, 0.2f, true);
  const int texture = p->addMixVideo(14, 16, 16, 0, 0, 0, 0.2f, 0.2f, true);
  ASSERT_EQ((std::vector<int>{12, 13, 14}),
            (std::vector<int>{i420, bgra, texture}));
  std::vector<uint8_t> bytes(8192, 0x5a);
  const auto address =
      static_cast<int64_t>(reinterpret_cast<intptr_t>(bytes.data()));
  const int i420_need = 64 * 32 + 2 * 32 * 16;
  struct Case {
    int id, w, h, stride, size;
    bool taken;
  } const kCases[] = {
      {i420, 64, 32, 64, i420_need - 1, false},
      {i420, 64, 32, 80, i420_need, false},  // rows 80 bytes apart
      {i420, 64, 32, 64, i420_need, true},
      {bgra, 16, 16, 64, 64 * 16 - 1, false},
      {bgra, 16, 16, 64, 64 * 16, true},
      {texture, 16, 16, 0, 64, true},  // bytes ignored, none copied
  };
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  size_t taken = 0;
  for (const auto& c : kCases) {
    p->inputMixVideoData(c.id, address, c.w, c.h, c.stride, c.size, 100, 0);
    taken += c.taken;
  }
  EXPECT_EQ(1, log.Count("3 refused so far"));
  ASSERT_TRUE(WaitForStreamMedia(taken, 0));
  {
    std::lock_guard<std::mutex> lock(SJ().mutex);
    ASSERT_EQ(taken, SJ().items.size());
    std::vector<int> ids;
    for (const auto& item : SJ().items)
      ids.push_back(item->source_id);
    EXPECT_EQ((std::vector<int>{i420, bgra, texture}), ids);
    EXPECT_EQ(i420_need, SJ().items[0]->size());
    EXPECT_EQ(nullptr, SJ().items[2]->data());
  }

  for (bool mirror : {false, true, true, false})
    p->setMixVideoMirror(bgra, mirror);
  // Ids no add returned move and mirror nothing (0 would be the main
  // picture).
  p->setMixVideoMirror(99, true);
  p->changeMixVideoPosition(0, 0.5f, 0.5f, 0.1f, 0.1f);
  p->changeMixVideoPosition(bgra, 0.5f, 0.5f, 0.1f, 0.1f);
  {
    std::lock_guard<std::mutex> lock(SJ().mutex);
    EXPECT_EQ((std::vector<std::string>{"13 1", "13 0", "move 13"}),
              SJ().mirrors);
  }
  // A removed stream's frames are refused uncopied.
  p->removeMixVideo(i420);
  p->inputMixVideoData(i420, address, 64, 32, 64, i420_need, 200, 0);
  EXPECT_EQ(1, log.Count("inputMixVideoData refused: unknown stream 12"));
}

TEST_F(TavoLivePusherStreamTest, InteractiveModeForwardsTheMediaCalls) {
  auto target = std::make_shared<MediaTarget>();
  TavoLivePusher::setInteractivePusherFactory(
      [target](const std::shared_ptr<TavoLivePushConfig>&,
               const std::weak_ptr<TavoLivePusher>&) { return target; });
  auto config = TavoLivePushConfig::init();
  config->livePushMode = TavoLivePushInteractiveMode;
  auto p = TavoLivePusher::initWithConfig(config);
  TavoLivePusher::setInteractivePusherFactory(nullptr);
  ASSERT_NE(nullptr, p);
  char bytes[16] = {};
  p->sendVideoData(bytes, 4, 2, 12, 5, 90);
  p->sendPCMData(bytes, 16, 48000, 2, 6);
  EXPECT_EQ(7, p->addMixVideo(14, 4, 4, 0, 0, 0, 1, 1, true));
  p->changeMixVideoPosition(7, 0, 0, 1, 1);
  p->setMixVideoMirror(7, true);
  p->inputMixVideoData(7, 0, 4, 4, 4, 24, 1, 0);
  p->removeMixVideo(7);
  EXPECT_EQ(9, p->addMixAudio(2, 1, 48000));
  EXPECT_TRUE(p->inputMixAudioData(9, 0, 16, 1));
  p->removeMixAudio(9);
  p->sendVideoSampleBuffer(Picture(16, 16, 1));
  p->sendAudioSampleBuffer(nullptr, 3);
  // Encoded video belongs to the basic pusher alone.
  p->sendEncodedVideoDate(bytes, 4, 2, 16, 1, 1, 1);
  EXPECT_EQ((std::vector<std::string>{
                "video 4x2 12 5 90", "pcm 16 48000 2", "addMixVideo 14",
                "position 7", "mirror 7 1", "mixvideo 7 24", "removeMixVideo 7",
                "addMixAudio 2 1 48000", "mixaudio 9 16", "removeMixAudio 9",
                "videoSample", "audioSample 3"}),
            target->calls);
}

// A still screen: the last picture goes out again once the timer's clock is
// 100 ms past it, each time later; the first picture of a push sets the
// output size.
TEST_F(TavoLivePusherStreamTest, TheRepeatTimerResendsTheLastPicture) {
  auto config = StreamConfig(7);
  config->orientation = 1;
  auto p = TavoLivePusher::initWithConfig(config);
  ASSERT_NE(nullptr, p);
  // Resolution 7 has no preview of its own: preview the stream first.
  ASSERT_EQ(0, Peer::Engine(*p)->StartPreviewStream(nullptr, 0, 0, false));
  ASSERT_EQ(0, p->startPushWithURL("rtmp://127.0.0.1:1/live/s"));
  Peer::SyncStreamingTimer(*p);  // its first step has run
  TakeSizes();
  auto picture = Picture(64, 32, 1000);
  p->sendVideoSampleBuffer(picture);
  p->sendVideoSampleBuffer(Picture(64, 32, 1040));
  EXPECT_EQ(std::vector<std::string>{"32x64"}, TakeSizes());
  for (int i = 0; i < 8; ++i)
    Peer::StreamingTimerTick(*p);
  ASSERT_TRUE(WaitForStreamMedia(5, 0));
  std::lock_guard<std::mutex> lock(SJ().mutex);
  std::vector<int64_t> pts;
  for (const auto& item : SJ().items) {
    EXPECT_EQ(-90, item->rotation);
    pts.push_back(item->pts);
  }
  // Raw pictures go on from the caller's thread, in order.
  EXPECT_EQ((std::vector<int64_t>{1000000, 1040000, 1140000, 1240000, 1340000}),
            pts);
}

// A picture's orientation attachment decides its rotation over the
// configuration's; a turn to the other side sets the output size again, and
// the repeat timer resends a picture with its own rotation.
TEST_F(TavoLivePusherStreamTest, OrientationAttachmentsTurnThePicture) {
  auto config = StreamConfig(7);
  config->orientation = 1;  // -90 for pictures without an attachment
  auto p = TavoLivePusher::initWithConfig(config);
  ASSERT_NE(nullptr, p);
  ASSERT_EQ(0, Peer::Engine(*p)->StartPreviewStream(nullptr, 0, 0, false));
  ASSERT_EQ(0, p->startPushWithURL("rtmp://127.0.0.1:1/live/s"));
  Peer::SyncStreamingTimer(*p);
  TakeSizes();
  struct Case {
    int32_t orientation;
    int rotation;
    const char* size;  // set by this picture, "" when unchanged
  } const kCases[] = {
      {1, 0, "64x32"},   {1, 0, ""},        {6, 90, "32x64"},
      {8, -90, "32x64"}, {3, 180, "64x32"}, {2, 0, "64x32"},
      {0, -90, "32x64"}, {9, -90, ""},      {-1, -90, ""},
  };
  int64_t pts = 1000;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.orientation);
    auto picture = Picture(64, 32, pts);
    picture->setOrientation(c.orientation);
    p->sendVideoSampleBuffer(picture);
    pts += 40;
    ASSERT_TRUE(WaitForStreamMedia(static_cast<size_t>((pts - 1000) / 40), 0));
    std::vector<std::string> sizes = TakeSizes();
    EXPECT_EQ(c.size[0] ? std::vector<std::string>{c.size}
                        : std::vector<std::string>{},
              sizes);
    std::lock_guard<std::mutex> lock(SJ().mutex);
    EXPECT_EQ(c.rotation, SJ().items.back()->rotation);
  }
  // The last picture (rotation 180 from its attachment) goes out again.
  auto last = Picture(64, 32, pts);
  last->setOrientation(3);
  p->sendVideoSampleBuffer(last);
  for (int i = 0; i < 8; ++i)
    Peer::StreamingTimerTick(*p);
  const size_t sent = std::size(kCases) + 1;
  ASSERT_TRUE(WaitForStreamMedia(sent + 1, 0));
  std::lock_guard<std::mutex> lock(SJ().mutex);
  for (size_t i = sent - 1; i < SJ().items.size(); ++i)
    EXPECT_EQ(180, SJ().items[i]->rotation);
}

// The running timer holds the pusher weakly and is stopped by destory: no
// step runs on a destroyed pusher (ASan would see it), and the last picture
// is released once (a leak or a double release shows there too).
TEST_F(TavoLivePusherStreamTest, DestoryStopsARunningRepeatTimer) {
  Peer::SetStreamingTimerPeriodMs(1);
  auto p = TavoLivePusher::initWithConfig(StreamConfig(5));
  ASSERT_NE(nullptr, p);
  ASSERT_EQ(0, p->startPreview(TavoView::initWithFrame({{0, 0}, {90, 160}})));
  ASSERT_EQ(0, p->startPushWithURL("rtmp://127.0.0.1:1/live/s"));
  p->sendVideoSampleBuffer(Picture(64, 32, 1000));
  // Resent pictures arrive while the timer runs on its own.
  ASSERT_TRUE(WaitForStreamMedia(3, 0));
  p->destory();
  EXPECT_FALSE(Peer::HasStreamingTimer(*p));
  p.reset();
}

// Music started into the stream stops with the pusher, before its engine
// goes.
TEST_F(TavoLivePusherStreamTest, DestoryStopsTheBackgroundMusic) {
  auto p = TavoLivePusher::initWithConfig(StreamConfig(5));
  ASSERT_NE(nullptr, p);
  ASSERT_EQ(0, p->startPushWithURL("rtmp://127.0.0.1:1/live/s"));
  p->pusherTypeChangedWithStatus(TavoLivePushStatusPushing);
  ASSERT_EQ(0, p->startBGMWithMusicPathAsync(home_.path() + "/song.mp3"));
  p->destory();
  std::lock_guard<std::mutex> lock(SJ().mutex);
  EXPECT_EQ((std::vector<std::string>{"play", "stop"}), SJ().music);
}

// Microphone blocks make their mixed stream with the first block, which is
// sent too; a refused creation is tried again. Application audio that is
// big-endian arrives native-endian, its time moved onto the SDK's clock.
TEST_F(TavoLivePusherStreamTest, SampleAudioMakesTheMicStreamAndSwapsBytes) {
  auto p = TavoLivePusher::initWithConfig(StreamConfig(5));
  ASSERT_NE(nullptr, p);
  TavoAudioStreamDescription mono;
  mono.sampleRate = 48000;
  mono.channelsPerFrame = 1;
  auto block = [&](uint32_t flags, int64_t pts_ms) {
    TavoAudioStreamDescription d = mono;
    d.formatFlags = flags;
    return TavoSampleBuffer::audioSampleBuffer(
        d, {{0x01, 0x02, 0x03, 0x04}, {0x05, 0x06}}, pts_ms, 1000);
  };
  // Not previewing: the stream cannot be made yet.
  p->sendAudioSampleBuffer(block(0, 5), TavoSampleBuffer::kTypeAudioMic);
  ASSERT_EQ(0, p->startPreview(TavoView::initWithFrame({{0, 0}, {90, 160}})));
  p->sendAudioSampleBuffer(block(0, 10), TavoSampleBuffer::kTypeAudioMic);
  p->sendAudioSampleBuffer(block(0, 20), TavoSampleBuffer::kTypeAudioMic);
  const int64_t app_from = rtc::TimeMicros();
  p->sendAudioSampleBuffer(
      block(TavoSampleBuffer::kAudioFormatFlagIsBigEndian, 30),
      TavoSampleBuffer::kTypeAudioApp);
  const int64_t app_to = rtc::TimeMicros();
  ASSERT_TRUE(WaitForStreamMedia(0, 3));
  std::lock_guard<std::mutex> lock(SJ().mutex);
  // The microphone's mixed stream, then the application's source.
  EXPECT_EQ((std::vector<int>{2, 2}), SJ().audio_sources);
  std::vector<int64_t> times;
  int app_blocks = 0;
  for (const auto& a : SJ().audio) {
    const int64_t t = a->frame->time2 > 0 ? a->frame->time2 : a->frame->time1;
    EXPECT_EQ(3, a->frame->samples);
    if (t == 10000 || t == 20000) {
      times.push_back(t);
      continue;
    }
    ++app_blocks;
    EXPECT_GE(t, app_from);
    EXPECT_LE(t, app_to);
    const uint8_t* d = a->frame->data();
    ASSERT_NE(nullptr, d);
    EXPECT_EQ((std::vector<uint8_t>{0x02, 0x01, 0x04, 0x03, 0x06, 0x05}),
              std::vector<uint8_t>(d, d + 6));
  }
  std::sort(times.begin(), times.end());
  EXPECT_EQ((std::vector<int64_t>{10000, 20000}), times);
  EXPECT_EQ(1, app_blocks);
}

// The copy helpers: the size spans every plane's padded rows; the copy
// writes each plane's picture rows only, never past that size and never
// past a source row.
TEST_F(TavoLivePusherStreamTest, CopyHelpersStayInsideTheirBuffers) {
  EXPECT_EQ(0, TavoLivePusher::getVideoSampleBufferSize(nullptr));
  for (uint32_t format : {TavoPixelBuffer::kNV12Full, TavoPixelBuffer::kI420,
                          TavoPixelBuffer::kBGRA}) {
    SCOPED_TRACE(format);
    auto sample = Picture(33, 17, 0, format);
    ASSERT_NE(nullptr, sample);
    TavoPixelBuffer& pic = *sample->imageBuffer();
    size_t expect_size = 0;
    size_t picture_bytes = 0;
    const size_t planes = pic.isPlanar() ? pic.planeCount() : 1;
    for (size_t i = 0; i < planes; ++i) {
      const size_t stride =
          pic.isPlanar() ? pic.bytesPerRowOfPlane(i) : pic.bytesPerRow();
      const size_t rows = pic.isPlanar() ? pic.heightOfPlane(i) : 17;
      const size_t row = format == TavoPixelBuffer::kBGRA ? 33 * 4
                         : format == TavoPixelBuffer::kI420
                             ? pic.widthOfPlane(i)
                             : pic.widthOfPlane(i) * (i == 0 ? 1 : 2);
      ASSERT_GT(stride, row);  // padded rows
      uint8_t* base =
          pic.isPlanar() ? pic.baseAddressOfPlane(i) : pic.baseAddress();
      for (size_t r = 0; r < rows; ++r) {
        memset(base + r * stride, static_cast<int>(10 * i + r % 7 + 1), row);
        memset(base + r * stride + row, 0xEE, stride - row);
      }
      expect_size += stride * rows;
      picture_bytes += row * rows;
    }
    EXPECT_EQ(static_cast<int>(expect_size),
              TavoLivePusher::getVideoSampleBufferSize(sample));
    // An exact heap block: ASan reports any write past it.
    std::vector<uint8_t> out(expect_size, 0x55);
    EXPECT_EQ(-1, TavoLivePusher::convertVideoSampleBuffer(sample, nullptr));
    ASSERT_EQ(0, TavoLivePusher::convertVideoSampleBuffer(sample, out.data()));
    for (size_t i = 0; i < picture_bytes; ++i)
      ASSERT_NE(0xEE, out[i]) << i;  // no padding copied
    for (size_t i = picture_bytes; i < out.size(); ++i)
      ASSERT_EQ(0x55, out[i]) << i;
  }
}

// The screen-size check fits the long side to the screen's proportions,
// once per push, and skips a frame without a screen size.
TEST_F(TavoLivePusherStreamTest, ScreenSizeFollowsTheScreen) {
  EXPECT_EQ(720, Peer::ScreenShortSide(6, "iPhone10,3"));
  EXPECT_EQ(1088, Peer::ScreenShortSide(6, "iPhone12,1"));
  EXPECT_EQ(192, Peer::ScreenShortSide(0, ""));
  struct Case {
    int resolution, orientation, w, h;
    std::vector<std::string> sizes;
    bool checked;
  } const kCases[] = {
      {5, 0, 1170, 2532, {"720x1568"}, true},
      {5, 1, 1170, 2532, {"1568x720"}, true},
      {5, 0, 720, 1264, {}, true},  // 1264 -> 1280: the table's own size
      {5, 0, 0, 2532, {}, false},
      {5, 0, 1170, -1, {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.orientation << " " << c.w << "x" << c.h);
    auto config = StreamConfig(c.resolution);
    config->orientation = c.orientation;
    auto p = TavoLivePusher::initWithConfig(config);
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(0, Peer::Engine(*p)->StartPreviewStream(nullptr, 0, 0, false));
    TakeSizes();
    p->checkScreenSize(c.w, c.h);
    EXPECT_EQ(c.checked, Peer::ScreenSizeChecked(*p));
    EXPECT_EQ(c.sizes, TakeSizes());
    if (!c.sizes.empty()) {
      EXPECT_TRUE(config->enableExternSampleBufferSize);
      EXPECT_EQ((TavoSize{720, 1568}), config->sampleBufferSize);
    }
  }
}

// The extension's message under `key`, read as the extension reads it.
std::optional<ZephMessage> ExtensionMessage(ZephAppGroup& group,
                                            const std::string& key) {
  group.defaults().Reload();
  auto value = group.defaults().ObjectForKey(key);
  if (!value || !std::holds_alternative<std::string>(*value))
    return std::nullopt;
  return ZephDecodeMessage(std::get<std::string>(*value));
}

// The extension's side in this process: its own group object, as a second
// process would have.
TEST_F(TavoLivePusherStreamTest,
       ScreenPushTakesTheExtensionsFramesUntilFinished) {
  auto config = StreamConfig(5);
  config->fps = 25;
  auto p = TavoLivePusher::initWithConfig(config);
  ASSERT_NE(nullptr, p);
  auto ext = std::make_shared<ZephAppGroup>("group.push");
  std::atomic<int> stop_encoder{0};
  std::atomic<int> bitrate_posts{0};
  const int stop_token =
      ext->bus().AddObserver("StopScreenEncoder", [&] { ++stop_encoder; });
  const int bitrate_token =
      ext->bus().AddObserver("EncoderBitrateInfo", [&] { ++bitrate_posts; });
  ASSERT_GT(stop_token, 0);
  ASSERT_GT(bitrate_token, 0);
  EXPECT_EQ(-1, p->startScreenCapture(std::nullopt));
  EXPECT_EQ(-1, p->startScreenCapture(std::string()));
  ASSERT_EQ(0, p->startScreenCapture(std::string("group.push")));
  ASSERT_EQ(0, p->startScreenCapture(std::string("group.push")));

  ASSERT_EQ(0, p->startPushWithURL("rtmp://127.0.0.1:1/live/s"));
  p->pusherTypeChangedWithStatus(TavoLivePushStatusPushing);
  auto info = ExtensionMessage(*ext, "VideoFrameInfo");
  ASSERT_TRUE(info);
  EXPECT_EQ(25, ZephMessageInteger(*info, "VideoFrameRate"));
  ASSERT_TRUE(p->isPushing());

  // One frame: read once (a second capture call replaced the observers),
  // its screen size checked, pushed with its bytes.
  ZephVideoFrameFile frame;
  frame.data = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  frame.length = static_cast<int64_t>(frame.data.size());
  frame.width = 720;
  frame.height = 1568;
  frame.pts = 40000;
  frame.dts = 40000;
  frame.frameType = 1;
  frame.screenWidth = 1170;
  frame.screenHeght = 2532;
  ASSERT_TRUE(ZephWriteVideoFrameFile(
      ext->folder() + "/" + kZephVideoFrameFileName, frame));
  EXPECT_EQ(1, ext->bus().Post("VideoFrameChange"));
  ASSERT_TRUE(WaitForStreamMedia(0, 0, 1));
  EXPECT_TRUE(Peer::ScreenSizeChecked(*p));
  EXPECT_EQ((TavoSize{720, 1568}), Peer::SampleBufferSize(*p));

  // The engine's bitrate target reaches the extension.
  avcore::LivePusherCallbackData data;
  data.values[0] = 900;
  Peer::RaiseEvent(*p, 0xf003020e, data);
  Peer::Drain(*p);
  for (int i = 0; i < 20000 && bitrate_posts == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(1, bitrate_posts.load());
  auto bitrate = ExtensionMessage(*ext, "EncoderBitrateInfo");
  ASSERT_TRUE(bitrate);
  EXPECT_EQ(900, ZephMessageInteger(*bitrate, "bitrate"));

  EXPECT_EQ(0, stop_encoder.load());
  // The extension finishes: the push stops and the screen push ends.
  EXPECT_EQ(1, ext->bus().Post("FinishBroadcast"));
  for (int i = 0; i < 20000 && stop_encoder == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Told once: the second capture call replaced the first without it.
  EXPECT_EQ(1, stop_encoder.load());
  for (int i = 0; i < 20000 && ext->bus().Post("VideoFrameChange") != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(0, ext->bus().Post("AudioFrameChange"));
  EXPECT_FALSE(Peer::ExternSampleBufferSize(*p));
  EXPECT_EQ((TavoSize{0, 0}), Peer::SampleBufferSize(*p));
  ext->bus().RemoveObserver(stop_token);
  ext->bus().RemoveObserver(bitrate_token);
  std::lock_guard<std::mutex> lock(SJ().mutex);
  ASSERT_EQ(1u, SJ().packets.size());
  EXPECT_EQ("stop", SJ().output.back());
}

// The extension hands its frames and the end of the broadcast over the
// shared defaults' keys, from its own group object as a second process
// would.
TEST_F(TavoLivePusherStreamTest, ScreenPushFollowsTheSharedDefaultsKeys) {
  auto config = StreamConfig(5);
  auto p = TavoLivePusher::initWithConfig(config);
  ASSERT_NE(nullptr, p);
  auto ext = std::make_shared<ZephAppGroup>("group.keys");
  std::atomic<int> stop_encoder{0};
  const int stop_token =
      ext->bus().AddObserver("StopScreenEncoder", [&] { ++stop_encoder; });
  ASSERT_GT(stop_token, 0);
  // An earlier broadcast's end, still stored, is no change.
  ext->defaults().SetObject("FinishBroadcast", int64_t{1});
  ASSERT_TRUE(ext->defaults().Synchronize());
  ASSERT_EQ(0, p->startScreenCapture(std::string("group.keys")));
  ASSERT_EQ(0, p->startPushWithURL("rtmp://127.0.0.1:1/live/s"));
  p->pusherTypeChangedWithStatus(TavoLivePushStatusPushing);
  ASSERT_TRUE(p->isPushing());

  // Values that are not a frame, and other keys, push nothing.
  p->observeValueForKeyPath("VideoPackage", std::string("not a frame"));
  p->observeValueForKeyPath("VideoPackage", std::nullopt);
  p->observeValueForKeyPath("VideoFrame", std::string("x"));
  EXPECT_TRUE(p->isPushing());

  ZephVideoFrameFile frame;
  frame.data = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  frame.length = static_cast<int64_t>(frame.data.size());
  frame.width = 720;
  frame.height = 1568;
  frame.pts = 80000;
  frame.dts = 80000;
  frame.frameType = 1;
  frame.screenWidth = 1170;
  frame.screenHeght = 2532;
  const auto bytes = ZephSerializeVideoFrame(frame, ZephPlistFormat::kXml);
  ASSERT_FALSE(bytes.empty());
  ext->defaults().SetObject("VideoPackage",
                            std::string(bytes.begin(), bytes.end()));
  ASSERT_TRUE(ext->defaults().Synchronize());
  ASSERT_TRUE(WaitForStreamMedia(0, 0, 1));
  EXPECT_TRUE(Peer::ScreenSizeChecked(*p));
  EXPECT_EQ((TavoSize{720, 1568}), Peer::SampleBufferSize(*p));

  // A new value of the end key stops the push and ends the screen push
  // (from the observer's own thread, which removes that observer).
  ext->defaults().SetObject("FinishBroadcast", int64_t{2});
  ASSERT_TRUE(ext->defaults().Synchronize());
  for (int i = 0; i < 20000 && stop_encoder == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(1, stop_encoder.load());
  EXPECT_FALSE(p->isPushing());
  EXPECT_EQ((TavoSize{0, 0}), Peer::SampleBufferSize(*p));
  ext->bus().RemoveObserver(stop_token);
  std::lock_guard<std::mutex> lock(SJ().mutex);
  ASSERT_EQ(1u, SJ().packets.size());
  EXPECT_EQ("stop", SJ().output.back());
}

}  // namespace tavo_api::test_stream_input
