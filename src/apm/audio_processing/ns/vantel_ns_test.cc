/*
 * Runs the noise suppressor on synthetic noise, tone bursts and silence, then drives the spectral
 * core directly where internal counters and sizes must be read. The signal tests feed each 10 ms
 * frame to the analysis call first and then process it in place, so an input level has to be
 * measured before processing overwrites it. Fixed random seeds make each run repeatable. The log
 * capture in the fixture lets a test count what a call logged.
 */
#include "apm/audio_processing/ns/vantel_ns.h"

#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "apm/audio_processing/common/apm_log.h"
#include "apm/audio_processing/ns/ns_core.h"
#include "apm/audio_processing/testing/apm_log_capture.h"
#include "gtest/gtest.h"

namespace webrtc {

namespace {

class VantelNsTest : public ::testing::Test {
 protected:
  int Count(const std::string& needle) const { return log_.Count(needle); }
  // Built with the fixture, so it already collects lines when a test body starts, and each test
  // begins with a count of zero.
  ApmLogCapture log_;
};

double Rms(const float* x, int n) {
  double e = 0;
  for (int i = 0; i < n; ++i)
    e += double(x[i]) * x[i];
  return sqrt(e / n);
}

TEST_F(VantelNsTest, RefusesBadRatesNullAndBandMismatch) {
  VantelNsInst* ns = VantelNs_Create();
  EXPECT_EQ(-1, VantelNs_Init(nullptr, 16000));
  // A refused rate leaves the instance usable: the next line initialises the same one at 16000.
  EXPECT_EQ(-2, VantelNs_Init(ns, 44100));
  ASSERT_EQ(0, VantelNs_Init(ns, 16000));
  float band[320] = {};
  const float* in[2] = {band, band};
  float* out[2] = {band, band};
  EXPECT_EQ(-2, VantelNs_Process(ns, in, 2, out));
  EXPECT_EQ(1, Count("num bands error: 1."));
  EXPECT_EQ(-1, VantelNs_Process(nullptr, in, 1, out));
  EXPECT_EQ(-1, VantelNs_set_policy(ns, 4, 1.f));
  EXPECT_EQ(0, VantelNs_set_policy(ns, 2, 1.f));
  // Repeating the policy still returns 0, but the count of one below shows that only the first
  // call logged a change.
  EXPECT_EQ(0, VantelNs_set_policy(ns, 2, 1.f));
  EXPECT_EQ(1, Count("set mode: 2, 1."));
  VantelNs_Free(ns);
}

// Noise alone is pushed down by more than 10 dB once the estimate settles;
// at every supported rate and in both framings.
TEST_F(VantelNsTest, AttenuatesStationaryNoise) {
  struct Case {
    int rate;
    int frame20;
  } cases[] = {{8000, 0}, {16000, 0}, {16000, 1}, {32000, 1}, {48000, 0}};
  for (const Case& c : cases) {
    VantelNsInst* ns = VantelNs_Create();
    ASSERT_EQ(0, VantelNs_Init(ns, c.rate));
    VantelNs_set_policy(ns, 3, 1.f);
    VantelNs_SetFrame20ms(ns, c.frame20);
    const int bands = c.rate == 48000 ? 3 : c.rate == 32000 ? 2 : 1;
    // Above 8 kHz each band carries 160 samples per 10 ms, so 48000 Hz gives three bands of 160.
    const int n = c.rate == 8000 ? 80 : 160;
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.f, 300.f);
    std::vector<std::vector<float>> b(bands, std::vector<float>(n));
    double in_rms = 0, out_rms = 0;
    for (int f = 0; f < 600; ++f) {
      float* p[3];
      for (int k = 0; k < bands; ++k) {
        for (float& x : b[k])
          x = noise(rng);
        p[k] = b[k].data();
      }
      const double r = Rms(p[0], n);
      VantelNs_Analyze(ns, p[0]);
      ASSERT_EQ(0, VantelNs_Process(ns, p, bands, p));
      // The first 300 frames, 3 s, are left out while the estimate settles.
      if (f >= 300) {
        in_rms += r * r;
        out_rms += Rms(p[0], n) * Rms(p[0], n);
      }
    }
    // The sums hold squared levels, hence the factor 10; at -10 dB an input RMS of 300 comes out
    // near 95.
    const double db = 10 * log10(out_rms / in_rms);
    EXPECT_LT(db, -10) << "rate " << c.rate << " frame20 " << c.frame20;
    VantelNs_Free(ns);
  }
}

// Tone bursts (speech-like on/off pattern) well above the noise keep their
// level; a steady tone would be learnt as noise.
TEST_F(VantelNsTest, KeepsToneBurstsAboveTheNoise) {
  VantelNsInst* ns = VantelNs_Create();
  ASSERT_EQ(0, VantelNs_Init(ns, 16000));
  VantelNs_set_policy(ns, 3, 1.f);
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.f, 100.f);
  float x[160];
  float* p[1] = {x};
  double in_e = 0, out_e = 0;
  for (int f = 0; f < 400; ++f) {
    // Frames 0 to 29 are noise only, 30 to 59 carry the tone, and so on. The phase uses the
    // absolute sample index, so the sine runs on unbroken across frames.
    for (int i = 0; i < 160; ++i)
      x[i] = (f / 30 % 2 ? 3000.f : 0.f) *
                 sinf(2.f * float(M_PI) * 1000.f * (f * 160 + i) / 16000.f) +
             noise(rng);
    const double r = Rms(x, 160);
    VantelNs_Analyze(ns, x);
    ASSERT_EQ(0, VantelNs_Process(ns, p, 1, p));
    // Skips the first four frames of each burst, where the lagging output may still hold the
    // onset: from frame 210, counting starts at 214.
    if (f >= 200 && f / 30 % 2 && f % 30 > 3)
      in_e += r * r, out_e += Rms(x, 160) * Rms(x, 160);
  }
  EXPECT_GT(10 * log10(out_e / in_e), -3.0);
  VantelNs_Free(ns);
}

