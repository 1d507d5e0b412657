/*
 * Runs the plugin against a fake encoder and two recording peers, and checks what comes out at
 * each end. Frames enter through the core, or straight through DataProcess on the plugin's queue,
 * and FakeEncoder answers inside Encode, so a frame that has left the queue has already reached
 * the sink. FakeLog and the fixture's state list are filled while the plugin works and read by the
 * test under their mutexes. A typical test calls InitEnc first, sends frames, and drains the queue
 * before it looks at packets, statistics or the delay list. One test passes a null factory to use
 * the shipped encoders instead.
 */
#include "plugins/video_encoder_plugin.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/rtc_base/location.h"
#include "core/duv_video_frame.h"
#include "core/event_msg.h"
#include "core/image_format.h"
#include "core/micro_core.h"
#include "core/video_packet.h"
#include "encoders/dynamic_video_encoder.h"
#include "encoders/encoded_frame_details.h"
#include "gtest/gtest.h"

namespace avcore {
namespace {

constexpr int kEncoderPluginId = 5;
constexpr int kRenderId = 6;
// An upper bound, not a delay: a test that goes wrong fails after five seconds instead of hanging,
// and a task holding the queue lets go by itself.
constexpr int kEncoderWaitMs = 5000;

// What the fake encoder was asked, shared with the test.
struct FakeLog {
  // Guards the vectors, which the encoder side fills while the test reads them. The plain values
  // further down are changed by the tests when no frame is in flight.
  std::mutex mutex;
  std::vector<avbase::VideoEncoderFormat> formats;
  std::vector<avbase::VideoEncoderSettings> settings;
  // The type the plugin asked for, which can differ from what comes back: the first frame is
  // logged as 2 yet returned as a key frame.
  std::vector<int> frame_types;
  // Pairs of bits per second and frames per second, as handed to SetRates.
  std::vector<std::pair<int, int>> rates;
  std::vector<std::pair<int32_t, int64_t>> options;
  int64_t kind = avbase::kEncoderHardware;
  int64_t alignment = 16;
  // Frames return with dts = pts - dts_lag_us; none when `silent`.
  int64_t dts_lag_us = 0;
  bool silent = false;
};

// Encodes synchronously: each frame comes back at once as a tiny Annex B
// access unit, with the input's pts.
class FakeEncoder : public avbase::VideoEncoder {
 public:
  explicit FakeEncoder(FakeLog* log) : log_(log) {}
  int InitEncode(const avbase::VideoEncoderSettings& s, int) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->settings.push_back(s);
    return 0;
  }
  int Release() override { return 0; }
  int RegisterEncodeCompleteCallback(
      avbase::VideoEncoderCallback* callback) override {
    callback_ = callback;
    return 0;
  }
  int Encode(const std::shared_ptr<avbase::VideoFrame>& frame,
             int frame_type) override {
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      log_->frame_types.push_back(frame_type);
      // The request is logged and success returned, so the plugin sees an accepted frame that
      // never comes back. This is how the delay list is made to fill up.
      if (log_->silent)
        return 0;
    }
    if (!frame || !callback_)
      return -1;
    // The first frame of a new encoder is a key frame even when a delta frame was asked for; later
    // ones are key frames on request alone. In Emit's numbering 1 is a key frame and 2 a delta
    // frame.
    const bool key = frame_type == avbase::kVideoFrameKey || first_;
    first_ = false;
    Emit(key ? 1 : 2, frame->timestamp_us);
    return 0;
  }
  // A frame of `type` (3 = parameter sets) with the given pts.
  void Emit(int type, int64_t pts_us) {
    // The same eight bytes go out for every type, so the packet types the tests expect follow from
    // `type` and not from the payload.
    static const uint8_t kUnit[] = {0, 0, 0, 1, 0x65, 0x88, 0x80, 0x10};
    void* payload = malloc(sizeof(kUnit));
    memcpy(payload, kUnit, sizeof(kUnit));
    auto out = avbase::EncodedVideoFrame::Create(payload, sizeof(kUnit), 64, 48,
                                                 0, 777, pts_us, type, 0,
                                                 avbase::kVideoCodecH264);
    avbase::EncodedFrameDetails d;
    // With a lag of 50000, a frame with pts 1000000 gets dts 950000. With the default of 0 both
    // are equal.
    d.dts_us = pts_us - log_->dts_lag_us;
    // A marker value: it shows up as a packet's input time when the frame's pts finds no match in
    // a delay list that still has entries.
    d.extra_time_b = 4242;
    // Start 10 and finish 13 must arrive in the packet as an encode duration of 3 ms.
    d.encode_start_ms = 10;
    d.encode_finish_ms = 13;
    d.qp = 27;
    // Distinct per frame, so a field copied from the wrong place shows.
    d.picture_id = static_cast<uint16_t>(0x7000 + pts_us / 50000);
    d.temporal_layer_id = 2;
    d.reference_picture_id_delta = type == 2 ? 3 : 0;
    avbase::SetEncodedFrameDetails(out.get(), d);
    // Runs on the caller's thread and needs a registered callback, so tests may call Emit directly
    // only after InitEnc has succeeded.
    callback_->OnEncodedImage(out);
  }
  // Delivers the event at once on the calling thread. It does not pass through the plugin's queue,
  // so a test must drain earlier frames first if their order matters.
  void SendEvent(std::shared_ptr<avbase::VideoEncoderEventBase> event) {
    callback_->OnEncoderEvent(event);
  }
  int Flush() override { return 0; }
  std::vector<int> GetSupportedPixelFormats() override { return {0}; }
  int SetRates(int bps, int fps) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->rates.emplace_back(bps, fps);
    return 0;
  }
  int SetOption(
      const std::shared_ptr<avbase::VideoEncoderOptionBase>& o) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->options.emplace_back(o->option, o->value);
    return 0;
  }
  int GetOption(
      const std::shared_ptr<avbase::VideoEncoderOptionBase>& o) override {
    if (o->option == avbase::kOptionImplementationKind) {
      o->value = log_->kind;
      return 0;
    }
    if (o->option == avbase::kOptionWidthAlignment) {
      o->value = log_->alignment;
      return 0;
    }
    // Options other than the two above count as not answered, so the plugin has to manage without
    // them.
    return -1;
  }

 private:
  FakeLog* const log_;
  avbase::VideoEncoderCallback* callback_ = nullptr;
  bool first_ = true;
};

