// The settings calls of TavoLivePusher: camera and video, still images,
// background music and audio, SEI messages, watermarks and snapshots. Each
// is a guard in front of one engine operation.
#include <cmath>
#include <cstring>
#include <utility>

#include "api/pusher/tavo_live_assist_tools.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_push_debug_log.h"
#include "api/pusher/tavo_pusher_status_check.h"
#include "core/duv_log.h"
#include "core/duv_video_frame.h"
#include "platform/dispatch/dispatch_queue.h"
#include "pusher/native_live_pusher.h"

// Tags each log line of these calls the same way. The first argument after the level is the format
// string, so a user-supplied text has to go in through %s and not as the format itself.
#define PUSHER_LOG(level, ...) DUV_LOG(level, "TavoLivePusher", __VA_ARGS__)

using avbase::LogLevel;

namespace {

// Result for an argument the call cannot take, whatever the state of the pusher. kRefused is the
// other case: the argument may be fine, but the status, the mode or the lack of an engine rules
// the call out.
constexpr int kInvalidArgument = -2;
constexpr int kRefused = -4;
// The refusal as the float getters return it. It comes back in the same channel as a real reading,
// so a caller has to compare with -4 before using the value.
constexpr float kRefusedFloat = -4.0f;
// The one mode in which the target and minimum bitrates may be changed. It is read from the
// configuration, and setQualityMode does not accept it as a switch at run time.
constexpr int kQualityModeCustom = 2;
// These bounds hold for both the target and the minimum bitrate, and both ends are allowed.
constexpr int kMinBitrateKbps = 100;
constexpr int kMaxBitrateKbps = 5000;
constexpr int kMaxVoiceChangeMode = 7;
constexpr int kMaxReverbMode = 8;
constexpr int kMaxVolume = 100;
// Counted by watermark_count_, which addWatermarkWithPath raises and getAllWatermarks overwrites.
// Dynamic watermarks have their own limit and their own count, so the two kinds do not take places
// from each other.
constexpr int kMaxWatermarks = 3;
constexpr int kMaxDynamicWatermarks = 3;
// Above the longest output side (1920): a larger picture shows no more.
constexpr int kMaxWatermarkSide = 2048;
constexpr int kDelayInfoRepeat = 10;

const char* TrueFalse(bool on) {
  return on ? "true" : "false";
}

// The engine works with volume levels 0..10.
int VolumeLevel(int volume) {
  // Volumes 1 to 9 are lifted to level 1, because the division below would turn them into 0, the
  // same level as no volume at all. So 0 gives 0, 5 gives 1, 19 gives 1, 55 gives 5 and 100 gives
  // 10.
  if (volume <= 0)
    return 0;
  if (volume < 10)
    return 1;
  return volume / 10;
}

// Hands the engine a packed RGBA copy of `image` (null for none).
avcore::PixelBlock BlockOf(const std::shared_ptr<TavoImage>& image) {
  // A null image gives a null block. The block can also be null for an image that exists, when the
  // conversion yields no data, so callers test the block and not the image.
  if (!image)
    return nullptr;
  return avcore::PixelBlock(TavoLiveAssistTools::dataFromImage(image.get()));
}

// Snapshot pictures go to the application on a queue of their own, never on
// the render thread that took them.
// A picture of an RGBA frame, rows packed; null for any other frame.
// The render's snapshot is one packed RGBA plane, rows top-down like a
// TavoImage's. The row stride is the frame's first stride: the frame's byte
// size counts the packed format's four channel entries, so dividing it by
// the height gave four rows' worth and the image showed every fourth row.
std::shared_ptr<TavoImage> ImageFromFrame(const duv::VideoFrame& frame) {
  // Everything read below depends on these checks: the copy assumes four bytes a pixel in one
  // plane, and a zero or negative side would make the size arithmetic meaningless.
  if (frame.format != avcore::kImageFormatRGBA || !frame.data ||
      frame.width <= 0 || frame.height <= 0) {
    return nullptr;
  }
  const size_t row = static_cast<size_t>(frame.width) * 4;
  // A negative stride becomes 0 here before the conversion to an unsigned type, where it would
  // turn into a huge number. The comparison with the row length then refuses it.
  const size_t stride = frame.strides[0] > 0 ? frame.strides[0] : 0;
  // The negative size is tested before the cast, since as size_t it would pass as an enormous
  // buffer. The product check keeps the last row's copy inside the frame: 100 pixels wide with a
  // stride of 448 and 50 rows needs 22400 bytes.
  if (stride < row || frame.size < 0 ||
      stride * frame.height > static_cast<size_t>(frame.size)) {
    return nullptr;
  }
  auto image = std::make_shared<TavoImage>();
  image->width = frame.width;
  image->height = frame.height;
  image->rgba.resize(row * frame.height);
  // The source advances by the stride and the target by the packed row, which drops any padding at
  // the row ends. With a width of 100 and a stride of 448, each pass copies 400 bytes and skips
  // 48.
  for (int y = 0; y < frame.height; ++y) {
    memcpy(&image->rgba[y * row], frame.data + y * stride, row);
  }
  return image;
}

platform::dispatch_queue_t SnapshotQueue() {
  // A function-local static is created on first use, once, even when several threads arrive
  // together. All pushers in the process share this queue, and nothing here releases it.
  static platform::dispatch_queue_t queue =
      platform::dispatch_queue_create("tavo_snapshot", nullptr);
  return queue;
}

}  // namespace

// Takes settings_mutex_ itself. That is a plain std::mutex, so a caller that already holds it
// would deadlock; the methods below ask for the mode before or after their own locked blocks.
// VideoOnly follows the same rule.
bool TavoLivePusher::AudioOnly() const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return config_->audioOnly;
}

bool TavoLivePusher::VideoOnly() const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return config_->videoOnly;
}

// ---- Camera and video settings ----

template <class T>
T TavoLivePusher::CameraCall(const char* sequence_line,
                             const char* name,
                             T refused,
                             const std::function<T()>& call) {
  // The order of the guards decides which line is logged, while the result is the same for all
  // three. Only the status refusal goes to the debug log; the other two go to the error log.
  // `call` may use native_pusher_ without a test because it runs after the second guard.
  if (!status_monitor_->checkPusherCanChangeCamera()) {
    TavoPushDebugLog::addDebugLine(sequence_line);
    return refused;
  }
  if (!native_pusher_) {
    PUSHER_LOG(LogLevel::kError, "%s pusher Illegality", name);
    return refused;
  }
  if (AudioOnly()) {
    PUSHER_LOG(LogLevel::kError, "%s audio only", name);
    return refused;
  }
  // The engine's own result is passed on unchanged, so a caller cannot tell from the value alone
  // whether the engine was reached. Those that need to know set a flag inside `call`.
  return call();
}

