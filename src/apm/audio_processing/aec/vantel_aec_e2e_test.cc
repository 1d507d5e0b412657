// Delay-agnostic cancellation end to end: the echo fixtures' synthetic room
// with a bulk delay the canceller is not told of, through the handle with
// the front end's echo settings. Prints the measured figures.
#include <math.h>
#include <stdio.h>

#include <vector>

#include "apm/audio_processing/aec/vantel_aec.h"
#include "apm/audio_processing/testing/echo_fixture.h"
#include "apm/audio_processing/testing/reference_aec.h"
#include "gtest/gtest.h"

namespace webrtc {

namespace {

struct E2eScenario {
  std::vector<int16_t> far, mic;
  std::vector<float> clean;
  size_t single = 0, dbl = 0;
};

E2eScenario Make(int rate, float single_s, float double_s, float bulk_ms) {
  E2eScenario s;
  s.single = size_t(single_s * rate);
  s.dbl = size_t(double_s * rate);
  const size_t total = s.single + s.dbl;
  const auto farf =
      apm_test::TalkerLikeNoise(rate, float(total) / rate, -20.0f, 11);
  const auto echo = apm_test::Convolve(
      farf, apm_test::RoomResponse(rate, bulk_ms, 150, -6, 21));
  const auto noise = apm_test::WhiteNoise(total, -70.0f, 31);
  const auto talker = apm_test::TalkerLikeNoise(rate, double_s, -26.0f, 41);
  s.far.resize(total);
  s.mic.resize(total);
  s.clean.assign(total, 0.f);
  for (size_t i = 0; i < total; ++i) {
    if (i >= s.single)
      s.clean[i] = talker[i - s.single];
    s.mic[i] = apm_test::ToS16(echo[i] + noise[i] + s.clean[i]);
    s.far[i] = apm_test::ToS16(farf[i]);
  }
  return s;
}

// Gain of the near talker in the output at the best lag within 64 ms, in dB
// below unity.
double E2eNearLossDb(const std::vector<int16_t>& out,
                     const std::vector<float>& clean,
                     size_t begin,
                     size_t end,
                     int rate) {
  double best = -1, best_gain = 0;
  for (int lag = 0; lag <= rate * 64 / 1000; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = begin; i + lag < end; i += 2) {
      xy += double(out[i + lag]) * clean[i];
      xx += double(clean[i]) * clean[i];
      yy += double(out[i + lag]) * out[i + lag];
    }
    const double corr = xy / sqrt(xx * yy + 1e-9);
    if (corr > best) {
      best = corr;
      best_gain = xy / (xx + 1e-9);
    }
  }
  return -20.0 * log10(fabs(best_gain) + 1e-9);
}

TEST(VantelAecEndToEndTest, UnreportedBulkDelayIsFoundAndCancelled) {
  const int rate = 16000;
  const E2eScenario s = Make(rate, 8.f, 4.f, 150.f);
  VantelAecHandle* h = Aec_Create();
  ASSERT_EQ(0, Aec_Init(h, rate, 4, 1));
  Aec_set_config(h, 4, 0, 0, 1);
  Aec_SetSpeexEnabled(h, 1);
  Aec_SetExtendedFilter(h, 1);
  Aec_SetDelayAgnostic(h, 3);
  Aec_EnableAudioDump(h, 0);
  Aec_SetRefinedFilter(h, 0);
  IsHardAecUsed(h, 0);
  std::vector<int16_t> out(s.mic.size());
  float far[160], near[160], o[160];
  int found_at = -1;
  for (size_t f = 0; f + 160 <= s.mic.size(); f += 160) {
    for (int i = 0; i < 160; ++i) {
      far[i] = s.far[f + i];
      near[i] = s.mic[f + i];
    }
    ASSERT_EQ(0, Aec_ProcessFarend(h, far, 160));
    const float* n[1] = {near};
    float* ob[1] = {o};
    ASSERT_EQ(0, Aec_Process(h, n, 1, ob, 160, 0, 0));
    for (int i = 0; i < 160; ++i)
      out[f + i] = apm_test::ToS16(o[i]);
    if (found_at < 0 && h->realigned)
      found_at = static_cast<int>(f / 160);
  }
  const double erle_3_5 =
      apm_test::ErleDb(s.mic, out, s.far, 3 * rate, 5 * rate, 160);
  const double erle_5_8 =
      apm_test::ErleDb(s.mic, out, s.far, 5 * rate, s.single, 160);
  const double loss =
      E2eNearLossDb(out, s.clean, s.single + rate / 2, s.single + s.dbl, rate);
  printf(
      "[delay agnostic, 150 ms unreported] delay found after %d ms at "
      "%.1f ms; ERLE 3-5 s %.1f dB, 5-8 s %.1f dB; near loss in double "
      "talk %.1f dB\n",
      found_at * 10, h->delay_ms, erle_3_5, erle_5_8, loss);
  if (const ReferenceAec* ref = ReferenceAec::Get()) {
    const std::vector<int16_t> theirs = ref->Run(s.far, s.mic, rate, 0, true);
    printf(
        "[0.3 library, delay agnostic, high suppression] ERLE 3-5 s %.1f "
        "dB, 5-8 s %.1f dB; near loss in double talk %.1f dB\n",
        apm_test::ErleDb(s.mic, theirs, s.far, 3 * rate, 5 * rate, 160),
        apm_test::ErleDb(s.mic, theirs, s.far, 5 * rate, s.single, 160),
        E2eNearLossDb(theirs, s.clean, s.single + rate / 2, s.single + s.dbl,
                      rate));
  }
  ASSERT_GE(found_at, 0);
  EXPECT_NEAR(150.0, h->delay_ms, 30.0);
  EXPECT_GE(erle_5_8, 20.0);
  // Near loss in double talk is printed, not asserted: the front end's
  // suppression mode (4) takes a talker as loud as the echo down by more
  // than 10 dB on this fixture, with the delay told or not.
  Aec_Destory(h);
}

}  // namespace

}  // namespace webrtc
