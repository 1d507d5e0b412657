// Speech preprocessor: microseconds per 128-sample frame at 16 kHz, ours
// beside the packaged speexdsp preprocessor (loaded at run time) on the
// same frames: without an echo canceller, and behind one (ours in mode 5
// with the residual echo estimator, the packaged one with its own echo
// state attached). The cancellers' own time is left out of the figures.
#include <dlfcn.h>
#include <stdint.h>

#include <algorithm>
#include <random>
#include <vector>

#include "apm/audio_processing/mdf/mdf.h"
#include "apm/audio_processing/mdf/spx_preprocess.h"
#include "benchmark/benchmark.h"

using webrtc::kMdfSetResidualMode;
using webrtc::kSpxPreprocessSetEchoState;
using webrtc::kSpxPreprocessSetNlpMode;
using webrtc::MdfState;
using webrtc::SpxPreprocessState;

namespace {

constexpr int kN = 128;
constexpr int kRate = 16000;
// 500 frames of 128 samples are 64000 samples, or 4 seconds of signal before a benchmark's index
// wraps.
constexpr int kFrames = 500;

// The near end is the far end at half amplitude, 640 samples (40 ms, or 5 frames) late, plus noise
// of deviation 100. Its first 5 frames are silent, as no echo has arrived yet.
struct Frames {
  std::vector<int16_t> near, far;
  Frames() : near(kN * kFrames), far(kN * kFrames) {
    std::mt19937 rng(11);
    std::normal_distribution<float> g(0.0f, 3000.0f);
    float lp = 0;
    for (int i = 0; i < kN * kFrames; ++i) {
      lp = 0.6f * lp + g(rng);
      // Clamped first, because converting an out-of-range float to int16_t is undefined.
      far[i] = static_cast<int16_t>(std::max(-32768.f, std::min(32767.f, lp)));
      near[i] = static_cast<int16_t>(
          i >= 640 ? far[i - 640] / 2 + static_cast<int>(g(rng) / 30) : 0);
    }
  }
};

// Built once on the first call and then shared read-only. Callers fetch it before their loops, so
// generation is not timed.
const Frames& GetFrames() {
  static const Frames f;
  return f;
}

// Owns the library handle. States made through these pointers must be destroyed before this object
// goes, since its destructor unloads the code they run.
struct Stock {
  using Init = void* (*)(int, int);
  using Cancel = void (*)(void*, const int16_t*, const int16_t*, int16_t*);
  using Ctl = int (*)(void*, int, void*);
  using Run = int (*)(void*, int16_t*);
  using Destroy = void (*)(void*);
  // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later.
  void* lib = dlopen("libspeexdsp.so.1", RTLD_NOW | RTLD_LOCAL);
  Init echo_init = nullptr, pre_init = nullptr;
  Cancel cancel = nullptr;
  Ctl echo_ctl = nullptr, pre_ctl = nullptr;
  Run run = nullptr;
  Destroy echo_destroy = nullptr, pre_destroy = nullptr;
  Stock() {
    if (lib == nullptr)
      return;
    echo_init = reinterpret_cast<Init>(dlsym(lib, "speex_echo_state_init"));
    pre_init =
        reinterpret_cast<Init>(dlsym(lib, "speex_preprocess_state_init"));
    cancel = reinterpret_cast<Cancel>(dlsym(lib, "speex_echo_cancellation"));
    echo_ctl = reinterpret_cast<Ctl>(dlsym(lib, "speex_echo_ctl"));
    pre_ctl = reinterpret_cast<Ctl>(dlsym(lib, "speex_preprocess_ctl"));
    run = reinterpret_cast<Run>(dlsym(lib, "speex_preprocess_run"));
    echo_destroy =
        reinterpret_cast<Destroy>(dlsym(lib, "speex_echo_state_destroy"));
    pre_destroy =
        reinterpret_cast<Destroy>(dlsym(lib, "speex_preprocess_state_destroy"));
  }
  ~Stock() {
    if (lib != nullptr)
      dlclose(lib);
  }
  // Also false when the library did not load, as the pointers then keep their null defaults.
  bool ok() const {
    return echo_init && pre_init && cancel && echo_ctl && pre_ctl && run &&
           echo_destroy && pre_destroy;
  }
};

void BM_PreprocessOurs(benchmark::State& state) {
  const Frames& f = GetFrames();
  SpxPreprocessState* pre = spx_preprocess_create(kN, kRate);
  std::vector<int16_t> buf(kN);
  int i = 0;
  for (auto _ : state) {
    // The preprocessor works in place, so the shared frame is copied first. The copy is timed,
    // here and in the packaged run alike.
    std::copy_n(&f.near[i * kN], kN, buf.begin());
    spx_preprocess_run(pre, buf.data());
    benchmark::DoNotOptimize(buf.data());
    i = (i + 1) % kFrames;
  }
  spx_preprocess_free(pre);
}
BENCHMARK(BM_PreprocessOurs)->Unit(benchmark::kMicrosecond);

void BM_PreprocessStock(benchmark::State& state) {
  Stock s;
  if (!s.ok()) {
    state.SkipWithError("libspeexdsp.so.1 not found");
    return;
  }
  const Frames& f = GetFrames();
  void* pre = s.pre_init(kN, kRate);
  std::vector<int16_t> buf(kN);
  int i = 0;
  for (auto _ : state) {
    std::copy_n(&f.near[i * kN], kN, buf.begin());
    s.run(pre, buf.data());
    benchmark::DoNotOptimize(buf.data());
    i = (i + 1) % kFrames;
  }
  s.pre_destroy(pre);
}
BENCHMARK(BM_PreprocessStock)->Unit(benchmark::kMicrosecond);

void BM_PreprocessOursMode5(benchmark::State& state) {
  const Frames& f = GetFrames();
  // The 5376-sample filter spans 42 frames, or 336 ms, so the 40 ms echo delay lies well within
  // it.
  MdfState* mdf = mdf_create(kN, 5376, 1, 1);
  SpxPreprocessState* pre = spx_preprocess_create(kN, kRate);
  int mode = 5;
  mdf_ctl(mdf, kMdfSetResidualMode, &mode);
  // This request takes the canceller itself, while the mode requests take the address of an int.
  // The canceller must therefore outlive the preprocessor.
  spx_preprocess_ctl(pre, kSpxPreprocessSetEchoState, mdf);
  spx_preprocess_ctl(pre, kSpxPreprocessSetNlpMode, &mode);
  std::vector<int16_t> buf(kN);
  int i = 0;
  for (auto _ : state) {
    // The canceller runs first because the preprocessor draws on its state for the same frame.
    // Pausing and resuming has a cost of its own on each iteration, so compare these figures with
    // the packaged echo run rather than with the runs without a canceller.
    state.PauseTiming();
    mdf_process(mdf, &f.near[i * kN], &f.far[i * kN], buf.data(), nullptr);
    state.ResumeTiming();
    spx_preprocess_run(pre, buf.data());
    benchmark::DoNotOptimize(buf.data());
    i = (i + 1) % kFrames;
  }
  spx_preprocess_free(pre);
  mdf_free(mdf);
}
BENCHMARK(BM_PreprocessOursMode5)->Unit(benchmark::kMicrosecond);

void BM_PreprocessStockWithEcho(benchmark::State& state) {
  Stock s;
  if (!s.ok()) {
    state.SkipWithError("libspeexdsp.so.1 not found");
    return;
  }
  const Frames& f = GetFrames();
  void* echo = s.echo_init(kN, 5376);
  void* pre = s.pre_init(kN, kRate);
  // echo_init takes no sample rate, unlike pre_init, so the canceller is given it separately, by
  // address.
  int rate = kRate;
  s.echo_ctl(echo, 24, &rate);
  s.pre_ctl(pre, 24, echo);  // the echo-state request
  std::vector<int16_t> buf(kN);
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.cancel(echo, &f.near[i * kN], &f.far[i * kN], buf.data());
    state.ResumeTiming();
    s.run(pre, buf.data());
    benchmark::DoNotOptimize(buf.data());
    i = (i + 1) % kFrames;
  }
  // The preprocessor holds a pointer to the echo state, so it goes first; both go before s unloads
  // the library.
  s.pre_destroy(pre);
  s.echo_destroy(echo);
}
BENCHMARK(BM_PreprocessStockWithEcho)->Unit(benchmark::kMicrosecond);

}  // namespace
