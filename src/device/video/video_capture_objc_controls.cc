// Camera controls of the camera object: focus and exposure points and
// their resets, torch, zoom, exposure bias, face-priority focus and pause.
//
// Synchronous controls act on the caller's thread under the device's
// configuration lock; the resets, torch, zoom and exposure bias post their
// device work to the camera queue, where the frame and metadata callbacks
// also run, so they never overlap the face focus. The flags are atomics:
// they are written from the caller's thread and from the camera queue.
#include <algorithm>

#include "base/rtc_base/time_utils.h"
#include "device/video/video_capture_log.h"
#include "device/video/video_capture_objc.h"

using platform::AVCaptureDevice;
using platform::AVCaptureExposureMode;
using platform::AVCaptureFocusMode;
using platform::AVCaptureTorchMode;

// Answers from the device alone, without a running session, unlike most controls below. The local
// copy keeps the device alive if a camera switch replaces the member meanwhile.
bool Video_Capture_Objc::IsCameraFocusPointSupported() {
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  return device && device->isFocusPointOfInterestSupported();
}

bool Video_Capture_Objc::IsCameraExposurePointSupported() {
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  return device && device->isExposurePointOfInterestSupported();
}

// Turns a point of the displayed picture into the sensor's own axes. For x 0.25, y 0.1, portrait
// gives (0.1, 0.75) and upside down gives (0.9, 0.25), on either camera. Landscape right gives
// (0.25, 0.1) on the back camera and (0.75, 0.9) on the front; landscape left swaps those two
// results.
platform::CGPoint Video_Capture_Objc::AdjustPoint(float x, float y) {
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  const bool front =
      device && device->position() == platform::AVCaptureDevicePositionFront;
  // The portrait mapping doubles as the answer for an orientation value the switch does not list.
  float ox = y;
  float oy = 1.0f - x;
  switch (_captureOrientation.load()) {
    case platform::AVCaptureVideoOrientationPortraitUpsideDown:
      ox = 1.0f - y;
      oy = x;
      break;
    case platform::AVCaptureVideoOrientationLandscapeRight:
      ox = front ? 1.0f - x : x;
      oy = front ? 1.0f - y : y;
      break;
    case platform::AVCaptureVideoOrientationLandscapeLeft:
      ox = front ? x : 1.0f - x;
      oy = front ? y : 1.0f - y;
      break;
    default:
      break;
  }
  return {ox, oy};
}

// For points in picture coordinates. Face focus skips this step and calls the internal method
// directly, as its points are already in device coordinates.
int32_t Video_Capture_Objc::SetCameraFocusPoint(float x, float y) {
  const platform::CGPoint p = AdjustPoint(x, y);
  VCAP_LOG(LS_INFO, "api") << "SetCameraFocusPoint [" << x << " " << y << "]";
  return SetCameraFocusPointInternal(static_cast<float>(p.x),
                                     static_cast<float>(p.y));
}

// Focuses once at the given point and records it. Returns -1, with the recorded point and time
// untouched, if capture is not running, the device lacks the feature or its lock is refused.
int32_t Video_Capture_Objc::SetCameraFocusPointInternal(float x, float y) {
  VCAP_LOG(LS_INFO, "api") << "SetCameraFocusPointInternal [" << x << " " << y
                           << "]";
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  if (!CaptureRunning() || !device ||
      !device->isFocusPointOfInterestSupported() ||
      !device->isFocusModeSupported(platform::AVCaptureFocusModeAutoFocus)) {
    return -1;
  }
  if (!device->lockForConfiguration(nullptr)) {
    VCAP_LOG(LS_ERROR, "api")
        << "SetCameraFocusPointInternal Can't lockForConfiguration !";
    return -1;
  }
  // The point comes first: in AVFoundation setting it does not start focusing, the mode set after
  // it does.
  device->setFocusPointOfInterest({x, y});
  device->setFocusMode(platform::AVCaptureFocusModeAutoFocus);
  device->unlockForConfiguration();
  {
    // The point has two fields, so it needs a lock to keep focusPoint() from reading half of an
    // old one.
    std::lock_guard<std::mutex> lock(focus_mutex_);
    _focusPoint = {x, y};
  }
  // The time is written before the flag, so a metadata callback that sees the flag also sees a
  // time at least this recent.
  _lastFocusTime = rtc::TimeMillis();
  _isFocusPointSet = true;
  return 0;
}

