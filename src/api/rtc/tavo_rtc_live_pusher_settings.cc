// The interactive pusher's setting calls: camera, picture and microphone,
// video quality, background music and voice, watermarks, snapshots, mixing
// and messages. Each logs, runs its checks in order, acts on the engine or
// the proxy and keeps the value.
#include <cmath>
#include <limits>

#include "api/pusher/tavo_geometry.h"
#include "api/pusher/tavo_live_assist_tools.h"
#include "api/pusher/tavo_live_push_config.h"
#include "api/pusher/tavo_pusher_status_check.h"
#include "api/rtc/tavo_rtc_event_reporter.h"
#include "api/rtc/tavo_rtc_live_pusher.h"
#include "core/duv_log.h"

namespace tavo_rtc_pusher_settings {

constexpr char kSettingsTag[] = "TavoRTCLivePusher";

// Both sides are in pixels and carry no orientation; getPushResolution decides which one becomes
// the width.
struct SideTable {
  int shortSide;
  int longSide;
};

// Maps a resolution number to its sides, for example 4 to 544 by 960. Modes 5 and 7 share 720 by
// 1280. Numbers without a case, such as 0, 6 or a negative one, get 192 by 320, so the lookup
// cannot fail and callers need no error path.
SideTable SidesOf(int resolution) {
  switch (resolution) {
    case 1:
      return {240, 320};
    case 2:
      return {368, 640};
    case 3:
      return {480, 640};
    case 4:
      return {544, 960};
    case 5:
    case 7:
      return {720, 1280};
    default:
      return {192, 320};
  }
}

const char* TrueFalse(bool flag) {
  return flag ? "true" : "false";
}

}  // namespace tavo_rtc_pusher_settings

using tavo_rtc_pusher_settings::kSettingsTag;

// ---- Camera ----

int TavoRTCLivePusher::switchCamera() {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher SwitchCamera");
  // The engine is fetched once into a local, so the null check and the later call work on the same
  // object even if the pusher's own engine changes meanwhile.
  auto engine = Engine();
  if (!engine) {
    DUV_LOGE(kSettingsTag, "switchCamera pusher Illegality");
    // In these setters -4 means the pusher's state forbids the call, such as no engine or the
    // wrong kind of stream, while -2 means the argument was refused. Callers can tell the two
    // apart, so keep them distinct.
    return -4;
  }
  if (AudioOnly()) {
    DUV_LOGE(kSettingsTag, "switchCamera audio only");
    return -4;
  }
  const int result = engine->switchCamera();
  int camera = camera_type_.load();
  // A two-way flip: 0 becomes 1, and any other value becomes 0, so the kept type is 0 or 1 after a
  // switch whatever it held before.
  camera = camera == 0 ? 1 : 0;
  camera_type_ = camera;
  // The kept type is also written to the config so the two agree. The config is fetched before the
  // lock is taken, and its field is changed under mutex_, as the other config writes here are.
  if (auto config = Config()) {
    std::lock_guard<std::mutex> hold(mutex_);
    config->cameraType = camera;
  }
  TavoRTCCommitMonitor(1, {{"value", std::string("switchCamera")},
                           {"isFrontCamera", int64_t{camera}}});
  // This is the engine's own result; the new camera type has been stored and reported by now,
  // whatever that result says.
  return result;
}

// Success is 1 here and 0 means the engine declined, unlike the setters that return 0 when they
// succeed. A test for zero would read this result the wrong way round; a failed check still gives
// -4.
int TavoRTCLivePusher::setAutoFocus(bool autoFocus) {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher Set AutoFocus:%d", autoFocus);
  auto engine = Engine();
  if (!engine) {
    DUV_LOGE(kSettingsTag, "setAutoFocus pusher Illegality");
    return -4;
  }
  if (AudioOnly()) {
    DUV_LOGE(kSettingsTag, "setAutoFocus audio only");
    return -4;
  }
  return engine->setCameraAutoFocusFaceModeEnabled(autoFocus) ? 1 : 0;
}

