/*
 * Keeps a list of observations and calls those that fit a posted notification by name and sender.
 * Both ways of adding build an Entry in entries_ under mutex_; posting collects the matching
 * entries under that lock, then runs or queues their blocks after releasing it. Entries are
 * shared, so a block can finish although its observation was removed in the meantime.
 */
#include "platform/foundation/notification_center.h"

#include <algorithm>
#include <utility>

#include "platform/dispatch/dispatch_block.h"

namespace platform {

struct NSNotificationCenter::Entry : NSNotificationObserverToken {
  // The queue reference taken in addObserverForName goes back with the last owner: a token still
  // held, or a block still queued, keeps the queue retained after removal.
  ~Entry() override {
    if (queue)
      dispatch_release(queue);
  }

  bool Matches(const NSNotification& n) const {
    // The wildcards belong to the entry alone: one with a sender set does not match a notification
    // posted with a null object.
    return (name.empty() || name == n.name) && (!object || object == n.object);
  }

  std::string name;
  const void* object = nullptr;
  // Selector observers only: the observer's address.
  const void* observer = nullptr;
  dispatch_queue_t queue = nullptr;
  NSNotificationBlock block;
};

NSNotificationCenter* NSNotificationCenter::defaultCenter() {
  static NSNotificationCenter* const center = new NSNotificationCenter();
  return center;
}

NSNotificationCenter::NSNotificationCenter() = default;
NSNotificationCenter::~NSNotificationCenter() = default;

NSObserverToken NSNotificationCenter::addObserverForName(
    const std::string& name,
    const void* object,
    dispatch_queue_t queue,
    NSNotificationBlock block) {
  auto entry = std::make_shared<Entry>();
  entry->name = name;
  entry->object = object;
  entry->queue = queue;
  if (queue)
    dispatch_retain(queue);
  entry->block = std::move(block);
  std::lock_guard<std::mutex> lock(mutex_);
  // The list and the returned token own the same entry, so removal can find it by address.
  entries_.push_back(entry);
  return entry;
}

void NSNotificationCenter::addObserver(const void* observer,
                                       NSNotificationBlock selector,
                                       const std::string& name,
                                       const void* object) {
  if (!observer || !selector)
    return;
  auto entry = std::make_shared<Entry>();
  entry->name = name;
  entry->object = object;
  entry->observer = observer;
  entry->block = std::move(selector);
  std::lock_guard<std::mutex> lock(mutex_);
  // Duplicates are kept: the same observer added twice is called twice per post.
  entries_.push_back(std::move(entry));
}

void NSNotificationCenter::removeObserver(const NSObserverToken& token) {
  if (!token)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(entries_, [&](const std::shared_ptr<Entry>& e) {
    return e.get() == token.get();
  });
}

void NSNotificationCenter::removeObserver(const void* observer) {
  removeObserver(observer, std::string(), nullptr);
}

void NSNotificationCenter::removeObserver(const void* observer,
                                          const std::string& name,
                                          const void* object) {
  // Block entries carry a null observer; without this check a null argument could match and remove
  // them.
  if (!observer)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(entries_, [&](const std::shared_ptr<Entry>& e) {
    // Here the wildcards are the caller's: removing for sender X leaves an entry whose own object
    // is null in place.
    return e->observer == observer && (name.empty() || e->name == name) &&
           (!object || e->object == object);
  });
}

void NSNotificationCenter::postNotificationName(const std::string& name,
                                                const void* object,
                                                const CFDictionary& user_info) {
  // Shared so that blocks queued asynchronously can read it after this call has returned.
  auto notification = std::make_shared<const NSNotification>(
      NSNotification{name, object, user_info});
  std::vector<std::shared_ptr<Entry>> matching;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries_) {
      if (e->Matches(*notification))
        matching.push_back(e);
    }
  }
  // Called without the lock: an observer may add or remove observers.
  for (const auto& e : matching) {
    if (e->queue) {
      dispatch_async(e->queue, [e, notification] { e->block(*notification); });
    } else {
      e->block(*notification);
    }
  }
}

size_t NSNotificationCenter::ObserverCountForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace platform
