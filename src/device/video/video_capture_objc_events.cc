// Orientation and capture events of the camera object: the session's
// notifications, the orientation mode applied to the capture connections
// and the runtime-error handling.
//
// This holds what the capture path needs now. The platform stand-in has no
// user interface, so there is no device orientation to follow (mode 1000
// keeps the current orientation), no application state (the application
// counts as active) and no interruption handling yet.
#include <string>
#include <variant>

#include "device/video/video_capture.h"
#include "device/video/video_capture_log.h"
#include "device/video/video_capture_objc.h"
#include "platform/dispatch/dispatch_block.h"

using platform::NSNotification;
using platform::NSNotificationCenter;

namespace {

// The capture orientation of an orientation mode, or 0 for a mode that
// applies nothing.
int64_t OrientationForMode(int32_t mode) {
  switch (mode) {
    case 0:
      return platform::AVCaptureVideoOrientationPortrait;
    case 90:
      return platform::AVCaptureVideoOrientationLandscapeRight;
    case 180:
      return platform::AVCaptureVideoOrientationPortraitUpsideDown;
    case 270:
      return platform::AVCaptureVideoOrientationLandscapeLeft;
    default:
      return 0;
  }
}

}  // namespace

void Video_Capture_Objc::addObserver() {
  NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
  if (!observer_queue_) {
    observer_queue_ = platform::dispatch_queue_create(
        "NSOperationQueue", platform::DISPATCH_QUEUE_SERIAL);
  }
  std::shared_ptr<platform::AVCaptureSession> graph = session();
  const void* sender = graph.get();
  std::weak_ptr<Video_Capture_Objc> weak = weak_from_this();

  observers.push_back(center->addObserverForName(
      platform::AVCaptureSessionRuntimeErrorNotification, sender,
      observer_queue_, [weak](const NSNotification& n) {
        platform::dispatch_async(platform::dispatch_get_main_queue(),
                                 [weak, n] {
                                   if (auto self = weak.lock())
                                     self->HandleRuntimeError(n);
                                 });
      }));
  observers.push_back(center->addObserverForName(
      platform::AVCaptureSessionDidStartRunningNotification, sender,
      observer_queue_, [weak](const NSNotification&) {
        auto self = weak.lock();
        if (!self)
          return;
        VCAP_LOG(LS_INFO, "event") << "did start running";
        self->_CaptureState.exchange(kRunning);
        self->_CaptureInterrupt = false;
        self->ResetCameraExposureConfiguration();
        self->ResetCameraFocusConfiguration();
      }));
  observers.push_back(center->addObserverForName(
      platform::AVCaptureSessionDidStopRunningNotification, sender,
      observer_queue_, [weak](const NSNotification&) {
        auto self = weak.lock();
        if (!self)
          return;
        VCAP_LOG(LS_INFO, "event") << "did stop running";
        int32_t stopped = kStopped;
        self->_CaptureState.compare_exchange_strong(stopped, kIdle);
      }));
  observers.push_back(center->addObserverForName(
      platform::AVCaptureDeviceWasConnectedNotification, nullptr,
      observer_queue_, [](const NSNotification&) {
        VCAP_LOG(LS_INFO, "event") << "AVCaptureDeviceWasConnectedNotification";
        VCAP_LOG_CAMERA(LS_INFO) << "device connected";
      }));
  observers.push_back(center->addObserverForName(
      platform::AVCaptureDeviceWasDisconnectedNotification, nullptr,
      observer_queue_, [](const NSNotification&) {
        VCAP_LOG(LS_INFO, "event")
            << "AVCaptureDeviceWasDisconnectedNotification";
        VCAP_LOG_CAMERA(LS_INFO) << "device disconnected";
      }));
}

void Video_Capture_Objc::removeObserver() {
  NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
  for (const auto& token : observers)
    center->removeObserver(token);
  observers.clear();
  center->removeObserver(this);
}

void Video_Capture_Objc::HandleRuntimeError(const NSNotification& n) {
  auto code = n.userInfo.find(platform::AVCaptureSessionErrorKey);
  if (code != n.userInfo.end() &&
      std::holds_alternative<int64_t>(code->second)) {
    auto text = n.userInfo.find(platform::AVCaptureSessionErrorDescriptionKey);
    const std::string description =
        text != n.userInfo.end() &&
                std::holds_alternative<std::string>(text->second)
            ? std::get<std::string>(text->second)
            : std::string();
    const int64_t error = std::get<int64_t>(code->second);
    VCAP_LOG(LS_ERROR, "event") << "AVCaptureSessionRuntimeErrorNotification "
                                << error << " " << description;
    const int32_t state = _CaptureState.load();
    if (error == platform::AVErrorMediaServicesWereReset &&
        (state == kStarting || state == kRunning)) {
      restartCapture();
      return;
    }
  } else {
    VCAP_LOG(LS_ERROR, "event") << "AVCaptureSessionRuntimeErrorNotification";
  }
  if (CaptureCallback* callback = captureCB.load()) {
    if (callback->capture)
      callback->capture->OnCaptureEvent(1);
  }
  _CaptureState.exchange(kIdle);
  VCAP_LOG(LS_ERROR, "event") << "error happened";
}

int32_t Video_Capture_Objc::SetDeviceOrientationMode(int32_t mode) {
  VCAP_LOG(LS_INFO, "api") << "SetDeviceOrientationMode=" << mode;
  if (_orientaionMode.exchange(mode) == mode)
    return 0;
  auto self = shared_from_this();
  PostToCamQueue([self] { self->UpdateOrientation(); });
  return 0;
}

int32_t Video_Capture_Objc::UpdateOrientation() {
  std::shared_ptr<platform::AVCaptureSession> graph = session();
  if (!graph)
    return 0;
  const int32_t mode = _orientaionMode.load();
  if (mode != 1000) {
    _isDeviceOrientationObserverSet = false;
    const int64_t orientation = OrientationForMode(mode);
    if (orientation == 0)
      return 0;
    _captureOrientation = orientation;
  }
  const auto value = static_cast<platform::AVCaptureVideoOrientation>(
      _captureOrientation.load());
  VCAP_LOG(LS_INFO, "api") << "UpdateOrientation=" << value;
  for (const auto& output : graph->outputs()) {
    for (const auto& connection : output->connections()) {
      if (connection->isVideoOrientationSupported() &&
          connection->videoOrientation() != value) {
        VCAP_LOG(LS_INFO, "api") << "av.videoOrientation=" << value;
        connection->setVideoOrientation(value);
      }
    }
  }
  ResetCameraExposureConfiguration();
  ResetCameraFocusConfiguration();
  return 0;
}
