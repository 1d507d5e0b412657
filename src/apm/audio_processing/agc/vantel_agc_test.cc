/*
 * Exercises the gain control through its public calls, then the noise floor and the pitch detector
 * directly with synthetic signals. The gain tests follow one order: Init, Set_Config, then for
 * every 10 ms frame the raw, analyze and process calls on the same buffer. They check results
 * through the returned codes, the mic level handed back, the status snapshot and counts of
 * captured log messages. Several expectations depend on exact frame numbers, so changing a frame
 * count or a loop bound changes what is tested.
 */
#include "apm/audio_processing/agc/vantel_agc.h"

#include <math.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "apm/audio_processing/agc/agc_pitch.h"
#include "apm/audio_processing/agc/noise_floor.h"
#include "apm/audio_processing/testing/apm_log_capture.h"
#include "gtest/gtest.h"

namespace webrtc {

namespace {

// Every test gets a newly created instance that is not yet initialised, so a test must call Init
// itself, and Set_Config too where gains matter. TearDown frees only agc_.
class VantelAgcTest : public ::testing::Test {
 protected:
  void SetUp() override { agc_ = Vantel_Agc_Create(); }
  void TearDown() override { Vantel_Agc_Destory(agc_); }
  int Count(const std::string& needle) const { return log_.Count(needle); }
  // One 16 kHz mono frame through the three per-frame calls.
  int Frame(int16_t* x,
            int16_t mic,
            int16_t* mic_out,
            int music = 0,
            int16_t* warn = nullptr) {
    // Only the first of the six band slots is set and the rest are null, which fits one channel
    // with one band.
    int16_t* b[6] = {x};
    int16_t w = 0, boost_out = 0;
    int r = Vantel_Agc_ProcessCaptureRawAudio(agc_, x, nullptr, b, 1, 160, 0,
                                              warn ? warn : &w);
    // Codes are OR-ed, so the result is 0 only if all three calls succeed, and a later call still
    // runs after an earlier one fails. Compare the result with 0 only, as mixed codes lose their
    // meaning.
    r |= Vantel_Agc_AnalyzeCaptureAudio(agc_, b, 1, 160, 1);
    // The same bands serve as input and output, so x may be overwritten; callers that need a known
    // signal must refill it before each frame.
    r |= Vantel_Agc_ProcessCaptureAudio(agc_, b, b, 1, 160, mic, mic_out, 0,
                                        &boost_out, 0, music);
    return r;
  }
  VantelAgcStatus Status() {
    VantelAgcStatus s;
    EXPECT_EQ(0, Vantel_Agc_GetStatus(agc_, &s));
    return s;
  }
  ApmLogCapture log_;
  VantelAgcInst* agc_ = nullptr;
};

TEST_F(VantelAgcTest, InitAndConfigChecks) {
  EXPECT_EQ(-1, Vantel_Agc_Init(nullptr, 16000, 1, 0, 255, 2));
  EXPECT_EQ(-2, Vantel_Agc_Init(agc_, 44100, 1, 0, 255, 2));
  EXPECT_EQ(1, Count(":Vantel_Agc_Init::input samplerate is not support."));
  EXPECT_EQ(-2, Vantel_Agc_Init(agc_, 16000, 3, 0, 255, 2));
  EXPECT_EQ(1, Count(":Vantel_Agc_Init::input channel number is not support."));
  EXPECT_EQ(-3, Vantel_Agc_Init(agc_, 16000, 1, 0, 255, 3));
  VantelAgcConfig c = {1, 9, 1, 5, 0, 0, 0, 0, -1, -1, -1};
  // The refused Init calls above must not leave the instance usable, so a configuration that is
  // valid in itself still gets -1 here.
  EXPECT_EQ(-1, Vantel_Agc_Set_Config(agc_, c));  // not initialised
  ASSERT_EQ(0, Vantel_Agc_Init(agc_, 16000, 1, 0, 255, 2));
  // The first row is accepted with target 31; each later row puts a single field out of range, so
  // a refusal can be tied to that field.
  struct {
    int16_t target, gain, limiter;
    int result;
  } rows[] = {{31, 9, 1, 0}, {32, 9, 1, -1}, {1, -1, 1, -1}, {1, 9, 2, -1}};
  for (const auto& r : rows) {
    VantelAgcConfig x = c;
    x.targetLevelDbfs = r.target;
    x.compressionGaindB = r.gain;
    x.limiterEnable = r.limiter;
    EXPECT_EQ(r.result, Vantel_Agc_Set_Config(agc_, x)) << r.target;
  }
  int16_t x[160] = {};
  int16_t* b[6] = {x};
  int16_t w;
  EXPECT_EQ(
      -1, Vantel_Agc_ProcessCaptureRawAudio(agc_, x, nullptr, b, 1, 80, 0, &w));
  EXPECT_EQ(1, Count("wrong input sub frame size(80), it should be 160."));
  EXPECT_EQ(-1, Vantel_Agc_AnalyzeCaptureAudio(agc_, b, 2, 160, 0));
  EXPECT_EQ(1, Count("wrong input bands number(2), it should be 1."));
}

TEST_F(VantelAgcTest, AdaptiveTargetScalesTheOutput) {
  ASSERT_EQ(0, Vantel_Agc_Init(agc_, 16000, 1, 0, 255, 2));
  VantelAgcConfig c = {1, 9, 1, 5, 0, 0, 0, 0, -1, -1, -1};
  ASSERT_EQ(0, Vantel_Agc_Set_Config(agc_, c));
  EXPECT_EQ(1, Status().target);
  EXPECT_EQ(10, Status().comGain);  // 9 (cap 30) + target 1, no offset
  EXPECT_EQ(1, Count("VantelAgcModeMainSpeakerAggressive"));
  // Raising the target from 1 to 6 takes the reported gain from 10 down to 5, the same 5 dB by
  // which the target moved.
  c.targetLevelDbfs = 6;
  ASSERT_EQ(0, Vantel_Agc_Set_Config(agc_, c));
  EXPECT_EQ(5, Status().comGain);  // offset 5 dB
  // Limiter only.
  VantelAgcConfig lim = {3, 0, 1, 0, 0, 0, 0, 0, -1, -1, -1};
  ASSERT_EQ(0, Vantel_Agc_Set_Config(agc_, lim));
  EXPECT_EQ(1, Count("use vantel agc as a limiter only"));
  EXPECT_EQ(3, Status().target);
  // Mode 6 falls back to off.
  VantelAgcConfig bad = {1, 9, 1, 6, 0, 0, 0, 0, -1, -1, -1};
  ASSERT_EQ(0, Vantel_Agc_Set_Config(agc_, bad));
  EXPECT_EQ(1, Count("we set default VantelAgcGainAdaptiveOff"));
}

TEST_F(VantelAgcTest, SaturationWarningAfterEightClippedFrames) {
  ASSERT_EQ(0, Vantel_Agc_Init(agc_, 16000, 1, 0, 255, 2));
  int16_t loud[160], mic;
  int16_t warn = 0;
  // The warning is expected on the eighth clipped frame (f == 7) and on none before it. The eight
  // frames together add one to saturationCount, which therefore does not count frames.
  for (int f = 0; f < 8; ++f) {
    for (int i = 0; i < 160; ++i)
      loud[i] = i % 2 ? 32700 : -32700;
    ASSERT_EQ(0, Frame(loud, 100, &mic, 0, &warn));
    EXPECT_EQ(f == 7 ? 1 : 0, warn) << f;
  }
  EXPECT_EQ(1, Status().saturationCount);
  EXPECT_EQ(1, Count("saturation happened"));
  int16_t quiet[160] = {};
  ASSERT_EQ(0, Frame(quiet, 100, &mic, 0, &warn));
  EXPECT_EQ(0, warn);
}

TEST_F(VantelAgcTest, DigitalModeLeavesTheMicLevelAndHoldsLevels) {
  ASSERT_EQ(0, Vantel_Agc_Init(agc_, 16000, 1, 0, 255, 2));
  VantelAgcConfig c = {1, 9, 1, 5, 0, 0, 0, 0, -1, -1, -1};
  ASSERT_EQ(0, Vantel_Agc_Set_Config(agc_, c));
  // The fixed seed keeps the run repeatable. A deviation of 3000 is about -21 dB of full scale,
  // well above the -50 expected below, and full scale is more than ten deviations away, so the
  // cast does not overflow in practice.
  std::mt19937 rng(1);
  std::normal_distribution<float> d(0.f, 3000.f);
  int16_t x[160], mic = 0;
  for (int f = 0; f < 200; ++f) {
    for (auto& v : x)
      v = static_cast<int16_t>(d(rng));
    ASSERT_EQ(0, Frame(x, 123, &mic));
    ASSERT_EQ(123, mic);
  }
  const VantelAgcStatus s = Status();
  EXPECT_EQ(-50.f, s.rawDataLeveldB);
  EXPECT_EQ(-50.f, s.noisyDataLeveldB);
  EXPECT_EQ(-50.f, s.babbleLeveldB);
}

TEST_F(VantelAgcTest, AnalogCalibrationFromHistory) {
  // History of -1 means none: the current level 40 is raised to 80 and the gain stays at the
  // configured 9. Otherwise history wins over the current level but is bounded: mic 250 gives 225,
  // gain 30 gives 20 and gain 2 gives 4, while mic 120 is used as it is.
  struct {
    int16_t history_mic, history_gain, current;
    int16_t want_mic, want_gain;
  } rows[] = {
      {250, 30, 100, 225, 20}, {-1, -1, 40, 80, 9}, {120, 2, 50, 120, 4}};
  for (const auto& r : rows) {
    ASSERT_EQ(0, Vantel_Agc_Init(agc_, 16000, 1, 0, 255, 1));
    VantelAgcConfig c = {
        1, 9, 1, 5, 0, 0, 0, 0, -1, r.history_mic, r.history_gain};
    ASSERT_EQ(0, Vantel_Agc_Set_Config(agc_, c));
    int16_t x[160] = {}, mic = 0;
    ASSERT_EQ(0, Frame(x, r.current, &mic));
    EXPECT_EQ(r.want_mic, mic) << r.history_mic;
    EXPECT_EQ(r.want_gain, Status().comGain) << r.history_gain;
  }
}

// After eight clipped frames the analog level is lowered at once and again
// 100 frames later, never below 25.
TEST_F(VantelAgcTest, SaturationCountdownLowersTheMicLevel) {
  // 150 leaves room for a visible drop, while 30 is close enough to the floor of 25 to be stopped
  // by it.
  for (int16_t level : {150, 30}) {
    ASSERT_EQ(0, Vantel_Agc_Init(agc_, 16000, 1, 0, 255, 1));
    VantelAgcConfig c = {1, 9, 1, 5, 0, 0, 0, 0, -1, -1, -1};
    ASSERT_EQ(0, Vantel_Agc_Set_Config(agc_, c));
    int16_t loud[160], quiet[160] = {}, mic = 0;
    std::vector<int16_t> outs;
    for (int f = 0; f < 120; ++f) {
      for (int i = 0; i < 160; ++i)
        loud[i] = i % 2 ? 32700 : -32700;
      int16_t* x = f < 8 ? loud : quiet;
      if (f >= 8)
        memset(quiet, 0, sizeof(quiet));
      // The input level stays the same in every frame instead of following the previous output.
      // With 150 the lowered value thus shows only on the frames that make a cut, f = 7 and f =
      // 107.
      ASSERT_EQ(0, Frame(x, level, &mic));
      outs.push_back(mic);
    }
    if (level == 150) {
      EXPECT_LT(outs[7], 150);  // countdown at 200
      for (int f = 8; f < 107; ++f)
        ASSERT_EQ(150, outs[f]) << f;
      EXPECT_LT(outs[107], 150);  // countdown at 100
    } else {
      for (int f = 7; f < 120; ++f)
        ASSERT_EQ(25, outs[f]) << f;
    }
  }
}

TEST_F(VantelAgcTest, MusicStrategyFreezesTheMicLevel) {
  ASSERT_EQ(0, Vantel_Agc_Init(agc_, 16000, 1, 0, 255, 1));
  VantelAgcConfig c = {1, 9, 1, 5, 0, 0, 0, 0, -1, -1, -1};
  ASSERT_EQ(0, Vantel_Agc_Set_Config(agc_, c));
  int16_t x[160] = {}, mic = 0;
  // 199 music frames are one too few; the next one switches the strategy on.
  for (int f = 0; f < 199; ++f)
    ASSERT_EQ(0, Frame(x, 100, &mic, 1));
  EXPECT_EQ(0, Status().musicStrategyActive);
  ASSERT_EQ(0, Frame(x, 100, &mic, 1));
  EXPECT_EQ(1, Status().musicStrategyActive);
  for (int f = 0; f < 50; ++f) {
    // Both the level and the music flag change here. Getting 77 back shows that the output follows
    // the caller's level, not the earlier 100, and that the freeze outlasts the flag for these 50
    // frames.
    ASSERT_EQ(0, Frame(x, 77, &mic, 0));
    ASSERT_EQ(77, mic);
  }
}

// With the voice analysis off a voiced signal leaves the speech statistics
// where they were; turned on again, the analysis follows the signal.
TEST_F(VantelAgcTest, VoiceAnalysisOffHoldsTheSpeechStatistics) {
  // This second instance is the control: it hears the same signal with the analysis on, which
  // proves that the signal can raise speechReliable. Without it, a zero from agc_ would prove
  // little.
  VantelAgcInst* on = Vantel_Agc_Create();
  const VantelAgcConfig c = {1, 9, 1, 5, 0, 0, 0, 0, -1, -1, -1};
  for (VantelAgcInst* a : {agc_, on}) {
    ASSERT_EQ(0, Vantel_Agc_Init(a, 16000, 1, 0, 255, 2));
    ASSERT_EQ(0, Vantel_Agc_Set_Config(a, c));
  }
  Vantel_Agc_SetVoiceAnalysis(agc_, 0);
  ASSERT_EQ(0, Vantel_Agc_Init(agc_, 16000, 1, 0, 255, 2));  // keeps it off
  ASSERT_EQ(0, Vantel_Agc_Set_Config(agc_, c));
  // Kept outside the lambda so that the second run continues the tone at frame 300 without a phase
  // jump.
  int f = 0;
  auto run = [&](int frames) {
    for (int end = f + frames; f < end; ++f) {
      // Each instance gets its own copy because processing is done in place; with a shared buffer
      // the second would hear the first one's output.
      int16_t x[2][160];
      for (int i = 0; i < 160; ++i) {
        const double t = (f * 160 + i) / 16000.0;
        x[0][i] = x[1][i] = static_cast<int16_t>(
            4000 * sin(2 * M_PI * 200 * t) + 2000 * sin(2 * M_PI * 400 * t));
      }
      int16_t* b[2][6] = {{x[0]}, {x[1]}};
      int16_t mic = 0, boost = 0, w = 0;
      int i = 0;
      for (VantelAgcInst* a : {agc_, on}) {
        ASSERT_EQ(0, Vantel_Agc_ProcessCaptureRawAudio(a, x[i], nullptr, b[i],
                                                       1, 160, 0, &w));
        ASSERT_EQ(0, Vantel_Agc_AnalyzeCaptureAudio(a, b[i], 1, 160, 1));
        ASSERT_EQ(0, Vantel_Agc_ProcessCaptureAudio(a, b[i], b[i], 1, 160, 100,
                                                    &mic, 0, &boost, 0, 0));
        ++i;
      }
    }
  };
  run(300);
  VantelAgcStatus s;
  ASSERT_EQ(0, Vantel_Agc_GetStatus(on, &s));
  EXPECT_GT(s.speechReliable, 0);
  EXPECT_EQ(0, Status().speechReliable);
  Vantel_Agc_SetVoiceAnalysis(agc_, 1);
  run(300);
  EXPECT_GT(Status().speechReliable, 0);
  Vantel_Agc_Destory(on);
}

TEST(NoiseFloorTest, FollowsQuietFramesAtOnceAndRisesSlowly) {
  NoiseFloor nf = {};
  nf.channels = 1;
  nf.rate = 16000;
  nf.noise_up_threshold = 100;
  NoiseFloor_Configure(&nf);
  NoiseFloor_Reset(&nf);
  // Set after Configure and Reset so that neither can change it. Starting at -30 dB, far above the
  // quiet signal, makes the immediate fall visible.
  nf.noise_db = -30;
  int16_t quiet[160];
  for (int i = 0; i < 160; ++i)
    quiet[i] = i % 2 ? 10 : -10;  // about -70 dB
  EXPECT_EQ(1, GetNoiseLevel_proc(&nf, quiet, 160));
  EXPECT_LT(nf.noise_db, -60);
  const float start = nf.noise_db;
  int16_t louder[160];
  for (int i = 0; i < 160; ++i)
    louder[i] = i % 2 ? 33 : -33;  // ~10 dB up
  // 100 frames are one second. The floor is expected to climb about 7 dB, or 0.07 dB a frame on
  // average, so it is still short of the new level some 10 dB up.
  for (int f = 0; f < 100; ++f)
    GetNoiseLevel_proc(&nf, louder, 160);
  EXPECT_NEAR(start + 7, nf.noise_db, 0.5);
}

TEST(AgcPitchTest, SilenceIsUnvoicedAndAHarmonicToneGivesItsPeriod) {
  AgcPitch p = {};
  AgcPitch_Init(&p);
  int16_t x[160] = {};
  EXPECT_EQ(0.f, AgcPitch_Analyze(&p, x));
  float ms = 0;
  // The time index runs across frames, so the tone is continuous, and only the last of the six
  // results is checked, giving the detector time to fill its history.
  for (int f = 0; f < 6; ++f) {
    for (int i = 0; i < 160; ++i) {
      const double t = (f * 160 + i) / 16000.0;
      x[i] = static_cast<int16_t>(4000 * sin(2 * M_PI * 200 * t) +
                                  2000 * sin(2 * M_PI * 400 * t) +
                                  1000 * sin(2 * M_PI * 600 * t));
    }
    ms = AgcPitch_Analyze(&p, x);
  }
  // The 200 Hz fundamental repeats every 80 samples at 16 kHz, which is 5 ms. The tolerance is
  // just over one sample (0.0625 ms), so an answer at half or double the period fails.
  EXPECT_NEAR(5.f, ms, 0.07f);
}

}  // namespace

}  // namespace webrtc