int TavoLivePusher::switchCamera() {
  // When rtc_pusher_ is set it takes the whole call. Nothing after this line runs, so neither the
  // logs nor the checks nor the stored settings of this object are touched. The other public calls
  // that forward begin the same way.
  if (rtc_pusher_)
    return rtc_pusher_->switchCamera();
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher SwitchCamera");
  TavoPushDebugLog::addDebugLine("SwitchCamera");
  // Tells a refusal by the guards from an engine result of the same value. Without it the stored
  // camera type would flip on calls that had not reached the camera.
  bool called = false;
  // The result type is spelled out because a lambda is not a std::function, and the compiler could
  // not deduce T from it. The captures by reference are fine since CameraCall runs the lambda
  // before it returns.
  const int r = CameraCall<int>(
      "SwitchCamera Sequence Error", "switchCamera", kRefused, [&] {
        called = true;
        return native_pusher_->camera().SwitchCamera();
      });
  if (!called)
    return r;
  // The stored type follows the call even when the engine refused it.
  int type = 0;
  {
    // The member and the configuration change under one lock, so that a reader holding it sees the
    // two agree. The new value is copied out, which lets the monitor report run without the lock.
    std::lock_guard<std::mutex> lock(settings_mutex_);
    camera_type_ = camera_type_ == 0 ? 1 : 0;
    config_->cameraType = camera_type_;
    type = camera_type_;
  }
  CommitMonitor(1, "switchCamera", "isFrontCamera=" + std::to_string(type));
  return r;
}

int TavoLivePusher::setAutoFocus(bool autoFocus) {
  if (rtc_pusher_)
    return rtc_pusher_->setAutoFocus(autoFocus);
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher Set AutoFocus:%d", autoFocus);
  TavoPushDebugLog::addDebugLog("SetAutoFocus:%s",
                                autoFocus ? "auto" : "notAuto");
  return CameraCall<int>(
      "SetAutoFocus Sequence Error", "setAutoFocus", kRefused,
      [&] { return native_pusher_->camera().SetCameraAutoFocus(autoFocus); });
}

int TavoLivePusher::focusCameraAtAdjustedPoint(TavoPoint point,
                                               bool autoFocus) {
  if (rtc_pusher_)
    return rtc_pusher_->focusCameraAtAdjustedPoint(point, autoFocus);
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher SetAdjust");
  TavoPushDebugLog::addDebugLog("SetAdjustFocus:%s PointX:%f PointY:%f",
                                autoFocus ? "auto" : "notAuto", point.x,
                                point.y);
  // The guards are written out here instead of going through CameraCall because the point is
  // checked between the engine test and the audio-only test. A bad point in audio-only mode
  // therefore yields -2 and not -4.
  if (!status_monitor_->checkPusherCanChangeCamera()) {
    TavoPushDebugLog::addDebugLine("SetAdjustFocus Sequence Error");
    return kRefused;
  }
  if (!native_pusher_) {
    PUSHER_LOG(LogLevel::kError,
               "focusCameraAtAdjustedPoint pusher Illegality");
    return kRefused;
  }
  // The comparisons are false for NaN and the negation turns that into a refusal; isfinite is
  // still needed for infinity, which passes >= 0. There is no upper bound here.
  if (!(point.x >= 0 && point.y >= 0 && std::isfinite(point.x) &&
        std::isfinite(point.y))) {
    PUSHER_LOG(LogLevel::kError,
               "focusCameraAtAdjustedPoint point value Illegality");
    return kInvalidArgument;
  }
  if (AudioOnly()) {
    PUSHER_LOG(LogLevel::kError, "focusCameraAtAdjustedPoint audio only");
    return kRefused;
  }
  return native_pusher_->camera().SetCameraFocusOnPoint(
      autoFocus, static_cast<float>(point.x), static_cast<float>(point.y));
}

int TavoLivePusher::setExposure(float exposure) {
  if (rtc_pusher_)
    return rtc_pusher_->setExposure(exposure);
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher SetExposure:%f", exposure);
  TavoPushDebugLog::addDebugLog("SetExposure:%f", exposure);
  // Checked ahead of the guards, so NaN or infinity gives -2 even when the status would have
  // refused the call. The supported range is not compared here; the engine's answer is returned as
  // it is.
  if (!std::isfinite(exposure)) {
    PUSHER_LOG(LogLevel::kError, "setExposure value Illegality");
    return kInvalidArgument;
  }
  return CameraCall<int>(
      "SetExposure Sequence Error", "setExposure", kRefused,
      [&] { return native_pusher_->camera().SetCameraExposure(exposure); });
}

float TavoLivePusher::getCurrentExposure() {
  if (rtc_pusher_)
    return rtc_pusher_->getCurrentExposure();
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher getCurrentExposureValue");
  TavoPushDebugLog::addDebugLine("getCurrentExposureValue");
  // The refusal value is a float so that T matches the getter's result. The minimum and maximum
  // exposure getters work the same way.
  return CameraCall<float>(
      "getCurrentExposure Sequence Error", "getCurrentExposure", kRefusedFloat,
      [&] { return native_pusher_->camera().GetCameraExposure(); });
}

float TavoLivePusher::getSupportedMinExposure() {
  if (rtc_pusher_)
    return rtc_pusher_->getSupportedMinExposure();
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher getSupportedMinExposureValue");
  TavoPushDebugLog::addDebugLine("getSupportedMinExposureValue");
  return CameraCall<float>(
      "getSupportedMinExposureValue Sequence Error", "getSupportedMinExposure",
      kRefusedFloat,
      [&] { return native_pusher_->camera().GetCameraMinExposure(); });
}

float TavoLivePusher::getSupportedMaxExposure() {
  if (rtc_pusher_)
    return rtc_pusher_->getSupportedMaxExposure();
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher getSupportedMaxExposureValue");
  TavoPushDebugLog::addDebugLine("getSupportedMaxExposureValue");
  return CameraCall<float>(
      "getSupportedMaxExposureValue Sequence Error", "getSupportedMaxExposure",
      kRefusedFloat,
      [&] { return native_pusher_->camera().GetCameraMaxExposure(); });
}

float TavoLivePusher::getMaxZoom() {
  if (rtc_pusher_)
    return rtc_pusher_->getMaxZoom();
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher getMaxZoom");
  if (!status_monitor_->checkPusherCanChangeCamera())
    return kRefusedFloat;
  if (AudioOnly()) {
    PUSHER_LOG(LogLevel::kError, "getMaxZoom audio only");
    return kRefusedFloat;
  }
  // A missing engine gives 0 here and not the refusal value. setZoom relies on the order of its
  // own tests to cope with that: a limit of 0 lets only an increment of 0 through, and its engine
  // test then refuses it.
  if (!native_pusher_)
    return 0.0f;
  return native_pusher_->camera().GetCameraMaxZoom();
}

