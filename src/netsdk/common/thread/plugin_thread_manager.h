// The process's plugin threads by name, and the watcher that counts the
// messages each thread dropped for each plugin.
//
// Several engines may register and destroy plugins from different threads
// at once, so the manager takes a lock. It also owns the moments at which a
// thread may go away: every release of a thread reference and the end of a
// thread's loop happen under that lock, so a name is never looked up while
// its thread is being destroyed.
#ifndef NETSDK_COMMON_THREAD_PLUGIN_THREAD_MANAGER_H_
#define NETSDK_COMMON_THREAD_PLUGIN_THREAD_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "netsdk/common/msg.h"
#include "netsdk/common/thread/plugin_thread.h"

namespace zephnet {

class PluginThreadManager {
 public:
  static PluginThreadManager& Instance();

  PluginThreadManager(const PluginThreadManager&) = delete;
  PluginThreadManager& operator=(const PluginThreadManager&) = delete;

  // The thread named `name`: created and started when absent, started again
  // when it has ended. A timer, once wanted, stays on; a smaller period
  // replaces the stored one. The caller receives one counted reference.
  PluginThread* GetPluginThread(const std::string& name,
                                bool timer_wanted,
                                int64_t period_ms);

  // GetPluginThread and PluginThread::AttachPlugin in one step, so that the
  // thread cannot end between the two.
  PluginThread* AttachPlugin(const std::string& name,
                             bool timer_wanted,
                             int64_t period_ms,
                             const ServiceAddr& addr,
                             PluginThread::Callback* callback);

  // Forgets the thread when it no longer runs and drops the caller's
  // reference (the last one destroys the thread). Null does nothing.
  void ReleasePluginThread(PluginThread* thread);

  size_t ThreadCount();

 private:
  friend class PluginThread;

  PluginThreadManager() = default;

  // Recursive: dropping the last reference under the lock runs the thread's
  // destructor, which takes it again to forget its name.
  std::recursive_mutex mutex_;
  std::map<std::string, PluginThread*> threads_;  // guarded by mutex_
};

class PluginThreadWatcher {
 public:
  using DropCounts = std::map<std::string, std::map<std::string, uint64_t>>;

  static PluginThreadWatcher& Instance();
  virtual ~PluginThreadWatcher();

  void AddDropCount(const std::string& thread_name,
                    const std::string& plugin_name,
                    uint64_t n);
  // Per thread and plugin, what was dropped since the previous call; entries
  // without new drops are left out. With `thread_filter` set, only threads
  // whose name contains it are taken; the others keep their counts for
  // whoever asks for them (each engine asks for its own threads).
  DropCounts TakeDropCounts(const std::string& thread_filter = "");
  void RemovePlugin(const std::string& thread_name,
                    const std::string& plugin_name);

 private:
  struct Counts {
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> reported{0};
  };

  PluginThreadWatcher() = default;

  std::mutex mutex_;
  std::map<std::string, std::map<std::string, Counts>> counts_;
};

}  // namespace zephnet

#endif  // NETSDK_COMMON_THREAD_PLUGIN_THREAD_MANAGER_H_
