#include "pusher/camera_settings.h"

#include <mutex>

#include "core/core_log.h"
#include "pusher/native_live_pusher.h"

namespace engine {

int CameraSettings::Control(const char* name,
                            bool any_state,
                            const CameraControlReq& req) {
  if (!engine_.initialized_ ||
      (!any_state && engine_.state_ != NativeLivePusher::kPreviewing)) {
    AVCORE_LOG(LS_ERROR) << name << " invalid state";
    return kReturnInvalidState;
  }
  const avcore::LivePusherConfig cfg = engine_.config();
  if (cfg.audioOnly)
    return kReturnInvalidState;
  {
    std::lock_guard<std::mutex> lock(engine_.config_mutex_);
    switch (req.type) {
      case CameraControlReq::kSwitchCamera:
        engine_.config_.cameraPosition = 1 - engine_.config_.cameraPosition;
        break;
      case CameraControlReq::kAutoFocus:
        engine_.config_.autoFocus = req.flag;
        break;
      case CameraControlReq::kFlash:
        engine_.config_.flash = req.flag;
        break;
      default:
        break;
    }
  }
  // Without a capture nothing would change: never a silent success.
  auto capture = engine_.control(&PluginControls::capture);
  const int result =
      capture ? capture->ControlCamera(&req) : NativeLivePusher::NoPlugin(name);
  AVCORE_LOG(LS_VERBOSE) << name << " return " << result;
  return result;
}

int CameraSettings::SwitchCamera() {
  AVCORE_LOG(LS_INFO) << "SwitchCamera";
  CameraControlReq req;
  req.type = CameraControlReq::kSwitchCamera;
  return engine_.InvokeSync(
      RTC_FROM_HERE, [&] { return Control("SwitchCamera", false, req); });
}

int CameraSettings::SetCameraAutoFocus(bool auto_focus) {
  AVCORE_LOG(LS_INFO) << "SetCameraAutoFocus autoFocus=" << auto_focus;
  CameraControlReq req;
  req.type = CameraControlReq::kAutoFocus;
  req.flag = auto_focus;
  return engine_.InvokeSync(
      RTC_FROM_HERE, [&] { return Control("SetCameraAutoFocus", false, req); });
}

int CameraSettings::SetCameraFocusOnPoint(bool auto_focus, float x, float y) {
  AVCORE_LOG(LS_INFO) << "SetCameraFocusOnPoint() x=" << x << ", y=" << y
                      << ", autoFocus=" << auto_focus;
  CameraControlReq req;
  req.type = CameraControlReq::kFocusPoint;
  req.value = x;
  req.value2 = y;
  req.flag = auto_focus;
  return engine_.InvokeSync(RTC_FROM_HERE, [&] {
    return Control("SetCameraFocusOnPoint", false, req);
  });
}

int CameraSettings::SetCameraZoom(float zoom) {
  AVCORE_LOG(LS_INFO) << "SetCameraZoom zoom=" << zoom;
  CameraControlReq req;
  req.type = CameraControlReq::kZoom;
  req.value = zoom;
  return engine_.InvokeSync(
      RTC_FROM_HERE, [&] { return Control("SetCameraZoom", true, req); });
}

int CameraSettings::SetCameraExposure(float exposure) {
  AVCORE_LOG(LS_INFO) << "SetCameraExposure exposure=" << exposure;
  CameraControlReq req;
  req.type = CameraControlReq::kExposure;
  req.value = exposure;
  return engine_.InvokeSync(
      RTC_FROM_HERE, [&] { return Control("SetCameraExposure", false, req); });
}

int CameraSettings::SetFlash(bool flash) {
  AVCORE_LOG(LS_INFO) << "SetFlash flash=" << flash;
  CameraControlReq req;
  req.type = CameraControlReq::kFlash;
  req.flag = flash;
  return engine_.InvokeSync(RTC_FROM_HERE,
                            [&] { return Control("SetFlash", false, req); });
}

float CameraSettings::Query(const char* name, CameraQuery query) {
  if (!engine_.initialized_ ||
      engine_.state_ != NativeLivePusher::kPreviewing) {
    AVCORE_LOG(LS_ERROR) << name << " invalid state";
    return 0.0f;
  }
  if (engine_.config().audioOnly)
    return 0.0f;
  auto capture = engine_.control(&PluginControls::capture);
  if (!capture) {
    NativeLivePusher::NoPlugin(name);
    return 0.0f;
  }
  return capture->QueryCamera(query);
}

float CameraSettings::GetCameraMaxZoom() {
  AVCORE_LOG(LS_INFO) << "GetCameraMaxZoom";
  float v = 0.0f;
  engine_.task_queue_->InvokeInternal(RTC_FROM_HERE, [&] {
    v = Query("GetCameraMaxZoom", CameraQuery::kMaxZoom);
  });
  return v;
}

float CameraSettings::GetCameraExposure() {
  AVCORE_LOG(LS_INFO) << "GetCameraExposure";
  float v = 0.0f;
  engine_.task_queue_->InvokeInternal(RTC_FROM_HERE, [&] {
    v = Query("GetCameraExposure", CameraQuery::kExposure);
  });
  return v;
}

float CameraSettings::GetCameraMinExposure() {
  AVCORE_LOG(LS_INFO) << "GetCameraMinExposure";
  float v = 0.0f;
  engine_.task_queue_->InvokeInternal(RTC_FROM_HERE, [&] {
    v = Query("GetCameraMinExposure", CameraQuery::kMinExposure);
  });
  return v;
}

float CameraSettings::GetCameraMaxExposure() {
  AVCORE_LOG(LS_INFO) << "GetCameraMaxExposure";
  float v = 0.0f;
  engine_.task_queue_->InvokeInternal(RTC_FROM_HERE, [&] {
    v = Query("GetCameraMaxExposure", CameraQuery::kMaxExposure);
  });
  return v;
}

}  // namespace engine
