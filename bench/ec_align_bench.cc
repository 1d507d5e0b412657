// Far-end aligner: microseconds per 10 ms at 16 kHz (one far and one near
// frame of 160 samples), with the near end the far end delayed by 120 ms
// (400 ms for the wide preset) under noise 30 dB down, after the delay has
// been found.
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "apm/audio_processing/aec/ec_align.h"
#include "benchmark/benchmark.h"

using webrtc::EcAlign;

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 160;
constexpr int kSeconds = 10;

struct AlignFrames {
  std::vector<int16_t> far, near;
  explicit AlignFrames(int delay_ms) : far(kRate * kSeconds), near(far.size()) {
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 1.0f);
    float lp = 0;
    for (size_t i = 0; i < far.size(); ++i) {
      lp = 0.7f * lp + g(rng);
      const float env = 0.6f + 0.4f * std::sin(6.2831853f * 3.0f * i / kRate);
      far[i] = static_cast<int16_t>(
          std::clamp(lp * env * 2500.0f, -32768.0f, 32767.0f));
    }
    // Periodic, so that the benchmark may loop over the frames.
    const size_t d = static_cast<size_t>(delay_ms) * kRate / 1000;
    for (size_t i = 0; i < far.size(); ++i)
      near[i] = static_cast<int16_t>(
          std::clamp(far[(i + far.size() - d) % far.size()] + 80.0f * g(rng),
                     -32768.0f, 32767.0f));
  }
};

void BM_EcAlign(benchmark::State& state) {
  const int preset = static_cast<int>(state.range(0));
  const AlignFrames frames(preset == 1 ? 400 : 120);
  auto a = std::make_unique<EcAlign>();
  a->orisamplerate = kRate;
  a->tbiFs = kRate;
  a->preset = preset;
  a->usebufrear = 0;
  a->framelen = kFrame;
  a->marginms = 30;
  ECAlign_cfg(a.get());
  ECAlign_reset(a.get());
  std::vector<int16_t> aligned(kFrame);
  const size_t count = frames.far.size() / kFrame;
  size_t k = 0;
  auto step = [&] {
    ECAlign_profar(a.get(), frames.far.data() + k * kFrame, kFrame);
    benchmark::DoNotOptimize(ECAlign_pronear(a.get(), aligned.data(), kFrame,
                                             frames.near.data() + k * kFrame,
                                             kFrame));
    k = (k + 1) % count;
  };
  for (size_t i = 0; i < count / 2; ++i)  // find the delay first
    step();
  for (auto _ : state)
    step();
  state.counters["delay_ms"] = a->est1.fp.delay_ms;
}
BENCHMARK(BM_EcAlign)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
