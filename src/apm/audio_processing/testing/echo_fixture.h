// Test support, header only: a synthetic echo path (bulk delay and an
// exponentially decaying noise tail), a far-end signal, the echo it makes,
// and the figures the echo tests measure (ERLE, near-end distortion).
#ifndef APM_AUDIO_PROCESSING_TESTING_ECHO_FIXTURE_H_
#define APM_AUDIO_PROCESSING_TESTING_ECHO_FIXTURE_H_

#include <stdint.h>

#include <cmath>
#include <random>
#include <vector>

#include "apm/audio_processing/mdf/spx_fft.h"

namespace apm_test {

// Room response: `delay_ms` of bulk delay, then a Gaussian noise tail whose
// envelope falls 60 dB over `decay_ms`, scaled to an energy gain of
// `gain_db`.
inline std::vector<float> RoomResponse(int rate,
                                       float delay_ms,
                                       float decay_ms,
                                       float gain_db,
                                       unsigned seed) {
  const int delay = static_cast<int>(rate * delay_ms / 1000.0f);
  const int tail = static_cast<int>(rate * decay_ms / 1000.0f);
  std::vector<float> h(delay + tail, 0.0f);
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  double energy = 0;
  for (int i = 0; i < tail; ++i) {
    const float env = std::pow(10.0f, -3.0f * i / tail);  // -60 dB at the end
    h[delay + i] = g(rng) * env;
    energy += double(h[delay + i]) * h[delay + i];
  }
  const double want = std::pow(10.0, gain_db / 10.0);
  const float scale = static_cast<float>(std::sqrt(want / energy));
  for (float& v : h)
    v *= scale;
  return h;
}

// Coloured noise with a syllable-like on/off envelope at `rms_dbfs`
// (measured over the active parts), `seconds` long.
inline std::vector<float> TalkerLikeNoise(int rate,
                                          float seconds,
                                          float rms_dbfs,
                                          unsigned seed) {
  const int len = static_cast<int>(rate * seconds);
  std::vector<float> s(len);
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  float lp = 0, lp2 = 0;
  for (int i = 0; i < len; ++i) {
    lp = 0.6f * lp + g(rng);
    lp2 = lp - 0.3f * lp2;
    const float t = static_cast<float>(i) / rate;
    // 4 Hz syllables, never fully silent so the far end stays active.
    const float env = 0.55f + 0.45f * std::sin(2.0f * float(M_PI) * 4.0f * t);
    s[i] = lp2 * env;
  }
  double e = 0;
  for (float v : s)
    e += double(v) * v;
  const double rms = std::sqrt(e / len);
  const double want = 32768.0 * std::pow(10.0, rms_dbfs / 20.0);
  for (float& v : s)
    v = static_cast<float>(v * want / rms);
  return s;
}

// Linear convolution of x with h (overlap-add over the kiss FFT), same
// length as x.
inline std::vector<float> Convolve(const std::vector<float>& x,
                                   const std::vector<float>& h) {
  int nfft = 2;
  while (nfft < 2 * static_cast<int>(h.size()))
    nfft *= 2;
  const int hop = nfft - static_cast<int>(h.size()) + 1;
  webrtc::SpxFftSetup* s = spx_fft_init(nfft);
  std::vector<float> H(nfft), buf(nfft), B(nfft), y(x.size() + nfft, 0.0f);
  std::vector<float> hp(nfft, 0.0f);
  for (size_t i = 0; i < h.size(); ++i)
    hp[i] = h[i];
  spx_fft(s, hp.data(), H.data());
  for (size_t start = 0; start < x.size(); start += hop) {
    for (int i = 0; i < nfft; ++i) {
      const size_t k = start + i;
      buf[i] = (i < hop && k < x.size()) ? x[k] : 0.0f;
    }
    spx_fft(s, buf.data(), B.data());
    // Both spectra carry 1/N; one factor N restores the product's scale.
    B[0] *= H[0] * nfft;
    for (int i = 1; i < nfft - 1; i += 2) {
      const float re = B[i] * H[i] - B[i + 1] * H[i + 1];
      const float im = B[i] * H[i + 1] + B[i + 1] * H[i];
      B[i] = re * nfft;
      B[i + 1] = im * nfft;
    }
    B[nfft - 1] *= H[nfft - 1] * nfft;
    spx_ifft(s, B.data(), buf.data());
    for (int i = 0; i < nfft; ++i)
      y[start + i] += buf[i];
  }
  spx_fft_destroy(s);
  y.resize(x.size());
  return y;
}

inline int16_t ToS16(float v) {
  if (v > 32767.0f)
    return 32767;
  if (v < -32768.0f)
    return -32768;
  return static_cast<int16_t>(std::lround(v));
}

inline std::vector<float> WhiteNoise(size_t len,
                                     float rms_dbfs,
                                     unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(
      0.0f, 32768.0f * std::pow(10.0f, rms_dbfs / 20.0f));
  std::vector<float> v(len);
  for (float& s : v)
    s = g(rng);
  return v;
}

// ERLE in dB over [begin, end): microphone energy over output energy,
// counting only frames of `frame` samples where the far end is active
// (above -50 dBFS).
inline double ErleDb(const std::vector<int16_t>& mic,
                     const std::vector<int16_t>& out,
                     const std::vector<int16_t>& far,
                     size_t begin,
                     size_t end,
                     int frame) {
  double em = 0, eo = 0;
  for (size_t f = begin; f + frame <= end; f += frame) {
    double ef = 0;
    for (int i = 0; i < frame; ++i)
      ef += double(far[f + i]) * far[f + i];
    if (ef / frame < std::pow(32768.0 * std::pow(10.0, -50.0 / 20.0), 2))
      continue;
    for (int i = 0; i < frame; ++i) {
      em += double(mic[f + i]) * mic[f + i];
      eo += double(out[f + i]) * out[f + i];
    }
  }
  return 10.0 * std::log10((em + 1e-9) / (eo + 1e-9));
}

// Near-end distortion in dB: energy of (output - clean near) relative to
// the clean near signal, over [begin, end).
inline double DistortionDb(const std::vector<int16_t>& out,
                           const std::vector<float>& clean,
                           size_t begin,
                           size_t end) {
  double ed = 0, ec = 0;
  for (size_t i = begin; i < end; ++i) {
    const double d = out[i] - clean[i];
    ed += d * d;
    ec += double(clean[i]) * clean[i];
  }
  return 10.0 * std::log10((ed + 1e-9) / (ec + 1e-9));
}

}  // namespace apm_test

#endif  // APM_AUDIO_PROCESSING_TESTING_ECHO_FIXTURE_H_
