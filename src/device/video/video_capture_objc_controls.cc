// Camera controls of the camera object.
//
// This holds what the capture path needs now: pause and resume, the zoom
// factor, and the torch and exposure calls that every start makes. The
// platform stand-in's cameras have no torch, no points of interest, no
// focus or exposure modes and no exposure bias, so those controls answer
// as the platform does for a camera without them.
#include <algorithm>

#include "device/video/video_capture_log.h"
#include "device/video/video_capture_objc.h"

bool Video_Capture_Objc::IsCameraFocusPointSupported() {
  return false;
}

bool Video_Capture_Objc::IsCameraExposurePointSupported() {
  return false;
}

int32_t Video_Capture_Objc::SetCameraFocusPoint(float x, float y) {
  VCAP_LOG(LS_INFO, "api") << "SetCameraFocusPoint [" << x << " " << y << "]";
  return -1;
}

int32_t Video_Capture_Objc::ResetCameraFocusConfiguration() {
  auto self = shared_from_this();
  PostToCamQueue(
      [self] { VCAP_LOG(LS_INFO, "api") << "ResetCameraFocusConfiguration"; });
  return 0;
}

bool Video_Capture_Objc::IsCameraAutoFocus() {
  return false;
}

int32_t Video_Capture_Objc::SetCameraExposurePoint(float x, float y) {
  VCAP_LOG(LS_INFO, "api") << "SetCameraExposurePoint [" << x << " " << y
                           << "]";
  return -1;
}

int32_t Video_Capture_Objc::ResetCameraExposureConfiguration() {
  auto self = shared_from_this();
  PostToCamQueue([self] {
    VCAP_LOG(LS_INFO, "api") << "ResetCameraExposureConfiguration";
  });
  return 0;
}

bool Video_Capture_Objc::IsCameraTorchSupported() {
  return false;
}

int32_t Video_Capture_Objc::SetTorch(bool on) {
  VCAP_LOG(LS_INFO, "api") << "SetTorch torchOn =" << on;
  if (!CaptureRunning() || !captureDevice())
    return -1;
  auto self = shared_from_this();
  // No torch to switch: only the request is kept.
  PostToCamQueue([self, on] { self->_torchOn = on; });
  return 0;
}

bool Video_Capture_Objc::IsCameraFlash() {
  return false;
}

float Video_Capture_Objc::GetCameraMaxZoomFactor() {
  std::shared_ptr<platform::AVCaptureDevice> device = captureDevice();
  if (!CaptureRunning() || !device || !device->respondsToVideoZoomFactor())
    return -1;
  platform::AVCaptureDeviceFormatRef format = device->activeFormat();
  const double max = format ? format->videoMaxZoomFactor() : 1.0;
  VCAP_LOG(LS_INFO, "api") << "GetCameraMaxZoomFactor=" << max;
  return static_cast<float>(max);
}

int32_t Video_Capture_Objc::SetCameraZoom(float zoom) {
  VCAP_LOG(LS_INFO, "api") << "SetCameraZoom zoom=" << zoom;
  std::shared_ptr<platform::AVCaptureDevice> device = captureDevice();
  if (!CaptureRunning() || !device)
    return -1;
  auto self = shared_from_this();
  PostToCamQueue([self, device, zoom] {
    if (!device->respondsToVideoZoomFactor()) {
      VCAP_LOG(LS_INFO, "api") << "SetCameraZoom no support zoom";
      return;
    }
    platform::NSError error;
    if (device->lockForConfiguration(&error)) {
      double z = std::max(1.0, static_cast<double>(zoom));
      platform::AVCaptureDeviceFormatRef format = device->activeFormat();
      if (format)
        z = std::min(z, format->videoMaxZoomFactor());
      VCAP_LOG(LS_INFO, "api") << "SetCameraZoom set zoom=" << z;
      device->setVideoZoomFactor(z);
      device->unlockForConfiguration();
    } else {
      VCAP_LOG(LS_ERROR, "api")
          << "Error while locking device for SetCameraZoom: "
          << "1";
    }
    self->_zoom = zoom;
  });
  return 0;
}

float Video_Capture_Objc::GetCurrentZoom() {
  std::shared_ptr<platform::AVCaptureDevice> device = captureDevice();
  if (!CaptureRunning() || !device || !device->respondsToVideoZoomFactor())
    return -1;
  const double zoom = device->videoZoomFactor();
  VCAP_LOG(LS_INFO, "api") << "GetCurrrentZoom zoom=" << zoom;
  return static_cast<float>(zoom);
}

float Video_Capture_Objc::GetCurrentExposure() {
  return -1;
}

float Video_Capture_Objc::GetMinExposure() {
  return -1;
}

float Video_Capture_Objc::GetMaxExposure() {
  return -1;
}

int32_t Video_Capture_Objc::SetExposure(float bias) {
  if (!CaptureRunning() || !captureDevice())
    return -1;
  // Posted as on the platform; a camera without a custom exposure mode
  // changes nothing.
  return 0;
}

bool Video_Capture_Objc::isCameraAutoFocusFaceModeSupported() {
  return false;
}

bool Video_Capture_Objc::setCameraAutoFocusFaceModeEnabled(bool enabled) {
  return false;
}

int32_t Video_Capture_Objc::Pause() {
  _isPaused = true;
  return 0;
}

int32_t Video_Capture_Objc::Resume() {
  _isPaused = false;
  return 0;
}
