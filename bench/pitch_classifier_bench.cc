// CPU per 10 ms call of the gain control's voiced-speech pitch detector and
// of the speech/music classifier (which analyses 20 ms on every second
// call), at 16 kHz on speech-like harmonic input with noise.
#include <math.h>

#include <random>
#include <vector>

#include "apm/audio_processing/agc/agc_pitch.h"
#include "apm/audio_processing/classifier/music_classifier.h"
#include "benchmark/benchmark.h"

using webrtc::AgcPitch;
using webrtc::MusicClassifier;
using webrtc::MusicClassifierResult;

namespace {

std::vector<int16_t> Signal() {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.f, 300.f);
  std::vector<int16_t> x(16000);
  for (int i = 0; i < 16000; ++i) {
    const double f0 = 120 + 40 * sin(2 * M_PI * 0.5 * i / 16000);
    double v = 0;
    for (int h = 1; h <= 6; ++h)
      v += sin(2 * M_PI * f0 * h * i / 16000) / h;
    x[i] = static_cast<int16_t>(3000 * v + noise(rng));
  }
  return x;
}

void BM_AgcPitch(benchmark::State& state) {
  const std::vector<int16_t> x = Signal();
  AgcPitch p = {};
  AgcPitch_Init(&p);
  size_t pos = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(AgcPitch_Analyze(&p, &x[pos]));
    pos = (pos + 160) % x.size();
  }
}
BENCHMARK(BM_AgcPitch)->Unit(benchmark::kMicrosecond);

void BM_MusicClassifier(benchmark::State& state) {
  const std::vector<int16_t> x = Signal();
  MusicClassifier c;
  MusicClassifier_Init(&c, 16000, 0);
  MusicClassifierResult r;
  size_t pos = 0;
  for (auto _ : state) {
    MusicClassifier_Classify(&c, &x[pos], 160, 16000, &r);
    benchmark::DoNotOptimize(r);
    pos = (pos + 160) % x.size();
  }
  MusicClassifier_Release(&c);
}
BENCHMARK(BM_MusicClassifier)->Unit(benchmark::kMicrosecond);

}  // namespace
