// Jitter-buffer time stretching beside libsoundtouch's tempo change, 48 kHz
// mono. Accelerate and PreemptiveExpand each take the 30 ms block the jitter
// buffer hands them (preemptive expand with the first 10 ms already played,
// as when samples are borrowed from the sync buffer); SoundTouch (float
// samples, its default settings) gets the same blocks with the tempo set to
// the length ratio our stretch reaches over the whole input, so both shorten
// or lengthen the audio by the same amount.
//
// Input: a seeded synthetic voice, 150 Hz fundamental with 5.5 Hz vibrato,
// five harmonics and light white noise; the noise level is what the
// background-noise model would have learnt.
//
// The figure to quote is the median `per_10ms` (time per 10 ms of input) of
//   BM_NetEqStretchAccelerate / BM_SoundTouchTempoUp   and
//   BM_NetEqStretchPreemptiveExpand / BM_SoundTouchTempoDown,
// from one run with --benchmark_enable_random_interleaving=true. `change` is
// the length change each side actually reached (percent of the input).
#include <soundtouch/SoundTouch.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "rqse/neteq/audio_multi_vector.h"
#include "rqse/neteq/time_stretch.h"

namespace {

using webrtc_qos::Accelerate;
using webrtc_qos::AudioMultiVector;
using webrtc_qos::NoiseLevelSource;
using webrtc_qos::PreemptiveExpand;

constexpr int kFs = 48000;
constexpr size_t kBlock = 1440;   // 30 ms: what the jitter buffer stretches
constexpr size_t kBlocks = 67;    // about 2 s of input, cycled
constexpr size_t kOldData = 480;  // 10 ms already played (expand only)
constexpr size_t kOverlap = kFs / 1600;  // the concealment's overlap length
constexpr double kNoiseRms = 60.0;

// A background-noise model that has settled on the input's noise floor.
class SettledNoise : public NoiseLevelSource {
 public:
  bool initialized() const override { return true; }
  int32_t Energy(size_t) const override {
    return static_cast<int32_t>(kNoiseRms * kNoiseRms);
  }
};

const std::vector<int16_t>& Voice() {
  static const std::vector<int16_t> voice = [] {
    std::vector<int16_t> v(kBlock * kBlocks);
    std::mt19937 rng(20261213);
    std::normal_distribution<double> noise(0.0, kNoiseRms);
    double phase = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      const double t = static_cast<double>(i) / kFs;
      const double f0 = 150.0 * (1.0 + 0.02 * std::sin(2 * M_PI * 5.5 * t));
      phase += 2 * M_PI * f0 / kFs;
      double x = 0;
      for (int h = 1; h <= 5; ++h)
        x += std::sin(h * phase + 0.7 * h) / h;
      v[i] = static_cast<int16_t>(std::lround(7000 * x + noise(rng)));
    }
    return v;
  }();
  return voice;
}

const SettledNoise& Noise() {
  static const SettledNoise noise;
  return noise;
}

// Accelerate on every block; returns removed samples per block.
size_t AccelerateOnce(Accelerate& acc, size_t block, AudioMultiVector& out) {
  out.Clear();
  size_t change = 0;
  acc.Process(Voice().data() + block * kBlock, kBlock, false, &out, &change);
  return change;
}

size_t ExpandOnce(PreemptiveExpand& pe, size_t block, AudioMultiVector& out) {
  out.Clear();
  size_t change = 0;
  pe.Process(Voice().data() + block * kBlock, kBlock, kOldData, &out, &change);
  return change;
}

// Mean samples removed (accelerate) or added (expand) per block over the
// whole input.
double MeanChange(bool accelerate) {
  AudioMultiVector out(1);
  size_t total = 0;
  if (accelerate) {
    Accelerate acc(kFs, 1, Noise());
    for (size_t b = 0; b < kBlocks; ++b)
      total += AccelerateOnce(acc, b, out);
  } else {
    PreemptiveExpand pe(kFs, 1, Noise(), kOverlap);
    for (size_t b = 0; b < kBlocks; ++b)
      total += ExpandOnce(pe, b, out);
  }
  return static_cast<double>(total) / kBlocks;
}

double AccelerateTempo() {
  static const double tempo = kBlock / (kBlock - MeanChange(true));
  return tempo;
}

double ExpandTempo() {
  static const double tempo = kBlock / (kBlock + MeanChange(false));
  return tempo;
}

void SetCounters(benchmark::State& state, double change_percent) {
  // Each iteration is 30 ms of input: three 10 ms blocks.
  state.counters["per_10ms"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 3,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["change"] = change_percent;
}

void BM_NetEqStretchAccelerate(benchmark::State& state) {
  Accelerate acc(kFs, 1, Noise());
  AudioMultiVector out(1);
  size_t block = 0, removed = 0, input = 0;
  for (auto _ : state) {
    removed += AccelerateOnce(acc, block, out);
    input += kBlock;
    benchmark::DoNotOptimize(out.Size());
    if (++block == kBlocks)
      block = 0;
  }
  SetCounters(state, input ? -100.0 * removed / input : 0);
}
BENCHMARK(BM_NetEqStretchAccelerate);

void BM_NetEqStretchPreemptiveExpand(benchmark::State& state) {
  PreemptiveExpand pe(kFs, 1, Noise(), kOverlap);
  AudioMultiVector out(1);
  size_t block = 0, added = 0, input = 0;
  for (auto _ : state) {
    added += ExpandOnce(pe, block, out);
    input += kBlock;
    benchmark::DoNotOptimize(out.Size());
    if (++block == kBlocks)
      block = 0;
  }
  SetCounters(state, input ? 100.0 * added / input : 0);
}
BENCHMARK(BM_NetEqStretchPreemptiveExpand);

// SoundTouch at `tempo` on the same blocks, all the output it has taken
// out after each block.
void SoundTouchTempo(benchmark::State& state, double tempo) {
  const std::vector<int16_t>& voice = Voice();
  const std::vector<float> in(voice.begin(), voice.end());
  std::vector<float> out(8192);
  soundtouch::SoundTouch st;
  st.setSampleRate(kFs);
  st.setChannels(1);
  st.setTempo(tempo);
  // Past the start-up latency before timing, so the counted output is
  // steady.
  size_t block = 0;
  for (int warm = 0; warm < 10; ++warm) {
    st.putSamples(in.data() + block * kBlock, kBlock);
    while (st.receiveSamples(out.data(), out.size()) > 0) {
    }
    if (++block == kBlocks)
      block = 0;
  }
  size_t produced = 0, input = 0;
  for (auto _ : state) {
    st.putSamples(in.data() + block * kBlock, kBlock);
    input += kBlock;
    while (const unsigned n = st.receiveSamples(out.data(), out.size()))
      produced += n;
    benchmark::DoNotOptimize(out.data());
    if (++block == kBlocks)
      block = 0;
  }
  SetCounters(
      state,
      input ? 100.0 * (static_cast<double>(produced) - input) / input : 0);
  state.counters["tempo"] = tempo;
}

void BM_SoundTouchTempoUp(benchmark::State& state) {
  SoundTouchTempo(state, AccelerateTempo());
}
BENCHMARK(BM_SoundTouchTempoUp);

void BM_SoundTouchTempoDown(benchmark::State& state) {
  SoundTouchTempo(state, ExpandTempo());
}
BENCHMARK(BM_SoundTouchTempoDown);

}  // namespace
