// Measured responses of the biquad, the window, the tremolo and the beautify
// stage.
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <complex>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apm/audio_effect/beautify.h"
#include "apm/audio_effect/biquad.h"
#include "apm/audio_effect/sound_effect_interface.h"
#include "apm/audio_effect/tremolo.h"
#include "apm/audio_processing/common/apm_log.h"
#include "gtest/gtest.h"

namespace webrtc {

namespace {

std::string g_shaping_log;
// Uses the length passed in, so the text need not end in a null character.
void CaptureShapingLog(const char* text, int length) {
  g_shaping_log.append(text, length);
}

// Scoped capture: starts with an empty log and removes the callback on leaving the test, also when
// an ASSERT returns early. The string and the callback are shared, so only one may live at a time.
class LogCapture {
 public:
  LogCapture() {
    g_shaping_log.clear();
    ApmLog_SetCallback(&CaptureShapingLog);
  }
  ~LogCapture() { ApmLog_SetCallback(nullptr); }
};

// Amplitude of the component at `freq` in x (over whole periods).
double ToneAmplitude(const std::vector<int16_t>& x,
                     int start,
                     int len,
                     double freq,
                     int rate) {
  // Correlates x with a cosine and a sine, so the result does not depend on the tone's phase. Over
  // whole periods a constant offset and other whole-period tones cancel; a partial period would
  // leak into the sums.
  double c = 0, s = 0;
  for (int i = start; i < start + len; ++i) {
    const double ph = 2 * M_PI * freq * i / rate;
    c += x[i] * cos(ph);
    s += x[i] * sin(ph);
  }
  return 2 * sqrt(c * c + s * s) / len;
}

// |H| in dB of the cookbook section written out independently here.
double CookbookDb(int type,
                  double f0,
                  double q,
                  double gain,
                  int rate,
                  double f) {
  // The divisor is 40 because a peaking section reaches A squared at its centre: for 6 dB A is
  // about 1.413, and its square about 1.995.
  const double A = pow(10.0, gain / 40), w0 = 2 * M_PI * f0 / rate;
  const double cs = cos(w0), sn = sin(w0);
  double al = sn / (2 * q);
  // For the shelves q acts as the slope, not as a bandwidth. At q = 1 the first term under the
  // root vanishes and al is sn / 2 * sqrt(2), whatever the gain.
  if (type == kBiquadLowShelf || type == kBiquadHighShelf)
    al = sn / 2 * sqrt((A + 1 / A) * (1 / q - 1) + 2);
  const double r = 2 * sqrt(A) * al;
  double b[3], a[3];
  switch (type) {
    case kBiquadLowPass:
      b[0] = b[2] = (1 - cs) / 2, b[1] = 1 - cs;
      a[0] = 1 + al, a[1] = -2 * cs, a[2] = 1 - al;
      break;
    case kBiquadHighPass:
      b[0] = b[2] = (1 + cs) / 2, b[1] = -(1 + cs);
      a[0] = 1 + al, a[1] = -2 * cs, a[2] = 1 - al;
      break;
    case kBiquadPeaking:
      b[0] = 1 + al * A, b[1] = -2 * cs, b[2] = 1 - al * A;
      a[0] = 1 + al / A, a[1] = -2 * cs, a[2] = 1 - al / A;
      break;
    case kBiquadLowShelf:
      b[0] = A * ((A + 1) - (A - 1) * cs + r);
      b[1] = 2 * A * ((A - 1) - (A + 1) * cs);
      b[2] = A * ((A + 1) - (A - 1) * cs - r);
      a[0] = (A + 1) + (A - 1) * cs + r;
      a[1] = -2 * ((A - 1) + (A + 1) * cs);
      a[2] = (A + 1) + (A - 1) * cs - r;
      break;
    // Takes the high shelf, and any type not listed above.
    default:
      b[0] = A * ((A + 1) + (A - 1) * cs + r);
      b[1] = -2 * A * ((A - 1) + (A + 1) * cs);
      b[2] = A * ((A + 1) + (A - 1) * cs - r);
      a[0] = (A + 1) - (A - 1) * cs + r;
      a[1] = 2 * ((A - 1) - (A + 1) * cs);
      a[2] = (A + 1) - (A - 1) * cs - r;
  }
  // This is the delay operator, z to the power -1, on the unit circle. The coefficients are not
  // divided by a[0], since the ratio gives the same response once numerator and denominator share
  // the scale.
  const std::complex<double> z = std::polar(1.0, -2 * M_PI * f / rate);
  const auto h =
      (b[0] + b[1] * z + b[2] * z * z) / (a[0] + a[1] * z + a[2] * z * z);
  return 20 * log10(std::abs(h));
}

TEST(BiquadTest, SineResponsesMatchTheCookbook) {
  struct Case {
    int type;
    double f0, q, gain;
  } cases[] = {
      {kBiquadLowPass, 1000, 0.707, 0}, {kBiquadHighPass, 500, 1.0, 0},
      {kBiquadPeaking, 2000, 2.0, 9.0}, {kBiquadPeaking, 250, 2.0, -6.0},
      {kBiquadLowShelf, 300, 1.0, 6.0}, {kBiquadHighShelf, 4000, 0.8, -8.0},
  };
  const int rate = 48000;
  const double probes[] = {100, 300, 1000, 2000, 6000};
  for (const Case& c : cases) {
    for (double f : probes) {
      SCOPED_TRACE(testing::Message() << "type " << c.type << " f0 " << c.f0
                                      << " at " << f << " Hz");
      // A new section for each probe, so no history from the previous tone reaches the
      // measurement.
      Biquad* bq = Biquad_Create(rate, 2, c.type, c.f0, c.q, c.gain);
      ASSERT_NE(nullptr, bq);
      const int frames = rate;  // 1 s; settled after the first half
      std::vector<int16_t> in(2 * frames), out(2 * frames);
      for (int i = 0; i < frames; ++i) {
        // 8000 leaves room for the largest boost in the cases: +9 dB is a factor of about 2.82,
        // giving some 22550, well below saturation.
        in[2 * i] = static_cast<int16_t>(8000 * sin(2 * M_PI * f * i / rate));
        // The second channel is inverted and scaled to 0.9, so mixed-up channels or shared
        // histories would show. Its level is measured from right_in below rather than assumed,
        // because the integer division truncates.
        in[2 * i + 1] = static_cast<int16_t>(-in[2 * i] * 9 / 10);
      }
      int count = 0;
      // The count is in frames, not in single samples: both channels together hold twice as many.
      EXPECT_EQ(frames,
                Biquad_Process(bq, in.data(), frames, out.data(), &count));
      EXPECT_EQ(frames, count);
      std::vector<int16_t> left(frames), right(frames), right_in(frames);
      for (int i = 0; i < frames; ++i) {
        left[i] = out[2 * i];
        right[i] = out[2 * i + 1];
        right_in[i] = in[2 * i + 1];
      }
      const double expected = CookbookDb(c.type, c.f0, c.q, c.gain, rate, f);
      // The second half is 24000 samples, or 0.5 s, which holds whole periods of every probe: 50
      // at 100 Hz, 3000 at 6000 Hz.
      const int half = frames / 2;
      // Deep in a stopband the output is a few hundred LSB and truncation
      // shows; elsewhere the response is exact to 0.05 dB.
      const double tol = expected < -20 ? 0.3 : 0.05;
      EXPECT_NEAR(expected,
                  20 * log10(ToneAmplitude(left, half, half, f, rate) / 8000),
                  tol);
      // The second channel is filtered on its own histories.
      EXPECT_NEAR(expected,
                  20 * log10(ToneAmplitude(right, half, half, f, rate) /
                             ToneAmplitude(right_in, half, half, f, rate)),
                  tol);
      Biquad_Free(bq);
    }
  }
}

TEST(BiquadTest, RefusalsAndLimits) {
  LogCapture log;
  // A peaking gain of exactly 0 dB makes A equal to 1 and is refused; 0.01 dB below is enough to
  // be accepted.
  EXPECT_EQ(nullptr, Biquad_Create(48000, 1, kBiquadPeaking, 1000, 2, 0.0));
  EXPECT_NE(std::string::npos, g_shaping_log.find("error:A==1"));
  EXPECT_NE(std::string::npos, g_shaping_log.find("[VantelAem]: (biquad.cc: "));
  Biquad* ok = Biquad_Create(48000, 1, kBiquadPeaking, 1000, 2, 0.01);
  EXPECT_NE(nullptr, ok);
  // The same refusal through Biquad_Reinit is code 1. The section can still be set up again
  // afterwards, as the next call shows.
  EXPECT_EQ(1, Biquad_Reinit(ok, 48000, 1, kBiquadPeaking, 1000, 2, 0.0));
  EXPECT_EQ(0, Biquad_Reinit(ok, 32000, 1, kBiquadPeaking, 15999, 2, 3.0));
  // Emptied so that the match below can only come from the refusal that follows.
  g_shaping_log.clear();
  // The limit includes half the rate itself: at 32000 Hz a centre of 15999 passes, while 16000
  // puts w0 at pi and is refused with 5.
  EXPECT_EQ(5, Biquad_Reinit(ok, 32000, 1, kBiquadPeaking, 16000, 2, 3.0));
  EXPECT_NE(std::string::npos, g_shaping_log.find("w0 > M_PI"));
  EXPECT_EQ(-1, Biquad_Reinit(nullptr, 32000, 1, kBiquadPeaking, 100, 2, 3.0));
  EXPECT_EQ(nullptr, Biquad_Create(48000, 3, kBiquadLowPass, 1000, 1, 0));

  // +20 dB on a full-scale tone saturates at +-32767, never -32768.
  ASSERT_EQ(0, Biquad_Reinit(ok, 48000, 1, kBiquadPeaking, 1000, 2, 20.0));
  std::vector<int16_t> x(4800), y(4800);
  for (int i = 0; i < 4800; ++i)
    x[i] = static_cast<int16_t>(30000 * sin(2 * M_PI * 1000 * i / 48000));
  // The boost is a factor of 10 at 1000 Hz, so a 30000 peak would settle near 300000 and both
  // limits are reached within these 100 periods.
  Biquad_Process(ok, x.data(), 4800, y.data(), nullptr);
  EXPECT_EQ(32767, *std::max_element(y.begin(), y.end()));
  EXPECT_EQ(-32767, *std::min_element(y.begin(), y.end()));
  // A missing section copies.
  std::vector<int16_t> copy(4800);
  Biquad_Process(nullptr, x.data(), 4800, copy.data(), nullptr);
  EXPECT_EQ(x, copy);
  Biquad_Free(ok);
}

TEST(EffectWindowTest, PowerComplementary) {
  for (int len : {160, 882, 960, 2048}) {
    std::vector<float> w(len);
    EffectWindow_Build(w.data(), len);
    // The squares matter because a window applied both before and after filtering counts twice;
    // frames overlapping by half then add up to unit gain. The pairing of i with i + len / 2 needs
    // an even len.
    for (int i = 0; i < len / 2; ++i)
      ASSERT_NEAR(1.0, w[i] * w[i] + w[i + len / 2] * w[i + len / 2], 1e-6)
          << len << " at " << i;
  }
}

TEST(TremoloTest, GainRangeAndPeriodAcrossCalls) {
  Tremolo t;
  Tremolo_Init(&t);
  ASSERT_EQ(0, Tremolo_Config(&t, 48000, 40, 0.5f));
  const int period = 48000 / 40;
  // With a constant input of 10000, each output sample is the gain times 10000 and can be read
  // directly.
  std::vector<int16_t> in(480, 10000), out;
  // A period is 1200 samples, so 480-sample calls cut it at changing places; the ten calls cover
  // four periods, and a phase restarted at each call would break the comparison below.
  for (int call = 0; call < 10; ++call) {  // 4800 samples in 480-sample calls
    std::vector<int16_t> o(480);
    int count = 0;
    EXPECT_EQ(480, Tremolo_Process(&t, in.data(), 480, o.data(), &count));
    EXPECT_EQ(480, count);
    out.insert(out.end(), o.begin(), o.end());
  }
  EXPECT_NEAR(12000, *std::max_element(out.begin(), out.end()), 1);  // 1.2
  EXPECT_NEAR(2000, *std::min_element(out.begin(), out.end()), 1);   // 0.2
  for (size_t i = period; i < out.size(); ++i)
    ASSERT_NEAR(out[i - period], out[i], 1) << i;

  // Twenty minutes on (far past where a float sample counter loses whole
  // samples) the modulation is as exact as at the start: the same phase, a
  // whole number of periods on, gives the same gains.
  Tremolo_Init(&t);
  Tremolo_Config(&t, 48000, 40, 0.5f);
  std::vector<int16_t> first(480), late(480), big(48000, 10000), sink(48000);
  Tremolo_Process(&t, in.data(), 480, first.data(), nullptr);
  Tremolo_Init(&t);
  Tremolo_Config(&t, 48000, 40, 0.5f);
  // 1200 calls of 48000 make 57.6 million samples, beyond the 16777216 up to which a float counts
  // every integer, and exactly 48000 periods, so `late` starts at the same phase as `first`.
  for (int s = 0; s < 20 * 60; ++s)
    Tremolo_Process(&t, big.data(), 48000, sink.data(), nullptr);
  Tremolo_Process(&t, in.data(), 480, late.data(), nullptr);
  for (int i = 0; i < 480; ++i)
    ASSERT_NEAR(first[i], late[i], 1) << i;
}

TEST(BeautifyTest, WithoutBandsTheInputComesBackOneBlockLater) {
  for (int rate : {44100, 24000}) {
    Beautify b;
    ASSERT_EQ(0, Beautify_Create(&b, rate));
    // Blocks of 10 ms: 441 samples at 44100 Hz and 240 at 24000 Hz.
    const int n = rate / 100;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> dist(-20000, 20000);
    std::vector<int16_t> in(20 * n), out(20 * n);
    for (auto& v : in)
      v = static_cast<int16_t>(dist(rng));
    for (int k = 0; k < 20; ++k) {
      int count = 0;
      EXPECT_EQ(n, Beautify_Process(&b, &in[k * n], n, &out[k * n], &count));
      EXPECT_EQ(n, count);
    }
    // The first block holds only the start-up silence of the one-block delay.
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(0, out[i], 1);
    for (int i = n; i < 20 * n; ++i)
      ASSERT_NEAR(in[i - n], out[i], 2) << rate << " at " << i;
    Beautify_Free(&b);
  }
}

TEST(BeautifyTest, BandsByRateAndOddBlocks) {
  Beautify b;
  ASSERT_EQ(0, Beautify_Create(&b, 8000));
  // At 8000 Hz only bands 0 to 7 exist; the pointers of the other two stay null.
  for (int i = 0; i < kBeautifyBands; ++i)
    EXPECT_EQ(i < 8, b.bands[i] != nullptr) << i;
  // A band index within range but absent at this rate counts as success, while index 10 lies
  // outside the table and gives -1.
  EXPECT_EQ(0, Beautify_SetBand(&b, 9, 6.0f, 2.0f));  // absent: ignored
  EXPECT_EQ(-1, Beautify_SetBand(&b, 10, 6.0f, 2.0f));
  Beautify_Free(&b);
  ASSERT_EQ(0, Beautify_Create(&b, 16000));
  EXPECT_NE(nullptr, b.bands[8]);
  EXPECT_EQ(nullptr, b.bands[9]);
  Beautify_Free(&b);
  EXPECT_EQ(-2, Beautify_Create(&b, 22050));

  // A block that is not 10 ms passes unchanged.
  ASSERT_EQ(0, Beautify_Create(&b, 48000));
  // 300 samples differ from the 480 that make 10 ms at 48000 Hz, so the output must equal the
  // input with no delay.
  std::vector<int16_t> in(300, 1234), out(300);
  EXPECT_EQ(300, Beautify_Process(&b, in.data(), 300, out.data(), nullptr));
  EXPECT_EQ(in, out);
  Beautify_Free(&b);
}

TEST(BeautifyTest, BoostedBandRaisesItsToneByTheSectionGain) {
  const int rate = 48000, n = 480;
  Beautify b;
  ASSERT_EQ(0, Beautify_Create(&b, rate));
  ASSERT_EQ(0, Beautify_SetBand(&b, 5, 6.0f, 2.0f));  // 1 kHz +6 dB
  const int blocks = 100;
  std::vector<int16_t> in(blocks * n), out(blocks * n);
  // Both tones run through the same record, so the second starts on the first one's histories.
  // Measuring from block 50 leaves 0.5 s for them to fade.
  for (int f : {1000, 4000}) {
    for (int i = 0; i < blocks * n; ++i)
      in[i] = static_cast<int16_t>(6000 * sin(2 * M_PI * f * i / rate));
    for (int k = 0; k < blocks; ++k)
      Beautify_Process(&b, &in[k * n], n, &out[k * n], nullptr);
    // All ten sections at this tone, each at its +0.01 dB rest or the band's
    // setting; the segments are filtered with carried-over histories.
    double expected = 0;
    // Sections in series multiply their gains, so their dB values add. The set band counts as 6.01
    // because the 0.01 dB offset is added to its setting too.
    for (int k = 0; k < kBeautifyBands; ++k)
      expected += CookbookDb(kBiquadPeaking, kBeautifyCentres[k], 2.0,
                             k == 5 ? 6.01 : 0.01, rate, f);
    // 48 blocks are 23040 samples, which is 480 periods at 1000 Hz and 1920 at 4000 Hz.
    const double got =
        20 * log10(ToneAmplitude(out, 50 * n, 48 * n, f, rate) / 6000);
    EXPECT_NEAR(expected, got, 0.5) << f;
  }
  Beautify_Free(&b);
}

// Beautify preset 1 through the interface at 48 kHz: each tone changes level
// by the ten-section cascade's response, computed here from the preset's
// gains and Qs, and the preset's output gain 1.1.
TEST(BeautifyTest, Preset1TonesFollowTheCascadeResponse) {
  const double gain_db[kBeautifyBands] = {10, 6, 5, 6, -6, -0.5, 0, 1, 3, -1.5};
  const double q[kBeautifyBands] = {2, 2, 2, 2, 2, 2, 2, 3, 2, 2};
  const int rate = 48000, n = 480, blocks = 60;
  for (int f : {1000, 4000, 8000}) {
    // A new handle for each tone, so no tone starts on the history of another.
    SoundEffectHandle* h = SoundEffect_Create(rate, 1);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, SoundEffect_SetBeautifyPreMode(h, 1));
    std::vector<int16_t> in(blocks * n), out(blocks * n), tmp(2 * n);
    for (int i = 0; i < blocks * n; ++i)
      in[i] = static_cast<int16_t>(6000 * sin(2 * M_PI * f * i / rate));
    for (int k = 0; k < blocks; ++k) {
      int count = 0;
      ASSERT_EQ(0, SoundEffect_Process(h, &in[k * n], n, tmp.data(), &count));
      ASSERT_EQ(n, count);
      std::copy(tmp.begin(), tmp.begin() + n, out.begin() + k * n);
    }
    SoundEffect_Destroy(h);
    // The output gain comes first, about 0.83 dB, and each section's response is added to it.
    double expected = 20 * log10(1.1);
    for (int k = 0; k < kBeautifyBands; ++k)
      expected += CookbookDb(kBiquadPeaking, kBeautifyCentres[k], q[k],
                             gain_db[k] + 0.01, rate, f);
    // Skips the first 20 blocks, 200 ms, to let the start-up settle, then measures the remaining
    // 40, which hold 400 periods at 1000 Hz.
    const double got =
        20 * log10(ToneAmplitude(out, 20 * n, 40 * n, f, rate) / 6000);
    printf("beautify 1 at %d Hz: %.2f dB, cascade %.2f dB\n", f, got, expected);
    EXPECT_NEAR(expected, got, 2.0) << f;
  }
}

}  // namespace

}  // namespace webrtc
