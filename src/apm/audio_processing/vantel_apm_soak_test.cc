// A long faster-than-real-time run with odd block sizes through the push
// path. Five seconds by default; TAVO_APM_SOAK_SECONDS=3600 gives the
// one-hour run.
#include <stdlib.h>

#include <random>
#include <vector>

#include "apm/audio_processing/vantel_apm.h"
#include "gtest/gtest.h"

namespace webrtc {

namespace {

// Feeds seeded noise through gain control and noise suppression while converting between two
// rates, and compares the total output with the total input scaled by the rate ratio. Input is
// counted per channel and output in interleaved samples, so the output is divided by the channel
// count before comparing. This sink discards the log, which would otherwise go to standard output,
// and is removed at the end.
void Quiet(const char*, int) {}

TEST(VantelApmSoakTest, OddBlocksForALongRunKeepTheCount) {
  VantelAP_SetLogCallback(&Quiet);
  const char* env = getenv("TAVO_APM_SOAK_SECONDS");
  const long seconds = env ? atol(env) : 5;
  struct Case {
    int channels, near, out;
  } cases[] = {{2, 44100, 48000}, {1, 48000, 16000}};
  for (const Case& c : cases) {
    VantelAPHandle* h = VantelAP_Create(0, 1, 1, 0);
    ASSERT_EQ(0, VantelAP_Init(h, c.channels, 0, c.near, c.near, c.out));
    const uint8_t one = 1;
    const int32_t two = 2, target = 1, gain = 9, mode = 5;
    VantelAP_SetConfig(h, 301, &one);
    VantelAP_SetConfig(h, 302, &two);
    VantelAP_SetConfig(h, 303, &target);
    VantelAP_SetConfig(h, 304, &gain);
    VantelAP_SetConfig(h, 305, &one);
    VantelAP_SetConfig(h, 306, &mode);
    VantelAP_SetConfig(h, 201, &one);
    VantelAP_SetConfig(h, 202, &two);
    std::mt19937 rng(11);
    std::normal_distribution<float> d(0.f, 2000.f);
    // Room for two channels of the largest block; the output is twice that because 44100 to 48000
    // yields more samples than went in.
    std::vector<int16_t> in(2 * 1024), out(2 * 2048);
    const long total_frames = seconds * c.near;
    long frames_in = 0, samples_out = 0;
    int call = 0;
    while (frames_in < total_frames) {
      const int frames = (const int[]){1024, 441, 37}[call++ % 3];
      for (int i = 0; i < frames * c.channels; ++i)
        in[i] = static_cast<int16_t>(d(rng));
      int32_t n = -1;
      ASSERT_EQ(0, VantelAP_ProcessCaptureAudio(
                       h, in.data(), frames * c.channels, out.data(), &n));
      // Output must come in whole interleaved frames, or the channels would swap places in later
      // blocks.
      ASSERT_EQ(0, n % c.channels);
      frames_in += frames;
      samples_out += n;
    }
    // No drift: the output lags the input by at most a couple of blocks.
    const double want = double(frames_in) * c.out / c.near;
    const double got = double(samples_out) / c.channels;
    EXPECT_LE(got, want + 1);
    // For 44100 to 48000 the allowed lag is 2048 * 48000 / 44100, about 2229 output frames,
    // however long the run.
    EXPECT_GT(got, want - 2.0 * 1024 * c.out / c.near);
    VantelAP_Destroy(h);
  }
  VantelAP_SetLogCallback(nullptr);
}

}  // namespace

}  // namespace webrtc
