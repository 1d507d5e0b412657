/*
 * Checks the FFT against a direct transform, then drives the classifier with silence, chords and
 * speech in 10 ms calls and tallies its verdicts. Two tests leave the audio out: they write
 * probabilities straight into the ring and call with zero samples, so that only the decision step
 * runs. The last test feeds one signal to both models and to a helper process and compares the
 * newest ring entries after each call. MusicClassifier has no destructor, so the tests release it
 * by hand when they are done with it.
 */
#include "apm/audio_processing/classifier/music_classifier.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <complex>
#include <vector>

#include "apm/audio_processing/classifier/mixed_radix_fft.h"
#include "apm/audio_processing/testing/music_fixture.h"
#include "apm/audio_processing/testing/silk_pitch_oracle.h"
#include "apm/audio_processing/testing/speech_fixture.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/temp_dir.h"

namespace webrtc {

namespace {

TEST(MixedRadixFftTest, MatchesTheDirectTransform) {
  // Covers the radices 2, 3, 4 and 5 by themselves, mixed lengths such as 12 and 60, and the 480
  // points the classifier uses.
  for (int n : {1, 2, 3, 4, 5, 8, 12, 60, 240, 480}) {
    SCOPED_TRACE(n);
    MixedRadixFft* fft = MixedRadixFft_Create(n);
    ASSERT_NE(nullptr, fft);
    std::vector<FftComplex> in(n), out(n);
    // Seeding with n gives each length the same input whatever lengths ran before it.
    srand(n);
    for (auto& v : in) {
      v.r = rand() / float(RAND_MAX) - 0.5f;
      v.i = rand() / float(RAND_MAX) - 0.5f;
    }
    MixedRadixFft_Forward(fft, in.data(), out.data());
    double max_err = 0;
    for (int k = 0; k < n; ++k) {
      std::complex<double> s = 0;
      // The direct sum runs in double, which keeps its own rounding far below the 1e-6 limit.
      for (int j = 0; j < n; ++j)
        s += std::complex<double>(in[j].r, in[j].i) *
             std::polar(1.0, -2 * M_PI * double(j) * k / n);
      // The forward transform is expected to scale by 1/n, so the plain sum has to be divided
      // before the two are compared.
      s /= n;
      max_err = std::max(
          max_err, std::abs(s - std::complex<double>(out[k].r, out[k].i)));
    }
    EXPECT_LT(max_err, 1e-6);
    MixedRadixFft_Free(fft);
  }
}

TEST(MixedRadixFftTest, PlansRadicesFourTwoThreeFiveOnly) {
  MixedRadixFft* fft = MixedRadixFft_Create(480);
  ASSERT_NE(nullptr, fft);
  // 480 = 5 * 3 * 4 * 2 * 4, the radix-4 stage last.
  const int16_t expected[] = {5, 96, 3, 32, 4, 8, 2, 4, 4, 1};
  // The plan is stored as pairs of radix and remaining length: 480/5 = 96, 96/3 = 32, 32/4 = 8,
  // 8/2 = 4, 4/4 = 1. Five stages therefore fill the ten entries read below.
  ASSERT_EQ(5, fft->stages);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(expected[i], fft->factors[i]);
  MixedRadixFft_Free(fft);
  // Zero is refused, and so is a length that keeps a prime factor above 5: 448 = 64 * 7, 245 = 5 *
  // 49, 39 = 3 * 13.
  for (int n : {0, 7, 11, 448, 49 * 5, 13 * 3})
    EXPECT_EQ(nullptr, MixedRadixFft_Create(n)) << n;
}

// Totals over one run. The two flag fields add up the per-call flags and so read as numbers of
// calls; last keeps the result of the final call.
struct Tally {
  int calls = 0;
  int music_now = 0;
  int hangover = 0;
  float max_music_prob = 0;
  float max_speaker_prob = 0;
  double mean_music_prob = 0;
  MusicClassifierResult last = {};
};

// Feeds x in blocks of 160 samples and drops a shorter tail. The state in c is not reset, so a
// second run on the same classifier starts with the ring and hangover the first one left.
Tally Classify(MusicClassifier* c, const std::vector<int16_t>& x) {
  Tally r;
  for (size_t s = 0; s + 160 <= x.size(); s += 160) {
    EXPECT_EQ(0, MusicClassifier_Classify(c, &x[s], 160, 16000, &r.last));
    ++r.calls;
    r.music_now += r.last.music_now;
    r.hangover += r.last.music_hangover;
    r.max_music_prob = std::max(r.max_music_prob, r.last.music_prob);
    r.max_speaker_prob = std::max(r.max_speaker_prob, r.last.speaker_prob);
    r.mean_music_prob += r.last.music_prob;
  }
  // The lower bound of 1 avoids dividing by zero when x is shorter than one block.
  r.mean_music_prob /= std::max(1, r.calls);
  return r;
}

TEST(MusicClassifierTest, ArgumentsAreCheckedBeforeAnything) {
  MusicClassifier c;
  EXPECT_EQ(-1, MusicClassifier_Init(&c, 48000, 0));
  EXPECT_EQ(-1, MusicClassifier_Init(&c, 16000, 2));
  ASSERT_EQ(0, MusicClassifier_Init(&c, 16000, 0));
  int16_t x[160] = {};
  MusicClassifierResult r;
  // Each of these calls breaks one argument and keeps the others valid, so a missing check cannot
  // hide behind another one.
  EXPECT_EQ(-1, MusicClassifier_Classify(&c, x, 160, 8000, &r));
  EXPECT_EQ(-1, MusicClassifier_Classify(&c, x, 159, 16000, &r));
  EXPECT_EQ(-1, MusicClassifier_Classify(&c, nullptr, 160, 16000, &r));
  EXPECT_EQ(-1, MusicClassifier_Classify(&c, x, 160, 16000, nullptr));
  EXPECT_EQ(0, c.count);
  MusicClassifier_Release(&c);
  // The arguments are valid here; the refusal comes from the released state alone.
  EXPECT_EQ(-1, MusicClassifier_Classify(&c, x, 160, 16000, &r));
}

TEST(MusicClassifierTest, SilenceLeavesBothFlagsFalse) {
  for (int model : {0, 1}) {
    MusicClassifier c;
    ASSERT_EQ(0, MusicClassifier_Init(&c, 16000, model));
    // 30 calls are 300 ms, enough for several 20 ms analyses. The probabilities must be exactly
    // zero, not just small.
    const Tally r = Classify(&c, std::vector<int16_t>(30 * 160));
    EXPECT_EQ(30, r.calls);
    EXPECT_EQ(0, r.music_now);
    EXPECT_EQ(0, r.hangover);
    EXPECT_EQ(0.f, r.max_music_prob);
    EXPECT_EQ(0.f, r.max_speaker_prob);
    MusicClassifier_Release(&c);
  }
}

TEST(MusicClassifierTest, ChordsAndSpeechAreJudgedApart) {
  const std::vector<int16_t> speech = apm_test::SpeechWithNoise(16000);
  if (speech.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  // Two separate states, so that the chords' ring entries and hangover cannot reach the speech
  // verdict.
  MusicClassifier music_c, speech_c;
  ASSERT_EQ(0, MusicClassifier_Init(&music_c, 16000, 0));
  ASSERT_EQ(0, MusicClassifier_Init(&speech_c, 16000, 0));
  const Tally music = Classify(&music_c, apm_test::Chords(16000, 4));
  const Tally talk = Classify(&speech_c, speech);
  printf("music: mean p %.3f, now %d/%d; speech: mean p %.3f, now %d/%d\n",
         music.mean_music_prob, music.music_now, music.calls,
         talk.mean_music_prob, talk.music_now, talk.calls);
  EXPECT_GT(music.mean_music_prob, 0.65);
  EXPECT_GT(music.music_now, music.calls / 2);
  EXPECT_TRUE(music.last.music_now);
  EXPECT_LT(talk.mean_music_prob, 0.35);
  // Not one call may be flagged: a single one would start a hangover of 299 calls, about 3 s.
  EXPECT_EQ(0, talk.music_now);
  EXPECT_EQ(0.f, music.max_speaker_prob);
  MusicClassifier_Release(&music_c);
  MusicClassifier_Release(&speech_c);
}

TEST(MusicClassifierTest, MainSpeakerModelNeverRaisesTheMusicFlags) {
  const std::vector<int16_t> speech = apm_test::SpeechWithNoise(16000);
  MusicClassifier c;
  ASSERT_EQ(0, MusicClassifier_Init(&c, 16000, 1));
  const Tally music = Classify(&c, apm_test::Chords(16000, 4));
  EXPECT_EQ(0, music.music_now);
  EXPECT_EQ(0, music.hangover);
  EXPECT_EQ(0.f, music.max_music_prob);
  if (!speech.empty()) {
    // The speech continues in the state the chords left, so early calls still see their history.
    // The check is therefore on the peak of the run.
    const Tally talk = Classify(&c, speech);
    printf("speaker prob: max %.3f\n", talk.max_speaker_prob);
    EXPECT_GT(talk.max_speaker_prob, 0.85f);
    EXPECT_EQ(0, talk.music_now);
  }
  MusicClassifier_Release(&c);
}

TEST(MusicClassifierTest, HangoverHoldsFor299CallsAfterTheMeanFalls) {
  MusicClassifier c;
  ASSERT_EQ(0, MusicClassifier_Init(&c, 16000, 0));
  MusicClassifierResult r;
  // Decision only (no samples): the ring holds 25 confident entries.
  for (int k = 0; k < 25; ++k)
    c.info[k].music_prob = 0.9f;
  // write_pos is the next slot to fill, so the newest entry is slot 24 and the window covers slots
  // 0 to 24.
  c.write_pos = 25;
  c.written = 25;
  // With n = 0 a null sample pointer is accepted and nothing is analysed, which leaves the
  // hand-written ring as it is.
  ASSERT_EQ(0, MusicClassifier_Classify(&c, nullptr, 0, 16000, &r));
  EXPECT_TRUE(r.music_now);
  EXPECT_TRUE(r.music_hangover);
  EXPECT_EQ(0.9f, r.music_prob);
  // The mean drops to 0.64: no longer music, the hangover runs down.
  for (int k = 0; k < 25; ++k)
    c.info[k].music_prob = 0.64f;
  // The music call left the counter at 299 and each call below the threshold takes one off. After
  // 298 calls one is left and the flag still stands; the 299th call brings it to zero.
  for (int call = 1; call <= 298; ++call) {
    ASSERT_EQ(0, MusicClassifier_Classify(&c, nullptr, 0, 16000, &r));
    ASSERT_FALSE(r.music_now) << call;
    ASSERT_TRUE(r.music_hangover) << call;
  }
  ASSERT_EQ(0, MusicClassifier_Classify(&c, nullptr, 0, 16000, &r));
  EXPECT_FALSE(r.music_hangover);
  // A mean above the threshold again restarts the full hangover.
  for (int k = 0; k < 25; ++k)
    c.info[k].music_prob = 0.66f;
  ASSERT_EQ(0, MusicClassifier_Classify(&c, nullptr, 0, 16000, &r));
  EXPECT_TRUE(r.music_now);
  EXPECT_EQ(kClassifierHangover, c.hangover);
  MusicClassifier_Release(&c);
}

TEST(MusicClassifierTest, MeanCoversOnlyTheEntriesWrittenSoFar) {
  MusicClassifier c;
  ASSERT_EQ(0, MusicClassifier_Init(&c, 16000, 0));
  MusicClassifierResult r;
  // Two entries of 0.7 average 0.7. Divided by 25 the same sum would give 0.056 and no music.
  c.info[0].music_prob = 0.7f;
  c.info[1].music_prob = 0.7f;
  c.write_pos = 2;
  c.written = 2;
  ASSERT_EQ(0, MusicClassifier_Classify(&c, nullptr, 0, 16000, &r));
  EXPECT_TRUE(r.music_now);  // mean of two entries, not of 25
  // With a full ring only the newest 25 count.
  for (int k = 0; k < kClassifierRing; ++k)
    c.info[k].music_prob = 0.f;
  // The window before write_pos 65 is slots 40 to 64, all 1. A mean over the whole ring would be
  // 0.25 and fail the check.
  for (int k = 0; k < 25; ++k)
    c.info[(40 + k) % kClassifierRing].music_prob = 1.f;
  c.write_pos = 65;
  c.written = kClassifierRing;
  ASSERT_EQ(0, MusicClassifier_Classify(&c, nullptr, 0, 16000, &r));
  EXPECT_TRUE(r.music_now);
  // Moving on by one takes in slot 65 with 0 and drops slot 40, so the mean becomes 24/25 = 0.96,
  // still music.
  c.write_pos = 66;
  c.info[65].music_prob = 0.f;
  ASSERT_EQ(0, MusicClassifier_Classify(&c, nullptr, 0, 16000, &r));
  EXPECT_TRUE(r.music_now);
  MusicClassifier_Release(&c);
}

// The analysis and network against libopus's own tonality analysis (run in
// a helper process), call by call: the same frames are analysed and the
// features and both network outputs agree up to the transforms' rounding.
TEST(MusicClassifierTest, FollowsTheReferenceAnalysisCallByCall) {
  TAVO_REQUIRE_PEERS(apm_test::SilkOracleMissingReason());
  std::vector<int16_t> x = apm_test::Chords(16000, 3);
  // May be empty when the speech tools are missing; the comparison then runs on chords and silence
  // only.
  const std::vector<int16_t> speech = apm_test::SpeechWithNoise(16000);
  x.insert(x.end(), speech.begin(), speech.end());
  x.insert(x.end(), 16000 / 2, 0);  // digital silence
  // Cut to whole blocks, because the call count and the reads of 160 samples below depend on it.
  x.resize(x.size() / 160 * 160);
  const int32_t calls = static_cast<int32_t>(x.size() / 160);
  // The helper's input is the call count as a 32-bit integer followed by the raw 16-bit samples.
  std::string input(reinterpret_cast<const char*>(&calls), 4);
  input.append(reinterpret_cast<const char*>(x.data()), x.size() * 2);
  test::ScopedTempDir dir;
  ASSERT_TRUE(test::WriteStringToFile(dir.path() + "/in.bin", input));
  const int rc = system((apm_test::SilkOracle() + " tonality " + dir.path() +
                         "/in.bin " + dir.path() + "/out.bin")
                            .c_str());
  // A version mismatch has its own exit code and must be sorted out before the check for zero,
  // which would report it as a plain failure.
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == apm_test::kSilkOracleOtherVersion)
    TAVO_REQUIRE_PEERS("libopus.a is of another version than the oracle reads");
  ASSERT_EQ(0, rc);
  const std::string out = test::ReadFileToString(dir.path() + "/out.bin");
  // One record per call: eight 4-byte fields, 32 bytes. The size check also keeps the copies below
  // inside the buffer.
  ASSERT_EQ(size_t(calls) * 32, out.size());

  MusicClassifier music, speaker;
  ASSERT_EQ(0, MusicClassifier_Init(&music, 16000, 0));
  ASSERT_EQ(0, MusicClassifier_Init(&speaker, 16000, 1));
  MusicClassifierResult r;
  int analysed = 0, compared = 0, last_pos = 0;
  float max_tonality = 0, max_activity = 0, max_music = 0, max_speaker = 0;
  for (int32_t k = 0; k < calls; ++k) {
    ASSERT_EQ(0, MusicClassifier_Classify(&music, &x[k * 160], 160, 16000, &r));
    ASSERT_EQ(0,
              MusicClassifier_Classify(&speaker, &x[k * 160], 160, 16000, &r));
    // A 10 ms call completes at most one 20 ms frame, so any change of write_pos means one more
    // frame, also when it wraps from 99 to 0.
    if (music.write_pos != last_pos)
      ++analysed;
    last_pos = music.write_pos;
    int32_t ref_count, valid, bandwidth;
    float tonality, noisiness, activity, music_prob, activity_prob;
    const char* rec = out.data() + 32 * k;
    memcpy(&ref_count, rec, 4);
    memcpy(&valid, rec + 4, 4);
    memcpy(&tonality, rec + 8, 4);
    memcpy(&noisiness, rec + 12, 4);
    memcpy(&activity, rec + 16, 4);
    memcpy(&music_prob, rec + 20, 4);
    memcpy(&activity_prob, rec + 24, 4);
    memcpy(&bandwidth, rec + 28, 4);
    // Stops at the first mismatch: once the two sides analyse on different calls, the later
    // records belong to different frames.
    ASSERT_EQ(ref_count, analysed) << "call " << k;
    if (analysed == 0)
      continue;
    // The newest entry sits just before write_pos. Adding the ring size keeps the index from going
    // negative: position 0 gives slot 99.
    const ClassifierEntry& m =
        music.info[(music.write_pos + kClassifierRing - 1) % kClassifierRing];
    const ClassifierEntry& s =
        speaker
            .info[(speaker.write_pos + kClassifierRing - 1) % kClassifierRing];
    ASSERT_EQ(valid, m.valid) << "call " << k;
    // Counts calls, not frames: a call that completes no frame compares the previous entry again.
    ++compared;
    max_tonality = std::max(max_tonality, fabsf(tonality - m.tonality));
    max_activity = std::max(max_activity, fabsf(activity - m.activity));
    max_music = std::max(max_music, fabsf(music_prob - m.music_prob));
    // One reference record holds both network outputs, while here model 0 supplies the music value
    // and model 1 the speaker value.
    max_speaker = std::max(max_speaker, fabsf(activity_prob - s.speaker_prob));
    EXPECT_NEAR(noisiness, m.noisiness, 1e-3f) << "call " << k;
    EXPECT_EQ(bandwidth, m.bandwidth) << "call " << k;
    EXPECT_EQ(0.f, m.speaker_prob);
    EXPECT_EQ(0.f, s.music_prob);
  }
  printf(
      "%d calls compared: max differences tonality %g, activity %g, "
      "music %g, speaker %g\n",
      compared, max_tonality, max_activity, max_music, max_speaker);
  // Guards against passing with hardly anything compared.
  EXPECT_GT(compared, calls / 2);
  EXPECT_LT(max_tonality, 1e-3f);
  EXPECT_LT(max_activity, 1e-3f);
  EXPECT_LT(max_music, 1e-3f);
  EXPECT_LT(max_speaker, 1e-3f);
  MusicClassifier_Release(&music);
  MusicClassifier_Release(&speaker);
}

}  // namespace

}  // namespace webrtc
