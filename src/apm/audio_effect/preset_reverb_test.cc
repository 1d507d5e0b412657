/*
 * Checks the preset reverb from outside: the queued pre-delay after each preset switch, the
 * refusals with their log lines, and the dry level and decay read from impulse responses.
 * ImpulseResponse feeds a single 10000 spike in 10 ms blocks, and DecayMs turns the result into a
 * time. Log text is gathered in a global string while the callback is installed.
 */
#include "apm/audio_effect/preset_reverb.h"

#include <math.h>

#include <string>
#include <vector>

#include "apm/audio_processing/common/apm_log.h"
#include "gtest/gtest.h"

namespace webrtc {

namespace {

std::string g_reverb_log;
void CaptureReverbLog(const char* text, int length) {
  g_reverb_log.append(text, length);
}

std::vector<int16_t> ImpulseResponse(int preset, int rate, int len) {
  PresetReverb* r = PresetReverb_Create(preset, rate);
  EXPECT_NE(nullptr, r);
  std::vector<int16_t> in(len, 0), out(len);
  in[0] = 10000;
  for (int k = 0; k < len; k += rate / 100)
    PresetReverb_Process(r, &in[k], std::min(rate / 100, len - k), &out[k],
                         nullptr);
  PresetReverb_Free(r);
  return out;
}

// Time (ms) after which the 10 ms RMS of the tail stays 30 dB below the
// loudest 10 ms of the wet part.
int DecayMs(const std::vector<int16_t>& ir, int rate) {
  const int w = rate / 100;
  std::vector<double> rms;
  for (size_t k = w; k + w <= ir.size(); k += w) {  // skip the direct path
    double e = 0;
    for (int i = 0; i < w; ++i)
      e += static_cast<double>(ir[k + i]) * ir[k + i];
    rms.push_back(sqrt(e / w));
  }
  // Needs at least one window after the skipped one, so ir must span 20 ms or more.
  const double peak = *std::max_element(rms.begin(), rms.end());
  int last = 0;
  // 0.0316 is -30 dB as an amplitude ratio. Entry i ends at (i + 2) * 10 ms because the first
  // window was skipped: last = 3 means 50 ms.
  for (size_t i = 0; i < rms.size(); ++i)
    if (rms[i] > peak * 0.0316)
      last = static_cast<int>(i);
  return (last + 2) * 10;
}

TEST(PresetReverbTest, PredelayFollowsThePreset) {
  PresetReverb* r = PresetReverb_Create(1, 48000);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(960, PresetReverb_PredelayHeld(r));
  ASSERT_EQ(0, PresetReverb_Reset(r, 2));
  EXPECT_EQ(0, PresetReverb_PredelayHeld(r));
  ASSERT_EQ(0, PresetReverb_Reset(r, 1));
  EXPECT_EQ(960, PresetReverb_PredelayHeld(r));
  ASSERT_EQ(0, PresetReverb_Reset(r, 3));
  // Preset 3 has 0 % damping, which leaves the 0.2 floor of the mapping.
  EXPECT_FLOAT_EQ(0.2f, r->damping);
  EXPECT_EQ(384, PresetReverb_PredelayHeld(r));
  // Processing keeps exactly the pre-delay queued, whatever the block size.
  std::vector<int16_t> in(3000, 100), out(3000);
  EXPECT_EQ(3000,
            PresetReverb_Process(r, in.data(), 3000, out.data(), nullptr));
  EXPECT_EQ(384, PresetReverb_PredelayHeld(r));

  g_reverb_log.clear();
  ApmLog_SetCallback(&CaptureReverbLog);
  EXPECT_EQ(-2, PresetReverb_Reset(r, 9));
  EXPECT_EQ(-1, PresetReverb_Reset(nullptr, 1));
  EXPECT_EQ(nullptr, PresetReverb_Create(0, 48000));
  EXPECT_EQ(nullptr, PresetReverb_Create(9, 48000));
  EXPECT_EQ(0,
            PresetReverb_Process(nullptr, in.data(), 10, out.data(), nullptr));
  ApmLog_SetCallback(nullptr);
  EXPECT_NE(std::string::npos,
            g_reverb_log.find("Reverb Reset PreMode:mode is erro!!! mode 9"));
  EXPECT_NE(std::string::npos,
            g_reverb_log.find("Reverb Create:mode is erro!!! mode 0"));
  EXPECT_NE(std::string::npos,
            g_reverb_log.find("Reverb Create:mode is erro!!! mode 9"));
  PresetReverb_Free(r);
}

TEST(PresetReverbTest, DirectPathGainAndDecayByPreset) {
  const int rate = 48000;
  for (int preset = 1; preset <= 8; ++preset) {
    const auto ir = ImpulseResponse(preset, rate, 4800);
    // Sample 0 holds the dry path alone, since the combs still read empty lines: for -5 dB it is
    // about 5623 of 10000.
    const double dry_db = 20 * log10(ir[0] / 10000.0);
    EXPECT_NEAR(kPresetReverbTable[preset - 1][7], dry_db, 0.5) << preset;
  }
  const int d1 = DecayMs(ImpulseResponse(1, rate, 3 * rate), rate);
  const int d8 = DecayMs(ImpulseResponse(8, rate, 3 * rate), rate);
  // Preset 8 has the larger room scale and reverberance, hence longer combs with more feedback.
  EXPECT_GT(d8, d1 + 50) << d1 << " vs " << d8;
  // The wet part begins after the pre-delay (20 ms for preset 1).
  const auto ir1 = ImpulseResponse(1, rate, 4800);
  // The shortest comb adds 887 samples of its own, so the wet part cannot show before sample 1847.
  for (int i = 1; i < 960; ++i)
    ASSERT_EQ(0, ir1[i]) << i;
  RecordProperty("decay_ms_preset1", d1);
  RecordProperty("decay_ms_preset8", d8);
}

}  // namespace

}  // namespace webrtc