// `zoom` is an increment, added to the stored factor; the sum is what the camera gets. From a
// factor of 1.5 with a maximum of 4, an increment of 0.5 sets 2.0, while 3 would give 4.5 and is
// refused with the stored factor unchanged.
int TavoLivePusher::setZoom(float zoom) {
  if (rtc_pusher_)
    return rtc_pusher_->setZoom(zoom);
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher SetZoom:%f", zoom);
  TavoPushDebugLog::addDebugLog("ZoomCamera:%f", zoom);
  if (!status_monitor_->checkPusherCanChangeCamera()) {
    TavoPushDebugLog::addDebugLine("ZoomCamera Sequence Error");
    return kRefused;
  }
  const float max = getMaxZoom();
  // Negative increments zoom out, hence the absolute value. Written as a negated <= so that NaN is
  // refused too.
  if (!(std::fabs(zoom) <= max)) {
    PUSHER_LOG(LogLevel::kError, "zoom value Illegality");
    return kInvalidArgument;
  }
  if (!native_pusher_) {
    PUSHER_LOG(LogLevel::kError, "setZoom pusher Illegality");
    return kRefused;
  }
  if (AudioOnly()) {
    PUSHER_LOG(LogLevel::kError, "setZoom audio only");
    return kRefused;
  }
  // Held from reading the factor until the new one is stored, so two concurrent increments add up
  // instead of both starting from the same value. settings_mutex_ is taken inside it, for short
  // moments only, and not across the camera call. Keep that order of locks.
  std::lock_guard<std::mutex> call(zoom_call_mutex_);
  float next = 0;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    next = current_zoom_ + zoom;
  }
  // The lower end is 1.0, the unzoomed picture. At a factor of 1.0 any negative increment is
  // therefore refused, not clamped.
  if (next > max || next < 1.0f) {
    PUSHER_LOG(LogLevel::kError, "zoom value Illegality");
    return kInvalidArgument;
  }
  // The camera takes an absolute factor, not the increment.
  const int r = native_pusher_->camera().SetCameraZoom(next);
  std::lock_guard<std::mutex> lock(settings_mutex_);
  // Stored whatever the camera answered, so the next increment starts from the factor last asked
  // for.
  current_zoom_ = next;
  return r;
}

// Reports the stored factor and does not ask the camera, so it needs no status check and no
// engine.
float TavoLivePusher::getCurrentZoom() {
  if (rtc_pusher_)
    return rtc_pusher_->getCurrentZoom();
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher getCurrentZoom");
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return current_zoom_;
}

void TavoLivePusher::setPushMirror(bool mirror) {
  if (rtc_pusher_)
    return rtc_pusher_->setPushMirror(mirror);
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher SetPushMirror:%d", mirror);
  TavoPushDebugLog::addDebugLog("SetPushMirror:%s", TrueFalse(mirror));
  if (!status_monitor_->checkPusherCanChangeCamera()) {
    TavoPushDebugLog::addDebugLine("SetPushMirror Sequence Error");
    return;
  }
  if (AudioOnly()) {
    PUSHER_LOG(LogLevel::kError, "setPushMirror audio only");
    return;
  }
  if (!native_pusher_)
    return;
  // The engine is told first and the flag stored after it, and only when every guard has passed. A
  // refused call leaves the flag as it was and, as the method returns nothing, shows only in the
  // logs. setPreviewMirror keeps the same order.
  native_pusher_->video().SetPushMirror(mirror);
  std::lock_guard<std::mutex> lock(settings_mutex_);
  is_push_mirror_ = mirror;
}

void TavoLivePusher::setPreviewMirror(bool mirror) {
  if (rtc_pusher_)
    return rtc_pusher_->setPreviewMirror(mirror);
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher SetPreviewMirror:%d", mirror);
  TavoPushDebugLog::addDebugLog("SetPreviewMirror:%s", TrueFalse(mirror));
  if (!status_monitor_->checkPusherCanChangeCamera()) {
    TavoPushDebugLog::addDebugLine("SetPreviewMirror Sequence Error");
    return;
  }
  if (AudioOnly()) {
    PUSHER_LOG(LogLevel::kError, "setPreviewMirror audio only");
    return;
  }
  if (!native_pusher_)
    return;
  native_pusher_->video().SetPreviewMirror(mirror);
  std::lock_guard<std::mutex> lock(settings_mutex_);
  is_preview_mirror_ = mirror;
}

void TavoLivePusher::setMute(bool mute) {
  if (rtc_pusher_)
    return rtc_pusher_->setMute(mute);
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher SetMute:%d", mute);
  TavoPushDebugLog::addDebugLog("SetMute:%s", TrueFalse(mute));
  if (!status_monitor_->checkPusherCanChangeParam())
    return;
  if (AudioOnly()) {
    PUSHER_LOG(LogLevel::kError, "setMute audio only");
    return;
  }
  if (!native_pusher_)
    return;
  native_pusher_->audio().SetMute(mute);
  CommitMonitor(1, mute ? "mute" : "unmute");
}

int TavoLivePusher::setFlash(bool flash) {
  if (rtc_pusher_)
    return rtc_pusher_->setFlash(flash);
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher SetFlash:%d", flash);
  TavoPushDebugLog::addDebugLog("SetFlash:%s", flash ? "open" : "off");
  // Same device as in switchCamera: the stored flag changes only if the camera was really called,
  // not when a guard refused.
  bool called = false;
  const int r =
      CameraCall<int>("SetFlash Sequence Error", "setFlash", kRefused, [&] {
        called = true;
        return native_pusher_->camera().SetFlash(flash);
      });
  if (called) {
    // The torch flag follows the call even when the engine refused it.
    std::lock_guard<std::mutex> lock(settings_mutex_);
    flash_ = flash;
  }
  return r;
}

int TavoLivePusher::setQualityMode(int mode) {
  if (rtc_pusher_)
    return rtc_pusher_->setQualityMode(mode);
  TavoPushDebugLog::addDebugLog("SetQualityMode:%ld", static_cast<long>(mode));
  // Custom gets its own message and the same result as an unknown mode. Both are judged before the
  // engine and the status, so a bad mode gives -2 in any state.
  if (mode == kQualityModeCustom) {
    PUSHER_LOG(LogLevel::kError, "TavoLivePushQualityModeCustom Not Support!");
    return kInvalidArgument;
  }
  // The engine has presets 0 and 1 only.
  if (mode != 0 && mode != 1) {
    PUSHER_LOG(LogLevel::kError, "setQualityMode mode %d Illegality", mode);
    return kInvalidArgument;
  }
  if (!native_pusher_) {
    PUSHER_LOG(LogLevel::kError, "setQualityMode pusher Illegality");
    return kRefused;
  }
  if (!status_monitor_->checkPusherCanChangeParam())
    return kRefused;
  native_pusher_->SetQualityMode(mode);
  return 0;
}

