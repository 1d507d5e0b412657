// Test tones and their measurement, for the tests of the resamplers and of
// the audio sources built on them.
#ifndef BASE_AUDIO_TESTING_TONES_H_
#define BASE_AUDIO_TESTING_TONES_H_

#include <cmath>
#include <cstdint>
#include <vector>

namespace webrtc {
namespace test {

// `n` frames of a sine of peak `amp`, the same in every channel; `phase`
// counts frames so that consecutive blocks join without a step.
inline std::vector<int16_t> Sine(double hz,
                                 int rate,
                                 int n,
                                 double amp,
                                 long* phase,
                                 int channels = 1) {
  std::vector<int16_t> v(n * channels);
  for (int i = 0; i < n; ++i, ++*phase)
    for (int c = 0; c < channels; ++c)
      v[i * channels + c] =
          static_cast<int16_t>(amp * std::sin(2 * M_PI * hz * *phase / rate));
  return v;
}

// Frequency from rising zero crossings, and RMS, of a mono signal.
inline void Measure(const std::vector<int16_t>& x,
                    int rate,
                    double* hz,
                    double* rms) {
  int crossings = 0, first = -1, last = -1;
  double sum = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    sum += double(x[i]) * x[i];
    if (x[i - 1] < 0 && x[i] >= 0) {
      if (first < 0)
        first = static_cast<int>(i);
      last = static_cast<int>(i);
      ++crossings;
    }
  }
  *hz = crossings > 1 ? (crossings - 1) * double(rate) / (last - first) : 0;
  *rms = std::sqrt(sum / x.size());
}

}  // namespace test
}  // namespace webrtc

#endif  // BASE_AUDIO_TESTING_TONES_H_
