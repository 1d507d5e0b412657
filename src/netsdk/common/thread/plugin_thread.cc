#include "netsdk/common/thread/plugin_thread.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/rtc_base/platform_thread_types.h"
#include "netsdk/common/framework_utils.h"
#include "netsdk/common/logger.h"
#include "netsdk/common/thread/plugin_thread_manager.h"
#include "platform/crash_support/alt_signal_stack.h"

namespace zephnet {

namespace {

std::atomic<int32_t> g_msg_queue_size{PluginThread::kDefaultMsgQueueSize};
std::atomic<bool> g_fail_create{false};

// A tick is due at start + k * period; at most this many run between two
// queue passes, so a thread that fell behind catches up without starving
// its queue.
constexpr int kMaxTicksPerPass = 1;

bool IsControlMsg(int32_t id) {
  return id == kMsgIdStop || id == kMsgIdPluginReset;
}

}  // namespace

PluginThread::PluginThread(std::string name,
                           bool timer_enabled,
                           int64_t period_ms)
    : name_(std::move(name)),
      timer_enabled_(timer_enabled),
      period_ms_(std::max<int64_t>(period_ms, 1)) {}

PluginThread::~PluginThread() {
  ZLOGI("destroy plug thread, name=%s, msg_queue_size=%d", name_.c_str(),
        GetMsgQueueSize());
  std::deque<Entry> left;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    left.swap(queue_);
    accepting_ = false;
  }
  ZLOGI("PluginThread flush all msg, thread=%s", name_.c_str());
  left.clear();

  PluginThreadManager& manager = PluginThreadManager::Instance();
  std::lock_guard<std::recursive_mutex> lock(manager.mutex_);
  auto it = manager.threads_.find(name_);
  if (it != manager.threads_.end() && it->second == this)
    manager.threads_.erase(it);
  if (joinable_) {
    // The last reference is dropped either by the loop itself as it ends,
    // or by a plugin after the loop has left its last critical section.
    if (pthread_equal(pthread_self(), thread_))
      pthread_detach(thread_);
    else
      pthread_join(thread_, nullptr);
    joinable_ = false;
  }
}

void PluginThread::SetCreateFailureForTesting(bool fail) {
  g_fail_create.store(fail);
}

void PluginThread::Start() {
  ZLOGI("PluginThread start, name=%s", name_.c_str());
  PluginThreadManager& manager = PluginThreadManager::Instance();
  std::lock_guard<std::recursive_mutex> manager_lock(manager.mutex_);
  if (joinable_ && !pthread_equal(pthread_self(), thread_)) {
    // An earlier loop has ended (it left its last critical section under
    // this lock); collect its OS thread before starting the next one.
    pthread_join(thread_, nullptr);
    joinable_ = false;
  }
  ChangeRunningState(true);
  {
    // Ticks are counted from the start, also when a thread starts again.
    std::lock_guard<std::mutex> lock(timer_mutex_);
    timer_start_ms_ = ZephnetNowMillis();
    tick_count_ = 0;
    schedule_set_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    accepting_ = true;
  }
  AddRef();  // held by the loop until it ends
  int err = g_fail_create.load() ? EAGAIN : 0;
  if (err == 0)
    err = pthread_create(&thread_, nullptr, &PluginThread::ThreadMain, this);
  if (err == 0) {
    joinable_ = true;
    return;
  }
  ZLOGE("PluginThread create failed, name=%s, err=%d", name_.c_str(), err);
  std::deque<Entry> left;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    accepting_ = false;
    left.swap(queue_);
  }
  ChangeRunningState(false);
  Release();
}

bool PluginThread::IsRunning() const {
  return running_.load() == 1;
}

void PluginThread::ChangeRunningState(bool running) {
  const int32_t before = running_.load();
  ZLOGI("PluginThread state changed, name=%s, state_before=%d, state=%d",
        name_.c_str(), before, running ? 1 : 0);
  if (running)
    running_.fetch_add(1);
  else
    running_.fetch_sub(1);
}

