/*
 * Routes messages to plugins by address and holds back unregistering until deliveries on other
 * threads are over. PostMsg finds the target and raises its in-flight count under the mutex, then
 * delivers with the mutex released; EndDelivery lowers the count and wakes waiters. UnregPlugin
 * and Forget first take the plugin off the list, so posts no longer find it, and then wait on that
 * count.
 */
#include "netsdk/common/dispatcher.h"

#include <algorithm>

#include "netsdk/common/logger.h"
#include "netsdk/common/plugin.h"

namespace zephnet {

namespace {

// The plugins this thread is delivering to right now, innermost last. A
// handler that unregisters the plugin it runs for must not wait for itself.
thread_local std::vector<const Plugin*> t_delivering;

// Counts entries instead of just looking for one, because a delivery that posts to the same plugin
// again puts it on the stack twice.
int32_t DeliveriesOnThisThread(const Plugin* plugin) {
  return static_cast<int32_t>(
      std::count(t_delivering.begin(), t_delivering.end(), plugin));
}

}  // namespace

Dispatcher& Dispatcher::Instance() {
  static Dispatcher* const dispatcher = new Dispatcher();
  return *dispatcher;
}

Dispatcher::Dispatcher() = default;

Dispatcher::~Dispatcher() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The list borrows its plugins, so nothing is deleted here, but each one listed must still be
  // alive.
  for (Plugin* plugin : plugins_)
    plugin->listed_ = false;
}

int Dispatcher::RegPlugin(Plugin* plugin,
                          const std::string& thread_name,
                          uint32_t type,
                          int64_t period_ms) {
  if (!plugin) {
    ZLOGE("register service is null");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plugin->listed_ ||
        std::find(plugins_.begin(), plugins_.end(), plugin) != plugins_.end()) {
      ZLOGE("register plugin twice, plugin=%s", plugin->name().c_str());
      return -1;
    }
    // Listed before Init so a second registration is refused; the entry is
    // not matched by posts until it is pushed below.
    plugin->listed_ = true;
    // Ids start at 0, and 0 still counts as unset: a plugin holding it gets a new id when
    // registered again, while one above 0 is kept.
    if (plugin->addr_.id <= 0)
      plugin->addr_.id = next_id_.fetch_add(1);
    plugin->dispatcher_.store(this);
  }
  // Attached to its thread before it can be found, so no delivery sees a
  // half-initialised plugin.
  plugin->Init(type, thread_name, period_ms);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    plugins_.push_back(plugin);
  }
  ZLOGD("register plugin=%s", plugin->name().c_str());
  return 0;
}

void Dispatcher::WaitForDeliveries(std::unique_lock<std::mutex>& lock,
                                   Plugin* plugin) {
  const int32_t own = DeliveriesOnThisThread(plugin);
  waiters_.fetch_add(1);
  // Deliveries on this thread cannot finish while it waits, so they are left out. With one here
  // and two elsewhere the count is 3, and the wait ends when it reaches 1.
  idle_cv_.wait(lock, [&] { return plugin->in_flight_.load() <= own; });
  waiters_.fetch_sub(1);
}

int Dispatcher::UnregPlugin(Plugin* plugin) {
  if (!plugin) {
    ZLOGE("unregister plugin failed, plugin is null.");
    return -1;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (plugins_.empty()) {
    // Copied under the lock so that logging can run without it.
    const ServiceAddr addr = plugin->addr_;
    lock.unlock();
    ZLOGE("unregister plugin by addr[type:%u id:%u] failed, list is empty.",
          addr.type, static_cast<uint32_t>(addr.id));
    return -1;
  }
  auto it = std::find(plugins_.begin(), plugins_.end(), plugin);
  if (it == plugins_.end())
    return -1;
  plugins_.erase(it);
  plugin->listed_ = false;
  WaitForDeliveries(lock, plugin);
  lock.unlock();
  // Called after the wait and without the mutex, when no other thread is still delivering to the
  // plugin.
  plugin->Uninit();
  return 0;
}

void Dispatcher::Forget(Plugin* plugin) {
  std::unique_lock<std::mutex> lock(mutex_);
  plugins_.erase(std::remove(plugins_.begin(), plugins_.end(), plugin),
                 plugins_.end());
  plugin->listed_ = false;
  WaitForDeliveries(lock, plugin);
}

void Dispatcher::EndDelivery(Plugin* plugin) {
  // Sequentially consistent with WaitForDeliveries: either the waiter sees
  // the lower count, or this side sees the waiter and wakes it.
  plugin->in_flight_.fetch_sub(1);
  // Once the count is lowered a waiter may go on and the plugin may be destroyed, so it is not
  // touched from here on.
  if (waiters_.load() > 0) {
    // Without the mutex the notify could fall between a waiter's check and its sleep, and be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    idle_cv_.notify_all();
  }
}

int Dispatcher::PostMsg(std::unique_ptr<Msg> msg,
                        const ServiceAddr& src,
                        const ServiceAddr& dst) {
  if (!msg)
    return -1;
  const int32_t msg_id = msg->msg_id;
  Plugin* target = nullptr;
  size_t count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count = plugins_.size();
    for (Plugin* plugin : plugins_) {
      if (plugin->addr_ == dst) {
        target = plugin;
        // Raised while the mutex is held, so an UnregPlugin that takes it next sees this delivery
        // and waits. Raised later, the plugin could be gone before it was counted.
        target->in_flight_.fetch_add(1);
        break;
      }
    }
  }
  if (count == 0) {
    ZLOGW("post msg fail, plug num=%zu, msg id=%d", count, msg_id);
    return -1;
  }
  if (!target) {
    ZLOGE(
        "dispatcher postmsg failed, cannot found service[type:%u, id:%u, "
        "name:%s], src service[type:%u, id:%u, name:%s]",
        dst.type, static_cast<uint32_t>(dst.id), dst.name.c_str(), src.type,
        static_cast<uint32_t>(src.id), src.name.c_str());
    return -1;
  }
  t_delivering.push_back(target);
  const int ret = target->DeliverMsg(std::move(msg));
  t_delivering.pop_back();
  // Still uses the target, so a handler that unregisters its own plugin must not destroy it before
  // this delivery ends.
  EndDelivery(target);
  if (ret != 0) {
    ZLOGE(
        "dispatcher postmsg failed, destination service[type:%u, id:%u, "
        "name:%s], src service[type:%u, id:%u, name:%s]",
        dst.type, static_cast<uint32_t>(dst.id), dst.name.c_str(), src.type,
        static_cast<uint32_t>(src.id), src.name.c_str());
  }
  return ret;
}

size_t Dispatcher::PluginCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return plugins_.size();
}

}  // namespace zephnet
