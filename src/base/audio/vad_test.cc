// The voice activity detector against the reference detector: the same
// decision on every frame of speech with noise at every rate, frame length
// and mode, and the refusals of the entry points.
#include "base/audio/vad.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/audio_oracle.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace tavo::base::vad_test {

std::vector<int16_t> ReadRaw(const std::string& path) {
  std::vector<int16_t> v;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr)
    return v;
  int16_t buf[4096];
  size_t got;
  while ((got = fread(buf, 2, 4096, f)) > 0)
    v.insert(v.end(), buf, buf + got);
  fclose(f);
  return v;
}

// Two spoken sentences (pauses between words) at `rate`, then brown-ish
// noise added at a fixed level, so frames of speech, of noise alone and
// the transitions all occur.
std::vector<int16_t> SpeechWithNoise(const std::string& dir, int rate) {
  const std::string wav = dir + "/speech.wav";
  const std::string raw = dir + "/speech" + std::to_string(rate) + ".raw";
  const std::string cmd =
      "{ test -f " + wav + " || espeak-ng -w " + wav +
      " 'Turn left at the next light. Then wait, and listen.'; } && sox -V1 "
      "-D " +
      wav + " -r " + std::to_string(rate) + " -c 1 -b 16 -e signed -t raw " +
      raw + " pad 1.0 1.0";
  if (system(cmd.c_str()) != 0)
    return {};
  std::vector<int16_t> x = ReadRaw(raw);
  std::mt19937 rng(rate);
  std::normal_distribution<double> white(0.0, 150.0);
  double brown = 0;
  for (auto& s : x) {
    brown = 0.9 * brown + 0.2 * white(rng);
    const double v = s + brown + 0.5 * white(rng);
    s = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
  }
  return x;
}

TEST(VadTest, DecisionsMatchReferenceOnSpeechWithNoise) {
  const test::AudioOracle* o = test::AudioOracle::Get();
  if (!o)
    TAVO_REQUIRE_PEERS(test::AudioOracle::MissingReason());
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"espeak-ng", "sox"}));
  test::ScopedTempDir dir;
  int combination = 0;
  for (int rate : {8000, 16000, 32000, 48000}) {
    const std::vector<int16_t> x = SpeechWithNoise(dir.path(), rate);
    ASSERT_GT(x.size(), static_cast<size_t>(rate)) << rate;
    for (int ms : {10, 20, 30}) {
      // Each mode three times over the twelve rate and length pairs.
      {
        const int mode = combination++ % 4;
        SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(ms) +
                     " ms, mode " + std::to_string(mode));
        VadInst* ours = VadCreate();
        void* ref = o->vad_create();
        ASSERT_EQ(0, VadInit(ours));
        ASSERT_EQ(0, o->vad_init(ref));
        ASSERT_EQ(0, VadSetMode(ours, mode));
        ASSERT_EQ(0, o->vad_set_mode(ref, mode));
        const size_t n = static_cast<size_t>(rate / 1000 * ms);
        int speech = 0, frames = 0, level_max = 0;
        std::vector<int16_t> frame(n);
        for (size_t i = 0; i + n <= x.size(); i += n, ++frames) {
          frame.assign(x.begin() + i, x.begin() + i + n);
          // The reference decides a longer 48 kHz frame on its first 10 ms
          // taken again for each further 10 ms; ours reads the whole frame.
          // Frames made of one 10 ms block repeated are decided alike.
          if (rate == 48000) {
            for (size_t k = 480; k < n; ++k)
              frame[k] = frame[k % 480];
          }
          int16_t level = -1;
          const int r = o->vad_process(ref, rate, frame.data(), n);
          ASSERT_EQ(r, VadProcess(ours, rate, frame.data(), n, &level))
              << "frame " << frames;
          speech += r;
          level_max = std::max<int>(level_max, level);
        }
        o->vad_free(ref);
        VadFree(ours);
        // Both kinds of frame were decided on.
        EXPECT_GT(speech, 0);
        EXPECT_LT(speech, frames);
        EXPECT_GT(level_max, 0);
      }
    }
  }
}

// A 30 ms frame at 48 kHz whose speech starts after its first 10 ms is
// speech: every sample of the frame counts.
TEST(VadTest, WholeFrameCountsAt48kHz) {
  std::vector<int16_t> frame(1440, 0);
  long phase = 0;
  VadInst* vad = VadCreate();
  ASSERT_EQ(0, VadInit(vad));
  ASSERT_EQ(0, VadSetMode(vad, 0));
  // A voiced sound: 150 Hz harmonics, loud, in the last 20 ms only.
  for (size_t i = 480; i < frame.size(); ++i, ++phase) {
    double v = 0;
    for (int h = 1; h <= 12; ++h)
      v += std::sin(2 * M_PI * 150.0 * h * phase / 48000.0) / h;
    frame[i] = static_cast<int16_t>(6000 * v);
  }
  int16_t level = 0;
  EXPECT_EQ(1, VadProcess(vad, 48000, frame.data(), frame.size(), &level));
  EXPECT_GT(level, 16 * 40);  // above 40 dB
  VadFree(vad);
}

TEST(VadTest, RefusesBadRatesLengthsAndDetectors) {
  const test::AudioOracle* o = test::AudioOracle::Get();
  if (!o)
    TAVO_REQUIRE_PEERS(test::AudioOracle::MissingReason());
  struct Case {
    int rate;
    size_t length;
  };
  const Case kCases[] = {
      {8000, 80},   {8000, 160},  {8000, 240},      {8000, 81},   {8000, 320},
      {16000, 160}, {16000, 480}, {32000, 960},     {48000, 480}, {48000, 1440},
      {44100, 441}, {22050, 220}, {48000, 960 * 2}, {0, 0},       {-8000, 80}};
  std::vector<int16_t> zeros(2000, 0);
  VadInst* vad = VadCreate();
  int16_t level = 123;
  // Not initialised yet.
  EXPECT_EQ(-1, VadProcess(vad, 8000, zeros.data(), 80, &level));
  EXPECT_EQ(-1, VadSetMode(vad, 1));
  ASSERT_EQ(0, VadInit(vad));
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.length));
    const int valid = o->vad_valid_rate_and_frame_length(c.rate, c.length);
    EXPECT_EQ(valid, VadValidRateAndFrameLength(c.rate, c.length));
    EXPECT_EQ(valid == 0 ? 0 : -1,
              VadProcess(vad, c.rate, zeros.data(), c.length, nullptr));
  }
  EXPECT_EQ(-1, VadProcess(vad, 8000, nullptr, 80, &level));
  EXPECT_EQ(-1, VadProcess(nullptr, 8000, zeros.data(), 80, &level));
  EXPECT_EQ(-1, VadSetMode(vad, 4));
  EXPECT_EQ(-1, VadSetMode(vad, -1));
  EXPECT_EQ(-1, VadSetMode(nullptr, 0));
  EXPECT_EQ(-1, VadInit(nullptr));
  // Silence: no speech, level 0.
  EXPECT_EQ(0, VadProcess(vad, 8000, zeros.data(), 80, &level));
  EXPECT_EQ(0, level);
  VadFree(vad);
}

}  // namespace tavo::base::vad_test