// Returns 0 once the work is posted; whether the device could be reset is not reported. A device
// already in continuous focus is left alone, along with the recorded point.
int32_t Video_Capture_Objc::ResetCameraFocusConfiguration() {
  auto self = shared_from_this();
  PostToCamQueue([self] {
    VCAP_LOG(LS_INFO, "api") << "ResetCameraFocusConfiguration";
    std::shared_ptr<AVCaptureDevice> device = self->captureDevice();
    if (!self->CaptureRunning() || !device ||
        !device->isFocusPointOfInterestSupported() ||
        !device->isFocusModeSupported(
            platform::AVCaptureFocusModeContinuousAutoFocus) ||
        device->focusMode() ==
            platform::AVCaptureFocusModeContinuousAutoFocus) {
      return;
    }
    if (device->lockForConfiguration(nullptr)) {
      VCAP_LOG(LS_INFO, "api") << "ResetCameraFocusConfiguration real";
      // The middle of the picture, which is the same point in every orientation and so needs no
      // AdjustPoint.
      device->setFocusPointOfInterest({0.5, 0.5});
      device->setFocusMode(platform::AVCaptureFocusModeContinuousAutoFocus);
      device->unlockForConfiguration();
    } else {
      VCAP_LOG(LS_ERROR, "api")
          << "ResetCameraFocusConfiguration Can't lockForConfiguration !";
    }
    {
      std::lock_guard<std::mutex> lock(self->focus_mutex_);
      self->_focusPoint = {0.5, 0.5};
    }
    // With the flag down, the next detected face may take the focus at once instead of waiting out
    // the 5000 ms.
    self->_isFocusPointSet = false;
  });
  return 0;
}

// True only for continuous focus. After SetCameraFocusPoint, which asks for a single focus run, it
// gives false until the reset has run.
bool Video_Capture_Objc::IsCameraAutoFocus() {
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  if (!CaptureRunning() || !device || !IsCameraFocusPointSupported())
    return false;
  const AVCaptureFocusMode mode = device->focusMode();
  VCAP_LOG(LS_INFO, "api") << "IsCameraAutoFocus " << mode;
  return mode == platform::AVCaptureFocusModeContinuousAutoFocus;
}

// Works like the focus point, but on the caller's thread it only changes the device: no point,
// time or flag is kept, so face focus is not held off by it.
int32_t Video_Capture_Objc::SetCameraExposurePoint(float x, float y) {
  const platform::CGPoint p = AdjustPoint(x, y);
  VCAP_LOG(LS_INFO, "api") << "SetCameraExposurePoint [" << x << " " << y
                           << "] "
                           << "[" << p.x << " " << p.y << "]";
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  if (!CaptureRunning() || !device ||
      !device->isExposurePointOfInterestSupported() ||
      !device->isExposureModeSupported(
          platform::AVCaptureExposureModeAutoExpose)) {
    return -1;
  }
  if (!device->lockForConfiguration(nullptr)) {
    VCAP_LOG(LS_ERROR, "api")
        << "SetCameraExposurePoint Can't lockForConfiguration !";
    return -1;
  }
  device->setExposurePointOfInterest(p);
  device->setExposureMode(platform::AVCaptureExposureModeAutoExpose);
  device->unlockForConfiguration();
  return 0;
}

// Posted like the focus reset, and likewise skipped when the device is already in the continuous
// mode.
int32_t Video_Capture_Objc::ResetCameraExposureConfiguration() {
  auto self = shared_from_this();
  PostToCamQueue([self] {
    VCAP_LOG(LS_INFO, "api") << "ResetCameraExposureConfiguration";
    std::shared_ptr<AVCaptureDevice> device = self->captureDevice();
    if (!self->CaptureRunning() || !device ||
        !device->isExposurePointOfInterestSupported() ||
        !device->isExposureModeSupported(
            platform::AVCaptureExposureModeContinuousAutoExposure) ||
        device->exposureMode() ==
            platform::AVCaptureExposureModeContinuousAutoExposure) {
      return;
    }
    if (device->lockForConfiguration(nullptr)) {
      VCAP_LOG(LS_INFO, "api") << "ResetCameraExposureConfiguration real";
      device->setExposurePointOfInterest({0.5, 0.5});
      device->setExposureMode(
          platform::AVCaptureExposureModeContinuousAutoExposure);
      device->unlockForConfiguration();
    } else {
      VCAP_LOG(LS_ERROR, "api")
          << "ResetCameraExposureConfiguration Can't lockForConfiguration !";
    }
  });
  return 0;
}

// False can also mean that capture is not running, so ask again after a start.
bool Video_Capture_Objc::IsCameraTorchSupported() {
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  if (!CaptureRunning() || !device)
    return false;
  const bool supported =
      device->isTorchModeSupported(platform::AVCaptureTorchModeOn);
  VCAP_LOG(LS_INFO, "api") << "isCameraTorchSupported " << supported;
  return supported;
}

