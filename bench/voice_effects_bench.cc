// Voice effects: microseconds per 10 ms block of 48 kHz stereo for each
// stage and for the whole chain; the tempo and pitch stage beside the
// packaged time-stretcher driven directly; the voice changer per block.
#include <math.h>

#include <memory>
#include <vector>

#include <soundtouch/SoundTouch.h>

#include "apm/audio_effect/beautify.h"
#include "apm/audio_effect/delay_effects.h"
#include "apm/audio_effect/phaser.h"
#include "apm/audio_effect/preset_reverb.h"
#include "apm/audio_effect/sound_effect_interface.h"
#include "apm/audio_effect/tempo_pitch.h"
#include "apm/audio_effect/tremolo.h"
#include "apm/audio_effect/voice_changer.h"
#include "apm/audio_processing/common/apm_log.h"
#include "benchmark/benchmark.h"

using webrtc::Beautify;
using webrtc::EchoStage;
using webrtc::Phaser;
using webrtc::PresetReverb;
using webrtc::SoundEffectHandle;
using webrtc::TempoPitchParams;
using webrtc::TempoPitchStage;
using webrtc::Tremolo;
using webrtc::vc_channel_memory;

namespace {

// Times audio effects on a fixed two-tone block that is fed again in every iteration. The single
// stages run through PerChannelStage with one instance per channel, because each keeps state
// between blocks; the voice changer runs on one channel and the full chain on interleaved stereo.
// Effects are created and configured before the timed loop and released after it, so only
// processing is measured. The direct SoundTouch run and the bare scratch allocation are reference
// costs for the tempo and voice changer results.
void Quiet(const char*, int) {}

// Returns n frames, interleaved, with the same signal in every channel. The peaks add up to at
// most 15000, well inside int16. The 180 Hz tone makes 1.8 cycles in 480 frames, so replaying the
// block leaves a step at the seam.
std::vector<int16_t> Block(int n, int channels) {
  std::vector<int16_t> v(n * channels);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c)
      v[i * channels + c] =
          static_cast<int16_t>(12000 * sin(2 * M_PI * 180 * i / 48000.0) +
                               3000 * sin(2 * M_PI * 2300 * i / 48000.0));
  return v;
}

