#include "apm/audio_processing/limiter/headroom_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "gtest/gtest.h"

namespace webrtc {
namespace {

std::vector<int16_t> Tone(int frames,
                          int channels,
                          double amplitude,
                          double hz,
                          int rate = 48000) {
  std::vector<int16_t> v(static_cast<size_t>(frames) * channels);
  for (int f = 0; f < frames; ++f) {
    const double s = amplitude * 32767 * std::sin(2 * M_PI * hz * f / rate);
    for (int c = 0; c < channels; ++c)
      v[static_cast<size_t>(f) * channels + c] = static_cast<int16_t>(s);
  }
  return v;
}

int Peak(const std::vector<int16_t>& v, size_t from = 0) {
  int p = 0;
  for (size_t i = from; i < v.size(); ++i)
    p = std::max(p, std::abs(static_cast<int>(v[i])));
  return p;
}

// Runs `in` through the limiter in 10 ms blocks, as the capture path does.
std::vector<int16_t> LimitInBlocks(HeadroomLimiter& l,
                                   std::vector<int16_t> in,
                                   int channels,
                                   int block = 480) {
  const int frames = static_cast<int>(in.size()) / channels;
  for (int f = 0; f < frames; f += block)
    l.Process(in.data() + static_cast<size_t>(f) * channels,
              std::min(block, frames - f));
  return in;
}

TEST(HeadroomLimiterTest, QuietSoundIsOnlyDelayed) {
  struct Case {
    int channels, lookahead;
  } cases[] = {{1, 48}, {2, 48}, {1, 1}, {2, 16}};
  for (const Case& c : cases) {
    HeadroomLimiter l(c.channels, c.lookahead, 0.84, 2880);
    const auto in = Tone(4800, c.channels, 0.5, 440);
    const auto out = LimitInBlocks(l, in, c.channels, 333);
    const size_t d = static_cast<size_t>(l.delay_frames()) * c.channels;
    EXPECT_EQ(static_cast<size_t>(c.lookahead - 1) * c.channels, d);
    for (size_t i = 0; i < d; ++i)
      ASSERT_EQ(0, out[i]) << i;
    for (size_t i = d; i < in.size(); ++i)
      ASSERT_EQ(in[i - d], out[i]) << c.channels << " " << i;
    EXPECT_EQ(1.0, l.gain());
  }
}

// A loud burst inside quiet sound: nothing passes the ceiling, the crests
// are held at it (not pushed further down), and the gain comes back after.
TEST(HeadroomLimiterTest, LoudBurstStaysUnderTheCeilingAndRecovers) {
  for (int channels : {1, 2}) {
    HeadroomLimiter l = HeadroomLimiter::ForCapture(48000, channels);
    const int ceiling = static_cast<int>(
        std::pow(10.0, HeadroomLimiter::kCaptureCeilingDb / 20) * 32767);
    auto in = Tone(48000, channels, 0.3, 300);
    const auto loud = Tone(4800, channels, 1.0, 300);
    std::copy(loud.begin(), loud.end(), in.begin() + 9600 * channels);
    // Only the first channel is loud: the second follows its gain.
    if (channels == 2) {
      for (size_t i = 9600 * 2 + 1; i < (9600 + 4800) * 2; i += 2)
        in[i] = static_cast<int16_t>(in[i] / 4);
    }
    const auto out = LimitInBlocks(l, in, channels);
    EXPECT_LE(Peak(out), ceiling);
    EXPECT_GE(Peak(out), ceiling - 40) << "the burst is not pushed down more";
    const size_t d = static_cast<size_t>(l.delay_frames()) * channels;
    // Well after the burst the quiet tone is whole again.
    for (size_t i = 40000 * channels; i < out.size(); ++i)
      ASSERT_EQ(in[i - d], out[i]) << i;
    if (channels == 2) {
      const size_t at = (9600 + 2400) * 2 + d;  // mid-burst, a crest
      for (size_t i = at; i < at + 2 * 160; i += 2) {
        if (std::abs(in[i - d]) > 20000) {
          const double g0 = static_cast<double>(out[i]) / in[i - d];
          const double g1 = static_cast<double>(out[i + 1]) / in[i + 1 - d];
          EXPECT_NEAR(g0, g1, 0.01) << i;
        }
      }
    }
  }
}

// Full-scale square-like input (the gain control's start) and the
// extremes of the sample range.
TEST(HeadroomLimiterTest, ClippedInputAndExtremes) {
  HeadroomLimiter l = HeadroomLimiter::ForCapture(16000, 1);
  std::vector<int16_t> in(16000);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = (i / 40) % 2 ? -32768 : 32767;
  const auto out = LimitInBlocks(l, in, 1, 160);
  const int ceiling = static_cast<int>(
      std::pow(10.0, HeadroomLimiter::kCaptureCeilingDb / 20) * 32767);
  EXPECT_LE(Peak(out), ceiling);
  EXPECT_GT(Peak(out, 8000), ceiling * 9 / 10);
}

// Float input may lie past full scale (a gain raised before the limiter):
// the output stays under the ceiling and keeps the wave's shape instead of
// its clipped flat tops; garbage (NaN, infinities) leaves silence, never an
// undefined conversion.
TEST(HeadroomLimiterTest, FloatInputPastFullScaleKeepsItsShape) {
  const struct {
    double amplitude;  // times full scale
    float poison;      // put in the middle; 0: none
  } kCases[] = {{2.5, 0}, {8.0, 0}, {2.5, NAN}, {2.5, INFINITY}};
  const int ceiling = static_cast<int>(
      std::pow(10.0, HeadroomLimiter::kCaptureCeilingDb / 20) * 32767);
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.amplitude << " x full scale, poison " << c.poison);
    HeadroomLimiter l = HeadroomLimiter::ForCapture(48000, 1);
    std::vector<float> in(48000);
    for (size_t i = 0; i < in.size(); ++i)
      in[i] = static_cast<float>(c.amplitude * 32767 *
                                 std::sin(2 * M_PI * 220 * i / 48000.0));
    if (c.poison != 0)
      in[24000] = c.poison;
    std::vector<int16_t> out(in.size());
    for (size_t f = 0; f < in.size(); f += 480)
      l.Process(in.data() + f, out.data() + f, 480);
    EXPECT_LE(Peak(out), ceiling);
    // Once the gain has settled, the output is the delayed input scaled:
    // a clipped wave would hold the ceiling for a stretch of samples.
    const int delay = l.delay_frames();
    double worst = 0;
    for (size_t i = 40000; i < out.size(); ++i) {
      const double want = in[i - delay] * ceiling / (c.amplitude * 32767);
      worst = std::max(worst, std::fabs(out[i] - want));
    }
    EXPECT_LT(worst, ceiling * 0.02);
  }
}

}  // namespace
}  // namespace webrtc
