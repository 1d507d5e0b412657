// CPU per second of 48 kHz mono audio through the push path's audio stages:
// the device plugin's recorded-block callback, the audio process plugin
// (capture source with gain control and noise suppression, mixer, pacing),
// the audio encoder plugin (AAC) and a packet sink, all driven from this
// thread with a simulated clock so that pacing never drops. The two
// reference runs time the capture front end and the AAC encoder alone on
// the same audio; the path's own cost is the difference.
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "apm/audio_processing/vantel_apm.h"
#include "benchmark/benchmark.h"
#include "core/audio_frame.h"
#include "core/micro_core.h"
#include "device/audio/audio_device_impl.h"
#include "device/audio/testing/fake_audio_device.h"
#include "encoders/fdkaac_audio_encoder.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/audio_encoder_plugin.h"
#include "plugins/audio_process_plugin2.h"
#include "testing/simulated_clock.h"

using webrtc::VantelAPHandle;

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = kRate / 100;

// One second of a voiced, speech-like signal: a 140 Hz harmonic series
// under a 4 Hz syllable envelope, plus a little noise.
std::vector<int16_t> SpeechLike() {
  // The harmonics and the envelope all complete whole cycles in one second, so apart from the
  // noise the signal joins up smoothly when the benchmarks loop over it.
  std::vector<int16_t> pcm(kRate);
  uint32_t seed = 1;
  for (int n = 0; n < kRate; ++n) {
    double v = 0;
    for (int h = 1; h <= 8; ++h)
      v += std::sin(2 * M_PI * 140.0 * h * n / kRate) / h;
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * n / kRate);
    // The unsigned multiply wraps modulo 2^32, which is well defined, and gives the same noise on
    // each run. The next line takes the top 16 bits and maps them to [-1, 1).
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<int32_t>(seed >> 16) - 32768) / 32768.0;
    // The cast cannot overflow: the weights 1/h for h up to 8 add up to about 2.72, so the peak
    // stays under 6000 * 2.72 + 300, about 16600.
    pcm[n] = static_cast<int16_t>(6000 * env * v + 300 * noise);
  }
  return pcm;
}

// End of the chain: counts the packets it receives and drops them. The link callbacks return 0 so
// that linking to it succeeds, and kModeNoThread gives it no thread of its own.
class NullSink : public avcore::PluginInterface {
 public:
  explicit NullSink(avcore::MicroCoreHandler* core)
      : PluginInterface(core,
                        12,
                        "sink",
                        "sk",
                        nullptr,
                        avcore::SerialTaskQueue::kModeNoThread) {}
  int DataProcess(std::shared_ptr<avcore::PluginData>,
                  std::shared_ptr<avcore::PluginLinkInfo>) override {
    ++packets;
    return 0;
  }
  int LinkAsSource(std::shared_ptr<avcore::PluginLinkInfo>) override {
    return 0;
  }
  int UnlinkAsSource(std::shared_ptr<avcore::PluginLinkInfo>) override {
    return 0;
  }
  int LinkAsDestination(std::shared_ptr<avcore::PluginLinkInfo>) override {
    return 0;
  }
  int UnlinkAsDestination(std::shared_ptr<avcore::PluginLinkInfo>) override {
    return 0;
  }
  int64_t packets = 0;
};

