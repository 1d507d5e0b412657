/*
 * Runs both stretchers on a synthetic 200 Hz sound and on silence, then measures the result
 * instead of comparing it with stored samples. The helpers build the sound, extract a channel,
 * find the largest jump between neighbouring samples and estimate the pitch. Together they check
 * that the length changes by whole periods, the pitch stays and the joint makes no click. Refused
 * input must come back unchanged with a length change of 0.
 */
#include "rqse/neteq/time_stretch.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/neteq/audio_multi_vector.h"

namespace webrtc_qos::time_stretch_test {

// Reports itself as uninitialized, so speech detection uses its built-in noise level and does not
// ask for Energy.
class NoNoiseModel : public NoiseLevelSource {
 public:
  bool initialized() const override { return false; }
  int32_t Energy(size_t) const override { return 0; }
};

// A 200 Hz voiced sound: harmonics with falling weights, `channels` alike.
std::vector<int16_t> Harmonic(int fs, size_t n, size_t channels = 1) {
  std::vector<int16_t> v(n * channels);
  for (size_t i = 0; i < n; ++i) {
    double x = 0;
    // Adding h as a phase keeps the harmonics from all starting at zero together. The weights 1/1
    // to 1/6 sum to 2.45, so the peak stays below 19600 and fits 16 bits.
    for (int h = 1; h <= 6; ++h)
      x += std::sin(2 * M_PI * 200.0 * h * i / fs + h) / h;
    for (size_t c = 0; c < channels; ++c)
      v[i * channels + c] = static_cast<int16_t>(8000 * x);
  }
  return v;
}

std::vector<int16_t> Channel(const AudioMultiVector& m, size_t c) {
  std::vector<int16_t> out(m.Size());
  m[c].CopySamples(out.size(), 0, out.data());
  return out;
}

// A click at a joint appears as one unusually large step, so comparing this value before and after
// stretching reveals it. Fewer than two samples give 0.
int MaxStep(const std::vector<int16_t>& x) {
  int m = 0;
  for (size_t i = 1; i < x.size(); ++i)
    m = std::max(m, std::abs(x[i] - x[i - 1]));
  return m;
}

// Fundamental from the strongest of 150..250 Hz in 1 Hz steps (Goertzel).
double PeakHz(const std::vector<int16_t>& x, int fs) {
  double best = 0, best_hz = 0;
  for (double hz = 150; hz <= 250; hz += 0.5) {
    const double c = 2 * std::cos(2 * M_PI * hz / fs);
    double s1 = 0, s2 = 0;
    for (int16_t v : x) {
      const double s = v + c * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    // Signal power at this frequency, computed from the last two filter states alone. Because only
    // a strictly larger power replaces the best, an all-zero signal returns 0.
    const double p = s1 * s1 + s2 * s2 - c * s1 * s2;
    if (p > best) {
      best = p;
      best_hz = hz;
    }
  }
  return best_hz;
}

TEST(TimeStretchTest, AccelerateRefusesShortInputAndStretchesSilence) {
  NoNoiseModel noise;
  Accelerate acc(8000, 1, noise);
  // 232 samples are below the 239 needed at 8 kHz, while the 240 of silence further down are just
  // enough.
  std::vector<int16_t> in(232, 100);
  AudioMultiVector out(1);
  // A nonzero start shows that the refusal itself writes the 0.
  size_t change = 99;
  EXPECT_EQ(TimeStretch::kError,
            acc.Process(in.data(), in.size(), false, &out, &change));
  EXPECT_EQ(0u, change);
  EXPECT_EQ(in, Channel(out, 0));

  std::vector<int16_t> silence(240, 0);
  AudioMultiVector out2(1);
  EXPECT_EQ(TimeStretch::kSuccessLowEnergy,
            acc.Process(silence.data(), silence.size(), false, &out2, &change));
  EXPECT_GT(change, 0u);
  EXPECT_EQ(240 - change, out2.Size());
}

TEST(TimeStretchTest, AccelerateRemovesWholePeriodsOfAVoicedSound) {
  NoNoiseModel noise;
  for (int fs : {8000, 16000, 32000, 48000}) {
    SCOPED_TRACE(fs);
    const size_t n = static_cast<size_t>(fs / 1000 * 30);
    const auto in = Harmonic(fs, n, 2);
    Accelerate acc(fs, 2, noise);
    AudioMultiVector out(2);
    size_t change = 0;
    ASSERT_EQ(TimeStretch::kSuccess,
              acc.Process(in.data(), in.size(), false, &out, &change));
    // One period of 200 Hz, to a sample or two.
    const double period = fs / 200.0;
    // The period is 40 samples at 8 kHz and 240 at 48 kHz; the tolerance grows with the rate, from
    // 2 to 12 samples.
    EXPECT_NEAR(period, static_cast<double>(change), 2.0 * fs / 8000);
    EXPECT_EQ(n - change, out.Size());
    const auto ch0 = Channel(out, 0);
    EXPECT_EQ(ch0, Channel(out, 1));
    EXPECT_NEAR(200.0, PeakHz(ch0, fs), 2.0);  // < 1 %
    // Channel 0 of the input alone, as neighbouring interleaved samples would belong to different
    // channels and hide the real steps.
    std::vector<int16_t> mono(n);
    for (size_t i = 0; i < n; ++i)
      mono[i] = in[2 * i];
    EXPECT_LE(MaxStep(ch0), MaxStep(mono) * 11 / 10);  // no click at the joint

    // Fast mode takes the most whole periods that fit in 15 ms.
    Accelerate fast(fs, 2, noise);
    AudioMultiVector out_fast(2);
    size_t fast_change = 0;
    fast.Process(in.data(), in.size(), true, &out_fast, &fast_change);
    const size_t fs_mult_120 = static_cast<size_t>(fs / 8000 * 120);
    // For a period of 40 at 8 kHz, 120 / 40 = 3 periods are removed, leaving 120 of the 240
    // samples.
    EXPECT_EQ((fs_mult_120 / change) * change, fast_change);
    EXPECT_EQ(n - fast_change, out_fast.Size());
  }
}

TEST(TimeStretchTest, PreemptiveExpandAddsAPeriodAndKeepsOldData) {
  NoNoiseModel noise;
  const int fs = 16000;
  const auto in = Harmonic(fs, 480);
  PreemptiveExpand pe(fs, 1, noise, 80);
  AudioMultiVector out(1);
  size_t change = 0;
  // The 100 old samples end before the 15 ms point, 240 at this rate, so speech may be stretched.
  ASSERT_EQ(TimeStretch::kSuccess,
            pe.Process(in.data(), in.size(), 100, &out, &change));
  EXPECT_NEAR(80.0, static_cast<double>(change), 4.0);
  EXPECT_EQ(480 + change, out.Size());
  const auto y = Channel(out, 0);
  // The old data is untouched.
  EXPECT_EQ(std::vector<int16_t>(in.begin(), in.begin() + 100),
            std::vector<int16_t>(y.begin(), y.begin() + 100));
  EXPECT_NEAR(200.0, PeakHz(y, fs), 2.0);
  EXPECT_LE(MaxStep(y), MaxStep(in) * 11 / 10);

  // Old data within the overlap of the end: refused, input unchanged.
  AudioMultiVector out2(1);
  // 400 old samples plus the overlap of 80 exactly reach the 480 of the input, the smallest old
  // length that is refused.
  EXPECT_EQ(TimeStretch::kError,
            pe.Process(in.data(), in.size(), 400, &out2, &change));
  EXPECT_EQ(0u, change);
  EXPECT_EQ(in, Channel(out2, 0));

  // Silence with old data past 15 ms: kept, the period taken after it.
  std::vector<int16_t> silence(480, 0);
  // Marks a spot in the old data so the last check can see that it did not move; the value is too
  // small to count as speech.
  silence[10] = 5;
  AudioMultiVector out3(1);
  // The 300 old samples pass the 15 ms point, where only a passive signal may still be stretched.
  EXPECT_EQ(TimeStretch::kSuccessLowEnergy,
            pe.Process(silence.data(), silence.size(), 300, &out3, &change));
  EXPECT_EQ(480 + change, out3.Size());
  EXPECT_EQ(5, Channel(out3, 0)[10]);
}

}  // namespace webrtc_qos::time_stretch_test
