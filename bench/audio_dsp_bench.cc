// Audio DSP throughput: the fixed-point resampler beside speexdsp's
// resampler at quality 5, and the digital gain stage beside the reference
// library's routine (loaded at run time; skipped when it is missing).
#include <math.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include <speex/speex_resampler.h>

#include "apm/audio_processing/agc/digital_agc.h"
#include "base/audio/silk_resampler.h"
#include "benchmark/benchmark.h"
#include "testing/audio_oracle.h"

using webrtc::DigitalAgcState;

namespace {

// One second of band-limited noise with a few tones, at `rate`.
std::vector<int16_t> Signal(int rate) {
  // The seed is fixed, so runs that are compared at the same rate process identical samples.
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 2000);
  std::vector<int16_t> v(rate);
  double lp = 0;
  for (int i = 0; i < rate; ++i) {
    // A one-pole low-pass; the weights add up to 1, so slow changes pass at full level while fast
    // ones are damped.
    lp = 0.7 * lp + 0.3 * noise(rng);
    const double s = lp + 6000 * sin(2 * M_PI * 440.0 * i / rate) +
                     3000 * sin(2 * M_PI * 3100.0 * i / rate);
    // Converting an out-of-range double to int16_t is undefined, so the sum is clamped first.
    v[i] = static_cast<int16_t>(s > 32767 ? 32767 : (s < -32768 ? -32768 : s));
  }
  return v;
}

// Input samples per second per channel, in 10 ms blocks.
void BM_Resample_Ours(benchmark::State& state) {
  const int in_rate = state.range(0), out_rate = state.range(1);
  auto s = std::make_unique<SilkResampler>();
  SilkResampler_Init(s.get(), in_rate, out_rate);
  const std::vector<int16_t> in = Signal(in_rate);
  // Room for one 10 ms output block plus 16 spare samples: 176 for 16 kHz output and 496 for 48
  // kHz.
  std::vector<int16_t> out(out_rate / 100 + 16);
  const int block = in_rate / 100;
  for (auto _ : state) {
    // Goes through the second in 100 blocks, each overwriting out. The resampler state carries on
    // across blocks and iterations, so set-up is not measured.
    for (size_t i = 0; i + block <= in.size(); i += block)
      SilkResampler_Process(s.get(), out.data(), in.data() + i, block);
    benchmark::DoNotOptimize(out.data());
  }
  // Items are input samples, so dividing items per second by in_rate gives the speed relative to
  // real time.
  state.SetItemsProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_Resample_Ours)->Args({48000, 16000})->Args({44100, 48000});

void BM_Resample_Speex(benchmark::State& state) {
  const int in_rate = state.range(0), out_rate = state.range(1);
  int err = 0;
  SpeexResamplerState* s = speex_resampler_init(1, in_rate, out_rate, 5, &err);
  if (!s) {
    state.SkipWithError("speex_resampler_init failed");
    return;
  }
  const std::vector<int16_t> in = Signal(in_rate);
  std::vector<int16_t> out(out_rate / 100 + 16);
  const int block = in_rate / 100;
  for (auto _ : state) {
    for (size_t i = 0; i + block <= in.size(); i += block) {
      // Both lengths are in-out arguments: the call replaces them with the samples consumed and
      // written, so they are set again for each block.
      spx_uint32_t in_len = block;
      spx_uint32_t out_len = out.size();
      speex_resampler_process_int(s, 0, in.data() + i, &in_len, out.data(),
                                  &out_len);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * in.size());
  speex_resampler_destroy(s);
}
BENCHMARK(BM_Resample_Speex)->Args({48000, 16000})->Args({44100, 48000});

// Digital gain at 48 kHz: three 16 kHz bands of 160 samples per 10 ms
// frame; the frames of one second are processed in turn.
constexpr int kBands = 3;
constexpr int kBand = 160;

// The bands are consecutive slices of a single 48 kHz signal, not the output of a band-splitting
// filter. Both gain benchmarks read them the same way.
std::vector<int16_t> BandFrames() {
  return Signal(48000);  // 100 frames of 3 x 160 samples
}

void BM_DigitalGain_Ours(benchmark::State& state) {
  DigitalAgcState s;
  DigitalAgc_Init(&s);
  // Uses the same arguments as the reference run, so both stages apply the same gain curve.
  DigitalAgc_BuildGainTable(s.gain_table, 9, 3, 1, 9);
  const std::vector<int16_t> frames = BandFrames();
  std::vector<int16_t> out(kBands * kBand);
  size_t frame = 0;
  for (auto _ : state) {
    const int16_t* in[kBands];
    int16_t* o[kBands];
    for (int b = 0; b < kBands; ++b) {
      // Band b of a frame starts at (frame * 3 + b) * 160, so band 1 of frame 2 starts at 1120.
      // The last slice, frame 99 band 2, ends exactly at 48000.
      in[b] = frames.data() + (frame * kBands + b) * kBand;
      o[b] = out.data() + b * kBand;
    }
    DigitalAgc_Process(&s, in, kBands, o, 48000, 0);
    benchmark::DoNotOptimize(out.data());
    frame = (frame + 1) % 100;
  }
  state.SetItemsProcessed(state.iterations());  // frames
}
BENCHMARK(BM_DigitalGain_Ours);

void BM_DigitalGain_Reference(benchmark::State& state) {
  const test::AudioOracle* o = test::AudioOracle::Get();
  if (!o) {
    state.SkipWithError(test::AudioOracle::MissingReason().c_str());
    return;
  }
  // The library's state is handled as raw bytes, aligned to 8. Being static, it outlives a single
  // call of this function, so it is cleared at each start.
  alignas(8) static uint8_t ref[test::kOracleDigitalStateBytes];
  memset(ref, 0, sizeof(ref));
  o->init_digital(ref, 3);
  int32_t table[32];
  DigitalAgc_BuildGainTable(table, 9, 3, 1, 9);
  // The table is written straight into the library's state at its known offset, after init_digital
  // so that initialization cannot overwrite it.
  memcpy(ref + test::kOracleDigitalGainTableOffset, table, sizeof(table));
  const std::vector<int16_t> frames = BandFrames();
  std::vector<int16_t> out(kBands * kBand);
  size_t frame = 0;
  for (auto _ : state) {
    const int16_t* in[kBands];
    int16_t* op[kBands];
    for (int b = 0; b < kBands; ++b) {
      in[b] = frames.data() + (frame * kBands + b) * kBand;
      op[b] = out.data() + b * kBand;
    }
    o->process_digital(ref, in, kBands, op, 48000, 0);
    benchmark::DoNotOptimize(out.data());
    frame = (frame + 1) % 100;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DigitalGain_Reference);

}  // namespace