int TavoLivePusher::setTargetVideoBitrate(int bitrate) {
  if (rtc_pusher_)
    return rtc_pusher_->setTargetVideoBitrate(bitrate);
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher SetTargetBitrate:%d", bitrate);
  TavoPushDebugLog::addDebugLog("SetTargetBitrate:%d", bitrate);
  // The argument is judged before the state: first the fixed range, then the stored minimum, then
  // engine, quality mode and status. A value out of range gives -2 even when there is no engine.
  if (bitrate < kMinBitrateKbps || bitrate > kMaxBitrateKbps) {
    PUSHER_LOG(LogLevel::kError, "maxBitrate Illegality");
    return kInvalidArgument;
  }
  int quality_mode = 0;
  {
    // The minimum is compared and the quality mode copied under one lock, which is released before
    // the engine is called. Equal bitrates are allowed: with a minimum of 300, a target of 300
    // passes and 250 gives -2.
    std::lock_guard<std::mutex> lock(settings_mutex_);
    if (bitrate < current_min_bitrate_) {
      PUSHER_LOG(LogLevel::kError,
                 "setTargetVideoBitrate maxBitrate < minBitrate");
      return kInvalidArgument;
    }
    quality_mode = config_->qualityMode;
  }
  if (!native_pusher_) {
    PUSHER_LOG(LogLevel::kError, "setTargetVideoBitrate pusher Illegality");
    return kRefused;
  }
  if (quality_mode != kQualityModeCustom) {
    PUSHER_LOG(LogLevel::kError,
               "setTargetVideoBitrate Current Quality Mode Nonsupport Change "
               "Bitrate");
    return kRefused;
  }
  if (!status_monitor_->checkPusherCanChangeParam())
    return kRefused;
  native_pusher_->video().SetMaxVideoBitrate(bitrate);
  // Stored only after the guards have passed and the engine has been told, because
  // setMinVideoBitrate measures new minimums against this value.
  std::lock_guard<std::mutex> lock(settings_mutex_);
  current_target_bitrate_ = bitrate;
  return 0;
}

int TavoLivePusher::setMinVideoBitrate(int bitrate) {
  if (rtc_pusher_)
    return rtc_pusher_->setMinVideoBitrate(bitrate);
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher SetMinBitrate:%d", bitrate);
  TavoPushDebugLog::addDebugLog("SetMinBitrate:%d", bitrate);
  if (bitrate < kMinBitrateKbps || bitrate > kMaxBitrateKbps) {
    PUSHER_LOG(LogLevel::kError, "setMinVideoBitrate minBitrate Illegality");
    return kInvalidArgument;
  }
  int quality_mode = 0;
  {
    // The mirror image of the test in setTargetVideoBitrate; together they keep the minimum at or
    // below the target. To move both above the present target, raise the target first: from 300
    // and 800 to 1000 and 1500, a minimum of 1000 is refused until the target is 1500.
    std::lock_guard<std::mutex> lock(settings_mutex_);
    if (bitrate > current_target_bitrate_) {
      PUSHER_LOG(LogLevel::kError,
                 "setMinVideoBitrate minBitrate > maxBitrate");
      return kInvalidArgument;
    }
    quality_mode = config_->qualityMode;
  }
  if (!native_pusher_) {
    PUSHER_LOG(LogLevel::kError, "setMinVideoBitrate pusher Illegality");
    return kRefused;
  }
  if (quality_mode != kQualityModeCustom) {
    PUSHER_LOG(LogLevel::kError,
               "setMinVideoBitrate Current Quality Mode Nonsupport Change "
               "Bitrate");
    return kRefused;
  }
  if (!status_monitor_->checkPusherCanChangeParam())
    return kRefused;
  native_pusher_->video().SetMinVideoBitrate(bitrate);
  std::lock_guard<std::mutex> lock(settings_mutex_);
  current_min_bitrate_ = bitrate;
  return 0;
}

void TavoLivePusher::setpreviewDisplayMode(int mode) {
  if (rtc_pusher_)
    return rtc_pusher_->setpreviewDisplayMode(mode);
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher setpreviewDisplayMode:%d", mode);
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    // The same mode again ends here without reaching the engine. A new mode is stored even when
    // there is no engine, so the configuration holds it for later.
    if (config_->previewDisplayMode == mode)
      return;
    config_->previewDisplayMode = mode;
  }
  if (native_pusher_)
    native_pusher_->video().SetDisplayMode(mode);
}

TavoSize TavoLivePusher::getPushResolution(int resolution) const {
  // The public resolution table: index 6 is 1088x1920 here too, so that a
  // change to 6 never shrinks the push to the fallback size.
  static constexpr int kSizes[8][2] = {{192, 320},   {240, 320}, {368, 640},
                                       {480, 640},   {544, 960}, {720, 1280},
                                       {1088, 1920}, {720, 1280}};
  // Any index outside 1 to 7 falls back to entry 0, which is 192x320, so the table is not read out
  // of bounds.
  const int i = resolution >= 1 && resolution <= 7 ? resolution : 0;
  TavoSize size{static_cast<double>(kSizes[i][0]),
                static_cast<double>(kSizes[i][1])};
  int orientation = 0;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    orientation = config_->orientation;
  }
  // The table is in portrait. Any orientation other than 0 swaps the sides, so index 5 gives
  // 720x1280 upright and 1280x720 otherwise.
  if (orientation != 0)
    std::swap(size.width, size.height);
  return size;
}

void TavoLivePusher::setResolution(int resolution) {
  if (rtc_pusher_)
    return rtc_pusher_->setResolution(resolution);
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher setResolution:%d", resolution);
  // Worked out before the block below because getPushResolution takes settings_mutex_ itself;
  // calling it with the lock held would deadlock.
  const TavoSize size = getPushResolution(resolution);
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    config_->setResolution(resolution);
  }
  // Without an engine only the configuration changes, and no error is reported.
  if (native_pusher_) {
    native_pusher_->video().ChangeResolution(static_cast<int>(size.width),
                                             static_cast<int>(size.height));
  }
}

int TavoLivePusher::setPushImage(const std::shared_ptr<TavoImage>& pauseImage,
                                 const std::shared_ptr<TavoImage>& network) {
  // Each of the early exits returns 0: having nothing to install, or nowhere to install it, counts
  // as success here, unlike in the setters above.
  if (AudioOnly()) {
    PUSHER_LOG(LogLevel::kDebug, "setPushImage audio only");
    return 0;
  }
  if (!pauseImage && !network) {
    PUSHER_LOG(LogLevel::kDebug, "pauseimage &  networkImage  is nil");
    return 0;
  }
  if (!native_pusher_)
    return 0;
  avcore::PixelBlock pause_block = BlockOf(pauseImage);
  avcore::PixelBlock network_block = BlockOf(network);
  // An image without pixels goes as no image.
  const int pw = pause_block ? pauseImage->width : 0;
  const int ph = pause_block ? pauseImage->height : 0;
  const int nw = network_block ? network->width : 0;
  const int nh = network_block ? network->height : 0;
  // The sizes have to be settled before this call, since they depend on whether each block holds
  // pixels and the moves hand the blocks away. An absent picture goes as a null block with sizes
  // of 0.
  native_pusher_->overlays().AddPushImage(std::move(pause_block), pw, ph, pw,
                                          std::move(network_block), nw, nh, nw);
  return 0;
}

