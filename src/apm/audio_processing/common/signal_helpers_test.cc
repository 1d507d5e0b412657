#include "apm/audio_processing/common/signal_helpers.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace webrtc {

namespace {

Envelope MonoEnvelope(int rate) {
  Envelope env{};
  env.channels = 1;
  env.rate = rate;
  env.release_ms = 300;
  env.reserved = 0.5f;
  envelope_cfg(&env);
  envelope_reset(&env);
  return env;
}

TEST(EnvelopeTest, FollowsPeaksAndFallsEightyDbPerRelease) {
  for (int16_t peak : {32767, -32768}) {
    Envelope env = MonoEnvelope(16000);
    EXPECT_FLOAT_EQ(-150.0f, env.value);
    std::vector<int16_t> x(16000 * 3 / 10 + 1, 0);
    x[0] = peak;
    std::vector<float> out(x.size());
    envelope_proc(&env, x.data(), static_cast<int>(x.size()), out.data());
    EXPECT_NEAR(0.0f, out[0], 0.001f);
    // 300 ms of silence later: 80 dB down.
    EXPECT_NEAR(-80.0f, out.back(), 0.01f);
  }
  // Stereo: one value per frame, from the louder channel.
  Envelope env = MonoEnvelope(8000);
  env.channels = 2;
  const int16_t x[4] = {100, -3276, 0, 0};
  float out[2];
  envelope_proc(&env, x, 4, out);
  EXPECT_NEAR(-20.0f, out[0], 0.01f);
  EXPECT_NEAR(out[0] - 80000.0f / (8000 * 300), out[1], 1e-4f);
}

TEST(EnvelopeTest, MeanOfLongBlocksAndConcurrentFirstUse) {
  // The first users of the shared dB table may race; the table is built once.
  std::vector<std::thread> threads;
  std::vector<float> means(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &means] {
      Envelope env = MonoEnvelope(48000);
      // Far longer than any fixed scratch buffer would hold.
      std::vector<int16_t> x(48000, 3277);
      means[t] = envelopeagvdb_proc(&env, x.data(), static_cast<int>(x.size()));
    });
  }
  for (auto& t : threads)
    t.join();
  for (float m : means)
    EXPECT_NEAR(-20.0f, m, 0.01f);
}

LevelVad NearVad(int rate) {
  LevelVad vad{};
  vad.channels = 1;
  vad.rate = rate;
  levelvad_cfg_near(&vad);
  levelvad_reset(&vad);
  return vad;
}

std::vector<int16_t> Tone(int n, double amplitude) {
  std::vector<int16_t> x(n);
  for (int i = 0; i < n; ++i)
    x[i] = static_cast<int16_t>(amplitude * sin(2 * M_PI * 440 * i / 16000.0));
  return x;
}

TEST(LevelVadTest, LoudBlocksAreVoiceWhateverTheFloor) {
  LevelVad vad = NearVad(16000);
  EXPECT_EQ(1, vad.active);
  EXPECT_EQ(11, vad.hangover);
  // Drive the floor up with loud noise first; a block whose mean envelope
  // is -22 dB or louder still counts.
  const auto loud = Tone(160, 3000);  // about -20.8 dBFS peaks
  for (int i = 0; i < 300; ++i)
    levelvad_proc(&vad, loud.data(), 160);
  EXPECT_EQ(1, levelvad_proc(&vad, loud.data(), 160));
  EXPECT_GE(vad.block_mean, -22.0f);
}

// After a loud block the envelope falls only 80 dB per 300 ms, so quieter
// blocks stay above the threshold t (here clamped to -50 dB) for a dozen
// blocks and count as voice. Below t only the hangover passes them, against a
// threshold that starts near -54 dB and rises to t over its 11 blocks: the
// closer a level lies to t, the fewer hangover blocks it keeps.
TEST(LevelVadTest, HangoverThresholdRisesFromMinus54TowardsT) {
  const struct {
    double amplitude;  // steady block mean of the tone
    int min_ones, max_ones;
  } kCases[] = {
      {92, 6, 9},  // about -51.2 dB: passes until the threshold nears t
      {78, 3, 6},  // about -52.7 dB: the first hangover blocks only
      {56, 0,
       1},  // about -55.6 dB: at most the block still falling past -54 dB
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.amplitude);
    LevelVad vad = NearVad(16000);
    const auto quiet = Tone(160, 8);  // about -72 dBFS
    for (int i = 0; i < 50; ++i)
      levelvad_proc(&vad, quiet.data(), 160);
    EXPECT_NEAR(-72.3f, vad.noise_floor, 1.0f);
    const auto loud = Tone(160, 4000);
    EXPECT_EQ(1, levelvad_proc(&vad, loud.data(), 160));

    const auto mid = Tone(160, c.amplitude);
    std::vector<int> below_t;
    int releasing = 0;
    for (int i = 0; i < 60; ++i) {
      const int r = levelvad_proc(&vad, mid.data(), 160);
      if (vad.block_mean > -50.0f) {
        // Still releasing from the loud block: above t, so voice.
        EXPECT_EQ(1, r) << "block " << i;
        EXPECT_EQ(11, vad.hangover);
        ++releasing;
      } else {
        below_t.push_back(r);
      }
    }
    // 80 dB per 300 ms from about -18 dB down to -50 dB: some 12 blocks.
    EXPECT_GE(releasing, 10);
    EXPECT_LE(releasing, 14);
    EXPECT_EQ(0, vad.active);
    EXPECT_EQ(0, vad.hangover);
    ASSERT_GE(below_t.size(), 11u);
    // A run of 1s, then 0s: the threshold only rises.
    EXPECT_TRUE(std::is_sorted(below_t.rbegin(), below_t.rend()));
    const auto ones = std::count(below_t.begin(), below_t.end(), 1);
    EXPECT_GE(ones, c.min_ones);
    EXPECT_LE(ones, c.max_ones);
  }
}