int TavoRTCLivePusher::focusCameraAtAdjustedPoint(TavoPoint point,
                                                  bool autoFocus) {
  DUV_LOGD(kSettingsTag, "SetAdjustFocus:%s PointX:%f PointY:%f",
           autoFocus ? "auto" : "notAuto", point.x, point.y);
  auto engine = Engine();
  if (!engine) {
    DUV_LOGE(kSettingsTag, "focusCameraAtAdjustedPoint pusher Illegality");
    return -4;
  }
  // Only negative coordinates are refused, so the point 0, 0 passes. This test comes before the
  // audio-only one, so a negative point on an audio-only pusher gives -2 and not -4.
  if (point.x < 0 || point.y < 0) {
    DUV_LOGE(kSettingsTag, "focusCameraAtAdjustedPoint point value Illegality");
    return -2;
  }
  if (AudioOnly()) {
    DUV_LOGE(kSettingsTag, "focusCameraAtAdjustedPoint audio only");
    return -4;
  }
  // The focus mode is set before the point is handed over. Its result is dropped, so a refused
  // mode does not stop the point from being set, and the caller sees only the outcome of
  // setCameraFocusPoint.
  setAutoFocus(autoFocus);
  return engine->setCameraFocusPoint(point);
}

// The value is passed on without a range check. getSupportedMinExposure and
// getSupportedMaxExposure give a caller the engine's bounds beforehand.
int TavoRTCLivePusher::setExposure(float exposure) {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher SetExposure:%f", exposure);
  auto engine = Engine();
  if (!engine) {
    DUV_LOGE(kSettingsTag, "setAutoFocus pusher Illegality");
    return -4;
  }
  if (AudioOnly()) {
    DUV_LOGE(kSettingsTag, "setAutoFocus audio only");
    return -4;
  }
  return engine->SetExposure(exposure);
}

#define TAVO_RTC_EXPOSURE_GETTER(method, text, call)            \
  float TavoRTCLivePusher::method() {                           \
    DUV_LOGD(kSettingsTag, text);                               \
    auto engine = Engine();                                     \
    if (!engine) {                                              \
      DUV_LOGE(kSettingsTag, "setAutoFocus pusher Illegality"); \
      return -4.0f;                                             \
    }                                                           \
    if (AudioOnly()) {                                          \
      DUV_LOGE(kSettingsTag, "setAutoFocus audio only");        \
      return -4.0f;                                             \
    }                                                           \
    return engine->call();                                      \
  }
// Each use of the macro defines one whole method that differs only in its log text and the engine
// call. The results are floats, so a failed check is reported as -4.0f in place of a reading, and
// callers have to test for it before using the number.
TAVO_RTC_EXPOSURE_GETTER(getCurrentExposure,
                         "TavoRTCLivePusher getCurrentExposureValue",
                         GetCurrentExposure)
TAVO_RTC_EXPOSURE_GETTER(getSupportedMinExposure,
                         "TavoRTCLivePusher getSupportedMinExposureValue",
                         GetMinExposure)
TAVO_RTC_EXPOSURE_GETTER(getSupportedMaxExposure,
                         "TavoRTCLivePusher getSupportedMaxExposureValue",
                         GetMaxExposure)
#undef TAVO_RTC_EXPOSURE_GETTER

float TavoRTCLivePusher::getMaxZoom() {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher getMaxZoom");
  auto engine = Engine();
  if (!engine) {
    DUV_LOGE(kSettingsTag, "setZoom pusher Illegality");
    return -4.0f;
  }
  if (AudioOnly()) {
    DUV_LOGE(kSettingsTag, "setZoom audio only");
    return -4.0f;
  }
  // setZoom takes this number as its upper bound, so a change to the value returned on failure
  // changes what setZoom accepts.
  return engine->GetCameraMaxZoomFactor();
}

// Asks the engine for its zoom and does not read current_zoom_, the running total that setZoom
// keeps for its own range check.
float TavoRTCLivePusher::getCurrentZoom() {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher getCurrentZoom");
  auto engine = Engine();
  if (!engine) {
    DUV_LOGE(kSettingsTag, "setZoom pusher Illegality");
    return -4.0f;
  }
  if (AudioOnly()) {
    DUV_LOGE(kSettingsTag, "setZoom audio only");
    return -4.0f;
  }
  return engine->GetCurrentZoom();
}

