/*
 * Checks the linear stage against core state that the tests read and set directly: step table,
 * write position, weights, far-end power, delay index and start-up budget. Most cases push blocks
 * through one helper that keeps the order of FFT, power update and stage, then compare the state
 * left behind. Where a rule says that something stays untouched, the weights are preloaded with
 * noise and compared byte for byte. One longer run measures how much echo is removed, and the last
 * test covers the MDF path.
 */
#include "apm/audio_processing/aec/aec_linear.h"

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

// Runs one block of the linear stage the way the core does: far-end FFT,
// far-end power, then the stage.
void RunBlock(AecCore* c,
              const float* far256,
              const float* near,
              float* e,
              float (*spec_out)[kAecBins] = nullptr) {
  // `spec_out` hands back this block's far-end spectrum, so a test can compare it with what the
  // stage stored or summed.
  float x[2][kAecBins];
  AecCore_TimeToFreq(c, far256, x, nullptr);
  AecLinear_UpdateFarPower(c, x);
  AecLinear_Run(c, x, far256, near, e);
  if (spec_out)
    memcpy(spec_out, x, sizeof(x));
}

// Each row gives the flags and rate with the step and threshold they must yield; the rows include
// refined at several rates, where the step stays 0.05.
TEST(AecLinearTest, StepSizeTableAlsoAfterToggles) {
  struct Case {
    int refined, extended, rate;
    float mu, threshold;
  } const kCases[] = {
      {1, 1, 16000, 0.05f, 1e-6f},  {1, 1, 8000, 0.05f, 1e-6f},
      {1, 0, 8000, 0.05f, 2e-6f},   {1, 0, 32000, 0.05f, 1.5e-6f},
      {0, 1, 48000, 0.4f, 1e-6f},   {0, 0, 8000, 0.6f, 2e-6f},
      {0, 0, 16000, 0.5f, 1.5e-6f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.refined << c.extended << c.rate);
    StageCore core = NewStageCore(c.rate);
    // Toggle both flags away and back with blocks in between: only the
    // final flags count.
    std::vector<float> far(kAecFftLen, 100.0f), near(kAecBlockLen, 50.0f),
        e(kAecBlockLen);
    // Starting from the opposite flags also changes the partition count between the two blocks.
    // For a row with extended off, the first block runs with 42 partitions and leaves position 41;
    // the second wraps 41 to 5 and writes slot 4.
    AecLinear_SetRefinedFilter(core.get(), !c.refined);
    AecLinear_SetExtendedFilter(core.get(), !c.extended);
    RunBlock(core.get(), far.data(), near.data(), e.data());
    AecLinear_SetRefinedFilter(core.get(), c.refined);
    AecLinear_SetExtendedFilter(core.get(), c.extended);
    RunBlock(core.get(), far.data(), near.data(), e.data());
    EXPECT_FLOAT_EQ(c.mu, core->mu);
    EXPECT_FLOAT_EQ(c.threshold, core->err_threshold);
    EXPECT_EQ(c.extended ? 42 : 12, core->partitions);
  }
  // Init keeps 12 partitions whatever the flag, with the flag's step.
  StageCore core = NewStageCore(16000);
  // Setting the field directly bypasses the setter, so the 0.4 below can only come from the reset
  // reading the flag.
  core->extended_filter = 1;
  AecLinear_Reset(core.get());
  EXPECT_EQ(12, core->partitions);
  EXPECT_FLOAT_EQ(0.4f, core->mu);
}

TEST(AecLinearTest, WritePositionMovesBackAndWraps) {
  StageCore core = NewStageCore(16000);
  std::vector<float> far = Noise(kAecFftLen, 1000.0f, 1);
  std::vector<float> near(kAecBlockLen, 0.0f), e(kAecBlockLen);
  float x[2][kAecBins];
  RunBlock(core.get(), far.data(), near.data(), e.data(), x);
  // The position starts at 0 and steps back before storing, so the first block lands in the last
  // of the 12 slots.
  EXPECT_EQ(11, core->write_pos);
  EXPECT_EQ(0, memcmp(&core->far_store[0][11 * kAecBins], x[0],
                      sizeof(float) * kAecBins));
  EXPECT_EQ(0, memcmp(&core->far_store[1][11 * kAecBins], x[1],
                      sizeof(float) * kAecBins));
  RunBlock(core.get(), far.data(), near.data(), e.data());
  EXPECT_EQ(10, core->write_pos);

  // From extended mode deep in the store back to 12 partitions: the
  // position is brought inside the active slots.
  AecLinear_SetExtendedFilter(core.get(), 1);
  // 30 modulo 12 is 6, so the next block writes slot 5; a plain step back would give 29, outside
  // the active slots.
  core->write_pos = 30;
  AecLinear_SetExtendedFilter(core.get(), 0);
  RunBlock(core.get(), far.data(), near.data(), e.data());
  EXPECT_GE(core->write_pos, 0);
  EXPECT_LT(core->write_pos, 12);
}

