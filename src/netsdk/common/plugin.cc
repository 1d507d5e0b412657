/*
 * Connects a module to the thread that runs it and to the dispatcher that carries its messages. An
 * outgoing message passes the posting switches and goes to the dispatcher with this plugin's
 * address as sender; an incoming one arrives through DeliverMsg and is handled on the spot or
 * queued on the thread. Init attaches the thread and Uninit stops it, but the counted thread
 * reference is held until a later Init replaces it or the destructor releases it.
 */
#include "netsdk/common/plugin.h"

#include <inttypes.h>
#include <stdio.h>

#include "base/rtc_base/event.h"
#include "netsdk/common/dispatcher.h"
#include "netsdk/common/logger.h"
#include "netsdk/common/thread/plugin_thread_manager.h"

namespace zephnet {

Plugin::Plugin() = default;

// Order matters: leave the dispatcher's list, stop the thread's calls, then give up the thread
// reference. Releasing first would leave Uninit using a thread the plugin no longer holds a count
// on.
Plugin::~Plugin() {
  ZLOGI("destroy base plugin=%p, name=%s", static_cast<void*>(this),
        addr_.name.c_str());
  // Destroyed while still registered: unlist it so no post finds it again.
  if (Dispatcher* dispatcher = dispatcher_.load())
    dispatcher->Forget(this);
  if (state_.load() == 1)
    Uninit();
  PluginThreadManager::Instance().ReleasePluginThread(thread_);
  thread_ = nullptr;
}

void Plugin::MakeName(const std::string& prefix) {
  // Sixteen digits and the terminator need 17 bytes. Address 0x7f10 becomes 0000000000007f10.
  char address[32];
  snprintf(address, sizeof(address), "%016" PRIxPTR,
           reinterpret_cast<uintptr_t>(this));
  addr_.name = prefix + address;
}

Dispatcher& Plugin::dispatcher() const {
  // Loaded once into a local, so the null test and the use see the same pointer even if
  // registration changes it meanwhile.
  Dispatcher* dispatcher = dispatcher_.load();
  return dispatcher ? *dispatcher : Dispatcher::Instance();
}

void Plugin::SetEventAddr(const ServiceAddr& addr) {
  event_addr_ = addr;
  ZLOGD("this plug=%s, event plug=%s", addr_.name.c_str(), addr.name.c_str());
}

void Plugin::SetSinkAddr(const ServiceAddr& addr) {
  sink_addr_ = addr;
  ZLOGD("this plug=%s, sink plug=%s", addr_.name.c_str(), addr.name.c_str());
}

int Plugin::Init(uint32_t type,
                 const std::string& thread_name,
                 int64_t period_ms) {
  ZLOGI("plugin[%s] init, type=%d, prev state=%d, thread name=%s",
        addr_.name.c_str(), static_cast<int>(type), state_.load(),
        thread_name.c_str());
  PluginThreadManager& manager = PluginThreadManager::Instance();
  if (state_.load() == 1 && thread_ && thread_type_.load() != kNoThread) {
    // Initialised again: leave the old thread first, or it would keep
    // calling this plugin.
    thread_->Stop(addr_);
  }
  thread_type_.store(type);
  // With kNoThread an earlier thread_ is kept but left alone: the type stored above makes the
  // other methods pass it by.
  if (type != kNoThread) {
    // The new reference is taken before the old one is released, so if both are the same thread
    // its count does not reach zero in between.
    PluginThread* thread = manager.AttachPlugin(
        thread_name, type == kThreadWithTimer, period_ms, addr_, this);
    manager.ReleasePluginThread(thread_);
    thread_ = thread;
  }
  state_.store(1);
  return 0;
}

void Plugin::Uninit() {
  ZLOGI("plugin[%s] uninit, type=%d, state=%d", addr_.name.c_str(),
        static_cast<int>(thread_type_.load()), state_.load());
  // A repeated Uninit finds state_ at 0 and does not stop the thread again.
  if (state_.load() == 1 && thread_type_.load() != kNoThread && thread_)
    thread_->Stop(addr_);
  state_.store(0);
}

bool Plugin::CheckMsgPostEnable(const Msg& msg) const {
  if (msg.msg_id == kMsgIdStop || msg.msg_id == kMsgIdPluginReset)
    return true;
  if (!post_enable_.load()) {
    ZLOGW("post msg fail, enable=%d, msg id=%d", 0, msg.msg_id);
    return false;
  }
  if (media_post_enable_.load())
    return true;
  // With only media posting off, a discardable id 10001 is refused while 101 still goes out.
  if (msg.discardable) {
    ZLOGW("post media msg fail, media enable=%d, msg id=%d", 0, msg.msg_id);
    return false;
  }
  return true;
}

int Plugin::PostMsg(std::unique_ptr<Msg> msg, bool to_event) {
  return PostMsgTo(std::move(msg), to_event ? event_addr_ : sink_addr_);
}

int Plugin::PostMsgTo(std::unique_ptr<Msg> msg, const ServiceAddr& dst) {
  if (!msg || !CheckMsgPostEnable(*msg))
    return -1;
  return dispatcher().PostMsg(std::move(msg), addr_, dst);
}

void Plugin::SetMessagePostEnable(bool enable) {
  post_enable_.store(enable);
  ZLOGI("plugin [%s] set message post enable %d", addr_.name.c_str(),
        enable ? 1 : 0);
}

void Plugin::SetMediaMessagePostEnable(bool enable) {
  media_post_enable_.store(enable);
  ZLOGI("plugin [%s] set media message post enable %d", addr_.name.c_str(),
        enable ? 1 : 0);
}

void Plugin::WaitMsgsProcessed() {
  ZLOGI("plugin[%s] process remained msgs, type=%d, state=%d",
        addr_.name.c_str(), static_cast<int>(thread_type_.load()),
        state_.load());
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    processed_ = false;
  }
  if (state_.load() != 1 || thread_type_.load() == kNoThread || !thread_)
    return;
  // The marker is handled by this very thread, so waiting for it here would never end.
  if (thread_->IsCurrent()) {
    ZLOGE("plugin[%s] cannot wait for its own thread", addr_.name.c_str());
    return;
  }
  // Shared with the thread, so the event stays alive whichever side lets go last. Manual reset
  // keeps it set if the marker is handled before Wait begins.
  auto done = std::make_shared<rtc::Event>(/*manual_reset=*/true,
                                           /*initially_signaled=*/false);
  thread_->ProcessRemainMsgs(addr_, done);
  // Set when the marker is handled, and also when it is thrown away
  // (flushed, or left behind by an ending thread).
  done->Wait(rtc::Event::kForever);
}

void Plugin::FlushMsgs() {
  // Passing addr_ limits the flush to this plugin's messages, as other plugins may use the same
  // named thread.
  if (thread_type_.load() != kNoThread && thread_)
    thread_->Flush(addr_);
}

void Plugin::ClearMsgAllowedDiscard() {
  if (thread_type_.load() != kNoThread && thread_)
    thread_->ClearMsgAllowedDiscard(addr_);
}

void Plugin::OnMsgsProcessed() {
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    processed_ = true;
  }
  wait_cv_.notify_all();
}

int Plugin::DeliverMsg(std::unique_ptr<Msg> msg) {
  if (!msg)
    return -1;
  if (thread_type_.load() == kNoThread) {
    // Runs on the caller's thread, and the message is destroyed when DeliverMsg returns, so the
    // handler must not keep the pointer.
    OnProcessMsg(msg.get());
    return 0;
  }
  if (thread_)
    thread_->PostMsg(addr_, std::move(msg));
  return 0;
}

}  // namespace zephnet