int TavoRTCLivePusher::setZoom(float zoom) {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher SetZoom:%f", zoom);
  const float max = getMaxZoom();
  // Refuses a step that is larger than the whole range in either direction, before the kept zoom
  // is looked at.
  if (std::fabs(zoom) > max) {
    DUV_LOGE(kSettingsTag, "zoom value Illegality");
    return -2;
  }
  auto engine = Engine();
  if (!engine) {
    DUV_LOGE(kSettingsTag, "setZoom pusher Illegality");
    return -4;
  }
  if (AudioOnly()) {
    DUV_LOGE(kSettingsTag, "setZoom audio only");
    return -4;
  }
  const float updated = current_zoom_.load() + zoom;
  if (updated > max || updated < 1.0f) {
    DUV_LOGE(kSettingsTag, "zoom value Illegality");
    return -2;
  }
  // The engine receives the step while current_zoom_ receives the sum. The total is updated only
  // once the checks have passed, so a refused step leaves it as it was.
  engine->setCameraZoom(zoom);
  current_zoom_ = updated;
  return 0;
}

int TavoRTCLivePusher::setFlash(bool flash) {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher SetFlash:%d", flash);
  auto engine = Engine();
  if (!engine) {
    DUV_LOGE(kSettingsTag, "setFlash pusher Illegality");
    return -4;
  }
  if (AudioOnly()) {
    DUV_LOGE(kSettingsTag, "setFlash audio only");
    return -4;
  }
  engine->setCameraFlash(flash);
  flash_ = flash;
  return 0;
}

// ---- Picture and microphone ----

void TavoRTCLivePusher::setPushMirror(bool mirror) {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher SetPushMirror:%d", mirror);
  if (AudioOnly()) {
    DUV_LOGE(kSettingsTag, "setPushMirror audio only");
    return;
  }
  // The flag is kept and passed to the shared proxy without asking for an engine, so unlike the
  // preview mirror it can be set before one exists.
  is_push_mirror_ = mirror;
  TavoRTCEngineProxy::sharedInstance()->setPusherMirror(mirror);
}

void TavoRTCLivePusher::setPreviewMirror(bool mirror) {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher SetPreviewMirror:%d", mirror);
  if (AudioOnly()) {
    DUV_LOGE(kSettingsTag, "setPreviewMirror audio only");
    return;
  }
  auto engine = Engine();
  if (!engine)
    return;
  // Set only after the engine check, so a call without an engine leaves the preview flag and the
  // canvas unchanged.
  is_preview_mirror_ = mirror;
  ZephVideoCanvas canvas;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The canvas is created on first use and then kept, because setpreviewDisplayMode edits the
    // same object. Building a new one on each call would lose the render mode set there, just as
    // that method would lose the mirror mode.
    if (!local_video_canvas_)
      local_video_canvas_ = ZephVideoCanvas();
    // The canvas uses 1 for mirrored and 2 for not mirrored, so the flag cannot be stored as a
    // plain 0 or 1.
    local_video_canvas_->mirrorMode = mirror ? 1 : 2;
    // The canvas is copied under the lock and the engine is called after the lock is released, so
    // the engine works on a stable copy and mutex_ is not held during the call.
    canvas = *local_video_canvas_;
  }
  engine->setLocalViewConfig(canvas, 1);
}

void TavoRTCLivePusher::setMute(bool mute) {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher SetMute:%d", mute);
  if (AudioOnly()) {
    DUV_LOGE(kSettingsTag, "setMute audio only");
    return;
  }
  auto engine = Engine();
  if (!engine)
    return;
  // The mute state is not kept in a field here; it goes to the engine and is then announced
  // through Report.
  engine->muteLocalMic(mute, 1);
  Report(1, mute ? "mute" : "unmute");
}

// ---- Video quality ----

int TavoRTCLivePusher::setQualityMode(int mode) {
  DUV_LOGD(kSettingsTag, "SetQualityMode:%ld", static_cast<long>(mode));
  // Mode 2 cannot be chosen through this call and is refused before the engine is looked at, so it
  // gives -2 even when no engine exists.
  if (mode == 2) {
    DUV_LOGE(kSettingsTag, "TavoLivePushQualityModeCustom Not Support!");
    return -2;
  }
  if (!Engine()) {
    DUV_LOGE(kSettingsTag, "setQualityMode pusher Illegality");
    return -4;
  }
  // A missing status monitor counts as a refusal: 0 is returned only when the monitor exists and
  // allows the change.
  return status_monitor_ && status_monitor_->checkPusherCanChangeParam() ? 0
                                                                         : -4;
}

