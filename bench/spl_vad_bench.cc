// The jitter buffer's fixed-point routines and the VAD beside the
// reference library's exported C functions, same input, one run (skipped
// when the library is missing).
#include <math.h>

#include <random>
#include <vector>

#include "base/audio/signal_processing.h"
#include "base/audio/vad.h"
#include "benchmark/benchmark.h"
#include "testing/audio_oracle.h"

namespace {

// Reseeding on each call gives our run and the reference run identical samples. Smoothing halves
// the deviation from 3000 to 1500, which with a sine peaking at 4000 stays far inside int16_t, so
// the cast needs no clamp.
std::vector<int16_t> Noise(size_t n) {
  std::mt19937 rng(3);
  std::normal_distribution<double> d(0, 3000);
  std::vector<int16_t> v(n);
  double lp = 0;
  for (size_t i = 0; i < n; ++i) {
    lp = 0.6 * lp + 0.4 * d(rng);
    v[i] = static_cast<int16_t>(lp + 4000 * sin(i * 0.07));
  }
  return v;
}

// On null the state is already marked as skipped, so the caller must return before its loop.
const test::AudioOracle* OracleOr(benchmark::State& state) {
  const test::AudioOracle* o = test::AudioOracle::Get();
  if (!o)
    state.SkipWithError(test::AudioOracle::MissingReason().c_str());
  return o;
}

// 50 samples at 50 lags: time stretching's correlation.
void BM_CrossCorrelation(benchmark::State& state) {
  // Argument 0 times our routine, 1 the reference. The oracle is looked up for 1 alone, so ours
  // still runs without the library.
  const bool ours = state.range(0) == 0;
  const test::AudioOracle* o = ours ? nullptr : OracleOr(state);
  if (!ours && !o)
    return;
  // The second sequence steps back one sample per lag, from x[99] to x[50], so reads span x[50] to
  // x[149].
  const auto x = Noise(200);
  int32_t out[50];
  for (auto _ : state) {
    if (ours)
      SplCrossCorrelation(out, &x[100], &x[99], 50, 50, 4, -1);
    else
      o->cross_correlation(out, &x[100], &x[99], 50, 50, 4, -1);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CrossCorrelation)->ArgName("reference")->Arg(0)->Arg(1);

// 30 ms at 48 kHz to 4 kHz (7 taps, factor 12).
void BM_DownsampleFast(benchmark::State& state) {
  const bool ours = state.range(0) == 0;
  const test::AudioOracle* o = ours ? nullptr : OracleOr(state);
  if (!ours && !o)
    return;
  // With 7 taps and delay 4, the first output reads back to input index -2, or x[4], hence the
  // start at x[6].
  const auto x = Noise(1440 + 8);
  const int16_t taps[7] = {1019, 390, 427, 440, 427, 390, 1019};
  int16_t out[110];
  for (auto _ : state) {
    if (ours)
      SplDownsampleFast(&x[6], 1440, out, 110, taps, 7, 12, 4);
    else
      o->downsample_fast(&x[6], 1440, out, 110, taps, 7, 12, 4);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DownsampleFast)->ArgName("reference")->Arg(0)->Arg(1);

// Order-8 all-pole filter over 10 ms at 48 kHz.
void BM_FilterAR(benchmark::State& state) {
  const bool ours = state.range(0) == 0;
  const test::AudioOracle* o = ours ? nullptr : OracleOr(state);
  if (!ours && !o)
    return;
  const auto x = Noise(480);
  const int16_t a[9] = {4096, -2000, 900, -400, 200, -100, 50, -20, 10};
  // The recursion reads the 8 outputs before out[8]. They are not written, so they stay zero and
  // iterations repeat the same work.
  std::vector<int16_t> out(8 + 480, 0);
  for (auto _ : state) {
    if (ours)
      SplFilterAR(x.data(), &out[8], a, 9, 480);
    else
      o->filter_ar_fast_q12(x.data(), &out[8], a, 9, 480);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FilterAR)->ArgName("reference")->Arg(0)->Arg(1);

// One 10 ms frame at 48 kHz.
void BM_VadProcess(benchmark::State& state) {
  const bool ours = state.range(0) == 0;
  const test::AudioOracle* o = ours ? nullptr : OracleOr(state);
  if (!ours && !o)
    return;
  const auto x = Noise(480 * 100);
  VadInst* v = ours ? VadCreate() : nullptr;
  void* r = ours ? nullptr : o->vad_create();
  if (ours)
    VadInit(v);
  else
    o->vad_init(r);
  size_t i = 0;
  for (auto _ : state) {
    // Frame 99 starts at 47520 and ends with the buffer; the next call wraps to 0 while the
    // detector's state carries on.
    const int16_t* frame = &x[(i++ % 100) * 480];
    int d = ours ? VadProcess(v, 48000, frame, 480, nullptr)
                 : o->vad_process(r, 48000, frame, 480);
    benchmark::DoNotOptimize(d);
  }
  if (ours)
    VadFree(v);
  else
    o->vad_free(r);
}
BENCHMARK(BM_VadProcess)->ArgName("reference")->Arg(0)->Arg(1);

}  // namespace