void TavoLivePusher::installPushImages() {
  std::shared_ptr<TavoImage> pause_image;
  std::shared_ptr<TavoImage> network_image;
  {
    // Only the shared pointers are copied under the lock. setPushImage asks AudioOnly, which takes
    // the same mutex, so it must run after this block; the copies keep the pictures alive if the
    // configuration changes meanwhile.
    std::lock_guard<std::mutex> lock(settings_mutex_);
    pause_image = config_->pauseImg;
    network_image = config_->networkPoorImg;
  }
  setPushImage(pause_image, network_image);
}

// ---- Background music and audio settings ----

int TavoLivePusher::BgmCall(bool allowed,
                            const char* sequence_line,
                            const char* name,
                            const char* video_only_line,
                            bool engine_first,
                            const std::function<void()>& call) {
  // `allowed` was evaluated by the caller, so the status question is asked before any other test
  // and is not repeated here.
  if (!allowed) {
    TavoPushDebugLog::addDebugLine(sequence_line);
    return kRefused;
  }
  const auto no_engine = [&] {
    if (native_pusher_)
      return false;
    PUSHER_LOG(LogLevel::kError, "%s pusher Illegality", name);
    return true;
  };
  // engine_first only picks which of two problems is logged when there is neither an engine nor an
  // audio mode; the result is -4 either way. The flag keeps that order separate for each caller.
  if (engine_first && no_engine())
    return kRefused;
  if (VideoOnly()) {
    PUSHER_LOG(LogLevel::kError, "%s Video Only", name);
    TavoPushDebugLog::addDebugLine(video_only_line);
    return kRefused;
  }
  if (!engine_first && no_engine())
    return kRefused;
  // Runs at once on the caller's thread, so lambdas may capture by reference. It has no result: a
  // 0 from BgmCall means the engine was asked, not that it succeeded.
  call();
  return 0;
}

int TavoLivePusher::startBGMWithMusicPathAsync(
    const std::optional<std::string>& path) {
  if (rtc_pusher_)
    return rtc_pusher_->startBGMWithMusicPathAsync(path);
  const char* text = path ? path->c_str() : "(null)";
  PUSHER_LOG(LogLevel::kDebug, "StartBGM -- Path:%s", text);
  TavoPushDebugLog::addDebugLog("StartBGM -- Path:%s", text);
  // Only a missing path is refused here. An empty string counts as present and goes on to the
  // engine.
  if (!path) {
    PUSHER_LOG(LogLevel::kError, "startBGMWithMusicPathAsync path Illegality");
    return kInvalidArgument;
  }
  return BgmCall(status_monitor_->checkBGMCanStart(), "StartBGM Sequence Error",
                 "startBGMWithMusicPathAsync",
                 "StartBGM Error - VideoOnly Mode", false, [&] {
                   // Read once, so that the report and the resume below judge the same state. The
                   // start is reported only from idle or stopped; replacing a track that is
                   // playing or paused sends no further playBGM event.
                   const int bgm = status_monitor_->bgmStatus();
                   if (bgm == TavoLivePushBGMStatusIdle ||
                       bgm == TavoLivePushBGMStatusStopped) {
                     int capture = 0, music = 0;
                     bool vantel = false;
                     {
                       // The values for the report are copied under the lock and the report is
                       // sent outside it.
                       std::lock_guard<std::mutex> lock(settings_mutex_);
                       capture = capture_volume_;
                       music = bgm_volume_;
                       vantel = config_->useVantelPlayerForBGM;
                     }
                     CommitMonitor(1, "playBGM",
                                   "captureVolume=" + std::to_string(capture) +
                                       " bgmVolumw=" + std::to_string(music) +
                                       " isOpen=true useVantelPlayer=" +
                                       TrueFalse(vantel));
                   }
                   // A paused track is resumed before it is stopped, here and in stopBGMAsync. The
                   // stop comes before the start in every case, so the old track ends before the
                   // new one begins, and the headset state is passed on before the new track
                   // starts.
                   if (bgm == TavoLivePushBGMStatusPaused)
                     native_pusher_->audio().resumeBGM();
                   native_pusher_->audio().stopBGM();
                   native_pusher_->audio().SetHeadSet(hasHeadset());
                   native_pusher_->audio().startBGMAsync(path->c_str());
                 });
}

int TavoLivePusher::stopBGMAsync() {
  if (rtc_pusher_)
    return rtc_pusher_->stopBGMAsync();
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher StopBGM");
  TavoPushDebugLog::addDebugLine("StopBGM");
  return BgmCall(
      status_monitor_->checkBGMCanStop(),
      "TavoLivePusher StopBGM Sequence Error", "stopBGMAsync",
      "StopBGM Error - VideoOnly Mode", true, [&] {
        // The resume must come before the stop, as in the start call. The event sent afterwards
        // has the same name as the one for a start and differs by isOpen=false, so a reader of the
        // events has to look at that field.
        if (status_monitor_->bgmStatus() == TavoLivePushBGMStatusPaused) {
          native_pusher_->audio().resumeBGM();
        }
        native_pusher_->audio().stopBGM();
        int capture = 0, music = 0;
        {
          std::lock_guard<std::mutex> lock(settings_mutex_);
          capture = capture_volume_;
          music = bgm_volume_;
        }
        CommitMonitor(1, "playBGM",
                      "captureVolume=" + std::to_string(capture) +
                          " bgmVolumw=" + std::to_string(music) +
                          " isOpen=false");
      });
}

int TavoLivePusher::pauseBGM() {
  if (rtc_pusher_)
    return rtc_pusher_->pauseBGM();
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher PauseBGM");
  TavoPushDebugLog::addDebugLine("PauseBGM");
  return BgmCall(status_monitor_->checkBGMCanPause(), "PauseBGM Sequence Error",
                 "pauseBGM", "PauseBGM Error - VideoOnly Mode", false,
                 [&] { native_pusher_->audio().pauseBGM(); });
}

int TavoLivePusher::resumeBGM() {
  if (rtc_pusher_)
    return rtc_pusher_->resumeBGM();
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher ResumeBGM");
  TavoPushDebugLog::addDebugLine("ResumeBGM");
  return BgmCall(status_monitor_->checkBGMCanResume(),
                 "ResumeBGM Sequence Error", "resumeBGM",
                 "ResumeBGM Error - VideoOnly Mode", false,
                 [&] { native_pusher_->audio().resumeBGM(); });
}

int TavoLivePusher::setBGMLoop(bool loop) {
  if (rtc_pusher_)
    return rtc_pusher_->setBGMLoop(loop);
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher SetBGMLoop -- Loop:%s",
             TrueFalse(loop));
  TavoPushDebugLog::addDebugLog("SetBGMLoop:%s", TrueFalse(loop));
  return BgmCall(status_monitor_->checkBGMCanChangeParam(),
                 "SetBGMLoop Sequence Error", "setBGMLoop",
                 "SetBGMLoop Error - VideoOnly Mode", false, [&] {
                   // The engine is set first and the change reported after it. The lambda runs
                   // only once the guards have passed, so refused calls leave no event.
                   native_pusher_->audio().setBGMLoop(loop);
                   CommitMonitor(1, "setBGMLoop",
                                 std::string("isLoop=") + (loop ? "1" : "0"));
                 });
}