int TavoRTCLivePusher::setTargetVideoBitrate(int bitrate) {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher SetTargetBitrate:%d", bitrate);
  // Both ends are allowed, so 100 and 5000 pass while 99 and 5001 return -2.
  if (bitrate < 100 || bitrate > 5000) {
    DUV_LOGE(kSettingsTag, "maxBitrate Illegality");
    return -2;
  }
  // This check and its counterpart in setMinVideoBitrate keep the minimum at or below the target.
  // With a minimum of 300, a target of 200 is refused and 300 is taken. To move both below the
  // present minimum, lower the minimum first.
  if (bitrate < current_min_bitrate_.load()) {
    DUV_LOGE(kSettingsTag, "setTargetVideoBitrate maxBitrate < minBitrate");
    return -2;
  }
  if (!Engine()) {
    DUV_LOGE(kSettingsTag, "setTargetVideoBitrate pusher Illegality");
    return -4;
  }
  TavoRTCEngineProxy::sharedInstance()->setTargetVideoBitrate(bitrate);
  current_target_bitrate_ = bitrate;
  return 0;
}

int TavoRTCLivePusher::setMinVideoBitrate(int bitrate) {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher SetMinBitrate:%d", bitrate);
  if (bitrate < 100 || bitrate > 5000) {
    DUV_LOGE(kSettingsTag, "setMinVideoBitrate minBitrate Illegality");
    return -2;
  }
  // The other half of the ordering rule: equal values are allowed. To raise both above the present
  // target, raise the target first, or the new minimum is refused.
  if (bitrate > current_target_bitrate_.load()) {
    DUV_LOGE(kSettingsTag, "setMinVideoBitrate minBitrate > maxBitrate");
    return -2;
  }
  if (!Engine()) {
    DUV_LOGE(kSettingsTag, "setMinVideoBitrate pusher Illegality");
    return -4;
  }
  auto config = Config();
  // The minimum can change only while the config carries quality mode 2. setQualityMode refuses
  // that mode, so the config has to hold it by another route. A missing config is treated like a
  // wrong mode.
  if (!config || config->qualityMode != 2) {
    DUV_LOGE(kSettingsTag,
             "setMinVideoBitrate Current Quality Mode Nonsupport Change "
             "Bitrate");
    return -4;
  }
  TavoRTCEngineProxy::sharedInstance()->setMinVideoBitrate(bitrate);
  current_min_bitrate_ = bitrate;
  return 0;
}

void TavoRTCLivePusher::setpreviewDisplayMode(int mode) {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher setpreviewDisplayMode:%d", mode);
  auto config = Config();
  if (!config)
    return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Setting the mode already held ends here, so the canvas is not sent to the engine again. The
    // comparison and the write share one lock, so two threads cannot both pass with the same new
    // mode.
    if (config->previewDisplayMode == mode)
      return;
    config->previewDisplayMode = mode;
  }
  auto engine = Engine();
  if (!engine)
    return;
  ZephVideoCanvas canvas;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!local_video_canvas_)
      local_video_canvas_ = ZephVideoCanvas();
    const uint64_t render[] = {0, 2, 3};
    // Display modes 0, 1 and 2 become render modes 0, 2 and 3. The range test guards the array
    // index: a mode such as 5 or -1 renders as 0, although the config keeps the number as it was
    // given.
    local_video_canvas_->renderMode = mode >= 0 && mode <= 2 ? render[mode] : 0;
    canvas = *local_video_canvas_;
  }
  engine->setLocalViewConfig(canvas, 1);
}

