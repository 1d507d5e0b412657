/*
 * Checks the push configuration without a pusher: defaults, the resolution table, output size, the
 * watermark list, the reset and the validation rules. The two table-driven tests build a new
 * default configuration for each case, apply a small change through a function and compare the
 * outcome, so cases cannot affect one another. The other tests take one object through several
 * steps, where a later expectation depends on the fields set before it. Expected bitrates and
 * messages are written out as literals, so a change to the table or to a message's wording has to
 * be repeated here.
 */
#include "api/pusher/tavo_live_push_config.h"

#include <cmath>
#include <functional>
#include <string>

#include "gtest/gtest.h"

namespace {

// No setResolution() runs here, so the bitrates are the member initialisers. They equal the
// table's basic-mode line for 540P (800, 200, 800), and the two places have to be kept in step by
// hand.
TEST(TavoLivePushConfigTest, FreshObjectHasTheDefaults) {
  auto c = TavoLivePushConfig::init();
  EXPECT_EQ(TavoLivePushResolution540P, c->resolution());
  EXPECT_EQ((TavoSize{544, 960}), c->getPushResolution());
  EXPECT_EQ(800, c->targetVideoBitrate());
  EXPECT_EQ(200, c->minVideoBitrate());
  EXPECT_EQ(800, c->initialVideoBitrate());
  EXPECT_EQ(64, c->audioBitrate);
  EXPECT_EQ(48000, c->audioSampleRate);
  EXPECT_EQ(1, c->audioChannel);
  EXPECT_EQ(20, c->fps);
  EXPECT_EQ(8, c->minFps);
  EXPECT_EQ(5, c->connectRetryCount);
  EXPECT_FLOAT_EQ(1000.0f, c->connectRetryInterval);
  EXPECT_EQ(3000, c->sendDataTimeout);
  EXPECT_EQ(1, c->cameraType);
  EXPECT_TRUE(c->watermarkArray.empty());
  // The defaults have to pass validation by themselves, because the rule cases below start from
  // them and change only what they test.
  EXPECT_EQ(std::nullopt, TavoLivePushConfigViolation(*c));
}

// setResolution writes the table's bitrates into the properties the
// application has not set, from the column of the mode at the call.
TEST(TavoLivePushConfigTest, ResolutionTable) {
  // One call of setResolution(): the mode and the `before` step are applied first, then the size
  // and three bitrates are compared. Resolutions 9 and -1 lie outside the table and expect its
  // fallback line.
  struct Case {
    int resolution;
    int mode;
    std::function<void(TavoLivePushConfig&)> before;
    TavoSize size;
    int target, min, initial;
  };
  // For cases where the application has set no bitrate, so all three values come from the table.
  const auto none = [](TavoLivePushConfig&) {};
  const Case kCases[] = {
      {0, 0, none, {192, 320}, 400, 100, 400},
      {1, 0, none, {240, 320}, 600, 100, 600},
      {1, 1, none, {240, 320}, 320, 100, 320},
      {4, 1, none, {544, 960}, 1000, 200, 1000},
      {5, 0, none, {720, 1280}, 1200, 200, 1200},
      {6, 0, none, {1088, 1920}, 1500, 200, 1500},
      {6, 1, none, {1088, 1920}, 2000, 200, 2000},
      {7, 0, none, {720, 1280}, 1200, 200, 1200},
      {9, 0, none, {192, 320}, 800, 200, 800},
      {-1, 0, none, {192, 320}, 800, 200, 800},
      // An explicit target survives; the others follow the table.
      {6,
       0,
       [](TavoLivePushConfig& c) { c.setTargetVideoBitrate(1000); },
       {1088, 1920},
       1000,
       200,
       1500},
      {2,
       0,
       [](TavoLivePushConfig& c) { c.setMinVideoBitrate(150); },
       {368, 640},
       600,
       150,
       600},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE("resolution " + std::to_string(k.resolution) + " mode " +
                 std::to_string(k.mode));
    TavoLivePushConfig c;
    c.livePushMode = k.mode;
    // Must run before setResolution(): an explicit setter called afterwards would overwrite the
    // table's value and show nothing about whether it survives.
    k.before(c);
    c.setResolution(k.resolution);
    EXPECT_EQ(k.size, c.getPushResolution());
    EXPECT_EQ(k.target, c.targetVideoBitrate());
    EXPECT_EQ(k.min, c.minVideoBitrate());
    EXPECT_EQ(k.initial, c.initialVideoBitrate());
  }
}

// Changing the mode after setResolution() leaves the stored bitrates alone: the target stays at
// the basic column's 600 and does not become the 320 of the other column.
TEST(TavoLivePushConfigTest, ModeIsReadAtTheCall) {
  TavoLivePushConfig c;
  c.setResolution(1);
  c.livePushMode = TavoLivePushInteractiveMode;
  EXPECT_EQ(600, c.targetVideoBitrate());
}

// One object goes through table size, landscape, external stream and odd sizes in turn. The
// external switches stay on once set, so the validation calls at the end do reach the
// sampleBufferSize rule.
TEST(TavoLivePushConfigTest, PushResolutionOrientationAndExternalSize) {
  TavoLivePushConfig c;
  c.setResolution(5);
  c.orientation = 1;
  EXPECT_EQ((TavoSize{1280, 720}), c.getPushResolution());

  c.orientation = 0;
  c.externMainStream = true;
  c.sampleBufferSize = {886, 1920};
  // The external stream is on but its size switch is still off, so 886 x 1920 is ignored and the
  // table's 720P size is returned.
  EXPECT_EQ((TavoSize{720, 1280}), c.getPushResolution());
  c.enableExternSampleBufferSize = true;
  EXPECT_EQ((TavoSize{886, 1920}), c.getPushResolution());
  // Landscape truncates the old width.
  c.sampleBufferSize = {886.6, 1920};
  c.orientation = 1;
  EXPECT_EQ((TavoSize{1920, 886}), c.getPushResolution());
  // A size no picture has is read without an undefined cast (UBSan), and
  // refused by the rules.
  c.sampleBufferSize = {-1e300, std::nan("")};
  // Orientation is still landscape, so the old width comes back as the height. The NaN is now the
  // width and is not compared, since NaN equals nothing, itself included.
  EXPECT_EQ(-1e300, c.getPushResolution().height);
  EXPECT_EQ(
      "PushConfig SampleBufferSize Value Illegality, Permissible Range:[16 "
      "4096]",
      TavoLivePushConfigViolation(c).value_or("(none)"));
  // Both bounds are inclusive: 16 and 4096 pass together, and 15 is the first whole number refused
  // below.
  c.sampleBufferSize = {16, 4096};
  EXPECT_EQ(std::nullopt, TavoLivePushConfigViolation(c));
  c.sampleBufferSize = {15, 4096};
  EXPECT_NE(std::nullopt, TavoLivePushConfigViolation(c));
}

// Of five additions three are kept: a, b and a again. The one without a path is dropped and does
// not use a place, and c.png finds the list full.
TEST(TavoLivePushConfigTest, WatermarkList) {
  TavoLivePushConfig c;
  c.addWatermarkWithPath("a.png", 0.1, 0.1, 0.2);
  c.addWatermarkWithPath(std::nullopt, 0.1, 0.1, 0.2);
  c.addWatermarkWithPath("b.png", 0.2, 0.2, 0.2);
  c.addWatermarkWithPath("a.png", 0.3, 0.3, 0.2);
  c.addWatermarkWithPath("c.png", 0.4, 0.4, 0.2);
  ASSERT_EQ(3u, c.getAllWatermarks().size());

  // Replaces both a.png entries, at positions 0 and 2, and leaves b.png between them. The unknown
  // path on the next line changes nothing and adds no entry.
  c.updateWatermarkWithPath("a.png", 0.5, 0.6, 0.7);
  c.updateWatermarkWithPath("zzz.png", 0.9, 0.9, 0.9);
  // A copy of the list, so these checks are unaffected by the removal further down.
  const auto list = c.getAllWatermarks();
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ("a.png", list[0].watermarkPath);
  EXPECT_DOUBLE_EQ(0.6, list[0].watermarkCoordY);
  EXPECT_EQ("b.png", list[1].watermarkPath);
  EXPECT_DOUBLE_EQ(0.2, list[1].watermarkCoordX);
  EXPECT_DOUBLE_EQ(0.7, list[2].watermarkWidth);

  // Removes both entries with this path, which leaves one of the three.
  c.removeWatermarkWithPath("a.png");
  ASSERT_EQ(1u, c.getAllWatermarks().size());
  EXPECT_EQ("b.png", c.getAllWatermarks()[0].watermarkPath);
}

TEST(TavoLivePushConfigTest, SetDefaultValueKeepsTheApplicationsObjects) {
  TavoLivePushConfig c;
  c.pauseImg = std::make_shared<TavoImage>();
  c.businessInfo["k"] = "v";
  c.fps = 30;
  c.setTargetVideoBitrate(1000);
  c.addWatermarkWithPath("a.png", 0, 0, 0.1);
  c.setDefaultValue();
  EXPECT_EQ(20, c.fps);
  // The explicit 1000 is gone and the flag is set again, so the next setResolution() may write the
  // target once more.
  EXPECT_EQ(800, c.targetVideoBitrate());
  EXPECT_TRUE(c.needSetTargetBiterateDefaultValue);
  EXPECT_TRUE(c.watermarkArray.empty());
  EXPECT_NE(nullptr, c.pauseImg);
  EXPECT_EQ("v", c.businessInfo["k"]);
}

// The rules are tried in order; the first one broken names itself.
TEST(TavoLivePushConfigTest, ValidationRules) {
  // `change` spoils a default configuration, and `message` is the exact line expected; nullptr
  // means the configuration must still pass.
  struct Case {
    const char* name;
    std::function<void(TavoLivePushConfig&)> change;
    const char* message;
  };
  const Case kCases[] = {
      {"target 90", [](auto& c) { c.setTargetVideoBitrate(90); },
       "PushConfig TargetBitrate Value Illegality, Permissible Range:[100 "
       "5000]"},
      {"target 5001", [](auto& c) { c.setTargetVideoBitrate(5001); },
       "PushConfig TargetBitrate Value Illegality, Permissible Range:[100 "
       "5000]"},
      {"min 99", [](auto& c) { c.setMinVideoBitrate(99); },
       "PushConfig MinBitrate Value Illegality, Permissible Range:[100 5000]"},
      {"initial 6000", [](auto& c) { c.setInitialVideoBitrate(6000); },
       "PushConfig InitialVideoBitrate Value Illegality, Permissible "
       "Range:[100 5000]"},
      {"target below min",
       [](auto& c) {
         c.setTargetVideoBitrate(300);
         c.setMinVideoBitrate(400);
         // Raised to the minimum so that the target is the only bitrate below it; an initial
         // bitrate equal to the minimum is accepted.
         c.setInitialVideoBitrate(400);
       },
       "PushConfig TargetBiterate:300 < MinBitrate:400"},
      {"initial below min",
       [](auto& c) {
         // The target keeps its default of 800, above this minimum, so the check gets past the
         // target rule and reaches the one for the initial bitrate.
         c.setMinVideoBitrate(400);
         c.setInitialVideoBitrate(300);
       },
       "PushConfig InitialVideoBitrate:300 < Minbitrate:400"},
      {"initial above target passes",
       [](auto& c) { c.setInitialVideoBitrate(4000); }, nullptr},
      {"audio 9", [](auto& c) { c.audioBitrate = 9; },
       "PushConfig AudioVideoBitrate Value Illegality, Permissible Range:[10 "
       "1000]"},
      {"retries 101", [](auto& c) { c.connectRetryCount = 101; },
       "PushConfig ConnectRetryCount Value Illegality, Permissible Range:[0 "
       "100]"},
      {"retries 0 pass", [](auto& c) { c.connectRetryCount = 0; }, nullptr},
      {"interval 0", [](auto& c) { c.connectRetryInterval = 0; },
       "PushConfig ConnectRetryInterval Value Illegality, Permissible "
       "Range:(0 10000]"},
      {"interval 10000 passes", [](auto& c) { c.connectRetryInterval = 10000; },
       nullptr},
      {"audio rate 7999", [](auto& c) { c.audioSampleRate = 7999; },
       "PushConfig AudioSampleRate Value Illegality, Permissible Values:8000 "
       "11025 12000 16000 22050 24000 32000 44100 48000 64000 88200 96000"},
      {"audio rate 96000 passes", [](auto& c) { c.audioSampleRate = 96000; },
       nullptr},
      {"channels 3", [](auto& c) { c.audioChannel = 3; },
       "PushConfig AudioChannel Value Illegality, Permissible Range:[1 2]"},
      {"profile 5", [](auto& c) { c.audioEncoderProfile = 5; },
       "PushConfig AudioEncoderProfile Value Illegality, Permissible "
       "Values:2"},
      {"codec 7", [](auto& c) { c.videoHardEncoderCodec = 7; },
       "PushConfig VideoHardEncoderCodec Value Illegality, Permissible "
       "Range:[0 1]"},
      {"fps 61", [](auto& c) { c.fps = 61; },
       "PushConfig FPS Value Illegality, Permissible Range:[1 60]"},
      {"gop 0", [](auto& c) { c.videoEncodeGop = 0; },
       "PushConfig VideoEncodeGop Value Illegality, Permissible Range:[1 60]"},
      {"gop 60 passes", [](auto& c) { c.videoEncodeGop = 60; }, nullptr},
      {"minFps 0", [](auto& c) { c.minFps = 0; },
       "PushConfig MinFPS Value Illegality"},
      {"minFps above fps", [](auto& c) { c.minFps = 21; },
       "PushConfig MinFPS > FPS"},
      {"audio and video only",
       [](auto& c) {
         c.audioOnly = true;
         c.videoOnly = true;
       },
       "PushConfig AudioOnly And ViedeoOnly Just Allow One"},
      {"watermark x", [](auto& c) { c.addWatermarkWithPath("a", 1.5, 0, 0.1); },
       "PushConfig Watermark Setting X Value Illegality, Permissible Range:[0 "
       "1]"},
      {"watermark y",
       [](auto& c) { c.addWatermarkWithPath("a", 0, -0.1, 0.1); },
       "PushConfig Watermark Setting Y Value Illegality, Permissible Range:[0 "
       "1]"},
      {"watermark width 0",
       [](auto& c) { c.addWatermarkWithPath("a", 0, 0, 0); },
       "PushConfig Watermark Setting Width Value Illegality, Permissible "
       "Range:(0 1]"},
      // Each entry is checked whole before the next one.
      {"second entry",
       [](auto& c) {
         // Entry "a" has a bad width and entry "b" a bad x. Checking x across the whole list first
         // would report X; the expected message is the width of "a".
         c.addWatermarkWithPath("a", 0, 0, 2);
         c.addWatermarkWithPath("b", 5, 0, 0.5);
       },
       "PushConfig Watermark Setting Width Value Illegality, Permissible "
       "Range:(0 1]"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // Cases lean on the defaults they leave alone: minFps 21 is refused only because fps is still
    // 20, and an initial bitrate of 4000 passes although the target is 800.
    TavoLivePushConfig c;
    k.change(c);
    const auto violation = TavoLivePushConfigViolation(c);
    if (k.message) {
      // If a bad configuration is accepted, value_or makes the failure read "(none)" against the
      // expected line, with no access to an empty optional.
      EXPECT_EQ(k.message, violation.value_or("(none)"));
    } else {
      EXPECT_EQ(std::nullopt, violation);
    }
  }
}

}  // namespace
