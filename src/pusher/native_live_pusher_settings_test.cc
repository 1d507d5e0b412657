/*
 * Checks the pusher's settings and status calls against fake plugins that record what they are
 * asked and answer with fixed figures. A test builds a pusher from SettingsFakes, brings it to the
 * state it needs with Init or Preview, makes its calls and then compares the recorded entries, the
 * configuration, the log lines or the status struct. The record and the camera's answer are
 * globals shared by the fakes, so entries pile up until a test takes them. The last test needs no
 * pusher: it covers the process-wide log settings and common parameters and puts back what it
 * changed.
 */
#include <stdlib.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/rtc_base/logging.h"
#include "core/cloud_config.h"
#include "core/common_params.h"
#include "core/core_test_util.h"
#include "core/duv_log_adapter.h"
#include "gtest/gtest.h"
#include "pusher/extern_video_packet_info.h"
#include "pusher/live_push_status_info.h"
#include "pusher/native_live_pusher.h"
#include "pusher/testing/fake_plugin.h"
#include "testing/temp_dir.h"

namespace engine {
namespace {

// What the plugin calls of the settings did, in order.
struct Calls {
  // The fakes can add entries on the pusher's own threads while the test thread takes them, so
  // both sides lock.
  std::mutex mutex;
  std::vector<std::string> entries;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(e);
  }
  // Hands over the entries and leaves the list empty, so the next Take holds only what came after
  // this one. The returned vector is built before the lock is released.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(entries);
  }
};
// SetUp does not clear it. Entries of a start or of an earlier test stay until a Take, which
// Preview does for its callers.
Calls g_calls;
// The answer of every fake to ControlCamera. Atomic because a test sets it while a plugin call may
// read it on another thread.
std::atomic<int> g_camera_result{0};

// The plugin types that can be faked, with the names that appear in the status text: type 1 shows
// up there as ",map2".
const std::map<int, std::string> kShortNames = {
    {0, "ad"}, {1, "ap2"}, {2, "lp"},  {3, "ae"},    {4, "vc"}, {5, "ve"},
    {6, "vr"}, {7, "cv"},  {11, "nb"}, {12, "rtmp"}, {13, "vd"}};

// Most figures are the base plus a small offset, so a status value tells both its output and its
// field: video bitrate is 102 from base 100 and 202 from base 200. The fixed ones hit the edges of
// the conversion: 5 packets less one, 0 packets that must not become -1, and -7 dropped frames
// that must become 0.
UploadFigures MakeUpload(int base) {
  UploadFigures u;
  u.audio_upload_kbps = base + 1;
  u.video_upload_kbps = base + 2;
  u.audio_packets_in_buffer = 5;
  u.video_packets_in_buffer = 0;
  u.uploaded_bytes = base + 3;
  u.dropped_video_frames = -7;
  // Position 3 is the one reported as totalDelay, so the tests expect 104 and 204.
  u.delays_ms[3] = base + 4;
  u.reconnects = base + 5;  // RTMP only
  u.rtt = base + 6;         // Nubo only
  u.video_frame_sizes = "sizes" + std::to_string(base);
  return u;
}

// One class plays every plugin, so it overrides camera, encoder, render, audio and output calls
// together. Calls that change something leave an entry in g_calls; queries return fixed figures
// and leave none.
class SettingsFake : public FakePlugin {
 public:
  SettingsFake(avcore::MicroCoreHandler* core, int id)
      : FakePlugin(core, id, kShortNames.at(id)) {}