// Places the sides by orientation. Resolution 5 gives 720 by 1280 when the config's orientation is
// 0 or there is no config, and 1280 by 720 for any other orientation.
TavoSize TavoRTCLivePusher::getPushResolution(int resolution) const {
  const auto sides = tavo_rtc_pusher_settings::SidesOf(resolution);
  auto config = Config();
  const bool portrait = !config || config->orientation == 0;
  if (portrait)
    return {static_cast<double>(sides.shortSide),
            static_cast<double>(sides.longSide)};
  return {static_cast<double>(sides.longSide),
          static_cast<double>(sides.shortSide)};
}

void TavoRTCLivePusher::setResolution(int resolution) {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher setResolution:%d", resolution);
  const TavoSize size = getPushResolution(resolution);
  if (auto config = Config()) {
    std::lock_guard<std::mutex> hold(mutex_);
    config->setResolution(resolution);
  }
  // The proxy gets the size even when there is no config to store the resolution in;
  // getPushResolution then falls back to portrait.
  TavoRTCEngineProxy::sharedInstance()->changeVideotResolution(size);
}

// ---- Background music and voice ----

int TavoRTCLivePusher::startBGMWithMusicPathAsync(
    const std::optional<std::string>& path) {
  DUV_LOGD(kSettingsTag, "StartBGM -- Path:%s",
           path ? path->c_str() : "(null)");
  // Only an absent path is refused here. An empty string is a present value and goes on to the
  // engine, whose result is returned.
  if (!path) {
    DUV_LOGE(kSettingsTag, "startBGMWithMusicPathAsync path Illegality");
    return -2;
  }
  if (VideoOnly()) {
    DUV_LOGE(kSettingsTag, "startBGMWithMusicPathAsync Video Only");
    return -4;
  }
  auto engine = Engine();
  if (!engine) {
    DUV_LOGE(kSettingsTag, "startBGMWithMusicPathAsync pusher Illegality");
    return -4;
  }
  // The start is reported only when no music was under way, so replacing a track that is playing
  // or paused adds no second opening record.
  if (status_monitor_->getBGMIsStoped()) {
    TavoRTCCommitMonitor(1, {{"value", std::string("playBGM")},
                             {"captureVolume", int64_t{capture_volume_.load()}},
                             {"bgmVolumw", int64_t{bgm_volume_.load()}},
                             {"isOpen", std::string("true")},
                             {"useVantelPlayer", std::string("false")}});
  }
  // Restarting has a fixed order: a paused track is resumed, the old one is stopped, and then the
  // new one starts. stopBGMAsync also resumes before it stops.
  if (status_monitor_->getBGMIsPausing())
    engine->resumeAudioAccompany();
  engine->stopAudioAccompany();
  ZephRtcAudioAccompanyConfig config;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Copied under the lock because setBGMLoop may change the config from another thread. The loop
    // setting in force at this moment is the one the new track gets.
    config = audio_bgm_config_;
  }
  return engine->startAudioAccompanyWithFile(*path, config);
}

int TavoRTCLivePusher::stopBGMAsync() {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher StopBGM");
  auto engine = Engine();
  if (!engine) {
    DUV_LOGE(kSettingsTag, "stopBGMAsync pusher Illegality");
    return -4;
  }
  if (VideoOnly()) {
    DUV_LOGE(kSettingsTag, "stopBGMAsync Video Only");
    return -4;
  }
  if (status_monitor_->getBGMIsPausing())
    engine->resumeAudioAccompany();
  // The closing record is sent before the stop and does not depend on its result. Its capture
  // volume is the scaled one that setCaptureVolume keeps.
  TavoRTCCommitMonitor(1, {{"value", std::string("playBGM")},
                           {"captureVolume", int64_t{capture_volume_.load()}},
                           {"bgmVolumw", int64_t{bgm_volume_.load()}},
                           {"isOpen", std::string("false")}});
  return engine->stopAudioAccompany();
}

// The music and voice calls check video-only before the engine.
#define TAVO_RTC_AUDIO_CHECKS(name)                    \
  if (VideoOnly()) {                                   \
    DUV_LOGE(kSettingsTag, name " Video Only");        \
    return -4;                                         \
  }                                                    \
  auto engine = Engine();                              \
  if (!engine) {                                       \
    DUV_LOGE(kSettingsTag, name " pusher Illegality"); \
    return -4;                                         \
  }

