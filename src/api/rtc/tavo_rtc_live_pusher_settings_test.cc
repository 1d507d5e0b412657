/*
 * Drives the setters of the interactive-mode live pusher against a scripted engine and checks
 * their return codes, the engine calls they cause and the values they keep. The fixture builds the
 * pusher from one configuration object, then empties the engine's journal and the reporter, so
 * that what a test counts comes from its own calls. Tests change that same object directly, and
 * the pusher sees the change at its next call. A bad argument typically gives -2, a mode or a
 * missing engine that rules the call out gives -4. Where a test drops the engine, it does so at
 * its end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "api/pusher/tavo_view.h"
#include "api/rtc/tavo_rtc_live_pusher.h"
#include "api/rtc/testing/rtc_pusher_test_support.h"

namespace tavo::rtc_testing::test_rtc_pusher_settings {

// The name must match up to the opening bracket, so a journal entry of a longer call that merely
// begins with the same letters is left out. Entries keep the journal's order, which lets callers
// compare whole sequences.
std::vector<std::string> JournalNamed(const ScriptedRtcEngine& engine,
                                      const std::string& name) {
  std::vector<std::string> out;
  for (const auto& line : engine.JournalLines())
    if (line.rfind(name + "(", 0) == 0)
      out.push_back(line);
  return out;
}

class RtcPusherSettingsTest : public ::testing::Test, public RtcPusherHarness {
 protected:
  void SetUp() override {
    // The pusher works on this very object, not on a snapshot of it: tests flip audioOnly,
    // videoOnly or qualityMode here and expect the next call to follow.
    config = InteractiveConfig();
    ASSERT_TRUE(Make(config));
    // Creation itself writes to the journal, for instance the engine set-up, and those lines would
    // spoil the exact counts below.
    engine->ClearJournal();
    reporter->Clear();
  }
  // Ends the engine, so that the next calls find none.
  void DropEngine() { TavoRTCEngineProxy::freeInstance(); }

  std::shared_ptr<TavoLivePushConfig> config;
};

TEST_F(RtcPusherSettingsTest, CameraCalls) {
  EXPECT_EQ(0, rtc->switchCamera());
  const int camera = rtc->stateForTesting().cameraType;
  // The switch has to reach the shared configuration as well as the pusher's own state, so a
  // reader of either sees the same camera.
  EXPECT_EQ(camera, config->cameraType);
  auto switched = reporter->WithValue("switchCamera");
  ASSERT_EQ(1u, switched.size());
  EXPECT_EQ(TavoReportValue(int64_t{camera}),
            switched[0].params.at("isFrontCamera"));
  EXPECT_EQ(0, rtc->switchCamera());
  EXPECT_NE(camera, rtc->stateForTesting().cameraType);

  // The engine answers 7 and the caller still gets 1, so the engine's number is not handed
  // through.
  engine->SetResult("setCameraAutoFocusFaceModeEnabled", 7);
  EXPECT_EQ(1, rtc->setAutoFocus(true));
  // An x of -0.1 lies outside the picture and is refused before the engine: the journal below
  // holds just the point of the second call.
  EXPECT_EQ(-2, rtc->focusCameraAtAdjustedPoint({-0.1, 0.5}, true));
  EXPECT_EQ(0, rtc->focusCameraAtAdjustedPoint({0.25, 0.5}, false));
  EXPECT_EQ(std::vector<std::string>{"setCameraFocusPoint(0.25, 0.5)"},
            JournalNamed(*engine, "setCameraFocusPoint"));
  EXPECT_EQ(0, rtc->setFlash(true));
  EXPECT_TRUE(rtc->stateForTesting().flash);

  // Zoom is an increment on the kept factor.
  engine->SetResult("GetCameraMaxZoomFactor", 3);
  // The factor starts at 1.0, so the increment 0.5 gives 1.5, which fits under the scripted
  // maximum of 3.
  EXPECT_EQ(0, rtc->setZoom(0.5f));
  EXPECT_FLOAT_EQ(1.5f, rtc->stateForTesting().currentZoom);
  EXPECT_EQ(-2, rtc->setZoom(-0.75f));  // 0.75 < 1.0
  // 1.5 + 3.5 = 5.0 exceeds 3. The check after it shows that a refused increment leaves the kept
  // 1.5 alone.
  EXPECT_EQ(-2, rtc->setZoom(3.5f));    // beyond the maximum
  EXPECT_FLOAT_EQ(1.5f, rtc->stateForTesting().currentZoom);

  // Audio-only refuses the camera; no engine refuses everything.
  config->audioOnly = true;
  EXPECT_EQ(-4, rtc->switchCamera());
  EXPECT_EQ(-4, rtc->setFlash(false));
  EXPECT_FLOAT_EQ(-4.0f, rtc->getMaxZoom());
  config->audioOnly = false;
  DropEngine();
  EXPECT_EQ(-4, rtc->switchCamera());
  EXPECT_EQ(-4, rtc->setAutoFocus(true));
  EXPECT_EQ(-4, rtc->setExposure(0.5f));
  // The kept 1.5 plus 0.5 would be 2.0 and fit under 3, but with no engine the maximum itself
  // reads -4.0, so the range check answers -2 before a missing engine could give -4.
  EXPECT_EQ(-2, rtc->setZoom(0.5f));  // the maximum reads -4.0 first
  for (float value : {rtc->getCurrentExposure(), rtc->getSupportedMinExposure(),
                      rtc->getSupportedMaxExposure(), rtc->getMaxZoom(),
                      rtc->getCurrentZoom()})
    EXPECT_FLOAT_EQ(-4.0f, value);
}

TEST_F(RtcPusherSettingsTest, PictureAndMicrophone) {
  // The mirror and display calls below redraw the local canvas, and the expected lines need a view
  // on it, hence a started preview.
  ASSERT_EQ(0, rtc->startPreview(TavoView::initWithFrame({})));
  engine->ClearJournal();
  rtc->setPreviewMirror(false);
  rtc->setPreviewMirror(true);
  EXPECT_EQ((std::vector<std::string>{
                "setLocalViewConfig(canvas(view=set, render=2, mirror=2, "
                "rotation=0), 1)",
                "setLocalViewConfig(canvas(view=set, render=2, mirror=1, "
                "rotation=0), 1)"}),
            JournalNamed(*engine, "setLocalViewConfig"));
  // Equal to the kept display mode: nothing; another one redraws.
  engine->ClearJournal();
  rtc->setpreviewDisplayMode(config->previewDisplayMode);
  EXPECT_TRUE(engine->JournalLines().empty());
  // Display mode 2 is sent as render=3, and mirror=1 is carried over from the last
  // setPreviewMirror(true): a redraw sends the whole canvas, not just the changed part.
  rtc->setpreviewDisplayMode(2);
  EXPECT_EQ(2, config->previewDisplayMode);
  EXPECT_EQ(std::vector<std::string>{"setLocalViewConfig(canvas(view=set, "
                                     "render=3, mirror=1, rotation=0), 1)"},
            JournalNamed(*engine, "setLocalViewConfig"));

  rtc->setMute(true);
  rtc->setMute(false);
  EXPECT_EQ(
      (std::vector<std::string>{"muteLocalMic(YES, 1)", "muteLocalMic(NO, 1)"}),
      JournalNamed(*engine, "muteLocalMic"));
  EXPECT_EQ(1u, reporter->WithValue("mute").size());
  EXPECT_EQ(1u, reporter->WithValue("unmute").size());

  rtc->setPushMirror(true);
  EXPECT_TRUE(rtc->stateForTesting().isPushMirror);
  // With audioOnly set, the three setters below return without an engine call, and the push mirror
  // keeps the value stored before the switch.
  config->audioOnly = true;
  engine->ClearJournal();
  rtc->setPushMirror(false);
  rtc->setMute(true);
  rtc->setPreviewMirror(false);
  EXPECT_TRUE(rtc->stateForTesting().isPushMirror);
  EXPECT_TRUE(engine->JournalLines().empty());
}

TEST_F(RtcPusherSettingsTest, BitratesQualityAndResolution) {
  // The rows run in order on one pusher and build on each other. Target 150 fails because it is
  // under the minimum of 200; target 1200 is then kept, which makes minimum 1300 too high. Minimum
  // 300 is refused with -4 in quality modes 0 and 1 and accepted in mode 2.
  struct Row {
    const char* call;
    int value;
    int quality_mode;
    int expected;
  };
  // Configuration starts at target 800, minimum 200.
  const Row kRows[] = {
      {"target", 99, 2, -2},  {"target", 5001, 2, -2}, {"target", 150, 2, -2},
      {"target", 1200, 0, 0}, {"min", 99, 2, -2},      {"min", 5001, 2, -2},
      {"min", 1300, 2, -2},   {"min", 300, 0, -4},     {"min", 300, 1, -4},
      {"min", 300, 2, 0},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(std::string(row.call) + " " + std::to_string(row.value));
    config->qualityMode = row.quality_mode;
    const auto before = rtc->stateForTesting();
    // Wrapping the name in std::string makes this a comparison of text; two plain char pointers
    // would compare addresses.
    const int result = std::string(row.call) == "target"
                           ? rtc->setTargetVideoBitrate(row.value)
                           : rtc->setMinVideoBitrate(row.value);
    EXPECT_EQ(row.expected, result);
    const auto after = rtc->stateForTesting();
    // A refusal must change neither bitrate, whichever of the two was being set.
    if (row.expected != 0) {
      EXPECT_EQ(before.currentTargetBitrate, after.currentTargetBitrate);
      EXPECT_EQ(before.currentMinBitrate, after.currentMinBitrate);
    }
  }
  EXPECT_EQ(1200, rtc->stateForTesting().currentTargetBitrate);
  EXPECT_EQ(300, rtc->stateForTesting().currentMinBitrate);

  // The rows above reached mode 2 by writing the configuration field; the setter accepts 0 and 1
  // but refuses 2.
  EXPECT_EQ(-2, rtc->setQualityMode(2));
  EXPECT_EQ(0, rtc->setQualityMode(1));
  EXPECT_EQ(0, rtc->setQualityMode(0));

  // Orientation 0 gives an upright size, orientation 1 swaps the sides: 7 becomes 1280 by 720. The
  // values 0 and 42 fall back to the 192 by 320 that 6 also gives.
  struct Size {
    int resolution;
    int orientation;
    double w, h;
  };
  const Size kSizes[] = {
      {1, 0, 240, 320},  {2, 0, 368, 640},  {3, 1, 640, 480},
      {4, 0, 544, 960},  {5, 0, 720, 1280}, {6, 0, 192, 320},
      {7, 1, 1280, 720}, {0, 0, 192, 320},  {42, 0, 192, 320}};
  for (const auto& s : kSizes) {
    config->orientation = s.orientation;
    const TavoSize size = rtc->getPushResolution(s.resolution);
    EXPECT_EQ(s.w, size.width) << s.resolution;
    EXPECT_EQ(s.h, size.height) << s.resolution;
  }
  // The loop left its last orientation behind; 0 is set explicitly because the text 368x640
  // searched for below depends on it.
  config->orientation = 0;
  engine->ClearJournal();
  rtc->setResolution(2);
  EXPECT_EQ(2, config->resolution());
  const auto lines = JournalNamed(*engine, "setVideoEncoderConfiguration");
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("368x640")) << lines[0];

  DropEngine();
  EXPECT_EQ(-4, rtc->setQualityMode(0));
  // 1000 is in range and above the kept minimum of 300, so the -4 can come from the missing engine
  // alone.
  EXPECT_EQ(-4, rtc->setTargetVideoBitrate(1000));
}

TEST_F(RtcPusherSettingsTest, VolumesAndVoiceModes) {
  EXPECT_EQ(0, rtc->setCaptureVolume(100));
  EXPECT_EQ(std::vector<std::string>{"setRecordingVolume(400)"},
            JournalNamed(*engine, "setRecordingVolume"));
  // The state keeps the scaled number that went to the engine, 400, and not the caller's 100.
  EXPECT_EQ(400, rtc->stateForTesting().captureVolume);
  EXPECT_EQ(-2, rtc->setCaptureVolume(101));
  EXPECT_EQ(-2, rtc->setCaptureVolume(-1));
  EXPECT_EQ(0, rtc->setBGMVolume(0));
  EXPECT_EQ(-2, rtc->setBGMVolume(101));

  // The highest accepted mode is 7 for the voice changer and 8 for reverb. The mode is 64 bits
  // wide here so that the range check can be tried on values that a narrower type would alter.
  struct Row {
    bool voice;
    int64_t mode;
    int expected;
  };
  const Row kRows[] = {
      {true, 7, 0},
      {true, 8, -2},
      {true, -1, -2},
      {true, (int64_t{1} << 32) + 1, -2},  // would be 1 once cut to 32 bits
      {false, 8, 0},
      {false, 9, -2},
      {false, -1, -2},
      {false, (int64_t{1} << 32) + 1, -2},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(std::to_string(row.voice) + " " + std::to_string(row.mode));
    // Cleared per row, so that a refused row has to show zero engine lines rather than those of
    // the row before.
    engine->ClearJournal();
    const int result = row.voice ? rtc->setAudioEffectVoiceChangeMode(row.mode)
                                 : rtc->setAudioEffectReverbMode(row.mode);
    EXPECT_EQ(row.expected, result);
    const auto lines =
        JournalNamed(*engine, row.voice ? "setAudioEffectVoiceChangerMode"
                                        : "setAudioEffectReverbMode");
    EXPECT_EQ(row.expected == 0 ? 1u : 0u, lines.size());
  }

  EXPECT_EQ(0, rtc->setAudioDenoise(true));
  EXPECT_EQ(0, rtc->setAudioDenoise(false));
  EXPECT_EQ(1u, JournalNamed(*engine, "startIntelligentDenoise").size());
  EXPECT_EQ(1u, JournalNamed(*engine, "stopIntelligentDenoise").size());
  EXPECT_EQ(0, rtc->setBGMEarsBack(true));
  EXPECT_EQ(1u, reporter->WithValue("switchSpeakerPhone").size());

  // The arguments below would pass the range checks, so the -4 results come from the video-only
  // mode.
  config->videoOnly = true;
  EXPECT_EQ(-4, rtc->setCaptureVolume(50));
  EXPECT_EQ(-4, rtc->setAudioEffectReverbMode(int64_t{1}));
  EXPECT_EQ(-4, rtc->pauseBGM());
  EXPECT_EQ(-4, rtc->startBGMWithMusicPathAsync(std::string("a.mp3")));
}

TEST_F(RtcPusherSettingsTest, MusicStartsAfterResumeAndStopAndKeepsTheLoop) {
  EXPECT_EQ(-2, rtc->startBGMWithMusicPathAsync(std::nullopt));
  ASSERT_EQ(0, rtc->startBGMWithMusicPathAsync(std::string("a.mp3")));
  EXPECT_EQ(1u, reporter->WithValue("playBGM").size());
  // Called by hand in place of the engine's notice: the music status follows these notices, and
  // the next start depends on it.
  rtc->onBGMStarted();
  ASSERT_EQ(0, rtc->setBGMLoop(false));  // applies from the next start
  rtc->onBGMPaused();
  // The progress timer's first tick (at once, on the main queue) reads the
  // engine: let it run before the journal is cleared.
  SyncMainQueue();
  engine->ClearJournal();
  reporter->Clear();
  // The status is paused, so the old music is resumed, then stopped, before the new file starts.
  // Comparing the complete journal fixes both the order and the absence of other calls; loop=1 is
  // the effect of setBGMLoop(false).
  ASSERT_EQ(0, rtc->startBGMWithMusicPathAsync(std::string("b.mp3")));
  EXPECT_EQ((std::vector<std::string>{"resumeAudioAccompany()",
                                      "stopAudioAccompany()",
                                      "startAudioAccompanyWithFile(b.mp3, "
                                      "loop=1)"}),
            engine->JournalLines());
  // Playing or paused: no new "playBGM" report.
  EXPECT_TRUE(reporter->WithValue("playBGM").empty());

  // Stopping paused music resumes it first and reports the stop.
  engine->ClearJournal();
  // No notice followed the start of b.mp3, so the status is still paused and the resume comes
  // first again.
  ASSERT_EQ(0, rtc->stopBGMAsync());
  EXPECT_EQ((std::vector<std::string>{"resumeAudioAccompany()",
                                      "stopAudioAccompany()"}),
            engine->JournalLines());
  auto stops = reporter->WithValue("playBGM");
  ASSERT_EQ(1u, stops.size());
  // Start and stop share the report value "playBGM"; isOpen tells the stop apart, and it is the
  // text "false", not a bool.
  EXPECT_EQ(TavoReportValue(std::string("false")),
            stops[0].params.at("isOpen"));
}

TEST_F(RtcPusherSettingsTest, WatermarksAreCountedAndNeverDrawn) {
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(0,
              rtc->addWatermarkWithPath(std::string("w.png"), 0.1, 0.1, 0.2));
  // Three watermarks are the limit: the fourth gets -1 and the count stays at 3.
  EXPECT_EQ(-1, rtc->addWatermarkWithPath(std::string("w.png"), 0.1, 0.1, 0.2));
  EXPECT_EQ(3, rtc->watermarkCount());
  EXPECT_TRUE(engine->JournalLines().empty());
  config->addWatermarkWithPath(std::string("a.png"), 0.1, 0.1, 0.2);
  // The count is taken afresh from the configuration's list, which holds one entry, so the result
  // is 1 and not 3 + 1.
  rtc->getAllWatermarks();
  EXPECT_EQ(1, rtc->watermarkCount());

  // An image that cannot be read has no height (never a division by zero).
  const auto dir = std::filesystem::temp_directory_path();
  const auto garbage = dir / "tavo_rtc_watermark_garbage.png";
  // The unnamed stream is closed at the end of this statement, so the bytes are on disk before the
  // next line reads the file.
  std::ofstream(garbage) << "not a picture";
  EXPECT_EQ(0.0, rtc->getWatermarkHeightWithPath(garbage.string(), 100));
  EXPECT_EQ(0.0, rtc->getWatermarkHeightWithPath("/nonexistent/w.png", 100));
  std::filesystem::remove(garbage);
}

TEST_F(RtcPusherSettingsTest, MessagesMixingAndInertCalls) {
  std::string wide;
  for (int i = 0; i < 2000; ++i)
    wide += "\u4e2d";  // two counted bytes each
  // 2000 characters at two counted bytes make 4000, which still passes; one more makes 4002 and is
  // refused. The engine receives UTF-8 with three bytes for each character, hence 6000 in the
  // journal.
  EXPECT_EQ(0, rtc->sendMessage(wide, 2, 0, false));
  EXPECT_EQ(0, rtc->sendMessage(std::string(), 1, 0, false));
  EXPECT_EQ(-2, rtc->sendMessage(wide + "\u4e2d", 1, 0, false));
  // A missing text is refused, while the empty one above was sent as 0 bytes.
  EXPECT_EQ(-2, rtc->sendMessage(std::nullopt, 1, 0, false));
  EXPECT_EQ((std::vector<std::string>{"sendMediaExtensionMsg(6000 bytes, 2)",
                                      "sendMediaExtensionMsg(0 bytes, 1)"}),
            JournalNamed(*engine, "sendMediaExtensionMsg"));

  // Mixed streams do not exist in this mode.
  engine->ClearJournal();
  // The adders answer 0 as if they had worked, whereas feeding audio answers false; the empty
  // journal proves that none of it reached the engine.
  EXPECT_EQ(0, rtc->addMixVideo(0, 10, 10, 0, 0, 0, 10, 10, false));
  EXPECT_EQ(0, rtc->addMixAudio(1, 0, 48000));
  EXPECT_FALSE(rtc->inputMixAudioData(1, nullptr, 0, 0));
  rtc->removeMixVideo(1);
  rtc->removeMixAudio(1);
  rtc->setWatermarkVisible(false);
  EXPECT_EQ(0, rtc->setLogLevel(3));
  EXPECT_TRUE(engine->JournalLines().empty());

  rtc->snapshot(1, 0);
  EXPECT_EQ(1u, JournalNamed(*engine, "snapshotVideo").size());

  DropEngine();
  EXPECT_EQ(-4, rtc->sendMessage(std::string("x"), 1, 0, false));
}

}  // namespace tavo::rtc_testing::test_rtc_pusher_settings
