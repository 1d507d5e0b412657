/*
 * Drives the audio device plugin through its public calls against a fake platform device and
 * checks return codes, states and the messages sent to the engine. The fixture installs the fake
 * through the module's factory, collects engine notifications under a lock and puts the previous
 * factory back afterwards. The tests play the part of the module's audio threads: they call the
 * transport callbacks directly and look at what reaches the recording transport, the observer and
 * the notify handler. A simulated clock moves only when a test advances it, so time stamps and
 * measured rates can be compared exactly.
 */
#include "plugins/audio_device_plugin.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/duv_frame.h"
#include "core/micro_core.h"
#include "device/audio/audio_device_impl.h"
#include "device/audio/testing/fake_audio_device.h"
#include "gtest/gtest.h"
#include "testing/simulated_clock.h"

namespace avcore {
namespace {

using webrtc::test::FakeAudioDevice;

// Records what the plugin hands its consumer, in order.
class RecordingTransport : public DUVAudioTransport {
 public:
  int NeedMorePlayData(int, int, void* buffer, int bytes) override {
    // Neither silence nor the value the test puts in its buffer, so a block filled here can be
    // told from a zeroed or untouched one.
    std::memset(buffer, 7, bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back("play");
    return bytes;
  }
  int RecordedDataIsAvailable(
      std::shared_ptr<duv::DUVAudioFrame> frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back("block");
    // Keeps a reference, so the samples and the stamp can still be read after the callback has
    // returned.
    frames.push_back(frame);
    return 0;
  }
  void SetCaptureInterrupted(bool on) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shares one list with the blocks, which is what lets a test check that "resume" comes before
    // the block that caused it.
    calls.push_back(on ? "interrupt" : "resume");
  }
  void SetAuxInterrupted(bool) override {}

  std::mutex mutex_;
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<duv::DUVAudioFrame>> frames;
};

class CountingObserver : public AudioDataObserver {
 public:
  void OnAudioData(const void*, size_t, size_t, size_t, uint32_t) override {
    ++blocks;
  }
  int blocks = 0;
};

class AudioDevicePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<FakeAudioDevice::State>();
    // A plain capture cannot name a member, hence the local copy. The factory then shares
    // ownership of the state with the fixture for as long as it stays installed.
    auto state = state_;
    previous_ = webrtc::AudioDeviceModuleImpl::SetPlatformDeviceFactory(
        [state] { return std::make_unique<FakeAudioDevice>(state); });
    // The plugin's operations run on its own queue, not on the test's thread, so what the handler
    // collects is locked. Messages of other types are accepted and ignored.
    core_.SetNotifyHandler([this](std::shared_ptr<PluginMsg> msg) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto* m = dynamic_cast<CaptureEventNotifyReq*>(msg.get()))
        codes_.push_back(m->code);
      if (auto* m = dynamic_cast<AudioPlayBGMReq*>(msg.get())) {
        EXPECT_EQ(msg->type(), uint64_t{kPluginMsgAudioPlayBGMReq});
        bgm_bytes_.push_back(m->size);
      }
      return 0;
    });
    plugin_ = std::make_shared<AudioDevicePlugin>(&core_, 0);
    // Each key yields the default it is asked with, so no fixture test depends on cloud values.
    plugin_->SetConfigSourceForTesting(
        {[](const char*, int32_t d) { return d; },
         [](const char*, bool d) { return d; }});
    ASSERT_EQ(0, plugin_->Init());
  }
  void TearDown() override {
    plugin_->UnInit();
    // Dropped here and not with the fixture: mutex_, codes_ and bgm_bytes_, which the notify
    // handler uses, are declared after plugin_ and would be destroyed before it.
    plugin_.reset();
    webrtc::AudioDeviceModuleImpl::SetPlatformDeviceFactory(previous_);
  }
  std::vector<int64_t> codes() {
    // The copy is made under the lock, so a comparison never reads the vector while the handler
    // appends to it.
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }
  // Delivers n mono 16-bit samples, always announced as 48000 Hz. 480 samples are 10 ms at that
  // rate; another n imitates a device whose real rate differs from the announced one.
  void Block(int n = 480) {
    std::vector<int16_t> s(n, 100);
    uint32_t level = 0;
    static_cast<webrtc::AudioTransport*>(plugin_.get())
        ->RecordedDataIsAvailable(s.data(), n, 2, 1, 48000, 0, 0, 0, false,
                                  level);
  }
  // A block whose first sample the device captured at `capture_ns`.
  void BlockAt(int64_t capture_ns) {
    // The capture time is in nanoseconds while the clock and the frame's time1 are in
    // microseconds, so callers multiply by 1000.
    std::vector<int16_t> s(480, 100);
    uint32_t level = 0;
    static_cast<webrtc::AudioTransport*>(plugin_.get())
        ->RecordedDataIsAvailableAt(s.data(), 480, 2, 1, 48000, 0, 0, 0, false,
                                    level, capture_ns);
  }

  // Declared first, so simulated time is in place before the plugin exists and outlasts it.
  rtc::ScopedSimulatedClock clock_{10000};
  std::shared_ptr<FakeAudioDevice::State> state_;
  webrtc::AudioDeviceModuleImpl::PlatformDeviceFactory previous_;
  MicroCoreHandler core_;
  std::shared_ptr<AudioDevicePlugin> plugin_;
  std::mutex mutex_;
  std::vector<int64_t> codes_;
  std::vector<int32_t> bgm_bytes_;
};

