// Relays the application's activity notifications (did become active, will
// resign active) to one listener, for hosting code that wants the two calls
// without observing the platform's centre itself. The camera does not use
// it; nothing in the SDK makes one.
//
//   auto relay = avbase::NotificationCenter::init();
//   relay->setNotification(&listener);   // not owned; outlives the relay's use
//   relay->registBackgroundNotification();
//   ...
//   relay->unRegistBackgroundNotification();
#ifndef DEVICE_VIDEO_NOTIFICATION_CENTER_H_
#define DEVICE_VIDEO_NOTIFICATION_CENTER_H_

#include <atomic>
#include <memory>

namespace avbase {

// The listener. Called on the thread that posts the notification (the main
// queue's for the application's own).
class Notification {
 public:
  virtual ~Notification() = default;
  virtual void OnApplicationActive() = 0;
  virtual void OnApplicationResignActive() = 0;
};

class NotificationCenter
    : public std::enable_shared_from_this<NotificationCenter> {
 public:
  static std::shared_ptr<NotificationCenter> init();
  // Unregisters: the platform's centre keeps no strong reference, so an
  // observation left behind would call into a freed relay.
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Null stops the relay; callable from any thread.
  void setNotification(Notification* notification);
  // Observes both notifications from any sender. Registering again replaces
  // the observations, so each notification is relayed once.
  void registBackgroundNotification();
  void unRegistBackgroundNotification();

  // The observations' handlers: pass the call on when a listener is set.
  void applicationWillBecomeActive();
  void applicationWillResignActive();

 private:
  NotificationCenter() = default;

  std::atomic<Notification*> notification_{nullptr};
};

}  // namespace avbase

#endif  // DEVICE_VIDEO_NOTIFICATION_CENTER_H_
