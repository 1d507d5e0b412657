// Long run of a stereo 48 kHz handle with every stage on and the presets
// switched every 5 s. TAVO_EFFECT_SOAK_SECONDS sets the length (an hour:
// 3600); CI runs 30 s of audio.
#include <math.h>
#include <stdlib.h>

#include <memory>
#include <random>
#include <vector>

#include "apm/audio_effect/sound_effect_interface.h"
#include "apm/audio_processing/common/apm_log.h"
#include "gtest/gtest.h"

namespace webrtc {

namespace {

// Drops the log text, as each preset switch writes several messages.
void Quiet(const char*, int) {}

TEST(SoundEffectSoakTest, AllStagesPresetsSwitchedStayBounded) {
  const char* env = getenv("TAVO_EFFECT_SOAK_SECONDS");
  // Text that is not a number gives 0 seconds, and the test then fails at the end because nothing
  // was produced.
  const int seconds = env != nullptr ? atoi(env) : 30;
  ApmLog_SetCallback(&Quiet);
  std::unique_ptr<SoundEffectHandle, int (*)(SoundEffectHandle*)> h(
      SoundEffect_Create(48000, 2), &SoundEffect_Destroy);
  ASSERT_NE(nullptr, h);
  // The fixed seed makes every run use the same noise.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> noise(-2000, 2000);
  std::vector<int16_t> in(960), out(1920);
  double phase = 0;
  long produced = 0;
  for (int block = 0; block < seconds * 100; ++block) {
    if (block % 500 == 0) {
      const int step = block / 500;
      ASSERT_EQ(0, SoundEffect_SetVoiceChangerPreMode(h.get(), step % 10));
      // Must follow the voice changer preset, which writes the reverb switch itself.
      ASSERT_EQ(0, SoundEffect_SetReverbPreMode(h.get(), 1 + step % 8));
      ASSERT_EQ(0, SoundEffect_SetBeautifyPreMode(h.get(), 1 + step % 11));
      // Steps 2 and 5 of the default run give 0 and 60 percent; the formula covers -40 to 80.
      if (step % 3 == 2)
        ASSERT_EQ(0, SoundEffect_SetTempoChange(h.get(), (step % 7) * 20 - 40));
    }
    for (int i = 0; i < 480; ++i) {
      // Adding up the phase keeps the tone continuous while its frequency drifts between 100 and
      // 200 Hz.
      phase += 2 * M_PI * (150 + 50 * sin(block * 0.01)) / 48000;
      // Peaks at 22000, so the cast to int16 does not wrap.
      const int v = static_cast<int>(20000 * sin(phase)) + noise(rng);
      in[2 * i] = static_cast<int16_t>(v);
      in[2 * i + 1] = static_cast<int16_t>(-v / 2);
    }
    int count = -1;
    ASSERT_EQ(0,
              SoundEffect_Process(h.get(), in.data(), 960, out.data(), &count));
    ASSERT_TRUE(count == 0 || count == 960 || count == 1920) << count;
    produced += count;
  }
  ApmLog_SetCallback(nullptr);
  EXPECT_GT(produced, 0);
}

}  // namespace

}  // namespace webrtc