int TavoRTCLivePusher::pauseBGM() {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher PauseBGM");
  // The macro declares the local engine and can return from the method, so it has to stand
  // directly in the method body, once, ahead of any use of engine.
  TAVO_RTC_AUDIO_CHECKS("pauseBGM")
  return engine->pauseAudioAccompany();
}

int TavoRTCLivePusher::resumeBGM() {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher ResumeBGM");
  TAVO_RTC_AUDIO_CHECKS("resumeBGM")
  return engine->resumeAudioAccompany();
}

int TavoRTCLivePusher::setBGMLoop(bool loop) {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher SetBGMLoop -- Loop:%s",
           tavo_rtc_pusher_settings::TrueFalse(loop));
  TAVO_RTC_AUDIO_CHECKS("setBGMLoop")
  (void)engine;
  {
    // Kept for the next start; the running music keeps its setting.
    std::lock_guard<std::mutex> hold(mutex_);
    // A true flag becomes -1 and a false one becomes 1. startBGMWithMusicPathAsync copies this
    // config when it starts a track.
    audio_bgm_config_.loopCycles = loop ? -1 : 1;
  }
  TavoRTCCommitMonitor(1, {{"value", std::string("setBGMLoop")},
                           {"isLoop", int64_t{loop ? 1 : 0}}});
  return 0;
}

int TavoRTCLivePusher::setBGMEarsBack(bool on) {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher SetEarsBack -- EarsBack:%s",
           tavo_rtc_pusher_settings::TrueFalse(on));
  TAVO_RTC_AUDIO_CHECKS("setBGMEarsBack")
  engine->enableEarBack(on);
  // The headset and Bluetooth states are gathered for the report only; ear monitoring has already
  // been switched and does not depend on them.
  const bool headset = hasHeadset();
  TavoRTCCommitMonitor(1,
                       {{"value", std::string("switchSpeakerPhone")},
                        {"isOpen", int64_t{on ? 1 : 0}},
                        {"useEarPhone", int64_t{headset ? 1 : 0}},
                        {"useBluetooth", int64_t{isUseBlueTooth() ? 1 : 0}}});
  return 0;
}

int TavoRTCLivePusher::setAudioDenoise(bool on) {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher SetAudioDenoise -- AudioDenoise:%s",
           tavo_rtc_pusher_settings::TrueFalse(on));
  TAVO_RTC_AUDIO_CHECKS("setAudioDenoise")
  if (on)
    engine->startIntelligentDenoise();
  else
    engine->stopIntelligentDenoise();
  // Reports that the checks passed and the request was made; whatever the start or stop call
  // returns is not passed on.
  return 0;
}

// Returns 0 for a usable mode and -2 otherwise. The limit itself is allowed, so a limit of 7
// accepts 0 to 7 and refuses 8. With the limits used here, 7 and 8, the limit decides first; the
// 32-bit test matters only if a larger limit is passed.
int TavoRTCLivePusher::CheckedVoiceMode(int64_t mode,
                                        int64_t limit,
                                        const char* name) {
  (void)name;
  // Negative modes and modes that do not fit 32 bits are refused like too
  // large ones, rather than cut to a value the engine would take.
  if (mode < 0 || mode > std::numeric_limits<int32_t>::max() || mode > limit)
    return -2;
  return 0;
}

// Widens to the 64-bit overload so that both share one set of checks. The cast is needed to pick
// that overload; without it the method would call itself without end.
int TavoRTCLivePusher::setAudioEffectVoiceChangeMode(int mode) {
  return setAudioEffectVoiceChangeMode(static_cast<int64_t>(mode));
}

int TavoRTCLivePusher::setAudioEffectVoiceChangeMode(int64_t mode) {
  // The log prints the mode cut to 32 bits, while the check below sees the full value. A mode of
  // 4294967297 may be logged as 1 and is still refused.
  DUV_LOGD(kSettingsTag,
           "TavoRTCLivePusher setAudioEffectVoiceChangeMode --:%d",
           static_cast<int>(mode));
  TAVO_RTC_AUDIO_CHECKS("setAudioEffectVoiceChangeMode")
  if (CheckedVoiceMode(mode, 7, "voice") != 0)
    return -2;
  return engine->setAudioEffectVoiceChangerMode(mode);
}