class FakeFactory : public avbase::VideoEncoderFactory {
 public:
  FakeFactory(FakeLog* log, FakeEncoder** last) : log_(log), last_(last) {}
  std::unique_ptr<avbase::VideoEncoder> CreateVideoEncoder(
      const avbase::VideoEncoderFormat& format) override {
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      log_->formats.push_back(format);
    }
    // The caller owns the encoder. The raw pointer left with the test is valid until that owner
    // destroys it, and the next creation overwrites it.
    auto encoder = std::make_unique<FakeEncoder>(log_);
    *last_ = encoder.get();
    return encoder;
  }
  const std::vector<avbase::VideoEncoderFormat>& GetSupportedFormats()
      override {
    return formats_;
  }

 private:
  FakeLog* const log_;
  FakeEncoder** const last_;
  std::vector<avbase::VideoEncoderFormat> formats_;
};

// Both ends of the plugin: the packet sink (inline) and the render plugin
// that hears which encoder runs.
class Peer : public PluginInterface {
 public:
  Peer(MicroCoreHandler* core, int id)
      : PluginInterface(core,
                        id,
                        "peer",
                        "pr",
                        nullptr,
                        SerialTaskQueue::kModeNoThread) {}
  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo>) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Data of another type is stored as a null entry instead of being dropped, so the packet count
    // stays true and the test's null check catches it.
    packets_.push_back(std::dynamic_pointer_cast<VideoPacket>(data));
    return 0;
  }
  int MsgProcess(std::shared_ptr<PluginMsg> msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Messages that are not ExEventMsg are ignored, so events().back() is the latest event even if
    // other messages follow it.
    if (auto ex = std::dynamic_pointer_cast<ExEventMsg>(msg))
      events_.push_back(ex);
    return 0;
  }
  int LinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) override {
    return 0;
  }
  // Returns a copy made under the lock, so the test can walk it while further packets arrive.
  std::vector<std::shared_ptr<VideoPacket>> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  std::vector<std::shared_ptr<ExEventMsg>> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<VideoPacket>> packets_;
  std::vector<std::shared_ptr<ExEventMsg>> events_;
};

