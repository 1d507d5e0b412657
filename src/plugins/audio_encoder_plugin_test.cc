#include "plugins/audio_encoder_plugin.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/rtc_base/location.h"
#include "base/rtc_base/logging.h"
#include "core/core_test_util.h"
#include "core/duv_frame.h"
#include "core/event_msg.h"
#include "core/media_packet.h"
#include "core/micro_core.h"
#include "gtest/gtest.h"
#include "testing/simulated_clock.h"

namespace avcore {
namespace {

constexpr int kPluginId = 3;
constexpr int kWaitMs = 5000;

// Lines of the printf-style log front end (channel 2 of the log core).
class EncoderFrontEndLog : public rtc::LogSink {
 public:
  EncoderFrontEndLog() : rtc::LogSink(2) {
    rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE);
  }
  ~EncoderFrontEndLog() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(message);
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& line : lines_)
      n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The output end of the link: runs inline on the sender's thread (or on a
// queue of its own) and keeps every packet.
class PacketSink : public PluginInterface {
 public:
  explicit PacketSink(MicroCoreHandler* core,
                      int mode = SerialTaskQueue::kModeNoThread)
      : PluginInterface(core, 12, "sink", "sk", nullptr, mode) {}

  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo> link) override {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(std::dynamic_pointer_cast<AudioPacket>(data));
    return 0;
  }
  int LinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) override {
    return 0;
  }

  std::vector<std::shared_ptr<AudioPacket>> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<AudioPacket>> packets_;
};

avbase::AudioEncoderConfig AacConfig() {
  avbase::AudioEncoderConfig config;
  config.codec = avbase::kAudioCodecAac;
  config.sample_rate = 48000;
  config.channels = 1;
  config.bitrate = 64000;
  return config;
}

class AudioEncoderPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.SetNotifyHandler([this](std::shared_ptr<PluginMsg> msg) {
      if (auto* state = dynamic_cast<AudioEncoderStateRsp*>(msg.get())) {
        EXPECT_EQ(uint64_t{kPluginMsgAudioEncoderStateRsp}, msg->type());
        std::lock_guard<std::mutex> lock(mutex_);
        states_.push_back(state->code);
      }
      auto* e = dynamic_cast<ExEventMsg*>(msg.get());
      if (e && e->event_id == kEventMediaDropped) {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped_.push_back({e->values[2], e->value5});
      }
      return 0;
    });
    plugin_ = std::make_shared<AudioEncoderPlugin>(&core_, kPluginId);
    sink_ = std::make_shared<PacketSink>(&core_);
    ASSERT_EQ(0, plugin_->Init());
  }

  void TearDown() override {
    plugin_->UnInit();
    core_.UnlinkAll();
  }

  void Link() {
    ASSERT_EQ(0, core_.LinkSourceDest(plugin_, sink_, nullptr));
    Sync();
  }

  // Returns once every command task posted to the plugin so far has run.
  void Sync() {
    ASSERT_TRUE(plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {}));
  }

  // Returns once every frame sent to the plugin so far has been handled
  // (data tasks run in order, after any command tasks).
  void Drain() {
    rtc::Event done(false, false);
    ASSERT_EQ(0, plugin_->GetTaskQueue()->PostTask(CoreTask::create(
                     RTC_FROM_HERE, "drain", kTaskData, [&] { done.Set(); })));
    ASSERT_TRUE(done.Wait(kWaitMs));
  }

  // 10 ms of a 1 kHz tone (of `amplitude_`) at 48 kHz mono, stamped with its
  // media time.
  std::shared_ptr<duv::DUVAudioFrame> TenMs() {
    const int64_t t = 1000000 + frames_sent_ * 10000;
    auto frame = avbase::AudioFrame::Create(960, 1, 1, 48000, 480, -1, t, t, t);
    auto* pcm = reinterpret_cast<int16_t*>(frame->data());
    for (int i = 0; i < 480; ++i)
      pcm[i] = static_cast<int16_t>(amplitude_ * std::sin(2 * M_PI * i / 48.0));
    ++frames_sent_;
    return std::make_shared<duv::DUVAudioFrame>(frame);
  }

  void Send(int count) {
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(0, core_.SendData(plugin_, TenMs()));
  }

  // DataProcess's own result, run on the plugin's queue.
  int Process(std::shared_ptr<PluginData> data) {
    int result = 0;
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
      result = plugin_->DataProcess(std::move(data), nullptr);
    });
    return result;
  }

  std::vector<int> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  int CountState(int code) {
    int n = 0;
    for (int s : States())
      n += s == code;
    return n;
  }

  MicroCoreHandler core_;
  std::shared_ptr<AudioEncoderPlugin> plugin_;
  std::shared_ptr<PacketSink> sink_;
  int64_t frames_sent_ = 0;
  double amplitude_ = 8000;
  std::vector<std::pair<int64_t, int64_t>> Dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }

  std::mutex mutex_;
  std::vector<int> states_;
  // Drop events: (packets, milliseconds).
  std::vector<std::pair<int64_t, int64_t>> dropped_;
};