int TavoRTCLivePusher::setAudioEffectReverbMode(int mode) {
  return setAudioEffectReverbMode(static_cast<int64_t>(mode));
}

int TavoRTCLivePusher::setAudioEffectReverbMode(int64_t mode) {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher setAudioEffectReverbMode --:%d",
           static_cast<int>(mode));
  // The state checks run before the mode check, so a bad mode on a video-only pusher returns -4
  // and not -2.
  TAVO_RTC_AUDIO_CHECKS("setAudioEffectReverbMode")
  if (CheckedVoiceMode(mode, 8, "reverb") != 0)
    return -2;
  return engine->setAudioEffectReverbMode(mode);
}
#undef TAVO_RTC_AUDIO_CHECKS

int TavoRTCLivePusher::setBGMVolume(int volume) {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher SetBGMVolume:%d", volume);
  if (volume < 0 || volume > 100)
    return -2;
  auto engine = Engine();
  if (!engine) {
    DUV_LOGE(kSettingsTag, "setBGMVolume pusher Illegality");
    return -4;
  }
  if (VideoOnly()) {
    DUV_LOGE(kSettingsTag, "setBGMVolume Video Only");
    return -4;
  }
  // Kept before the engine is called, so the playBGM reports show the last volume that passed the
  // checks, even if the engine then returns an error.
  bgm_volume_ = volume;
  return engine->setAudioAccompanyVolume(volume);
}

int TavoRTCLivePusher::setCaptureVolume(int volume) {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher SetCaptureVolume:%d", volume);
  if (volume < 0 || volume > 100)
    return -2;
  if (VideoOnly()) {
    DUV_LOGE(kSettingsTag, "setCaptureVolume Video Only");
    return -4;
  }
  auto engine = Engine();
  if (!engine) {
    DUV_LOGE(kSettingsTag, "setCaptureVolume pusher Illegality");
    return -4;
  }
  // The caller's range of 0 to 100 is stretched to 0 to 400 for the engine, so 50 becomes 200 and
  // 100 becomes 400. The field holds the stretched number; scaling it again when reading it back
  // would be wrong.
  capture_volume_ = volume * 4;
  return engine->setRecordingVolume(volume * 4);
}

// ---- Images, streams and messages ----

int TavoRTCLivePusher::addWatermarkWithPath(
    const std::optional<std::string>& path,
    double x,
    double y,
    double width) {
  // Counted under the lock so that two threads cannot both take the third.
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Counts 0, 1 and 2 pass, so a fourth watermark gets -1, a code that the argument and state
    // checks do not use. The test and the increment must stay under the same lock.
    if (watermark_count_.load() > 2)
      return -1;
    ++watermark_count_;
  }
  // Called after the lock is released. An absent path is passed on as an empty string and still
  // takes one of the three places.
  addWaterMarkImageDataWithPath(path.value_or(""), x, y, width, 0);
  return 0;
}

void TavoRTCLivePusher::addWaterMarkWithPath(const std::string&,
                                             double,
                                             double,
                                             double,
                                             double) {
  if (AudioOnly())
    DUV_LOGD(kSettingsTag, "addWaterMarkWithPath audio only");
}

void TavoRTCLivePusher::addWaterMarkImageDataWithPath(const std::string&,
                                                      double,
                                                      double,
                                                      double,
                                                      double) {
  if (AudioOnly())
    DUV_LOGD(kSettingsTag, "addWaterMarkImageDataWithPath audio only");
}

double TavoRTCLivePusher::getWatermarkHeightWithPath(const std::string& path,
                                                     double width) {
  auto image = TavoImage::imageWithContentsOfFile(path);
  // An unreadable or empty image has no height rather than a division by
  // zero.
  if (!image || image->width <= 0)
    return 0;
  // Scales the height to keep the picture's proportions: an image 400 wide and 200 high shown at
  // width 100 gets 200 * 100 / 400 = 50. The width parameter is a double, so the division keeps
  // fractions.
  return image->height * width / image->width;
}