std::shared_ptr<duv::VideoFrame> I420Frame(int64_t pts_us) {
  // Tightly packed planes: 64 bytes per luma row and 32 per chroma row for a 64x48 picture, with
  // the fourth plane unused.
  const int32_t strides[4] = {64, 32, 32, 0};
  auto frame = std::make_shared<duv::VideoFrame>(64, 48, strides,
                                                 kImageFormatI420, pts_us, 0);
  if (frame->data)
    memset(frame->data, 0x80, static_cast<size_t>(frame->size));
  return frame;
}

// The defaults give a key frame interval of 40 / 20 = 2 seconds; tests override single fields.
VideoEncoderInitConfig Config() {
  VideoEncoderInitConfig c;
  c.width = 64;
  c.height = 48;
  c.fps = 20;
  c.gop_frames = 40;
  c.bitrate_kbps = 600;
  return c;
}

class VideoEncoderPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the plugin exists, so no report is missed. Reports may come on the plugin's
    // thread, hence the lock around states_.
    core_.SetNotifyHandler([this](std::shared_ptr<PluginMsg> msg) {
      if (auto* s = dynamic_cast<VideoEncoderStateRsp*>(msg.get())) {
        EXPECT_EQ(uint64_t{kPluginMsgVideoEncoderStateRsp}, msg->type());
        EXPECT_EQ(0, s->value2);
        std::lock_guard<std::mutex> lock(mutex_);
        states_.push_back(s->code);
      }
      return 0;
    });
    // The factory gets the address of encoder_, which stays null until InitEnc makes the plugin
    // create an encoder.
    plugin_ = std::make_shared<VideoEncoderPlugin>(
        &core_, kEncoderPluginId,
        std::make_unique<FakeFactory>(&log_, &encoder_));
    sink_ = std::make_shared<Peer>(&core_, 12);
    render_ = std::make_shared<Peer>(&core_, kRenderId);
    ASSERT_EQ(0, plugin_->Init());
    ASSERT_EQ(0, render_->Init());
    plugin_->SetTargetPluginId(kRenderId);
    ASSERT_EQ(0, core_.LinkSourceDest(plugin_, sink_, nullptr));
    Sync();
  }
  void TearDown() override {
    // The plugin is stopped before the fixture's members go: the notify handler uses mutex_ and
    // states_, which are destroyed ahead of plugin_ and core_.
    plugin_->UnInit();
    render_->UnInit();
    core_.UnlinkAll();
  }
  void Sync() {
    ASSERT_TRUE(plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {}));
  }
  // The marker is posted as a data task, so it lines up behind the frames already sent, and its
  // running means they have been processed. An InvokeInternal as in Sync gives no such marker in
  // the data queue.
  void Drain() {
    rtc::Event done(false, false);
    ASSERT_EQ(0, plugin_->GetTaskQueue()->PostTask(CoreTask::create(
                     RTC_FROM_HERE, "drain", kTaskData, [&] { done.Set(); })));
    ASSERT_TRUE(done.Wait(kEncoderWaitMs));
  }
  void Send(int64_t pts_us) {
    ASSERT_EQ(0, core_.SendData(plugin_, I420Frame(pts_us)));
  }
  // Calls DataProcess directly on the plugin's thread, which its state requires, to get at the
  // return code that SendData does not pass on.
  int Process(std::shared_ptr<PluginData> data) {
    int result = 0;
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
      result = plugin_->DataProcess(std::move(data), nullptr);
    });
    return result;
  }
  int CountState(uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (uint32_t s : states_)
      n += s == code;
    return n;
  }
  std::vector<int> FrameTypes() {
    std::lock_guard<std::mutex> lock(log_.mutex);
    return log_.frame_types;
  }

  // Declared first and so destroyed last: the encoder and the factory inside plugin_ hold plain
  // pointers to it.
  FakeLog log_;
  FakeEncoder* encoder_ = nullptr;
  MicroCoreHandler core_;
  std::shared_ptr<VideoEncoderPlugin> plugin_;
  std::shared_ptr<Peer> sink_;
  std::shared_ptr<Peer> render_;
  std::mutex mutex_;
  std::vector<uint32_t> states_;
};

