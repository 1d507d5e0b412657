/*
 * These tests drive AgcPitch and SilkVad with silence, harmonic tones, speech and seeded noise, in
 * frames of 160 samples. Both detectors carry state from one call to the next, so frames are fed
 * in time order and a test looks at results only after enough of them. The last two tests write
 * their inputs to a binary file, run a helper program on it and compare its output records with
 * the values computed here. Record sizes and field order in those files have to match what the
 * helper reads and writes.
 */
#include "apm/audio_processing/agc/agc_pitch.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <random>
#include <string>
#include <vector>

#include "apm/audio_processing/agc/silk_pitch.h"
#include "apm/audio_processing/agc/silk_vad.h"
#include "apm/audio_processing/testing/silk_pitch_oracle.h"
#include "apm/audio_processing/testing/speech_fixture.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/temp_dir.h"

namespace webrtc {

namespace {

// A steady tone with its first three harmonics, 10 ms at a time.
void HarmonicFrame(double f0, int frame, int16_t* x) {
  // The time comes from the absolute sample number, so consecutive frame indices join without a
  // phase jump. The three amplitudes add up to 10500, well inside the int16_t range.
  for (int i = 0; i < kPitchFrame; ++i) {
    const double t = (frame * kPitchFrame + i) / 16000.0;
    x[i] = static_cast<int16_t>(6000 * sin(2 * M_PI * f0 * t) +
                                3000 * sin(2 * M_PI * 2 * f0 * t) +
                                1500 * sin(2 * M_PI * 3 * f0 * t));
  }
}

// The zeroed struct matters: AgcPitch_Init returns early if the initialized field already holds
// the ready value, so it must not start with stray stack contents.
TEST(AgcPitchTest, SilenceStaysUnvoiced) {
  AgcPitch p = {};
  AgcPitch_Init(&p);
  const int16_t x[kPitchFrame] = {};
  for (int f = 0; f < 20; ++f) {
    EXPECT_EQ(0.f, AgcPitch_Analyze(&p, x));
    EXPECT_EQ(1, p.prev_unvoiced);
    EXPECT_EQ(0, p.lags[0]);
  }
}

// The expected lag is the sample rate over the fundamental: 16000 / 200 = 80 samples, which
// AgcPitch_Analyze reports as 80 / 16 = 5 ms. New frames land at places 560 to 719 of the history
// and move down by 160 per call. After three calls the signal reaches back only to place 240,
// after four to place 80, which covers the residual's start at 160.
TEST(AgcPitchTest, HarmonicTonesGiveTheirPeriodOnceTheMemoryIsFull) {
  struct Case {
    double f0;
    int lag;
  } cases[] = {{200, 80}, {100, 160}, {125, 128}, {250, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f0);
    AgcPitch p = {};
    AgcPitch_Init(&p);
    int16_t x[kPitchFrame];
    for (int f = 0; f < 12; ++f) {
      HarmonicFrame(c.f0, f, x);
      const float ms = AgcPitch_Analyze(&p, x);
      // From the fourth frame on, 320 samples of memory lie before the
      // analysed frame.
      if (f >= 3) {
        EXPECT_EQ(c.lag, p.lags[0]) << "frame " << f;
        EXPECT_EQ(c.lag / 16.f, ms);
        EXPECT_EQ(0, p.prev_unvoiced);
      }
    }
  }
}

// Both detectors see the same seventh frame with equal VAD state, so their thresholds can differ
// only by the 0.15 term for the previous result. The state is copied after a voiced frame and only
// prev_unvoiced is changed in the copy.
TEST(AgcPitchTest, AVoicedFrameLowersTheNextThresholdBy015) {
  AgcPitch voiced = {};
  AgcPitch_Init(&voiced);
  int16_t x[kPitchFrame];
  for (int f = 0; f < 6; ++f) {
    HarmonicFrame(200, f, x);
    AgcPitch_Analyze(&voiced, x);
  }
  ASSERT_EQ(0, voiced.prev_unvoiced);
  // The same state except for the last result: equal VAD outputs.
  AgcPitch unvoiced = voiced;
  unvoiced.prev_unvoiced = 1;
  HarmonicFrame(200, 6, x);
  AgcPitch_Analyze(&voiced, x);
  AgcPitch_Analyze(&unvoiced, x);
  EXPECT_NEAR(unvoiced.last_threshold - 0.15, voiced.last_threshold, 1e-12);
  EXPECT_NEAR(0.596 - 0.15, AgcPitch_Threshold(0, 0, 0), 1e-12);
  // Worked out, this is 0.596 - 0.0996 - 0.05, about 0.4464, which lies inside the range 0 to 1
  // and so is not clamped.
  EXPECT_NEAR(0.596 - 0.1 * 255 / 256.0 - 0.1 * 16384 / 32768.0,
              AgcPitch_Threshold(1, 255, 16384), 1e-12);
}

// A second AgcPitch_Init that cleared the struct would put prev_unvoiced back to 1 and the lag to
// 0. The expected 80 is the lag of the 200 Hz tone.
TEST(AgcPitchTest, SecondSetUpKeepsTheState) {
  AgcPitch p = {};
  AgcPitch_Init(&p);
  int16_t x[kPitchFrame];
  for (int f = 0; f < 6; ++f) {
    HarmonicFrame(200, f, x);
    AgcPitch_Analyze(&p, x);
  }
  AgcPitch_Init(&p);
  EXPECT_EQ(0, p.prev_unvoiced);
  EXPECT_EQ(80, p.lags[0]);
}

TEST(AgcPitchTest, SpokenPhraseHasVoicedFramesInTheVoiceRange) {
  const std::vector<int16_t> speech = apm_test::SpeechWithNoise(16000);
  if (speech.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  AgcPitch p = {};
  AgcPitch_Init(&p);
  int voiced = 0, frames = 0, active = 0;
  // The bound leaves out a last piece shorter than a frame, since AgcPitch_Analyze reads 160
  // samples at each call.
  for (size_t s = 0; s + kPitchFrame <= speech.size(); s += kPitchFrame) {
    const float ms = AgcPitch_Analyze(&p, &speech[s]);
    ++frames;
    if (p.vad.speech_activity_q8 > 128)
      ++active;
    if (ms > 0) {
      ++voiced;
      // The lower bound of 2 ms is a lag of 32 samples; the upper one of 18 ms is 288 samples,
      // about 56 Hz.
      EXPECT_GE(ms, 2.f);  // 500 Hz
      EXPECT_LE(ms, 18.f);
    }
  }
  // Both sides are checked, so a detector that calls everything voiced fails as surely as one that
  // hardly finds a voice.
  EXPECT_GT(voiced, frames / 5);
  EXPECT_LT(voiced, frames);
  EXPECT_GT(active, frames / 4);
}

TEST(SilkVadTest, NoiseFloorGivesLowActivityAndSpeechHigh) {
  SilkVad vad = {};
  // The two size fields are set before SilkVad_Init, in the same order as AgcPitch_Init does it.
  vad.frame_length = 160;
  vad.fs_khz = 16;
  SilkVad_Init(&vad);
  int16_t x[160];
  uint32_t seed = 1;
  // Two seconds of weak noise let the detector settle before its activity is read. The generator
  // is written out with a fixed seed, so the samples, from -100 to 100, are the same on each run.
  for (int f = 0; f < 200; ++f) {
    for (int i = 0; i < 160; ++i) {
      seed = seed * 1103515245u + 12345u;
      x[i] = static_cast<int16_t>(static_cast<int>((seed >> 16) % 201) - 100);
    }
    SilkVad_Process(&vad, x);
  }
  EXPECT_LT(vad.speech_activity_q8, 64);
  for (int f = 0; f < 5; ++f) {
    HarmonicFrame(200, f, x);
    SilkVad_Process(&vad, x);
  }
  EXPECT_GT(vad.speech_activity_q8, 200);
  // Energy mostly below 1 kHz tilts towards low frequencies.
  EXPECT_GT(vad.input_tilt_q15, 0);
}

// The voice activity detector, bit-exact against libopus's own.
TEST(SilkVadTest, MatchesTheReferenceDetectorBitExactly) {
  TAVO_REQUIRE_PEERS(apm_test::SilkOracleMissingReason());
  std::vector<int16_t> signal = apm_test::SpeechWithNoise(16000);
  int16_t frame[kPitchFrame];
  for (int f = 0; f < 30; ++f) {
    HarmonicFrame(150, f, frame);
    signal.insert(signal.end(), frame, frame + kPitchFrame);
  }
  std::mt19937 rng(9);
  std::normal_distribution<float> noise(0.f, 30.f);
  // The noise level changes every 4000 samples, with a deviation of 30, 60 and 90 in turn, so the
  // detector also has to follow a moving floor.
  for (int i = 0; i < 150 * kPitchFrame; ++i)
    signal.push_back(static_cast<int16_t>(noise(rng) * (1 + (i / 4000) % 3)));
  // The speech need not be a whole number of frames long, so the joined signal is cut to one. The
  // sample count then agrees with the frame count written at the head of the file.
  signal.resize(signal.size() / kPitchFrame * kPitchFrame);
  const int32_t count = static_cast<int32_t>(signal.size() / kPitchFrame);
  std::string input(reinterpret_cast<const char*>(&count), 4);
  input.append(reinterpret_cast<const char*>(signal.data()), signal.size() * 2);
  test::ScopedTempDir dir;
  ASSERT_TRUE(test::WriteStringToFile(dir.path() + "/in.bin", input));
  const int rc = system((apm_test::SilkOracle() + " vad " + dir.path() +
                         "/in.bin " + dir.path() + "/out.bin")
                            .c_str());
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == apm_test::kSilkOracleOtherVersion)
    TAVO_REQUIRE_PEERS("libopus.a is of another version than the oracle reads");
  ASSERT_EQ(0, rc);
  const std::string out = test::ReadFileToString(dir.path() + "/out.bin");
  // Each frame gives two 32-bit integers, the speech activity and then the input tilt.
  ASSERT_EQ(size_t(count) * 8, out.size());
  SilkVad vad = {};
  vad.frame_length = 160;
  vad.fs_khz = 16;
  SilkVad_Init(&vad);
  int mismatches = 0, active = 0;
  for (int32_t f = 0; f < count; ++f) {
    SilkVad_Process(&vad, &signal[f * kPitchFrame]);
    int32_t ref[2];
    memcpy(ref, out.data() + 8 * f, 8);
    mismatches +=
        ref[0] != vad.speech_activity_q8 || ref[1] != vad.input_tilt_q15;
    active += ref[0] > 128;
  }
  EXPECT_EQ(0, mismatches);
  EXPECT_GT(active, count / 5);  // the comparison saw speech, not just noise
}

// Runs libopus's floating-point LPC front end and pitch analysis core (in a
// helper process) on the inputs our detector saw, frame by frame, over
// speech, tones and noise, and compares residuals and search results.
TEST(AgcPitchTest, MatchesTheReferencePitchSearchFrameByFrame) {
  TAVO_REQUIRE_PEERS(apm_test::SilkOracleMissingReason());
  std::vector<int16_t> signal = apm_test::SpeechWithNoise(16000);
  int16_t frame[kPitchFrame];
  for (double f0 : {90.0, 200.0, 310.0}) {
    for (int f = 0; f < 20; ++f) {
      HarmonicFrame(f0, f, frame);
      signal.insert(signal.end(), frame, frame + kPitchFrame);
    }
  }
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.f, 2000.f);
  for (int i = 0; i < 20 * kPitchFrame; ++i)
    signal.push_back(static_cast<int16_t>(noise(rng)));

