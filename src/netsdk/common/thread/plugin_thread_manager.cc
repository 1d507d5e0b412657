/*
 * Hands out plugin threads shared by name and keeps drop totals per thread and plugin. The first
 * request for a name creates, stores and starts its thread; later ones return the same object with
 * one more reference. ReleasePluginThread takes a reference back under the same mutex. The watcher
 * locks a mutex of its own, so counting drops does not wait on thread lookup.
 */
#include "netsdk/common/thread/plugin_thread_manager.h"

#include "netsdk/common/framework_utils.h"
#include "netsdk/common/logger.h"

namespace zephnet {

PluginThreadManager& PluginThreadManager::Instance() {
  // Never deleted, so it stays valid while static objects are destroyed at exit.
  static PluginThreadManager* const manager = new PluginThreadManager();
  return *manager;
}

PluginThread* PluginThreadManager::GetPluginThread(const std::string& name,
                                                   bool timer_wanted,
                                                   int64_t period_ms) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const int64_t now = ZephnetNowMillis();
  auto it = threads_.find(name);
  if (it == threads_.end()) {
    ZLOGI("GetPluginThread, Created new thread, name=%s", name.c_str());
    PluginThread* thread = new avbase::ReferCountedObject<PluginThread>(
        name, timer_wanted, period_ms);
    thread->AddRef();  // the caller's
    if (timer_wanted)
      thread->EnableTimer(true, period_ms, now);
    // The map takes no reference of its own: an entry alone does not keep its thread alive.
    threads_.emplace(name, thread);
    thread->Start();
    return thread;
  }
  ZLOGI("GetPluginThread, thread has Created, name=%s", name.c_str());
  PluginThread* thread = it->second;
  thread->AddRef();
  thread->EnableTimer(timer_wanted, period_ms, now);
  // An ended thread can still be listed while someone holds a reference to it.
  if (!thread->IsRunning())
    thread->Start();
  return thread;
}

PluginThread* PluginThreadManager::AttachPlugin(
    const std::string& name,
    bool timer_wanted,
    int64_t period_ms,
    const ServiceAddr& addr,
    PluginThread::Callback* callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Locks mutex_ a second time, which only a recursive mutex allows.
  PluginThread* thread = GetPluginThread(name, timer_wanted, period_ms);
  thread->AttachPlugin(addr, callback);
  return thread;
}

void PluginThreadManager::ReleasePluginThread(PluginThread* thread) {
  if (!thread)
    return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = threads_.find(thread->name());
  // The pointer comparison keeps a different thread stored under the same name from being
  // forgotten.
  if (it != threads_.end() && it->second == thread && !thread->IsRunning()) {
    ZLOGI("ReleasePluginThread, release thread, name=%s",
          thread->name().c_str());
    threads_.erase(it);
  }
  // Must come last: it may destroy the thread, whose name is read above.
  thread->Release();
}

size_t PluginThreadManager::ThreadCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return threads_.size();
}

PluginThreadWatcher& PluginThreadWatcher::Instance() {
  static PluginThreadWatcher* const watcher = new PluginThreadWatcher();
  return *watcher;
}

PluginThreadWatcher::~PluginThreadWatcher() = default;

void PluginThreadWatcher::AddDropCount(const std::string& thread_name,
                                       const std::string& plugin_name,
                                       uint64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  counts_[thread_name][plugin_name].dropped.fetch_add(n);
}

PluginThreadWatcher::DropCounts PluginThreadWatcher::TakeDropCounts(
    const std::string& thread_filter) {
  DropCounts result;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [thread_name, plugins] : counts_) {
    if (thread_name.find(thread_filter) == std::string::npos)
      continue;
    for (auto& [plugin_name, counts] : plugins) {
      const uint64_t dropped = counts.dropped.load();
      // With 4 dropped and 0 reported, this yields 4 and stores 4; one more drop then yields 5 - 4
      // = 1.
      const uint64_t previous = counts.reported.exchange(dropped);
      if (previous < dropped)
        result[thread_name][plugin_name] = dropped - previous;
    }
  }
  return result;
}

void PluginThreadWatcher::RemovePlugin(const std::string& thread_name,
                                       const std::string& plugin_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(thread_name);
  if (it == counts_.end())
    return;
  // Drops not yet taken are lost with the entry.
  it->second.erase(plugin_name);
  if (it->second.empty())
    counts_.erase(it);
}

}  // namespace zephnet