TEST_F(VideoEncoderPluginTest, RefusesWorkBeforeInit) {
  const int kNotInit = static_cast<int>(kVideoEncoderNotInitialised);
  EXPECT_EQ(kNotInit, Process(I420Frame(1000)));
  EXPECT_EQ(1, CountState(kVideoEncoderNotInitialised)) << "frame: sent";
  EXPECT_EQ(kNotInit, plugin_->ForceIdr());
  EXPECT_EQ(kNotInit, plugin_->UnInitEnc());
  EXPECT_EQ(3, CountState(kVideoEncoderNotInitialised));
  // These two requests return the code without sending a report, so the count stays at the three
  // from the frame, ForceIdr and UnInitEnc.
  EXPECT_EQ(kNotInit, plugin_->UpdateConfigReq(800, 880));
  EXPECT_EQ(kNotInit, plugin_->SwitchEncoderType(1));
  EXPECT_EQ(3, CountState(kVideoEncoderNotInitialised)) << "returned only";
  // Null data gets its own code even though the plugin is not initialised, so that check has to
  // come before the state check.
  EXPECT_EQ(static_cast<int>(kVideoEncoderNullData), Process(nullptr));
  EXPECT_EQ(1, CountState(kVideoEncoderNullData));
  EXPECT_EQ(0, plugin_->GetStatistics().total_frames);
}

