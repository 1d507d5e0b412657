// Orientation and capture events of the camera object: the session's
// notifications, the application's activity, the orientation mode applied
// to the capture connections, interruptions and the runtime-error rules.
//
// Threads: the session's block observers run on their own serial queue,
// the runtime-error handling on the main queue, the application and
// interruption handlers on the posting thread. Device turns are applied on
// the camera queue, where every other orientation update runs, so the
// connections and the orientation are never written from two threads.
#include <string>
#include <variant>

#include "device/video/video_capture.h"
#include "device/video/video_capture_log.h"
#include "device/video/video_capture_objc.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/foundation/application.h"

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

// Device orientations 0 (unknown), 5 (face up) and 6 (face down) fail this test, so the callers
// keep the orientation they had instead of casting a value no connection accepts.
bool IsVideoOrientation(int64_t value) {
  return value >= 1 && value <= 4;
}

}  // namespace

void Video_Capture_Objc::ReadInterfaceOrientation() {
  std::weak_ptr<Video_Capture_Objc> weak = weak_from_this();
  // The block holds the object weakly: if the camera object is gone by the time the queue reaches
  // it, nothing is read or written.
  PostToCamQueue([weak] {
    auto self = weak.lock();
    if (!self)
      return;
    // UIKit state has to be read on the main thread. The camera queue waits here, which keeps the
    // by-reference self valid and stops other orientation blocks from running while
    // _captureOrientation is written. The main thread must not be waiting for the camera queue at
    // that moment, or neither could go on.
    platform::dispatch_sync(platform::dispatch_get_main_queue(), [&self] {
      const int64_t o =
          platform::UIApplication::sharedApplication()->statusBarOrientation();
      VCAP_LOG(LS_INFO, "api") << "Use UIInterfaceOrientation=" << o;
      // Interface orientations 1 to 4 are the video orientations of the
      // same names.
      if (IsVideoOrientation(o))
        self->_captureOrientation = o;
    });
  });
}

void Video_Capture_Objc::AddDeviceOrientationObserver() {
  std::weak_ptr<Video_Capture_Objc> weak = weak_from_this();
  // The center keeps the handler until it is removed. A strong reference in it would keep the
  // camera object alive for as long as it is registered.
  NSNotificationCenter::defaultCenter()->addObserver(
      this,
      [weak](const NSNotification& n) {
        if (auto self = weak.lock())
          self->deviceOrientationDidChange(n);
      },
      platform::UIDeviceOrientationDidChangeNotification, nullptr);
  // UpdateOrientation reads this flag to decide whether it still has to register for turns or has
  // a registration to remove.
  _isDeviceOrientationObserverSet = true;
}

void Video_Capture_Objc::addObserver() {
  NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
  // Created on the first call and reused by later ones. Being serial, it handles a start and a
  // following stop in the order they arrive, so the state changes below do not overtake each
  // other.
  if (!observer_queue_) {
    observer_queue_ = platform::dispatch_queue_create(
        "NSOperationQueue", platform::DISPATCH_QUEUE_SERIAL);
  }
  std::shared_ptr<platform::AVCaptureSession> graph = session();
  // The session serves as the sender filter, so events of another capture session do not change
  // this object's state.
  const void* sender = graph.get();
  std::weak_ptr<Video_Capture_Objc> weak = weak_from_this();

  observers.push_back(center->addObserverForName(
      platform::AVCaptureSessionRuntimeErrorNotification, sender,
      observer_queue_, [weak](const NSNotification& n) {
        // HandleRuntimeError asks for the application state, which belongs to the main thread. The
        // notification is captured by value because the observer has returned by the time the
        // posted block runs.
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
        // The session's own report settles the state, whatever it was before. It also ends a
        // recorded interruption, so the next activation does not restart a camera that already
        // runs.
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
        // Only a stop that was asked for leads to kIdle. SwitchOnQueue, for example, stops the
        // session without touching the state: if that is kRunning, the exchange fails and it stays
        // kRunning.
        int32_t stopped = kStopped;
        self->_CaptureState.compare_exchange_strong(stopped, kIdle);
      }));
  // Registered without a sender, because the device and not the session posts this. It is logged
  // only; the selected camera does not change.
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

  // The mode may have been set to 1000, follow the device, before the observers exist. Other modes
  // need no turn notifications.
  if (_orientaionMode.load() == 1000)
    AddDeviceOrientationObserver();

  const void* app = platform::UIApplication::sharedApplication();
  center->addObserver(
      this,
      [weak](const NSNotification&) {
        if (auto self = weak.lock())
          self->applicationWillBecomeActive();
      },
      platform::UIApplicationDidBecomeActiveNotification, app);
  center->addObserver(
      this,
      [weak](const NSNotification&) {
        if (auto self = weak.lock())
          self->applicationWillBecomeBackground();
      },
      platform::UIApplicationWillResignActiveNotification, app);
  center->addObserver(
      this,
      [weak](const NSNotification& n) {
        if (auto self = weak.lock())
          self->handleCaptureSessionInterruption(n);
      },
      platform::AVCaptureSessionWasInterruptedNotification, sender);
  center->addObserver(
      this,
      [weak](const NSNotification& n) {
        if (auto self = weak.lock())
          self->handleCaptureSessionInterruptionEnded(n);
      },
      platform::AVCaptureSessionInterruptionEndedNotification, sender);
}

