// The shared application and the current device, in the shape of the calls
// that the camera makes: the application's state and interface
// orientation, the device's orientation, and the notifications posted when
// they change.
//
// Differences from the platform, on purpose:
// - Nothing changes on its own: the host or a test sets the state and the
//   orientations through the *ForTesting calls, which post the
//   notifications the platform would post on the main queue's thread
//   (dispatch_get_main_queue) and return once the observers have run.
// - The application's state also drives platform::IsApplicationActive.
#ifndef PLATFORM_FOUNDATION_APPLICATION_H_
#define PLATFORM_FOUNDATION_APPLICATION_H_

#include <atomic>
#include <cstdint>

namespace platform {

inline constexpr char UIApplicationDidBecomeActiveNotification[] =
    "UIApplicationDidBecomeActiveNotification";
inline constexpr char UIApplicationWillResignActiveNotification[] =
    "UIApplicationWillResignActiveNotification";
inline constexpr char UIDeviceOrientationDidChangeNotification[] =
    "UIDeviceOrientationDidChangeNotification";

enum UIApplicationState : int64_t {
  UIApplicationStateActive = 0,
  UIApplicationStateInactive = 1,
  UIApplicationStateBackground = 2,
};

enum UIInterfaceOrientation : int64_t {
  UIInterfaceOrientationUnknown = 0,
  UIInterfaceOrientationPortrait = 1,
  UIInterfaceOrientationPortraitUpsideDown = 2,
  UIInterfaceOrientationLandscapeRight = 3,
  UIInterfaceOrientationLandscapeLeft = 4,
};

enum UIDeviceOrientation : int64_t {
  UIDeviceOrientationUnknown = 0,
  UIDeviceOrientationPortrait = 1,
  UIDeviceOrientationPortraitUpsideDown = 2,
  UIDeviceOrientationLandscapeLeft = 3,
  UIDeviceOrientationLandscapeRight = 4,
  UIDeviceOrientationFaceUp = 5,
  UIDeviceOrientationFaceDown = 6,
};

class UIApplication {
 public:
  // The one application object; its address is the notifications' sender.
  static UIApplication* sharedApplication();

  UIApplicationState applicationState() const { return state_.load(); }
  UIInterfaceOrientation statusBarOrientation() const {
    return interface_orientation_.load();
  }

  // Moves to `state`: leaving the active state posts will-resign-active
  // first, entering it posts did-become-active after.
  void SetApplicationStateForTesting(UIApplicationState state);
  void SetStatusBarOrientationForTesting(UIInterfaceOrientation o) {
    interface_orientation_.store(o);
  }

 private:
  std::atomic<UIApplicationState> state_{UIApplicationStateActive};
  std::atomic<UIInterfaceOrientation> interface_orientation_{
      UIInterfaceOrientationPortrait};
};

class UIDevice {
 public:
  static UIDevice* currentDevice();

  UIDeviceOrientation orientation() const { return orientation_.load(); }

  // Turns the device; posts the orientation notification (sender: this
  // device) when the value changed.
  void SetOrientationForTesting(UIDeviceOrientation orientation);

 private:
  std::atomic<UIDeviceOrientation> orientation_{UIDeviceOrientationPortrait};
};

// Runs `work` on the main queue's thread and returns after it ran (at once
// when already there).
void RunOnMainQueueAndWait(void (*work)(void*), void* context);
// Whether the caller runs on the main queue's thread.
bool IsOnMainQueue();

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_APPLICATION_H_
