/*
 * Relays two application notifications from the default centre to one listener. Registration adds
 * an observer for each, keyed by the relay's address; the observer locks a weak pointer and calls
 * the matching handler, which loads the atomic listener. Registering and setting the listener can
 * come in either order, since a handler with no listener does nothing.
 */
#include "device/video/notification_center.h"

#include "platform/foundation/application.h"
#include "platform/foundation/notification_center.h"

namespace avbase {

using platform::NSNotification;
using platform::NSNotificationCenter;

// The constructor is private, which rules out make_shared. Shared ownership matters: without it
// weak_from_this() would be empty and the observers would never reach a handler.
std::shared_ptr<NotificationCenter> NotificationCenter::init() {
  return std::shared_ptr<NotificationCenter>(new NotificationCenter());
}

NotificationCenter::~NotificationCenter() {
  unRegistBackgroundNotification();
}

void NotificationCenter::setNotification(Notification* notification) {
  // The swap does not wait: a handler that has already loaded the old pointer still finishes its
  // call on it.
  notification_.store(notification);
}

void NotificationCenter::registBackgroundNotification() {
  unRegistBackgroundNotification();
  NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
  // Held weakly: a notification that races the relay's end finds it gone.
  std::weak_ptr<NotificationCenter> weak = weak_from_this();
  center->addObserver(
      this,
      [weak](const NSNotification&) {
        if (auto self = weak.lock())
          self->applicationWillBecomeActive();
      },
      platform::UIApplicationDidBecomeActiveNotification, nullptr);
  center->addObserver(
      this,
      [weak](const NSNotification&) {
        if (auto self = weak.lock())
          self->applicationWillResignActive();
      },
      platform::UIApplicationWillResignActiveNotification, nullptr);
}

void NotificationCenter::unRegistBackgroundNotification() {
  NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
  // Removal goes by observer and name, so both must match what registBackgroundNotification
  // passed.
  center->removeObserver(
      this, platform::UIApplicationDidBecomeActiveNotification, nullptr);
  center->removeObserver(
      this, platform::UIApplicationWillResignActiveNotification, nullptr);
}

void NotificationCenter::applicationWillBecomeActive() {
  if (Notification* n = notification_.load())
    n->OnApplicationActive();
}

void NotificationCenter::applicationWillResignActive() {
  if (Notification* n = notification_.load())
    n->OnApplicationResignActive();
}

}  // namespace avbase