bool PluginThread::IsCurrent() const {
  return in_loop_.load() && pthread_equal(pthread_self(), loop_thread_.load());
}

int64_t PluginThread::period_ms() const {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  return period_ms_;
}

size_t PluginThread::QueueLength() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.size();
}

void PluginThread::SetMsgQueueSize(int32_t size) {
  ZLOGI("msg queue size: last=%d, now=%d", g_msg_queue_size.load(), size);
  g_msg_queue_size.store(size);
}

int32_t PluginThread::GetMsgQueueSize() {
  return g_msg_queue_size.load();
}

void PluginThread::EnableTimer(bool wanted, int64_t period_ms, int64_t now_ms) {
  const bool was_enabled = timer_enabled_.load();
  const bool enabled = was_enabled || wanted;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    if (enabled && period_ms > 0 && period_ms < period_ms_) {
      period_ms_ = period_ms;
      changed = true;
    }
    if (enabled && (changed || !was_enabled || !schedule_set_)) {
      // A new schedule starts now, so a shorter period does not make the
      // ticks of the old schedule look overdue.
      timer_start_ms_ = now_ms;
      tick_count_ = 0;
      schedule_set_ = true;
    }
  }
  timer_enabled_.store(enabled);
  if (enabled && !was_enabled) {
    // Wake a loop that waits for messages only.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_cv_.notify_all();
  }
}

void PluginThread::AttachPlugin(const ServiceAddr& addr, Callback* callback) {
  if (addr.id < 0 || !callback)
    return;
  std::lock_guard<std::mutex> lock(plugins_mutex_);
  attached_.insert(addr.id);
  plugins_.emplace(addr.id, callback);
}

int PluginThread::PostMsg(const ServiceAddr& addr, std::unique_ptr<Msg> msg) {
  if (!msg || addr.id < 0)
    return -1;
  const int32_t msg_id = msg->msg_id;
  std::unique_lock<std::mutex> lock(queue_mutex_);
  if (!accepting_) {
    lock.unlock();
    ZLOGD("post to a stopped thread, msgid=%d, plugin=%s, thread=%s", msg_id,
          addr.name.c_str(), name_.c_str());
    return -1;
  }
  if (!IsControlMsg(msg_id) && msg->discardable &&
      static_cast<uint32_t>(queue_.size()) >
          static_cast<uint32_t>(g_msg_queue_size.load())) {
    lock.unlock();
    ProcessDropMsg(addr, msg_id);
    msg.reset();
    PluginThreadWatcher::Instance().AddDropCount(name_, addr.name, 1);
    return -1;
  }
  queue_.push_back(Entry{addr.id, std::move(msg)});
  const bool wake = consumer_waiting_;
  lock.unlock();
  if (wake)
    queue_cv_.notify_all();
  return 0;
}

void PluginThread::ProcessDropMsg(const ServiceAddr& addr, int32_t msg_id) {
  const int64_t now = ZephnetNowMillis();
  int64_t last = last_drop_log_ms_.load();
  if (last != kNever && now - last < kDropLogIntervalMs)
    return;
  if (!last_drop_log_ms_.compare_exchange_strong(last, now))
    return;  // another poster logged this drop burst
  ZLOGE("drop msgid=%d dst plugin[type:%d, id:%d, name:%s], thread name=%s",
        msg_id, static_cast<int>(addr.type), addr.id, addr.name.c_str(),
        name_.c_str());
}

void PluginThread::DetachNow(int32_t id) {
  {
    std::lock_guard<std::mutex> lock(plugins_mutex_);
    plugins_.erase(id);
  }
  detached_cv_.notify_all();
}