TEST_F(VideoEncoderPluginTest, InitBuildsFormatSettingsAndTellsRender) {
  struct Case {
    int gop, fps, codec;
    uint8_t software;
    int64_t kind;
    int32_t want_codec_type, want_profile, want_interval, want_impl;
    int32_t want_render_format;
  };
  // The interval is the GOP length in seconds, not cut down: 25 / 25 gives 1, 40 / 20 gives 2, and
  // 50 / 20 = 2.5 gives 3. Codec 1 turns into codec type 4 with profile 0, codec 0 into type 3
  // with profile 5.
  const Case kCases[] = {
      {25, 25, 0, 0, 1, 3, 5, 1, 1, 5},
      {50, 20, 1, 0, 1, 4, 0, 3, 1, 5},
      {40, 20, 0, 1, 0, 3, 5, 2, 0, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.gop * 100 + c.fps);
    {
      // The log is emptied for each case, so the size checks below prove that one InitEnc creates
      // and initialises exactly one encoder.
      std::lock_guard<std::mutex> lock(log_.mutex);
      log_.kind = c.kind;
      log_.formats.clear();
      log_.settings.clear();
    }
    VideoEncoderInitConfig config = Config();
    config.gop_frames = c.gop;
    config.fps = c.fps;
    config.codec = c.codec;
    config.software_encoder = c.software;
    ASSERT_EQ(0, plugin_->InitEnc(config));
    ASSERT_EQ(1u, log_.formats.size());
    EXPECT_EQ(c.want_codec_type, log_.formats[0].codec.codec_type);
    EXPECT_EQ(c.want_profile, log_.formats[0].codec.profile);
    EXPECT_EQ(c.codec, log_.formats[0].codec.hevc_profile);
    EXPECT_EQ(c.want_impl, log_.formats[0].implementation);
    EXPECT_EQ("true", log_.formats[0].params.at("enable_dynamic"));
    ASSERT_EQ(1u, log_.settings.size());
    EXPECT_EQ(c.want_interval, log_.settings[0].key_frame_interval_s);
    EXPECT_EQ(600, log_.settings[0].start_bitrate_kbps);
    EXPECT_EQ(c.fps, log_.settings[0].frame_rate);
    // The render peer keeps the events of earlier cases too, so the last one is the one that
    // belongs to this InitEnc.
    auto events = render_->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(4u, events.back()->event_id);
    EXPECT_EQ(c.kind == 1 ? 1 : 0, events.back()->values[0]);
    EXPECT_EQ(c.want_render_format, events.back()->values[1]);
    // The flag follows what the encoder answers about itself, here c.kind, and not merely what the
    // configuration asked for.
    EXPECT_EQ(c.kind == 0, plugin_->GetStatistics().software);
    ASSERT_EQ(0, plugin_->UnInitEnc());
  }
  // Hardware with pixel-buffer input wants pixel buffers.
  VideoEncoderInitConfig config = Config();
  config.pixel_format = 3;
  log_.kind = 1;
  ASSERT_EQ(0, plugin_->InitEnc(config));
  EXPECT_EQ(3, render_->events().back()->values[1]);
  // A frame rate of 0 would divide by zero: refused.
  ASSERT_EQ(0, plugin_->UnInitEnc());
  config.fps = 0;
  EXPECT_EQ(static_cast<int>(kVideoEncoderInitFailed),
            plugin_->InitEnc(config));
}

// With the shipped encoders: the software one (the own H.264 encoder) and
// the hardware one both start, one after the other; H.265 has no software
// encoder, so asking for it in software fails the init instead of taking
// frames that would never be encoded.
TEST(VideoEncoderPluginShippedTest, InitFailsWhenNoEncoderOfTheKindExists) {
  MicroCoreHandler core;
  auto plugin =
      std::make_shared<VideoEncoderPlugin>(&core, kEncoderPluginId, nullptr);
  ASSERT_EQ(0, plugin->Init());
  VideoEncoderInitConfig config = Config();
  config.software_encoder = 1;
  EXPECT_EQ(0, plugin->InitEnc(config));
  EXPECT_EQ(0, plugin->UnInitEnc());
  config.codec = 1;
  EXPECT_EQ(static_cast<int>(kVideoEncoderInitFailed), plugin->InitEnc(config));
  // A failed init leaves the plugin uninitialised, so there is nothing to undo and the next
  // InitEnc can follow directly.
  EXPECT_EQ(static_cast<int>(kVideoEncoderNotInitialised), plugin->UnInitEnc());
  config.codec = 0;
  config.software_encoder = 0;
  EXPECT_EQ(0, plugin->InitEnc(config));
  EXPECT_EQ(0, plugin->UnInitEnc());
  plugin->UnInit();
}