TEST(AecLinearTest, TogglingExtendedKeepsWeights) {
  StageCore core = NewStageCore(16000);
  // One flat vector holds both rows, real parts first, so the second row starts at kAecStoreLen.
  std::vector<float> w = Noise(2 * kAecStoreLen, 0.01f, 2);
  memcpy(core->weights, w.data(), sizeof(core->weights));
  AecLinear_SetExtendedFilter(core.get(), 1);
  EXPECT_EQ(42, core->partitions);
  EXPECT_EQ(0, memcmp(core->weights, w.data(), sizeof(core->weights)));
  AecLinear_SetExtendedFilter(core.get(), 0);
  EXPECT_EQ(12, core->partitions);
  // A block in normal mode adapts only the first 12 partitions.
  std::vector<float> far = Noise(kAecFftLen, 1000.0f, 3);
  std::vector<float> near = Noise(kAecBlockLen, 1000.0f, 4), e(kAecBlockLen);
  RunBlock(core.get(), far.data(), near.data(), e.data());
  // The tail is everything past partition 12 in a row; it has to survive the block even though the
  // far end and error are both non-zero.
  const size_t tail = (kAecMaxPartitions - 12) * kAecBins;
  for (int row = 0; row < 2; ++row) {
    EXPECT_EQ(0, memcmp(&core->weights[row][12 * kAecBins],
                        &w[row * kAecStoreLen + 12 * kAecBins],
                        sizeof(float) * tail));
  }
}

TEST(AecLinearTest, ZeroFarEndLeavesWeightsAlone) {
  // The error is not zero here, but the weight update multiplies it by the stored far-end spectra,
  // which are. Both kernel tables must therefore leave the weights exactly as they were.
  for (const AecKernels* k : {&AecPlainKernels(), &AecSse2Kernels()}) {
    StageCore core = NewStageCore(16000, k);
    std::vector<float> w = Noise(2 * kAecStoreLen, 0.01f, 5);
    memcpy(core->weights, w.data(), sizeof(core->weights));
    std::vector<float> far(kAecFftLen, 0.0f);
    std::vector<float> near = Noise(kAecBlockLen, 3000.0f, 6), e(kAecBlockLen);
    for (int b = 0; b < 3; ++b)
      RunBlock(core.get(), far.data(), near.data(), e.data());
    EXPECT_EQ(0, memcmp(core->weights, w.data(), sizeof(core->weights)));
    // Nothing to subtract: the error is the near end.
    for (int i = 0; i < kAecBlockLen; ++i)
      EXPECT_EQ(near[i], e[i]);
  }
}

TEST(AecLinearTest, DelayIndexEveryTenRateFactorBlocksLowestOnTies) {
  for (int rate : {8000, 16000}) {
    SCOPED_TRACE(rate);
    StageCore core = NewStageCore(rate);
    const int period = 10 * core->rate_factor;
    // A real 1 in partition 3 and an imaginary -1 in partition 7 carry equal energy, so the tie
    // must go to the lower index.
    core->weights[0][3 * kAecBins + 4] = 1.0f;
    core->weights[1][7 * kAecBins + 9] = -1.0f;
    // The first period - 1 calls may only count; at 16 kHz that is 19 calls with the index still
    // -1, and the 20th sets it.
    for (int b = 1; b < period; ++b) {
      AecLinear_UpdateDelayIndex(core.get());
      EXPECT_EQ(-1, core->delay_idx) << b;
    }
    AecLinear_UpdateDelayIndex(core.get());
    EXPECT_EQ(3, core->delay_idx);
    EXPECT_EQ(0, core->delay_counter);
  }
}

TEST(AecLinearTest, FarPowerRules) {
  std::vector<float> far = Noise(kAecFftLen, 1000.0f, 7);
  std::vector<float> near(kAecBlockLen, 0.0f), e(kAecBlockLen);
  // Plain rule: 0.9 old + 0.1 P |X|^2.
  {
    StageCore core = NewStageCore(16000);
    float x[2][kAecBins];
    AecCore_TimeToFreq(core.get(), far.data(), x, nullptr);
    // A known old value of 5 makes both terms visible: the result must be 4.5 + 1.2 times the
    // bin's power.
    for (int k = 0; k < kAecBins; ++k)
      core->far_power[k] = 5.0f;
    AecLinear_UpdateFarPower(core.get(), x);
    for (int k = 0; k < kAecBins; ++k) {
      const float p = x[0][k] * x[0][k] + x[1][k] * x[1][k];
      EXPECT_FLOAT_EQ(0.9f * 5.0f + 0.1f * 12 * p, core->far_power[k]) << k;
    }
  }
  // Refined rule: the stored slots' powers, without the current block.
  {
    StageCore core = NewStageCore(16000);
    AecLinear_SetRefinedFilter(core.get(), 1);
    float x1[2][kAecBins], x2[2][kAecBins];
    // After one block a single slot is filled and the rest are zero, so the sum must equal that
    // block's power. The second spectrum is passed in but not yet stored, so it must not count.
    RunBlock(core.get(), far.data(), near.data(), e.data(), x1);
    std::vector<float> far2 = Noise(kAecFftLen, 500.0f, 8);
    AecCore_TimeToFreq(core.get(), far2.data(), x2, nullptr);
    AecLinear_UpdateFarPower(core.get(), x2);
    for (int k = 0; k < kAecBins; ++k) {
      const float p = x1[0][k] * x1[0][k] + x1[1][k] * x1[1][k];
      EXPECT_FLOAT_EQ(p, core->far_power[k]) << k;
    }
  }
}

