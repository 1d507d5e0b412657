// A named worker thread with one FIFO message queue, shared by every plugin
// that asks for the same thread name. It hands each queued message to the
// addressed plugin, optionally ticks all its plugins on a fixed period, drops
// discardable ("media") messages once the queue is over the process-wide
// limit, and ends when its last plugin stops.
//
// Always created as avbase::ReferCountedObject<PluginThread> through the
// thread manager; plugins hold counted references.
#ifndef NETSDK_COMMON_THREAD_PLUGIN_THREAD_H_
#define NETSDK_COMMON_THREAD_PLUGIN_THREAD_H_

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/buffer.h"
#include "netsdk/common/msg.h"

namespace rtc {
class Event;
}

namespace zephnet {

class PluginThreadManager;

class PluginThread : public avbase::ReferCountInterface {
 public:
  // How the thread drives a plugin. Handlers run on the thread without any
  // framework lock held.
  class Callback {
   public:
    virtual void OnProcessMsg(Msg* msg) = 0;
    virtual void OnTime() = 0;
    virtual void OnMsgsProcessed() = 0;

   protected:
    virtual ~Callback() = default;
  };

  static constexpr int32_t kDefaultMsgQueueSize = 2048;
  // One "drop msgid" line per thread at most this often.
  static constexpr int64_t kDropLogIntervalMs = 5001;

  PluginThread(std::string name, bool timer_enabled, int64_t period_ms);

  // Starts the OS thread. A thread that cannot be created is logged and left
  // not running; posts to it are then refused.
  void Start();
  bool IsRunning() const;
  void ChangeRunningState(bool running);

  // Ignored for a negative id or a null callback; an id already attached
  // keeps its first callback.
  void AttachPlugin(const ServiceAddr& addr, Callback* callback);

  // 0 queued; -1 refused (null message, negative id, thread not running) or
  // dropped (queue over the limit). The message is destroyed when not queued.
  int PostMsg(const ServiceAddr& addr, std::unique_ptr<Msg> msg);

  // Queues the stop message behind the plugin's pending messages and returns
  // once the thread has handled it, so the plugin is never called again and
  // may be destroyed. The last plugin's stop also joins the thread. Called
  // from the plugin's own thread it detaches the plugin at once instead.
  void Stop(const ServiceAddr& addr);

  // Queues a wait-processed marker for the plugin; `done` is set when the
  // marker goes away (after OnMsgsProcessed when the thread reached it).
  void ProcessRemainMsgs(const ServiceAddr& addr,
                         std::shared_ptr<rtc::Event> done);

  // Destroys the plugin's queued messages (stop messages stay queued).
  void Flush(const ServiceAddr& addr);
  // Destroys the plugin's queued discardable messages.
  void ClearMsgAllowedDiscard(const ServiceAddr& addr);

  // The process-wide queue limit shared by every thread.
  static void SetMsgQueueSize(int32_t size);
  static int32_t GetMsgQueueSize();

  // True on the thread's own OS thread while its loop runs.
  bool IsCurrent() const;

  const std::string& name() const { return name_; }
  int64_t period_ms() const;
  bool timer_enabled() const { return timer_enabled_.load(); }
  size_t QueueLength() const;

  // Tests only: makes the next thread creations fail as the OS would.
  static void SetCreateFailureForTesting(bool fail);

 protected:
  ~PluginThread() override;

 private:
  friend class PluginThreadManager;

  struct Entry {
    int32_t plugin_id;
    std::unique_ptr<Msg> msg;
  };
  enum class QueueResult { kIdle, kNoPluginLeft };

  static void* ThreadMain(void* self);
  void OnRun();
  QueueResult ProcessMsg();
  void RunTimers();
  void ProcessDropMsg(const ServiceAddr& addr, int32_t msg_id);
  Callback* FindPlugin(int32_t id);
  void DetachNow(int32_t id);
  // Called by the manager with its lock held.
  void EnableTimer(bool wanted, int64_t period_ms, int64_t now_ms);
  bool FinishIfIdle();

  const std::string name_;

  std::atomic<bool> timer_enabled_;
  mutable std::mutex timer_mutex_;
  int64_t period_ms_;           // guarded by timer_mutex_
  int64_t timer_start_ms_ = 0;  // guarded by timer_mutex_
  int64_t tick_count_ = 0;      // guarded by timer_mutex_
  bool schedule_set_ = false;   // guarded by timer_mutex_

  std::atomic<int32_t> running_{0};
  // The OS thread; created, joined and detached under the manager's lock.
  pthread_t thread_{};
  bool joinable_ = false;
  std::atomic<pthread_t> loop_thread_{};
  std::atomic<bool> in_loop_{false};

  std::mutex plugins_mutex_;
  std::condition_variable detached_cv_;
  std::map<int32_t, Callback*> plugins_;  // guarded by plugins_mutex_
  std::set<int32_t> attached_;            // attached and not yet stopped

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<Entry> queue_;        // guarded by queue_mutex_
  bool accepting_ = false;         // guarded by queue_mutex_
  bool consumer_waiting_ = false;  // guarded by queue_mutex_

  // Time of the last "drop msgid" line; kNever until the first one.
  static constexpr int64_t kNever = INT64_MIN;
  std::atomic<int64_t> last_drop_log_ms_{kNever};
};

}  // namespace zephnet

#endif  // NETSDK_COMMON_THREAD_PLUGIN_THREAD_H_
