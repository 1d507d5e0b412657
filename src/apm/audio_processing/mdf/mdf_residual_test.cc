#include "apm/audio_processing/mdf/mdf_residual.h"

#include <cmath>
#include <memory>
#include <vector>

#include "apm/audio_processing/mdf/mdf.h"
#include "apm/audio_processing/mdf/spx_preprocess.h"
#include "apm/audio_processing/testing/echo_fixture.h"
#include "gtest/gtest.h"

namespace webrtc {

namespace {

constexpr int kN = 128;
constexpr int kRate = 16000;

struct MdfDeleter {
  void operator()(MdfState* s) const { mdf_free(s); }
};
using MdfPtr = std::unique_ptr<MdfState, MdfDeleter>;

struct Rig {
  MdfPtr mdf;
  std::vector<int16_t> out = std::vector<int16_t>(kN);
  std::vector<float> residual = std::vector<float>(kN + 1);
  std::vector<float> noise = std::vector<float>(kN + 1, 1.0f);
  MdfResidualProbe probe{};

  explicit Rig(int mode, int taps = 5376) : mdf(mdf_create(kN, taps, 1, 1)) {
    mdf_ctl(mdf.get(), kMdfSetResidualMode, &mode);
  }
  void Frame(const int16_t* near, const int16_t* far) {
    mdf_process(mdf.get(), near, far, out.data(), nullptr);
    mdf_estimate_residual(mdf.get(), residual.data(), nullptr, noise.data());
    mdf_residual_probe_for_testing(mdf.get(), &probe);
  }
};

std::vector<int16_t> ToS16(const std::vector<float>& v) {
  std::vector<int16_t> s(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    s[i] = apm_test::ToS16(v[i]);
  return s;
}

// Band edges in bins from the rate; a nonsensical rate keeps them in range.
TEST(MdfResidualTest, BandEdges) {
  const struct {
    int rate, lo, hi, kk;
  } cases[] = {{16000, 2, 8, 16},
               {48000, 1, 3, 5},
               {8000, 3, 16, 32},
               {1, kN, kN, kN},
               {0, 2, 8, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    Rig rig(5);
    int rate = c.rate;
    mdf_ctl(rig.mdf.get(), kMdfSetSamplingRate, &rate);
    std::vector<int16_t> zero(kN, 0);
    rig.Frame(zero.data(), zero.data());
    EXPECT_EQ(rig.probe.lo, c.lo);
    EXPECT_EQ(rig.probe.hi, c.hi);
    EXPECT_EQ(rig.probe.kk, c.kk);
  }
}

// Silence gives zero correlations, keeps the first-pass residual and never
// updates the noise floor.
TEST(MdfResidualTest, SilenceKeepsFirstPassAndFloor) {
  Rig rig(5);
  std::vector<int16_t> zero(kN, 0);
  for (int f = 0; f < 300; ++f) {
    rig.Frame(zero.data(), zero.data());
    ASSERT_EQ(rig.probe.c1, 0.0f);
    ASSERT_EQ(rig.probe.c2, 0.0f);
    ASSERT_EQ(rig.probe.floor_updated, 0);
    for (int k = 0; k <= kN; ++k)
      ASSERT_EQ(rig.residual[k], rig.probe.first_pass[k]) << f << " " << k;
  }
  EXPECT_EQ(rig.probe.floor_db, 0.0f);
}

// Divisions are guarded: digital silence and full-scale square waves (on
// either side or both) give finite residuals and preprocessor gains in
// [0, 1] for 1000 frames. Mode 0 scales the reference; mode 3 adds the
// double-talk stop; the others run as mode 3 without it.
TEST(MdfResidualTest, ExtremeInputsStayFinite) {
  struct Case {
    const char* name;
    bool near_square, far_square;
  } cases[] = {{"silence", false, false},
               {"square near and far", true, true},
               {"square far only", false, true},
               {"square near only", true, false}};
  for (const Case& c : cases) {
    for (int mode : {0, 3}) {
      SCOPED_TRACE(testing::Message() << c.name << " mode " << mode);
      Rig rig(mode, 1280);  // a short filter keeps the test quick
      SpxPreprocessState* pre = spx_preprocess_create(kN, kRate);
      ASSERT_EQ(
          spx_preprocess_ctl(pre, kSpxPreprocessSetEchoState, rig.mdf.get()),
          0);
      ASSERT_EQ(spx_preprocess_ctl(pre, kSpxPreprocessSetNlpMode, &mode), 0);
      float* gains = nullptr;
      ASSERT_EQ(spx_preprocess_ctl(pre, kSpxPreprocessGetGains, &gains), 0);
      std::vector<int16_t> near(kN), far(kN), out(kN);
      bool ok = true;
      for (int f = 0; f < 1000 && ok; ++f) {
        for (int i = 0; i < kN; ++i) {
          const int16_t sq = ((f * kN + i) / 40) % 2 ? 32767 : -32768;
          // The near square runs at another period so it is not all echo.
          const int16_t sq2 = ((f * kN + i) / 23) % 2 ? 32767 : -32768;
          far[i] = c.far_square ? sq : 0;
          near[i] = c.near_square ? sq2 : 0;
        }
        mdf_process(rig.mdf.get(), near.data(), far.data(), out.data(),
                    nullptr);
        spx_preprocess_run(pre, out.data());
        mdf_residual_probe_for_testing(rig.mdf.get(), &rig.probe);
        ok = rig.probe.finite;
        for (int k = 0; k < kN; ++k)
          ok = ok && gains[k] >= 0.0f && gains[k] <= 1.0f;
        if (!ok)
          ADD_FAILURE() << "frame " << f;
      }
      // Every estimate reached the preprocessor unaltered.
      EXPECT_EQ(spx_preprocess_dropped_residuals_for_testing(pre), 0);
      spx_preprocess_free(pre);
    }
  }
}

// An echo path the canceller can model exactly drives c1 to 0.98 and
// above; then the residual is the whole output spectrum (unless the
// strong-residual state falls back to the first pass).
TEST(MdfResidualTest, HighCorrelationSuppressesEverything) {
  Rig rig(5);
  const auto far = ToS16(apm_test::WhiteNoise(600 * kN, -20.0f, 5));
  int checked = 0;
  for (int f = 0; f < 600; ++f) {
    const int16_t* x = &far[f * kN];
    rig.Frame(x, x);
    if (rig.probe.c1 >= 0.98f && !rig.probe.strong) {
      ++checked;
      for (int k = 0; k <= kN; ++k)
        ASSERT_EQ(rig.residual[k], rig.probe.bpow[k]);
    }
  }
  EXPECT_GT(checked, 100);
}

// Mode 0 takes one hundredth of the echo estimate as its reference: its
// smoothed reference power is 1e-4 of another mode's on the same frames
// (countdown off, so both use the plain estimate otherwise).
TEST(MdfResidualTest, ModeZeroScalesTheReference) {
  Rig r0(0), r5(5);
  int zero = 0;
  mdf_ctl(r0.mdf.get(), kMdfSetResidualCountdown, &zero);
  mdf_ctl(r5.mdf.get(), kMdfSetResidualCountdown, &zero);
  const auto far = ToS16(apm_test::WhiteNoise(200 * kN, -20.0f, 6));
  const auto h = apm_test::RoomResponse(kRate, 5, 20, -6, 7);
  std::vector<float> farf(far.begin(), far.end());
  const auto near = ToS16(apm_test::Convolve(farf, h));
  for (int f = 0; f < 200; ++f) {
    r0.Frame(&near[f * kN], &far[f * kN]);
    r5.Frame(&near[f * kN], &far[f * kN]);
  }
  int compared = 0;
  for (int k = 0; k <= kN; ++k) {
    if (r5.probe.srr[k] < 1.0f)
      continue;
    ++compared;
    EXPECT_NEAR(r0.probe.srr[k] / r5.probe.srr[k], 1e-4, 1e-6) << k;
  }
  EXPECT_GT(compared, 100);
  EXPECT_FLOAT_EQ(r0.probe.c1, r5.probe.c1);
}

// Before adaptation, far-end speech lifts the first-pass gain to at least
// 150, for 250 frames at most.
TEST(MdfResidualTest, BoostStopsAfter250Frames) {
  Rig rig(5);
  const auto far = ToS16(apm_test::TalkerLikeNoise(kRate, 12.0f, -20.0f, 8));
  std::vector<int16_t> zero(kN, 0);
  int boosted = 0;
  for (size_t f = 0; (f + 1) * kN <= far.size(); ++f) {
    rig.Frame(zero.data(), &far[f * kN]);
    if (rig.probe.sel >= 150.0f)
      ++boosted;
  }
  int16_t adapted = 1;
  mdf_ctl(rig.mdf.get(), kMdfGetAdapted, &adapted);
  EXPECT_EQ(adapted, 0);
  EXPECT_EQ(rig.probe.boost_count, 250);
  EXPECT_EQ(boosted, 250);
}

// 150 loud frames finish the countdown (request 38); request 37 restarts
// it.
TEST(MdfResidualTest, CountdownFinishesAndRestarts) {
  Rig rig(5);
  const auto far = ToS16(apm_test::WhiteNoise(400 * kN, -10.0f, 9));
  auto finished = [&] {
    int v = -1;
    mdf_ctl(rig.mdf.get(), kMdfGetCountdownFinished, &v);
    return v;
  };
  int frames = 0;
  while (!finished() && frames < 400) {
    rig.Frame(&far[frames * kN], &far[frames * kN]);
    ++frames;
  }
  // The level average needs a frame to rise above its threshold.
  EXPECT_EQ(frames, 151);
  EXPECT_EQ(rig.probe.countdown, 0);
  int again = 20;
  ASSERT_EQ(mdf_ctl(rig.mdf.get(), kMdfSetResidualCountdown, &again), 0);
  EXPECT_EQ(finished(), 0);
  for (int f = 0; f < 20; ++f)
    rig.Frame(&far[(frames + f) * kN], &far[(frames + f) * kN]);
  EXPECT_EQ(finished(), 1);
}

// A canceller reset zeroes the smoothed spectra and c1 and keeps the
// estimator's other fields.
TEST(MdfResidualTest, CancellerResetKeepsCounters) {
  Rig rig(5);
  const auto far = ToS16(apm_test::TalkerLikeNoise(kRate, 3.0f, -20.0f, 10));
  for (size_t f = 0; (f + 1) * kN <= far.size(); ++f)
    rig.Frame(&far[f * kN], &far[f * kN]);
  MdfResidualProbe before = rig.probe;
  ASSERT_GT(before.boost_count, 0);
  ASSERT_GT(before.c1, 0.0f);
  mdf_reset(rig.mdf.get());
  MdfResidualProbe after{};
  mdf_residual_probe_for_testing(rig.mdf.get(), &after);
  EXPECT_EQ(after.c1, 0.0f);
  for (int k = 0; k <= kN; ++k) {
    ASSERT_EQ(after.snn[k], 0.0f);
    ASSERT_EQ(after.srr[k], 0.0f);
  }
  EXPECT_EQ(after.boost_count, before.boost_count);
  EXPECT_EQ(after.countdown, before.countdown);
  EXPECT_EQ(after.supp_count, before.supp_count);
  EXPECT_EQ(after.dt_count, before.dt_count);
  EXPECT_EQ(after.floor_db, before.floor_db);
  EXPECT_EQ(after.c2, before.c2);
}

}  // namespace

}  // namespace webrtc