void Video_Capture_Objc::removeObserver() {
  NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
  // Block observers are registered under their tokens, not under this object, so the removal by
  // object below would leave them in place.
  for (const auto& token : observers)
    center->removeObserver(token);
  observers.clear();
  // Every selector observation, the device turns included; the flag stays
  // until the next set-up clears it.
  center->removeObserver(this);
}

// Three outcomes, tried in order: a media services reset restarts a starting or running capture,
// an error outside the active state is kept for the next activation, and the rest is reported to
// the observer and ends in kIdle. A notification without an integer error code skips the first.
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
  if (platform::UIApplication::sharedApplication()->applicationState() !=
      platform::UIApplicationStateActive) {
    VCAP_LOG(LS_INFO, "event") << "app in background";
    // Nothing is reported and the state stays as it is: applicationWillBecomeActive sees this flag
    // and starts the capture again.
    _StartCaptureInBackgroundError = true;
    return;
  }
  if (CaptureCallback* callback = captureCB.load()) {
    if (callback->capture)
      callback->capture->OnCaptureEvent(1);
  }
  _CaptureState.exchange(kIdle);
  VCAP_LOG(LS_ERROR, "event") << "error happened";
}

void Video_Capture_Objc::deviceOrientationDidChange(const NSNotification&) {
  auto self = shared_from_this();
  PostToCamQueue([self] { self->UpdateOrientation(); });
}

void Video_Capture_Objc::applicationWillBecomeActive() {
  VCAP_LOG(LS_INFO, "event") << "app become active";
  // Asked once, so both rules below judge the same answer. The background error goes first and
  // returns, so one activation does not both start and restart the capture.
  const bool running = CaptureRunning();
  if (_StartCaptureInBackgroundError.load() && !running) {
    VCAP_LOG(LS_INFO, "event") << "startCapture because background open";
    startCapture();
    return;
  }
  const int32_t state = _CaptureState.load();
  // The state says the camera should be running, the session says it is not, and an interruption
  // explains the difference. Without the state test, a camera stopped during the interruption
  // would come back on its own.
  if (_CaptureInterrupt.load() && (state == kStarting || state == kRunning) &&
      !running) {
    VCAP_LOG(LS_INFO, "event") << "restartCapture because interrupt";
    restartCapture();
  }
}

// Bound to the will-resign-active notification, which also comes for short losses of focus such as
// an incoming call. The capture is therefore left alone here.
void Video_Capture_Objc::applicationWillBecomeBackground() {
  VCAP_LOG(LS_INFO, "event") << "app become background";
}

