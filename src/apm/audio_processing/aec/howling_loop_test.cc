// Closed loop: the front end in the capture source's configuration inside a
// simulated loudspeaker-to-microphone path (150 ms delay, a resonance near
// 1.2 kHz whose loop gain steps from 0.8 to 1.1 at 5 s), near speech at
// -30 dBFS. Prints the measured figures; asserts the ones the detector and
// canceller reach.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apm/audio_processing/aec/howling.h"
#include "apm/audio_processing/testing/echo_speech.h"
#include "apm/audio_processing/vantel_apm.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"

namespace webrtc {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kToneHz = 1200;

std::vector<std::string>* g_lines;
void Capture(const char* text, int) {
  if (g_lines)
    g_lines->push_back(text);
}

struct Biquad {
  double b0, b1, b2, a1, a2, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  double Run(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1, x1 = x, y2 = y1, y1 = y;
    return y;
  }
};

// Band-pass with unit gain at the centre.
Biquad Resonance(int rate, double hz, double q) {
  const double w = 2 * kPi * hz / rate, alpha = sin(w) / (2 * q);
  const double a0 = 1 + alpha;
  return Biquad{alpha / a0, 0, -alpha / a0, -2 * cos(w) / a0, (1 - alpha) / a0};
}

// Amplitude of the tone in a block, dBFS.
double ToneDb(const int16_t* x, int n, int rate) {
  double re = 0, im = 0;
  for (int i = 0; i < n; ++i) {
    re += x[i] * cos(2 * kPi * kToneHz * i / rate);
    im += x[i] * sin(2 * kPi * kToneHz * i / rate);
  }
  const double amp = 2 * sqrt(re * re + im * im) / n;
  return 20 * log10(amp / 32768 + 1e-9);
}

// Everything but the tone, as the amplitude of a sine of the same power.
double RestDb(const int16_t* x, int n, int rate) {
  double e = 0;
  for (int i = 0; i < n; ++i)
    e += double(x[i]) * x[i];
  const double tone_amp = 32768 * pow(10, ToneDb(x, n, rate) / 20);
  const double rest = std::max(e / n - tone_amp * tone_amp / 2, 1e-3);
  return 20 * log10(sqrt(2 * rest) / 32768);
}

struct LoopRun {
  std::vector<int16_t> out;
  double detected_s = -1;  // first howling report
  std::vector<double> reports;
};

LoopRun RunLoop(int rate,
                const std::vector<float>& near,
                bool howling,
                int workmode,
                bool loop) {
  std::vector<std::string> lines;
  g_lines = &lines;
  VantelAP_SetLogCallback(&Capture);
  VantelAPHandle* h = VantelAP_Create(0, 1, 1, 0);
  EXPECT_EQ(0, VantelAP_Init(h, 1, 0, rate, rate, rate));
  const uint8_t one = 1;
  const int32_t two = 2, target = 1, gain = 9, mode = 5;
  VantelAP_SetConfig(h, 301, &one);
  VantelAP_SetConfig(h, 302, &two);
  VantelAP_SetConfig(h, 303, &target);
  VantelAP_SetConfig(h, 304, &gain);
  VantelAP_SetConfig(h, 305, &one);
  VantelAP_SetConfig(h, 306, &mode);
  VantelAP_SetConfig(h, 201, &one);
  VantelAP_SetConfig(h, 202, &two);
  if (howling) {
    EXPECT_EQ(0, VantelAP_SetConfig(h, 205, &one));
    EXPECT_EQ(0, VantelAP_SetConfig(h, 403, &workmode));
  }
  const int n = rate / 100;
  const size_t delay = size_t(rate) * 150 / 1000;
  Biquad path = Resonance(rate, kToneHz, 8);
  LoopRun r;
  r.out.assign(near.size(), 0);
  std::vector<int16_t> mic(n);
  int32_t count = 0;
  for (size_t f = 0; f + n <= near.size(); f += n) {
    for (int i = 0; i < n; ++i) {
      const size_t k = f + i;
      const double g = k < size_t(5 * rate) ? 0.8 : 1.1;
      const double back = loop && k >= delay ? r.out[k - delay] : 0.0;
      const double v = near[k] + g * path.Run(back);
      mic[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    EXPECT_EQ(
        0, VantelAP_ProcessCaptureAudio(h, mic.data(), n, &r.out[f], &count));
  }
  VantelAP_Destroy(h);
  VantelAP_SetLogCallback(nullptr);
  g_lines = nullptr;
  for (const auto& l : lines) {
    const auto p = l.find("howling happened at ");
    if (p != std::string::npos)
      r.reports.push_back(atof(l.c_str() + p + 20));
  }
  if (!r.reports.empty())
    r.detected_s = r.reports[0];
  return r;
}

// Near speech gain of `out` against the loop-free run, dB below unity.
double SpeechLossDb(const std::vector<int16_t>& out,
                    const std::vector<int16_t>& ref,
                    size_t begin,
                    size_t end) {
  double xy = 0, xx = 0;
  for (size_t i = begin; i < end; ++i) {
    xy += double(out[i]) * ref[i];
    xx += double(ref[i]) * ref[i];
  }
  return -20 * log10(fabs(xy / (xx + 1e-9)) + 1e-9);
}

class HowlingFrontEndLoopTest : public ::testing::TestWithParam<int> {};

// Level of everything but the tone over [begin, end), dB.
double NotchedDb(const std::vector<int16_t>& x, size_t begin, int rate) {
  const double w = 2 * kPi * kToneHz / rate, alpha = sin(w) / 4;
  const double a0 = 1 + alpha;
  Biquad notch{1 / a0, -2 * cos(w) / a0, 1 / a0, -2 * cos(w) / a0,
               (1 - alpha) / a0};
  double e = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double y = notch.Run(x[i]);
    if (i >= begin)
      e += y * y;
  }
  return 10 * log10(e / (x.size() - begin) + 1e-9);
}

TEST_P(HowlingFrontEndLoopTest, FeedbackIsFoundAndSuppressed) {
  {
    const int rate = GetParam();
    const float seconds = 6.5f;
    const std::vector<float> near =
        apm_test::SpokenText(apm_test::kNearText, "en", rate, seconds, -30.f);
    if (near.empty())
      TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
    const int frame = rate / 50;  // 20 ms blocks for the measures
    const LoopRun open = RunLoop(rate, near, false, 2, true);
    const LoopRun ref = RunLoop(rate, near, false, 2, false);
    const LoopRun ctl = RunLoop(rate, near, true, 2, true);
    const LoopRun mode1 = RunLoop(rate, near, true, 1, true);

    // Without the control: when the tone reaches full scale (within 0.5 dB;
    // the gain control's limiter holds it there rather than clipping it).
    double full_s = -1;
    for (size_t i = 0; i < open.out.size(); ++i)
      if (abs(open.out[i]) >= 30934) {
        full_s = double(i) / rate;
        break;
      }
    // With it: when the tone first stands 10 dB above the rest at -36 dBFS
    // or louder, its level at the report and its lowest level within 3 s.
    double stand_s = -1, at_detection = -200, after = -200;
    int clipped = 0;
    for (size_t f = 0; f + frame <= ctl.out.size(); f += frame) {
      const double t = double(f) / rate;
      const double tone = ToneDb(&ctl.out[f], frame, rate);
      const double rest = RestDb(&ctl.out[f], frame, rate);
      if (stand_s < 0 && tone >= -36 && tone - rest >= 10)
        stand_s = t;
      if (ctl.detected_s >= 0 && t <= ctl.detected_s &&
          t > ctl.detected_s - 0.1)
        at_detection = std::max(at_detection, tone);
      if (ctl.detected_s >= 0 && t > ctl.detected_s + 2.0 &&
          t <= ctl.detected_s + 3.0)
        after = std::max(after, tone);
    }
    for (int16_t v : ctl.out)
      clipped += abs(v) >= 32767;
    const size_t tail = ctl.out.size() - 3 * rate;
    const double loss = SpeechLossDb(ctl.out, ref.out, tail, ctl.out.size());
    const double level_loss =
        NotchedDb(ref.out, tail, rate) - NotchedDb(ctl.out, tail, rate);
    double mode1_tail = -200;
    for (size_t f = tail; f + frame <= mode1.out.size(); f += frame)
      mode1_tail = std::max(mode1_tail, ToneDb(&mode1.out[f], frame, rate));
    printf(
        "[howling loop @ %d Hz] no control: full scale at %.2f s; control: "
        "tone stands at %.2f s, reported at %.2f s (%zu reports), tone "
        "%.1f dBFS at the report, loudest %.1f dBFS 2-3 s later, %d "
        "clipped samples, near speech over the last 3 s: loss %.1f dB against "
        "the loop-free output, level %.1f dB lower (tone notched out); "
        "workmode 1: reported at %.2f s, tone %.1f dBFS at the end\n",
        rate, full_s, stand_s, ctl.detected_s, ctl.reports.size(), at_detection,
        after, clipped, loss, level_loss, mode1.detected_s, mode1_tail);
    EXPECT_GE(full_s, 0) << rate;
    ASSERT_GE(ctl.detected_s, 0) << rate;
    EXPECT_EQ(1u, ctl.reports.size()) << rate;
    EXPECT_GE(mode1.detected_s, 0) << rate;
    EXPECT_LE(after, at_detection - 10) << rate;
    ASSERT_GE(stand_s, 0) << rate;
    EXPECT_LE(ctl.detected_s - stand_s, 2.0) << rate;
    EXPECT_LE(level_loss, 10.0) << rate;
    EXPECT_EQ(0, clipped) << rate;
    EXPECT_GT(mode1_tail, -6.0) << rate;  // workmode 1 does not suppress
  }
}

INSTANTIATE_TEST_SUITE_P(Rates,
                         HowlingFrontEndLoopTest,
                         ::testing::Values(16000, 48000));

// The howling control alone in the loop (no gain control or noise
// suppression inside it), loop gain 1.5 at the resonance: in detect-only
// mode the tone clips; in workmode 2 the canceller holds the loop.
TEST(HowlingLoopTest, ControlAloneHoldsTheLoop) {
  const int rate = 16000;
  const std::vector<float> near =
      apm_test::SpokenText(apm_test::kNearText, "en", rate, 8.f, -30.f);
  if (near.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  double loudest[2];
  int first[2];
  for (int mode : {1, 2}) {
    HowlingInst* h = howling_create();
    howling_reset(h);
    h->delaymin = 120;
    h->channels = 1;
    h->samplerate = rate;
    h->workmode = mode;
    h->alwaysdetect = 0;
    h->sensitivity = 1;
    h->longloud_mode = 1;
    h->bands = 1;
    howling_cfg(h);
    Biquad path = Resonance(rate, kToneHz, 8);
    const size_t delay = rate * 150 / 1000;
    std::vector<int16_t> out(near.size());
    first[mode - 1] = -1;
    for (size_t f = 0; f + 160 <= near.size(); f += 160) {
      float in[160], o[160];
      for (int i = 0; i < 160; ++i) {
        const size_t k = f + i;
        const double back = k >= delay ? out[k - delay] : 0.0;
        in[i] = static_cast<float>(
            std::clamp(near[k] + 1.5 * path.Run(back), -32768.0, 32767.0));
      }
      float* ib[1] = {in};
      float* ob[1] = {o};
      const int r = howling_proc2(h, ib, 160, ob);
      if (r && first[mode - 1] < 0)
        first[mode - 1] = static_cast<int>(f / 160);
      for (int i = 0; i < 160; ++i)
        out[f + i] = static_cast<int16_t>(std::clamp(o[i], -32768.f, 32767.f));
    }
    loudest[mode - 1] = -200;
    for (size_t f = 5 * rate; f + 320 <= out.size(); f += 320)
      loudest[mode - 1] =
          std::max(loudest[mode - 1], ToneDb(&out[f], 320, rate));
    howling_free(h);
  }
  printf(
      "[howling control alone, loop gain 1.5] detect only: reported at "
      "%.2f s, tone up to %.1f dBFS after 5 s; workmode 2: reported at "
      "%.2f s, tone up to %.1f dBFS after 5 s\n",
      first[0] / 100.0, loudest[0], first[1] / 100.0, loudest[1]);
  EXPECT_GE(first[0], 0);
  EXPECT_GE(first[1], 0);
  EXPECT_GT(loudest[0], -3.0);
  EXPECT_LT(loudest[1], loudest[0] - 10.0);
}

}  // namespace

}  // namespace webrtc
