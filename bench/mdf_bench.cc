// MDF echo canceller: microseconds per 128-sample frame at 16 kHz with a
// 5376-sample filter, on the SSE2 and the plain kernels, beside the packaged
// speexdsp canceller (loaded at run time) on the same frames; and at 10
// blocks.
#include <dlfcn.h>
#include <stdint.h>

#include <random>
#include <vector>

#include "apm/audio_processing/mdf/mdf.h"
#include "apm/audio_processing/mdf/mdf_kernels.h"
#include "benchmark/benchmark.h"

using webrtc::MdfKernels;
using webrtc::MdfPlainKernels;
using webrtc::MdfSse2Kernels;
using webrtc::MdfState;

namespace {

// A frame is 8 ms at 16 kHz, and the 5376-sample filter spans 5376 / 128 = 42 of them.
constexpr int kN = 128;
constexpr int kFrames = 500;

// The near signal is the far one delayed by 640 samples (five frames) at half level, plus slight
// noise, so a canceller has a real echo path to adapt to. The seed is fixed, so each run gets the
// same samples.
struct Frames {
  std::vector<int16_t> near, far;
  Frames() : near(kN * kFrames), far(kN * kFrames) {
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 3000.0f);
    float lp = 0;
    for (int i = 0; i < kN * kFrames; ++i) {
      lp = 0.6f * lp + g(rng);
      // Clamped while still a float, because converting an out-of-range float to int16_t is
      // undefined.
      far[i] = static_cast<int16_t>(std::max(-32768.f, std::min(32767.f, lp)));
      near[i] = static_cast<int16_t>(
          i >= 640 ? far[i - 640] / 2 + static_cast<int>(g(rng) / 300) : 0);
    }
  }
};

const Frames& GetFrames() {
  static const Frames f;
  return f;
}

void RunOurs(benchmark::State& state, const MdfKernels* kernels, int taps) {
  const Frames& f = GetFrames();
  MdfState* st = mdf_create(kN, taps, 1, 1);
  mdf_use_kernels_for_testing(st, kernels);
  std::vector<int16_t> out(kN);
  int i = 0;
  for (auto _ : state) {
    mdf_process(st, &f.near[i * kN], &f.far[i * kN], out.data(), nullptr);
    benchmark::DoNotOptimize(out.data());
    // After frame 499 the signal starts over while the canceller keeps its adapted state, so
    // timing can go on past the 4 s of material.
    i = (i + 1) % kFrames;
  }
  mdf_free(st);
}

void BM_MdfSse2_M42(benchmark::State& s) {
  RunOurs(s, &MdfSse2Kernels(), 5376);
}
void BM_MdfPlain_M42(benchmark::State& s) {
  RunOurs(s, &MdfPlainKernels(), 5376);
}
void BM_MdfSse2_M10(benchmark::State& s) {
  // 1280 samples still reach past the 640-sample echo delay.
  RunOurs(s, &MdfSse2Kernels(), 10 * kN);
}
BENCHMARK(BM_MdfSse2_M42)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MdfPlain_M42)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MdfSse2_M10)->Unit(benchmark::kMicrosecond);

void BM_StockEcho_M42(benchmark::State& state) {
  using Init = void* (*)(int, int);
  using Cancel = void (*)(void*, const int16_t*, const int16_t*, int16_t*);
  using Ctl = int (*)(void*, int, void*);
  using Destroy = void (*)(void*);
  void* lib = dlopen("libspeexdsp.so.1", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    state.SkipWithError("libspeexdsp.so.1 not found");
    return;
  }
  auto init = reinterpret_cast<Init>(dlsym(lib, "speex_echo_state_init"));
  auto cancel = reinterpret_cast<Cancel>(dlsym(lib, "speex_echo_cancellation"));
  auto ctl = reinterpret_cast<Ctl>(dlsym(lib, "speex_echo_ctl"));
  auto destroy =
      reinterpret_cast<Destroy>(dlsym(lib, "speex_echo_state_destroy"));
  const Frames& f = GetFrames();
  void* st = init(kN, 5376);
  int rate = 16000;
  // The rate goes in by pointer, before the first frame is processed.
  ctl(st, 24, &rate);
  std::vector<int16_t> out(kN);
  int i = 0;
  for (auto _ : state) {
    cancel(st, &f.near[i * kN], &f.far[i * kN], out.data());
    benchmark::DoNotOptimize(out.data());
    i = (i + 1) % kFrames;
  }
  // The state goes first, since destroy is code inside the library that dlclose may unmap.
  destroy(st);
  dlclose(lib);
}
BENCHMARK(BM_StockEcho_M42)->Unit(benchmark::kMicrosecond);

}  // namespace
