/*
 * Carries camera requests from the caller's thread to the capture plugin through the pusher queue.
 * Each setter packs its arguments into a CameraControlReq and blocks in InvokeSync while Control()
 * checks the state, updates the configuration and hands the request to the capture. The getters
 * take the same route through Query(), which changes nothing and brings a float back. Both helpers
 * look at the host's state and configuration, so they have to run inside the invoked body, not
 * before it.
 */
#include "pusher/camera_settings.h"

#include "base/rtc_base/location.h"
#include "core/core_log.h"

namespace engine {

int CameraSettings::Control(const char* name,
                            bool any_state,
                            const CameraControlReq& req) {
  // any_state waives only the previewing test; an uninitialised host is refused either way.
  if (!host_.initialized() ||
      (!any_state && host_.state() != kStatePreviewing)) {
    AVCORE_LOG(LS_ERROR) << name << " invalid state";
    return kReturnInvalidState;
  }
  if (host_.config().audioOnly)
    return kReturnInvalidState;
  // The edit comes before the capture is looked up, so the configuration does not depend on the
  // plugin's result.
  host_.EditConfig([&](avcore::LivePusherConfig& c) {
    switch (req.type) {
      case CameraControlReq::kSwitchCamera:
        // Toggles between positions 0 and 1: 1 - 0 gives 1, and 1 - 1 gives 0.
        c.cameraPosition = 1 - c.cameraPosition;
        break;
      case CameraControlReq::kAutoFocus:
        c.autoFocus = req.flag;
        break;
      case CameraControlReq::kFlash:
        c.flash = req.flag;
        break;
      // Focus point, zoom and exposure leave the configuration as it is and reach only the plugin.
      default:
        break;
    }
    return 0;
  });
  // Without a capture nothing would change: never a silent success.
  auto capture = host_.Controls().capture;
  const int result = capture ? capture->ControlCamera(&req) : NoPlugin(name);
  AVCORE_LOG(LS_VERBOSE) << name << " return " << result;
  return result;
}

int CameraSettings::SwitchCamera() {
  AVCORE_LOG(LS_INFO) << "SwitchCamera";
  CameraControlReq req;
  req.type = CameraControlReq::kSwitchCamera;
  // Capturing req by reference works because the call returns only after the body has run.
  return host_.InvokeSync(RTC_FROM_HERE,
                          [&] { return Control("SwitchCamera", false, req); });
}

int CameraSettings::SetCameraAutoFocus(bool auto_focus) {
  AVCORE_LOG(LS_INFO) << "SetCameraAutoFocus autoFocus=" << auto_focus;
  CameraControlReq req;
  req.type = CameraControlReq::kAutoFocus;
  req.flag = auto_focus;
  return host_.InvokeSync(
      RTC_FROM_HERE, [&] { return Control("SetCameraAutoFocus", false, req); });
}

int CameraSettings::SetCameraFocusOnPoint(bool auto_focus, float x, float y) {
  AVCORE_LOG(LS_INFO) << "SetCameraFocusOnPoint() x=" << x << ", y=" << y
                      << ", autoFocus=" << auto_focus;
  CameraControlReq req;
  req.type = CameraControlReq::kFocusPoint;
  req.value = x;
  req.value2 = y;
  // The flag travels with the point to the plugin; the configuration's autoFocus changes only
  // through kAutoFocus.
  req.flag = auto_focus;
  return host_.InvokeSync(RTC_FROM_HERE, [&] {
    return Control("SetCameraFocusOnPoint", false, req);
  });
}

int CameraSettings::SetCameraZoom(float zoom) {
  AVCORE_LOG(LS_INFO) << "SetCameraZoom zoom=" << zoom;
  CameraControlReq req;
  req.type = CameraControlReq::kZoom;
  req.value = zoom;
  // Passing true lets zoom be set before the preview runs, unlike the other setters.
  return host_.InvokeSync(RTC_FROM_HERE,
                          [&] { return Control("SetCameraZoom", true, req); });
}

int CameraSettings::SetCameraExposure(float exposure) {
  AVCORE_LOG(LS_INFO) << "SetCameraExposure exposure=" << exposure;
  CameraControlReq req;
  req.type = CameraControlReq::kExposure;
  req.value = exposure;
  return host_.InvokeSync(
      RTC_FROM_HERE, [&] { return Control("SetCameraExposure", false, req); });
}

int CameraSettings::SetFlash(bool flash) {
  AVCORE_LOG(LS_INFO) << "SetFlash flash=" << flash;
  CameraControlReq req;
  req.type = CameraControlReq::kFlash;
  req.flag = flash;
  return host_.InvokeSync(RTC_FROM_HERE,
                          [&] { return Control("SetFlash", false, req); });
}

// Every refusal yields 0.0, which a caller cannot tell from a real reading of 0.0; only the log
// shows the difference for a wrong state.
float CameraSettings::Query(const char* name, CameraQuery query) {
  if (!host_.initialized() || host_.state() != kStatePreviewing) {
    AVCORE_LOG(LS_ERROR) << name << " invalid state";
    return 0.0f;
  }
  if (host_.config().audioOnly)
    return 0.0f;
  auto capture = host_.Controls().capture;
  if (!capture) {
    NoPlugin(name);
    return 0.0f;
  }
  return capture->QueryCamera(query);
}

float CameraSettings::GetCameraMaxZoom() {
  AVCORE_LOG(LS_INFO) << "GetCameraMaxZoom";
  float v = 0.0f;
  // The reading leaves through v, since the body's own return value is just a fixed 0 and no
  // status.
  host_.InvokeSync(RTC_FROM_HERE, [&] {
    v = Query("GetCameraMaxZoom", CameraQuery::kMaxZoom);
    return 0;
  });
  return v;
}

float CameraSettings::GetCameraExposure() {
  AVCORE_LOG(LS_INFO) << "GetCameraExposure";
  float v = 0.0f;
  host_.InvokeSync(RTC_FROM_HERE, [&] {
    v = Query("GetCameraExposure", CameraQuery::kExposure);
    return 0;
  });
  return v;
}

float CameraSettings::GetCameraMinExposure() {
  AVCORE_LOG(LS_INFO) << "GetCameraMinExposure";
  float v = 0.0f;
  host_.InvokeSync(RTC_FROM_HERE, [&] {
    v = Query("GetCameraMinExposure", CameraQuery::kMinExposure);
    return 0;
  });
  return v;
}

float CameraSettings::GetCameraMaxExposure() {
  AVCORE_LOG(LS_INFO) << "GetCameraMaxExposure";
  float v = 0.0f;
  host_.InvokeSync(RTC_FROM_HERE, [&] {
    v = Query("GetCameraMaxExposure", CameraQuery::kMaxExposure);
    return 0;
  });
  return v;
}

}  // namespace engine
