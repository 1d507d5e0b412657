/*
 * Checks each filter type against an independent reference: a directly summed mean, difference
 * equations in double precision, or separate mono stages for a stereo one. Inputs are seeded
 * noise, so failures repeat. Signals are fed in several blocks where carried history matters, and
 * the last test expects unsupported settings to end the process.
 */
#include "apm/audio_processing/common/filters.h"

#include <memory>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace webrtc {

namespace {

// Returns a zeroed record with only type and channels set; each test must fill in the lengths and
// coefficients before fliter_proc, whose checks reject a zero nb for the FIR, IIR and
// moving-average types.
std::unique_ptr<Fliter> MakeFliter(int type, int channels) {
  auto f = std::make_unique<Fliter>();
  *f = Fliter{};
  f->type = type;
  f->channels = channels;
  fliter_reset(f.get());
  return f;
}

std::vector<int16_t> Noise(size_t n, int amp, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amp, amp);
  std::vector<int16_t> v(n);
  for (auto& x : v)
    x = static_cast<int16_t>(d(rng));
  return v;
}

// Repeats the stage's own conversion, clamping and then truncating toward zero, so the reference
// differs only in arithmetic precision.
int16_t Trunc16(double v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

TEST(FiltersTest, MovingAverageIsTheTruncatedRunningMean) {
  auto f = MakeFliter(kFliterMovingAverage, 1);
  f->nb = 9;
  const auto x = Noise(3000, 20000, 1);
  std::vector<int16_t> y(x.size());
  // Blocks of odd sizes: the ring and the sum carry over.
  for (size_t done = 0; done < x.size(); done += 777) {
    const int n = static_cast<int>(std::min<size_t>(777, x.size() - done));
    fliter_proc(f.get(), &x[done], n, &y[done]);
  }
  for (size_t i = 0; i < x.size(); ++i) {
    int sum = 0;
    // Before nine samples have arrived the missing ones count as zero, yet the sum is still
    // divided by 9, matching a ring that starts cleared.
    for (size_t j = 0; j < 9 && j <= i; ++j)
      sum += x[i - j];
    ASSERT_EQ(static_cast<int16_t>(sum / 9), y[i]) << i;
  }
}

// FIR and IIR against direct formulas, with blocks longer than the history
// (which the stage runs in pieces), in place, mono and stereo.
TEST(FiltersTest, FirAndIirFollowTheirDifferenceEquations) {
  const std::vector<float> b = {0.25f, 0.5f, 0.125f, -0.0625f, 0.03125f};
  const std::vector<float> a = {1.0f, -0.5f, 0.25f};
  for (int type : {kFliterFir, kFliterIir}) {
    for (int channels : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " ch " << channels);
      auto f = MakeFliter(type, channels);
      std::copy(b.begin(), b.end(), f->b);
      std::copy(a.begin(), a.end(), f->a);
      f->nb = static_cast<int>(b.size());
      f->na = static_cast<int>(a.size());
      const auto x = Noise(2 * 5000, 10000, 2);
      std::vector<int16_t> y = x;
      fliter_proc(f.get(), y.data(), 2 * 1000, y.data());
      // Continues in place from where the first call stopped, so the history must carry over. In
      // mono these 8000 samples exceed the 1652 that fit beside the four kept inputs, which takes
      // five passes.
      fliter_proc(f.get(), y.data() + 2000, 2 * 4000, y.data() + 2000);
      for (int c = 0; c < channels; ++c) {
        std::vector<double> out;
        const size_t frames = x.size() / channels;
        for (size_t i = 0; i < frames; ++i) {
          double acc = 0;
          // j <= i stops at the start of the signal, which equals a history of zeros.
          for (size_t j = 0; j < b.size() && j <= i; ++j)
            acc += b[j] * x[(i - j) * channels + c];
          if (type == kFliterIir) {
            for (size_t j = 1; j < a.size() && j <= i; ++j)
              acc -= a[j] * out[i - j];
          }
          out.push_back(acc);
          // The stage sums in float and the reference in double, so a value close to an integer
          // may truncate to either neighbour; hence the tolerance of 1.
          ASSERT_NEAR(Trunc16(acc), y[i * channels + c], 1) << i;
        }
      }
    }
  }
}

TEST(FiltersTest, SectionsMatchSeparateChannelsAndFlushTinyValues) {
  // Two biquads; the stereo stage equals two mono stages.
  const float b[6] = {0.2f, 0.4f, 0.2f, 0.3f, 0.0f, -0.3f};
  const float a[6] = {1.0f, -0.6f, 0.2f, 1.0f, 0.1f, -0.2f};
  auto stereo = MakeFliter(kFliterSections, 2);
  auto left = MakeFliter(kFliterSections, 1);
  auto right = MakeFliter(kFliterSections, 1);
  for (Fliter* f : {stereo.get(), left.get(), right.get()}) {
    std::copy(b, b + 6, f->b);
    std::copy(a, a + 6, f->a);
    f->order = 2;
    f->sections = 2;
  }
  const auto x = Noise(2 * 1500, 8000, 3);
  std::vector<int16_t> l(1500), r(1500), ys(x.size());
  for (int i = 0; i < 1500; ++i) {
    l[i] = x[2 * i];
    r[i] = x[2 * i + 1];
  }
  // 1500 frames pass through the stereo path as chunks of 512, 512 and 476, while the mono stages
  // take them in one call. Exact equality therefore also shows that neither channel's history
  // leaks into the other.
  fliter_proc(stereo.get(), x.data(), static_cast<int>(x.size()), ys.data());
  fliter_proc(left.get(), l.data(), 1500, l.data());
  fliter_proc(right.get(), r.data(), 1500, r.data());
  for (int i = 0; i < 1500; ++i) {
    ASSERT_EQ(l[i], ys[2 * i]) << i;
    ASSERT_EQ(r[i], ys[2 * i + 1]) << i;
  }

  // A section output of 3e-7 is returned, and remembered, as 0.
  const float pass_b[3] = {3e-7f, 0.0f, 0.0f};
  const float pass_a[3] = {1.0f, -0.5f, 0.0f};
  float xh[3] = {}, yh[3] = {};
  float s[2] = {1.0f, 0.0f};
  filterc(pass_b, pass_a, 2, 1, s, 2, xh, yh);
  EXPECT_EQ(0.0f, s[0]);
  // After the shift, yh[1] is the latest output. A 0 here shows that the flushed value was stored,
  // not the raw 3e-7.
  EXPECT_EQ(0.0f, yh[1]);
  EXPECT_EQ(0.0f, s[1]);
}

TEST(FiltersDeathTest, UnsupportedSettingsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto f = MakeFliter(kFliterSections, 1);
  f->order = 3;
  f->sections = 1;
  int16_t x[4] = {};
  EXPECT_DEATH(fliter_proc(f.get(), x, 4, x), "f->order == 2");
  f = MakeFliter(kFliterMovingAverage, 2);
  // A valid length leaves the channel count as the only setting that can fail.
  f->nb = 3;
  EXPECT_DEATH(fliter_proc(f.get(), x, 4, x), "f->channels == 1");
  f = MakeFliter(kFliterFir, 1);
  // 601 coefficients are one more than the array holds, the smallest length that must be refused.
  f->nb = kFliterMaxCoefs + 1;
  EXPECT_DEATH(fliter_proc(f.get(), x, 4, x), "kFliterMaxCoefs");
}

}  // namespace

}  // namespace webrtc