TEST_F(VideoEncoderPluginTest, PacketsCarryTypesTimesAndParameterSetFlag) {
  // In microseconds. The packets carry the dts as their pts, so the lag reappears as a cts of 50
  // ms, and the picture id check below adds 50000 back to reach the encoder's pts.
  log_.dts_lag_us = 50000;
  ASSERT_EQ(0, plugin_->InitEnc(Config()));
  ASSERT_TRUE(encoder_);
  for (int i = 0; i < 3; ++i)
    Send(1000000 + i * 50000);
  // The event after this is delivered on the test's thread. Without the drain it could overtake
  // the first key frame, which would then use up the flag meant for the parameter sets.
  Drain();
  // The encoder is then rebuilt and switched: each makes the next key frame
  // carry the flag again. A parameter-set frame takes it first.
  encoder_->SendEvent(std::make_shared<avbase::VideoEncoderEventReconfigure>());
  // Runs on the plugin's thread and waits, so the parameter sets are out before the forced key
  // frame is sent.
  plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                          [&] { encoder_->Emit(3, 2000000); });
  ASSERT_EQ(0, plugin_->ForceIdr());
  Send(1150000);
  Drain();
  auto sw = std::make_shared<avbase::VideoEncoderEventImpSwitch>();
  sw->direction = avbase::VideoEncoderEventImpSwitch::kToSoftware;
  encoder_->SendEvent(sw);
  ASSERT_EQ(0, plugin_->ForceIdr());
  Send(1200000);
  Drain();
  // A forced key frame with no event before it: its flag must stay 0, which shows that the flag is
  // tied to encoder changes and not to key frames as such.
  ASSERT_EQ(0, plugin_->ForceIdr());
  Send(1250000);
  Drain();

  const auto p = sink_->packets();
  ASSERT_EQ(7u, p.size());
  // Packet types: 5 for a key frame, 1 for a delta frame, 9 for parameter sets. Read with kFlags,
  // the first frame, the parameter sets after the reconfigure and the key frame after the switch
  // carry the flag.
  const int32_t kTypes[] = {5, 1, 1, 9, 5, 5, 5};
  const uint8_t kFlags[] = {1, 0, 0, 1, 0, 1, 0};
  for (size_t i = 0; i < p.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(p[i]);
    EXPECT_EQ(kTypes[i], p[i]->packet_type);
    EXPECT_EQ(kFlags[i], p[i]->sps_pps_update);
    EXPECT_EQ(kPluginDataEncodedVideo, p[i]->type());
    EXPECT_EQ(VideoPacket::kCodecH264, p[i]->codec);
    EXPECT_EQ(p[i]->pts, p[i]->dts);
    EXPECT_EQ(50, p[i]->cts) << "ms";
    // The size stays at eight because a four-byte length replaces the four-byte start code; its
    // last byte is then 4, the bytes that follow.
    ASSERT_EQ(8, p[i]->size);
    EXPECT_EQ(4, p[i]->data[3]) << "length-prefixed";
    EXPECT_EQ(3, p[i]->encode_duration_ms);
    EXPECT_EQ(777, p[i]->capture_time_ms);
    // What the RTC output hands its engine with the frame.
    EXPECT_EQ(0x7000 + (p[i]->pts + 50000) / 50000, p[i]->picture_id);
    EXPECT_EQ(2, p[i]->temporal_layer);
    EXPECT_EQ(kTypes[i] == 1 ? 3 : 0, p[i]->reference_picture_delta);
  }
  EXPECT_EQ(1000000 - 50000, p[0]->pts);
  // The entry is found by the encoder's pts of 1000000, not by the packet's shifted pts of 950000.
  EXPECT_GT(p[0]->input_time_ms, 0);
  EXPECT_NE(4242, p[0]->input_time_ms) << "matched in the delay list";
  EXPECT_EQ(0, p[3]->input_time_ms) << "parameter sets skip the list";
  // The switch told the render plugin that software now runs.
  EXPECT_EQ(0, render_->events().back()->values[0]);

  const VideoEncoderStatistics stats = plugin_->GetStatistics();
  EXPECT_EQ(6, stats.total_frames) << "parameter sets not counted";
  // Six counted frames of 8 bytes, or 64 bits, each.
  EXPECT_EQ(6 * 64, stats.total_bits);
  EXPECT_EQ(27, stats.last_qp);
  // Six frames went in and six came back, and each took its own entry out of the list.
  EXPECT_EQ(0u, plugin_->delay_list_size());
}

