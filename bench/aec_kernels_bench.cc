// Echo canceller core: the kernel table's work for one 128-sample block
// (echo estimate, error scaling and adaptation over P partitions, three
// overdrives, gain application, coherence update and coherence, five
// windowed transforms' windowing and unpacking), plain versus SSE2, for the
// normal (12) and extended (42) filter, each with its FFT mode; and the
// 256-point FFT alone, plain and SSE2.
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "apm/audio_processing/aec/aec_core_kernels.h"
#include "apm/audio_processing/aec/aec_linear.h"
#include "apm/audio_processing/aec/aec_modes.h"
#include "apm/audio_processing/testing/aec_stage_fixture.h"
#include "benchmark/benchmark.h"

using webrtc::AecCoherenceState;
using webrtc::AecFft;
using webrtc::AecKernels;
using webrtc::AecPlainKernels;
using webrtc::AecSse2Kernels;
using webrtc::kAecBins;
using webrtc::kAecBlockLen;
using webrtc::kAecFftLen;
using webrtc::kAecStoreLen;

namespace {

// Inputs, outputs and running state for RunBlock. The fixed seed gives the plain and SSE2 runs the
// same numbers, so they differ only in the kernels and FFT mode.
struct BlockData {
  float far_store[2][kAecStoreLen];
  float weights[2][kAecStoreLen];
  float far_power[kAecBins];
  float e[2][kAecBins], d[2][kAecBins], x[2][kAecBins], y[2][kAecBins];
  float gains[3][kAecBins];
  float time[kAecFftLen], windowed[kAecFftLen];
  AecCoherenceState coherence;
  AecFft fft;

  BlockData() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    auto fill = [&](float* v, int n, float s) {
      for (int i = 0; i < n; ++i)
        v[i] = s * u(rng);
    };
    // The two rows lie next to each other in memory, so one call fills both as a flat array.
    fill(&far_store[0][0], 2 * kAecStoreLen, 3e4f);
    fill(&weights[0][0], 2 * kAecStoreLen, 0.01f);
    fill(far_power, kAecBins, 1e6f);
    // The fill draws from a range symmetric about zero, but a power cannot be negative, so the
    // sign is dropped.
    for (float& p : far_power)
      p = p < 0 ? -p : p;
    fill(&e[0][0], 2 * kAecBins, 1e4f);
    fill(&d[0][0], 2 * kAecBins, 1e4f);
    fill(&x[0][0], 2 * kAecBins, 1e4f);
    fill(time, kAecFftLen, 3e4f);
    memset(&coherence, 0, sizeof(coherence));
    AecFft_Init(&fft, 0);
  }
};

// Runs the kernels in canceller order on one block. The weights and coherence state stay in b from
// call to call, while e is copied before the in-place steps so that each call starts from the same
// error spectrum.
void RunBlock(const AecKernels& k, BlockData* b, int parts) {
  memset(b->y, 0, sizeof(b->y));
  k.echo_estimate(parts, 3, b->far_store, b->weights, b->y);
  float err[2][kAecBins];
  memcpy(err, b->e, sizeof(err));
  k.scale_error(0.5f, 1.5e-6f, b->far_power, err);
  k.adapt(&b->fft, parts, 3, b->far_store, err, b->weights);
  // No transform is called between windowing and unpacking; BM_AecFft256_ForwardInverse times that
  // separately. All five passes use the same buffers, and x from the last one feeds
  // update_spectra.
  for (int w = 0; w < 5; ++w) {
    k.window(b->time, b->windowed);
    k.store_as_complex(b->windowed, b->x);
  }
  int16_t div = 0;
  int extreme = 0;
  k.update_spectra(2, 0, b->e, b->d, b->x, &b->coherence, &div, &extreme);
  float c_ne[kAecBins], c_nf[kAecBins];
  k.coherence(&b->coherence, c_ne, c_nf);
  // overdrive works in place, so each row starts from a new copy of c_ne; the three factors are 2,
  // 3 and 4. Only row 0 is applied to the output below.
  for (int i = 0; i < 3; ++i) {
    memcpy(b->gains[i], c_ne, sizeof(c_ne));
    k.overdrive(2.0f + i, 0.5f, 0.3f, b->gains[i]);
  }
  float out[2][kAecBins];
  memcpy(out, b->e, sizeof(out));
  k.apply_gain(b->gains[0], out);
  k.peak_partition(parts, b->weights);
  benchmark::DoNotOptimize(out);
}

