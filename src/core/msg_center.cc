/*
 * Keeps a locked map from plugin id to plugin, and one external handler. SendMsg looks the plugin
 * up and posts a task to its queue that calls MsgProcess, while Notify calls the handler directly
 * and returns its result. Delivery happens after lock_ is released, so a plugin or handler may
 * call back into the centre without deadlock.
 */
#include "core/msg_center.h"

#include <utility>

#include "core/core_log.h"
#include "core/plugin_interface.h"
#include "core/serial_task_queue.h"

namespace avcore {

MsgCenter::MsgCenter() = default;

MsgCenter::~MsgCenter() = default;

int MsgCenter::RegisterPlugin(const std::shared_ptr<PluginInterface>& plugin) {
  if (!plugin)
    return kErrEmptyArgument;
  std::shared_ptr<PluginInterface> replaced;  // released after the lock
  // Declared after replaced, so it is destroyed first and the old plugin's last reference goes
  // without lock_ held.
  std::lock_guard<std::mutex> guard(lock_);
  auto& slot = registry_[plugin->id()];
  AVCORE_LOG(LS_INFO) << "msg center register plugin=" << plugin.get()
                      << ", name=" << plugin->name() << ", id =" << plugin->id()
                      << (slot ? ", Replace" : ", New");
  replaced = std::exchange(slot, plugin);
  return 0;
}

int MsgCenter::UnregisterPlugin(
    const std::shared_ptr<PluginInterface>& plugin) {
  if (!plugin)
    return kErrEmptyArgument;
  std::shared_ptr<PluginInterface> removed;  // released after the lock
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = registry_.find(plugin->id());
    // The match is by id alone, and an id without an entry still returns 0.
    if (it != registry_.end()) {
      removed = std::move(it->second);
      registry_.erase(it);
    }
  }
  return 0;
}

int MsgCenter::SendMsg(int64_t target_id,
                       const std::shared_ptr<PluginMsg>& msg) {
  if (!msg)
    return kErrEmptyArgument;
  std::shared_ptr<PluginInterface> plugin;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = registry_.find(target_id);
    if (it == registry_.end() || !it->second)
      return 0;
    plugin = it->second;
  }
  // A queued message must not prolong the plugin's life; the local strong pointer only covers the
  // PostTask call below.
  std::weak_ptr<PluginInterface> weak = plugin;
  std::shared_ptr<CoreTask> task = CoreTask::create(
      RTC_FROM_HERE_WITH_FUNCTION("SendMsg"), "PluginMsgProcess", kTaskMessage,
      [weak, msg] {
        // A plugin destroyed before its message comes up just misses it.
        if (std::shared_ptr<PluginInterface> target = weak.lock())
          target->MsgProcess(msg);
      });
  if (!task)
    return -1;
  return plugin->GetTaskQueue()->PostTask(std::move(task));
}

int MsgCenter::Notify(const std::shared_ptr<PluginMsg>& msg) {
  std::shared_ptr<const PluginMsgHandler> handler;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The copied pointer keeps this handler alive during the call even if SetNotifyHandler
    // replaces it meanwhile.
    handler = handler_;
  }
  // SetNotifyHandler wraps even an empty function, so both the pointer and its content are tested.
  if (!handler || !*handler)
    return 0;
  return (*handler)(msg);
}

void MsgCenter::SetNotifyHandler(PluginMsgHandler handler) {
  auto shared = std::make_shared<const PluginMsgHandler>(std::move(handler));
  std::lock_guard<std::mutex> guard(lock_);
  handler_ = std::move(shared);
}

size_t MsgCenter::PluginCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return registry_.size();
}

}  // namespace avcore
