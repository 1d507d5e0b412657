/*
 * Feeds loss, RTT and bandwidth samples to the bitrate and redundancy control under a simulated
 * clock and compares its decisions with expected values. Input builds a sample and ConfigFor a
 * configuration; the decision is then read from the update result or from MaxAudioBitrate, which
 * depends on the samples fed before. Smoothing is checked directly through its static function.
 * Tests that change a gray switch hold a ScopedGraySwitches, so the change does not reach the next
 * test.
 */
#include "rqse/audio_dynamic_control/audio_dynamic_control_impl.h"

#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_audio_dynamic_control {

// Restores the gray switches a test changes.
class ScopedGraySwitches {
 public:
  // The destructor puts the values back even when a failed ASSERT leaves the test early.
  ScopedGraySwitches() : saved_(gray_switches.Snapshot()) {}
  ~ScopedGraySwitches() { gray_switches.Restore(saved_); }

 private:
  GraySwitchValues saved_;
};

// Total bandwidth and the video share stay fixed, so loss, RTT and the audio share are what a
// caller varies.
AudioDynamicInfo Input(float loss, int64_t rtt, uint32_t a_av_bw = 64000) {
  AudioDynamicInfo in;
  in.ssrc = 1234;
  in.loss = loss;
  in.rtt = rtt;
  in.bw = 1000000;
  in.a_av_bw = a_av_bw;
  in.v_av_bw = 0;
  return in;
}

AudioDynamicControlConfig ConfigFor(int32_t mode, int32_t def_brt = 32000) {
  AudioDynamicControlConfig c;
  c.cfg_eng_mode = mode;
  c.def_brt = def_brt;
  return c;
}

TEST(AudioDynamicControlTest, DecisionsByModeAndSwitches) {
  struct Case {
    const char* name;
    int32_t mode;
    int32_t bw_adpt;
    bool bypass;
    int32_t def_brt;
    float loss;
    uint32_t bitrate;
    int32_t red;
    int32_t fbw;  // -1: not checked
  };
  // The first two rows expect the same result at 30 % and at no loss, whereas mode 19 carries no
  // copies without loss. The bypass rows differ in def_brt: 20000 comes back unchanged, 6000 is
  // replaced by 48000.
  const Case kCases[] = {
      {"speech without bandwidth adaptation", 1, 0, false, 32000, 0.3f, 24576,
       3, 112000},
      {"mode 20 counts as 1", 20, 0, false, 32000, 0.0f, 24576, 3, 112000},
      {"mode 19 without loss carries no copy", 19, 1, false, 32000, 0.0f,
       128000, 0, -1},
      {"bypass with a small default", 1, 1, true, 6000, 0.2f, 48000, 3, -1},
      {"bypass with its default", 1, 1, true, 20000, 0.2f, 20000, 3, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedGraySwitches switches;
    gray_switches.enable_audio_bw_adpt = c.bw_adpt;
    rtc::ScopedSimulatedClock clock(100000);
    // Declared before `adc`, which keeps a plain pointer to it: locals are destroyed in reverse
    // order, so the context outlives its user.
    rqse_context context;
    context.bypass_bitrate_control = c.bypass;
    AudioDynamicControlImpl adc(ConfigFor(c.mode, c.def_brt), &context);
    AudioDynamicControl::UpdateResult r;
    ASSERT_EQ(1, adc.UpdateAudioDynamicInfo(Input(c.loss, 50, 300000), &r));
    EXPECT_EQ(1234u, r.ssrc);
    EXPECT_EQ(c.bitrate, r.tar_br);
    EXPECT_EQ(c.red, r.tar_red);
    if (c.fbw >= 0)
      EXPECT_EQ(c.fbw, r.tar_red_br);
    // The same decision again is not reported.
    clock.AdvanceMs(600);
    EXPECT_EQ(0, adc.UpdateAudioDynamicInfo(Input(c.loss, 50, 300000), &r));
  }
}

TEST(AudioDynamicControlTest, SmoothsLossUpFastToAPointAndDownSlowly) {
  struct Case {
    float s, x, expected;
  };
  const Case kCases[] = {
      {-1.0f, 0.3f, 0.3f},   // unset: taken as is
      {0.1f, 0.25f, 0.25f},  // rise below 0.28: at once
      {0.1f, 0.6f, 0.42f},   // big rise: only to 0.42 at first
      {0.1f, 0.35f, 0.28f},  // middle rise: to 0.28
      {0.5f, 0.3f, 0.498f},  // fall: 1 % of the difference
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.s << " -> " << c.x);
    // The fall from 0.5 towards 0.3 gives 0.5 - 0.01 * 0.2 = 0.498. The tolerance covers float
    // rounding.
    EXPECT_NEAR(c.expected, AudioDynamicControlImpl::SmoothLossrate(c.s, c.x),
                1e-6);
  }
}