TEST_F(AudioEncoderPluginTest, ConfigPacketThenAccessUnits) {
  Link();
  avbase::AudioEncoderConfig config = AacConfig();
  ASSERT_EQ(0, plugin_->InitEnc(&config));
  EXPECT_EQ(0, plugin_->getAudioEncoderInfo(0)) << "nothing encoded yet";
  EXPECT_EQ(0, plugin_->getAudioEncoderInfo(7));
  Send(100);
  Drain();

  const auto packets = sink_->packets();
  ASSERT_GT(packets.size(), 40u);
  ASSERT_TRUE(packets[0]);
  EXPECT_EQ(10, packets[0]->packet_type) << "audio | configuration";
  EXPECT_EQ(kPluginDataEncodedAudio, packets[0]->type());
  ASSERT_EQ(2, packets[0]->size);
  EXPECT_EQ(0x11, packets[0]->data[0]);
  EXPECT_EQ(0x88, packets[0]->data[1]);
  EXPECT_EQ(0, packets[0]->pts);
  for (size_t i = 1; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(packets[i]);
    EXPECT_EQ(6, packets[i]->packet_type) << "audio | key";
    EXPECT_EQ(1001, packets[i]->codec_id);
    EXPECT_EQ(1, packets[i]->channels);
    EXPECT_EQ(48000, packets[i]->sample_rate);
    EXPECT_EQ(-1, packets[i]->reserved_id);
    EXPECT_EQ(0, packets[i]->dts);
    EXPECT_GT(packets[i]->size, 0);
    EXPECT_EQ(1000000 + int64_t(i - 1) * 1024 * 1000000 / 48000,
              packets[i]->pts);
  }
  EXPECT_EQ(0, plugin_->UnInitEnc());
  EXPECT_TRUE(States().empty());
}

// The engine's AAC set-up starts the time stamps earlier by the encoder's
// priming (one frame here), so that decoded sound lines up with the
// capture times it came with.
TEST_F(AudioEncoderPluginTest, EngineSetupStampsBeforeThePriming) {
  Link();
  AudioEncoderParams params;
  params.sample_rate = 48000;
  params.channels = 1;
  params.bitrate = 64000;
  ASSERT_EQ(0, plugin_->InitEncoder(params));
  Send(10);
  Drain();
  const auto packets = sink_->packets();
  ASSERT_GT(packets.size(), 2u);
  EXPECT_EQ(10, packets[0]->packet_type);
  EXPECT_EQ(1000000 - 1024 * 1000000 / 48000, packets[1]->pts);
  EXPECT_EQ(1000000, packets[2]->pts);
  EXPECT_EQ(0, plugin_->UnInitEnc());
}