TEST_F(VideoEncoderPluginTest, ForceIdrMakesExactlyOneKeyFrame) {
  ASSERT_EQ(0, plugin_->InitEnc(Config()));
  Send(1000);
  Drain();
  ASSERT_EQ(0, plugin_->ForceIdr());
  for (int i = 1; i < 5; ++i)
    Send(1000 + i * 50000);
  Drain();
  // These are the requested types. ForceIdr marks the next frame alone: the second request is 1
  // and the mark is gone by the third.
  EXPECT_EQ((std::vector<int>{2, 1, 2, 2, 2}), FrameTypes());
}

TEST_F(VideoEncoderPluginTest, RatesAndSwitchRequests) {
  ASSERT_EQ(0, plugin_->InitEnc(Config()));
  EXPECT_EQ(0, plugin_->UpdateConfigReq(800, 880));
  // Any value but 1 asks for software, so 7 reaches the encoder as option 200 with value 0.
  EXPECT_EQ(0, plugin_->SwitchEncoderType(7));
  EXPECT_EQ(0, plugin_->SwitchEncoderType(1));
  // Bitrate through the engine's message: bits per second.
  core_.SendMsg(kEncoderPluginId,
                std::make_shared<ExEventMsg>(2, 500000, 0, 0, 0, 0, 0, "", ""));
  // The calls above wait for their result, but the message is only posted, so the queue must catch
  // up before the log is read.
  Sync();
  // The call's 800 kbps is scaled to 800000, the message's 500000 passes unscaled, and both keep
  // the configured 20 fps. The maximum of 880 appears in neither list.
  std::lock_guard<std::mutex> lock(log_.mutex);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{800000, 20}, {500000, 20}}),
            log_.rates);
  EXPECT_EQ((std::vector<std::pair<int32_t, int64_t>>{{200, 0}, {200, 1}}),
            log_.options);
}

TEST_F(VideoEncoderPluginTest, QueueFullWarnsOnceAndRecovers) {
  ASSERT_EQ(0, plugin_->InitEnc(Config()));
  // Holds the queue with a command task (not counted as waiting media)
  // while frames pile up behind it, then waits until all were encoded.
  size_t encoded = 0;
  auto fill = [&](int frames) {
    rtc::Event release(false, false);
    rtc::Event running(false, false);
    plugin_->GetTaskQueue()->PostTask(
        CoreTask::create(RTC_FROM_HERE, "hold", /*type=*/1, [&] {
          running.Set();
          release.Wait(kEncoderWaitMs);
        }));
    // Frames are sent only once the hold task occupies the thread; otherwise the first ones could
    // be encoded before the rest had piled up.
    ASSERT_TRUE(running.Wait(kEncoderWaitMs));
    for (int i = 0; i < frames; ++i)
      Send(1000 + i * 1000);
    release.Set();
    encoded += frames;
    // Polls instead of calling Drain, whose marker is a data task itself: behind 13 frames it
    // could count as the thirteenth waiting item and set off the warning.
    for (int spins = 0; FrameTypes().size() < encoded && spins < 5000; ++spins)
      rtc::Event(false, false).Wait(1);
    ASSERT_EQ(encoded, FrameTypes().size());
  };
  // The first frame runs with the others waiting behind it.
  fill(13);
  EXPECT_EQ(0, CountState(kVideoEncoderQueueFull)) << "12 waiting";
  fill(14);
  EXPECT_EQ(1, CountState(kVideoEncoderQueueFull)) << "13 waiting";
  EXPECT_EQ(1, CountState(kVideoEncoderQueueDrained));
  // The first frame sees 19 waiting and warns. The next ones still see 13 or more but stay quiet
  // until the queue has drained to the lower mark, which re-arms the warning.
  fill(20);
  EXPECT_EQ(2, CountState(kVideoEncoderQueueFull));
  EXPECT_EQ(2, CountState(kVideoEncoderQueueDrained));

  // The engine's answer to the warning, from inside its handler on the
  // plugin's thread: the waiting frames go, and the warning is re-armed.
  core_.SetNotifyHandler([this](std::shared_ptr<PluginMsg> msg) {
    auto* s = dynamic_cast<VideoEncoderStateRsp*>(msg.get());
    // The flush runs before mutex_ is taken, so a report sent during it could not block on a lock
    // this thread already holds.
    if (s && s->code == kVideoEncoderQueueFull)
      plugin_->FlushQueue();
    if (s) {
      std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back(s->code);
    }
    return 0;
  });
  // 13 + 14 + 20 = 47 frames at this point.
  const size_t before = FrameTypes().size();
  rtc::Event release(false, false);
  rtc::Event running(false, false);
  plugin_->GetTaskQueue()->PostTask(
      CoreTask::create(RTC_FROM_HERE, "hold", /*type=*/1, [&] {
        running.Set();
        release.Wait(kEncoderWaitMs);
      }));
  ASSERT_TRUE(running.Wait(kEncoderWaitMs));
  for (int i = 0; i < 20; ++i)
    Send(100000 + i * 1000);
  release.Set();
  // The flush also takes any marker task queued behind the frames: poll.
  for (int spins = 0;
       plugin_->GetTaskQueue()->PendingDataTasks() > 0 && spins < 5000;
       ++spins) {
    rtc::Event(false, false).Wait(1);
  }
  // Now that no data task waits, a marker can no longer be flushed; it runs after the frame that
  // was being processed.
  Drain();
  EXPECT_EQ(3, CountState(kVideoEncoderQueueFull));
  EXPECT_EQ(2, CountState(kVideoEncoderQueueDrained)) << "flushed: no drain";
  // The first frame raised the warning and was still encoded; the 19 behind it were dropped,
  // giving 48.
  EXPECT_EQ(before + 1, FrameTypes().size()) << "only the running frame";
}

