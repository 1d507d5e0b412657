/*
 * Keeps one process-wide table from each started manager to its queue and handler. Starting adds
 * an entry, stopping or destroying the manager removes it, and an injection walks the table under
 * its lock and posts one task per entry. The table holds the lasting strong reference to a handler
 * while posted tasks hold weak ones, so removing an entry also cancels deliveries that have not
 * begun.
 */
#include "platform/motion/motion_manager.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/dispatch_block.h"

namespace platform {
namespace {

struct MotionSubscription {
  dispatch_queue_t queue = nullptr;
  std::shared_ptr<CMMotionManager::CMDeviceMotionHandler> handler;
};

struct MotionRegistry {
  std::mutex lock;
  std::map<const CMMotionManager*, MotionSubscription> running;
  std::atomic<bool> available{false};
};

// Never deleted, so a manager destroyed during static destruction can still take the lock.
MotionRegistry& GetMotionRegistry() {
  static MotionRegistry* registry = new MotionRegistry();
  return *registry;
}

}  // namespace

CMMotionManager::CMMotionManager() = default;

CMMotionManager::~CMMotionManager() {
  stopDeviceMotionUpdates();
}

bool CMMotionManager::isDeviceMotionAvailable() const {
  return GetMotionRegistry().available.load();
}

bool CMMotionManager::isDeviceMotionActive() const {
  MotionRegistry& r = GetMotionRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.running.count(this) != 0;
}

// Availability is checked only here; a later switch to unavailable leaves running managers in the
// table. A second start replaces the first queue and handler.
void CMMotionManager::startDeviceMotionUpdatesToQueue(
    dispatch_queue_t queue,
    CMDeviceMotionHandler handler) {
  if (!queue || !handler || !isDeviceMotionAvailable())
    return;
  stopDeviceMotionUpdates();
  dispatch_retain(queue);
  MotionRegistry& r = GetMotionRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  r.running[this] = MotionSubscription{
      queue, std::make_shared<CMDeviceMotionHandler>(std::move(handler))};
}

// The entry is moved out so that the handler's captures are destroyed after the lock is released:
// one that owns another manager would otherwise deadlock on it.
void CMMotionManager::stopDeviceMotionUpdates() {
  MotionSubscription gone;
  {
    MotionRegistry& r = GetMotionRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.running.find(this);
    if (it == r.running.end())
      return;
    gone = std::move(it->second);
    r.running.erase(it);
  }
  // Deliveries already queued hold the handler weakly: they find it gone.
  gone.handler.reset();
  dispatch_release(gone.queue);
}

void SetDeviceMotionAvailable(bool available) {
  GetMotionRegistry().available.store(available);
}

void InjectDeviceMotion(const CMAcceleration* gravity) {
  // Held by value and copied into each task, because the caller's sample may be gone when the
  // queue runs it.
  std::optional<CMDeviceMotion> motion;
  if (gravity)
    motion = CMDeviceMotion{*gravity};
  MotionRegistry& r = GetMotionRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  for (auto& [manager, sub] : r.running) {
    std::weak_ptr<CMMotionManager::CMDeviceMotionHandler> weak = sub.handler;
    dispatch_async(sub.queue, [weak, motion] {
      if (auto handler = weak.lock())
        (*handler)(motion ? &*motion : nullptr);
    });
  }
}

void InjectDeviceMotion(const CMAcceleration& gravity) {
  InjectDeviceMotion(&gravity);
}

}  // namespace platform