TEST(AudioDevicePluginConfigTest, ModuleConfigFromCloudKeys) {
  AudioDeviceConfig cfg;
  cfg.channels = 2;
  cfg.scene = 1;
  std::map<std::string, int> ints;
  std::map<std::string, bool> bools;
  // The lookups hold the maps by reference, so entries added further down take effect through the
  // same source. They test count first because ints[k] alone would insert a zero and hide the
  // default.
  AudioDevicePlugin::ConfigSource src{
      [&](const char* k, int32_t d) { return ints.count(k) ? ints[k] : d; },
      [&](const char* k, bool d) { return bools.count(k) ? bools[k] : d; }};
  // Both maps are still empty, so the values checked next are the defaults combined with two
  // channels and scene 1.
  auto m = AudioDevicePlugin::MakeModuleConfig(cfg, src);
  EXPECT_TRUE(m.enable_voip_mode);
  EXPECT_EQ(m.audio_mode, 3);
  EXPECT_EQ(m.audio_source, 7);
  EXPECT_EQ(m.stream_type, 0);
  EXPECT_EQ(m.audio_sample_rate, 16000);
  EXPECT_FALSE(m.manual_config_sample_rate);
  EXPECT_EQ(m.audio_api_type, 1);
  EXPECT_TRUE(m.enable_stereo_capture);
  EXPECT_TRUE(m.enable_stereo_render);
  EXPECT_FALSE(m.use_external_audio_recorder);

  bools["manualConfigSampleRate"] = true;
  m = AudioDevicePlugin::MakeModuleConfig(cfg, src);
  EXPECT_FALSE(m.manual_config_sample_rate);  // forced off at 16000
  ints["audioSampleRate"] = 48000;
  ints["audioMode"] = 0;
  bools["useJavaAudioClass"] = true;
  bools["useHardwareAEC"] = true;
  cfg.channels = 1;
  cfg.scene = 0;
  m = AudioDevicePlugin::MakeModuleConfig(cfg, src);
  EXPECT_TRUE(m.manual_config_sample_rate);
  EXPECT_EQ(m.audio_sample_rate, 48000);
  EXPECT_EQ(m.audio_mode, 0);
  // 0 with useJavaAudioClass on, against 1 by default above.
  EXPECT_EQ(m.audio_api_type, 0);
  EXPECT_TRUE(m.use_hardware_aec);
  EXPECT_FALSE(m.enable_voip_mode);
  EXPECT_FALSE(m.enable_stereo_capture);
}