void Video_Capture_Objc::handleCaptureSessionInterruption(
    const NSNotification& n) {
  const int32_t state = _CaptureState.load();
  auto reason =
      n.userInfo.find(platform::AVCaptureSessionInterruptionReasonKey);
  // An interruption is recorded only for a capture that is starting or running and only with an
  // integer reason, so an idle camera is not marked for a restart.
  if ((state != kStarting && state != kRunning) || reason == n.userInfo.end() ||
      !std::holds_alternative<int64_t>(reason->second)) {
    VCAP_LOG(LS_INFO, "event") << "";
    return;
  }
  const int value = static_cast<int>(std::get<int64_t>(reason->second));
  switch (value) {
    case 1:
      VCAP_LOG(LS_INFO, "event") << "VideoDeviceNotAvailableInBackground";
      _CaptureInterrupt = true;
      break;
    case 3:
      VCAP_LOG(LS_INFO, "event") << "VideoDeviceInUseByAnotherClient";
      _CaptureInterrupt = true;
      break;
    case 4:
      VCAP_LOG(LS_INFO, "event")
          << "VideoDeviceNotAvailableWithMultipleForegroundApps";
      _CaptureInterrupt = true;
      break;
    // Other reasons, 2 for example, leave _CaptureInterrupt unchanged, so they do not by
    // themselves lead to a restart on activation.
    default:
      VCAP_LOG(LS_INFO, "event") << " Interrupt reason: " << value;
      break;
  }
}

void Video_Capture_Objc::handleCaptureSessionInterruptionEnded(
    const NSNotification&) {
  // _CaptureInterrupt stays set here. It is cleared when the session reports that it runs, and
  // until then an activation can still restart the capture.
  VCAP_LOG(LS_INFO, "event") << "Capture session interruption ended.";
}

int32_t Video_Capture_Objc::SetDeviceOrientationMode(int32_t mode) {
  VCAP_LOG(LS_INFO, "api") << "SetDeviceOrientationMode=" << mode;
  // The exchange stores the mode and detects a repeat in one step; a repeated mode posts no work.
  if (_orientaionMode.exchange(mode) == mode)
    return 0;
  auto self = shared_from_this();
  // The task reads the mode when it runs. After quick calls with 90 and 180, the first task may
  // already apply 180, and the second then finds the connections up to date.
  PostToCamQueue([self] { self->UpdateOrientation(); });
  return 0;
}

int32_t Video_Capture_Objc::UpdateOrientation() {
  std::shared_ptr<platform::AVCaptureSession> graph = session();
  // Without a session there are no connections to turn. The mode stays stored for a later call.
  if (!graph)
    return 0;
  const int32_t mode = _orientaionMode.load();
  if (mode == 1000) {
    if (!_isDeviceOrientationObserverSet.load())
      AddDeviceOrientationObserver();
    const int64_t device = platform::UIDevice::currentDevice()->orientation();
    // Face up, face down and unknown keep the previous orientation.
    if (IsVideoOrientation(device))
      _captureOrientation = device;
  } else {
    if (_isDeviceOrientationObserverSet.load()) {
      // Names the turn notification, since the application and interruption handlers are
      // registered under the same object and must stay.
      NSNotificationCenter::defaultCenter()->removeObserver(
          this, platform::UIDeviceOrientationDidChangeNotification, nullptr);
      _isDeviceOrientationObserverSet = false;
    }
    const int64_t orientation = OrientationForMode(mode);
    // An unmapped mode, 45 for example, has already ended the turn notifications above but leaves
    // the last orientation on the connections.
    if (orientation == 0)
      return 0;
    _captureOrientation = orientation;
  }
  const auto value = static_cast<platform::AVCaptureVideoOrientation>(
      _captureOrientation.load());
  VCAP_LOG(LS_INFO, "api") << "UpdateOrientation=" << value;
  for (const auto& output : graph->outputs()) {
    for (const auto& connection : output->connections()) {
      // A connection that cannot turn, or already has the value, is not written.
      if (connection->isVideoOrientationSupported() &&
          connection->videoOrientation() != value) {
        VCAP_LOG(LS_INFO, "api") << "av.videoOrientation=" << value;
        connection->setVideoOrientation(value);
      }
    }
  }
  // Reached on each pass that gets this far, even if no connection needed a change.
  ResetCameraExposureConfiguration();
  ResetCameraFocusConfiguration();
  return 0;
}