  // The results of one frame, kept until the helper has run over all frames in a single call.
  struct Mine {
    std::vector<float> residual;
    int result, lags[2], lag_index, contour;
    float ltp_corr;
  };
  std::string input;
  std::vector<Mine> mine;
  AgcPitch p = {};
  AgcPitch_Init(&p);
  for (size_t s = 0; s + kPitchFrame <= signal.size(); s += kPitchFrame) {
    // The previous lag and the correlation are inputs of the search, and AgcPitch_Analyze
    // overwrites the fields they come from, so they are read before the call. The threshold is
    // computed inside the call and is read after it.
    const int32_t prev_lag = 10 * p.contour_index;
    const float ltp_in = p.ltp_corr;
    AgcPitch_Analyze(&p, &signal[s]);
    const float thres1 = 0.74f;
    const float thres2 = static_cast<float>(p.last_threshold);
    // One input record is 512 floats of history followed by four 4-byte values, 2064 bytes in all.
    // Each record holds the full search input, so a difference in one frame does not spread to the
    // helper's later frames.
    input.append(reinterpret_cast<const char*>(p.history + 160), 512 * 4);
    input.append(reinterpret_cast<const char*>(&prev_lag), 4);
    input.append(reinterpret_cast<const char*>(&thres1), 4);
    input.append(reinterpret_cast<const char*>(&thres2), 4);
    input.append(reinterpret_cast<const char*>(&ltp_in), 4);
    Mine m;
    m.residual.resize(512);
    // AgcPitch_Analyze keeps its residual in a local array, so it is computed again from the same
    // stretch of history. The numbers must follow the constants in agc_pitch.cc.
    SilkPitchResidual(p.history + 160, 512, 224, 32, 10, m.residual.data());
    m.result = p.prev_unvoiced;
    m.lags[0] = p.lags[0];
    m.lags[1] = p.lags[1];
    m.lag_index = p.lag_index;
    m.contour = p.contour_index;
    m.ltp_corr = p.ltp_corr;
    mine.push_back(m);
  }
  const int32_t count = static_cast<int32_t>(mine.size());
  // The number of records is known only after the loop, so it is put in front of them here.
  input.insert(0, reinterpret_cast<const char*>(&count), 4);
  test::ScopedTempDir dir;
  const std::string in_path = dir.path() + "/in.bin";
  const std::string out_path = dir.path() + "/out.bin";
  ASSERT_TRUE(test::WriteStringToFile(in_path, input));
  const std::string cmd =
      apm_test::SilkOracle() + " pitch " + in_path + " " + out_path;
  ASSERT_EQ(0, system(cmd.c_str()));
  const std::string out = test::ReadFileToString(out_path);
  // An output record is 512 residual floats, five integers (result, two lags, lag index, contour)
  // and the correlation: 2072 bytes.
  const size_t record = 512 * 4 + 5 * 4 + 4;
  ASSERT_EQ(mine.size() * record, out.size());

