// Soak: the MDF canceller, its residual echo estimator and the speech
// preprocessor on random speech, noise, silence, clipping, echo-path
// changes, resets and mode switches. CI runs 10 s of audio; set
// TAVO_SOAK_SECONDS (e.g. 3600) for a long run, faster than real time in an
// optimised build.
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <vector>

#include "apm/audio_processing/mdf/mdf.h"
#include "apm/audio_processing/mdf/mdf_residual.h"
#include "apm/audio_processing/mdf/spx_preprocess.h"
#include "apm/audio_processing/testing/echo_fixture.h"
#include "apm/audio_processing/testing/echo_speech.h"
#include "gtest/gtest.h"

namespace webrtc {

#if defined(__SANITIZE_ADDRESS__)
// The allocation hooks belong to the sanitizer runtime, so counting exists just in builds that
// define __SANITIZE_ADDRESS__; in others the test prints a note in place of the check.
#define SOAK_COUNTS_ALLOCATIONS 1
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t),
    void (*free_hook)(const volatile void*));
#else
#define SOAK_COUNTS_ALLOCATIONS 0
#endif

namespace {

constexpr int kN = 128;
constexpr int kRate = 16000;

// Gate for the hook: true just around the two processing calls, so allocations made by the test's
// own setup, signal generation and failure messages are not counted.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

#if SOAK_COUNTS_ALLOCATIONS
// Runs inside malloc, so it must not allocate itself; it does no more than touch two atomics.
void OnMalloc(const volatile void*, size_t) {
  if (g_counting.load(std::memory_order_relaxed))
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}
void OnFree(const volatile void*) {}
#endif

// Streaming FIR for the echo path.
struct EchoPath {
  // Order matters: members are initialised as declared, and hist takes its length from h after the
  // taps have been moved in.
  std::vector<float> h, hist;
  size_t pos = 0;
  explicit EchoPath(std::vector<float> taps)
      : h(std::move(taps)), hist(h.size(), 0.0f) {}
  // Circular convolution: the new sample lands at pos and the taps walk backwards from there with
  // wrap-around. With 3 taps and pos 0 it reads hist[0], hist[2], hist[1], newest to oldest. Needs
  // at least one tap.
  float Step(float x) {
    hist[pos] = x;
    float y = 0;
    size_t j = pos;
    for (float t : h) {
      y += t * hist[j];
      j = j == 0 ? hist.size() - 1 : j - 1;
    }
    pos = pos + 1 == hist.size() ? 0 : pos + 1;
    return y;
  }
};

TEST(SpxPreprocessSoakTest, RandomSpeechAndNoise) {
#if SOAK_COUNTS_ALLOCATIONS
  // Static, so repeated runs of the test in one process install the hooks once; a second hook
  // would count each allocation twice. The call returns 0 on failure.
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
  ASSERT_TRUE(installed);
#endif
  double seconds = 10;
  // atof gives 0 for text that is not a number, which the lower bound turns into 1 s, or 125
  // frames.
  if (const char* env = getenv("TAVO_SOAK_SECONDS"))
    seconds = std::max(1.0, atof(env));

  // Talkers: espeak-ng speech when present, else syllabic noise.
  std::vector<float> far_talk =
      apm_test::SpokenText(apm_test::kFarText, "en-us", kRate, 20.0f, -20.0f);
  std::vector<float> near_talk = apm_test::SpokenText(
      apm_test::kNearText, "en-gb+f3", kRate, 10.0f, -20.0f);
  if (far_talk.empty() || near_talk.empty()) {
    far_talk = apm_test::TalkerLikeNoise(kRate, 20.0f, -20.0f, 1);
    near_talk = apm_test::TalkerLikeNoise(kRate, 10.0f, -20.0f, 2);
  }

  MdfState* mdf = mdf_create(kN, 5376, 1, 1);
  SpxPreprocessState* pre = spx_preprocess_create(kN, kRate);
  ASSERT_NE(mdf, nullptr);
  ASSERT_NE(pre, nullptr);
  ASSERT_EQ(spx_preprocess_ctl(pre, kSpxPreprocessSetEchoState, mdf), 0);
  float* gains = nullptr;
  spx_preprocess_ctl(pre, kSpxPreprocessGetGains, &gains);

  std::mt19937 rng(20261212);
  std::uniform_real_distribution<float> uni(0.0f, 1.0f);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  // A short path: the canceller is the subject, not the room.
  EchoPath path(apm_test::RoomResponse(kRate, 4, 16, -6, 3));

  // 10 s gives 160000 / 128 = 1250 frames, which is ten segments of 125.
  const long frames = static_cast<long>(seconds * kRate / kN);
  const int seg_frames = kRate / kN;  // one-second segments
  const int modes[] = {5, 6, 0, 3};
  std::vector<int16_t> near(kN), far(kN), out(kN);
  float far_gain = 1, near_gain = 0, noise_rms = 1, echo_gain = 1;
  bool silent = false, clip = false;
  size_t far_pos = 0, near_pos = 0;
  long bad_frames = 0, resets = 0;
  MdfResidualProbe probe{};
  for (long f = 0; f < frames; ++f) {
    if (f % seg_frames == 0) {
      const long seg = f / seg_frames;
      // The mode changes every 60 segments, so a 10 s run stays in mode 5 and a full cycle through
      // the four takes 240 s. Canceller and preprocessor must get the same mode.
      if (seg % 60 == 0) {
        int mode = modes[(seg / 60) % 4];
        mdf_ctl(mdf, kMdfSetResidualMode, &mode);
        spx_preprocess_ctl(pre, kSpxPreprocessSetNlpMode, &mode);
      }
      // Far end: muted in about 15% of segments, else 0 to -50 dB. The near talker is present in
      // about 30%, at 0 to -30 dB; the noise lies between -90 and -40 dB of full scale.
      far_gain = uni(rng) < 0.15f ? 0.0f : std::pow(10.0f, -uni(rng) * 2.5f);
      near_gain = uni(rng) < 0.3f ? std::pow(10.0f, -uni(rng) * 1.5f) : 0.0f;
      noise_rms = 32768.0f * std::pow(10.0f, (-90.0f + 50.0f * uni(rng)) / 20);
      // Otherwise echo_gain keeps its value, so a change is a sudden jump of the echo path that
      // the canceller has to follow.
      if (uni(rng) < 0.05f)
        echo_gain = std::pow(10.0f, (-20.0f + 26.0f * uni(rng)) / 20);
      silent = uni(rng) < 0.05f;
      clip = uni(rng) < 0.03f;
      far_pos = static_cast<size_t>(uni(rng) * far_talk.size());
      near_pos = static_cast<size_t>(uni(rng) * near_talk.size());
      if (uni(rng) < 0.01f) {
        mdf_reset(mdf);
        ++resets;
      }
    }
    for (int i = 0; i < kN; ++i) {
      float x = far_gain * far_talk[far_pos++ % far_talk.size()];
      float s = near_gain * near_talk[near_pos++ % near_talk.size()];
      if (clip)
        x *= 30.0f;
      // The path is fed the float x, while the canceller's reference is held to 16 bits, so in
      // clip segments the echo is no longer a linear function of that reference.
      float m = echo_gain * path.Step(x) + s + noise_rms * gauss(rng);
      // Muting comes after path.Step, so the path's history keeps moving while both signals are
      // exactly zero.
      if (silent)
        x = m = 0.0f;
      far[i] = apm_test::ToS16(x);
      near[i] = apm_test::ToS16(m);
    }

    g_counting.store(true);
    mdf_process(mdf, near.data(), far.data(), out.data(), nullptr);
    spx_preprocess_run(pre, out.data());
    g_counting.store(false);

    mdf_residual_probe_for_testing(mdf, &probe);
    // A NaN gain fails both comparisons, so the range check catches it as well.
    bool ok = probe.finite;
    for (int k = 0; k < kN; ++k)
      ok = ok && gains[k] >= 0.0f && gains[k] <= 1.0f;
    // The increment sits in the condition: each bad frame is counted, but the first five alone are
    // printed.
    if (!ok && ++bad_frames <= 5)
      ADD_FAILURE() << "frame " << f << ": non-finite state or gain";
  }
  printf("soak: %.0f s of audio, %ld frames, %ld canceller resets by hand\n",
         seconds, frames, resets);
  EXPECT_EQ(bad_frames, 0);
  // Gains can stay in range while bad residual estimates are being discarded, so that count is
  // checked separately.
  EXPECT_EQ(spx_preprocess_dropped_residuals_for_testing(pre), 0);
#if SOAK_COUNTS_ALLOCATIONS
  EXPECT_EQ(g_allocations.load(), 0) << "allocations while processing";
#else
  printf("soak: allocations not counted (needs AddressSanitizer)\n");
#endif
  // The preprocessor goes first because it still has the canceller attached.
  spx_preprocess_free(pre);
  mdf_free(mdf);
}

}  // namespace

}  // namespace webrtc