int TavoLivePusher::setBGMEarsBack(bool on) {
  if (rtc_pusher_)
    return rtc_pusher_->setBGMEarsBack(on);
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher SetEarsBack -- EarsBack:%s",
             TrueFalse(on));
  TavoPushDebugLog::addDebugLog("SetEarsBack:%s", TrueFalse(on));
  return BgmCall(
      status_monitor_->checkBGMCanChangeParam(), "SetEarsBack Sequence Error",
      "setBGMEarsBack", "SetEarsBack Error - VideoOny Mode", false, [&] {
        native_pusher_->audio().setEarsBack(on);
        // The headset is looked up at the time of the switch, so the report describes the devices
        // in use at that moment, not those at the start of the music.
        const bool headset = hasHeadset();
        CommitMonitor(1, "switchSpeakerPhone",
                      std::string("isOpen=") + (on ? "1" : "0") +
                          " useEarPhone=" + (headset ? "1" : "0") +
                          " useBluetooth=" + (is_use_bluetooth_ ? "1" : "0"));
      });
}

int TavoLivePusher::setAudioDenoise(bool on) {
  if (rtc_pusher_)
    return rtc_pusher_->setAudioDenoise(on);
  PUSHER_LOG(LogLevel::kDebug,
             "TavoLivePusher SetAudioDenoise -- AudioDenoise:%s",
             TrueFalse(on));
  TavoPushDebugLog::addDebugLog("SetAudioDenoise:%s", TrueFalse(on));
  return BgmCall(status_monitor_->checkBGMCanChangeParam(),
                 "SetAudioDenoise Sequence Error", "setAudioDenoise",
                 "SetAudioDenoise Error - VideoOnly Mode", false,
                 [&] { native_pusher_->audio().setDenoise(on); });
}

int TavoLivePusher::setAudioEffectVoiceChangeMode(int mode) {
  if (rtc_pusher_)
    return rtc_pusher_->setAudioEffectVoiceChangeMode(mode);
  PUSHER_LOG(LogLevel::kDebug,
             "TavoLivePusher setAudioEffectVoiceChangeMode:%d", mode);
  // These two effect calls do not consult the status monitor; the mode and the engine are the only
  // state they need. The effect number is compared last, so a video-only pusher answers -4 even
  // for a number that is too high.
  if (VideoOnly()) {
    PUSHER_LOG(LogLevel::kError, "setAudioEffectVoiceChangeMode Video Only");
    return kRefused;
  }
  if (!native_pusher_) {
    PUSHER_LOG(LogLevel::kError,
               "setAudioEffectVoiceChangeMode pusher Illegality");
    return kRefused;
  }
  if (mode > kMaxVoiceChangeMode)
    return kInvalidArgument;
  return native_pusher_->audio().SetVoiceChangerPreMode(mode);
}

int TavoLivePusher::setAudioEffectReverbMode(int mode) {
  if (rtc_pusher_)
    return rtc_pusher_->setAudioEffectReverbMode(mode);
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher setAudioEffectReverbMode:%d",
             mode);
  if (VideoOnly()) {
    PUSHER_LOG(LogLevel::kError, "setAudioEffectReverbMode Video Only");
    return kRefused;
  }
  if (!native_pusher_) {
    PUSHER_LOG(LogLevel::kError, "setAudioEffectReverbMode pusher Illegality");
    return kRefused;
  }
  if (mode > kMaxReverbMode)
    return kInvalidArgument;
  return native_pusher_->audio().SetVoiceReverbPreMode(mode);
}

// Shared by the music and the capture volume, with `bgm` choosing the stored value, the engine
// call and the name in the log. The range is checked first, so -1 or 101 gives -2 in any state.
int TavoLivePusher::SetVolume(bool bgm, int volume) {
  if (volume < 0 || volume > kMaxVolume)
    return kInvalidArgument;
  if (!status_monitor_->checkBGMCanChangeParam())
    return kRefused;
  const char* name = bgm ? "setBGMVolume" : "setCaptureVolume";
  const bool video_only = VideoOnly();
  // For music a missing engine is logged ahead of video-only mode, for capture the other way
  // round. The result is the same, so only the log line depends on this order.
  if (bgm && !native_pusher_) {
    PUSHER_LOG(LogLevel::kError, "%s pusher Illegality", name);
    return kRefused;
  }
  if (video_only) {
    PUSHER_LOG(LogLevel::kError, "%s Video Only", name);
    return kRefused;
  }
  if (!native_pusher_) {
    PUSHER_LOG(LogLevel::kError, "%s pusher Illegality", name);
    return kRefused;
  }
  int old = 0;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    // The reference to the chosen member is used only inside this block. The old value is copied
    // out for the comparison below, and the exact new volume is kept even if the engine's level
    // does not change.
    int& stored = bgm ? bgm_volume_ : capture_volume_;
    old = stored;
    stored = volume;
  }
  const int level = VolumeLevel(volume);
  // Skips the engine when the coarser level stays the same: 50 to 55 stores 55 and calls nothing,
  // while 59 to 60 goes from level 5 to 6. This counts on the engine already holding the level of
  // the stored volume, so code that sets one must set the other.
  if (level == VolumeLevel(old))
    return 0;
  if (bgm)
    native_pusher_->audio().SetBackgroundMusicVolume(level);
  else
    native_pusher_->audio().SetCaptureAudioVolume(level);
  return 0;
}

int TavoLivePusher::setBGMVolume(int volume) {
  if (rtc_pusher_)
    return rtc_pusher_->setBGMVolume(volume);
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher SetBGMVolume:%d", volume);
  TavoPushDebugLog::addDebugLog("SetBGMVolume:%d", volume);
  return SetVolume(true, volume);
}

int TavoLivePusher::setCaptureVolume(int volume) {
  if (rtc_pusher_)
    return rtc_pusher_->setCaptureVolume(volume);
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher SetCaptureVolume:%d", volume);
  TavoPushDebugLog::addDebugLog("SetCaptureVolume:%d", volume);
  return SetVolume(false, volume);
}

// ---- Messages ----

int TavoLivePusher::sendMessage(const std::optional<std::string>& msg,
                                int repeatCount,
                                int delayTime,
                                bool keyFrameOnly) {
  if (rtc_pusher_) {
    return rtc_pusher_->sendMessage(msg, repeatCount, delayTime, keyFrameOnly);
  }
  return sendMessageInternal(msg, repeatCount, delayTime, keyFrameOnly, false);
}

