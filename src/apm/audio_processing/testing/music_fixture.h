// Test support, header only: piano-like chords (three notes with four
// decaying harmonics each, a new chord every 400 ms) as 16-bit mono.
#ifndef APM_AUDIO_PROCESSING_TESTING_MUSIC_FIXTURE_H_
#define APM_AUDIO_PROCESSING_TESTING_MUSIC_FIXTURE_H_

#include <math.h>
#include <stdint.h>

#include <vector>

namespace apm_test {

inline std::vector<int16_t> Chords(int rate,
                                   double seconds,
                                   double amplitude = 3000) {
  const double roots[] = {261.63, 220.0, 174.61, 196.0};
  const size_t chord_len = static_cast<size_t>(0.4 * rate);
  std::vector<int16_t> x(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < x.size(); ++i) {
    const int chord = (i / chord_len) % 4;
    const double t = double(i % chord_len) / rate;
    double v = 0;
    for (double ratio : {1.0, 1.25, 1.5}) {
      const double f0 = roots[chord] * ratio;
      for (int h = 1; h <= 4; ++h)
        v += sin(2 * M_PI * f0 * h * t) / (h * h);
    }
    x[i] = static_cast<int16_t>(amplitude * exp(-3.0 * t) * v);
  }
  return x;
}

}  // namespace apm_test

#endif  // APM_AUDIO_PROCESSING_TESTING_MUSIC_FIXTURE_H_
