// Measures the fixed-point resampler's quality and, in the same program,
// libsoxr's at its quick and low quality settings.
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/audio/silk_resampler.h"
#include "gtest/gtest.h"

#ifdef TAVO_HAVE_SOXR
#include <soxr.h>
#endif

namespace {

using Resample = std::vector<int16_t> (*)(const std::vector<int16_t>&, int,
                                          int, unsigned long);

std::vector<int16_t> Ours(const std::vector<int16_t>& in, int from, int to,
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
std::vector<int16_t> Soxr(const std::vector<int16_t>& in, int from, int to,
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

// SNR (THD+N) of a tone: fit a*sin + b*cos + c at the known frequency over
// the middle half and compare the fit with what is left.
double ToneSnrDb(const std::vector<int16_t>& x, int rate, double hz,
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
    v[i] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * hz * i / rate)));
  return v;
}

struct Quality {
  double snr_round_trip;  // 1 kHz, 48k -> 16k -> 48k
  double snr_44k;         // 1 kHz, 44.1k -> 16k
  double ripple_44k;      // tones up to 0.8 of 8 kHz through 44.1k -> 16k
  double alias_44k;       // worst alias of tones 9.6..21 kHz, 44.1k -> 16k
  double alias_48k;       // the same through 48k -> 16k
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
  q.snr_round_trip =
      ToneSnrDb(r(r(tone48, 48000, 16000, recipe), 16000, 48000, recipe),
                48000, 1000);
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
  return q;
}

void Print(const char* name, const Quality& q) {
  printf("%-12s 1k round trip SNR %5.1f dB | 44.1k->16k: 1k SNR %5.1f dB, "
         "ripple to 6.4 kHz %4.2f dB, worst alias %6.1f dB | 48k->16k worst "
         "alias %6.1f dB\n",
         name, q.snr_round_trip, q.snr_44k, q.ripple_44k, q.alias_44k,
         q.alias_48k);
}

TEST(ResamplerQualityTest, SideBySideWithSoxr) {
  const Quality ours = Measure(&Ours, 0);
  Print("ours", ours);
#ifdef TAVO_HAVE_SOXR
  const Quality quick = Measure(&Soxr, SOXR_QQ);
  const Quality low = Measure(&Soxr, SOXR_LQ);
  Print("soxr quick", quick);
  Print("soxr low", low);
  // The 1 kHz figures are capped by the interpolation kernel, not by the
  // tables: it picks one of 144 phases by truncating the position, and the
  // timing error that leaves (up to 1/144 of an input sample) costs a 1 kHz
  // tone about 64 dB at 32 kHz and 67 dB at 44.1 kHz even with an ideal
  // table. Where soxr's quick setting pays instead (it does not filter
  // before decimating, so tones above 8 kHz fold back at full level), ours
  // rejects aliases. These guard the figures reached against regressions.
  EXPECT_GT(ours.snr_round_trip, 63);
  EXPECT_GT(ours.snr_44k, 62);
  EXPECT_LT(ours.ripple_44k, 0.6);
  EXPECT_LT(ours.alias_44k, -34);
  EXPECT_LT(ours.alias_48k, -45);
  EXPECT_LT(ours.alias_44k, quick.alias_44k - 20);
#else
  GTEST_SKIP() << "libsoxr-dev missing (scripts/deps.sh installs it)";
#endif
}

}  // namespace
