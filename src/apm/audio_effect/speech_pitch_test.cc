// Speech from espeak-ng through the voice-changer presets: the median
// fundamental moves by the preset's ratio. sox's own pitch shift of the
// same speech is measured beside it for reference.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "apm/audio_effect/sound_effect_interface.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"

namespace webrtc {

namespace {

// Both lookups are joined with &&, so the shell returns 0 only when each tool is on the PATH.
bool HaveTools() {
  return system(
             "command -v espeak-ng >/dev/null 2>&1 && "
             "command -v sox >/dev/null 2>&1") == 0;
}

// Loads headerless 16-bit samples in the host's byte order. A file that can't be opened gives an
// empty vector, the same as an empty file, so callers check the size.
std::vector<int16_t> ReadRaw(const std::string& path) {
  std::vector<int16_t> v;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr)
    return v;
  int16_t buf[4096];
  size_t got;
  // fread counts whole 2-byte items, so an odd trailing byte is dropped.
  while ((got = fread(buf, 2, 4096, f)) > 0)
    v.insert(v.end(), buf, buf + got);
  fclose(f);
  return v;
}

// Speech at `rate`, `channels` interleaved (same signal in both).
std::vector<int16_t> Speech(const std::string& dir,
                            int rate,
                            int channels,
                            const char* sox_effect = "") {
  // The wav is synthesised once per directory and reused by later calls; the raw file is
  // overwritten each time, so it has to be read back before the next call.
  const std::string wav = dir + "/speech.wav", raw = dir + "/speech.raw";
  // -D turns off sox's dither, which keeps repeated conversions of the wav identical. The effect
  // text comes last because sox expects effects after the output file.
  std::string cmd =
      "{ test -f " + wav + " || espeak-ng -w " + wav +
      " 'The quick brown fox jumps over the lazy dog. "
      "Several voices are heard in the morning.'; } && sox -V1 -D " +
      wav + " -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
      " -b 16 -e signed -t raw " + raw + " " + sox_effect;
  if (system(cmd.c_str()) != 0)
    return {};
  return ReadRaw(raw);
}

// Median F0 (Hz) of the voiced 40 ms frames of channel 0, measured on a
// 4:1 averaged copy (keeps the test fast) with parabolic peak refinement.
double MedianF0(const std::vector<int16_t>& x, int rate, int channels) {
  // Stepping by 4 * channels and reading at multiples of channels keeps every term on channel 0.
  std::vector<double> d;
  for (size_t i = 0; i + 4 * channels <= x.size(); i += 4 * channels)
    d.push_back(
        (x[i] + x[i + channels] + x[i + 2 * channels] + x[i + 3 * channels]) /
        4.0);
  const double dr = rate / 4.0;
  // At 48000 Hz, dr is 12000, so a frame is 480 samples and the lags run from 30 (400 Hz) to 240
  // (50 Hz).
  const int w = static_cast<int>(dr / 25);
  const int lo = static_cast<int>(dr / 400), hi = static_cast<int>(dr / 50);
  // Two spare entries make r[hi + 1] valid, which the peak refinement reads when the best lag is
  // hi.
  std::vector<double> f0s, r(hi + 2);
  for (size_t i = 0; i + w <= d.size(); i += w / 2) {
    const double* m = &d[i];
    double e = 0;
    for (int k = 0; k < w; ++k)
      e += m[k] * m[k];
    // Frames with an RMS below 500 count as silence and are skipped.
    if (e / w < 500.0 * 500.0)
      continue;
    int best = 0;
    for (int lag = lo - 1; lag <= hi + 1; ++lag) {
      // Each lag is normalised by the energy of its own two overlapping parts, since longer lags
      // sum fewer products and would otherwise score lower.
      double c = 0, e1 = 0, e2 = 0;
      for (int k = 0; k + lag < w; ++k) {
        c += m[k] * m[k + lag];
        e1 += m[k] * m[k];
        e2 += m[k + lag] * m[k + lag];
      }
      r[lag] = c / (sqrt(e1 * e2) + 1e-9);
      // The lags lo - 1 and hi + 1 are computed only as neighbours and can't win. A best of 0
      // means none chosen yet, and the strict comparison keeps the shortest lag on a tie.
      if (lag >= lo && lag <= hi && (best == 0 || r[lag] > r[best]))
        best = lag;
    }
    if (r[best] < 0.7)
      continue;
    const double a = r[best - 1], b = r[best], c = r[best + 1];
    const double den = a - 2 * b + c;
    // Vertex of the parabola through the three points. With 0.80, 0.90 and 0.86, den is -0.14 and
    // shift is about 0.21, so lag 100 at 12000 Hz reads as 119.7 Hz rather than 120.
    const double shift = den != 0 ? 0.5 * (a - c) / den : 0;
    f0s.push_back(dr / (best + std::clamp(shift, -0.5, 0.5)));
  }
  // Too few voiced frames give 0, which fails the caller's lower bound on the input pitch.
  if (f0s.size() < 10)
    return 0;
  std::nth_element(f0s.begin(), f0s.begin() + f0s.size() / 2, f0s.end());
  return f0s[f0s.size() / 2];
}

// Runs `in` through a handle in 10 ms blocks; returns the output and the
// number of input samples taken.
std::vector<int16_t> RunChain(SoundEffectHandle* h,
                              const std::vector<int16_t>& in,
                              int rate,
                              int channels,
                              size_t* taken) {
  // 480 samples at 48000 Hz mono, 882 at 44100 Hz stereo. tmp has room for two blocks from one
  // call.
  const int block = rate / 100 * channels;
  std::vector<int16_t> out, tmp(2 * block);
  *taken = 0;
  // A partial block at the end is never fed, so taken can be smaller than in.size() and is what
  // the length checks must use.
  for (size_t k = 0; k + block <= in.size(); k += block) {
    int count = 0;
    EXPECT_EQ(0, SoundEffect_Process(h, &in[k], block, tmp.data(), &count));
    out.insert(out.end(), tmp.begin(), tmp.begin() + count);
    *taken += block;
  }
  return out;
}

TEST(SpeechPitchTest, PresetsShiftTheFundamental) {
  if (!HaveTools())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  // mkdtemp rewrites the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/effect_speechXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl;
  struct Case {
    int mode;
    double ratio;
  } cases[] = {{1, 0.75}, {2, 1.414}, {3, 1.6}, {9, 0.75}};
  for (int rate_case = 0; rate_case < 2; ++rate_case) {
    const int rate = rate_case == 0 ? 48000 : 44100;
    const int channels = rate_case == 0 ? 1 : 2;
    const auto in = Speech(dir, rate, channels);
    ASSERT_GT(in.size(), static_cast<size_t>(rate));
    const double f0_in = MedianF0(in, rate, channels);
    ASSERT_GT(f0_in, 60.0);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << rate << " Hz mode " << c.mode);
      // The deleter frees the handle even when a failed ASSERT returns from the test early.
      std::unique_ptr<SoundEffectHandle, int (*)(SoundEffectHandle*)> h(
          SoundEffect_Create(rate, channels), &SoundEffect_Destroy);
      ASSERT_NE(nullptr, h);
      ASSERT_EQ(0, SoundEffect_SetVoiceChangerPreMode(h.get(), c.mode));
      size_t taken = 0;
      const auto out = RunChain(h.get(), in, rate, channels, &taken);
      // Mode 9 adds reverb 6, which smears the contour: compare with the
      // same reverb unshifted.
      double f0_ref = f0_in;
      if (c.mode == 9) {
        std::unique_ptr<SoundEffectHandle, int (*)(SoundEffectHandle*)> ref(
            SoundEffect_Create(rate, channels), &SoundEffect_Destroy);
        ASSERT_EQ(0, SoundEffect_SetReverbPreMode(ref.get(), 6));
        size_t t2 = 0;
        f0_ref = MedianF0(RunChain(ref.get(), in, rate, channels, &t2), rate,
                          channels);
      }
      // Same length as the input less a start-up latency under 100 ms.
      EXPECT_LE(out.size(), taken);
      // The latency is added on the left because both sizes are unsigned and a subtraction could
      // wrap.
      EXPECT_GE(out.size() + static_cast<size_t>(rate / 10) * channels, taken);
      const double f0_out = MedianF0(out, rate, channels);
      // sox takes cents: 0.75 becomes -498 and 1.6 becomes 813 after truncation.
      const std::string sox_effect =
          "pitch " + std::to_string(static_cast<int>(1200 * log2(c.ratio)));
      const double f0_sox = MedianF0(
          Speech(dir, rate, channels, sox_effect.c_str()), rate, channels);
      // The sox figures are only printed; no check depends on them.
      printf(
          "%d Hz x%d mode %d: F0 in %.1f, ours %.1f (x%.3f), sox %.1f "
          "(x%.3f)\n",
          rate, channels, c.mode, f0_in, f0_out, f0_out / f0_in, f0_sox,
          f0_sox / f0_in);
      // The tolerance scales with the ratio: 0.75 may miss by 0.0225, 1.6 by 0.048.
      EXPECT_NEAR(c.ratio, f0_out / f0_ref, 0.03 * c.ratio) << f0_ref;
    }
  }
  std::string rm = "rm -rf " + dir;
  (void)system(rm.c_str());
}

}  // namespace

}  // namespace webrtc
