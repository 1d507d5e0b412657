// End to end through the delay-handling front end: 10 ms far and near
// frames of the split bands, the true device delay reported, on the
// synthetic room of the echo fixtures. Prints the measured figures of
// every configuration.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "apm/audio_processing/aec/aec_core.h"
#include "apm/audio_processing/aec/aec_core_state.h"
#include "apm/audio_processing/aec/echo_cancellation.h"
#include "apm/audio_processing/common/qmf.h"
#include "apm/audio_processing/common/three_band_filter_bank.h"
#include "apm/audio_processing/testing/echo_fixture.h"
#include "apm/audio_processing/testing/echo_speech.h"
#include "apm/audio_processing/testing/reference_aec.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"

namespace webrtc {

namespace {

struct Config {
  const char* name;
  int rate;
  int speex;  // MDF in place of the partitioned filter
  int nlpmode;
  int extended;  // extended filter and delay handling
};

// Splits full-band 10 ms frames into the bands the front end takes and
// joins its output bands back.
class BandSplitter {
 public:
  explicit BandSplitter(int rate) : rate_(rate), three_(480), join_(480) {}

  int bands() const { return rate_ == 48000 ? 3 : rate_ == 32000 ? 2 : 1; }
  int band_len() const { return rate_ == 8000 ? 80 : 160; }

  void Split(const int16_t* in, float out[3][160], bool far_end) {
    const int n = rate_ / 100;
    if (bands() == 1) {
      for (int i = 0; i < n; ++i)
        out[0][i] = in[i];
    } else if (bands() == 2) {
      int16_t lo[160], hi[160];
      int32_t* s = far_end ? far_state_ : near_state_;
      qmf_split_bands(in, n, lo, hi, s, s + 6);
      for (int i = 0; i < 160; ++i) {
        out[0][i] = lo[i];
        out[1][i] = hi[i];
      }
    } else {
      float f[480];
      for (int i = 0; i < 480; ++i)
        f[i] = in[i];
      float* o[3] = {out[0], out[1], out[2]};
      (far_end ? three_far_ : three_).Analysis(f, 480, o);
    }
  }

  void Join(float in[3][160], int16_t* out) {
    const int n = rate_ / 100;
    if (bands() == 1) {
      for (int i = 0; i < n; ++i)
        out[i] = apm_test::ToS16(in[0][i]);
    } else if (bands() == 2) {
      int16_t lo[160], hi[160];
      for (int i = 0; i < 160; ++i) {
        lo[i] = apm_test::ToS16(in[0][i]);
        hi[i] = apm_test::ToS16(in[1][i]);
      }
      qmf_merge_bands(lo, hi, 160, out, join_state_, join_state_ + 6);
    } else {
      float f[480];
      const float* b[3] = {in[0], in[1], in[2]};
      join_.Synthesis(b, 160, f);
      for (int i = 0; i < 480; ++i)
        out[i] = apm_test::ToS16(f[i]);
    }
  }