int TavoLivePusher::sendMessageInternal(const std::optional<std::string>& msg,
                                        int repeatCount,
                                        int delayTime,
                                        bool keyFrameOnly,
                                        bool isGDelayInfo) {
  // The placeholder lets a missing message be logged before it is refused. The log stops at the
  // first zero byte, whereas the engine gets the data with its full length.
  const char* text = msg ? msg->c_str() : "(null)";
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher sendMessage:%s ", text);
  TavoPushDebugLog::addDebugLog("TavoLivePusher sendMessage:%s ", text);
  if (!msg) {
    PUSHER_LOG(LogLevel::kError, "sendMessageInternal msg error");
    return kInvalidArgument;
  }
  // The output carries at most this many bytes: a longer message measured
  // in any other unit would be accepted here and dropped there.
  if (msg->size() > static_cast<size_t>(engine::Overlays::kMaxSeiBytes)) {
    // The range in this text is fixed and does not follow kMaxSeiBytes, so a change of the limit
    // needs a change here as well. An empty message passes.
    PUSHER_LOG(LogLevel::kError, "msg string length range : 0 - 4000 byte");
    return kInvalidArgument;
  }
  if (repeatCount < 0 || delayTime < 0) {
    PUSHER_LOG(LogLevel::kError, "sendMessage repeat %d or delay %d Illegality",
               repeatCount, delayTime);
    return kInvalidArgument;
  }
  if (!status_monitor_->checkPusherCanSendSEI())
    return kRefused;
  if (!native_pusher_) {
    PUSHER_LOG(LogLevel::kError, "pusher Illegality");
    return kRefused;
  }
  // The length is given explicitly, so the message may contain zero bytes. The last argument marks
  // the internal delay messages; sendMessage passes false for it.
  native_pusher_->overlays().AddSeiInfo(
      msg->data(), static_cast<int>(msg->size()), repeatCount, delayTime,
      keyFrameOnly, isGDelayInfo);
  return 0;
}

void TavoLivePusher::SendDelayInfo(const std::string& json) {
  // Goes straight to the internal call, so rtc_pusher_ is not consulted. It asks for ten repeats
  // with no delay and not only on key frames, and drops the result: a refused message is lost
  // without a sign to the caller.
  sendMessageInternal(json, kDelayInfoRepeat, 0, false, true);
}

int TavoLivePusher::setLiveMixTranscodingConfig(
    const TavoLiveTranscodingConfig& config) {
  if (rtc_pusher_)
    return rtc_pusher_->setLiveMixTranscodingConfig(config);
  // Mixing is configured only through rtc_pusher_; without one there is nothing to apply it to.
  return -1;
}

// ---- Watermarks ----

double TavoLivePusher::getWatermarkHeightWithPath(const std::string& path,
                                                  double width) {
  const auto image = TavoImage::imageWithContentsOfFile(path);
  // Guards the division below as well as unreadable files. Callers read 0 as having no usable
  // height.
  if (!image || image->width <= 0 || image->height <= 0)
    return 0;
  // Width and result share whatever unit the caller uses. A 200x100 picture at width 50 gives 100
  // * (50 / 200) = 25; the division is in floating point because `width` is a double.
  return image->height * (width / image->width);
}

void TavoLivePusher::getAllWatermarks() {
  std::vector<TavoLiveWatermark> marks;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    if (!config_)
      return;
    marks = config_->getAllWatermarks();
    // Replaces the count instead of adding to it, since the add call used below does not count.
    // With three configured marks, addWatermarkWithPath then finds no place left.
    watermark_count_ = static_cast<int>(marks.size());
  }
  // Runs on a copy without the lock, because adding a mark takes settings_mutex_ again. The height
  // of 0 asks for the picture's own proportions.
  for (const auto& m : marks) {
    addWaterMarkImageDataWithPath(m.watermarkPath, m.watermarkCoordX,
                                  m.watermarkCoordY, m.watermarkWidth, 0);
  }
}

int TavoLivePusher::addWatermarkWithPath(const std::optional<std::string>& path,
                                         double x,
                                         double y,
                                         double width) {
  if (rtc_pusher_)
    return rtc_pusher_->addWatermarkWithPath(path, x, y, width);
  {
    // The place is taken before the call, so that two threads cannot both
    // take the last one.
    std::lock_guard<std::mutex> lock(settings_mutex_);
    // A full set answers -1, apart from the -2 and -4 that a failed attempt returns.
    if (watermark_count_ >= kMaxWatermarks)
      return -1;
    ++watermark_count_;
  }
  // Kept only once the picture has reached the engine, so that failed
  // attempts do not use up the places.
  const int r = AddWatermarkImage(path, x, y, width, 0);
  if (r != 0) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    --watermark_count_;
  }
  return r;
}

void TavoLivePusher::setWatermarkVisible(bool visible) {
  if (rtc_pusher_)
    return rtc_pusher_->setWatermarkVisible(visible);
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    count = watermark_count_;
  }
  // Without a counted watermark the engine is not called, and the wish is not stored, so it does
  // not carry over to marks added later.
  if (count > 0 && native_pusher_)
    native_pusher_->overlays().SetWaterMarkVisible(visible);
}

void TavoLivePusher::addWaterMarkWithPath(
    const std::optional<std::string>& path,
    double x,
    double y,
    double w,
    double h) {
  if (rtc_pusher_)
    return;
  if (AudioOnly()) {
    PUSHER_LOG(LogLevel::kDebug, "addWaterMarkWithPath audio only");
    return;
  }
  if (!path)
    return;
  // An unreadable picture leaves the height at 0, which the test further down refuses together
  // with an empty preview.
  if (h <= 0)
    h = getWatermarkHeightWithPath(*path, w);
  if (!native_pusher_ || !display_view_)
    return;
  const TavoRect bounds = display_view_->bounds();
  const float bw = static_cast<float>(bounds.size.width);
  const float bh = static_cast<float>(bounds.size.height);
  // Without a preview size there is no place to put it.
  if (!(bw > 0 && bh > 0) || !(h > 0)) {
    PUSHER_LOG(LogLevel::kError, "addWaterMarkWithPath no preview bounds");
    return;
  }
  // Turns preview units into fractions and the top-left corner into the centre the engine call is
  // given. In a 400x800 view, a mark of 100x80 at 20,40 has the size 0.25 by 0.1 and its centre at
  // 0.125 + 0.05 = 0.175 and 0.05 + 0.05 = 0.1.
  const float nw = static_cast<float>(w) / bw;
  const float nh = static_cast<float>(h) / bh;
  native_pusher_->overlays().AddWaterMark(path->c_str(), nw, nh,
                                          nw / 2 + static_cast<float>(x) / bw,
                                          nh / 2 + static_cast<float>(y) / bh);
}

void TavoLivePusher::addWaterMarkImageDataWithPath(
    const std::optional<std::string>& path,
    double x,
    double y,
    double w,
    double h) {
  if (rtc_pusher_)
    return;
  // The result is dropped and no place is counted. addWatermarkWithPath calls the same helper when
  // it needs to know whether the picture got through.
  AddWatermarkImage(path, x, y, w, h);
}

