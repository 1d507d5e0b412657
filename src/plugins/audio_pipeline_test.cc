// The audio path from the device module's recorder to AAC packets, on real
// threads: device plugin -> audio process plugin (gain control and noise
// suppression) -> audio encoder plugin -> packet sink.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "apm/audio_processing/testing/noisy_speech.h"
#include "core/duv_frame.h"
#include "core/media_packet.h"
#include "core/micro_core.h"
#include "device/audio/audio_device_impl.h"
#include "device/audio/testing/fake_audio_device.h"
#include "gtest/gtest.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/audio_encoder_plugin.h"
#include "plugins/audio_process_plugin2.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"

namespace avcore {
namespace {

// Collects the encoder's packets. DataProcess() may run on another thread while the test reads, so
// both sides take mutex_, and packets() hands out a copy that later packets do not change.
class PipelinePacketSink : public PluginInterface {
 public:
  explicit PipelinePacketSink(MicroCoreHandler* core)
      : PluginInterface(core,
                        12,
                        "sink",
                        "sk",
                        nullptr,
                        SerialTaskQueue::kModeNoThread) {}
  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo>) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto p = std::dynamic_pointer_cast<AudioPacket>(data))
      packets_.push_back(p);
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

// Builds the whole chain and leaves it capturing: plugins initialised, links made, encoder
// configured, and only then the device started. Checks use EXPECT because gtest's ASSERT macros
// return from the function and cannot be used in a constructor.
struct Pipeline {
  explicit Pipeline() {
    device = std::make_shared<AudioDevicePlugin>(&core, 0);
    // Answers each lookup with the default passed in, so no outside setting changes the run.
    device->SetConfigSourceForTesting({[](const char*, int32_t d) { return d; },
                                       [](const char*, bool d) { return d; }});
    process = AudioProcessPlugin2::Make(&core, 1);
    encoder = std::make_shared<AudioEncoderPlugin>(&core, 3);
    sink = std::make_shared<PipelinePacketSink>(&core);
    EXPECT_EQ(0, device->Init());
    EXPECT_EQ(0, process->Init());
    EXPECT_EQ(0, encoder->Init());
    EXPECT_EQ(0, core.LinkSourceDest(process, encoder, nullptr));
    EXPECT_EQ(0, core.LinkSourceDest(encoder, sink, nullptr));
    avbase::AudioEncoderConfig cfg;
    cfg.codec = avbase::kAudioCodecAac;
    cfg.sample_rate = 48000;
    cfg.channels = 1;
    cfg.bitrate = 64000;
    EXPECT_EQ(0, encoder->InitEnc(&cfg));
    // The engine's order.
    process->Create(48000, 1);
    EXPECT_EQ(0, device->InitDevice({48000, 1, 2, 1, 0}));
    EXPECT_EQ(0, device->StartCapture());
    device->ExchangeCaptureSourceId(process->AddAudioSource(0, 1));
    device->StartPlayoutFor(AudioDevicePlugin::kUserCapture);
    device->RegisterAudioTransport(process.get());
  }

  // Declared first and so destroyed last: the plugins are built with a pointer to it.
  MicroCoreHandler core;
  std::shared_ptr<AudioDevicePlugin> device;
  std::shared_ptr<AudioProcessPlugin2> process;
  std::shared_ptr<AudioEncoderPlugin> encoder;
  std::shared_ptr<PipelinePacketSink> sink;
};

TEST(AudioPipelineTest, MicrophoneBlocksBecomeAacPackets) {
  Pipeline p;
  // Real time, as the chain runs on its own threads. At 1024 samples a packet, 48000 / 1024 is
  // about 46.9 a second, or 56 in 1.2 s; the bounds of 30 and 70 leave room for a slow start and
  // uneven scheduling.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  auto packets = p.sink->packets();
  // 48 kHz AAC: about 47 packets a second, the configuration first.
  ASSERT_GT(packets.size(), 30u);
  EXPECT_LT(packets.size(), 70u);
  for (const auto& pk : packets) {
    EXPECT_EQ(pk->codec_id, AudioPacket::kCodecAac);
    EXPECT_EQ(pk->sample_rate, 48000);
    EXPECT_EQ(pk->channels, 1);
  }
  EXPECT_TRUE(p.process->IsDenoiseOn());
  EXPECT_GT(p.device->measured_capture_rate(), 0);

  // The engine's teardown.
  p.device->StopCapture();
  // Goes from source to sink: capture and playout stop before the process plugin and the encoder
  // close, and the links go before the plugins are uninitialised.
  p.device->StopPlayoutFor(AudioDevicePlugin::kUserCapture);
  p.device->UnInitDevice();
  p.process->Destroy();
  p.encoder->UnInitEnc();
  p.core.UnlinkAll();
  p.device->UnInit();
  p.process->UnInit();
  p.encoder->UnInit();
}

// Tears the chain down in three orders while capture still runs. Apart from the checks in
// Pipeline's constructor there is nothing to compare: each round must simply finish without a
// crash or a hang.
TEST(AudioPipelineTest, ShutdownInAnyOrderWhileCapturing) {
  for (int order = 0; order < 3; ++order) {
    Pipeline p;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The process plugin's queue goes first while the recorder thread may
    // be waiting on it; then the device; or everything without stopping.
    if (order == 0) {
      p.process->UnInit();
      p.device->UnInit();
      p.device.reset();
    } else if (order == 1) {
      p.device->UnInitDevice();
      p.device->UnInit();
      p.process->UnInit();
    } else {
      p.core.UnlinkAll();
      p.encoder->UnInit();
      p.process->UnInit();
      p.device->UnInit();
    }
    // Shared by all three orders, so some of it happens twice: the device pointer is already empty
    // after order 0, and after order 2 the encoder is uninitialised and the links undone a second
    // time.
    p.device.reset();
    p.process.reset();
    p.encoder->UnInit();
    p.core.UnlinkAll();
  }
}

// Joins the samples of incoming frames into one long signal. The vector has no lock, so this sink
// suits only a test in which processing and reading happen on the same thread.
class PipelineFrameSink : public PluginInterface {
 public:
  explicit PipelineFrameSink(MicroCoreHandler* core)
      : PluginInterface(core,
                        12,
                        "sink",
                        "sk",
                        nullptr,
                        SerialTaskQueue::kModeNoThread) {}
  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo>) override {
    auto* f = dynamic_cast<duv::DUVAudioFrame*>(data.get());
    const auto* s = reinterpret_cast<const int16_t*>(f->frame->data());
    // data_size counts bytes: 960 of them are 480 samples.
    samples.insert(samples.end(), s, s + f->frame->data_size / 2);
    return 0;
  }
  int LinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) override {
    return 0;
  }
  std::vector<int16_t> samples;
};