  int32_t ControlCamera(const avcore::CameraControlReq* r) override {
    // The entry is type, value, second value and flag, with floats cut to whole numbers. A focus
    // on point (10, 20) with auto focus on reads "camera 2 10 20 1".
    g_calls.Add("camera " + std::to_string(r->type) + " " +
                std::to_string(static_cast<int>(r->value)) + " " +
                std::to_string(static_cast<int>(r->value2)) + " " +
                std::to_string(r->flag));
    return g_camera_result.load();
  }
  // The maximum zoom is what an uninitialised capture answers.
  float QueryCamera(CameraQuery q) override {
    // Every other query answers 1 plus its own enum number, so two queries never share an answer
    // and a mix-up shows.
    return q == CameraQuery::kMaxZoom ? 268455936.0f
                                      : 1.0f + static_cast<float>(q);
  }
  // The argument is left out of the entry: the tests count how often the call arrives and read the
  // resulting state from the configuration.
  int SetOutputMirror(bool) override {
    g_calls.Add("push mirror");
    return 0;
  }
  int SetPreviewMirror(bool) override {
    g_calls.Add("preview mirror");
    return 0;
  }
  int SetDisplayMode(int32_t mode) override {
    g_calls.Add("display " + std::to_string(mode));
    return 0;
  }
  int UpdateConfigReq(int32_t rate, int32_t max) override {
    g_calls.Add("bitrate " + std::to_string(rate) + " " + std::to_string(max));
    return 0;
  }
  int SetOutputResolution(int32_t w, int32_t h) override {
    g_calls.Add("render size " + std::to_string(w) + "x" + std::to_string(h));
    return 0;
  }
  // Worded differently from the entry of SetOutputResolution, so the test can tell the two calls
  // apart and check their order.
  int SetResolution(int32_t w, int32_t h) override {
    g_calls.Add("detect size " + std::to_string(w) + "x" + std::to_string(h));
    return 0;
  }
  // Picked for the conversions of the status body: 812345 bit/s must come out as 812, -3 frames
  // per second as 0, and 99999 microseconds as 99 milliseconds.
  VideoEncodeFigures Figures() override {
    VideoEncodeFigures f;
    f.real_bps = 812345;
    f.fps = -3;
    f.width = 720;
    f.height = 1280;
    f.qp = -2;  // passed on as it is
    f.encode_time_us = 99999;
    return f;
  }
  // 64900 checks that the bitrate is cut to 64, and -1 checks that a negative frame rate becomes
  // 0.
  int64_t getAudioEncoderInfo(int32_t info) override {
    return info == 0 ? int64_t{64900} : int64_t{-1};
  }
  int32_t measured_capture_rate() const override { return 48000; }
  int64_t GetLastFramePtsMs() override { return 7000; }
  bool Volumes(int32_t* capture, int32_t* music) override {
    *capture = 80;
    *music = 30;
    return true;
  }
  // The window argument is ignored. The base depends on the plugin's own id, so the hundreds digit
  // of a status figure names the output it came from.
  UploadFigures Upload(int64_t) override {
    return MakeUpload(id() == kNuboPusherPlugin ? 200 : 100);
  }
  std::string TraceId() override {
    return id() == kNuboPusherPlugin ? "trace-1" : "";
  }
};

// The canvas comes with the stream input only.
PluginSet SettingsFakes() {
  // The filter and kShortNames must agree, because the constructor of the fake looks its name up
  // with at(), which throws for a type that has none.
  return FakePluginSet<SettingsFake>(
      [](int type) { return type != 7 && kShortNames.count(type) > 0; });
}

class NativeLivePusherSettingsTest : public ::testing::Test {
 protected:
  // HOME has to point at the temporary folder before a test builds its pusher, so that files
  // placed under it stay out of the user's own home.
  void SetUp() override {
    if (const char* home = getenv("HOME"))
      old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    avcore::CloudConfigManager::ResetForTesting();
    g_camera_result = 0;
  }
  void TearDown() override {
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }
  // InitWithConfig is given a callback that does nothing, since these tests look at results, log
  // lines and recorded calls and not at events.
  static void OnEvent(int, avcore::LivePusherCallbackData&, void*) {}
  void Init(NativeLivePusher& pusher,
            avcore::LivePusherConfig config = avcore::LivePusherConfig()) {
    // A failed ASSERT in a helper leaves only the helper, so the test body carries on after it,
    // although the test is marked as failed.
    ASSERT_EQ(0, pusher.InitWithConfig(config, &OnEvent, nullptr));
  }
  // Brings the pusher to the state that GetLiveInfo asks for and drops the entries made on the
  // way, so the first Take of a test holds only its own calls.
  void Preview(NativeLivePusher& pusher,
               avcore::LivePusherConfig config = avcore::LivePusherConfig()) {
    Init(pusher, config);
    ASSERT_EQ(0, pusher.StartPreview(nullptr, 0, 0, true));
    g_calls.Take();
  }

