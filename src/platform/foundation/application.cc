/*
 * Keeps the simulated application and device state and announces changes through the notification
 * center. A setter posts on the main queue and waits, so observers have finished when it returns.
 * A mark on that queue tells whether the caller is already there, in which case the work runs
 * directly.
 */
#include "platform/foundation/application.h"

#include <functional>

#include "platform/dispatch/dispatch_block.h"
#include "platform/foundation/app_info.h"
#include "platform/foundation/notification_center.h"

namespace platform {
namespace {

// Marks the main queue, so that a post made on it does not wait on itself.
const char kMainQueueKey = 0;

// The static initialiser marks the queue once; the key's address serves as both key and value.
dispatch_queue_t MarkedMainQueue() {
  static dispatch_queue_t const main = [] {
    dispatch_queue_t q = dispatch_get_main_queue();
    dispatch_queue_set_specific(q, &kMainQueueKey,
                                const_cast<char*>(&kMainQueueKey), nullptr);
    return q;
  }();
  return main;
}

void PostOnMain(const char* name, const void* sender) {
  std::function<void()> post = [name, sender] {
    NSNotificationCenter::defaultCenter()->postNotificationName(name, sender);
  };
  // The function lives on this stack frame, which is valid because the call returns after it has
  // run.
  RunOnMainQueueAndWait(
      [](void* p) { (*static_cast<std::function<void()>*>(p))(); }, &post);
}

}  // namespace

void RunOnMainQueueAndWait(void (*work)(void*), void* context) {
  dispatch_queue_t main = MarkedMainQueue();
  // A synchronous dispatch onto the queue the caller already occupies would deadlock.
  if (dispatch_get_specific(&kMainQueueKey) == &kMainQueueKey) {
    work(context);
    return;
  }
  dispatch_sync_f(main, context, work);
}

bool IsOnMainQueue() {
  // Without the mark, the lookup below would find nothing even on the main queue.
  MarkedMainQueue();
  return dispatch_get_specific(&kMainQueueKey) == &kMainQueueKey;
}

UIApplication* UIApplication::sharedApplication() {
  static UIApplication* const app = new UIApplication();
  return app;
}

void UIApplication::SetApplicationStateForTesting(UIApplicationState state) {
  const UIApplicationState old = state_.load();
  if (old == state)
    return;
  // Posted before the store, so observers still read the active state; did-become-active follows
  // the store, so its observers read the new one.
  if (old == UIApplicationStateActive)
    PostOnMain(UIApplicationWillResignActiveNotification, this);
  state_.store(state);
  SetApplicationActive(state == UIApplicationStateActive);
  if (state == UIApplicationStateActive)
    PostOnMain(UIApplicationDidBecomeActiveNotification, this);
}

UIDevice* UIDevice::currentDevice() {
  static UIDevice* const device = new UIDevice();
  return device;
}

void UIDevice::SetOrientationForTesting(UIDeviceOrientation orientation) {
  // Comparison and store are one atomic step, and observers already see the new orientation.
  if (orientation_.exchange(orientation) == orientation)
    return;
  PostOnMain(UIDeviceOrientationDidChangeNotification, this);
}

}  // namespace platform