// Checks on the caller's thread and acts on the camera queue. The block holds the device found
// here, so a switch queued in between does not redirect it to the new camera. Returns -1 and
// leaves _torchOn as it was when capture is not running; otherwise 0 means posted.
int32_t Video_Capture_Objc::SetTorch(bool on) {
  VCAP_LOG(LS_INFO, "api") << "SetTorch torchOn =" << on;
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  if (!CaptureRunning() || !device)
    return -1;
  auto self = shared_from_this();
  PostToCamQueue([self, device, on] {
    if (device->isTorchAvailable()) {
      platform::NSError error;
      error.code = 0;
      bool got_error = false;
      if (device->lockForConfiguration(&error)) {
        if (on && device->isTorchModeSupported(platform::AVCaptureTorchModeOn))
          device->setTorchMode(platform::AVCaptureTorchModeOn);
        else if (device->isTorchModeSupported(platform::AVCaptureTorchModeOff))
          device->setTorchMode(platform::AVCaptureTorchModeOff);
        device->unlockForConfiguration();
      } else {
        // Used for the log line only: it tells whether the failed lock came with an error
        // description.
        got_error = !error.domain.empty();
        VCAP_LOG(LS_ERROR, "api")
            << "Error while locking device for torch: " << got_error;
      }
    }
    // Records what was asked for, not what the device did. StartOnQueue applies this value again
    // on the next start, unless initCapture has replaced it.
    self->_torchOn = on;
  });
  return 0;
}

// Reads the device's torch mode, not _torchOn, so it can still give the old answer until the block
// posted by SetTorch has run.
bool Video_Capture_Objc::IsCameraFlash() {
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  if (!CaptureRunning() || !device)
    return false;
  const AVCaptureTorchMode mode = device->torchMode();
  VCAP_LOG(LS_INFO, "api") << " current torch mode=" << mode;
  return mode == platform::AVCaptureTorchModeOn;
}

// Gives -1 when there is no answer, and 1.0, meaning no enlargement, when the device has no active
// format.
float Video_Capture_Objc::GetCameraMaxZoomFactor() {
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  if (!CaptureRunning() || !device || !device->respondsToVideoZoomFactor())
    return -1;
  platform::AVCaptureDeviceFormatRef format = device->activeFormat();
  const double max = format ? format->videoMaxZoomFactor() : 1.0;
  VCAP_LOG(LS_INFO, "api") << "GetCameraMaxZoomFactor=" << max;
  return static_cast<float>(max);
}

int32_t Video_Capture_Objc::SetCameraZoom(float zoom) {
  VCAP_LOG(LS_INFO, "api") << "SetCameraZoom zoom=" << zoom;
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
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
      // Limited to the range from 1.0 to the format's maximum: with a maximum of 16, a request of
      // 0.5 becomes 1.0 and one of 20 becomes 16.
      double z = std::max(1.0, static_cast<double>(zoom));
      platform::AVCaptureDeviceFormatRef format = device->activeFormat();
      if (format)
        z = std::min(z, format->videoMaxZoomFactor());
      VCAP_LOG(LS_INFO, "api") << "SetCameraZoom set zoom=" << z;
      device->setVideoZoomFactor(z);
      device->unlockForConfiguration();
    } else if (!error.domain.empty()) {
      VCAP_LOG(LS_ERROR, "api")
          << "Error while locking device for SetCameraZoom: "
          << "1";
    }
    // Keeps the request without the limits, so 20 stays 20 here while GetCurrentZoom reports 16.
    // StartOnQueue limits it afresh against the format active then.
    self->_zoom = zoom;
  });
  return 0;
}

float Video_Capture_Objc::GetCurrentZoom() {
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  if (!CaptureRunning() || !device || !device->respondsToVideoZoomFactor())
    return -1;
  const double zoom = device->videoZoomFactor();
  VCAP_LOG(LS_INFO, "api") << "GetCurrrentZoom zoom=" << zoom;
  return static_cast<float>(zoom);
}

// Reads the bias from the device; the _exposure member is not consulted.
float Video_Capture_Objc::GetCurrentExposure() {
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  if (!CaptureRunning() || !device)
    return -1;
  const float value = device->exposureTargetBias();
  VCAP_LOG(LS_INFO, "api") << "GetCurrentExposure exposure=" << value;
  return value;
}

// Together with GetMaxExposure this gives the inclusive range that SetExposure accepts on the same
// device.
float Video_Capture_Objc::GetMinExposure() {
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  if (!CaptureRunning() || !device)
    return -1;
  const float value = device->minExposureTargetBias();
  VCAP_LOG(LS_INFO, "api") << "GetMinExposure exposure=" << value;
  return value;
}

float Video_Capture_Objc::GetMaxExposure() {
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  if (!CaptureRunning() || !device)
    return -1;
  const float value = device->maxExposureTargetBias();
  VCAP_LOG(LS_INFO, "api") << "GetMaxExposure exposure=" << value;
  return value;
}