TEST(AudioDynamicControlTest, MaximumFollowsLevelFromLossAndRtt) {
  struct Case {
    const char* name;
    bool rtt_opt;
    float loss;
    int64_t rtt;
    int32_t max_bps;  // speech mode: 165400 from level 6 up
  };
  // The maximum shows on which side of level 6 a row lands, not the exact level: 3 + 1 = 4 stays
  // at 114400, 3 + 4 = 7 reaches 165400.
  const Case kCases[] = {
      {"level 5", false, 0.45f, 400, 114400},
      {"level 5 + 1 for 900 ms", false, 0.45f, 900, 165400},
      {"level 3 + 1 for 900 ms", false, 0.25f, 900, 114400},
      {"level 3 + 4 for 900 ms with the option", true, 0.25f, 900, 165400},
      {"level 5 + 2 for 1000 ms", false, 0.45f, 1000, 165400},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedGraySwitches switches;
    gray_switches.enable_red_rtt_adjust_opt = c.rtt_opt;
    rtc::ScopedSimulatedClock clock(100000);
    AudioDynamicControlImpl adc(ConfigFor(1), nullptr);
    adc.UpdateAudioDynamicInfo(Input(c.loss, c.rtt), nullptr);
    EXPECT_EQ(c.max_bps, adc.MaxAudioBitrate());
  }
}

TEST(AudioDynamicControlTest, FiveSecondsWithoutInputForgetTheLoss) {
  rtc::ScopedSimulatedClock clock(100000);
  AudioDynamicControlImpl adc(ConfigFor(1), nullptr);
  adc.UpdateAudioDynamicInfo(Input(0.8f, 50), nullptr);
  EXPECT_EQ(165400, adc.MaxAudioBitrate());  // level 7
  clock.AdvanceMs(5000);
  // Exactly 5000 ms still counts as fresh; the reset needs one millisecond more. MaxAudioBitrate
  // notices it by itself, with no new input in between.
  EXPECT_EQ(165400, adc.MaxAudioBitrate());
  clock.AdvanceMs(1);
  EXPECT_EQ(114400, adc.MaxAudioBitrate());  // level 3, loss reset
  EXPECT_EQ(114400, adc.MaxAudioBitrate());
}

TEST(AudioDynamicControlTest, RecordLossIsReadAsPercent) {
  ScopedGraySwitches switches;
  gray_switches.enable_red_loss_use_short_peroid = true;
  rtc::ScopedSimulatedClock clock(100000);
  rqse_context context;
  context.rsfec_loss_percent = 5;  // 5 %, not a fraction of 5
  AudioDynamicControlImpl adc(ConfigFor(1), &context);
  adc.UpdateAudioDynamicInfo(Input(0.0f, 50), nullptr);
  // Taken as a fraction, 5 would be a higher loss than the 0.8 that yields 165400 elsewhere.
  EXPECT_EQ(114400, adc.MaxAudioBitrate());
  // A first input takes the record's 60 % as its loss: level 7.
  context.rsfec_loss_percent = 60;
  // A second object starts without loss history, so the 60 % is not smoothed against the earlier 5
  // %.
  AudioDynamicControlImpl fresh(ConfigFor(1), &context);
  fresh.UpdateAudioDynamicInfo(Input(0.0f, 50), nullptr);
  EXPECT_EQ(165400, fresh.MaxAudioBitrate());
}

TEST(AudioDynamicControlTest, DownlinkLimitTerminatesInHighQualityModes) {
  ScopedGraySwitches switches;
  gray_switches.enable_use_down_info = true;
  rtc::ScopedSimulatedClock clock(100000);
  for (int32_t mode : {16, 17, 18, 19}) {
    SCOPED_TRACE(mode);
    AudioDynamicControlImpl adc(ConfigFor(mode), nullptr);
    AudioDynamicInfo in = Input(0.1f, 50, 300000);
    in.r_bw = 40;  // kbps: below every high-quality maximum
    in.r_rtt = 80;
    in.r_loss = 0.3f;
    AudioDynamicControl::UpdateResult r;
    // That this call returns at all is the main check.
    EXPECT_EQ(1, adc.UpdateAudioDynamicInfo(in, &r));
    EXPECT_GT(adc.MaxAudioBitrate(), 0);
    // 2000000000 still fits in 32 signed bits; multiplied by 1000 to get bps it does not.
    in.r_bw = 2000000000;  // an absurd report must not overflow
    clock.AdvanceMs(600);
    adc.UpdateAudioDynamicInfo(in, &r);
  }
}

}  // namespace webrtc_qos::test_audio_dynamic_control