  int voiced = 0, same = 0;
  for (size_t k = 0; k < mine.size(); ++k) {
    const char* r = out.data() + k * record;
    float res[512];
    int32_t ints[5];
    float ltp;
    memcpy(res, r, sizeof(res));
    memcpy(ints, r + sizeof(res), sizeof(ints));
    memcpy(&ltp, r + sizeof(res) + sizeof(ints), 4);
    // The value called energy is the largest residual magnitude. Starting it at 1 avoids a
    // division by zero on silent frames and makes the comparison absolute for very small
    // residuals.
    double err = 0, energy = 1;
    for (int i = 0; i < 512; ++i) {
      err = std::max(err, fabs(double(res[i]) - mine[k].residual[i]));
      energy = std::max(energy, fabs(double(res[i])));
    }
    EXPECT_LT(err / energy, 1e-4) << "frame " << k;
    voiced += ints[0] == 0;
    same += ints[0] == mine[k].result && ints[1] == mine[k].lags[0] &&
            ints[2] == mine[k].lags[1] && ints[3] == mine[k].lag_index &&
            ints[4] == mine[k].contour && fabsf(ltp - mine[k].ltp_corr) < 1e-4f;
  }
  printf("%d of %zu frames identical, %d voiced\n", same, mine.size(), voiced);
  EXPECT_GT(voiced, static_cast<int>(mine.size()) / 4);
  // Rounding differences may flip a near tie now and then, nothing more.
  EXPECT_GE(same, static_cast<int>(mine.size()) * 98 / 100);
}

}  // namespace

}  // namespace webrtc