void BM_AecKernelBlock(benchmark::State& state, const AecKernels* k) {
  auto b = std::make_unique<BlockData>();
  // The FFT mode is chosen by comparing table addresses, which relies on AecSse2Kernels()
  // returning the same object each time. It replaces the plain mode set by the constructor.
  AecFft_Init(&b->fft, k == &AecSse2Kernels() ? 1 : 0);
  const int parts = static_cast<int>(state.range(0));
  for (auto _ : state)
    RunBlock(*k, b.get(), parts);
  // One item is one block, so items per second are blocks per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_AecKernelBlock_Plain(benchmark::State& state) {
  BM_AecKernelBlock(state, &AecPlainKernels());
}
void BM_AecKernelBlock_Sse2(benchmark::State& state) {
  BM_AecKernelBlock(state, &AecSse2Kernels());
}
BENCHMARK(BM_AecKernelBlock_Plain)->Arg(12)->Arg(42);
BENCHMARK(BM_AecKernelBlock_Sse2)->Arg(12)->Arg(42);

void BM_AecFft256_ForwardInverse(benchmark::State& state) {
  AecFft fft;
  AecFft_Init(&fft, static_cast<int>(state.range(0)));
  float a[kAecFftLen];
  for (int i = 0; i < kAecFftLen; ++i)
    a[i] = static_cast<float>(i % 17) - 8.0f;
  for (auto _ : state) {
    AecFft_Forward(&fft, a);
    AecFft_Inverse(&fft, a);
    // A forward and inverse pair multiplies the data by half the length, 128, so this restores the
    // original scale. Without it, values of up to 8 would overflow a float within about 18
    // iterations.
    for (float& v : a)
      v *= 1.0f / 128;
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_AecFft256_ForwardInverse)->Arg(0)->Arg(1);  // plain, SSE2

// All stages of one block (FFTs, linear filter, coherence suppressor with
// comfort noise and synthesis) at 16 kHz, nlpmode 1.
void BM_AecStagesBlock(benchmark::State& state, bool sse2) {
  apm_test::StageCore core = apm_test::NewStageCore(
      16000, sse2 ? &AecSse2Kernels() : &AecPlainKernels());
  // The FFT mode is set apart from the kernel table, so both must follow the same flag or the run
  // would mix plain and SSE2 code.
  AecFft_Init(&core->fft, sse2 ? 1 : 0);
  AecLinear_SetExtendedFilter(core.get(), state.range(0) == 42);
  const std::vector<float> far = apm_test::Noise(64 * kAecBlockLen, 3000, 1);
  const std::vector<float> near = apm_test::Noise(64 * kAecBlockLen, 3000, 2);
  std::vector<float> out(kAecBlockLen);
  // Only the first of the three band slots is used at 16 kHz; the others stay null, as in n below.
  float* o[3] = {out.data(), nullptr, nullptr};
  int b = 1;
  for (auto _ : state) {
    const float* n[3] = {&near[b * kAecBlockLen], nullptr, nullptr};
    AecCore_RunStages(core.get(), &far[(b - 1) * kAecBlockLen], n, o, nullptr);
    // b cycles through 1 to 63 because the far pointer trails the near one by a block. Starting at
    // 1 keeps it inside the buffer, and at b = 63 it still has blocks 62 and 63 ahead of it.
    b = b == 63 ? 1 : b + 1;
  }
}
void BM_AecStagesBlock_Plain(benchmark::State& state) {
  BM_AecStagesBlock(state, false);
}
void BM_AecStagesBlock_Sse2(benchmark::State& state) {
  BM_AecStagesBlock(state, true);
}
BENCHMARK(BM_AecStagesBlock_Plain)->Arg(12)->Arg(42);
BENCHMARK(BM_AecStagesBlock_Sse2)->Arg(12)->Arg(42);

}  // namespace