int TavoLivePusher::AddWatermarkImage(const std::optional<std::string>& path,
                                      double x,
                                      double y,
                                      double w,
                                      double h) {
  // The state is judged before the arguments and before the file is opened, so a pusher that
  // cannot show a mark spends no time reading pictures.
  if (AudioOnly()) {
    PUSHER_LOG(LogLevel::kDebug, "addWaterMarkImageDataWithPath audio only");
    return kRefused;
  }
  if (!Live() || !native_pusher_)
    return kRefused;
  // Fractions of the output: a place outside it, or NaN, cannot be drawn
  // (h <= 0 keeps the picture's proportions).
  auto fraction = [](double v) { return v >= 0 && v <= 1; };
  if (!path || !fraction(x) || !fraction(y) || !(w > 0 && w <= 1) ||
      !(h <= 1)) {
    PUSHER_LOG(LogLevel::kError,
               "addWaterMarkImageDataWithPath place refused x %f y %f w %f "
               "h %f",
               x, y, w, h);
    return kInvalidArgument;
  }
  // The file is read on the calling thread and outside the lock, so a slow disk holds up this
  // caller but not other users of the settings.
  const auto image = TavoImage::imageWithContentsOfFile(*path);
  // An unreadable picture has no size to keep, and one larger than any
  // output is drawn, three times over, on every frame.
  if (!image || image->width <= 0 || image->height <= 0 ||
      image->width > kMaxWatermarkSide || image->height > kMaxWatermarkSide) {
    PUSHER_LOG(LogLevel::kError,
               "addWaterMarkImageDataWithPath image %s "
               "cannot be read or is larger than %d pixels a side",
               path->c_str(), kMaxWatermarkSide);
    return kInvalidArgument;
  }
  const int iw = image->width;
  const int ih = image->height;
  TavoSize out;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    out = config_->getPushResolution();
  }
  // Width and height are fractions of different sides, so keeping proportions has to go through
  // the output size. For a 200x100 picture with w 0.25 on a 720x1280 output, the mark is 180
  // pixels wide and 90 high, and h becomes 90 / 1280, about 0.07.
  if (h <= 0)
    h = out.width * (ih * w / iw) / out.height;
  avcore::PixelBlock block(TavoLiveAssistTools::dataFromImage(image.get()));
  if (!block)
    return kInvalidArgument;
  // The caller gives the top-left corner and the engine is given the centre: x 0.1 with w 0.25
  // goes in as 0.225. The conversion has to follow the step that fills in h.
  native_pusher_->overlays().AddWaterMarkBuffer(
      std::move(block), iw, ih, iw, static_cast<float>(x + w / 2),
      static_cast<float>(y + h / 2), static_cast<float>(w),
      static_cast<float>(h));
  return 0;
}

int TavoLivePusher::addDynamicWaterMarkImageDataWithPath(
    const std::optional<std::string>& path,
    float x,
    float y,
    float w,
    float h) {
  if (rtc_pusher_ || !path || !native_pusher_)
    return -1;
  {
    // A place is held while the render answers.
    std::lock_guard<std::mutex> lock(settings_mutex_);
    // Marks already shown and calls still waiting are added together, so with two shown and one
    // waiting a further call is turned away. Without the waiting ones, several threads could pass
    // this test at once and exceed the limit.
    if (dynamic_watermark_ids_.size() + dynamic_watermarks_pending_ >=
        kMaxDynamicWatermarks) {
      return -1;
    }
    ++dynamic_watermarks_pending_;
  }
  // The add-on's clock is the render's: microseconds of the base clock.
  const int id = native_pusher_->overlays().AddAnimatedImages(
      path->c_str(), TavoLiveAssistTools::getCurrentTimeUs(), 0, 0, false, x, y,
      w, h);
  // The held place is given up and the id entered under one lock, so no other thread sees the
  // total dip in between. A negative id is a failure: nothing is entered, the place is free again
  // and the id goes back to the caller.
  std::lock_guard<std::mutex> lock(settings_mutex_);
  --dynamic_watermarks_pending_;
  if (id >= 0)
    dynamic_watermark_ids_.insert(id);
  return id;
}

void TavoLivePusher::removeDynamicWaterMark(int id) {
  if (rtc_pusher_ || !native_pusher_)
    return;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    // Only a live add-on frees its place.
    if (dynamic_watermark_ids_.erase(id) == 0)
      return;
  }
  // Called after the lock is released. The erase above lets only one caller through for an id, so
  // repeated or unknown ids do not reach the engine.
  native_pusher_->overlays().RemoveAnimatedImages(id);
}

// ---- Snapshots ----

void TavoLivePusher::snapshot(int count, int interval) {
  if (rtc_pusher_)
    return rtc_pusher_->snapshot(count, interval);
  if (count <= 0 || !native_pusher_)
    return;
  // The callback is set before the request, so that the first picture already has somewhere to go.
  // The engine gets a raw pointer to sink_, which OnSnapshotFrame turns back into a pusher, so
  // sink_ has to stay alive as long as frames may arrive.
  native_pusher_->hooks().SetSnapshotCallback(&TavoLivePusher::OnSnapshotFrame,
                                              sink_.get());
  native_pusher_->hooks().Snapshot(count, interval);
}

namespace {

struct SnapshotDelivery {
  // Weak, so that a picture waiting in the queue does not keep the pusher alive. The image is
  // shared and owns its pixels, independent of the frame it came from.
  std::weak_ptr<TavoLivePusher> pusher;
  std::shared_ptr<TavoImage> image;
};

}  // namespace

void TavoLivePusher::OnSnapshotFrame(std::shared_ptr<duv::VideoFrame> frame,
                                     void* user_data,
                                     int64_t /*extra*/) {
  // A strong reference, held while the delegate is checked and the picture copied, so the pusher
  // cannot go away in the middle.
  auto pusher = PusherOf(user_data);
  // Without a taker the frame is released here, at once.
  if (!pusher || !frame || !pusher->snapshotDelegate())
    return;
  auto image = ImageFromFrame(*frame);
  // The pixels have been copied, so this reference to the frame is given up before the hand-over
  // and not kept until the application has finished with the picture.
  frame.reset();
  if (!image)
    return;
  // The queue call takes a plain function and one pointer, so the data travels in a heap object
  // that the queued function must free. It is filled from `pusher`, which is why the strong
  // reference is dropped only on the next line.
  auto* delivery = new SnapshotDelivery{pusher, std::move(image)};
  pusher.reset();
  platform::dispatch_async_f(SnapshotQueue(), delivery, [](void* context) {
    // Takes the object back first, so that it is freed on every way out, including the early
    // return.
    std::unique_ptr<SnapshotDelivery> d(
        static_cast<SnapshotDelivery*>(context));
    auto p = d->pusher.lock();
    // Asked again because time has passed since the frame came in: the pusher may have been
    // destroyed or may no longer be live. The lock also keeps it alive until onSnapshot returns.
    if (!p || !p->Live())
      return;
    // The delegate is fetched anew and may have changed or been removed since the frame arrived,
    // in which case the picture is simply dropped.
    if (auto delegate = p->snapshotDelegate())
      delegate->onSnapshot(*p, d->image);
  });
}
