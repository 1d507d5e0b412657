// The message centre of a micro core: delivers messages to plugins by their
// numeric id, as command tasks on each plugin's own queue, and messages for
// the engine to one external handler on the sending thread.
#ifndef CORE_MSG_CENTER_H_
#define CORE_MSG_CENTER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace avcore {

class PluginInterface;
class PluginMsg;

using PluginMsgHandler = std::function<int(std::shared_ptr<PluginMsg>)>;

class MsgCenter {
 public:
  static constexpr int kErrEmptyArgument = static_cast<int>(0x80000102);

  MsgCenter();
  virtual ~MsgCenter();
  MsgCenter(const MsgCenter&) = delete;
  MsgCenter& operator=(const MsgCenter&) = delete;

  // Registers under the plugin's id, replacing an earlier plugin of that id;
  // the registry keeps the plugin alive until it is unregistered.
  int RegisterPlugin(const std::shared_ptr<PluginInterface>& plugin);
  // Erases the entry of the plugin's id.
  int UnregisterPlugin(const std::shared_ptr<PluginInterface>& plugin);
  // Queues `msg` for the plugin registered under `target_id`; 0 without
  // sending when nobody is registered there.
  int SendMsg(int64_t target_id, const std::shared_ptr<PluginMsg>& msg);
  // Calls the external handler on this thread; 0 when there is none.
  int Notify(const std::shared_ptr<PluginMsg>& msg);
  void SetNotifyHandler(PluginMsgHandler handler);

  size_t PluginCount();

 private:
  std::mutex lock_;
  std::shared_ptr<const PluginMsgHandler> handler_;  // guarded by lock_
  std::map<int64_t, std::shared_ptr<PluginInterface>>
      registry_;  // guarded by lock_
};

}  // namespace avcore

#endif  // CORE_MSG_CENTER_H_