  ::test::ScopedTempDir home_;
  // Has no value when HOME was unset at the start, which differs from HOME being set to an empty
  // string.
  std::optional<std::string> old_home_;
};

// Takes the camera calls through three states: not initialised, initialised, and previewing. It
// checks the result, what reaches the plugin and what the configuration remembers.
TEST_F(NativeLivePusherSettingsTest, CameraCallsCheckStateAndKeepTheConfig) {
  avcore::test::LogRecorder log;
  NativeLivePusher pusher(SettingsFakes());
  EXPECT_EQ(-4, pusher.camera().SetCameraZoom(2.0f));  // not initialised
  Init(pusher);
  // Only the zoom works before the preview.
  EXPECT_EQ(-4, pusher.camera().SwitchCamera());
  EXPECT_EQ(1u, log.Count("SwitchCamera invalid state"));
  EXPECT_EQ(-4, pusher.camera().SetFlash(true));
  EXPECT_EQ(0.0f, pusher.camera().GetCameraMaxZoom());
  g_camera_result = 0x10005001;  // the capture is not initialised yet
  // The plugin's code comes back unchanged, and the entry below shows that the zoom did reach the
  // plugin before any preview.
  EXPECT_EQ(0x10005001, pusher.camera().SetCameraZoom(3.0f));
  EXPECT_EQ(g_calls.Take(), std::vector<std::string>{"camera 3 3 0 0"});

  ASSERT_EQ(0, pusher.StartPreview(nullptr, 0, 0, true));
  // Drops the entries of the start, so the list compared later begins with the first switch.
  g_calls.Take();
  g_camera_result = 0;
  // Read and not assumed, because the switch goes between 0 and 1: 1 - position is the other
  // camera, and a second switch must lead back.
  const int32_t position = pusher.config().cameraPosition;
  EXPECT_EQ(0, pusher.camera().SwitchCamera());
  EXPECT_EQ(1 - position, pusher.config().cameraPosition);
  EXPECT_EQ(0, pusher.camera().SwitchCamera());
  EXPECT_EQ(position, pusher.config().cameraPosition);
  EXPECT_EQ(0, pusher.camera().SetCameraAutoFocus(false));
  EXPECT_FALSE(pusher.config().autoFocus);
  EXPECT_EQ(0, pusher.camera().SetCameraFocusOnPoint(true, 10.0f, 20.0f));
  EXPECT_FALSE(pusher.config().autoFocus);  // the point leaves it alone
  EXPECT_EQ(0, pusher.camera().SetCameraExposure(-1.0f));
  EXPECT_EQ(0, pusher.camera().SetFlash(true));
  EXPECT_TRUE(pusher.config().flash);
  // Six calls give six entries in the order they were made: two switches, auto focus off, the
  // focus point, exposure -1 and flash on.
  EXPECT_EQ(g_calls.Take(),
            (std::vector<std::string>{"camera 0 0 0 0", "camera 0 0 0 0",
                                      "camera 1 0 0 0", "camera 2 10 20 1",
                                      "camera 5 -1 0 0", "camera 4 0 0 1"}));
  // The capture plugin's figures pass through unchanged.
  EXPECT_EQ(268455936.0f, pusher.camera().GetCameraMaxZoom());
  EXPECT_EQ(4.0f, pusher.camera().GetCameraMaxExposure());
  EXPECT_EQ(3.0f, pusher.camera().GetCameraMinExposure());
  EXPECT_EQ(2.0f, pusher.camera().GetCameraExposure());
  EXPECT_EQ(0, pusher.UnInit());
}