void BM_AudioPath_PerSecondOfAudio(benchmark::State& state) {
  const auto pcm = SpeechLike();
  rtc::ScopedSimulatedClock clock(1000);
  auto fake = std::make_shared<webrtc::test::FakeAudioDevice::State>();
  // The factory is process-wide, so the previous one is kept and put back at the end, after the
  // inner scope has destroyed the plugins that use the fake device.
  auto previous = webrtc::AudioDeviceModuleImpl::SetPlatformDeviceFactory(
      [fake] { return std::make_unique<webrtc::test::FakeAudioDevice>(fake); });
  {
    // Declared before the plugins, which hold a pointer to it, so it is destroyed after these
    // local references to them.
    avcore::MicroCoreHandler core;
    auto device = std::make_shared<avcore::AudioDevicePlugin>(&core, 0);
    // Both lookups return the default they are given, so no outside configuration can change the
    // result.
    device->SetConfigSourceForTesting({[](const char*, int32_t d) { return d; },
                                       [](const char*, bool d) { return d; }});
    auto process =
        std::make_shared<avcore::AudioProcessPlugin2>(&core, 1, false);
    auto encoder = std::make_shared<avcore::AudioEncoderPlugin>(&core, 3);
    auto sink = std::make_shared<NullSink>(&core);
    device->Init();
    process->Init();
    encoder->Init();
    // Only process, encoder and sink are linked through the core. The device reaches process by
    // another route: the source id and the transport registration below.
    core.LinkSourceDest(process, encoder, nullptr);
    core.LinkSourceDest(encoder, sink, nullptr);
    avbase::AudioEncoderConfig cfg;
    cfg.codec = avbase::kAudioCodecAac;
    cfg.sample_rate = kRate;
    cfg.channels = 1;
    cfg.bitrate = 64000;
    encoder->InitEnc(&cfg);
    process->Create(kRate, 1);
    device->InitDevice({kRate, 1, 2, 1, 0});
    device->StartCapture();
    device->ExchangeCaptureSourceId(process->AddAudioSource(0, 1));
    device->RegisterAudioTransport(process.get());
    // Calls go in through the transport interface, at the point where the audio device module
    // would deliver a recorded block.
    auto* adm = static_cast<webrtc::AudioTransport*>(device.get());
    uint32_t level = 0;
    // One block goes in before timing, with no clock step or looper pass, which keeps first-block
    // work out of the loop and puts the input one block ahead of the looper.
    adm->RecordedDataIsAvailable(pcm.data(), kBlock, 2, 1, kRate, 0, 0, 0,
                                 false, level);
    for (auto _ : state) {
      // 100 blocks of 10 ms make one second of audio, so the time per iteration is directly the
      // cost per second.
      for (int b = 0; b < 100; ++b) {
        adm->RecordedDataIsAvailable(pcm.data() + b * kBlock, kBlock, 2, 1,
                                     kRate, 0, 0, 0, false, level);
        // The clock moves by exactly one block before the looper runs, so pacing sees one block
        // arrive per 10 ms.
        clock.AdvanceMs(10);
        process->RunLooperForTesting();
      }
      // Inside the timed loop, so that encoding work still queued is charged to the iteration that
      // produced it.
      encoder->GetTaskQueue()->Flush(false, true);
    }
    // Each iteration is one second, so packets per iteration are packets per second; 1024-sample
    // AAC frames give about 47 (48000 / 1024 = 46.9).
    state.counters["packets_per_s"] = benchmark::Counter(
        static_cast<double>(sink->packets) / state.iterations());
    // Capture stops first so that no new blocks arrive, and the links are removed while the
    // plugins still exist, before their UnInit calls.
    device->StopCapture();
    device->UnInitDevice();
    process->Destroy();
    encoder->UnInitEnc();
    core.UnlinkAll();
    device->UnInit();
    process->UnInit();
    encoder->UnInit();
  }
  webrtc::AudioDeviceModuleImpl::SetPlatformDeviceFactory(previous);
}
BENCHMARK(BM_AudioPath_PerSecondOfAudio)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The capture front end alone, set up as the capture source sets it up.
void BM_AudioPath_FrontEndOnly(benchmark::State& state) {
  const auto pcm = SpeechLike();
  VantelAPHandle* h = VantelAP_Create(0, 1, 1, 0);
  VantelAP_Init(h, 1, 0, kRate, kRate, kRate);
  const uint8_t on = 1;
  const int32_t mode = 2, target = 1, gain = 9, adaptive = 5;
  // Values are passed by address, as uint8_t for 301, 305 and 201 and as int32_t for the other
  // keys, so each variable's type matters as well as its value.
  VantelAP_SetConfig(h, 301, &on);
  VantelAP_SetConfig(h, 302, &mode);
  VantelAP_SetConfig(h, 303, &target);
  VantelAP_SetConfig(h, 304, &gain);
  VantelAP_SetConfig(h, 305, &on);
  VantelAP_SetConfig(h, 306, &adaptive);
  VantelAP_SetConfig(h, 201, &on);
  VantelAP_SetConfig(h, 202, &mode);
  std::vector<int16_t> out(kBlock);
  for (auto _ : state) {
    for (int b = 0; b < 100; ++b) {
      int32_t n = 0;
      VantelAP_ProcessCaptureAudio(h, pcm.data() + b * kBlock, kBlock,
                                   out.data(), &n);
    }
    benchmark::DoNotOptimize(out.data());
  }
  VantelAP_Destroy(h);
}
BENCHMARK(BM_AudioPath_FrontEndOnly)->Unit(benchmark::kMillisecond);

// Counts nothing, despite its name: it accepts the encoder's output and drops it.
class Counter : public avbase::AudioEncoderHandler {
 public:
  int OnEncodedFrame(std::shared_ptr<avbase::EncodedAudioFrame>) override {
    return 0;
  }
  int OnEncoderState(int) override { return 0; }
};

// The AAC encoder alone on the same second, in 10 ms frames.
void BM_AudioPath_AacOnly(benchmark::State& state) {
  const auto pcm = SpeechLike();
  Counter counter;
  // Created outside the timed loop, so start-up is not measured and the encoder sees one
  // continuous stream. A second is 46.875 AAC frames, so iterations do not end on a frame
  // boundary.
  avbase::AudioEncoderFdkAAC encoder;
  encoder.RegisterHandler(&counter);
  avbase::AudioEncoderConfig config;
  config.codec = avbase::kAudioCodecAac;
  config.sample_rate = kRate;
  config.channels = 1;
  config.bitrate = 64000;
  if (encoder.Init(config) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  // Declared outside the loop so that timestamps keep rising, by 1000000 per iteration, although
  // the samples repeat.
  int64_t t = 0;
  for (auto _ : state) {
    for (int b = 0; b < 100; ++b, t += 10000) {
      // The frame is allocated and filled inside the timed loop, so this figure includes that cost
      // as well as the encoding.
      auto f = avbase::AudioFrame::Create(kBlock * 2, 1, 1, kRate, kBlock, -1,
                                          t, t, t);
      std::memcpy(f->data(), pcm.data() + b * kBlock, kBlock * 2);
      encoder.Encode(f);
    }
  }
}
BENCHMARK(BM_AudioPath_AacOnly)->Unit(benchmark::kMillisecond);

}  // namespace
