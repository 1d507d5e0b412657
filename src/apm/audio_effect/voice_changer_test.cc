/*
 * Drives the voice changer through its public calls and checks both the samples it returns and
 * fields of its state. A helper builds an initialised handle, a test selects an effect by key, and
 * fixed-size blocks then pass through the processing call. The delay tests recover the vibrato
 * sweep from the samples, while the stretcher test calls the inner pitch layer directly. Blocks of
 * one signal have to go through the same handle in order, since the delayed sound of one block
 * comes out in later ones.
 */
#include "apm/audio_effect/voice_changer.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace webrtc {

namespace {

// Frees through the library's own call, so a handle is released even when a failed ASSERT returns
// from the test early.
struct VcDeleter {
  void operator()(vc_channel_memory* vc) const { audio_voicechange_free(vc); }
};
using VcPtr = std::unique_ptr<vc_channel_memory, VcDeleter>;

// Uses EXPECT because ASSERT needs a void function. The stored pitch is -7 semitones with tempo
// and rate change at 0.
VcPtr MakeVc(int channels, int rate) {
  vc_channel_memory* vc = nullptr;
  EXPECT_EQ(0, audio_voicechange_create(&vc));
  EXPECT_EQ(0, audio_voicechange_init(vc, channels, rate, 1, 0, -7, 0));
  return VcPtr(vc);
}

TEST(VoiceChangerTest, KeysAndDeferredTypes) {
  VcPtr vc = MakeVc(1, 48000);
  int v = 0;
  EXPECT_EQ(0, audio_voicechange_set(vc.get(), "getversion", 0, &v));
  EXPECT_EQ(5, v);
  ASSERT_EQ(0, audio_voicechange_set(vc.get(), "key", 5, nullptr));
  EXPECT_EQ(10, audio_voicechange_set(vc.get(), "key", 7, nullptr));
  EXPECT_EQ(10, audio_voicechange_set(vc.get(), "nokey", 1, nullptr));
  // Still the state of key 5: the two rejected calls above must not have changed it. The delay of
  // 624 samples is 13 ms at 48 kHz.
  EXPECT_EQ(-1, vc->voice_type);
  EXPECT_EQ(5, vc->effect_type);
  EXPECT_EQ(624, vc->echo.delay);
  // "et" stores; the echo keeps running until "set" reconfigures.
  EXPECT_EQ(0, audio_voicechange_set(vc.get(), "et", 1, nullptr));
  EXPECT_EQ(0.0f, vc->reverb.comb_delay[0]);
  EXPECT_EQ(0, audio_voicechange_set(vc.get(), "set", 0, nullptr));
  // 1440 samples are 30 ms at 48 kHz. The value was still 0 after "et", which shows that "set"
  // does the configuring.
  EXPECT_FLOAT_EQ(1440, vc->reverb.comb_delay[0]);
  EXPECT_EQ(-2, audio_voicechange_init(vc.get(), 3, 48000, 1, 0, 0, 0));
  EXPECT_EQ(-2, audio_voicechange_init(vc.get(), 1, 22050, 1, 0, 0, 0));
}

TEST(VoiceChangerTest, Key5IsAVibratoDelayOf2To24Ms) {
  VcPtr vc = MakeVc(1, 48000);
  ASSERT_EQ(0, audio_voicechange_set(vc.get(), "key", 5, nullptr));
  // One second of silence with an impulse every 4800 samples. The spacing of 100 ms exceeds the
  // longest delay of 1152 samples, so i % 4800 is the lag behind the impulse that caused an output
  // sample.
  const int n = 48000;
  std::vector<int16_t> in(n, 0), out(n);
  for (int i = 0; i < n; i += 4800)
    in[i] = 10000;
  std::vector<int16_t> block(480 + 960);
  for (int k = 0; k < n; k += 480) {
    int count = -1;
    ASSERT_EQ(
        0, audio_voicechange_proc(vc.get(), &in[k], 480, block.data(), &count));
    ASSERT_EQ(480, count);
    std::copy(block.begin(), block.begin() + 480, out.begin() + k);
  }
  int min_lag = n, max_lag = 0;
  for (int i = 0; i < n; ++i) {
    if (out[i] == 0)
      continue;
    min_lag = std::min(min_lag, i % 4800);
    max_lag = std::max(max_lag, i % 4800);
  }
  EXPECT_GE(min_lag, 96);    // 2 ms
  EXPECT_LE(max_lag, 1152);  // 24 ms
}

// The delay of key 5 measured from the signals alone: a sliding
// cross-correlation of output against input gives the delay of every 128
// samples, and a least-squares sine fit of that track gives the sweep.
TEST(VoiceChangerTest, Key5SweepMeasuredByCrossCorrelation) {
  constexpr int kRate = 48000, kBlock = 480, kLen = 4 * kRate;
  VcPtr vc = MakeVc(1, kRate);
  ASSERT_EQ(0, audio_voicechange_set(vc.get(), "key", 5, nullptr));
  // Low-passed noise: its correlation peak is a few dozen samples wide, so
  // a window whose delay drifts by up to 22 samples still peaks at the
  // window's mean delay.
  std::vector<int16_t> in(kLen), out(kLen), block(3 * kBlock);
  // A fixed seed makes the noise the same on every run; the unsigned arithmetic wraps by
  // definition.
  uint32_t seed = 7;
  double s1 = 0, s2 = 0;
  for (int i = 0; i < kLen; ++i) {
    seed = seed * 1664525u + 1013904223u;
    s1 = 0.98 * s1 + ((seed >> 16) / 32768.0 - 1.0);
    s2 = 0.98 * s2 + s1;
    in[i] = static_cast<int16_t>(std::clamp(s2 * 60, -32000.0, 32000.0));
  }
  for (int k = 0; k < kLen; k += kBlock) {
    int count = -1;
    ASSERT_EQ(0, audio_voicechange_proc(vc.get(), &in[k], kBlock, block.data(),
                                        &count));
    ASSERT_EQ(kBlock, count);
    std::copy(block.begin(), block.begin() + kBlock, out.begin() + k);
  }

  // The search reaches past the expected 1152 samples, so a longer delay would show up. Windows
  // start at kMaxLag, which keeps start + k - lag from going below 0.
  constexpr int kWin = 128, kHop = 128, kMaxLag = 1300;
  auto correlation = [&](int start, int lag) {
    double c = 0, ex = 0, ey = 0;
    for (int k = 0; k < kWin; ++k) {
      const double y = out[start + k], x = in[start + k - lag];
      c += x * y;
      ex += x * x;
      ey += y * y;
    }
    // Normalising by both energies makes the result independent of level. The small constant
    // avoids a division by zero in silence.
    return c / (sqrt(ex * ey) + 1e-9);
  };
  std::vector<double> times, lags;
  double worst = 1;
  int lag = 0;
  for (int start = kMaxLag; start + kWin <= kLen; start += kHop) {
    // Whole range for the first window, then follow the track.
    const int lo = lags.empty() ? 0 : std::max(0, lag - 48);
    // A sweep of 528 samples at 2.461 Hz moves at most about 22 samples per hop, so 48 either way
    // is enough to follow it.
    const int hi = lags.empty() ? kMaxLag : std::min(kMaxLag, lag + 48);
    double best = -2;
    for (int l = lo; l <= hi; ++l) {
      const double r = correlation(start, l);
      if (r > best) {
        best = r;
        lag = l;
      }
    }
    ASSERT_GT(best, 0.7) << "at " << start;
    worst = std::min(worst, best);
    times.push_back((start + kWin / 2.0) / kRate);
    lags.push_back(lag);
  }
  EXPECT_GE(*std::min_element(lags.begin(), lags.end()), 96 - 4);
  EXPECT_LE(*std::max_element(lags.begin(), lags.end()), 1152 + 4);

  // lag(t) = c + a cos(2 pi f t) + b sin(2 pi f t), best f on a 1 mHz grid.
  double best_f = 0, best_res = 1e300, centre = 0, depth = 0;
  for (double f = 1.5; f <= 3.5; f += 0.001) {
    // Normal equations of the fit for one frequency: a 3 by 3 matrix with the right-hand side in
    // column 3. For a fixed f the model is linear in c, a and b, so only f needs a search.
    double m[3][4] = {};
    for (size_t i = 0; i < lags.size(); ++i) {
      const double v[3] = {1, cos(2 * M_PI * f * times[i]),
                           sin(2 * M_PI * f * times[i])};
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
          m[r][c] += v[r] * v[c];
        m[r][3] += v[r] * lags[i];
      }
    }
    for (int p = 0; p < 3; ++p) {  // Gauss-Jordan, the matrix is well posed
      for (int r = 0; r < 3; ++r) {
        if (r == p)
          continue;
        const double k = m[r][p] / m[p][p];
        for (int c = p; c < 4; ++c)
          m[r][c] -= k * m[p][c];
      }
    }
    // Elimination left the matrix diagonal but not scaled to ones, so each unknown is its
    // right-hand side over its pivot.
    const double c0 = m[0][3] / m[0][0], a = m[1][3] / m[1][1],
                 b = m[2][3] / m[2][2];
    double res = 0;
    for (size_t i = 0; i < lags.size(); ++i) {
      const double e = lags[i] - c0 - a * cos(2 * M_PI * f * times[i]) -
                       b * sin(2 * M_PI * f * times[i]);
      res += e * e;
    }
    if (res < best_res) {
      best_res = res;
      best_f = f;
      centre = c0;
      // The phase of the sweep is unknown, so its amplitude combines the cosine and sine parts.
      depth = hypot(a, b);
    }
  }
  const double rms = sqrt(best_res / lags.size());
  printf(
      "key 5 sweep: %.3f Hz, delay %.1f +- %.1f samples, fit rms %.2f, "
      "worst r %.3f\n",
      best_f, centre, depth, rms, worst);
  EXPECT_NEAR(2.461, best_f, 0.01);
  EXPECT_NEAR(624, centre, 6);  // 13 ms
  // With the centre above, 624 - 528 = 96 and 624 + 528 = 1152, the 2 ms and 24 ms limits.
  EXPECT_NEAR(528, depth, 10);  // 11 ms
  EXPECT_LT(rms, 6);            // a sine sweep, nothing else
}

