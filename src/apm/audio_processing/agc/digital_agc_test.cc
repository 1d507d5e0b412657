#include "apm/audio_processing/agc/digital_agc.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "apm/audio_processing/testing/speech_fixture.h"
#include "gtest/gtest.h"
#include "testing/audio_oracle.h"
#include "testing/peer_check.h"

namespace webrtc {

namespace {

#define ORACLE_OR_SKIP(o)                                \
  const test::AudioOracle* o = test::AudioOracle::Get(); \
  if (!o)                                                \
  TAVO_REQUIRE_PEERS(test::AudioOracle::MissingReason())

// The reference's gain stage in fixed-digital mode: that mode skips the
// adaptive-mode decay tweaks that this stage does not have either.
constexpr int16_t kOracleFixedDigitalMode = 3;

// The reference library is a different revision of the gain-curve builder:
// near and below unity gain its curve differs from this stage's (it keeps
// such entries at about 0 dB), and elsewhere it may round the Q14 gain one
// step apart. This stage keeps its own curve there, so the comparison covers
// the compressor range (gains of +6 dB and more) to 0.1 %, a few Q14 steps.
TEST(DigitalAgcTest, GainTableFollowsReferenceInCompressorRange) {
  ORACLE_OR_SKIP(o);
  for (int c = -1; c <= 186; ++c) {
    for (int t = 0; t <= 31; t += 3) {
      for (int lim = 0; lim <= 1; ++lim) {
        for (int a : {0, c, 9}) {
          SCOPED_TRACE(testing::Message() << "C=" << c << " T=" << t
                                          << " lim=" << lim << " A=" << a);
          int32_t ours[32], ref[32];
          int r1 = DigitalAgc_BuildGainTable(ours, c, t, lim, a);
          int r2 = o->calculate_gain_table(ref, c, t, lim, a);
          ASSERT_EQ(r2, r1);
          for (int i = 0; i < 32; ++i) {
            if (ref[i] >= 2 * 65536) {
              ASSERT_NEAR(ref[i], ours[i], ref[i] * 1e-3) << "entry " << i;
            }
          }
        }
      }
    }
  }
}

TEST(DigitalAgcTest, GainTableRefusesOutOfRangeCompression) {
  for (int c : {-2, 187, 191, 192}) {
    int32_t table[32];
    for (auto& v : table)
      v = 77;
    EXPECT_EQ(-1, DigitalAgc_BuildGainTable(table, c, 3, 1, 0)) << c;
    EXPECT_EQ(77, table[0]);
  }
  int32_t table[32];
  EXPECT_EQ(0, DigitalAgc_BuildGainTable(table, 186, 3, 1, 0));
  // With the limiter on, the first entries follow the limiter line
  // (3.0103 * (i - 1) - target dB): entry 1 is 10^(-3/20) in Q16, within
  // the error of the piecewise-linear 2^x.
  ASSERT_EQ(0, DigitalAgc_BuildGainTable(table, 9, 3, 1, 9));
  EXPECT_NEAR(46396, table[1], 1000);
}

void RunAgainstReference(const test::AudioOracle* o,
                         const std::vector<int16_t>& signal,
                         int rate,
                         int16_t gain_db,
                         int16_t target,
                         uint8_t limiter) {
  const int L = rate == 8000 ? 8 : 16;
  const int bands = rate <= 16000 ? 1 : rate / 16000;
  const int frame = 10 * L;
  DigitalAgcState ours;
  DigitalAgc_Init(&ours);
  ASSERT_EQ(0, DigitalAgc_BuildGainTable(ours.gain_table, gain_db, target,
                                         limiter, gain_db));
  alignas(8) uint8_t ref[test::kOracleDigitalStateBytes] = {};
  o->init_digital(ref, kOracleFixedDigitalMode);
  // Both run on our table, so that only the frame processing is compared.
  memcpy(ref + test::kOracleDigitalGainTableOffset, ours.gain_table,
         sizeof(ours.gain_table));
  // The reference starts the slow level of its fixed-digital mode at 0;
  // ours starts it at 2^27 (0 dB of gain before the first frame). Give the
  // reference the same start, so that the frames are compared from equal
  // states.
  memcpy(ref, &ours.slow_level, sizeof(ours.slow_level));

  std::vector<int16_t> in(bands * frame), a(bands * frame), b(bands * frame);
  const size_t frames = signal.size() / (bands * frame);
  for (size_t f = 0; f < frames; ++f) {
    // Band b of a frame takes every bands-th sample from offset b, so each
    // band carries the signal at the band rate.
    for (int k = 0; k < bands * frame; ++k)
      in[(k % bands) * frame + k / bands] = signal[f * bands * frame + k];
    const int16_t* in_ptrs[3];
    int16_t* a_ptrs[3];
    int16_t* b_ptrs[3];
    for (int k = 0; k < bands; ++k) {
      in_ptrs[k] = &in[k * frame];
      a_ptrs[k] = &a[k * frame];
      b_ptrs[k] = &b[k * frame];
    }
    ASSERT_EQ(0, DigitalAgc_Process(&ours, in_ptrs, bands, a_ptrs, rate, 0));
    ASSERT_EQ(0, o->process_digital(ref, in_ptrs, bands, b_ptrs, rate, 0));
    // The one departure: where the previous frame's gain would drive the
    // first subframe past full scale, ours starts that subframe lower (see
    // OnsetAfterQuietStaysUnderFullScale). Everything else, and so the state
    // carried on, stays bit for bit.
    for (int k = 0; k < bands * frame; ++k) {
      if (a[k] == b[k])
        continue;
      ASSERT_LT(k % frame, L) << "frame " << f << " sample " << k;
      ASSERT_LE(abs(a[k]), abs(b[k])) << "frame " << f << " sample " << k;
      ASSERT_LT(abs(a[k]), 32767) << "frame " << f << " sample " << k;
    }
  }
}

// Bit for bit over speech and noise, quiet to clipping, at every rate, for
// the compression gains the gain controller can set (up to 35 dB). Above
// about 40 dB the reference wraps the 32-bit product of its gain
// interpolation; ours does not (see InterpolatesSteepTableEntriesWithoutWrap).
TEST(DigitalAgcTest, ProcessMatchesReferenceOnSpeechAndNoise) {
  ORACLE_OR_SKIP(o);
  for (int rate : {8000, 16000, 32000, 48000}) {
    SCOPED_TRACE(rate);
    std::vector<int16_t> speech = apm_test::SpeechWithNoise(rate);
    if (speech.empty())
      TAVO_REQUIRE_PEERS(
          "espeak-ng or sox missing (scripts/deps.sh installs them)");
    // Quiet, normal and loud (clipping) versions of the same speech.
    for (double scale : {0.05, 1.0, 4.0}) {
      std::vector<int16_t> s(speech.size());
      for (size_t i = 0; i < s.size(); ++i) {
        double v = speech[i] * scale;
        s[i] =
            static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
      }
      SCOPED_TRACE(scale);
      RunAgainstReference(o, s, rate, 9, 3, 1);
      RunAgainstReference(o, s, rate, 20, 6, 0);
      RunAgainstReference(o, s, rate, 30, 3, 1);
      RunAgainstReference(o, s, rate, 35, 0, 0);
    }
  }
}

// Entries 17 and 18 four million apart (Q16): a level between them must get
// a gain between them. A 32-bit product of that difference and the Q12
// fraction wraps and would give a negative gain here.
TEST(DigitalAgcTest, InterpolatesSteepTableEntriesWithoutWrap) {
  DigitalAgcState s;
  DigitalAgc_Init(&s);
  for (int i = 0; i < 32; ++i)
    s.gain_table[i] = i <= 17 ? 64 * 65536 : 2 * 65536;
  s.gain_table[0] = 2 * 65536;          // the gate pulls towards entry 0
  s.slow_level = 0;                     // so the fast level (the input's) rules
  std::vector<int16_t> band(160, 100);  // energy 10000: 18 leading zeros
  const int16_t* in[1] = {band.data()};
  int16_t* out[1] = {band.data()};
  ASSERT_EQ(0, DigitalAgc_Process(&s, in, 1, out, 16000, 0));
  EXPECT_GE(s.gain, s.gain_table[18]);
  EXPECT_LE(s.gain, s.gain_table[17]);
  EXPECT_GT(band[159], 100);
}

// After a quiet stretch the gain is high; a loud onset must not be driven
// past full scale in the first subframe, which starts from that gain. The
// old stage clipped it flat there (up to half again past full scale), the
// start of every push with speech in it.
TEST(DigitalAgcTest, OnsetAfterQuietStaysUnderFullScale) {
  const struct {
    int rate;
    int16_t gain_db;
    double onset;  // the burst's amplitude, of full scale
  } kCases[] = {
      {16000, 9, 0.6}, {16000, 9, 0.9},  {16000, 20, 0.7}, {16000, 35, 0.7},
      {48000, 9, 0.7}, {48000, 30, 0.8}, {32000, 15, 0.6}, {8000, 20, 0.8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.rate << " Hz, " << c.gain_db << " dB, onset " << c.onset);
    const int L = c.rate == 8000 ? 8 : 16;
    const int bands = c.rate <= 16000 ? 1 : c.rate / 16000;
    const int frame = 10 * L;
    DigitalAgcState s;
    DigitalAgc_Init(&s);
    ASSERT_EQ(
        0, DigitalAgc_BuildGainTable(s.gain_table, c.gain_db, 1, 1, c.gain_db));
    std::vector<std::vector<int16_t>> band(bands, std::vector<int16_t>(frame));
    const int16_t* in[3];
    int16_t* out[3];
    for (int b = 0; b < bands; ++b)
      in[b] = out[b] = band[b].data();
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> hiss(-30, 30);
    for (int f = 0; f < 150; ++f) {
      const bool loud = f >= 100;  // one second of hiss, then a tone burst
      for (int b = 0; b < bands; ++b) {
        for (int i = 0; i < frame; ++i) {
          const double t = (f * frame + i) / (100.0 * frame);  // seconds
          const double tone =
              b == 0 && loud ? c.onset * 32767 * sin(2 * M_PI * 700 * t) : 0;
          band[b][i] = static_cast<int16_t>(lround(tone) + hiss(rng));
        }
      }
      const int32_t gain_before = s.gain;
      ASSERT_EQ(0, DigitalAgc_Process(&s, in, bands, out, c.rate, 0));
      if (f == 99)
        ASSERT_GT(s.gain, 65536) << "the hiss should have raised the gain";
      if (!loud)
        continue;
      int peak = 0;
      for (int b = 0; b < bands; ++b)
        for (int16_t v : band[b])
          peak = std::max(peak, abs(v));
      EXPECT_LT(peak, 32767)
          << "frame " << f << ", gain before " << gain_before / 65536.0;
      if (f == 100)
        EXPECT_GT(peak, 0.5 * 32767) << "the onset stays loud";
    }
  }
}

TEST(DigitalAgcTest, SilenceAndUnsupportedRate) {
  ORACLE_OR_SKIP(o);
  std::vector<int16_t> silence(16000, 0);
  RunAgainstReference(o, silence, 16000, 9, 3, 1);

  DigitalAgcState s;
  DigitalAgc_Init(&s);
  DigitalAgc_BuildGainTable(s.gain_table, 9, 3, 1, 9);
  std::vector<int16_t> band(441, 5);
  const int16_t* in[1] = {band.data()};
  int16_t* out[1] = {band.data()};
  EXPECT_EQ(-1, DigitalAgc_Process(&s, in, 1, out, 44100, 0));
  EXPECT_EQ(-1, DigitalAgc_Process(&s, in, 4, out, 16000, 0));
  EXPECT_EQ(5, band[0]);
  EXPECT_EQ(65536, s.gain);
}

TEST(DigitalAgcTest, ActivityMeasureMatchesReference) {
  ORACLE_OR_SKIP(o);
  std::mt19937 rng(3);
  for (size_t count : {80u, 160u}) {
    AgcVadState ours;
    AgcVad_Init(&ours);
    alignas(8) uint8_t ref[256] = {};
    o->init_vad(ref);
    std::vector<int16_t> x(count);
    for (int frame = 0; frame < 400; ++frame) {
      // Bursts and pauses so the ratio swings both ways, past 250 updates.
      const int amp = (frame / 20) % 2 ? 12000 : 30;
      std::uniform_int_distribution<int> d(-amp, amp);
      for (auto& v : x)
        v = static_cast<int16_t>(d(rng));
      int16_t a = AgcVad_Update(&ours, x.data(), count);
      int16_t b = o->process_vad(ref, x.data(), count);
      ASSERT_EQ(b, a) << "count " << count << " frame " << frame;
      ASSERT_GE(a, -2048);
      ASSERT_LE(a, 2048);
    }
    EXPECT_EQ(250, ours.counter);
  }
}

// After a long steady stretch the long-term statistics have no spread left,
// so the activity quotient saturates; a positive ratio carried over must not
// push the sum past the int32 range (long runs of silence got there).
TEST(DigitalAgcTest, ActivityMeasureAfterALongSteadyLevel) {
  for (int16_t carried : {int16_t{1}, int16_t{139}, int16_t{2048}}) {
    SCOPED_TRACE(carried);
    AgcVadState vad;
    AgcVad_Init(&vad);
    // The state after long silence: every frame at the floor of the scale.
    vad.counter = 250;
    vad.mean_long_term = -32768;
    vad.variance_long_term = 262144;  // (32768^2) >> 12
    vad.log_ratio = carried;
    std::vector<int16_t> silence(160, 0);
    EXPECT_EQ(2048, AgcVad_Update(&vad, silence.data(), silence.size()));
    EXPECT_EQ(0, vad.std_long_term);
    EXPECT_EQ(2048, vad.log_ratio);
  }
}

}  // namespace

}  // namespace webrtc