// With audio only, camera and video calls are refused in a preview that would otherwise allow
// them, and no warning is logged.
TEST_F(NativeLivePusherSettingsTest, AudioOnlyRefusesVideoSettingsSilently) {
  avcore::test::LogRecorder log;
  NativeLivePusher pusher(SettingsFakes());
  avcore::LivePusherConfig config;
  config.audioOnly = true;
  Preview(pusher, config);
  EXPECT_EQ(-4, pusher.camera().SwitchCamera());
  EXPECT_EQ(-4, pusher.camera().SetCameraZoom(1.0f));
  EXPECT_EQ(0.0f, pusher.camera().GetCameraExposure());
  pusher.video().SetPushMirror(false);
  pusher.video().SetDisplayMode(2);
  EXPECT_TRUE(g_calls.Take().empty());
  // The two refused video calls must not have been stored either, so the configuration still shows
  // mirroring on and display mode 1.
  EXPECT_TRUE(pusher.config().pushMirror);
  EXPECT_EQ(1, pusher.config().displayMode);
  // In the wrong state this same line is logged once, as the camera test checks; here its absence
  // is the point.
  EXPECT_EQ(0u, log.Count("SwitchCamera invalid state"));
  EXPECT_EQ(0u, log.Count("SetDisplayMode return invalid state"));
  EXPECT_EQ(0, pusher.UnInit());
}

// Seven calls leave four entries. A mirror call that repeats the current value stops before the
// plugin, while a real change is passed on once.
TEST_F(NativeLivePusherSettingsTest, MirrorsToggleOnlyOnChange) {
  NativeLivePusher pusher(SettingsFakes());
  Preview(pusher);
  // The first call below counts as a repeat only if mirroring starts switched on, so the test
  // stops here if it does not.
  ASSERT_TRUE(pusher.config().pushMirror);
  pusher.video().SetPushMirror(true);  // already mirrored
  pusher.video().SetPushMirror(false);
  pusher.video().SetPushMirror(false);
  pusher.video().SetPreviewMirror(false);
  pusher.video().SetPreviewMirror(false);
  pusher.video().SetPreviewMirror(true);
  pusher.video().SetDisplayMode(0);
  EXPECT_EQ(g_calls.Take(),
            (std::vector<std::string>{"push mirror", "preview mirror",
                                      "preview mirror", "display 0"}));
  EXPECT_FALSE(pusher.config().pushMirror);
  EXPECT_TRUE(pusher.config().previewMirror);
  EXPECT_EQ(0, pusher.config().displayMode);
  EXPECT_EQ(0, pusher.UnInit());
}

TEST_F(NativeLivePusherSettingsTest, BitrateLimitsOnlyWhilePushing) {
  avcore::test::LogRecorder log;
  NativeLivePusher pusher(SettingsFakes());
  Preview(pusher);
  // A copy taken before the refused call, so the check holds whatever the default maximum is.
  const avcore::LivePusherConfig before = pusher.config();
  pusher.video().SetMaxVideoBitrate(2500);
  EXPECT_EQ(1u, log.Count("SetMaxVideoBitrate return invalid param"));
  EXPECT_EQ(before.maxBitrate, pusher.config().maxBitrate);
  EXPECT_TRUE(g_calls.Take().empty());

  ASSERT_EQ(0, pusher.StartPush("rtmp://h/live/s", true));
  g_calls.Take();
  pusher.video().SetMinVideoBitrate(300);
  pusher.video().SetMaxVideoBitrate(2000);
  pusher.video().SetMaxVideoBitrate(2400);
  // The rate passed on lies half way between the limits: (300 + 2000) / 2 = 1150, then (300 +
  // 2400) / 2 = 1350. The first entry shows that the maximum was 2000 already, so the second call
  // changed nothing and was still passed on, unlike a repeated mirror call.
  EXPECT_EQ(g_calls.Take(),
            (std::vector<std::string>{"bitrate 1150 2000", "bitrate 1150 2000",
                                      "bitrate 1350 2400"}));
  EXPECT_EQ(2400, pusher.config().maxBitrate);
  EXPECT_EQ(300, pusher.config().minBitrate);
  EXPECT_EQ(0, pusher.UnInit());
}