TEST_F(AudioDevicePluginTest, StateCodes) {
  AudioDeviceConfig cfg{48000, 1, 2, 1, 0};
  // Before InitDevice each operation is refused with its own side's code: playout has one, while
  // capture, parameters and teardown share the other.
  EXPECT_EQ(plugin_->StartCapture(), kCaptureInvalidState);
  EXPECT_EQ(plugin_->StartPlayout(), kPlayoutInvalidState);
  EXPECT_EQ(plugin_->ParamReq({}), kCaptureInvalidState);
  EXPECT_EQ(plugin_->UnInitDevice(), kCaptureInvalidState);
  ASSERT_EQ(plugin_->InitDevice(cfg), 0);
  EXPECT_EQ(plugin_->ParamReq({}), 0);
  EXPECT_EQ(plugin_->InitDevice(cfg), 0);  // leaves the module alone
  EXPECT_EQ(state_->Count("InitRecording"), 1);
  // Being initialised is not enough for a stop; the side must have been started.
  EXPECT_EQ(plugin_->StopCapture(), kCaptureInvalidState);
  EXPECT_EQ(plugin_->StopPlayout(), kPlayoutInvalidState);
  EXPECT_EQ(plugin_->StartCapture(), 0);
  EXPECT_EQ(plugin_->StartCapture(), 0);
  EXPECT_EQ(state_->Count("StartRecording"), 1);
  // One entry in all: the refused calls only returned their codes, and the second StartCapture
  // succeeded without starting the device or sending anything.
  EXPECT_EQ(codes(), std::vector<int64_t>{kCaptureOpenMicSuccess});
  EXPECT_EQ(plugin_->StopCapture(), 0);
  EXPECT_EQ(plugin_->capture_state(), AudioDevicePlugin::kStateStopped);
  // A stopped capture starts again without a new InitDevice. It keeps running until UnInitDevice
  // below, which accepts that.
  EXPECT_EQ(plugin_->StartCapture(), 0);

  // Playout is shared: music (1) and the capture path (2).
  EXPECT_EQ(plugin_->StartPlayoutFor(AudioDevicePlugin::kUserCapture), 0);
  EXPECT_EQ(plugin_->StartPlayoutFor(AudioDevicePlugin::kUserBackgroundMusic),
            0);
  EXPECT_EQ(plugin_->StopPlayoutFor(AudioDevicePlugin::kUserBackgroundMusic),
            0);
  // Playout lasts until its last user leaves: music has gone, the capture path still needs it.
  EXPECT_EQ(plugin_->playout_state(), AudioDevicePlugin::kStateStarted);
  EXPECT_EQ(plugin_->StopPlayoutFor(AudioDevicePlugin::kUserCapture), 0);
  EXPECT_EQ(plugin_->playout_state(), AudioDevicePlugin::kStateStopped);
  EXPECT_EQ(plugin_->UnInitDevice(), 0);
  EXPECT_EQ(plugin_->capture_state(), AudioDevicePlugin::kStateNone);
  EXPECT_EQ(plugin_->module_for_testing(), nullptr);
}

TEST_F(AudioDevicePluginTest, ModuleFailuresAreSentAndReturned) {
  AudioDeviceConfig cfg{48000, 1, 2, 1, 0};
  state_->init_recording_result = -1;
  EXPECT_EQ(plugin_->InitDevice(cfg), kCaptureMicOpenFailed);
  state_->init_recording_result = 0;
  state_->init_playout_result = -1;
  // The second attempt gets past recording and fails at playout, so the capture side is left
  // initialised and may be started.
  EXPECT_EQ(plugin_->InitDevice(cfg), kPlayoutMicOpenFailed);
  EXPECT_EQ(plugin_->capture_state(), AudioDevicePlugin::kStateInitialised);
  state_->start_recording_result = -1;
  EXPECT_EQ(plugin_->StartCapture(), kCaptureMicOpenFailed);
  // A failed playout initialisation leaves teardown refused.
  EXPECT_EQ(plugin_->UnInitDevice(), kCaptureInvalidState);
  // In order: recording initialisation, playout initialisation, recording start. The refused
  // teardown adds no entry because its code is only returned.
  EXPECT_EQ(codes(),
            (std::vector<int64_t>{kCaptureMicOpenFailed, kPlayoutMicOpenFailed,
                                  kCaptureMicOpenFailed}));
}

