// The process-wide switchboard of the network SDK: finds the plugin whose
// address matches a message's destination and hands the message to it.
//
// A delivery keeps its destination registered: UnregPlugin waits until the
// deliveries running on other threads have returned, so a plugin may be
// unregistered and destroyed while other threads keep posting to it.
#ifndef NETSDK_COMMON_DISPATCHER_H_
#define NETSDK_COMMON_DISPATCHER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netsdk/common/msg.h"

namespace zephnet {

class Plugin;

class Dispatcher {
 public:
  // The process's dispatcher; created on first use, never destroyed.
  static Dispatcher& Instance();

  // A separate dispatcher (tests); ids count from 0 for each.
  Dispatcher();
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Gives the plugin an id when it has none above 0, attaches it to its
  // thread (Plugin::Init) and lists it. → 0; -1 for a null plugin or one
  // that is registered already.
  int RegPlugin(Plugin* plugin,
                const std::string& thread_name,
                uint32_t type,
                int64_t period_ms);
  // Unlists the plugin, waits for deliveries to it on other threads, then
  // stops its thread share (Plugin::Uninit). → 0, or -1 when it was not
  // listed.
  int UnregPlugin(Plugin* plugin);

  // 0 when handed over; -1 (message destroyed) when nothing is registered,
  // no plugin has the destination address or the destination refused it.
  int PostMsg(std::unique_ptr<Msg> msg,
              const ServiceAddr& src,
              const ServiceAddr& dst);

  size_t PluginCount();

 private:
  friend class Plugin;

  // Removes every entry of `plugin` without a log line (a plugin destroyed
  // while still registered).
  void Forget(Plugin* plugin);
  void WaitForDeliveries(std::unique_lock<std::mutex>& lock, Plugin* plugin);
  void EndDelivery(Plugin* plugin);

  std::mutex mutex_;
  std::condition_variable idle_cv_;
  std::vector<Plugin*> plugins_;  // registration order; guarded by mutex_
  std::atomic<int32_t> waiters_{0};
  std::atomic<int32_t> next_id_{0};
};

}  // namespace zephnet

#endif  // NETSDK_COMMON_DISPATCHER_H_