TEST_F(NativeLivePusherSettingsTest, ChangeResolutionRefusesEmptySizes) {
  avcore::test::LogRecorder log;
  NativeLivePusher pusher(SettingsFakes());
  pusher.video().ChangeResolution(544, 960);
  EXPECT_EQ(1u, log.Count("ChangeResolution invalid state"));
  Init(pusher);  // allowed before the preview too
  g_calls.Take();
  // Covers a negative width, a zero in either place and zeros in both, for the plain and the
  // custom call alike.
  for (auto [w, h] : {std::pair{-1, 720}, {0, 720}, {720, 0}, {0, 0}}) {
    pusher.video().ChangeResolution(w, h);
    pusher.video().ChangeCustomVideoResolution(w, h);
  }
  // Four pairs with two calls each leave four lines with this text. The text is matched letter for
  // letter, so it has to be spelled as in the log call.
  EXPECT_EQ(4u, log.Count("ChangeResolution invalied param"));
  EXPECT_TRUE(g_calls.Take().empty());
  EXPECT_EQ(720, pusher.config().videoEncodingWidth);

  ASSERT_EQ(0, pusher.StartPreview(nullptr, 0, 0, true));
  g_calls.Take();
  pusher.video().ChangeResolution(544, 960);
  // The order is part of the check: the render size is set before the detect size.
  EXPECT_EQ(g_calls.Take(), (std::vector<std::string>{"render size 544x960",
                                                      "detect size 544x960"}));
  const avcore::LivePusherConfig c = pusher.config();
  EXPECT_EQ(544, c.width);
  EXPECT_EQ(960, c.height);
  EXPECT_EQ(544, c.videoEncodingWidth);
  EXPECT_EQ(960, c.videoEncodingHeight);
  // The automatic resolution steps start from the new size.
  EXPECT_EQ(4, pusher.looper().bitrate_monitor()->CurrentClass());
  EXPECT_EQ(0, pusher.UnInit());
}

