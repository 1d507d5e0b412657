// Echo canceller through its delay-handling front end: microseconds per
// 10 ms frame (far-end buffering plus processing) per configuration, with
// the plain and the SSE2 kernel table, at 16 kHz and at 48 kHz with three
// bands; beside the 0.3 library's canceller (its exported C functions,
// loaded with dlmopen) on the same frames.
#include <stdint.h>

#include <random>
#include <vector>

#include "apm/audio_processing/aec/aec_core_kernels.h"
#include "apm/audio_processing/aec/aec_core_state.h"
#include "apm/audio_processing/aec/echo_cancellation.h"
#include "apm/audio_processing/testing/reference_aec.h"
#include "benchmark/benchmark.h"

using webrtc::AecPlainKernels;
using webrtc::AecSse2Kernels;
using webrtc::EchoCancelInstance;

namespace {

constexpr int kFrames = 200;  // 2 s of frames, cycled

struct Signals {
  std::vector<float> far, near;  // kFrames x 160 per band
  Signals() {
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.f, 3000.f);
    far.resize(kFrames * 160);
    near.resize(kFrames * 160);
    for (size_t i = 0; i < far.size(); ++i) {
      far[i] = g(rng);
      // The echo is the far end 320 samples earlier (two frames, 20 ms at 16 kHz) at 0.3 of its
      // level, about 900 rms, under fresh noise of about 150 rms. For i < 320 there is no earlier
      // sample, so the first two near frames hold noise alone, and do so again whenever the frames
      // are cycled.
      near[i] = 0.3f * (i >= 320 ? far[i - 320] : 0.f) + 0.05f * g(rng);
    }
  }
};

// Built on the first call and shared from then on. Both benchmarks call it before their timed
// loop, so making the signals is not timed.
const Signals& Data() {
  static Signals s;
  return s;
}

// args: speex (MDF), nlpmode, extended, sse2, rate
void BM_EchoCancelFrame(benchmark::State& state) {
  const int speex = state.range(0), nlpmode = state.range(1),
            extended = state.range(2), sse2 = state.range(3),
            rate = state.range(4);
  // A 48 kHz frame of 10 ms is 480 samples, passed as three bands of 160; at 16 kHz it is one
  // band. A step of 160 through the signals therefore fits both rates.
  const int bands = rate == 48000 ? 3 : 1;
  EchoCancelInstance* ec = EchoCancel_Create();
  EchoCancel_Init(ec, rate, rate);
  EchoCancel_SetSpeexEnabled(ec, speex);
  EchoCancel_SetExtendedFilter(ec, extended);
  EchoCancel_SetConfig(ec, {int16_t(nlpmode), 0, 0, 0});
  // Set after EchoCancel_Init and directly on the core, so that it replaces whatever table is
  // there. The FFT gets the same flag, which keeps both on one path.
  ec->core->kernels = sse2 ? &AecSse2Kernels() : &AecPlainKernels();
  AecFft_Init(&ec->core->fft, sse2);
  const Signals& d = Data();
  float out[3][160];
  float* o[3] = {out[0], out[1], out[2]};
  int f = 0;
  for (auto _ : state) {
    const float* n = &d.near[f * 160];
    const float* in[3] = {n, n, n};
    EchoCancel_BufferFarend(ec, &d.far[f * 160], 160);
    EchoCancel_Process(ec, in, bands, o, 160, 20, 0);
    benchmark::DoNotOptimize(out[0][0]);
    f = (f + 1) % kFrames;
  }
  // kIsRate divides by the elapsed seconds and kInvert turns the quotient over, which leaves
  // microseconds per iteration: 1000 iterations in 0.05 s give 0.001 / 0.05 = 0.02, inverted 50.
  state.counters["us_per_frame"] = benchmark::Counter(
      state.iterations() * 1e-6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  EchoCancel_Free(ec);
}
BENCHMARK(BM_EchoCancelFrame)
    ->ArgNames({"mdf", "nlp", "ext", "sse2", "rate"})
    ->Args({0, 1, 0, 0, 16000})
    ->Args({0, 1, 0, 1, 16000})
    ->Args({0, 1, 1, 0, 16000})
    ->Args({0, 1, 1, 1, 16000})
    ->Args({0, 2, 1, 1, 16000})
    ->Args({1, 4, 1, 0, 16000})
    ->Args({1, 4, 1, 1, 16000})
    ->Args({1, 5, 1, 1, 16000})
    ->Args({1, 6, 1, 1, 16000})
    ->Args({0, 1, 0, 1, 48000})
    ->Args({1, 4, 1, 1, 48000});

// args: extended, rate
void BM_ReferenceAecFrame(benchmark::State& state) {
  const webrtc::ReferenceAec* ref = webrtc::ReferenceAec::Get();
  if (!ref) {
    state.SkipWithError("libwebrtc-audio-processing 0.3 not loadable");
    return;
  }
  const int extended = state.range(0), rate = state.range(1);
  const int bands = rate == 48000 ? 3 : 1;
  void* handle = ref->create();
  ref->init(handle, rate, rate);
  ref->enable_extended(ref->core(handle), extended);
  const Signals& d = Data();
  float out[3][160];
  float* o[3] = {out[0], out[1], out[2]};
  int f = 0;
  for (auto _ : state) {
    // Same frames, band layout and call arguments as in BM_EchoCancelFrame: a change to one loop
    // must be made in the other for the figures to stay comparable.
    const float* n = &d.near[f * 160];
    const float* in[3] = {n, n, n};
    ref->buffer_farend(handle, &d.far[f * 160], 160);
    ref->process(handle, in, bands, o, 160, 20, 0);
    benchmark::DoNotOptimize(out[0][0]);
    f = (f + 1) % kFrames;
  }
  state.counters["us_per_frame"] = benchmark::Counter(
      state.iterations() * 1e-6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  ref->free_aec(handle);
}
BENCHMARK(BM_ReferenceAecFrame)
    ->ArgNames({"ext", "rate"})
    ->Args({0, 16000})
    ->Args({1, 16000})
    ->Args({0, 48000})
    ->Args({1, 48000});

}  // namespace
