// CPU per 10 ms frame of the push-path audio processing (gain control and
// noise suppression, and noise suppression alone) at 16 and 48 kHz mono; the
// real-time factor is the time per frame over 10 ms. The same figures for
// Debian's libwebrtc-audio-processing configured alike come from
// tools/apm-compare.
#include <math.h>

#include <random>
#include <vector>

#include "apm/audio_processing/vantel_apm.h"
#include "benchmark/benchmark.h"

using webrtc::VantelAPHandle;

namespace {

void Quiet(const char*, int) {}

void RunPushPath(benchmark::State& state, bool agc, int32_t ns_policy = 2) {
  const int rate = static_cast<int>(state.range(0));
  VantelAP_SetLogCallback(&Quiet);
  VantelAPHandle* h = VantelAP_Create(0, 1, 1, 0);
  VantelAP_Init(h, 1, 0, rate, rate, rate);
  const uint8_t one = 1, agc_on = agc ? 1 : 0;
  const int32_t two = 2, target = 1, gain = 9, mode = 5;
  VantelAP_SetConfig(h, 301, &agc_on);
  VantelAP_SetConfig(h, 302, &two);
  VantelAP_SetConfig(h, 303, &target);
  VantelAP_SetConfig(h, 304, &gain);
  VantelAP_SetConfig(h, 305, &one);
  VantelAP_SetConfig(h, 306, &mode);
  VantelAP_SetConfig(h, 201, &one);
  VantelAP_SetConfig(h, 202, &ns_policy);
  const int frame = rate / 100;
  // One second of noise with a voice-band tone burst pattern.
  std::mt19937 rng(3);
  std::normal_distribution<float> d(0.f, 300.f);
  std::vector<int16_t> signal(rate);
  for (int i = 0; i < rate; ++i)
    signal[i] = static_cast<int16_t>(
        d(rng) +
        ((i / (rate / 4)) % 2 ? 4000 * sin(2 * M_PI * 220 * i / rate) : 0));
  std::vector<int16_t> out(frame);
  size_t pos = 0;
  for (auto _ : state) {
    int32_t n = 0;
    VantelAP_ProcessCaptureAudio(h, &signal[pos], frame, out.data(), &n);
    benchmark::DoNotOptimize(out.data());
    pos = (pos + frame) % signal.size();
  }
  state.counters["rtf"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 0.01,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  VantelAP_Destroy(h);
  VantelAP_SetLogCallback(nullptr);
}
void BM_ApmPushPath(benchmark::State& state) {
  RunPushPath(state, true);
}
BENCHMARK(BM_ApmPushPath)
    ->Arg(16000)
    ->Arg(48000)
    ->Unit(benchmark::kMicrosecond);

// Noise suppression alone (gain control configured but off), as
// tools/apm-compare's "ours-ns" row.
void BM_ApmNoiseSuppressionOnly(benchmark::State& state) {
  RunPushPath(state, false);
}
BENCHMARK(BM_ApmNoiseSuppressionOnly)
    ->Arg(16000)
    ->Arg(48000)
    ->Unit(benchmark::kMicrosecond);

// The same under the suppressor's default policy, which reads no music flag.
void BM_ApmNoiseSuppressionOnlyDefaultPolicy(benchmark::State& state) {
  RunPushPath(state, false, 3);
}
BENCHMARK(BM_ApmNoiseSuppressionOnlyDefaultPolicy)
    ->Arg(16000)
    ->Arg(48000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