// Follows one pusher through refusal, preview, an RTMP push and a Nubo push, and checks at each
// stage which fields are written and which are left alone.
TEST_F(NativeLivePusherSettingsTest, LiveInfoBeforeAndDuringPushes) {
  avcore::test::LogRecorder log;
  NativeLivePusher pusher(SettingsFakes());
  // The pusher is not initialised yet, so -2 instead of -4 shows that the null pointer is tested
  // before the state.
  EXPECT_EQ(-2, pusher.GetLiveInfo(nullptr));
  avcore::LivePushStatusInfo info;
  // A mark that the status body would not produce. Finding it again after the refused call proves
  // that nothing was written.
  info.audioSampleRate = -99;
  Init(pusher);
  EXPECT_EQ(-4, pusher.GetLiveInfo(&info));
  EXPECT_EQ(-99, info.audioSampleRate);
  EXPECT_EQ(1u, log.Count("GetLiveInfo return invalid param"));

  ASSERT_EQ(0, pusher.StartPreview(nullptr, 0, 0, true));
  // Marks in two upload fields and in one field that the status body does not write. All three
  // must survive a successful read without a push.
  info.videoUploadBitrate = -5;
  info.totalDelay = -6;
  info.currentlyAudioCapturePts = -7;
  ASSERT_EQ(0, pusher.GetLiveInfo(&info));
  EXPECT_EQ(0, info.isPushing);
  EXPECT_EQ(48000, info.audioSampleRate);
  EXPECT_EQ(64, info.audioEncodedBitrate);
  EXPECT_EQ(0, info.audioEncodedFps);  // negative gives 0
  EXPECT_EQ(1, info.channel);
  EXPECT_EQ(2, info.audioProfile);
  EXPECT_EQ(812, info.videoEncodedBitrate);
  EXPECT_EQ(0, info.videoEncodedFps);
  EXPECT_EQ(720, info.videoWidth);
  EXPECT_EQ(-2, info.videoQp);
  EXPECT_EQ(99, info.totalTimeOfEncodedVideo);
  EXPECT_EQ(7000, info.currentlyVideoCapturePts);
  EXPECT_EQ(80, info.audioCaptureVolume);
  EXPECT_EQ(30, info.musicVolume);
  // No push yet: the upload side stays as the caller set it.
  EXPECT_EQ(-5, info.videoUploadBitrate);
  EXPECT_EQ(-6, info.totalDelay);
  EXPECT_EQ(-7, info.currentlyAudioCapturePts);
  // One entry per enabled counter and plugin; command count and run time
  // only when above 0.
  EXPECT_NE(std::string::npos, info.statusText.find(",map2acon:"));
  EXPECT_NE(std::string::npos, info.statusText.find(",map2apro:"));
  EXPECT_EQ(std::string::npos, info.statusText.find(",map2arem:"));
  EXPECT_FALSE(std::regex_search(info.statusText, std::regex("(cmd|if):0")));
  // The whole text has to consist of such entries, with nothing between them. The optional minus
  // sign allows for the columns that are printed even when negative.
  EXPECT_TRUE(std::regex_match(
      info.statusText, std::regex("(,m[a-z0-9]+(arem|vrem|acon|vcon|apro|vpro|"
                                  "cmd|if):-?[0-9]+)+")));
  EXPECT_EQ("", pusher.GetTraceId());

  ASSERT_EQ(0, pusher.StartPush("rtmp://h/live/s", true));
  ASSERT_EQ(0, pusher.GetLiveInfo(&info));
  EXPECT_EQ(1, info.isPushing);
  // 100 + 2: the figure comes from the RTMP fake, and the -5 set earlier is overwritten now that
  // an output pushes.
  EXPECT_EQ(102, info.videoUploadBitrate);
  EXPECT_EQ(4, info.audioPacketsInUploadBuffer);  // less the one in flight
  EXPECT_EQ(0, info.videoPacketsInUploadBuffer);
  EXPECT_EQ(0, info.totalTimesOfDropingVideoFrames);
  EXPECT_EQ(104, info.totalDelay);
  EXPECT_EQ(105, info.totalTimesOfReconnect);
  EXPECT_EQ(0, info.rtt);  // not an RTMP figure
  EXPECT_EQ("sizes100", info.videoFrameSizes);
  EXPECT_EQ("", pusher.GetTraceId());
  pusher.StopPush();

  // A Nubo push with the RTMP output still in its slot: every upload
  // figure comes from the output that pushes.
  ASSERT_EQ(0, pusher.StartPush("nubo://h/live/s", true));
  // A new struct, so no figure of the RTMP push can be mistaken for one of this push.
  avcore::LivePushStatusInfo nubo;
  nubo.totalTimesOfReconnect = -1;
  ASSERT_EQ(0, pusher.GetLiveInfo(&nubo));
  EXPECT_EQ(202, nubo.videoUploadBitrate);
  // All 5 packets are reported, since only the RTMP counts are lowered by one.
  EXPECT_EQ(5, nubo.audioPacketsInUploadBuffer);
  EXPECT_EQ(204, nubo.totalDelay);
  EXPECT_EQ(206, nubo.rtt);
  EXPECT_EQ(-1, nubo.totalTimesOfReconnect);  // RTMP only: left alone
  EXPECT_EQ("sizes200", nubo.videoFrameSizes);
  EXPECT_EQ("trace-1", pusher.GetTraceId());
  EXPECT_EQ(0, pusher.UnInit());
}

