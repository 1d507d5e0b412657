// Delay-agnostic cancellation end to end: the spoken echo scene with a
// bulk delay the canceller is not told of (or is told wrongly), through the
// handle with the front end's echo settings.
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <vector>

#include "apm/audio_processing/aec/vantel_aec.h"
#include "apm/audio_processing/testing/echo_fixture.h"
#include "apm/audio_processing/testing/echo_speech.h"
#include "apm/audio_processing/testing/reference_aec.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"

namespace webrtc {

namespace {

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

// The handle with the front end's echo settings and delay agnostic mode 3;
// `reported_ms` is passed on every frame. Notes the first frame after
// which the aligner had moved the far end.
struct E2eRun {
  std::vector<int16_t> out;
  int found_at_ms = -1;
  double delay_ms = 0;
};

E2eRun RunDelayAgnostic(const apm_test::SpeechEchoScene& s,
                        int16_t reported_ms) {
  const int rate = s.rate, n = rate / 100;
  VantelAecHandle* h = Aec_Create();
  EXPECT_EQ(0, Aec_Init(h, rate, 4, 1));
  Aec_set_config(h, 4, 0, 0, 1);
  Aec_SetSpeexEnabled(h, 1);
  Aec_SetExtendedFilter(h, 1);
  Aec_SetDelayAgnostic(h, 3);
  Aec_EnableAudioDump(h, 0);
  Aec_SetRefinedFilter(h, 0);
  IsHardAecUsed(h, 0);
  E2eRun r;
  r.out.assign(s.mic.size(), 0);
  std::vector<float> far(n), near(n), o(n);
  for (size_t f = 0; f + n <= s.mic.size(); f += n) {
    for (int i = 0; i < n; ++i) {
      far[i] = s.far[f + i];
      near[i] = s.mic[f + i];
    }
    EXPECT_EQ(0, Aec_ProcessFarend(h, far.data(), n));
    const float* nb[1] = {near.data()};
    float* ob[1] = {o.data()};
    EXPECT_EQ(0, Aec_Process(h, nb, 1, ob, n, reported_ms, 0));
    for (int i = 0; i < n; ++i)
      r.out[f + i] = apm_test::ToS16(o[i]);
    if (r.found_at_ms < 0 && h->realigned)
      r.found_at_ms = static_cast<int>(f * 1000 / rate);
  }
  r.delay_ms = h->delay_ms;
  Aec_Destory(h);
  return r;
}

TEST(VantelAecEndToEndTest, UnreportedBulkDelayIsFoundAndCancelled) {
  const int rate = 16000;
  const apm_test::SpeechEchoScene s =
      apm_test::MakeSpeechEchoScene(rate, 8.f, 4.f, 2.f, 150.f, 2.f);
  if (s.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  const E2eRun r = RunDelayAgnostic(s, 0);
  const double erle_3_5 =
      apm_test::ErleDb(s.mic, r.out, s.far, 3 * rate, 5 * rate, 160);
  const double erle_5_8 =
      apm_test::ErleDb(s.mic, r.out, s.far, 5 * rate, s.single, 160);
  const size_t dt_end = s.single + s.dbl;
  const double loss =
      E2eNearLossDb(r.out, s.clean, s.single + rate / 2, dt_end, rate);
  const double erle_after_dt = apm_test::ErleDb(
      s.mic, r.out, s.far, dt_end + rate / 2, s.mic.size(), 160);
  printf(
      "[delay agnostic, 150 ms unreported] delay found after %d ms at "
      "%.1f ms; ERLE 3-5 s %.1f dB, 5-8 s %.1f dB; near loss in double "
      "talk %.1f dB; ERLE 0.5-2 s after it %.1f dB\n",
      r.found_at_ms, r.delay_ms, erle_3_5, erle_5_8, loss, erle_after_dt);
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
  ASSERT_GE(r.found_at_ms, 0);
  EXPECT_NEAR(150.0, r.delay_ms, 30.0);
  EXPECT_GE(erle_3_5, 20.0);
  EXPECT_GE(erle_5_8, 25.0);
  EXPECT_LE(loss, 10.0);
  // Above 40 dB the output sits at the near noise's floor.
  EXPECT_GE(std::min(erle_after_dt, 40.0), std::min(erle_5_8, 40.0) - 3.0);
}

// A device delay reported 60 ms longer than the echo's (40 ms bulk, 100 ms
// reported): the aligner finds the true delay from the signals, whatever
// the report says.
TEST(VantelAecEndToEndTest, DelayReportedSixtyMsTooLongIsOvercome) {
  const int rate = 16000;
  const apm_test::SpeechEchoScene s =
      apm_test::MakeSpeechEchoScene(rate, 6.f, 0.f, 0.f, 40.f);
  if (s.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  const E2eRun r = RunDelayAgnostic(s, 100);
  std::vector<double> per_second;
  for (int sec = 0; sec + 1 <= 6; ++sec)
    per_second.push_back(apm_test::ErleDb(s.mic, r.out, s.far, sec * rate,
                                          (sec + 1) * rate, 160));
  printf(
      "[delay agnostic, 100 ms reported for 40 ms] delay found after %d ms "
      "at %.1f ms; ERLE per second:",
      r.found_at_ms, r.delay_ms);
  for (double e : per_second)
    printf(" %.1f", e);
  printf(" dB\n");
  for (int sec = 3; sec < 6; ++sec)
    EXPECT_GE(per_second[sec], 25.0) << "second " << sec;
}

// The spoken fixture is the same audio on every run: the figures the echo
// tests assert on it must not move with a dither seed.
TEST(VantelAecEndToEndTest, SpokenFixtureIsRepeatable) {
  const std::vector<int16_t> a =
      apm_test::SpeakOnceUncached(apm_test::kNearText, "en-gb+f3", 16000);
  if (a.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  const std::vector<int16_t> b =
      apm_test::SpeakOnceUncached(apm_test::kNearText, "en-gb+f3", 16000);
  EXPECT_GT(a.size(), 16000u);
  EXPECT_TRUE(a == b);
}

}  // namespace

}  // namespace webrtc
