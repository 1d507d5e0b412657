// Device motion (the mobile OS's motion manager). This machine has no
// sensor: device motion is unavailable unless a test or an application
// injects gravity samples, which are then handed to every manager started
// on a queue, on that queue's thread.
//
//   platform::SetDeviceMotionAvailable(true);
//   auto motion = std::make_unique<platform::CMMotionManager>();
//   motion->setDeviceMotionUpdateInterval(1.0);
//   motion->startDeviceMotionUpdatesToQueue(queue, [](const auto* m) {...});
//   platform::InjectDeviceMotion({1.0, 0.0, 0.0});
#ifndef PLATFORM_MOTION_MOTION_MANAGER_H_
#define PLATFORM_MOTION_MOTION_MANAGER_H_

#include <functional>

#include "platform/dispatch/dispatch_queue.h"

namespace platform {

struct CMAcceleration {
  double x = 0;
  double y = 0;
  double z = 0;
};

struct CMDeviceMotion {
  CMAcceleration gravity;
};

class CMMotionManager {
 public:
  // `motion` is null for an update without motion data.
  using CMDeviceMotionHandler = std::function<void(const CMDeviceMotion*)>;

  CMMotionManager();
  // Stops updates; deliveries not yet begun are dropped.
  ~CMMotionManager();
  CMMotionManager(const CMMotionManager&) = delete;
  CMMotionManager& operator=(const CMMotionManager&) = delete;

  bool isDeviceMotionAvailable() const;
  bool isDeviceMotionActive() const;
  void setDeviceMotionUpdateInterval(double seconds) { interval_ = seconds; }
  double deviceMotionUpdateInterval() const { return interval_; }
  // The queue is retained until updates stop.
  void startDeviceMotionUpdatesToQueue(dispatch_queue_t queue,
                                       CMDeviceMotionHandler handler);
  void stopDeviceMotionUpdates();

 private:
  double interval_ = 0.01;
};

// Whether managers report device motion as available (default: no).
void SetDeviceMotionAvailable(bool available);
// Hands `gravity` to every manager with updates running, asynchronously on
// its queue; null hands an update without motion data.
void InjectDeviceMotion(const CMAcceleration* gravity);
void InjectDeviceMotion(const CMAcceleration& gravity);

}  // namespace platform

#endif  // PLATFORM_MOTION_MOTION_MANAGER_H_
