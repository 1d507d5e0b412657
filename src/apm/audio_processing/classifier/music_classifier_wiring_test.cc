// The classifier as the noise suppressor and the gain control use it.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apm/audio_processing/agc/vantel_agc.h"
#include "apm/audio_processing/common/apm_log.h"
#include "apm/audio_processing/ns/vantel_ns.h"
#include "apm/audio_processing/testing/music_fixture.h"
#include "apm/audio_processing/testing/speech_fixture.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"

namespace webrtc {

namespace {

// Points at the vector of the run in progress and is null between runs. The callback has no user
// argument, so the destination has to be a global.
std::vector<std::string>* g_lines;
void Capture(const char* text, int) {
  if (g_lines)
    g_lines->push_back(text);
}

struct NsRun {
  int music_frames = 0;
  // Stays -1 when no frame is flagged.
  int first_music_frame = -1;
  int core_mode = -1;
  int switches = 0;
};

// Passes x through a new suppressor in 10 ms frames and reports the flagged frames, the final core
// mode and the number of mode-switch lines in the log.
NsRun RunNs(const std::vector<int16_t>& x) {
  std::vector<std::string> lines;
  g_lines = &lines;
  // Installed before Create so that lines logged during set-up are captured too.
  ApmLog_SetCallback(&Capture);
  VantelNsInst* ns = VantelNs_Create();
  EXPECT_EQ(0, VantelNs_Init(ns, 16000));
  // Policy 0 reads the music flag. Under policy 3 the detector would sit out, as the pause test
  // below shows.
  VantelNs_set_policy(ns, 0, 1.f);
  NsRun r;
  float band[160];
  for (size_t s = 0, f = 0; s + 160 <= x.size(); s += 160, ++f) {
    for (int i = 0; i < 160; ++i)
      band[i] = x[s + i];
    // Analyze gets the frame before Process, which works in place: in and out share band, and band
    // is refilled for the next frame.
    VantelNs_Analyze(ns, band);
    const float* in[1] = {band};
    float* out[1] = {band};
    EXPECT_EQ(0, VantelNs_Process(ns, in, 1, out));
    if (VantelNs_IsMusic(ns)) {
      ++r.music_frames;
      if (r.first_music_frame < 0)
        r.first_music_frame = static_cast<int>(f);
    }
  }
  r.core_mode = VantelNs_CoreMode(ns);
  VantelNs_Free(ns);
  // The callback and the pointer are cleared before lines goes out of scope; a later log line
  // would otherwise write to a destroyed vector.
  ApmLog_SetCallback(nullptr);
  g_lines = nullptr;
  for (const auto& l : lines)
    r.switches += l.find("musicmode") != std::string::npos;
  return r;
}

TEST(MusicClassifierWiringTest, NoiseSuppressorTurnsToMusicModeOnMusicOnly) {
  const NsRun music = RunNs(apm_test::Chords(16000, 5));
  // 250 frames are 2.5 s of flagged music.
  EXPECT_GT(music.music_frames, 250);
  EXPECT_GE(music.first_music_frame, 0);
  EXPECT_EQ(2, music.core_mode);
  // One switch line in the whole run: the mode is entered once and must not go back and forth.
  EXPECT_EQ(1, music.switches);

  const std::vector<int16_t> speech = apm_test::SpeechWithNoise(16000);
  if (speech.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  const NsRun talk = RunNs(speech);
  EXPECT_EQ(0, talk.music_frames);
  EXPECT_EQ(0, talk.core_mode);
  EXPECT_EQ(0, talk.switches);
}

// The default policy reads no music flag, so the detector sits out; when a
// policy that reads them comes back the detector starts afresh (no hangover
// from before the pause), flagging the music frame for frame as a new
// suppressor would, and the aggressive policy still turns music friendly.
TEST(MusicClassifierWiringTest,
     DefaultPolicySkipsTheDetectorWhichRestartsClean) {
  const std::vector<int16_t> x = apm_test::Chords(16000, 8);
  const size_t frames = x.size() / 160;
  // Frames 250 to 499 run under policy 3. That is shorter than the hangover of 299 calls, so a
  // count kept from before the pause could still show at frame 500.
  const size_t pause = 250, resume = 500;
  struct Run {
    std::vector<int> flags;
    int mode_in_pause = -1;
    int final_mode = -1;
  };
  // Runs a new suppressor from the given frame to the end. Policy changes come before the frame is
  // fed, so frame 250 is the first under policy 3 and frame 500 the first back under policy 0.
  auto run = [&x, frames](size_t from, bool with_pause) {
    Run r;
    VantelNsInst* ns = VantelNs_Create();
    EXPECT_EQ(0, VantelNs_Init(ns, 16000));
    VantelNs_set_policy(ns, 0, 1.f);
    float band[160];
    for (size_t f = from; f < frames; ++f) {
      if (with_pause && f == pause)
        VantelNs_set_policy(ns, 3, 1.f);
      if (with_pause && f == resume) {
        // Read before the policy changes back, while the mode is still that of the pause.
        r.mode_in_pause = VantelNs_CoreMode(ns);
        VantelNs_set_policy(ns, 0, 1.f);
      }
      for (int i = 0; i < 160; ++i)
        band[i] = x[f * 160 + i];
      VantelNs_Analyze(ns, band);
      const float* in[1] = {band};
      float* out[1] = {band};
      EXPECT_EQ(0, VantelNs_Process(ns, in, 1, out));
      r.flags.push_back(VantelNs_IsMusic(ns));
    }
    r.final_mode = VantelNs_CoreMode(ns);
    VantelNs_Free(ns);
    return r;
  };
  const Run paused = run(0, true);
  // Hears the same samples from frame 500 on with no past, which makes its flags the yardstick for
  // a clean restart.
  const Run fresh = run(resume, false);
  ASSERT_EQ(frames, paused.flags.size());
  auto slice = [&paused](size_t a, size_t b) {
    return std::vector<int>(paused.flags.begin() + a, paused.flags.begin() + b);
  };
  const std::vector<int> before = slice(0, pause);
  // Without music flagged before the pause there would be no old state to carry over, and the
  // comparison would prove little.
  EXPECT_GT(std::count(before.begin(), before.end(), 1), 50);
  EXPECT_EQ(std::vector<int>(resume - pause, 0), slice(pause, resume));
  EXPECT_EQ(3, paused.mode_in_pause);
  EXPECT_EQ(fresh.flags, slice(resume, frames));
  // Equal flags could also mean all zeros, so the fresh run has to flag music itself.
  EXPECT_GT(std::count(fresh.flags.begin(), fresh.flags.end(), 1), 100);
  EXPECT_EQ(2, paused.final_mode);
}

// Main-speaker mode runs the classifier on every frame; a repeated Init must
// keep it (ASan would report the transform lost or used after release).
TEST(MusicClassifierWiringTest, GainControlKeepsItsClassifierAcrossInit) {
  const std::vector<int16_t> music = apm_test::Chords(16000, 1);
  VantelAgcInst* agc = Vantel_Agc_Create();
  ASSERT_NE(nullptr, agc);
  // The second round calls Init on an instance that has already processed audio, with no destroy
  // in between.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(0, Vantel_Agc_Init(agc, 16000, 1, 0, 255, 2));
    VantelAgcConfig config = {};
    config.targetLevelDbfs = 3;
    config.compressionGaindB = 9;
    config.limiterEnable = 1;
    // The config chooses the mode that runs the classifier, so it is set again after each Init.
    config.gainAdaptiveMode = 5;
    ASSERT_EQ(0, Vantel_Agc_Set_Config(agc, config));
    int16_t band[160];
    for (size_t s = 0; s + 160 <= music.size(); s += 160) {
      // The processing call gets band as both input and output, so each frame works on a copy.
      memcpy(band, &music[s], sizeof(band));
      int16_t* bands[3] = {band, nullptr, nullptr};
      int16_t mic = 0, boost = 0, warning = 0;
      ASSERT_EQ(0, Vantel_Agc_ProcessCaptureRawAudio(agc, band, nullptr, bands,
                                                     1, 160, 0, &warning));
      ASSERT_EQ(0, Vantel_Agc_AnalyzeCaptureAudio(agc, bands, 1, 160, 1));
      ASSERT_EQ(0, Vantel_Agc_ProcessCaptureAudio(agc, bands, bands, 1, 160,
                                                  127, &mic, 0, &boost, 0, 0));
    }
  }
  Vantel_Agc_Destory(agc);
}

}  // namespace

}  // namespace webrtc