TEST_F(AudioEncoderPluginTest, ConfigWaitsForALink) {
  avbase::AudioEncoderConfig config = AacConfig();
  ASSERT_EQ(0, plugin_->InitEnc(&config));
  // Unlinked: the packets are dropped (with a log line), and the encoder
  // offers its configuration again with every frame.
  EncoderFrontEndLog log;
  Send(10);
  Drain();
  EXPECT_EQ(1, log.Count("audio packet dropped"));
  Link();
  Send(10);
  Drain();
  const auto packets = sink_->packets();
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(10, packets[0]->packet_type);
  EXPECT_EQ(0, plugin_->UnInitEnc());
}

TEST_F(AudioEncoderPluginTest, PacketsPerSecond) {
  rtc::ScopedSimulatedClock clock(1700000000000);
  Link();
  avbase::AudioEncoderConfig config = AacConfig();
  ASSERT_EQ(0, plugin_->InitEnc(&config));
  // 3 s of media, each 10 ms frame handled at its time.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(0, core_.SendData(plugin_, TenMs()));
    Drain();
    clock.AdvanceMs(10);
  }
  // 48000 / 1024 = 46.9 access units a second.
  EXPECT_NEAR(47, plugin_->getAudioEncoderInfo(1), 1);
  EXPECT_EQ(0, plugin_->UnInitEnc());
}