// One stage, two channels (two instances), 480 frames each.
template <typename Run>
void PerChannelStage(benchmark::State& state, Run run) {
  const auto in = Block(480, 1);
  // Twice the input length, so a stage may write more than 480 samples in a call. Both channels
  // write from the start, the second over the first.
  std::vector<int16_t> out(2 * 480);
  for (auto _ : state) {
    run(0, in.data(), out.data());
    run(1, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Reverb(benchmark::State& state) {
  PresetReverb* r[2] = {PresetReverb_Create(6, 48000),
                        PresetReverb_Create(6, 48000)};
  PerChannelStage(state, [&](int c, const int16_t* in, int16_t* out) {
    PresetReverb_Process(r[c], in, 480, out, nullptr);
  });
  PresetReverb_Free(r[0]);
  PresetReverb_Free(r[1]);
}
BENCHMARK(BM_Reverb);

void BM_TempoPitch(benchmark::State& state) {
  TempoPitchStage* s[2] = {TempoPitch_Create(48000, 1),
                           TempoPitch_Create(48000, 1)};
  // The same 0, 0.75 and 0 that the direct library run sets through its own calls, so the two
  // results can be compared.
  const TempoPitchParams p{0, 0.75f, 0};
  TempoPitch_SetParams(s[0], &p);
  TempoPitch_SetParams(s[1], &p);
  PerChannelStage(state, [&](int c, const int16_t* in, int16_t* out) {
    // Receives the output length, which can differ from the 480 samples put in; the benchmark does
    // not need it.
    int n;
    TempoPitch_Process(s[c], in, 480, out, &n);
  });
  TempoPitch_Free(s[0]);
  TempoPitch_Free(s[1]);
}
BENCHMARK(BM_TempoPitch);

// The packaged library on the same frames and settings, float samples.
void BM_TempoPitchLibraryDirect(benchmark::State& state) {
  soundtouch::SoundTouch st[2];
  for (auto& s : st) {
    s.setSampleRate(48000);
    s.setChannels(1);
    s.setTempoChange(0);
    s.setPitch(0.75f);
    s.setRateChange(0);
    // Quick seek off means the full overlap search, the slower setting.
    s.setSetting(SETTING_USE_QUICKSEEK, 0);
    s.setSetting(SETTING_USE_AA_FILTER, 1);
    // At 48 kHz the 40, 15 and 8 ms are 1920, 720 and 384 samples. A sequence is longer than one
    // block, so the work comes in bursts, not evenly per call.
    s.setSetting(SETTING_SEQUENCE_MS, 40);
    s.setSetting(SETTING_SEEKWINDOW_MS, 15);
    s.setSetting(SETTING_OVERLAP_MS, 8);
  }
  const auto in16 = Block(480, 1);
  std::vector<float> in(in16.begin(), in16.end()), out(2048);
  for (auto _ : state) {
    for (auto& s : st) {
      s.putSamples(in.data(), 480);
      // The library buffers inside, so a put may release nothing or several batches. Draining it
      // to 0 keeps its output queue from growing over the run.
      while (s.receiveSamples(out.data(), 2048) > 0) {
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_TempoPitchLibraryDirect);

void BM_Beautify(benchmark::State& state) {
  auto b = std::make_unique<Beautify[]>(2);
  for (int c = 0; c < 2; ++c) {
    Beautify_Create(&b[c], 48000);
    // All ten bands are set, so the cost is that of a fully configured equalizer.
    for (int k = 0; k < 10; ++k)
      Beautify_SetBand(&b[c], k, 3.0f, 2.0f);
  }
  PerChannelStage(state, [&](int c, const int16_t* in, int16_t* out) {
    Beautify_Process(&b[c], in, 480, out, nullptr);
  });
  Beautify_Free(&b[0]);
  Beautify_Free(&b[1]);
}
BENCHMARK(BM_Beautify);

void BM_Echo(benchmark::State& state) {
  auto e = std::make_unique<EchoStage[]>(2);
  for (int c = 0; c < 2; ++c) {
    EchoStage_Clear(&e[c]);
    EchoStage_Reset(&e[c], 48000, 0.2f, 0.5f);
  }
  PerChannelStage(state, [&](int c, const int16_t* in, int16_t* out) {
    EchoStage_Process(&e[c], in, 480, out, nullptr);
  });
}
BENCHMARK(BM_Echo);

void BM_Phaser(benchmark::State& state) {
  auto p = std::make_unique<Phaser[]>(2);
  for (int c = 0; c < 2; ++c) {
    Phaser_Create(&p[c]);
    Phaser_Config(&p[c], 48000, 0.013f, 0.0f, 2.0f, 0.8f);
  }
  PerChannelStage(state, [&](int c, const int16_t* in, int16_t* out) {
    Phaser_Process(&p[c], in, 480, out, nullptr);
  });
  Phaser_Free(&p[0]);
  Phaser_Free(&p[1]);
}
BENCHMARK(BM_Phaser);

void BM_Tremolo(benchmark::State& state) {
  Tremolo t[2];
  for (auto& x : t) {
    Tremolo_Init(&x);
    Tremolo_Config(&x, 48000, 40, 0.5f);
  }
  PerChannelStage(state, [&](int c, const int16_t* in, int16_t* out) {
    Tremolo_Process(&t[c], in, 480, out, nullptr);
  });
}
BENCHMARK(BM_Tremolo);

// The voice changer on one channel; Arg: 0 "key" 5, 1 "robot_AlphaGo".
void BM_VoiceChanger(benchmark::State& state) {
  vc_channel_memory* vc = nullptr;
  audio_voicechange_create(&vc);
  audio_voicechange_init(vc, 1, 48000, 1, 0, -7, 0);
  // The mode is chosen by name once, before the loop; the number goes with "key", and the robot
  // mode gets 0.
  if (state.range(0) == 0)
    audio_voicechange_set(vc, "key", 5, nullptr);
  else
    audio_voicechange_set(vc, "robot_AlphaGo", 0, nullptr);
  const auto in = Block(480, 1);
  // Room for 2400 samples, five times the input block.
  std::vector<int16_t> out(480 + 1920);
  for (auto _ : state) {
    int n;
    audio_voicechange_proc(vc, in.data(), 480, out.data(), &n);
    benchmark::DoNotOptimize(out.data());
  }
  audio_voicechange_free(vc);
}
BENCHMARK(BM_VoiceChanger)->Arg(0)->Arg(1);

// The per-call scratch allocation of the voice changer on its own.
void BM_VoiceChangerScratchAllocation(benchmark::State& state) {
  for (auto _ : state) {
    // 2400 + 1920 + 1 = 4321 samples, or 8642 bytes. Passing the pointer to DoNotOptimize keeps
    // the compiler from dropping the malloc and free as a pair without effect.
    void* p = malloc(sizeof(int16_t) * (5 * 480 + 2 * 960 + 1));
    benchmark::DoNotOptimize(p);
    free(p);
  }
}
BENCHMARK(BM_VoiceChangerScratchAllocation);

// The whole chain on 10 ms of 48 kHz stereo: beautify, reverb, echo,
// phaser, tremolo, pitch (mode 5) and reverb together.
void BM_ChainAllStages(benchmark::State& state) {
  // Log output would add to the measured time. The callback is cleared only after the handle is
  // destroyed, so messages from teardown are swallowed too.
  ApmLog_SetCallback(&Quiet);
  SoundEffectHandle* h = SoundEffect_Create(48000, 2);
  SoundEffect_SetBeautifyPreMode(h, 1);
  SoundEffect_SetVoiceChangerPreMode(h, 5);
  SoundEffect_SetReverbPreMode(h, 6);
  const auto in = Block(480, 2);
  std::vector<int16_t> out(1920);
  for (auto _ : state) {
    int n;
    // The length here counts samples over both channels, 480 × 2 = 960, while the single stages
    // above take 480 for one channel. The output buffer has room for twice that.
    SoundEffect_Process(h, in.data(), 960, out.data(), &n);
    benchmark::DoNotOptimize(out.data());
  }
  SoundEffect_Destroy(h);
  ApmLog_SetCallback(nullptr);
}
BENCHMARK(BM_ChainAllStages);

}  // namespace