 private:
  int rate_;
  int32_t near_state_[12] = {};
  int32_t far_state_[12] = {};
  int32_t join_state_[12] = {};
  vantel_apm::ThreeBandFilterBank three_;
  vantel_apm::ThreeBandFilterBank three_far_{480};
  vantel_apm::ThreeBandFilterBank join_;
};

using Scenario = apm_test::SpeechEchoScene;

// Single talk, double talk, then single talk; the room changes `hold_s`
// after the double talk. On the spoken scene.
Scenario MakeScenario(int rate,
                      float single_s,
                      float double_s,
                      float after_s,
                      float bulk_ms = 40,
                      float hold_s = 0) {
  return apm_test::MakeSpeechEchoScene(rate, single_s, double_s, after_s,
                                       bulk_ms, hold_s);
}

struct EchoRun {
  std::vector<int16_t> out;
  EchoCancelMetrics metrics;
};

EchoRun RunFrontEnd(const Config& c,
                    const Scenario& s,
                    int16_t reported_ms,
                    bool metrics) {
  EchoCancelInstance* ec = EchoCancel_Create();
  EXPECT_EQ(EchoCancel_Init(ec, c.rate, c.rate), 0);
  EchoCancel_SetSpeexEnabled(ec, c.speex);
  EchoCancel_SetExtendedFilter(ec, c.extended);
  EchoCancelConfig config = {int16_t(c.nlpmode), 0, int16_t(metrics ? 1 : 0),
                             0};
  EXPECT_EQ(EchoCancel_SetConfig(ec, config), 0);

  BandSplitter near_split(c.rate), far_split(c.rate);
  const int n = c.rate / 100;
  EchoRun r;
  r.out.assign(s.mic.size(), 0);
  float far_b[3][160], near_b[3][160], out_b[3][160];
  for (size_t f = 0; f + n <= s.mic.size(); f += n) {
    far_split.Split(&s.far[f], far_b, true);
    near_split.Split(&s.mic[f], near_b, false);
    EchoCancel_BufferFarend(ec, far_b[0], near_split.band_len());
    const float* in[3] = {near_b[0], near_b[1], near_b[2]};
    float* out[3] = {out_b[0], out_b[1], out_b[2]};
    const int rc = EchoCancel_Process(ec, in, near_split.bands(), out,
                                      near_split.band_len(), reported_ms, 0);
    EXPECT_TRUE(rc == 0) << rc;
    near_split.Join(out_b, &r.out[f]);
  }
  EchoCancel_GetMetrics(ec, &r.metrics);
  EchoCancel_Free(ec);
  return r;
}

// Gain of the near-end talker in the output (least squares at the best lag
// within 64 ms), in dB below unity.
double NearLossDb(const std::vector<int16_t>& out,
                  const std::vector<float>& clean,
                  size_t begin,
                  size_t end,
                  int rate) {
  double best = -1, best_gain = 0;
  const int max_lag = rate * 64 / 1000;
  for (int lag = 0; lag <= max_lag; ++lag) {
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

struct Figures {
  double single;    // ERLE over the last 3 s of the first single talk
  double loss;      // near talker's loss in double talk
  double after_dt;  // ERLE 0.5-2 s after the double talk, same room
  double after3;    // ERLE 2-3 s after the room change
  double after4;    // 3-4 s after it
};

Figures Measure(const Config& c, const Scenario& s, const EchoRun& r) {
  const int frame = s.rate / 100;
  const size_t end = s.mic.size(), dt_end = s.single + s.dbl;
  auto erle = [&](size_t from, size_t to) {
    return apm_test::ErleDb(s.mic, r.out, s.far, std::min(from, end),
                            std::min(to, end), frame);
  };
  Figures f;
  f.single = erle(s.single - 3 * s.rate, s.single);
  f.loss = NearLossDb(r.out, s.clean, s.single + s.rate / 2, dt_end, s.rate);
  f.after_dt =
      erle(dt_end + s.rate / 2, std::min(dt_end + 2 * s.rate, s.change));
  f.after3 = erle(s.change + 2 * s.rate, s.change + 3 * s.rate);
  f.after4 = erle(s.change + 3 * s.rate, s.change + 4 * s.rate);
  printf(
      "[%s @ %d Hz] ERLE single talk (4-7 s) %.1f dB, near loss in double "
      "talk %.1f dB, ERLE after the double talk %.1f dB, 2-3 s after the "
      "room change %.1f dB, 3-4 s %.1f dB\n",
      c.name, c.rate, f.single, f.loss, f.after_dt, f.after3, f.after4);
  return f;
}

// 7 s single talk, 2 s double talk, 2 s single talk in the same room, then
// 4 s after the room changed.
Scenario EchoErleScene(int rate) {
  return MakeScenario(rate, 7, 2, 6, 40, 2);
}

// The reference library's figures on the 16 kHz scene (extended filter,
// high suppression, true delay reported); computed once.
const Figures* ReferenceFigures() {
  static const Figures* figures = []() -> const Figures* {
    const ReferenceAec* ref = ReferenceAec::Get();
    const Scenario s = EchoErleScene(16000);
    if (ref == nullptr || s.empty())
      return nullptr;
    EchoRun theirs;
    theirs.out = ref->Run(s.far, s.mic, s.rate, 40, false);
    static const Figures f = Measure(
        {"reference, extended, high suppression", 16000, 0, 2, 1}, s, theirs);
    return &f;
  }();
  return figures;
}

struct Case {
  Config config;
  // Figures asserted for the configuration; those it does not reach on
  // the spoken scene are printed (see the notes below).
  bool double_talk_bound;
  bool reconverges_in_3s;
};

// Above about 40 dB the output is at the floor that the near noise
// (-70 dBFS) and the comfort noise set, and the ERLE no longer measures
// the echo.
double EchoErleAtFloor(double erle) {
  return std::min(erle, 40.0);
}

// Printed as its name: gtest would otherwise print the bytes of the case,
// pointer and padding included, and the test's name in the test list would
// change from run to run.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.config.name << " @ " << c.config.rate;
}

class EchoCancelErleTest : public ::testing::TestWithParam<Case> {};

TEST_P(EchoCancelErleTest, CancelsSpokenEcho) {
  const Config c = GetParam().config;
  const Scenario s = EchoErleScene(c.rate);
  if (s.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  const EchoRun r = RunFrontEnd(c, s, 40, false);
  const Figures f = Measure(c, s, r);
  EXPECT_GE(f.single, 25.0);
  if (c.nlpmode <= 2) {
    // The suppressors of modes 1 and 2 take a talker as loud as the echo
    // down by 13 to 23 dB; the reference library's high suppression does
    // the same to it.
    const Figures* ref = ReferenceFigures();
    if (ref == nullptr)
      TAVO_REQUIRE_PEERS("libwebrtc-audio-processing 0.3 not loadable");
    EXPECT_LE(f.loss, ref->loss + 1.0);
  }
  if (GetParam().double_talk_bound) {
    EXPECT_LE(f.loss, 10.0);
  }
  if (c.nlpmode == 4) {
    EXPECT_GE(EchoErleAtFloor(f.after_dt), EchoErleAtFloor(f.single) - 3.0);
  }
  if (GetParam().reconverges_in_3s) {
    EXPECT_GE(f.after3, 20.0);
  }
}

// Notes on the figures not asserted:
// - Double talk at 8 kHz, front-end default: the near talker loses about
//   11 dB.
// - Room change in mode 6: the output is the MDF's error with its own
//   residual estimate, and the MDF re-converges in about 5 s.
INSTANTIATE_TEST_SUITE_P(
    Configs,
    EchoCancelErleTest,
    ::testing::Values(
        Case{{"filter nlp1 normal", 16000, 0, 1, 0}, false, true},
        Case{{"filter nlp1 extended", 16000, 0, 1, 1}, false, true},
        Case{{"filter nlp2 normal", 16000, 0, 2, 0}, false, true},
        Case{{"filter nlp2 extended", 16000, 0, 2, 1}, false, true},
        Case{{"mdf nlp4", 16000, 1, 4, 1}, true, true},
        Case{{"mdf nlp5", 16000, 1, 5, 1}, true, true},
        Case{{"mdf nlp6", 16000, 1, 6, 1}, true, false},
        Case{{"mdf nlp4", 8000, 1, 4, 1}, false, true},
        Case{{"mdf nlp4", 32000, 1, 4, 1}, true, true},
        Case{{"mdf nlp4", 48000, 1, 4, 1}, true, true}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string n = info.param.config.name;
      for (char& ch : n)
        if (ch == ' ')
          ch = '_';
      return n + "_" + std::to_string(info.param.config.rate);
    });

}  // namespace

namespace {

// A reported delay 60 ms off the true one. Shorter: the extended filter
// (42 partitions, 336 ms) spans the echo and converges. Longer: the start-up
// moves the far-end read 60 ms past the echo's onset and the delay estimate
// never moves it back (it only follows reports above the buffered far end),
// so the filter cannot reach the direct path; printed, not asserted.
TEST(EchoCancelErleExtraTest, ReportedDelayOffBySixtyMs) {
  const Config c{"filter nlp1 extended", 16000, 0, 1, 1};
  const Scenario late = MakeScenario(16000, 7, 0, 0, 100);
  if (late.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  const EchoRun short_run = RunFrontEnd(c, late, 40, false);
  const double erle_short = apm_test::ErleDb(late.mic, short_run.out, late.far,
                                             5 * 16000, 7 * 16000, 160);
  const Scenario s = MakeScenario(16000, 7, 0, 0);
  const EchoRun long_run = RunFrontEnd(c, s, 100, false);
  const double erle_long =
      apm_test::ErleDb(s.mic, long_run.out, s.far, 5 * 16000, 7 * 16000, 160);
  printf(
      "[%s] ERLE 5-7 s with the reported delay 60 ms short %.1f dB, 60 ms "
      "long %.1f dB\n",
      c.name, erle_short, erle_long);
  EXPECT_GE(erle_short, 25.0);
}

// With metrics on, ERL and ERLE leave their reset values, and the core's
// ERLE follows the measured one.
TEST(EchoCancelErleExtraTest, MetricsFollowTheMeasuredErle) {
  const Config c{"filter nlp1 extended, metrics", 16000, 0, 1, 1};
  // Speech's pauses put the far end's level floor well below its
  // average, so the metrics see activity.
  const Scenario s = MakeScenario(16000, 7, 0, 0);
  if (s.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  const EchoRun r = RunFrontEnd(c, s, 40, true);
  // The core's last ratio covers one far-end average block (255 blocks,
  // about 2 s); measure over the same stretch.
  const double measured =
      apm_test::ErleDb(s.mic, r.out, s.far, 5 * 16000, 7 * 16000, 160);
  printf(
      "[%s] ERL %d/%d, ERLE instant %d average %d, A_NLP %d; measured ERLE "
      "5-7 s %.1f dB\n",
      c.name, r.metrics.erl.instant, r.metrics.erl.average,
      r.metrics.erle.instant, r.metrics.erle.average, r.metrics.a_nlp.instant,
      measured);
  EXPECT_GT(r.metrics.erl.instant, -100);
  EXPECT_GT(r.metrics.erle.instant, -100);
  EXPECT_NEAR(r.metrics.erle.instant, measured, 6.0);
}

}  // namespace

namespace {

// Ours beside the reference on the same files: single-talk ERLE at most
// 6 dB below it, near-end loss in double talk at most 3 dB above it (the
// reference also loses the talker by about 40 dB on this fixture).
TEST(EchoCancelErleExtraTest, BesideTheReferenceCanceller) {
  const ReferenceAec* ref = ReferenceAec::Get();
  if (!ref)
    TAVO_REQUIRE_PEERS("libwebrtc-audio-processing 0.3 not loadable");
  const Scenario s = MakeScenario(16000, 7, 2, 4);
  if (s.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  EchoRun theirs;
  theirs.out = ref->Run(s.far, s.mic, s.rate, 40, false);
  const Config reference{"reference, extended, high suppression", 16000, 0, 2,
                         1};
  const Figures r = Measure(reference, s, theirs);
  for (const Config& c : {Config{"filter nlp1 extended", 16000, 0, 1, 1},
                          Config{"mdf nlp4", 16000, 1, 4, 1}}) {
    const Figures f = Measure(c, s, RunFrontEnd(c, s, 40, false));
    EXPECT_GE(f.single, r.single - 6.0) << c.name;
    EXPECT_LE(f.loss, r.loss + 3.0) << c.name;
  }
}

}  // namespace

}  // namespace webrtc
