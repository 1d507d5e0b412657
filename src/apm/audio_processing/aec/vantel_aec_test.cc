#include "apm/audio_processing/aec/vantel_aec.h"

#include <math.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "apm/audio_processing/common/apm_log.h"
#include "apm/audio_processing/testing/apm_log_capture.h"
#include "apm/audio_processing/testing/echo_speech.h"
#include "apm/audio_processing/testing/scoped_home.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/temp_dir.h"

namespace webrtc {

namespace {

class VantelAecTest : public ::testing::Test {
 protected:
  int Count(const std::string& needle) const { return log_.Count(needle); }
  ApmLogCapture log_;
};

std::vector<float> Noise(size_t n, float rms, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.f, rms);
  std::vector<float> v(n);
  for (auto& x : v)
    x = std::max(-32768.f, std::min(32767.f, d(rng)));
  return v;
}

// The front end's setup of one channel.
VantelAecHandle* FrontEndAec(int rate, int delay_agnostic) {
  VantelAecHandle* h = Aec_Create();
  EXPECT_EQ(0, Aec_Init(h, rate, 4, 1));
  Aec_set_config(h, 4, 0, 0, 1);
  Aec_SetSpeexEnabled(h, 1);
  Aec_SetExtendedFilter(h, 1);
  Aec_SetDelayAgnostic(h, delay_agnostic);
  Aec_EnableAudioDump(h, 0);
  Aec_SetRefinedFilter(h, 0);
  IsHardAecUsed(h, 0);
  return h;
}

// One 16 kHz frame of far and near through the API; returns the result.
int Frame(VantelAecHandle* h, const float* far, const float* near, float* out) {
  Aec_ProcessFarend(h, far, 160);
  const float* n[1] = {near};
  float* o[1] = {out};
  return Aec_Process(h, n, 1, o, 160, 0, 0);
}

TEST_F(VantelAecTest, NullHandlesAndBadCounts) {
  float band[160] = {};
  const float* n[1] = {band};
  float* o[1] = {band};
  AecStatus st;
  EXPECT_EQ(-1, Aec_Init(nullptr, 16000, 4, 1));
  EXPECT_EQ(-1, Aec_set_config(nullptr, 4, 0, 0, 1));
  EXPECT_EQ(-1, Aec_SetSpeexEnabled(nullptr, 1));
  EXPECT_EQ(-1, Aec_SetExtendedFilter(nullptr, 1));
  EXPECT_EQ(-1, Aec_SetDelayAgnostic(nullptr, 3));
  EXPECT_EQ(-1, Aec_SetAlignPreset(nullptr, 1));
  EXPECT_EQ(-1, IsHardAecUsed(nullptr, 1));
  EXPECT_EQ(-1, Aec_SetRefinedFilter(nullptr, 1));
  EXPECT_EQ(-1, Aec_ReInitFarendBuffer(nullptr));
  EXPECT_EQ(-1, Aec_SetReinit(nullptr, 1));
  EXPECT_EQ(-1, Aec_EnableAudioDump(nullptr, 1));
  EXPECT_EQ(-1, Aec_BufferFarend(nullptr, band, 160));
  EXPECT_EQ(-1, Vantel_Aec_Process(nullptr, n, 1, o, 160, 0, 0));
  EXPECT_EQ(-1, Aec_GetStatus(nullptr, &st));
  EXPECT_EQ(-1, Aec_ProcessFarend(nullptr, band, 160));
  EXPECT_EQ(-1, Aec_Process(nullptr, n, 1, o, 160, 0, 0));
  EXPECT_EQ(-1, Aec_Destory(nullptr));
  Aec_ReInit(nullptr);  // no result, no crash

  VantelAecHandle* h = FrontEndAec(16000, 3);
  EXPECT_EQ(-1, Aec_GetStatus(h, nullptr));
  EXPECT_EQ(-2, Aec_BufferFarend(h, band, 100));
  EXPECT_EQ(-2, Vantel_Aec_Process(h, n, 1, o, 150, 0, 0));
  // Presets outside 0..3 are refused and change nothing.
  EXPECT_EQ(0, Aec_SetAlignPreset(h, 2));
  for (int bad : {-1, 4, 100})
    EXPECT_EQ(-2, Aec_SetAlignPreset(h, bad));
  EXPECT_EQ(2, h->align.preset);
  Aec_Destory(h);
}

// With delay agnostic off, Aec_Process is Vantel_Aec_Process plus the leak
// monitor and the counters: a twin handle driven through the inner calls
// gives the same output, and the aligner never runs.
TEST_F(VantelAecTest, DelayAgnosticOffRunsOnlyTheCanceller) {
  VantelAecHandle* api = FrontEndAec(16000, 0);
  VantelAecHandle* inner = FrontEndAec(16000, 0);
  const std::vector<float> far = Noise(160 * 200, 3000.f, 1);
  std::vector<float> near(far.size());
  for (size_t i = 0; i < far.size(); ++i)
    near[i] = (i >= 800 ? 0.5f * far[i - 800] : 0.f);
  float a[160], b[160];
  for (int f = 0; f < 200; ++f) {
    const float* fr = &far[160 * f];
    const float* nr = &near[160 * f];
    ASSERT_EQ(0, Frame(api, fr, nr, a));
    Aec_BufferFarend(inner, fr, 160);
    const float* n[1] = {nr};
    float* o[1] = {b};
    ASSERT_EQ(0, Vantel_Aec_Process(inner, n, 1, o, 160, 0, 0));
    ASSERT_EQ(0, memcmp(a, b, sizeof(a))) << "frame " << f;
  }
  EXPECT_EQ(0, api->align.near_calls);
  EXPECT_EQ(0, api->align.far_started);
  EXPECT_EQ(200, api->far_count);
  EXPECT_EQ(200, api->process_count);
  AecStatus st;
  ASSERT_EQ(0, Aec_GetStatus(api, &st));
  EXPECT_EQ(-1, st.del);
  Aec_Destory(api);
  Aec_Destory(inner);
}

// Hardware canceller: the near end passes untouched while the measured leak
// stays at 200 ms or below; beyond it the line is logged once and the
// software canceller takes over for good.
TEST_F(VantelAecTest, HardwareCancellerBypassUntilLeak) {
  VantelAecHandle* h = FrontEndAec(16000, 0);
  IsHardAecUsed(h, 1);
  const std::vector<float> far = Noise(160 * 600, 4000.f, 2);
  float out[160];
  int bypassed = 0, after = -1;
  for (int f = 0; f < 600; ++f) {
    const float* x = &far[160 * f];
    const bool was_bypassing = !h->leak_detected;
    const int32_t leak_before = h->leak_ms;
    ASSERT_EQ(0, Frame(h, x, x, out));  // all echo: the leak grows
    if (was_bypassing && leak_before <= 200) {
      ASSERT_EQ(0, memcmp(out, x, sizeof(out))) << "frame " << f;
      ++bypassed;
    }
    if (h->leak_detected && after < 0)
      after = f;
  }
  EXPECT_GT(bypassed, 20);
  ASSERT_GE(after, 0) << "no leak measured";
  EXPECT_EQ(1, Count("[AEC] hard aec have echo leak"));
  // From then on the canceller works on the echo.
  double in_e = 0, out_e = 0;
  for (int f = 500; f < 600; ++f) {
    const float* x = &far[160 * (f - 500)];
    Frame(h, x, x, out);
    for (int i = 0; i < 160; ++i) {
      in_e += double(x[i]) * x[i];
      out_e += double(out[i]) * out[i];
    }
  }
  EXPECT_LT(out_e, in_e * 0.5);
  EXPECT_EQ(1, h->leak_detected);
  Aec_Destory(h);
}

// The far level averages the samples there are: 80 at 8 kHz.
TEST_F(VantelAecTest, FarLevelAveragesAnEightKilohertzFrame) {
  VantelAecHandle* h = FrontEndAec(8000, 0);
  std::vector<float> near(80, 0.f), out(80);
  const float* n[1] = {near.data()};
  float* o[1] = {out.data()};
  ASSERT_EQ(0, Vantel_Aec_Process(h, n, 1, o, 80, 0, 0));  // starts the level
  std::vector<float> far(80, 1000.f);  // exactly one frame on the heap
  ASSERT_EQ(0, Aec_BufferFarend(h, far.data(), 80));
  EXPECT_FLOAT_EQ(900.f, h->far_level);
  // Falling values weigh 0.1.
  std::vector<float> quiet(80, -100.f);
  ASSERT_EQ(0, Aec_BufferFarend(h, quiet.data(), 80));
  EXPECT_FLOAT_EQ(0.1f * 100.f + 0.9f * 900.f, h->far_level);
  Aec_Destory(h);
}

// A failing canceller reaches the caller: a delay beyond the canceller's
// range gives its warning code through Aec_Process.
TEST_F(VantelAecTest, ProcessReturnsTheCancellersCode) {
  VantelAecHandle* h = FrontEndAec(16000, 0);
  const std::vector<float> far = Noise(160, 3000.f, 3);
  float out[160];
  const float* n[1] = {far.data()};
  float* o[1] = {out};
  Aec_ProcessFarend(h, far.data(), 160);
  EXPECT_EQ(kEchoCancelBadParameterWarning,
            Aec_Process(h, n, 1, o, 160, 600, 0));
  EXPECT_EQ(0, Aec_Process(h, n, 1, o, 160, 0, 0));
  Aec_Destory(h);
}

TEST_F(VantelAecTest, DumpNumberingAndPaths) {
  test::ScopedTempDir dir;
  ASSERT_EQ(0, mkdir((dir.path() + "/Documents").c_str(), 0700));
  {
    ScopedHome home(dir.path().c_str());
    VantelAecHandle* a = FrontEndAec(16000, 0);
    VantelAecHandle* b = FrontEndAec(16000, 0);
    ASSERT_EQ(0, Aec_EnableAudioDump(a, 1));
    ASSERT_EQ(0, Aec_EnableAudioDump(b, 1));
    EXPECT_EQ(2, Aec_DumpFileNumber());
    EXPECT_GE(Count("[AEC] dump files are created, outer, 0, 0x"), 1);
    // b writes into its "_1" files.
    const std::vector<float> x = Noise(160, 3000.f, 4);
    float out[160];
    Frame(b, x.data(), x.data(), out);
    // Destroying a while b lives keeps the numbering, so a new handle does
    // not reopen b's files.
    Aec_Destory(a);
    EXPECT_EQ(2, Aec_DumpFileNumber());
    VantelAecHandle* c = FrontEndAec(16000, 0);
    ASSERT_EQ(0, Aec_EnableAudioDump(c, 1));
    Aec_Destory(c);
    Aec_Destory(b);
    EXPECT_EQ(0, Aec_DumpFileNumber());
    const std::string far1 =
        test::ReadFileToString(dir.path() + "/Documents/far_outer_1.pcm");
    EXPECT_EQ(160u * 2, far1.size());
    const std::string info1 =
        test::ReadFileToString(dir.path() + "/Documents/aec_info_1.log");
    ASSERT_EQ(4u, info1.size());  // markers 1 (far) and 2 (near)
    EXPECT_EQ(1, info1[0]);
    EXPECT_EQ(2, info1[2]);
  }
  {
    // No HOME: no dumps, no number used.
    ScopedHome home(nullptr);
    VantelAecHandle* a = FrontEndAec(16000, 0);
    EXPECT_EQ(0, Aec_EnableAudioDump(a, 1));
    EXPECT_EQ(0, Aec_DumpFileNumber());
    EXPECT_EQ(nullptr, a->near_file);
    Aec_Destory(a);
  }
  {
    // A path that would not fit is not cut short and opened.
    const std::string long_home = dir.path() + "/" + std::string(120, 'h');
    ScopedHome home(long_home.c_str());
    VantelAecHandle* a = FrontEndAec(16000, 0);
    EXPECT_EQ(0, Aec_EnableAudioDump(a, 1));
    EXPECT_EQ(nullptr, a->near_file);
    EXPECT_EQ(0, Aec_DumpFileNumber());
    Aec_Destory(a);
  }
}

// Delay agnostic on: with a far end active and no delay yet the NLP mode is
// marked 0; the first delay found (>= 100 ms) re-initialises the canceller
// once and the mode changes back; the status carries diff and del.
TEST_F(VantelAecTest, FirstDelayReinitialisesAndModeChangesBack) {
  const std::vector<float> speech =
      apm_test::SpokenText(apm_test::kFarText, "en", 16000, 12.f, -20.f);
  if (speech.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  for (int delay_ms : {150, 40}) {
    log_.Clear();
    VantelAecHandle* h = FrontEndAec(16000, 3);
    // 5.5 s of loud far end over a silent near end: far active, no delay.
    const std::vector<float> loud = Noise(160 * 550, 3000.f, 5);
    const std::vector<float> silence(160, 0.f);
    float out[160];
    for (int f = 0; f < 550; ++f)
      ASSERT_EQ(0, Frame(h, &loud[160 * f], silence.data(), out));
    EXPECT_EQ(1, h->far_active);
    EXPECT_EQ(0, h->current.nlp_mode);
    EXPECT_EQ(0, h->realigned);
    EXPECT_EQ(0, Count("changeback"));

    const int d = delay_ms * 16;
    std::vector<float> near(speech.size(), 0.f);
    for (size_t i = d; i < speech.size(); ++i)
      near[i] = 0.5f * speech[i - d];
    for (size_t f = 0; f < speech.size() / 160 && !h->realigned; ++f)
      ASSERT_EQ(0, Frame(h, &speech[160 * f], &near[160 * f], out));
    ASSERT_EQ(1, h->realigned) << delay_ms;
    EXPECT_NEAR(delay_ms, h->delay_ms, 40) << delay_ms;
    EXPECT_EQ(1, Count("[AEC] Aec_ReInitFarendBuffer."));
    EXPECT_EQ(delay_ms >= 100 ? 1 : 0, Count("[AEC] Aec_ReInit: enable_reinit"))
        << delay_ms;
    // The configured mode is back: re-initialisation restores it, else the
    // process step changes it back.
    EXPECT_EQ(delay_ms >= 100 ? 0 : 1,
              Count("[AEC] Vantel_Aec_Process:changeback to nlpmode 4"))
        << delay_ms;
    EXPECT_EQ(4, h->current.nlp_mode);

    Aec_ProcessFarend(h, &speech[0], 160);
    Aec_ProcessFarend(h, &speech[160], 160);
    AecStatus st;
    ASSERT_EQ(0, Aec_GetStatus(h, &st));
    EXPECT_EQ(2, st.diff);
    EXPECT_EQ(static_cast<int>(h->delay_ms), st.del);
    EXPECT_NE(0, st.delay_agnostic_enabled);
    Aec_Destory(h);
  }
}

}  // namespace

}  // namespace webrtc
