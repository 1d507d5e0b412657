// The base of every module of the network SDK (engine, signaling, transport,
// DNS and QoS plugins). A plugin has an address, posts messages to other
// plugins through the dispatcher, and receives its own either on its plugin
// thread (types 0 and 1) or at once on the poster's thread (type 2).
//
// Order of use: construct (the subclass names itself with MakeName) → set
// event and sink addresses → Dispatcher::RegPlugin → post and receive →
// Dispatcher::UnregPlugin → destroy.
#ifndef NETSDK_COMMON_PLUGIN_H_
#define NETSDK_COMMON_PLUGIN_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "netsdk/common/msg.h"
#include "netsdk/common/thread/plugin_thread.h"

namespace zephnet {

class Dispatcher;

enum PluginThreadType : uint32_t {
  kThreadWithoutTimer = 0,
  kThreadWithTimer = 1,  // OnTime ticks
  kNoThread = 2,         // messages handled on the poster's thread
};

class Plugin : public PluginThread::Callback {
 public:
  Plugin();
  ~Plugin() override;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const ServiceAddr& GetAddr() const { return addr_; }
  const std::string& name() const { return addr_.name; }
  const ServiceAddr& event_addr() const { return event_addr_; }
  const ServiceAddr& sink_addr() const { return sink_addr_; }
  void SetEventAddr(const ServiceAddr& addr);
  void SetSinkAddr(const ServiceAddr& addr);

  // Called by Dispatcher::RegPlugin: attaches the plugin to the thread named
  // `thread_name` (types 0 and 1) and marks it initialised. → 0.
  int Init(uint32_t type, const std::string& thread_name, int64_t period_ms);
  // Stops the plugin's share of its thread; returns once the thread will not
  // call the plugin again.
  void Uninit();

  // To the event address (`to_event`) or the sink address. 0 when handed
  // over, -1 when refused; a refused message is destroyed.
  int PostMsg(std::unique_ptr<Msg> msg, bool to_event);
  int PostMsgTo(std::unique_ptr<Msg> msg, const ServiceAddr& dst);
  // Ids 1 and 3 always pass; otherwise posting must be on, and media posting
  // too for a discardable message. Logs a refusal.
  bool CheckMsgPostEnable(const Msg& msg) const;
  void SetMessagePostEnable(bool enable);
  void SetMediaMessagePostEnable(bool enable);

  // Blocks until everything queued for this plugin before the call has been
  // handled. Returns at once for a plugin without a thread, one that is not
  // initialised, or when called on the plugin's own thread.
  void WaitMsgsProcessed();
  // Destroy the plugin's queued messages, or only the discardable ones.
  void FlushMsgs();
  void ClearMsgAllowedDiscard();

  // PluginThread::Callback. The message stays owned by the framework.
  void OnProcessMsg(Msg* msg) override {}
  void OnTime() override {}
  void OnMsgsProcessed() override;

  // Hands a message to this plugin: handled at once (type 2) or queued on
  // its thread. The thread's own refusal or drop is not reported. -1 only
  // for a null message.
  virtual int DeliverMsg(std::unique_ptr<Msg> msg);

  int32_t state() const { return state_.load(); }
  uint32_t thread_type() const { return thread_type_.load(); }
  PluginThread* thread() const { return thread_; }

 protected:
  // Names the plugin `prefix` followed by its address as 16 hex digits.
  // The fixed width keeps every name from being a prefix of another, which
  // matters where thread names are matched by substring.
  void MakeName(const std::string& prefix);

 private:
  friend class Dispatcher;

  Dispatcher& dispatcher() const;

  ServiceAddr addr_;
  ServiceAddr event_addr_;
  ServiceAddr sink_addr_;
  std::atomic<int32_t> state_{0};
  // Plain switches flipped by the engine around resets, read by posters.
  std::atomic<bool> post_enable_{true};
  std::atomic<bool> media_post_enable_{true};
  PluginThread* thread_ = nullptr;  // one counted reference
  std::atomic<uint32_t> thread_type_{kThreadWithoutTimer};

  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
  bool processed_ = false;  // guarded by wait_mutex_

  // Dispatcher bookkeeping: the dispatcher the plugin posts through (the
  // one it was last registered with, else the process's), whether it is in
  // that dispatcher's list (guarded by its mutex) and the deliveries to it
  // running right now.
  std::atomic<Dispatcher*> dispatcher_{nullptr};
  bool listed_ = false;
  std::atomic<int32_t> in_flight_{0};
};

}  // namespace zephnet

#endif  // NETSDK_COMMON_PLUGIN_H_