// The bitrate reported is what the encoder produced over the last second of
// media, whatever was configured: silence encodes far below 64 kbit/s.
TEST_F(AudioEncoderPluginTest, BitrateIsMeasuredFromTheEncodedBytes) {
  Link();
  for (double amplitude : {8000.0, 0.0}) {
    SCOPED_TRACE(amplitude);
    amplitude_ = amplitude;
    frames_sent_ = 0;
    // A new encoder each round, which starts the measure afresh.
    avbase::AudioEncoderConfig config = AacConfig();
    ASSERT_EQ(0, plugin_->InitEnc(&config));
    const size_t first = sink_->packets().size();
    // 3 s, a little at a time: the plugin's queue is bounded.
    for (int i = 0; i < 30; ++i) {
      Send(10);
      Drain();
    }
    const auto all = sink_->packets();
    ASSERT_GT(all.size(), first + 100);
    const std::vector<std::shared_ptr<AudioPacket>> packets(
        all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    // Access units (not the configuration) whose stamps lie in the last
    // second, each 1024 samples long.
    const int64_t last = packets.back()->pts;
    int64_t bytes = 0, units = 0;
    for (const auto& p : packets) {
      if (p->packet_type == (kPacketAudio | kPacketKey) &&
          p->pts > last - 1000000) {
        bytes += p->size;
        ++units;
      }
    }
    const double expected = bytes * 8 / (units * 1024 / 48000.0);
    const double reported = plugin_->getAudioEncoderInfo(0) / 1000.0;
    RecordProperty(amplitude == 0 ? "silence_bps" : "tone_bps",
                   std::to_string(reported));
    EXPECT_NEAR(expected, reported, expected * 0.05);
    if (amplitude == 0) {
      EXPECT_LT(reported, 32000) << "the configured figure, not the measured";
    }
  }
  EXPECT_EQ(0, plugin_->UnInitEnc());
}

TEST_F(AudioEncoderPluginTest, FrameBeforeInitIsRefusedAndCountedAsDropped) {
  auto monitor = plugin_->GetTaskQueue()->monitor();
  monitor->TakeCountDelta(TaskQueueMonitor::kAudio, 1);
  EXPECT_EQ(kAudioEncoderNotInitialised, Process(TenMs()));
  EXPECT_EQ(std::vector<int>{kAudioEncoderNotInitialised}, States());
  EXPECT_EQ(1, monitor->TakeCountDelta(TaskQueueMonitor::kAudio, 1));
  EXPECT_EQ(0, monitor->TakeCountDelta(TaskQueueMonitor::kAudio, 0));

  // Not a raw audio frame at all.
  EXPECT_EQ(kAudioEncoderInvalidData,
            Process(std::make_shared<AudioPacket>(4)));
  EXPECT_EQ(kAudioEncoderInvalidData, States().back());

  EXPECT_EQ(kAudioEncoderNotInitialised, plugin_->UnInitEnc());
  EXPECT_EQ(kAudioEncoderNotInitialised, States().back());

  avbase::AudioEncoderConfig config = AacConfig();
  ASSERT_EQ(0, plugin_->InitEnc(&config));
  EXPECT_EQ(0, Process(TenMs()));
  EXPECT_EQ(1, monitor->TakeCountDelta(TaskQueueMonitor::kAudio, 0));
  EXPECT_EQ(0, plugin_->UnInitEnc());
}

TEST_F(AudioEncoderPluginTest, CongestionReports) {
  Link();
  avbase::AudioEncoderConfig config = AacConfig();
  ASSERT_EQ(0, plugin_->InitEnc(&config));
  // Hold the queue while 150 frames pile up behind it.
  rtc::Event started(false, false);
  rtc::Event release(false, false);
  plugin_->GetTaskQueue()->PostTask(
      CoreTask::create(RTC_FROM_HERE, "hold", kTaskInvoke, [&] {
        started.Set();
        release.Wait(kWaitMs);
      }));
  ASSERT_TRUE(started.Wait(kWaitMs));
  Send(150);
  rtc::Event drained(false, false);
  plugin_->GetTaskQueue()->PostTask(CoreTask::create(
      RTC_FROM_HERE, "drain", kTaskData, [&] { drained.Set(); }));
  release.Set();
  ASSERT_TRUE(drained.Wait(kWaitMs));
  // Frame k samples 151 − k pending items (the marker behind the frames
  // included); the check at frame k reads the sample of frame k − 1, which
  // is above 100 for k = 2..51.
  EXPECT_EQ(50, CountState(kAudioEncoderQueueFull));
  EXPECT_EQ(0, CountState(kAudioEncoderQueueDrained));
  // The last frame sampled 1: the next frame reports the drain, once.
  Send(5);
  Drain();
  EXPECT_EQ(1, CountState(kAudioEncoderQueueDrained));
  EXPECT_EQ(kAudioEncoderQueueDrained, States().back());
  EXPECT_EQ(50, CountState(kAudioEncoderQueueFull));
  EXPECT_EQ(0, plugin_->UnInitEnc());
}

// The output's queue full: the packets it refuses are lost audio, told in
// runs of at most about a second, the last when the output takes a packet
// again.
TEST_F(AudioEncoderPluginTest, PacketsTheOutputRefusesAreReported) {
  auto slow =
      std::make_shared<PacketSink>(&core_, SerialTaskQueue::kModeOwnThread);
  ASSERT_EQ(0, slow->Init());
  ASSERT_EQ(0, core_.LinkSourceDest(plugin_, slow, nullptr));
  Sync();
  avbase::AudioEncoderConfig config = AacConfig();
  ASSERT_EQ(0, plugin_->InitEnc(&config));
  int64_t refused = 0;
  {
    test::Gate gate(slow->GetTaskQueue());
    for (int i = 0; i < 4; ++i) {  // 8 s: more packets than the queue holds
      Send(200);
      Drain();
    }
    refused = plugin_->RefusedPacketsForTesting();
    ASSERT_GT(refused, 47);
  }
  ASSERT_TRUE(test::WaitUntil([&] {
    return slow->packets().size() >= size_t{SerialTaskQueue::kDataTaskLimit};
  }));
  Send(10);
  Drain();
  EXPECT_EQ(refused, plugin_->RefusedPacketsForTesting());
  int64_t told = 0;
  for (const auto& [packets, ms] : Dropped()) {
    EXPECT_LE(packets, 47);
    EXPECT_NEAR(packets * 1024 * 1000.0 / 48000, ms, 1.0 * packets);
    told += packets;
  }
  EXPECT_EQ(refused, told);
  EXPECT_EQ(static_cast<size_t>((refused + 46) / 47), Dropped().size());
  EXPECT_EQ(0, plugin_->UnInitEnc());
  core_.UnlinkAll();
  slow->UnInit();
}

TEST_F(AudioEncoderPluginTest,
       UnsupportedCodecsAndFailedInitsReleaseTheEncoder) {
  const struct {
    int codec;
    int aot;
    int expected;
  } kCases[] = {
      {1002, 2, -1},
      {1003, 2, -1},
      {1000, 2, -1},
      {1005, 2, kAudioEncoderNoEncoder},
      // HE-AAC, HE-AAC v2 and ELD: the AAC-LC engine refuses the object
      // type rather than encode LC under their name.
      {1006, 5, 1},
      {1006, 29, 1},
      {1006, 39, 1},
  };
  EncoderFrontEndLog log;
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.codec << " aot " << c.aot);
    avbase::AudioEncoderConfig config = AacConfig();
    config.codec = c.codec;
    config.aot = c.aot;
    config.channels = 2;
    config.transport = 0;  // raw, as RTMP carries it
    EXPECT_EQ(c.expected, plugin_->InitEnc(&config));
    EXPECT_EQ(0, config.transport) << "the bitstream type is what was asked";
    // Nothing is left to release: no second Close or delete.
    EXPECT_EQ(kAudioEncoderNotInitialised, plugin_->UnInitEnc());
    EXPECT_EQ(kAudioEncoderNotInitialised, Process(TenMs()));
  }
  EXPECT_EQ(3, log.Count("Unable to set the AACENC_AOT mode"));
  EXPECT_EQ(6, log.Count("init failure="));
  EXPECT_EQ(1, log.Count("init encoder failed, create encoder failed."));
}

