#include "apm/audio_processing/aec/howling.h"

#include <math.h>

#include <random>
#include <vector>

#include "apm/audio_processing/aec/vantel_aec.h"
#include "apm/audio_processing/testing/echo_speech.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"

namespace webrtc {

namespace {

constexpr double kHowlingPi = 3.14159265358979323846;

HowlingInst* Make(int rate, int workmode, int delaymin = 120) {
  HowlingInst* h = howling_create();
  howling_reset(h);
  h->delaymin = delaymin;
  h->channels = 1;
  h->samplerate = rate;
  h->workmode = workmode;
  h->alwaysdetect = 0;
  h->sensitivity = 1;
  h->longloud_mode = 1;
  h->bands = 1;
  howling_cfg(h);
  return h;
}

std::vector<float> Tone(int rate, double hz, double dbfs, double seconds) {
  const double a = 32768.0 * pow(10.0, dbfs / 20.0);
  std::vector<float> v(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<float>(a * sin(2 * kHowlingPi * hz * i / rate));
  return v;
}

// Runs 10 ms frames through howling_proc2; returns the results per frame.
std::vector<int> RunFrames(HowlingInst* h,
                           const std::vector<float>& x,
                           std::vector<float>* out = nullptr) {
  const int n = h->samplerate / 100;
  std::vector<int> results;
  if (out)
    out->assign(x.size(), 0.f);
  std::vector<float> frame(n), o(n);
  for (size_t f = 0; f + n <= x.size(); f += n) {
    std::copy(x.begin() + f, x.begin() + f + n, frame.begin());
    float* in[1] = {frame.data()};
    float* ob[1] = {o.data()};
    results.push_back(howling_proc2(h, in, n, ob));
    if (out)
      std::copy(o.begin(), o.end(), out->begin() + f);
  }
  return results;
}

int FirstNonZero(const std::vector<int>& r) {
  for (size_t i = 0; i < r.size(); ++i)
    if (r[i])
      return static_cast<int>(i);
  return -1;
}

TEST(HowlingTest, SteadyToneIsDetectedAndDetectOnlyLeavesTheSignal) {
  for (int rate : {8000, 16000}) {
    HowlingInst* h = Make(rate, 1);
    const std::vector<float> tone = Tone(rate, 1000, -20, 5.0);
    std::vector<float> out;
    const std::vector<int> r = RunFrames(h, tone, &out);
    EXPECT_EQ(tone, out) << rate;  // workmode 1 never changes the signal
    const int first = FirstNonZero(r);
    ASSERT_GE(first, 0) << rate;
    // Neither cue can fire at once: the similarity score needs its
    // threshold's worth of matches, the persistent peak 91 of 149 blocks.
    EXPECT_GE(first, 50) << rate;
    EXPECT_LE(first, 300) << rate;
    for (int v : r)
      EXPECT_TRUE(v == 0 || v == 1);
    howling_free(h);
  }
}

TEST(HowlingTest, SpeechIsNeverTakenForHowling) {
  for (const char* voice : {"en", "en+f3", "de"}) {
    const std::vector<float> speech =
        apm_test::SpokenText(apm_test::kFarText, voice, 16000, 20.f, -20.f);
    if (speech.empty())
      TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
    HowlingInst* h = Make(16000, 1);
    const std::vector<int> r = RunFrames(h, speech);
    EXPECT_EQ(-1, FirstNonZero(r)) << voice;
    howling_free(h);
  }
}

// After the first detection in workmode 2 every call reports 2 and runs the
// canceller, also once the tone has gone.
TEST(HowlingTest, SuppressionLatchesAfterDetection) {
  HowlingInst* h = Make(16000, 2);
  std::vector<float> x = Tone(16000, 1000, -20, 4.0);
  const std::vector<float> quiet(16000 * 2, 0.f);
  x.insert(x.end(), quiet.begin(), quiet.end());
  const std::vector<int> r = RunFrames(h, x);
  const int first = FirstNonZero(r);
  ASSERT_GE(first, 0);
  int calls_after = 0;
  for (size_t i = first; i < r.size(); ++i, ++calls_after)
    ASSERT_EQ(2, r[i]) << "frame " << i;
  EXPECT_EQ(1, h->memneedhowling);
  // Every call from the detection on, except the detecting one, ran the
  // canceller.
  EXPECT_EQ(calls_after - 1, h->aec->process_count);
  EXPECT_EQ(calls_after - 1, h->aec->far_count);
  howling_free(h);
}

// Workmodes 3 and 4 attenuate only the reference ring's copy: after the
// detection they report their mode and leave the output as the input.
TEST(HowlingTest, RingOnlyModesKeepTheOutput) {
  for (int mode : {3, 4}) {
    HowlingInst* h = Make(16000, mode);
    const std::vector<float> x = Tone(16000, 1000, -20, 3.5);
    std::vector<float> out;
    const std::vector<int> r = RunFrames(h, x, &out);
    const int first = FirstNonZero(r);
    ASSERT_GE(first, 0) << mode;
    for (size_t i = first; i < r.size(); ++i)
      ASSERT_EQ(mode, r[i]);
    EXPECT_EQ(x, out) << mode;
    howling_free(h);
  }
}

TEST(HowlingTest, FatalConfigurations) {
  struct Case {
    const char* name;
    int delaymin, workmode, sensitivity, frame;
    const char* message;
  } cases[] = {
      {"delaymin 100", 100, 2, 1, 160, "delaymin"},
      {"delaymin 300", 300, 2, 1, 160, "delaymin"},
      {"workmode 0", 120, 0, 1, 160, "workmode"},
      {"workmode 5", 120, 5, 1, 160, "workmode"},
      {"sensitivity 3", 120, 2, 3, 160, "sensitivity"},
      {"frame length", 120, 2, 1, 100, "n =="},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          HowlingInst* h = howling_create();
          howling_reset(h);
          h->delaymin = c.delaymin;
          h->samplerate = 16000;
          h->sensitivity = c.sensitivity;
          howling_cfg(h);
          howling_set_workmode(h, c.workmode);
          float buf[160] = {};
          float* b[1] = {buf};
          howling_proc2(h, b, c.frame, b);
        },
        c.message)
        << c.name;
  }
}

TEST(HowlingTest, PitchStrengthRule) {
  PitchEstimator p;
  pitch_reset(&p);
  pitch_cfg(&p);
  auto run = [&](const std::vector<int16_t>& x) {
    int lag = 0;
    for (size_t f = 0; f + 160 <= x.size(); f += 160)
      lag = pitch_proc(&p, &x[f], 160);
    return lag;
  };
  auto sine = [](double hz, double amp) {
    std::vector<int16_t> v(1600);
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<int16_t>(amp * sin(2 * kHowlingPi * hz * i / 8000));
    return v;
  };
  // 100 Hz: the 40..79 range ties the 80..147 range and the short range
  // does not: the middle lag wins.
  const int m = run(sine(100, 8000));
  EXPECT_GE(m, 75);
  EXPECT_LE(m, 79);
  EXPECT_GT(p.strength, 1.0f);
  // 200 Hz: the short range reaches 0.96 of the others: its lag wins.
  const int r = run(sine(200, 8000));
  EXPECT_GE(r, 36);
  EXPECT_LE(r, 39);
  // Noise has no period: the strength stays below 1.
  std::mt19937 rng(7);
  std::normal_distribution<float> d(0.f, 3000.f);
  std::vector<int16_t> noise(1600);
  for (auto& v : noise)
    v = static_cast<int16_t>(d(rng));
  EXPECT_EQ(0, run(noise));
  EXPECT_LT(p.strength, 1.0f);
  // Too quiet for the 30 dB level threshold.
  EXPECT_EQ(0, run(sine(100, 10)));
  EXPECT_EQ(0.f, p.strength);
  // Disabled: nothing.
  p.enabled = 0;
  EXPECT_EQ(0, run(sine(100, 8000)));
}

TEST(HowlingTest, PitchTrackerJumpRules) {
  struct Case {
    const char* name;
    std::vector<int> in, out;
  } cases[] = {
      {"steady",
       {50, 50, 50, 50, 50, 50, 50, 50},
       {0, 0, 0, 0, 50, 50, 50, 50}},
      // The jump first rejects against the newer value, which then allows
      // the step against the older one.
      {"jump",
       {50, 50, 50, 50, 50, 80, 80, 80, 80, 80, 80},
       {0, 0, 0, 0, 50, 0, 0, 0, 80, 80, 80}},
      // After a gap the step against the older value is not allowed.
      {"jump after a gap", {0, 80, 50, 50, 50, 50, 50}, {0, 0, 0, 0, 0, 0, 50}},
      {"small steps", {50, 52, 55, 58, 61, 64}, {0, 0, 0, 0, 58, 61}},
  };
  for (const Case& c : cases) {
    PitchTracker t;
    pitchtrack_reset(&t);
    std::vector<int> got;
    for (int v : c.in)
      got.push_back(pitchtrack_proc(&t, v));
    EXPECT_EQ(c.out, got) << c.name;
  }
}

TEST(HowlingTest, ScoreThresholds) {
  struct Case {
    int t;
    float level;
    int threshold;
  } cases[] = {
      {50, -20.f, 120},  {99, -31.9f, 120},   {99, -32.f, 48},
      {99, -39.9f, 48},  {99, -40.f, 30},     {100, -31.f, 135},
      {199, -35.f, 90},  {150, -45.f, 36},    {200, -10.f, 150},
      {299, -39.f, 120}, {250, -41.f, 42},    {300, -20.f, 180},
      {300, -41.f, 150}, {1000, -41.9f, 150}, {300, -42.f, 84},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.threshold, howling_score_threshold(c.t, c.level))
        << c.t << " " << c.level;
}

// A block decided early is not written to the reference ring; every other
// block is.
TEST(HowlingTest, EarlyDecisionSkipsTheRingWrite) {
  HowlingInst* h = Make(16000, 1);
  const std::vector<float> tone = Tone(16000, 1000, -20, 4.0);
  std::vector<int16_t> x(tone.begin(), tone.end());
  int early = 0, written = 0;
  for (size_t f = 0; f + 320 <= x.size(); f += 320) {
    const int before = h->ring_write;
    const int r = howling_proc_detectonly(h, &x[f], 320);
    const int moved =
        (h->ring_write - before + kHowlingRingLength) % kHowlingRingLength;
    if (h->early) {
      EXPECT_EQ(1, r);
      EXPECT_EQ(0, moved);
      ++early;
    } else {
      EXPECT_EQ(320, moved);
      ++written;
    }
  }
  EXPECT_GT(early, 0);
  EXPECT_GT(written, 0);
  howling_free(h);
}

TEST(HowlingTest, LoopDelayIsComparatorDelayPlusMinimum) {
  for (int delaymin : {110, 150, 290}) {
    HowlingInst* h = Make(16000, 1, delaymin);
    EXPECT_EQ(16 * delaymin, h->ref_delay);
    RunFrames(h, Tone(16000, 700, -25, 0.5));
    EXPECT_FLOAT_EQ(fpcertify_delayms(&h->comparator) + delaymin,
                    howling_get_delay(h));
    howling_free(h);
  }
}

}  // namespace

}  // namespace webrtc