TEST_F(VantelNsTest, SilenceChangesNothingAndTwentyMsLagsByTenMs) {
  VantelNsInst* ns = VantelNs_Create();
  ASSERT_EQ(0, VantelNs_Init(ns, 16000));
  VantelNs_SetFrame20ms(ns, 1);
  float x[160];
  for (int i = 0; i < 160; ++i)
    x[i] = 1000.f * sinf(0.1f * i);
  float* p[1] = {x};
  VantelNs_Analyze(ns, x);
  // Processing in place over a nonzero sine means the zeros below must have been written by this
  // call.
  ASSERT_EQ(0, VantelNs_Process(ns, p, 1, p));
  for (float v : x)
    EXPECT_EQ(0.f, v);  // first output is silence
  VantelNs_Free(ns);

  // Digital silence: output stays zero, no estimate moves.
  NsCore* core = nscore_create();
  ASSERT_EQ(0, NsCore_Init(core, 16000));
  float z[160] = {};
  float* zp[1] = {z};
  for (int f = 0; f < 5; ++f) {
    NsCore_Analyze(core, z, 0, 0, 0);
    nscore_proc(core, zp, 1, zp);
  }
  // Still -1 after five frames, so all-zero input is not counted as a block.
  EXPECT_EQ(-1, core->block_index);
  for (float v : z)
    EXPECT_EQ(0.f, v);
  free(core);
}

TEST_F(VantelNsTest, WideSwitchSelectsFrameAndTransformSizes) {
  NsCore* core = nscore_create();
  ASSERT_EQ(0, NsCore_Init(core, 16000));
  nscore_setwide(core, 1);
  EXPECT_EQ(320, core->block_len);
  EXPECT_EQ(512, core->ana_len);
  // Half the transform plus one bins: 512 gives 257, and 256 gives 129 below.
  EXPECT_EQ(257, core->magn_len);
  nscore_setwide(core, 0);
  EXPECT_EQ(160, core->block_len);
  EXPECT_EQ(129, core->magn_len);
  ASSERT_EQ(0, NsCore_Init(core, 8000));
  nscore_setwide(core, 1);
  EXPECT_EQ(80, core->block_len);  // no wide frames at 8 kHz
  free(core);
}

TEST_F(VantelNsTest, MusicCounterUnderModeOneStopsSuppression) {
  NsCore* core = nscore_create();
  ASSERT_EQ(0, NsCore_Init(core, 16000));
  NsCore_SetPolicy(core, 1);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.f, 300.f);
  float x[160];
  for (int f = 0; f < 200; ++f) {
    for (float& v : x)
      v = noise(rng);
    NsCore_Analyze(core, x, 0, 0, /*music_now=*/1);
  }
  // 200 music frames leave the counter at its ceiling of 125; the ten frames without music below
  // take off one each, giving 115.
  EXPECT_EQ(125, core->music_counter);
  for (int i = 0; i < core->magn_len; ++i)
    ASSERT_EQ(0.f, core->noise[i]);
  for (int f = 0; f < 10; ++f)
    NsCore_Analyze(core, x, 0, 0, 0);
  EXPECT_EQ(115, core->music_counter);
  free(core);
}

}  // namespace

}  // namespace webrtc
