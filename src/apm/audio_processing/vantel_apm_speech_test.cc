// The push path on real speech: espeak-ng phrases in sox pink noise at
// 10 dB SNR.
#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <vector>

#include "apm/audio_processing/mdf/spx_fft.h"
#include "apm/audio_processing/testing/echo_speech.h"
#include "apm/audio_processing/testing/noisy_speech.h"
#include "apm/audio_processing/vantel_apm.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"

namespace webrtc {

namespace {

void QuietSpeechLog(const char*, int) {}

double Db(double energy, size_t n) {
  return 10 * log10(energy / std::max<size_t>(n, 1) + 1e-9) - 90.309;
}

struct Levels {
  double noise_in, noise_out, speech_in, speech_out;
  int16_t peak;
};

Levels RunPushPath(int rate,
                   const apm_test::NoisySpeech& s,
                   bool agc,
                   std::vector<int16_t>* output = nullptr) {
  VantelAPHandle* h = VantelAP_Create(0, 1, 1, 0);
  EXPECT_EQ(0, VantelAP_Init(h, 1, 0, rate, rate, rate));
  const uint8_t one = 1;
  const int32_t two = 2, target = 1, gain = 9, mode = 5;
  const uint8_t agc_on = agc ? 1 : 0;
  VantelAP_SetConfig(h, 301, &agc_on);
  VantelAP_SetConfig(h, 302, &two);
  VantelAP_SetConfig(h, 303, &target);
  VantelAP_SetConfig(h, 304, &gain);
  VantelAP_SetConfig(h, 305, &one);
  VantelAP_SetConfig(h, 306, &mode);
  VantelAP_SetConfig(h, 201, &one);
  VantelAP_SetConfig(h, 202, &two);
  const int frame = rate / 100;
  std::vector<int16_t> out(s.mix.size());
  for (size_t p = 0; p + frame <= s.mix.size(); p += frame) {
    int32_t n = 0;
    EXPECT_EQ(0,
              VantelAP_ProcessCaptureAudio(h, &s.mix[p], frame, &out[p], &n));
  }
  VantelAP_Destroy(h);
  if (output != nullptr)
    *output = out;
  // Skip the first 2 s (noise estimate converging) and the processing
  // delay around speech edges.
  const size_t skip = 2 * rate, edge = rate / 20;
  double ni = 0, no = 0, si = 0, so = 0;
  size_t nn = 0, ns = 0;
  Levels l = {};
  for (size_t i = skip; i + edge < s.mix.size(); ++i) {
    l.peak = std::max<int16_t>(
        l.peak, static_cast<int16_t>(std::min(32767, abs(out[i]))));
    bool near_speech = false;
    for (size_t k : {i - edge, i, i + edge})
      near_speech |= s.speech[k] != 0;
    if (!near_speech) {
      ni += double(s.mix[i]) * s.mix[i];
      no += double(out[i]) * out[i];
      ++nn;
    } else if (s.speech[i] && abs(s.clean[i]) > 300) {
      si += double(s.mix[i]) * s.mix[i];
      so += double(out[i]) * out[i];
      ++ns;
    }
  }
  l.noise_in = Db(ni, nn);
  l.noise_out = Db(no, nn);
  l.speech_in = Db(si, ns);
  l.speech_out = Db(so, ns);
  return l;
}

// Made once per rate and phrase count and shared by the tests.
const apm_test::NoisySpeech& Fixture(int rate, int phrases = 1) {
  static std::map<std::pair<int, int>, apm_test::NoisySpeech> cache;
  auto it = cache.find({rate, phrases});
  if (it == cache.end())
    it = cache
             .emplace(std::make_pair(rate, phrases),
                      apm_test::MakeNoisySpeech(rate, 10, phrases))
             .first;
  return it->second;
}

void Print(const char* what, int rate, const Levels& l) {
  printf(
      "%s %d Hz: noise %.1f -> %.1f dBFS (%.1f dB), speech %.1f -> %.1f "
      "dBFS, peak %d\n",
      what, rate, l.noise_in, l.noise_out, l.noise_out - l.noise_in,
      l.speech_in, l.speech_out, l.peak);
}

// Gain control and noise suppression as the push path sets them: speech is
// raised toward the target, the pauses much less, nothing clips.
TEST(VantelApmSpeechTest, PushPathRaisesSpeechOverNoise) {
  VantelAP_SetLogCallback(&QuietSpeechLog);
  for (int rate : {16000, 48000}) {
    const apm_test::NoisySpeech& s = Fixture(rate);
    if (s.mix.empty())
      TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
    const Levels l = RunPushPath(rate, s, true);
    Print("push path", rate, l);
    EXPECT_GT(l.speech_out, l.speech_in + 3.0) << rate;
    EXPECT_GT((l.speech_out - l.speech_in) - (l.noise_out - l.noise_in), 6.0)
        << rate;
    EXPECT_LT(l.peak, 32767) << rate;
  }
  VantelAP_SetLogCallback(nullptr);
}

// Pause attenuation below and above `split_hz`, in dB, from Hann-windowed
// 1024-point spectra of the windows that lie in pauses (at least 50 ms
// from speech, after the first 2 s).
struct BandDrop {
  double low, high;
};

BandDrop PauseDropByBand(const apm_test::NoisySpeech& s,
                         const std::vector<int16_t>& out,
                         int rate,
                         int split_hz) {
  constexpr int kN = 1024;
  webrtc::SpxFftSetup* fft = spx_fft_init(kN);
  std::vector<float> in_t(kN), in_f(kN), out_t(kN), out_f(kN);
  double e[2][2] = {};  // [input, output][below, above]
  const size_t edge = rate / 20;
  for (size_t f = 2 * rate; f + kN + edge <= s.mix.size(); f += kN / 2) {
    bool pause = true;
    for (size_t i = f - edge; i < f + kN + edge && pause; ++i)
      pause = s.speech[i] == 0;
    if (!pause)
      continue;
    for (int i = 0; i < kN; ++i) {
      const float w = 0.5f - 0.5f * cosf(2.f * float(M_PI) * i / kN);
      in_t[i] = s.mix[f + i] * w;
      out_t[i] = out[f + i] * w;
    }
    spx_fft(fft, in_t.data(), in_f.data());
    spx_fft(fft, out_t.data(), out_f.data());
    for (int k = 1; k < kN / 2; ++k) {
      const int band = k * rate / kN >= split_hz ? 1 : 0;
      e[0][band] += double(in_f[2 * k - 1]) * in_f[2 * k - 1] +
                    double(in_f[2 * k]) * in_f[2 * k];
      e[1][band] += double(out_f[2 * k - 1]) * out_f[2 * k - 1] +
                    double(out_f[2 * k]) * out_f[2 * k];
    }
  }
  spx_fft_destroy(fft);
  return {10 * log10((e[1][0] + 1e-30) / (e[0][0] + 1e-30)),
          10 * log10((e[1][1] + 1e-30) / (e[0][1] + 1e-30))};
}

// The noise suppressor alone at the push path's policy takes the pauses
// down by 10 dB at both rates. Three phrases: the attenuation of a single
// pause moves by several dB with where the 10 ms frames fall in it, and at
// 48 kHz the band split's delay shifts them. The 48 kHz path is not weaker:
// on the same audio (the 16 kHz fixture raised to 48 kHz) and one pause,
// leads of 0 to 267 samples give -9.7 to -11.9 dB at 16 kHz and -9.7 to
// -14.8 dB at 48 kHz, means -11.0 and -11.3 dB; the upper bands follow the
// low band's gain (printed). The push path with gain control, which lifts
// the pauses again, is printed beside it.
TEST(VantelApmSpeechTest, NoiseSuppressionLowersThePauses) {
  VantelAP_SetLogCallback(&QuietSpeechLog);
  for (int rate : {16000, 48000}) {
    const apm_test::NoisySpeech& s = Fixture(rate, 3);
    if (s.mix.empty())
      TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
    std::vector<int16_t> out;
    const Levels l = RunPushPath(rate, s, false, &out);
    Print("suppression only", rate, l);
    if (rate == 48000) {
      const BandDrop d = PauseDropByBand(s, out, rate, 8000);
      printf(
          "suppression only 48000 Hz, pauses: %.1f dB below 8 kHz, %.1f "
          "dB above\n",
          d.low, d.high);
    }
    Print("with gain control", rate, RunPushPath(rate, s, true));
    EXPECT_LT(l.noise_out - l.noise_in, -10.0) << rate;
    EXPECT_GT(l.speech_out, l.speech_in - 4.0) << rate;
  }
  VantelAP_SetLogCallback(nullptr);
}

// With gain control on, the pauses get no more gain than the speech (the
// compressor's slow level and its gate keep the gain of a pause at or below
// that of the speech before it), so the separation the suppressor made
// between speech and pauses survives. The pauses do come up by about the
// gain the speech needs (6-9 dB here), so they end only 1-5 dB below the
// input, not the suppressor's 10.
TEST(VantelApmSpeechTest, PushPathKeepsTheSuppressorsSeparation) {
  VantelAP_SetLogCallback(&QuietSpeechLog);
  for (int rate : {16000, 48000}) {
    const apm_test::NoisySpeech& s = Fixture(rate);
    if (s.mix.empty())
      TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
    const Levels ns = RunPushPath(rate, s, false);
    const Levels agc = RunPushPath(rate, s, true);
    const double sep_ns = ns.speech_out - ns.noise_out;
    const double sep_agc = agc.speech_out - agc.noise_out;
    printf(
        "%d Hz: speech over pauses %.1f dB suppression only, %.1f dB with "
        "gain control (speech %+.1f dB, pauses %+.1f dB)\n",
        rate, sep_ns, sep_agc, agc.speech_out - ns.speech_out,
        agc.noise_out - ns.noise_out);
    EXPECT_GT(sep_agc, sep_ns - 1.0) << rate;
  }
  VantelAP_SetLogCallback(nullptr);
}

// Energy above 12 kHz relative to the whole, in dB, from Hann-windowed
// 1024-point spectra of a 48 kHz signal.
double SpeechTestAbove12kDb(const std::vector<int16_t>& x) {
  constexpr int kN = 1024;
  webrtc::SpxFftSetup* fft = spx_fft_init(kN);
  std::vector<float> in(kN), out(kN);
  double high = 0, all = 0;
  for (size_t f = 0; f + kN <= x.size(); f += kN / 2) {
    for (int i = 0; i < kN; ++i)
      in[i] = x[f + i] * (0.5f - 0.5f * cosf(2.f * float(M_PI) * i / kN));
    spx_fft(fft, in.data(), out.data());
    for (int k = 1; k < kN / 2; ++k) {
      const double p = double(out[2 * k - 1]) * out[2 * k - 1] +
                       double(out[2 * k]) * out[2 * k];
      all += p;
      if (k * 48000 / kN >= 12000)
        high += p;
    }
  }
  spx_fft_destroy(fft);
  return 10 * log10((high + 1e-30) / (all + 1e-30));
}

// Spoken audio at 48 kHz, with next to nothing above 12 kHz, keeps it so
// through the push path: splitting into three bands and joining them back
// leaves no mirror of the low formants about 16 kHz, with the suppressor
// alone and with gain control. With gain control and the talker at
// -20 dBFS the gain control holds the low band's 16 kHz samples at full
// scale; joined at 48 kHz, the peaks between and around them come out
// higher. They used to be clipped there, and the clipped peaks spread
// energy above 12 kHz (about -63 dB); the joined frame is now scaled under
// full scale instead, and nothing clips at either level.
TEST(VantelApmSpeechTest, PushPathAddsNothingAboveTwelveKilohertz) {
  VantelAP_SetLogCallback(&QuietSpeechLog);
  struct Run {
    float level_dbfs;
    bool agc;
    double in_db, out_db;
    int clipped;
  };
  Run runs[] = {{-20.f, false}, {-20.f, true}, {-26.f, true}};
  for (Run& r : runs) {
    const std::vector<float> speech = apm_test::SpokenText(
        apm_test::kNearText, "en-gb+f3", 48000, 4.f, r.level_dbfs);
    if (speech.empty())
      TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
    apm_test::NoisySpeech s;
    for (float v : speech)
      s.mix.push_back(apm_test::ToS16(v));
    s.clean = s.mix;
    s.speech.assign(s.mix.size(), 1);
    std::vector<int16_t> out;
    RunPushPath(48000, s, r.agc, &out);
    r.in_db = SpeechTestAbove12kDb(s.mix);
    r.out_db = SpeechTestAbove12kDb(out);
    r.clipped = 0;
    for (int16_t v : out)
      r.clipped += abs(v) >= 32767;
    printf(
        "48 kHz speech at %.0f dBFS, energy above 12 kHz: input %.1f dB, push "
        "path with suppression%s %.1f dB, %d clipped samples\n",
        r.level_dbfs, r.in_db, r.agc ? " and gain control" : "", r.out_db,
        r.clipped);
  }
  EXPECT_LT(runs[0].in_db, -75.0);
  EXPECT_LT(runs[0].out_db, -70.0);
  EXPECT_LT(runs[1].out_db, -70.0);
  EXPECT_EQ(runs[1].clipped, 0);
  EXPECT_LT(runs[2].in_db, -73.0);
  EXPECT_LT(runs[2].out_db, -70.0);
  EXPECT_EQ(runs[2].clipped, 0);
  VantelAP_SetLogCallback(nullptr);
}

}  // namespace

}  // namespace webrtc
