/*
 * Checks the suppressor's gain logic directly and its block processing through a substitute kernel
 * table. That table forces the overdrive output to a chosen value and records the vector finally
 * applied, so expected outputs follow from simple arithmetic. RunBlock feeds one block and then
 * advances the near-end history, which AecSuppressor_Run reads but leaves to its caller. The
 * pinned gain is a global read on each kernel call, so a test sets it before running blocks.
 */
#include "apm/audio_processing/aec/aec_suppressor.h"

#include <math.h>
#include <string.h>

#include <vector>

#include "apm/audio_processing/aec/aec_core_kernels.h"
#include "apm/audio_processing/mdf/mdf.h"
#include "apm/audio_processing/testing/aec_stage_fixture.h"
#include "apm/audio_processing/testing/echo_fixture.h"
#include "gtest/gtest.h"

namespace webrtc {

namespace {

using apm_test::NewStageCore;
using apm_test::Noise;
using apm_test::StageCore;

// A kernel table whose overdrive pins every gain to one value and whose
// gain application records the final gains.
float g_pinned_gain = 1.0f;
// Overwritten on each apply_gain call, so it holds the gains of the latest block only.
float g_final_gains[kAecBins];

// Ignores the exponent and references, which makes the three gain vectors equal on return and
// leaves later steps as the only source of differences.
void PinnedOverdrive(float, float, float, float g[kAecBins]) {
  for (int k = 0; k < kAecBins; ++k)
    g[k] = g_pinned_gain;
}

// Records first, then hands over to the plain kernel so that the output is still really scaled.
void RecordingApplyGain(const float g[kAecBins], float s[2][kAecBins]) {
  memcpy(g_final_gains, g, sizeof(g_final_gains));
  AecPlainKernels().apply_gain(g, s);
}

const AecKernels* PinnedKernels() {
  // Built once and kept for the whole program, so the pointer outlives the cores that use it.
  static const AecKernels t = [] {
    AecKernels k = AecPlainKernels();
    k.overdrive = PinnedOverdrive;
    k.apply_gain = RecordingApplyGain;
    return k;
  }();
  return &t;
}

// Output buffers for up to three bands.
struct SuppressorOut {
  // The start value -7 reveals whether a band was written at all.
  std::vector<float> b[3] = {std::vector<float>(kAecBlockLen, -7.0f),
                             std::vector<float>(kAecBlockLen, -7.0f),
                             std::vector<float>(kAecBlockLen, -7.0f)};
  // Declared after b because it takes the buffers' addresses. A copy of the struct would still
  // point at the original's buffers.
  float* ptr[3] = {b[0].data(), b[1].data(), b[2].data()};
};

// One suppressor block with the near-end bookkeeping the core does.
void RunBlock(AecCore* c,
              const std::vector<float>& far,
              const std::vector<float>* near,
              const std::vector<float>& e,
              SuppressorOut* out) {
  // All three vectors need a full block even when the core has one band, because the history copy
  // below reads each of them.
  const float* n[3] = {near[0].data(), near[1].data(), near[2].data()};
  AecSuppressor_Run(c, far.data(), n, e.data(), out->ptr);
  // Has to follow the call: the suppressor still needs the old block for its FFT frame and the
  // upper bands.
  for (int b = 0; b < 3; ++b)
    memcpy(c->prev_near[b], n[b], sizeof(float) * kAecBlockLen);
}

TEST(AecSuppressorTest, GainsAndReferencesByState) {
  struct Case {
    const char* name;
    int rate;
    float share;       // lowest far-free share before the block
    float c_ne, c_nf;  // flat coherences (a ramp where ne < 0)
    int near_state, echo_state;
  } const kCases[] = {
      {"no echo yet, near talk", 16000, 1.0f, 0.99f, 0.05f, 1, 0},
      {"no echo yet, far only", 16000, 1.0f, 0.5f, 0.1f, 0, 0},
      {"echo seen, near talk", 16000, 0.5f, 0.99f, 0.05f, 1, 0},
      {"echo seen, echo", 16000, 0.5f, -1, 0.0f, 0, 1},
      {"echo seen, echo, 8 kHz", 8000, 0.5f, -1, 0.0f, 0, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StageCore core = NewStageCore(c.rate);
    core->nlpmode = 2;
    core->lowest_far_free = c.share;
    float ne[kAecBins], nf[kAecBins], g[kAecBins];
    for (int k = 0; k < kAecBins; ++k) {
      // The ramp gives each bin a different gain, so an order statistic identifies the exact bin
      // it came from. Its low mean also keeps the near state at 0.
      ne[k] = c.c_ne >= 0 ? c.c_ne : k / 200.0f;
      nf[k] = c.c_nf;
    }
    // Far-end leakage outside the preferred band only.
    nf[2] = 0.6f;
    float r = -1, l = -1, u = -1;
    AecSuppressor_Gains(core.get(), ne, nf, g, &r, &l, &u);
    EXPECT_EQ(c.near_state, core->near_state);
    EXPECT_EQ(c.echo_state, core->echo_state);
    // Bin 2 lies below s in both rates (8 at 16 kHz, 16 at 8 kHz), so its leakage changes g[2] but
    // not the band averages.
    const int rf = core->rate_factor, s = 16 / rf, n = 112 / rf;
    if (c.share == 1.0f) {
      // Straight from the coherence; the upper reference is 0.
      EXPECT_EQ(0.0f, u);
      EXPECT_FLOAT_EQ(5.0f, core->overdrive_target[0]);  // nlpmode 2, normal
      EXPECT_FLOAT_EQ(1.0f, core->overdrive_target[1]);
      EXPECT_FLOAT_EQ(2.0f, core->overdrive_target[2]);
      for (int k = 3; k < kAecBins; ++k)
        ASSERT_FLOAT_EQ(c.near_state ? ne[k] : 1.0f - nf[k], g[k]) << k;
      EXPECT_NEAR(c.near_state ? c.c_ne : 1.0f - c.c_nf, r, 1e-5f);
    } else if (c.near_state) {
      EXPECT_EQ(0.0f, u);
      EXPECT_FLOAT_EQ(0.4f, g[2]) << "leaky bin takes min(c_ne, 1 - c_nf)";
      EXPECT_FLOAT_EQ(c.c_ne, g[50]);
      EXPECT_NEAR(c.c_ne, r, 1e-5f);
    } else {
      // Gains k / 200 over the band: the 75 % and 50 % order statistics.
      EXPECT_FLOAT_EQ((s + static_cast<int>(0.75f * (n - 1))) / 200.0f, r);
      // At 16 kHz the band is bins 8..63: index 41 gives r = 49 / 200 and index 27 gives l = 35 /
      // 200. At 8 kHz it is bins 16..127, giving 99 / 200 and 71 / 200.
      EXPECT_FLOAT_EQ((s + static_cast<int>(0.5f * (n - 1))) / 200.0f, l);
      const float want_u =
          rf == 1 ? 128 / 200.0f  // the band above stops at bin 128
                  : (s + n + static_cast<int>(0.75f * (n - 1))) / 200.0f;
      EXPECT_FLOAT_EQ(want_u, u);
      EXPECT_FLOAT_EQ(2 / 200.0f, g[2]) << "min(c_ne, 1 - c_nf)";
    }
  }
  // A strongly coupled far end lowers the far-free share.
  StageCore core = NewStageCore(16000);
  float ne[kAecBins], nf[kAecBins], g[kAecBins], r, l, u;
  for (int k = 0; k < kAecBins; ++k) {
    ne[k] = 0.2f;
    nf[k] = 0.6f;
  }
  // The share is 1 - 0.6 = 0.4, below both the 0.75 limit and the start value 1. It stays there
  // because the upward leak belongs to AecSuppressor_Run.
  AecSuppressor_Gains(core.get(), ne, nf, g, &r, &l, &u);
  EXPECT_NEAR(0.4f, core->lowest_far_free, 1e-5f);
}

// With every gain 1 no comfort noise is added and the synthesis returns
// the previous block's error; a divergent block outputs the near end's
// spectrum instead.
TEST(AecSuppressorTest, UnitGainsReproduceErrorAndDivergenceUsesNearEnd) {
  g_pinned_gain = 1.0f;
  StageCore core = NewStageCore(16000, PinnedKernels());
  const std::vector<float> far = Noise(kAecFftLen, 1000.0f, 1);
  std::vector<float> near[3] = {
      {}, std::vector<float>(kAecBlockLen), std::vector<float>(kAecBlockLen)};
  SuppressorOut out;
  std::vector<float> prev_e, prev_near;
  for (int b = 0; b < 4; ++b) {
    SCOPED_TRACE(b);
    near[0] = Noise(kAecBlockLen, 2000.0f, 10 + b);
    std::vector<float> e(kAecBlockLen);
    // Only the last block diverges: its error is ten times the near end, against a tenth in the
    // blocks before.
    const bool diverge = b == 3;
    for (int i = 0; i < kAecBlockLen; ++i)
      e[i] = near[0][i] * (diverge ? 10.0f : 0.1f);
    RunBlock(core.get(), far, near, e, &out);
    EXPECT_EQ(diverge ? 1 : 0, core->divergence);
    // The first block has no predecessor to compare with; its output comes from the zeroed
    // history.
    if (b > 0) {
      for (int i = 0; i < kAecBlockLen; ++i) {
        const float w2 = kAecSqrtHanning[i] * kAecSqrtHanning[i];
        // In the diverging block the new frame's first half is the previous near end with weight
        // w2, while the overlap kept from the block before still holds error with weight 1 - w2.
        const float want =
            diverge ? prev_near[i] * w2 + prev_e[i] * (1.0f - w2) : prev_e[i];
        ASSERT_NEAR(want, out.b[0][i], 0.02f) << i;
      }
    }
    prev_e = e;
    prev_near = near[0];
  }
  // One band: the upper outputs are not touched.
  EXPECT_EQ(-7.0f, out.b[1][0]);
  EXPECT_EQ(-7.0f, out.b[2][5]);
}

// One loud far-end block followed by silence lets the peak level decay by itself, so the length of
// the hold can be predicted.
TEST(AecSuppressorTest, StartupHoldCubesGains) {
  struct Case {
    int rate, hold;
  } const kCases[] = {{16000, 62}, {8000, 125}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rate);
    // 0.5 and its cube 0.125 are exact in binary, so the comparisons below can use plain equality.
    g_pinned_gain = 0.5f;
    StageCore core = NewStageCore(c.rate, PinnedKernels());
    core->delay_agnostic = 1;
    std::vector<float> loud(kAecFftLen, 10000.0f), quiet(kAecFftLen, 0.0f);
    std::vector<float> near[3] = {Noise(kAecBlockLen, 100.0f, 3),
                                  std::vector<float>(kAecBlockLen),
                                  std::vector<float>(kAecBlockLen)};
    SuppressorOut out;
    int last_loud = -1, cubed = 0, last_cubed = -1;
    for (int b = 0; b < 400; ++b) {
      RunBlock(core.get(), b == 0 ? loud : quiet, near, near[0], &out);
      if (b == 0) {
        // The block that arms the hold also uses up its first step: 62 becomes 61, or 125 becomes
        // 124.
        EXPECT_EQ(c.hold - 1, core->hold_counter);
        EXPECT_EQ(149, core->startup_budget);
      }
      // The peak is 9000 after the loud block and shrinks by a tenth each time, about 523 at block
      // 27 and 471 at block 28, so the last re-arming is at block 27.
      if (core->peak_level > 500.0f)
        last_loud = b;
      for (int k = 0; k < kAecBins; ++k)
        ASSERT_TRUE(g_final_gains[k] == 0.5f || g_final_gains[k] == 0.125f);
      if (g_final_gains[0] == 0.125f) {
        ++cubed;
        last_cubed = b;
        EXPECT_FLOAT_EQ(0.125f, core->nlpG);
      }
    }
    // The hold re-armed at last_loud counts that block too. At 16 kHz this is 27 + 62 - 1 = 88,
    // which makes 89 cubed blocks from block 0 on.
    EXPECT_EQ(last_loud + c.hold - 1, last_cubed);
    EXPECT_EQ(last_loud + c.hold, cubed);
    // One unit is spent per loud block, here 28 of the 150.
    EXPECT_EQ(150 - (last_loud + 1), core->startup_budget);
  }
  // Without delay-agnostic mode there is no hold.
  g_pinned_gain = 0.5f;
  StageCore core = NewStageCore(16000, PinnedKernels());
  std::vector<float> loud(kAecFftLen, 10000.0f);
  std::vector<float> near[3] = {Noise(kAecBlockLen, 100.0f, 3),
                                std::vector<float>(kAecBlockLen),
                                std::vector<float>(kAecBlockLen)};
  SuppressorOut out;
  RunBlock(core.get(), loud, near, near[0], &out);
  EXPECT_EQ(0, core->hold_counter);
  EXPECT_EQ(0.5f, g_final_gains[0]);
}

// Once both level trackers are at 400 and the MDF has adapted, low bins
// where the echo estimate is small against the error pass unsuppressed.
TEST(AecSuppressorTest, LowEchoBinsPassOnceAdaptedAndLoud) {
  // Bring an MDF canceller to its adapted state on a simple echo path.
  const std::vector<float> h =
      apm_test::RoomResponse(16000, 5.0f, 20.0f, -10.0f, 4);
  const int frames = 600;
  const std::vector<float> far = Noise(frames * kAecBlockLen, 3000.0f, 5);
  const std::vector<float> echo = apm_test::Convolve(far, h);
  // A short filter adapts sooner; the suppressor reads only its 256-value
  // echo history and flags.
  MdfState* mdf = mdf_create(kAecBlockLen, 1024, 1, 1);
  int16_t adapted = 0;
  for (int f = 0; f < frames && !adapted; ++f) {
    int16_t n16[kAecBlockLen], f16[kAecBlockLen], o16[kAecBlockLen];
    for (int i = 0; i < kAecBlockLen; ++i) {
      n16[i] = apm_test::ToS16(echo[f * kAecBlockLen + i]);
      f16[i] = apm_test::ToS16(far[f * kAecBlockLen + i]);
    }
    mdf_process(mdf, n16, f16, o16, nullptr);
    mdf_ctl(mdf, kMdfGetAdapted, &adapted);
  }
  // A failing ASSERT returns from the test at once, so the MDF has to be released before it.
  if (!adapted)
    mdf_free(mdf);
  ASSERT_EQ(1, adapted) << "the MDF did not adapt";

  for (bool use_adapted : {true, false}) {
    SCOPED_TRACE(use_adapted);
    g_pinned_gain = 0.3f;
    StageCore core = NewStageCore(16000, PinnedKernels(), !use_adapted);
    if (use_adapted)
      core->mdf = mdf;
    // Starting well above 400 takes the loud branch from the first block, without waiting for the
    // slow trackers to climb.
    core->level1 = core->level2 = 1000;
    std::vector<float> near[3] = {
        {}, std::vector<float>(kAecBlockLen), std::vector<float>(kAecBlockLen)};
    SuppressorOut out;
    const std::vector<float> farb = Noise(kAecFftLen, 100.0f, 6);
    for (int b = 0; b < 8; ++b) {
      // The MDF is not run again here, so its echo history stays fixed while the large error
      // pushes the ratio q down.
      near[0] = Noise(kAecBlockLen, 20000.0f, 20 + b);
      RunBlock(core.get(), farb, near, near[0], &out);
    }
    ASSERT_GE(core->level1, 400);
    ASSERT_GE(core->level2, 400);
    int passed = 0;
    for (int k = 0; k < kAecBins; ++k) {
      // Neither magnitude changes after step 4 of the block, so this repeats the very ratio the
      // suppressor compared.
      const float q = core->echo_est_mag[k] / (core->error_mag[k] + 1.0f);
      const bool pass = use_adapted && k < 64 && q < 0.05f;
      ASSERT_FLOAT_EQ(pass ? 1.0f : 0.3f, g_final_gains[k]) << k;
      passed += pass;
    }
    // Guards against the comparison above passing merely because no bin took the unsuppressed
    // path.
    if (use_adapted)
      EXPECT_GT(passed, 10);
    if (use_adapted)
      core->mdf = nullptr;  // freed below, not by the fixture
  }
  mdf_free(mdf);
}

TEST(AecSuppressorTest, UpperBandsArePreviousNearTimesGainPlusNoise) {
  for (float gain : {1.0f, 0.5f}) {
    SCOPED_TRACE(gain);
    g_pinned_gain = gain;
    StageCore core = NewStageCore(48000, PinnedKernels());
    ASSERT_EQ(3, core->num_bands);
    // Set directly because RunBlock does not update the noise estimate. Power 1e4 with gain 0.5
    // gives a noise amplitude of about 87 per bin.
    for (float& v : core->startup_noise_power)
      v = 1e4f;
    for (int b = 1; b < 3; ++b)
      for (int i = 0; i < kAecBlockLen; ++i)
        core->prev_near[b][i] = 1000.0f * b + i;
    // Large enough to saturate even when halved: 80000 * 0.5 = 40000 and -90000 * 0.5 = -45000
    // both exceed the 16-bit range.
    core->prev_near[1][0] = 80000.0f;
    core->prev_near[2][1] = -90000.0f;
    // Copied before the run, because RunBlock replaces the history with the new near-end blocks.
    const std::vector<float> pn1(core->prev_near[1], core->prev_near[1] + 128);
    const std::vector<float> pn2(core->prev_near[2], core->prev_near[2] + 128);
    std::vector<float> near[3] = {Noise(kAecBlockLen, 500.0f, 7),
                                  Noise(kAecBlockLen, 500.0f, 8),
                                  Noise(kAecBlockLen, 500.0f, 9)};
    const std::vector<float> far = Noise(kAecFftLen, 500.0f, 10);
    SuppressorOut out;
    RunBlock(core.get(), far, near, near[0], &out);
    EXPECT_FLOAT_EQ(gain, core->nlpG);
    auto sat = [](float v) { return fminf(32767.0f, fmaxf(-32768.0f, v)); };
    double noise_energy = 0;
    for (int i = 0; i < kAecBlockLen; ++i) {
      ASSERT_EQ(sat(pn2[i] * gain), out.b[2][i]) << i;
      // With nlpG known, what remains beyond the scaled previous block is the added noise. Band 2
      // receives none and is compared exactly.
      const float d = out.b[1][i] - sat(pn1[i] * gain);
      noise_energy += double(d) * d;
      if (gain == 1.0f)
        ASSERT_EQ(sat(pn1[i]), out.b[1][i]) << "no noise with gains 1";
    }
    EXPECT_EQ(32767.0f, out.b[1][0]);
    EXPECT_EQ(-32768.0f, out.b[2][1]);
    if (gain < 1.0f)
      EXPECT_GT(noise_energy, 0.0);
  }
}

// Comfort noise fills what the gains remove, shaped by the noise estimate;
// bin 0 gets none.
TEST(AecSuppressorTest, ComfortNoiseFollowsGainsAndEstimate) {
  StageCore core = NewStageCore(16000);
  for (float& v : core->startup_noise_power)
    v = 400.0f;
  float g[kAecBins], s[2][kAecBins] = {}, upper[2][kAecBins];
  // Gain 1 leaves no room for noise and 0.6 leaves sqrt(1 - 0.36) = 0.8 of the noise amplitude.
  for (int k = 0; k < kAecBins; ++k)
    g[k] = k < 64 ? 1.0f : 0.6f;
  AecCore_ComfortNoise(core.get(), g, s, upper);
  EXPECT_EQ(0.0f, s[0][0]);
  EXPECT_EQ(0.0f, s[1][0]);
  EXPECT_EQ(0.0f, s[1][128]);
  for (int k = 1; k < 64; ++k)
    ASSERT_EQ(0.0f, hypotf(s[0][k], s[1][k])) << k;
  // Stops before bin 128, where the imaginary part is forced to 0 and the magnitude therefore
  // depends on the random phase.
  for (int k = 64; k < 128; ++k)
    ASSERT_NEAR(20.0f * 0.8f, hypotf(s[0][k], s[1][k]), 1e-3f) << k;
  for (int k = 0; k < kAecBins; ++k)
    ASSERT_EQ(0.0f, upper[0][k] + upper[1][k]) << "one band: no upper noise";
  // Drawing the phases must advance the seed from its start value, or each block would repeat the
  // same noise.
  EXPECT_NE(777u, core->seed);
}

}  // namespace

}  // namespace webrtc
