// The platform's notification centre, in the shape of the calls that the
// capture session, the audio session and the application-state code make:
// observers by name and sender, as blocks on an operation queue or as
// selectors run on the posting thread, and removal by token or by observer.
//
// Differences from the platform, on purpose:
// - An operation queue is a serial dispatch queue; a null queue runs the
//   block on the posting thread, as the platform does.
// - A selector is a std::function kept under the observer's address; the
//   centre holds nothing strongly, so an observer removes itself before it
//   goes away, as it must on the platform.
// - User information is a CFDictionary of simple values.
// - A notification posted while an observer is being removed may still
//   reach it once (the platform has the same race); a block queued on an
//   operation queue before the removal still runs.
#ifndef PLATFORM_FOUNDATION_NOTIFICATION_CENTER_H_
#define PLATFORM_FOUNDATION_NOTIFICATION_CENTER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/media/core_foundation.h"

namespace platform {

struct NSNotification {
  std::string name;
  // The sender, compared by address only.
  const void* object = nullptr;
  CFDictionary userInfo;
};

using NSNotificationBlock = std::function<void(const NSNotification&)>;

// What addObserverForName returns; hand it back to removeObserver.
class NSNotificationObserverToken {
 public:
  virtual ~NSNotificationObserverToken() = default;
};
using NSObserverToken = std::shared_ptr<NSNotificationObserverToken>;

class NSNotificationCenter {
 public:
  // The process-wide centre; never destroyed.
  static NSNotificationCenter* defaultCenter();

  NSNotificationCenter();
  ~NSNotificationCenter();
  NSNotificationCenter(const NSNotificationCenter&) = delete;
  NSNotificationCenter& operator=(const NSNotificationCenter&) = delete;

  // `block` runs for every notification called `name` from `object` (null:
  // from any sender; an empty name: of any name), on `queue` (retained while
  // observed) or, for a null queue, on the posting thread.
  NSObserverToken addObserverForName(const std::string& name,
                                     const void* object,
                                     dispatch_queue_t queue,
                                     NSNotificationBlock block);
  // `selector` runs on the posting thread for every matching notification.
  void addObserver(const void* observer,
                   NSNotificationBlock selector,
                   const std::string& name,
                   const void* object);

  // Removes a block observer.
  void removeObserver(const NSObserverToken& token);
  // Removes every selector observation of `observer`.
  void removeObserver(const void* observer);
  // Removes the selector observations of `observer` for `name` (empty: any)
  // and `object` (null: any).
  void removeObserver(const void* observer,
                      const std::string& name,
                      const void* object);

  void postNotificationName(const std::string& name,
                            const void* object,
                            const CFDictionary& user_info = {});

  // Stand-in only (tests): observations currently installed.
  size_t ObserverCountForTesting();

 private:
  struct Entry;

  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;  // guarded by mutex_
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_NOTIFICATION_CENTER_H_
