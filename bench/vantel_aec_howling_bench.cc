// Microseconds per 10 ms frame at 16 kHz: the echo canceller handle with a
// far end and delay-agnostic alignment on; the howling control detecting
// and suppressing (workmode 2); beside them the 0.3 library's canceller
// with its delay-agnostic mode (its exported C functions, loaded with
// dlmopen) on the same frames.
#include <stdint.h>

#include <algorithm>
#include <random>
#include <vector>

#include "apm/audio_processing/aec/howling.h"
#include "apm/audio_processing/aec/vantel_aec.h"
#include "apm/audio_processing/testing/reference_aec.h"
#include "benchmark/benchmark.h"

using webrtc::HowlingInst;
using webrtc::VantelAecHandle;

namespace {

constexpr int kFrames = 300;  // 3 s of frames, cycled

// Far end: noise bursts; near end: its echo 120 ms later plus noise.
struct Signals {
  std::vector<float> far, near;
  Signals() {
    std::mt19937 rng(9);
    std::normal_distribution<float> g(0.f, 3000.f);
    far.resize(kFrames * 160);
    near.resize(kFrames * 160);
    for (size_t i = 0; i < far.size(); ++i) {
      far[i] = (i / 4000) % 4 == 3 ? 0.f : g(rng);
      near[i] = 0.3f * (i >= 1920 ? far[i - 1920] : 0.f) + 0.02f * g(rng);
    }
  }
};

const Signals& Data() {
  static Signals s;
  return s;
}

void SetCounter(benchmark::State& state) {
  state.counters["us_per_frame"] = benchmark::Counter(
      state.iterations() * 1e-6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_VantelAecDelayAgnostic(benchmark::State& state) {
  VantelAecHandle* h = Aec_Create();
  Aec_Init(h, 16000, 4, 1);
  Aec_set_config(h, 4, 0, 0, 1);
  Aec_SetSpeexEnabled(h, 1);
  Aec_SetExtendedFilter(h, 1);
  Aec_SetDelayAgnostic(h, 3);
  const Signals& d = Data();
  float out[160];
  float* o[1] = {out};
  int f = 0;
  for (auto _ : state) {
    const float* n[1] = {&d.near[f * 160]};
    Aec_ProcessFarend(h, &d.far[f * 160], 160);
    Aec_Process(h, n, 1, o, 160, 0, 0);
    benchmark::DoNotOptimize(out[0]);
    f = (f + 1) % kFrames;
  }
  SetCounter(state);
  Aec_Destory(h);
}
BENCHMARK(BM_VantelAecDelayAgnostic)->Unit(benchmark::kMicrosecond);

// arg: 1 detecting, 2 suppressing
void BM_Howling(benchmark::State& state) {
  HowlingInst* h = howling_create();
  howling_reset(h);
  h->delaymin = 120;
  h->channels = 1;
  h->samplerate = 16000;
  h->workmode = 2;
  h->alwaysdetect = 0;
  h->sensitivity = 1;
  h->longloud_mode = 1;
  h->bands = 1;
  howling_cfg(h);
  if (state.range(0) == 2)
    h->memneedhowling = 1;
  const Signals& d = Data();
  float in[160], out[160];
  float* ib[1] = {in};
  float* ob[1] = {out};
  int f = 0;
  for (auto _ : state) {
    std::copy(&d.near[f * 160], &d.near[f * 160] + 160, in);
    // Detection alone keeps returning 0 on this input.
    if (state.range(0) == 1)
      h->memneedhowling = 0;
    benchmark::DoNotOptimize(howling_proc2(h, ib, 160, ob));
    f = (f + 1) % kFrames;
  }
  SetCounter(state);
  howling_free(h);
}
BENCHMARK(BM_Howling)
    ->ArgName("mode")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond);

void BM_ReferenceDelayAgnosticAec(benchmark::State& state) {
  const webrtc::ReferenceAec* ref = webrtc::ReferenceAec::Get();
  if (!ref) {
    state.SkipWithError("libwebrtc-audio-processing 0.3 not loadable");
    return;
  }
  void* handle = ref->create();
  ref->init(handle, 16000, 16000);
  ref->enable_extended(ref->core(handle), 1);
  ref->enable_delay_agnostic(ref->core(handle), 1);
  const Signals& d = Data();
  float out[160];
  float* o[1] = {out};
  int f = 0;
  for (auto _ : state) {
    const float* n[1] = {&d.near[f * 160]};
    ref->buffer_farend(handle, &d.far[f * 160], 160);
    ref->process(handle, n, 1, o, 160, 0, 0);
    benchmark::DoNotOptimize(out[0]);
    f = (f + 1) % kFrames;
  }
  SetCounter(state);
  ref->free_aec(handle);
}
BENCHMARK(BM_ReferenceDelayAgnosticAec)->Unit(benchmark::kMicrosecond);

}  // namespace