void PluginThread::Stop(const ServiceAddr& addr) {
  if (addr.id < 0)
    return;
  ZLOGI("PluginThread stop, thread_name=%s plug_name=%s", name_.c_str(),
        addr.name.c_str());
  bool last;
  {
    std::lock_guard<std::mutex> lock(plugins_mutex_);
    if (attached_.erase(addr.id) == 0) {
      // Stopped already, or never attached: a second stop message could end
      // a thread that other plugins still use.
      return;
    }
    last = attached_.empty();
  }
  const bool own_thread = IsCurrent();
  if (own_thread)
    DetachNow(addr.id);  // cannot wait for ourselves
  auto stop = std::make_unique<Msg>(kMsgIdStop);
  if (PostMsg(addr, std::move(stop)) != 0) {
    DetachNow(addr.id);  // the loop is gone; nothing will call the plugin
  } else if (!own_thread) {
    // Until the thread has handled the stop; for the last plugin also until
    // the loop has ended, unless another plugin attached meanwhile.
    std::unique_lock<std::mutex> lock(plugins_mutex_);
    detached_cv_.wait(lock, [&] {
      return plugins_.count(addr.id) == 0 &&
             (!last || !IsRunning() || !attached_.empty());
    });
  }
  if (last && !own_thread) {
    PluginThreadManager& manager = PluginThreadManager::Instance();
    std::lock_guard<std::recursive_mutex> lock(manager.mutex_);
    // Join only a loop that has ended: a plugin may have attached again in
    // the meantime and kept it alive.
    if (!IsRunning() && joinable_) {
      ZLOGI("PluginThread wait for task finished, thread=%s", name_.c_str());
      pthread_join(thread_, nullptr);
      joinable_ = false;
    }
  }
  PluginThreadWatcher::Instance().RemovePlugin(name_, addr.name);
}

void PluginThread::ProcessRemainMsgs(const ServiceAddr& addr,
                                     std::shared_ptr<rtc::Event> done) {
  if (addr.id < 0) {
    done->Set();  // no marker, nothing to wait for
    return;
  }
  ZLOGI("PluginThread wait until msgs processed, thread_name=%s plug_name=%s",
        name_.c_str(), addr.name.c_str());
  PostMsg(addr, std::make_unique<WaitProcessedMsg>(std::move(done)));
}

void PluginThread::Flush(const ServiceAddr& addr) {
  ZLOGI("PluginThread flush plugin msg list, thread=%s, plugin=%s",
        name_.c_str(), addr.name.c_str());
  std::vector<std::unique_ptr<Msg>> removed;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    auto keep = std::stable_partition(
        queue_.begin(), queue_.end(), [&](const Entry& e) {
          return e.plugin_id != addr.id || e.msg->msg_id == kMsgIdStop;
        });
    for (auto it = keep; it != queue_.end(); ++it)
      removed.push_back(std::move(it->msg));
    queue_.erase(keep, queue_.end());
  }
}

void PluginThread::ClearMsgAllowedDiscard(const ServiceAddr& addr) {
  ZLOGI("PluginThread clear plugin msg allowed discard, thread=%s, plugin=%s",
        name_.c_str(), addr.name.c_str());
  std::vector<std::unique_ptr<Msg>> removed;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    auto keep = std::stable_partition(
        queue_.begin(), queue_.end(), [&](const Entry& e) {
          return e.plugin_id != addr.id || !e.msg->discardable;
        });
    for (auto it = keep; it != queue_.end(); ++it)
      removed.push_back(std::move(it->msg));
    queue_.erase(keep, queue_.end());
  }
}

PluginThread::Callback* PluginThread::FindPlugin(int32_t id) {
  std::lock_guard<std::mutex> lock(plugins_mutex_);
  auto it = plugins_.find(id);
  return it == plugins_.end() ? nullptr : it->second;
}

void* PluginThread::ThreadMain(void* self) {
  platform::ScopedAltSignalStack alt_stack;
  auto* thread = static_cast<PluginThread*>(self);
  rtc::SetCurrentThreadName(thread->name_.c_str());
  thread->loop_thread_.store(pthread_self());
  thread->in_loop_.store(true);
  thread->OnRun();
  // OnRun returns only after the loop dropped its own reference: `thread`
  // may be gone.
  return nullptr;
}