// Checks that with the screen push flag set, the status takes its video figures from the external
// statistics even though a fake encoder is present.
TEST_F(NativeLivePusherSettingsTest, ScreenPushStatisticsReplaceTheEncoders) {
  avcore::test::LogRecorder log;
  NativeLivePusher pusher(SettingsFakes());
  // Refused before initialisation, and no statistics object is made by the refused call.
  pusher.video().SetIosScreenPusherFlag();
  EXPECT_EQ(1u, log.Count("SetIosScreenPusherFlag invalid state"));
  EXPECT_EQ(nullptr, pusher.video().extern_video_info());
  avcore::LivePusherConfig config;
  config.qualityMode = 2;  // no table row: fps and bitrates stay
  config.fps = 15;
  config.maxBitrate = 1200;
  Preview(pusher, config);
  pusher.video().SetIosScreenPusherFlag();
  auto info = pusher.video().extern_video_info();
  ASSERT_NE(nullptr, info);
  EXPECT_TRUE(pusher.config().isIosScreenPusher);
  EXPECT_EQ(15, info->fps());
  EXPECT_EQ(1200, info->target_bitrate());
  // Setting the flag again must keep the same object, because a new one would lose the frames
  // recorded so far.
  pusher.video().SetIosScreenPusherFlag();
  EXPECT_EQ(info, pusher.video().extern_video_info());

  info->RecordFrame(4000, 1080, 1920, 0, 1);
  avcore::LivePushStatusInfo status;
  ASSERT_EQ(0, pusher.GetLiveInfo(&status));
  // The fake encoder would have given 720 by 1280, so 1080 by 1920 can only come from the recorded
  // frame.
  EXPECT_EQ(1080, status.videoWidth);
  EXPECT_EQ(1920, status.videoHeight);
  EXPECT_EQ(1, status.totalFramesOfEncodedVideo);
  EXPECT_EQ(0, pusher.UnInit());
}

// The settings are static and process-wide, so the test uses no fixture and has to restore the
// console severity, the level and the parameters itself.
TEST(NativeLivePusherLogSettings, LevelConsoleAndPath) {
  const int saved_console = rtc::LogMessage::GetConsoleSeverity();
  NativeLivePusher::SetConsoleEnabled(true);
  // Expects the starting level of 3, so an earlier test that left another level behind would break
  // this line.
  EXPECT_EQ(3, rtc::LogMessage::GetConsoleSeverity());
  NativeLivePusher::SetLogLevel(4);
  EXPECT_EQ(4, rtc::LogMessage::GetConsoleSeverity());
  // The same level again touches nothing.
  rtc::LogMessage::SetConsoleSeverity(rtc::LS_ERROR);
  // The severity was just changed without going through the setter. If a repeated level were sent
  // to the adapter, it would return to 4.
  NativeLivePusher::SetLogLevel(4);
  EXPECT_EQ(rtc::LS_ERROR, rtc::LogMessage::GetConsoleSeverity());
  NativeLivePusher::SetConsoleEnabled(false);
  // Switching the console off silences it whatever the stored level is, which is still 4 here.
  EXPECT_EQ(rtc::LS_NONE, rtc::LogMessage::GetConsoleSeverity());
  NativeLivePusher::SetLogLevel(3);

  ::test::ScopedTempDir dir;
  // Noted before SetLogPath, so the log is released below only if it was this test that created
  // it.
  const bool had_file_log = *LogAdapter::LogAdapterImpl::Instance() != nullptr;
  EXPECT_TRUE(NativeLivePusher::SetLogPath(dir.path(), 64));
  if (!had_file_log)
    DuvLogAdapter::Release(LogAdapter::LogAdapterImpl::Instance());
  // Comes after the last setter call, since SetLogLevel(3) also changes the console severity and
  // would undo it.
  rtc::LogMessage::SetConsoleSeverity(
      static_cast<rtc::LoggingSeverity>(saved_console));

  avcore::CommonParams* common = avcore::CommonParams::Instance();
  // A copy of the parameters as they were, put back at the end so that later tests in the process
  // do not see the test's app id.
  const avcore::CommonParams::Params saved = common->GetParams();
  NativeLivePusher::SetCommonParams({{"app_id", "app-7"}});
  EXPECT_EQ("app-7", common->GetAppId());
  common->SetParams(saved);
}

}  // namespace
}  // namespace engine