// Differs by one capital from the inline setExposure in the header, which only stores _exposure
// and touches no device. This one changes the device and stores nothing. As the checks run later
// on the camera queue, 0 does not mean the bias was accepted.
int32_t Video_Capture_Objc::SetExposure(float bias) {
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  if (!CaptureRunning() || !device)
    return -1;
  PostToCamQueue([device, bias] {
    if (!device->isExposureModeSupported(platform::AVCaptureExposureModeCustom))
      return;
    if (!device->lockForConfiguration(nullptr))
      return;
    // A bias outside the range is refused, not limited as zoom is: with a range of -8 to 8, a 9 is
    // logged and the earlier bias stays. NaN fails both comparisons and is refused too.
    if (device->minExposureTargetBias() <= bias &&
        bias <= device->maxExposureTargetBias()) {
      device->setExposureTargetBias(bias);
    } else {
      VCAP_LOG(LS_ERROR, "api")
          << "SetExposure exposure wrong! exposure=" << bias;
    }
    device->unlockForConfiguration();
  });
  return 0;
}

// Needs a running session, a device that can focus on a point, and a metadata output that offers
// faces.
bool Video_Capture_Objc::isCameraAutoFocusFaceModeSupported() {
  if (!CaptureRunning() || !IsCameraFocusPointSupported())
    return false;
  std::shared_ptr<platform::AVCaptureMetadataOutput> metadata =
      metadataOutput();
  if (!metadata)
    return false;
  for (const std::string& type : metadata->availableMetadataObjectTypes()) {
    if (type == platform::AVMetadataObjectTypeFace)
      return true;
  }
  return false;
}

// The support check guards both directions, so switching the mode off also returns false, and
// changes nothing, when capture is not running.
bool Video_Capture_Objc::setCameraAutoFocusFaceModeEnabled(bool enabled) {
  if (!isCameraAutoFocusFaceModeSupported())
    return false;
  std::shared_ptr<platform::AVCaptureMetadataOutput> metadata =
      metadataOutput();
  if (!enabled) {
    VCAP_LOG(LS_INFO, "api") << "setCameraAutoFocusFaceModeEnabled: false";
    if (metadata)
      metadata->setMetadataObjectTypes({});
    _isAutoFocusFaceModeEnabled = false;
    return true;
  }
  // Only logged: the request is still made again below, which restores the face type if it had
  // been withdrawn.
  if (_isAutoFocusFaceModeEnabled.load()) {
    VCAP_LOG(LS_INFO, "api")
        << "setCameraAutoFocusFaceModeEnabled face detect already running";
  }
  VCAP_LOG(LS_INFO, "api") << "setCameraAutoFocusFaceModeEnabled: true";
  if (metadata)
    metadata->setMetadataObjectTypes({platform::AVMetadataObjectTypeFace});
  _isAutoFocusFaceModeEnabled = true;
  return true;
}

void Video_Capture_Objc::captureOutputDidOutputMetadataObjects(
    platform::AVCaptureOutput* output,
    const std::vector<platform::AVMetadataObject>& objects,
    platform::AVCaptureConnection* connection) {
  // With the mode off, the type list is emptied so that the output stops reporting. This also ends
  // the face request StartOnQueue makes on each start.
  if (!_isAutoFocusFaceModeEnabled.load() || !IsCameraFocusPointSupported()) {
    if (auto metadata = metadataOutput())
      metadata->setMetadataObjectTypes({});
    _isFocusPointSet = false;
    _isAutoFocusFaceModeEnabled = false;
    return;
  }
  // A face refocus at most every 5000 ms while a point is in force.
  if (_isFocusPointSet.load() &&
      rtc::TimeMillis() - _lastFocusTime.load() < 5000) {
    // A point set at 10000 ms still holds at 14999 and gives way at 15000. Points set by the
    // caller count as well as faces, since both go through SetCameraFocusPointInternal.
    return;
  }
  // Takes the first face in the list and ignores the rest. If focusing on it fails, time and flag
  // are not updated by the attempt, so a later callback can try again.
  for (const platform::AVMetadataObject& object : objects) {
    if (object.type != platform::AVMetadataObjectTypeFace)
      continue;
    const double x = object.bounds.midX();
    const double y = object.bounds.midY();
    VCAP_LOG(LS_INFO, "api")
        << "Focus to point [" << x << " " << y << "], faceID " << object.faceID;
    SetCameraFocusPointInternal(static_cast<float>(x), static_cast<float>(y));
    return;
  }
}

// Only raises a flag; the session keeps running, so isCapturing() is unaffected and Resume needs
// no restart. Setting up a capture anew clears the flag too.
int32_t Video_Capture_Objc::Pause() {
  _isPaused = true;
  return 0;
}

int32_t Video_Capture_Objc::Resume() {
  _isPaused = false;
  return 0;
}

platform::CGPoint Video_Capture_Objc::focusPoint() {
  std::lock_guard<std::mutex> lock(focus_mutex_);
  return _focusPoint;
}