TEST_F(VideoEncoderPluginTest, DelayListIsBoundedAndClearedAtUnInit) {
  log_.silent = true;  // nothing ever comes back
  ASSERT_EQ(0, plugin_->InitEnc(Config()));
  // In bursts that the data queue's bound never refuses, however slowly the
  // plugin thread runs.
  for (int i = 0; i < 300; ++i) {
    Send(1000 + i * 1000);
    if (i % 50 == 49)
      Drain();
  }
  Drain();
  // 300 frames went in and none came back, so 44 entries had to give way to keep the bound of 256.
  EXPECT_EQ(VideoEncoderPlugin::kMaxDelayEntries, plugin_->delay_list_size());
  ASSERT_EQ(0, plugin_->UnInitEnc());
  EXPECT_EQ(0u, plugin_->delay_list_size());

  // A frame whose pts is not in the list takes time_b as its input time.
  log_.silent = false;
  ASSERT_EQ(0, plugin_->InitEnc(Config()));
  Send(5000);
  Drain();
  plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                          [&] { encoder_->Emit(2, 123); });
  const auto p = sink_->packets();
  ASSERT_EQ(2u, p.size());
  // With nothing in the list the packet gets 0, even though the frame itself carries 4242.
  EXPECT_EQ(0, p[1]->input_time_ms) << "empty list: no times";
  Send(6000);
  Send(7000);
  plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {});
  Drain();
  // Changed after the drain, with the encoder idle. The frame at 8000 then leaves an entry behind,
  // so the lookup for 999 misses in a list that is not empty and falls back to 4242.
  log_.silent = true;
  Send(8000);
  Drain();
  plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                          [&] { encoder_->Emit(2, 999); });
  EXPECT_EQ(4242, sink_->packets().back()->input_time_ms);
  // The failed lookup removes nothing: the entry for 8000 is still waiting.
  EXPECT_EQ(1u, plugin_->delay_list_size());
}

}  // namespace
}  // namespace avcore