TEST(VoiceChangerTest, StretcherPathReportsEveryBlock) {
  VoiceChangerBySoundTouch_channel_memory* m =
      new VoiceChangerBySoundTouch_channel_memory();
  AU_st_init(m, 1, 48000, 1, 0, -7, 0);
  std::vector<int16_t> in(480), out(960);
  for (int i = 0; i < 480; ++i)
    in[i] = static_cast<int16_t>(5000 * sin(2 * M_PI * 220 * i / 48000.0));
  int first_zeros = -1;
  for (int k = 0; k < 50; ++k) {
    int count = 0;
    const int zeros = AU_st_proc(m, in.data(), 480, out.data(), &count);
    EXPECT_EQ(480, count);
    if (k == 0)
      first_zeros = zeros;
    // The first blocks may be padded while the stretcher fills up; after that it has to keep pace
    // with the input.
    if (k > 20)
      EXPECT_EQ(0, zeros) << k;
  }
  EXPECT_EQ(480, first_zeros);
  int c = 0;
  // One sample more than kStMaxBlock, so the call has to refuse it.
  std::vector<int16_t> big(1921);
  EXPECT_EQ(-1, AU_st_proc(m, big.data(), 1921, big.data(), &c));
  delete m;
}

TEST(VoiceChangerTest, RobotAndPitchKeysProduceWholeBlocks) {
  for (const char* key : {"robot_AlphaGo", "key"}) {
    for (int value : {1, 2, 4, 6}) {
      VcPtr vc = MakeVc(2, 44100);
      ASSERT_EQ(0, audio_voicechange_set(vc.get(), key, value, nullptr));
      // 882 samples are 10 ms of stereo at 44100 Hz, and the output has room for a further 20 ms.
      std::vector<int16_t> in(882), out(882 + 1764);
      for (int i = 0; i < 441; ++i)
        in[2 * i] = in[2 * i + 1] =
            static_cast<int16_t>(8000 * sin(2 * M_PI * 200 * i / 44100.0));
      long energy = 0;
      for (int k = 0; k < 60; ++k) {
        int count = -1;
        ASSERT_EQ(0, audio_voicechange_proc(vc.get(), in.data(), 882,
                                            out.data(), &count));
        // A call may return no block at all, but never part of one.
        EXPECT_EQ(0, count % 882) << key << value;
        for (int i = 0; i < count; ++i)
          energy += std::abs(out[i]);
      }
      EXPECT_GT(energy, 0) << key << " " << value;
      // The robot key is tried with the value 1 only; the loop over values is meant for "key".
      if (key[0] == 'r')
        break;
    }
  }
}

}  // namespace

}  // namespace webrtc