TEST(LevelVadTest, BlocksTooShortToHalveAreNotJudged) {
  LevelVad vad = NearVad(16000);
  const int16_t x[2] = {30000, 30000};
  EXPECT_EQ(0, levelvad_proc(&vad, x, 1));
  EXPECT_EQ(0, levelvad_proc(&vad, x, 0));
  EXPECT_FLOAT_EQ(-95.0f, vad.block_mean);
  vad.channels = 2;
  EXPECT_EQ(0, levelvad_proc(&vad, x, 2));
}

TEST(SignalHelpersTest, ConversionsPeaksAndNoise) {
  const float f[] = {40000.0f, -1.9f, -40000.0f, 1.9f, 32767.9f};
  int16_t s[5];
  float_to_s16(f, 5, s);
  EXPECT_EQ(32767, s[0]);
  EXPECT_EQ(-1, s[1]);
  EXPECT_EQ(-32768, s[2]);
  EXPECT_EQ(1, s[3]);
  EXPECT_EQ(32767, s[4]);

  const int16_t only_min[3] = {-32768, -32768, -32768};
  EXPECT_EQ(32767, maxabs_s16(only_min, 3));
  EXPECT_EQ(0, maxabs_s16(only_min, 0));

  uint32_t state = 12345;
  int16_t r[4];
  EXPECT_EQ(4, rand_s16(r, 4, &state));
  uint32_t expect = 12345;
  for (int16_t v : r) {
    expect = (expect * 69069u + 1u) % 2147483648u;
    EXPECT_EQ(static_cast<int16_t>(expect >> 16), v);
    EXPECT_GE(v, 0);
  }
  EXPECT_EQ(expect, state);

  const int16_t ramp[4] = {1, 2, 3, 6};
  EXPECT_FLOAT_EQ(3.0f, EXmath(ramp, 4));

  // A signal that repeats every 4 samples correlates fully at lag 4.
  std::vector<int16_t> p(40);
  for (int i = 0; i < 40; ++i)
    p[i] = static_cast<int16_t>((i % 4) * 100 - 150);
  EXPECT_NEAR(1.0f, xcorr_norm(p.data() + 8, 4, 32), 1e-6);
  for (int i = 0; i < 40; ++i)
    p[i] = static_cast<int16_t>(i % 2 ? 100 : -100);
  EXPECT_NEAR(-1.0f, xcorr_norm(p.data() + 8, 1, 32), 1e-6);
  const std::vector<int16_t> zeros(20, 0);
  EXPECT_EQ(0.0f, xcorr_norm(zeros.data() + 10, 5, 10));
}

TEST(SignalHelpersTest, InterleaveMovingSumAndDcRemoval) {
  const int16_t stereo[6] = {1, -1, 2, -2, 3, -3};
  int16_t l[3], r[3], back[6];
  interleave_s16(2, 1, 6, stereo, nullptr, l, r);
  EXPECT_EQ(3, l[2]);
  EXPECT_EQ(-3, r[2]);
  interleave_s16(1, 2, 3, l, r, back, nullptr);
  EXPECT_EQ(0, memcmp(stereo, back, sizeof(back)));

  MovingSum ms{};
  ms.length = 1000;  // more than the ring holds
  movsum_reset(&ms);
  movsum_setlen(&ms);
  EXPECT_EQ(kMovsumMax, ms.length);
  ms.length = 3;
  movsum_setlen(&ms);
  EXPECT_FLOAT_EQ(1.0f / 3, ms.reciprocal);
  int32_t sums[5];
  for (int i = 0; i < 5; ++i)
    sums[i] = movsum_update(&ms, 10 * (i + 1));
  EXPECT_EQ(10, sums[0]);
  EXPECT_EQ(60, sums[2]);
  EXPECT_EQ(120, sums[4]);  // 30 + 40 + 50

  // A constant offset is removed at 10 % per block; the int16 form
  // saturates and truncates.
  DcRemover dc{};
  dc.channels = 2;
  rmdc_reset(&dc);
  std::vector<int16_t> x(320);
  for (int i = 0; i < 160; ++i) {
    x[2 * i] = 1000;
    x[2 * i + 1] = -32768;
  }
  std::vector<int16_t> y(x.size());
  rmdc_proc(&dc, x.data(), 320, y.data());
  EXPECT_EQ(900, y[0]);
  EXPECT_EQ(static_cast<int16_t>(-32768 + 3276.8f), y[1]);
  for (int i = 0; i < 200; ++i)
    rmdc_proc(&dc, x.data(), 320, y.data());
  EXPECT_EQ(0, y[0]);
  float fx[2] = {5.0f, 5.0f}, fy[2];
  DcRemover fdc{};
  fdc.channels = 1;
  rmdc_procf(&fdc, fx, 2, fy);
  EXPECT_FLOAT_EQ(4.5f, fy[0]);
}

TEST(SignalHelpersDeathTest, MeanOfNothingStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int16_t x[1] = {0};
  EXPECT_DEATH(EXmath(x, 0), "len");
}

}  // namespace

}  // namespace webrtc
