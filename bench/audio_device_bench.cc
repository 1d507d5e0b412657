// One 10 ms record and playout cycle through the audio device module's
// buffers, as the platform device drives them (48 kHz mono device, 16 kHz
// transport), with a transport that does no processing. Reports the median
// and 99th percentile of the cycle besides the mean.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "benchmark/benchmark.h"
#include "device/audio/audio_device_buffer.h"
#include "device/audio/audio_device_impl.h"
#include "device/audio/fine_audio_buffer.h"

namespace {

// Stands in for the voice engine: recorded audio is dropped and playout gets silence, which leaves
// the cost of the buffers themselves.
class NullTransport : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void*,
                                  size_t,
                                  size_t,
                                  size_t,
                                  uint32_t,
                                  uint32_t,
                                  int32_t,
                                  uint32_t,
                                  bool,
                                  uint32_t&) override {
    return 0;
  }
  int32_t NeedMorePlayData(size_t samples_per_channel,
                           size_t bytes_per_frame,
                           size_t,
                           uint32_t,
                           void* audio,
                           size_t& samples_out,
                           int64_t*,
                           int64_t*) override {
    memset(audio, 0, samples_per_channel * bytes_per_frame);
    // The count goes back through a reference, so it has to be written even for silence; it
    // reports the full request as delivered.
    samples_out = samples_per_channel;
    return 0;
  }
};

void BM_AudioDeviceCycle(benchmark::State& state) {
  auto adm = webrtc::AudioDeviceModuleImpl::Create(0, 0, nullptr, false);
  webrtc::AudioDeviceConfig config;
  config.external_audio_record_samplerate = 48000;
  config.external_audio_play_samplerate = 48000;
  NullTransport transport;
  adm->RegisterAudioCallback(&transport);
  adm->SetConfig(config);
  adm->Init();
  webrtc::AudioDeviceBuffer* buffer = adm->audio_device_buffer();
  // Keeps the periodic statistics work from landing in some of the timed cycles.
  buffer->SetStatsTimerEnabledForTesting(false);
  webrtc::FineAudioBuffer fine(buffer, 48000, 4096);
  // 960 bytes are 480 16-bit mono samples, which is 10 ms at 48 kHz.
  std::vector<int8_t> rec(960, 1);
  std::vector<int8_t> play(960);
  std::vector<int64_t> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const int64_t t0 = rtc::TimeNanos();
    fine.PushRecordedData(rec.data(), rec.size(), 0, 0);
    fine.PullPlayoutData(play.data(), play.size());
    // Recording stops at the reserved capacity, so push_back never reallocates inside a timed
    // cycle. Later cycles still count towards the mean but not towards the percentiles.
    if (ns.size() < ns.capacity())
      ns.push_back(rtc::TimeNanos() - t0);
    benchmark::DoNotOptimize(play.data());
  }
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    state.counters["median_ns"] = static_cast<double>(ns[ns.size() / 2]);
    // The index stays below the size for any non-empty list: 200 samples give 198, and one sample
    // gives 0. For an even count the median above is the upper of the two middle values.
    state.counters["p99_ns"] = static_cast<double>(ns[ns.size() * 99 / 100]);
  }
  // transport is declared after adm and so is destroyed first; unregistering it here keeps the
  // module from holding a pointer to a dead object.
  adm->UnRegisterAudioCallback(&transport);
  adm->Terminate();
}
BENCHMARK(BM_AudioDeviceCycle);

}  // namespace