TEST_F(AudioDevicePluginTest, BlocksReachObserverAlwaysTransportWhenStarted) {
  RecordingTransport transport;
  auto observer = std::make_shared<CountingObserver>();
  plugin_->RegisterAudioDataObserver(observer);
  plugin_->ExchangeCaptureSourceId(5);
  Block();  // nothing initialised, no transport
  ASSERT_EQ(plugin_->InitDevice({48000, 1, 2, 1, 0}), 0);
  plugin_->RegisterAudioTransport(&transport);
  Block();  // not started
  // Both blocks count, the one before InitDevice and the one before StartCapture: the observer
  // does not depend on the capture state, the transport does.
  EXPECT_EQ(observer->blocks, 2);
  EXPECT_TRUE(transport.calls.empty());
  plugin_->StartCapture();
  Block();
  ASSERT_EQ(transport.frames.size(), 1u);
  // Refers into a frame held by the vector, so it must not be used after the clear below.
  const auto& f = *transport.frames[0]->frame;
  EXPECT_EQ(f.source_id, 5);
  EXPECT_EQ(f.sample_rate, 48000);
  EXPECT_EQ(f.samples, 480);
  // 480 samples of one channel at 2 bytes each.
  EXPECT_EQ(f.data_size, 960u);
  EXPECT_EQ(f.time1, clock_.TimeUs());
  // The last sample of the block, which shows that it was copied to its end.
  EXPECT_EQ(reinterpret_cast<const int16_t*>(f.data())[479], 100);
  // A block the device says was captured 30 ms ago carries that time (a
  // time ahead of the clock counts as now).
  transport.frames.clear();
  BlockAt((clock_.TimeUs() - 30000) * 1000);
  BlockAt((clock_.TimeUs() + 5000) * 1000);
  ASSERT_EQ(transport.frames.size(), 2u);
  EXPECT_EQ(transport.frames[0]->frame->time1, clock_.TimeUs() - 30000);
  EXPECT_EQ(transport.frames[1]->frame->time1, clock_.TimeUs());
  transport.calls.clear();

  // Device event 5: the consumer hears of it, and the next block ends it
  // before it is delivered.
  webrtc::AudioDeviceEventMessage ev;
  ev.type = 5;
  static_cast<webrtc::AudioDeviceListenerInterface*>(plugin_.get())
      ->OnCollectAudioDeviceEvent(ev);
  Block();
  Block();
  // One "resume" for two blocks: the first ends the interruption and the second finds nothing to
  // end.
  EXPECT_EQ(transport.calls, (std::vector<std::string>{"interrupt", "resume",
                                                       "block", "block"}));
  plugin_->UnRegisterAudioDataObserver();
  Block();
  // Two blocks before the start, one after it, two with capture times and two after the event make
  // 7; the one after unregistering is not seen.
  EXPECT_EQ(observer->blocks, 7);
  plugin_->StopCapture();
  plugin_->UnInitDevice();
}

TEST_F(AudioDevicePluginTest, MeasuresCaptureRateOncePerSecond) {
  ASSERT_EQ(plugin_->InitDevice({48000, 1, 2, 1, 0}), 0);
  plugin_->StartCapture();
  for (int i = 0; i < 100; ++i) {
    Block();
    clock_.AdvanceMs(10);
  }
  // The blocks came at 0, 10, up to 990 ms. The clock now stands at 1000 ms, but only the arrival
  // of a block can close the window.
  EXPECT_EQ(plugin_->measured_capture_rate(), 0);
  Block();
  // The first window counts the block that opened it as well.
  EXPECT_NEAR(plugin_->measured_capture_rate(), 48000, 500);
  for (int i = 0; i < 100; ++i) {
    clock_.AdvanceMs(10);
    Block(441);
  }
  // The block that closed the first window is not counted again: 100 blocks of 441 samples in one
  // second give exactly 44100, although they were announced as 48000 Hz.
  EXPECT_EQ(plugin_->measured_capture_rate(), 44100);
  plugin_->StopCapture();
  EXPECT_EQ(plugin_->measured_capture_rate(), 0);
  plugin_->UnInitDevice();
}

TEST_F(AudioDevicePluginTest, PlayoutFillsAndAsksForMusicWhileMusicPlays) {
  RecordingTransport transport;
  ASSERT_EQ(plugin_->InitDevice({48000, 1, 2, 1, 0}), 0);
  auto* adm = static_cast<webrtc::AudioTransport*>(plugin_.get());
  // Filled with ones, so that the zero expected below proves the plugin wrote silence.
  std::vector<uint8_t> buf(960, 1);
  size_t out = 0;
  adm->NeedMorePlayData(480, 2, 1, 48000, buf.data(), out, nullptr, nullptr);
  EXPECT_EQ(out, 480u);
  EXPECT_EQ(buf[100], 0);  // no transport: silence
  plugin_->RegisterAudioTransport(&transport);
  plugin_->StartPlayoutFor(AudioDevicePlugin::kUserBackgroundMusic);
  for (int i = 0; i < 3; ++i)
    adm->NeedMorePlayData(480, 2, 1, 48000, buf.data(), out, nullptr, nullptr);
  EXPECT_EQ(buf[100], 7);
  // The capture path joins before music leaves, so playout never stops. The next block is
  // therefore requested from a running playout without a music user.
  plugin_->StartPlayoutFor(AudioDevicePlugin::kUserCapture);
  plugin_->StopPlayoutFor(AudioDevicePlugin::kUserBackgroundMusic);
  adm->NeedMorePlayData(480, 2, 1, 48000, buf.data(), out, nullptr, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  // Three requests of 480 samples × 2 bytes: none for the block before music started and none for
  // the one after it left.
  EXPECT_EQ(bgm_bytes_, (std::vector<int32_t>{960, 960, 960}));
}

}  // namespace
}  // namespace avcore