TEST_F(AudioEncoderPluginTest, SecondInitReplacesTheEncoder) {
  Link();
  EncoderFrontEndLog log;
  avbase::AudioEncoderConfig config = AacConfig();
  ASSERT_EQ(0, plugin_->InitEnc(&config));
  Send(5);
  Drain();
  config.bitrate = 96000;
  ASSERT_EQ(0, plugin_->InitEnc(&config));
  EXPECT_EQ(1, log.Count("CHECK(mState == TAVO_AENCODER_RESET)"));
  EXPECT_EQ(0, plugin_->getAudioEncoderInfo(0)) << "the new encoder's own";
  Send(5);
  Drain();
  int configs = 0;
  for (const auto& p : sink_->packets())
    configs += p->packet_type == 10;
  EXPECT_EQ(2, configs) << "the new encoder starts with its configuration";
  // Destroyed without UnInitEnc: the encoder is released with the plugin.
}

TEST(AudioEncoderPluginAdjustTest, HeAacRanges) {
  const struct {
    int aot;
    int channels;
    int sample_rate;
    int bitrate;
    int transport;
    int want_aot;
    int want_bitrate;
    int want_transport;
  } kCases[] = {
      {29, 1, 44100, 48000, 0, 5, 40000, 0},
      {29, 2, 22050, 6000, 0, 29, 8000, 0},
      {29, 2, 44100, 39999, 0, 29, 40000, 0},
      {29, 2, 32000, 20000, 1, 29, 17999, 1},
      {29, 3, 22050, 6000, 0, 29, 6000, 0},
      {29, 2, 48000, 6000, 0, 29, 6000, 0},
      {5, 1, 16000, 20000, 0, 5, 11999, 0},
      {5, 1, 44100, 39999, 0, 5, 39999, 0},
      {5, 2, 48000, 96000, 0, 5, 96000, 0},
      {5, 2, 44100, 96000, 0, 5, 64000, 0},
      {5, 2, 24000, 8000, 0, 5, 16000, 0},
      {2, 2, 44100, 500000, 0, 2, 500000, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.aot << " " << c.channels << "ch "
                                      << c.sample_rate << " " << c.bitrate);
    avbase::AudioEncoderConfig config = AacConfig();
    config.aot = c.aot;
    config.channels = c.channels;
    config.sample_rate = c.sample_rate;
    config.bitrate = c.bitrate;
    config.transport = c.transport;
    AudioEncoderPlugin::AdjustAacConfig(&config);
    EXPECT_EQ(c.want_aot, config.aot);
    EXPECT_EQ(c.want_bitrate, config.bitrate);
    EXPECT_EQ(c.want_transport, config.transport);
  }
}

}  // namespace
}  // namespace avcore