void TavoRTCLivePusher::getAllWatermarks() {
  auto config = Config();
  if (!config)
    return;
  const auto marks = config->getAllWatermarks();
  // The count is replaced, not added to, so calling this twice does not count the same marks
  // twice. With one mark in the config, addWatermarkWithPath accepts two more; with three it
  // accepts none.
  watermark_count_ = static_cast<int>(marks.size());
  for (const auto& mark : marks) {
    // Goes past addWatermarkWithPath on purpose of the count: that method would add each mark
    // again to the total just set.
    addWaterMarkImageDataWithPath(mark.watermarkPath, mark.watermarkCoordX,
                                  mark.watermarkCoordY, mark.watermarkWidth, 0);
  }
}

void TavoRTCLivePusher::setWatermarkVisible(bool) {}

int TavoRTCLivePusher::addDynamicWaterMarkImageDataWithPath(const std::string&,
                                                            double,
                                                            double,
                                                            double,
                                                            double) {
  return 0;
}

void TavoRTCLivePusher::removeDynamicWaterMark(int) {}

void TavoRTCLivePusher::snapshot(int, int) {
  TavoRTCEngineProxy::sharedInstance()->snapshotVideo();
}

int TavoRTCLivePusher::setLiveMixTranscodingConfig(
    const TavoLiveTranscodingConfig& config) {
  // The proxy receives a pointer to the caller's object, which is good only for as long as the
  // caller keeps that object alive.
  return TavoRTCEngineProxy::sharedInstance()->setLiveMixTranscodingConfig(
      &config);
}

int TavoRTCLivePusher::addMixVideo(int,
                                   int,
                                   int,
                                   int,
                                   int,
                                   int,
                                   int,
                                   int,
                                   bool) {
  return 0;
}
int TavoRTCLivePusher::addMixAudio(int, int, int) {
  return 0;
}
bool TavoRTCLivePusher::inputMixAudioData(int, const uint8_t*, int, int64_t) {
  return false;
}
int TavoRTCLivePusher::addMixVideo(int,
                                   int,
                                   int,
                                   int,
                                   float,
                                   float,
                                   float,
                                   float,
                                   bool) {
  return 0;
}
void TavoRTCLivePusher::changeMixVideoPosition(int,
                                               float,
                                               float,
                                               float,
                                               float) {}
void TavoRTCLivePusher::setMixVideoMirror(int, bool) {}
void TavoRTCLivePusher::inputMixVideoData(int,
                                          int64_t,
                                          int,
                                          int,
                                          int,
                                          int,
                                          int64_t,
                                          int) {}
bool TavoRTCLivePusher::inputMixAudioData(int, int64_t, int, int64_t) {
  return false;
}
void TavoRTCLivePusher::removeMixVideo(int) {}
void TavoRTCLivePusher::removeMixAudio(int) {}

int TavoRTCLivePusher::sendMessage(const std::optional<std::string>& msg,
                                   int repeatCount,
                                   int delayTime,
                                   bool keyFrameOnly) {
  return sendMessageInternal(msg, repeatCount, delayTime, keyFrameOnly, false);
}

int TavoRTCLivePusher::sendMessageInternal(
    const std::optional<std::string>& msg,
    int repeatCount,
    int,
    bool,
    bool) {
  DUV_LOGD(kSettingsTag, "TavoRTCLivePusher sendMessage:%s ",
           msg ? msg->c_str() : "(null)");
  // An absent message is refused, but an empty one is a present value and goes on to the length
  // check.
  if (!msg) {
    DUV_LOGE(kSettingsTag, "sendMessageInternal msg error");
    return -2;
  }
  // The limit is inclusive: a measured length of 4000 passes and 4001 returns -2. The length comes
  // from getStringlength, not from the string's own size.
  if (TavoLiveAssistTools::getStringlength(*msg) > 4000) {
    DUV_LOGE(kSettingsTag, "msg string length range : 0 - 4000 byte");
    return -2;
  }
  auto engine = Engine();
  if (!engine) {
    DUV_LOGE(kSettingsTag, "pusher Illegality");
    return -4;
  }
  // The text is copied as raw bytes without a closing zero, so the receiver has to take the length
  // from the vector. Of the numeric arguments, only repeatCount goes with it.
  engine->sendMediaExtensionMsg(std::vector<uint8_t>(msg->begin(), msg->end()),
                                repeatCount);
  return 0;
}