// Speech through the device plugin and the process plugin with
// gain control and noise suppression: what leaves is the same signal,
// continuous, with no block lost or repeated.
TEST(AudioPipelineTest, ProcessedCaptureMatchesInput) {
  // Created first so that everything below runs on simulated time, which moves only by
  // AdvanceMs().
  rtc::ScopedSimulatedClock clock(5000);
  auto fake = std::make_shared<webrtc::test::FakeAudioDevice::State>();
  // The factory is shared by the process, so the old one is kept and put back at the end.
  auto previous = webrtc::AudioDeviceModuleImpl::SetPlatformDeviceFactory(
      [fake] { return std::make_unique<webrtc::test::FakeAudioDevice>(fake); });
  MicroCoreHandler core;
  auto device = std::make_shared<AudioDevicePlugin>(&core, 0);
  device->SetConfigSourceForTesting({[](const char*, int32_t d) { return d; },
                                     [](const char*, bool d) { return d; }});
  auto process = std::make_shared<AudioProcessPlugin2>(&core, 1, false);
  auto sink = std::make_shared<PipelineFrameSink>(&core);
  ASSERT_EQ(0, device->Init());
  ASSERT_EQ(0, process->Init());
  ASSERT_EQ(0, core.LinkSourceDest(process, sink, nullptr));
  process->Create(48000, 1);
  ASSERT_EQ(0, device->InitDevice({48000, 1, 2, 1, 0}));
  ASSERT_EQ(0, device->StartCapture());
  device->ExchangeCaptureSourceId(process->AddAudioSource(0, 1));
  device->RegisterAudioTransport(process.get());

  // A spoken phrase with a little noise under it, as the microphone.
  const auto speech = apm_test::MakeNoisySpeech(48000, 30, 1, -26);
  if (speech.mix.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  // Cut to whole 10 ms blocks: 1000 samples would become 960.
  std::vector<int16_t> in(speech.mix.begin(),
                          speech.mix.begin() + speech.mix.size() / 480 * 480);
  auto* adm = static_cast<webrtc::AudioTransport*>(device.get());
  uint32_t level = 0;
  for (size_t b = 0; b < in.size() / 480; ++b) {
    // One block, then 10 ms of time, then the pending work, so the processing keeps pace with the
    // input. 480 samples at 48000 Hz are 10 ms.
    adm->RecordedDataIsAvailable(in.data() + b * 480, 480, 2, 1, 48000, 0, 0, 0,
                                 false, level);
    clock.AdvanceMs(10);
    process->RunLooperForTesting();
  }
  const auto& out = sink->samples;
  // One block stays buffered: the mix runs only while more than one waits.
  EXPECT_EQ(out.size(), in.size() - 480);
  // Normalised cross-correlation over 1/3 s after the first second (gain
  // control settles), for lags up to 50 ms: the front end's filter banks
  // and noise suppressor delay the signal by a few tens of ms.
  const size_t from = 48000, to = std::min(out.size(), from + 16000);
  ASSERT_GT(out.size(), to);
  double best = 0;
  int best_lag = -1;
  for (int lag = 0; lag <= 2400; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = from; i < to; ++i) {
      // i is at least 48000 and lag at most 2400, so the index never falls below 45600.
      const double x = in[i - lag], y = out[i];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    // Dividing by both energies makes the result independent of loudness, so a change of gain
    // alone does not lower it; a value near 1 means the same shape. The small constant avoids a
    // division by zero on silence.
    const double c = xy / std::sqrt(xx * yy + 1e-9);
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  EXPECT_GT(best, 0.8) << "lag " << best_lag;
  // A peak at the last lag tried could be the slope of a greater one further out.
  EXPECT_LT(best_lag, 2400);

  device->StopCapture();
  device->UnInitDevice();
  core.UnlinkAll();
  device->UnInit();
  process->UnInit();
  webrtc::AudioDeviceModuleImpl::SetPlatformDeviceFactory(previous);
}

}  // namespace
}  // namespace avcore