TEST(AecLinearTest, ExtremeDivergenceClearsWeightsInNormalModeOnly) {
  for (int extended : {0, 1}) {
    SCOPED_TRACE(extended);
    StageCore core = NewStageCore(16000);
    AecLinear_SetExtendedFilter(core.get(), extended);
    std::vector<float> w = Noise(2 * kAecStoreLen, 0.01f, 9);
    memcpy(core->weights, w.data(), sizeof(core->weights));
    core->extreme_divergence = 1;
    // A silent far end rules out adaptation, so any change in the weights comes from the
    // divergence handling alone.
    std::vector<float> far(kAecFftLen, 0.0f), near(kAecBlockLen, 7.0f),
        e(kAecBlockLen);
    RunBlock(core.get(), far.data(), near.data(), e.data());
    if (extended) {
      EXPECT_EQ(0, memcmp(core->weights, w.data(), sizeof(core->weights)));
      EXPECT_EQ(1, core->extreme_divergence);
    } else {
      for (int i = 0; i < kAecStoreLen; ++i)
        ASSERT_EQ(0.0f, core->weights[0][i]) << i;
      EXPECT_EQ(0, core->extreme_divergence);
    }
  }
}

// The partitioned filter cancels a linear echo path (bulk delay plus a
// decaying tail inside 12 partitions), with either kernel table.
TEST(AecLinearTest, ConvergesOnLinearEchoPath) {
  const std::vector<float> h =
      apm_test::RoomResponse(16000, 20.0f, 40.0f, -6.0f, 11);
  const int blocks = 400;
  // One block more than the loop length, as each step reads two far-end blocks.
  const std::vector<float> far =
      Noise(static_cast<size_t>(blocks + 1) * kAecBlockLen, 3000.0f, 12);
  const std::vector<float> echo = apm_test::Convolve(far, h);
  for (const AecKernels* k : {&AecPlainKernels(), &AecSse2Kernels()}) {
    StageCore core = NewStageCore(16000, k);
    std::vector<float> e(kAecBlockLen);
    double en = 0, ee = 0;
    for (int b = 1; b < blocks; ++b) {
      // The far end starts one block before the near end, giving the previous and current block;
      // this is why b starts at 1.
      const float* f = &far[(b - 1) * kAecBlockLen];
      const float* n = &echo[b * kAecBlockLen];
      RunBlock(core.get(), f, n, e.data());
      // Only the last 50 blocks count, after the filter has had 349 blocks to adapt. Above 25 dB
      // means the near-end energy is more than about 316 times the error energy.
      if (b >= blocks - 50) {
        for (int i = 0; i < kAecBlockLen; ++i) {
          en += double(n[i]) * n[i];
          ee += double(e[i]) * e[i];
        }
      }
    }
    EXPECT_GT(10 * log10(en / ee), 25.0)
        << (k == &AecPlainKernels() ? "plain" : "sse2");
  }
}

TEST(AecLinearTest, MdfStageSetsDelayAndRestartsBudgetOnReset) {
  StageCore core = NewStageCore(16000, nullptr, /*with_mdf=*/true);
  ASSERT_NE(nullptr, core->mdf);
  core->enable_speex = 1;
  // A value other than 150 makes a restart visible: 3 after an ordinary block shows that no reset
  // was reported.
  core->startup_budget = 3;
  std::vector<float> far = Noise(kAecFftLen, 3000.0f, 13);
  std::vector<float> near = Noise(kAecBlockLen, 3000.0f, 14), e(kAecBlockLen);
  RunBlock(core.get(), far.data(), near.data(), e.data());
  EXPECT_GE(core->delay_idx, 0);
  EXPECT_EQ(3, core->startup_budget);
  // A filter blown up past any sane output makes the MDF reset itself.
  bool reset_seen = false;
  // The weight is blown up again before each block, and the loop stops once the budget returns to
  // 150, with 60 blocks as the limit.
  for (int b = 0; b < 60 && !reset_seen; ++b) {
    mdf_poke_weight_for_testing(core->mdf, 0, 2, 1e30f);
    RunBlock(core.get(), far.data(), near.data(), e.data());
    reset_seen = core->startup_budget == 150;
  }
  EXPECT_TRUE(reset_seen);
}

}  // namespace

}  // namespace webrtc
