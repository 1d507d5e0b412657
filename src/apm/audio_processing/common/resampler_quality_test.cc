// Measures the fixed-point resampler's quality and, in the same program,
// libsoxr's at its quick and low quality settings and libsamplerate's
// linear interpolator.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/audio/silk_resampler.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"

#ifdef TAVO_HAVE_SOXR
#include <soxr.h>
#endif
#ifdef TAVO_HAVE_SAMPLERATE
#include <samplerate.h>
#endif

namespace {

using Resample = std::vector<int16_t> (*)(const std::vector<int16_t>&,
                                          int,
                                          int,
                                          unsigned long);

std::vector<int16_t> Ours(const std::vector<int16_t>& in,
                          int from,
                          int to,
                          unsigned long) {
  auto s = std::make_unique<SilkResampler>();
  SilkResampler_Init(s.get(), from, to);
  const int block = from / 100;
  std::vector<int16_t> out;
  std::vector<int16_t> buf(to / 100 + 4);
  for (size_t i = 0; i + block <= in.size(); i += block) {
    SilkResampler_Process(s.get(), buf.data(), in.data() + i, block);
    out.insert(out.end(), buf.begin(), buf.begin() + to / 100);
  }
  return out;
}

#ifdef TAVO_HAVE_SOXR
std::vector<int16_t> Soxr(const std::vector<int16_t>& in,
                          int from,
                          int to,
                          unsigned long recipe) {
  std::vector<int16_t> out(in.size() * to / from + 16);
  size_t done = 0;
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
  soxr_oneshot(from, to, 1, in.data(), in.size(), nullptr, out.data(),
               out.size(), &done, &io, &q, nullptr);
  out.resize(done);
  return out;
}
#endif

#ifdef TAVO_HAVE_SAMPLERATE
// `recipe` is the converter type.
std::vector<int16_t> Libsamplerate(const std::vector<int16_t>& in,
                                   int from,
                                   int to,
                                   unsigned long recipe) {
  std::vector<float> fin(in.size()), fout(in.size() * to / from + 16);
  src_short_to_float_array(in.data(), fin.data(), static_cast<int>(in.size()));
  SRC_DATA d = {};
  d.data_in = fin.data();
  d.input_frames = static_cast<long>(fin.size());
  d.data_out = fout.data();
  d.output_frames = static_cast<long>(fout.size());
  d.src_ratio = static_cast<double>(to) / from;
  if (src_simple(&d, static_cast<int>(recipe), 1) != 0)
    return {};
  std::vector<int16_t> out(d.output_frames_gen);
  src_float_to_short_array(fout.data(), out.data(),
                           static_cast<int>(out.size()));
  return out;
}
#endif

// SNR (THD+N) of a tone: fit a*sin + b*cos + c at the known frequency over
// the middle half and compare the fit with what is left.
double ToneSnrDb(const std::vector<int16_t>& x,
                 int rate,
                 double hz,
                 double* amplitude = nullptr) {
  const size_t a = x.size() / 4, b = 3 * x.size() / 4;
  double ss = 0, cc = 0, sc = 0, sy = 0, cy = 0, mean = 0;
  for (size_t i = a; i < b; ++i)
    mean += x[i];
  mean /= (b - a);
  for (size_t i = a; i < b; ++i) {
    const double w = 2 * M_PI * hz * i / rate;
    const double s = std::sin(w), c = std::cos(w), y = x[i] - mean;
    ss += s * s;
    cc += c * c;
    sc += s * c;
    sy += s * y;
    cy += c * y;
  }
  const double det = ss * cc - sc * sc;
  const double ka = (sy * cc - cy * sc) / det, kb = (cy * ss - sy * sc) / det;
  double sig = 0, err = 0;
  for (size_t i = a; i < b; ++i) {
    const double w = 2 * M_PI * hz * i / rate;
    const double fit = ka * std::sin(w) + kb * std::cos(w);
    sig += fit * fit;
    err += (x[i] - mean - fit) * (x[i] - mean - fit);
  }
  if (amplitude)
    *amplitude = std::sqrt(ka * ka + kb * kb);
  return 10 * std::log10(sig / std::max(err, 1e-9));
}

std::vector<int16_t> Tone(int rate, double hz, double seconds, double amp) {
  std::vector<int16_t> v(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<int16_t>(
        std::lround(amp * std::sin(2 * M_PI * hz * i / rate)));
  return v;
}

// A noise-like signal: 40 tones of random phase spread over 150..6400 Hz
// (inside every pass band measured here), which keeps the analysis exact:
// the output is fitted with all the tones at once and what the fit leaves
// is noise and distortion.
constexpr int kNoiseTones = 40;

double NoiseToneHz(int i) {
  return 150.0 + i * 156.25 + 11.0 * ((i * 7) % 5);
}

std::vector<int16_t> ToneNoise(int rate, double seconds) {
  std::vector<double> acc(static_cast<size_t>(rate * seconds), 0.0);
  uint32_t seed = 99;
  for (int k = 0; k < kNoiseTones; ++k) {
    seed = seed * 1664525u + 1013904223u;
    const double phase = 2 * M_PI * (seed >> 8) / double(1 << 24);
    for (size_t i = 0; i < acc.size(); ++i)
      acc[i] += 1200 * std::sin(2 * M_PI * NoiseToneHz(k) * i / rate + phase);
  }
  std::vector<int16_t> v(acc.size());
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<int16_t>(
        std::lround(std::clamp(acc[i], -32768.0, 32767.0)));
  return v;
}

// Least-squares fit of every tone over the middle half of x: the SNR of the
// fit against the residual, and each tone's amplitude in `amplitudes`.
double ToneNoiseSnrDb(const std::vector<int16_t>& x,
                      int rate,
                      std::vector<double>* amplitudes) {
  const int m = 2 * kNoiseTones + 1;
  const size_t a = x.size() / 4, b = 3 * x.size() / 4;
  std::vector<double> ata(m * m, 0.0), aty(m, 0.0), row(m);
  auto fill = [&](size_t i) {
    for (int k = 0; k < kNoiseTones; ++k) {
      const double w = 2 * M_PI * NoiseToneHz(k) * i / rate;
      row[2 * k] = std::sin(w);
      row[2 * k + 1] = std::cos(w);
    }
    row[m - 1] = 1;
  };
  for (size_t i = a; i < b; ++i) {
    fill(i);
    for (int r = 0; r < m; ++r) {
      aty[r] += row[r] * x[i];
      for (int c = 0; c <= r; ++c)
        ata[r * m + c] += row[r] * row[c];
    }
  }
  for (int r = 0; r < m; ++r)
    for (int c = r + 1; c < m; ++c)
      ata[r * m + c] = ata[c * m + r];
  // Gaussian elimination; the system is well conditioned (distinct tones
  // over many periods).
  std::vector<double> coef = aty;
  for (int c = 0; c < m; ++c) {
    for (int r = c + 1; r < m; ++r) {
      const double f = ata[r * m + c] / ata[c * m + c];
      for (int k = c; k < m; ++k)
        ata[r * m + k] -= f * ata[c * m + k];
      coef[r] -= f * coef[c];
    }
  }
  for (int c = m - 1; c >= 0; --c) {
    for (int k = c + 1; k < m; ++k)
      coef[c] -= ata[c * m + k] * coef[k];
    coef[c] /= ata[c * m + c];
  }
  double sig = 0, err = 0;
  for (size_t i = a; i < b; ++i) {
    fill(i);
    double fit = 0;
    for (int k = 0; k < m - 1; ++k)
      fit += row[k] * coef[k];
    sig += fit * fit;
    err += (x[i] - coef[m - 1] - fit) * (x[i] - coef[m - 1] - fit);
  }
  if (amplitudes) {
    amplitudes->clear();
    for (int k = 0; k < kNoiseTones; ++k)
      amplitudes->push_back(std::hypot(coef[2 * k], coef[2 * k + 1]));
  }
  return 10 * std::log10(sig / std::max(err, 1e-9));
}

struct Quality {
  double snr_round_trip;    // 1 kHz, 48k -> 16k -> 48k
  double snr_44k;           // 1 kHz, 44.1k -> 16k
  double ripple_44k;        // tones up to 0.8 of 8 kHz through 44.1k -> 16k
  double alias_44k;         // worst alias of tones 9.6..21 kHz, 44.1k -> 16k
  double alias_48k;         // the same through 48k -> 16k
  double noise_round_trip;  // SNR of the tone noise, 48k -> 16k -> 48k
  double noise_44k;         // the same through 44.1k -> 16k
  double noise_ripple_44k;  // spread of the tone gains through 44.1k -> 16k
};

// Level in dB (against the input tone) of the strongest tone left in the
// output: a tone above the output's Nyquist frequency can only come out as
// an alias.
double WorstAliasDb(Resample r, unsigned long recipe, int from) {
  double worst = -200;
  for (double hz = 9600; hz <= 21000; hz += 700) {
    auto out = r(Tone(from, hz, 0.3, 16000), from, 16000, recipe);
    // The alias of hz at 16 kHz.
    double alias = std::fmod(hz, 16000.0);
    if (alias > 8000)
      alias = 16000 - alias;
    double amp = 0;
    ToneSnrDb(out, 16000, alias, &amp);
    worst = std::max(worst, 20 * std::log10(std::max(amp, 1e-3) / 16000));
  }
  return worst;
}

Quality Measure(Resample r, unsigned long recipe) {
  Quality q;
  auto tone48 = Tone(48000, 1000, 0.5, 16000);
  q.snr_round_trip = ToneSnrDb(
      r(r(tone48, 48000, 16000, recipe), 16000, 48000, recipe), 48000, 1000);
  q.snr_44k = ToneSnrDb(r(Tone(44100, 1000, 0.5, 16000), 44100, 16000, recipe),
                        16000, 1000);
  double lo = 1e9, hi = -1e9;
  for (double hz = 200; hz <= 6400; hz += 400) {
    double amp = 0;
    ToneSnrDb(r(Tone(44100, hz, 0.3, 16000), 44100, 16000, recipe), 16000, hz,
              &amp);
    const double db = 20 * std::log10(amp / 16000);
    lo = std::min(lo, db);
    hi = std::max(hi, db);
  }
  q.ripple_44k = hi - lo;
  q.alias_44k = WorstAliasDb(r, recipe, 44100);
  q.alias_48k = WorstAliasDb(r, recipe, 48000);
  auto noise48 = ToneNoise(48000, 0.3);
  q.noise_round_trip =
      ToneNoiseSnrDb(r(r(noise48, 48000, 16000, recipe), 16000, 48000, recipe),
                     48000, nullptr);
  std::vector<double> gains;
  q.noise_44k = ToneNoiseSnrDb(r(ToneNoise(44100, 0.3), 44100, 16000, recipe),
                               16000, &gains);
  const auto [mn, mx] = std::minmax_element(gains.begin(), gains.end());
  q.noise_ripple_44k = 20 * std::log10(*mx / *mn);
  return q;
}

void Print(const char* name, const Quality& q) {
  printf(
      "%-12s 1k round trip SNR %5.1f dB | 44.1k->16k: 1k SNR %5.1f dB, "
      "ripple to 6.4 kHz %4.2f dB, worst alias %6.1f dB | 48k->16k worst "
      "alias %6.1f dB\n",
      name, q.snr_round_trip, q.snr_44k, q.ripple_44k, q.alias_44k,
      q.alias_48k);
  printf(
      "%-12s noise (40 tones to 6.4 kHz): round trip SNR %5.1f dB | "
      "44.1k->16k SNR %5.1f dB, ripple %4.2f dB\n",
      name, q.noise_round_trip, q.noise_44k, q.noise_ripple_44k);
}

const Quality& OursQuality() {
  static const Quality q = [] {
    Quality m = Measure(&Ours, 0);
    Print("ours", m);
    return m;
  }();
  return q;
}

TEST(ResamplerQualityTest, SideBySideWithSoxr) {
  const Quality& ours = OursQuality();
#ifdef TAVO_HAVE_SOXR
  const Quality quick = Measure(&Soxr, SOXR_QQ);
  const Quality low = Measure(&Soxr, SOXR_LQ);
  Print("soxr quick", quick);
  Print("soxr low", low);
  // soxr's quick setting is the comparable one: a short interpolator with
  // no filter of its own. Ours keeps within 3 dB of it (or beats it) on the
  // 1 kHz round trip and on noise; on noise its unfiltered images and
  // aliases cost it far more than ours.
  EXPECT_GT(ours.snr_round_trip, quick.snr_round_trip - 3);
  EXPECT_GT(ours.noise_round_trip, quick.noise_round_trip - 3);
  EXPECT_GT(ours.noise_44k, quick.noise_44k - 3);
  EXPECT_LT(ours.alias_44k, quick.alias_44k - 20);
  // A 1 kHz tone through 44.1k -> 16k stays short of soxr's figure, and no
  // table can change that: the interpolator picks one of 144 phases by
  // truncating the position, and the timing error that leaves (1/144 of an
  // input sample, rms 1/500) caps a 1 kHz tone at 44.1 kHz near 71 dB.
  // These guard the figures reached against regressions.
  EXPECT_GT(ours.snr_round_trip, 74);
  EXPECT_GT(ours.snr_44k, 68);
  EXPECT_GT(ours.noise_round_trip, 64);
  EXPECT_GT(ours.noise_44k, 56);
  EXPECT_LT(ours.ripple_44k, 0.6);
  EXPECT_LT(ours.noise_ripple_44k, 0.6);
  EXPECT_LT(ours.alias_44k, -34);
  EXPECT_LT(ours.alias_48k, -45);
#else
  TAVO_REQUIRE_PEERS("libsoxr-dev missing (scripts/deps.sh installs it)");
#endif
}

TEST(ResamplerQualityTest, SideBySideWithLibsamplerate) {
#ifdef TAVO_HAVE_SAMPLERATE
  const Quality& ours = OursQuality();
  const Quality linear = Measure(&Libsamplerate, SRC_LINEAR);
  Print("src linear", linear);
  // Its linear interpolator is the comparable setting (its band-limited
  // ones run filters of many taps). Ours matches or beats it on every
  // figure, the 44.1 kHz tone included.
  EXPECT_GT(ours.snr_round_trip, linear.snr_round_trip - 3);
  EXPECT_GT(ours.snr_44k, linear.snr_44k - 3);
  EXPECT_GT(ours.noise_round_trip, linear.noise_round_trip - 3);
  EXPECT_GT(ours.noise_44k, linear.noise_44k - 3);
  EXPECT_LT(ours.alias_44k, linear.alias_44k - 3);
#else
  TAVO_REQUIRE_PEERS(
      "libsamplerate0-dev missing (scripts/deps.sh installs it)");
#endif
}

}  // namespace