PluginThread::QueueResult PluginThread::ProcessMsg() {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  while (!queue_.empty()) {
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    const int32_t id = entry.plugin_id;
    switch (entry.msg->msg_id) {
      case kMsgIdWaitProcessed: {
        ZLOGI("plugin[%d] wait msg processed, thread=%s", id, name_.c_str());
        // Tell the plugin before the marker releases its waiter, who may
        // destroy the plugin right after.
        if (Callback* plugin = FindPlugin(id))
          plugin->OnMsgsProcessed();
        entry.msg.reset();
        break;
      }
      case kMsgIdStop: {
        ZLOGI("plugin[%d] stop msg thread, thread=%s", id, name_.c_str());
        size_t left;
        {
          std::lock_guard<std::mutex> plugins_lock(plugins_mutex_);
          plugins_.erase(id);
          left = plugins_.size();
        }
        detached_cv_.notify_all();
        entry.msg.reset();
        if (left == 0)
          return QueueResult::kNoPluginLeft;
        break;
      }
      default: {
        if (Callback* plugin = FindPlugin(id))
          plugin->OnProcessMsg(entry.msg.get());
        entry.msg.reset();
        break;
      }
    }
    lock.lock();
  }
  return QueueResult::kIdle;
}

void PluginThread::RunTimers() {
  std::vector<int32_t> ids;
  {
    std::lock_guard<std::mutex> lock(plugins_mutex_);
    ids.reserve(plugins_.size());
    for (const auto& [id, callback] : plugins_)
      ids.push_back(id);
  }
  // Looked up one by one: a handler may detach another plugin of this
  // thread. Stops from other threads are handled on this thread, so a
  // plugin found here stays alive for its call.
  for (int32_t id : ids) {
    if (Callback* plugin = FindPlugin(id))
      plugin->OnTime();
  }
}

bool PluginThread::FinishIfIdle() {
  PluginThreadManager& manager = PluginThreadManager::Instance();
  std::deque<Entry> left;
  {
    std::lock_guard<std::recursive_mutex> manager_lock(manager.mutex_);
    {
      std::lock_guard<std::mutex> lock(plugins_mutex_);
      if (!plugins_.empty())
        return false;  // a plugin attached while the last one stopped
      {
        // Nothing will handle what is still queued (messages posted after
        // the last stop); it goes now so that no waiter hangs on it.
        std::lock_guard<std::mutex> queue_lock(queue_mutex_);
        accepting_ = false;
        left.swap(queue_);
      }
      ZLOGI("PluginThread task finished, thread=%s", name_.c_str());
      in_loop_.store(false);
      // Under the plugins lock, so a stopping plugin waiting for the end
      // cannot miss it.
      ChangeRunningState(false);
    }
    detached_cv_.notify_all();
    Release();  // may destroy this object
  }
  left.clear();
  return true;
}

void PluginThread::OnRun() {
  while (true) {
    if (ProcessMsg() == QueueResult::kNoPluginLeft) {
      if (FinishIfIdle())
        return;
      continue;
    }
    if (!timer_enabled_.load()) {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      consumer_waiting_ = true;
      queue_cv_.wait(lock,
                     [&] { return !queue_.empty() || timer_enabled_.load(); });
      consumer_waiting_ = false;
      continue;
    }
    int64_t wait_ms;
    {
      std::lock_guard<std::mutex> lock(timer_mutex_);
      const int64_t now = ZephnetNowMillis();
      if (!schedule_set_) {
        timer_start_ms_ = now;
        tick_count_ = 0;
        schedule_set_ = true;
      }
      wait_ms = timer_start_ms_ + (tick_count_ + 1) * period_ms_ - now;
    }
    for (int ran = 0; wait_ms <= 0 && ran < kMaxTicksPerPass; ++ran) {
      RunTimers();
      std::lock_guard<std::mutex> lock(timer_mutex_);
      ++tick_count_;
      wait_ms =
          timer_start_ms_ + (tick_count_ + 1) * period_ms_ - ZephnetNowMillis();
    }
    std::unique_lock<std::mutex> lock(queue_mutex_);
    if (queue_.empty() && wait_ms > 0) {
      consumer_waiting_ = true;
      queue_cv_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                         [&] { return !queue_.empty(); });
      consumer_waiting_ = false;
    }
  }
}

}  // namespace zephnet
