// The micro core joins the pipeline's plugins into a graph: it links source
// plugins to destination plugins, hands media straight to a plugin, and
// routes messages to plugins by id or up to the engine. One exists per pusher
// engine; it keeps the process-wide looper dispatcher running while it lives.
#ifndef CORE_MICRO_CORE_H_
#define CORE_MICRO_CORE_H_

#include <memory>
#include <mutex>
#include <vector>

#include "core/msg_center.h"
#include "core/plugin_interface.h"

namespace avcore {

class TaskBaseDispatcher;

class MicroCoreHandler {
 public:
  static constexpr int kErrEmptyArgument = static_cast<int>(0x80000066);
  static constexpr int kErrNoMsgCenter = static_cast<int>(0x800003e9);
  static constexpr int kErrNoSuchLink = static_cast<int>(0x800003ea);

  // `dispatcher` defaults to the process-wide one.
  explicit MicroCoreHandler(TaskBaseDispatcher* dispatcher = nullptr);
  virtual ~MicroCoreHandler();
  MicroCoreHandler(const MicroCoreHandler&) = delete;
  MicroCoreHandler& operator=(const MicroCoreHandler&) = delete;

  // 0; -1 when an equal link exists (plugins are matched by id, not by
  // address); kErrEmptyArgument for an empty plugin.
  int LinkSourceDest(const std::shared_ptr<PluginInterface>& source,
                     const std::shared_ptr<PluginInterface>& destination,
                     const std::shared_ptr<PluginLinkConfig>& config);
  // 0; kErrNoSuchLink; kErrEmptyArgument.
  int UnLinkSourceDest(const std::shared_ptr<PluginInterface>& source,
                       const std::shared_ptr<PluginInterface>& destination,
                       const std::shared_ptr<PluginLinkConfig>& config);

  // Hands an item straight to `plugin` (frames the application pushes in).
  int SendData(const std::shared_ptr<PluginInterface>& plugin,
               const std::shared_ptr<PluginData>& data);
  // A message to the plugin registered under `target_id`.
  int SendMsg(int target_id, const std::shared_ptr<PluginMsg>& msg);
  // A message to the engine, through the external handler, on this thread.
  int NotifyMsg(const std::shared_ptr<PluginMsg>& msg);
  void SetNotifyHandler(PluginMsgHandler handler);

  int RegisterPlugin(const std::shared_ptr<PluginInterface>& plugin);
  int UnregisterPlugin(const std::shared_ptr<PluginInterface>& plugin);

  // Drops the message centre and every link (engine shutdown).
  void UnlinkAll();
  // Tells both living ends of `link` that it is gone.
  void UnlinkPluginByLinkInfo(const std::shared_ptr<PluginLinkInfo>& link);

  size_t LinkCount();

 private:
  std::shared_ptr<PluginLinkInfo> FindLinkLocked(
      const PluginInterface& source,
      const PluginInterface& destination,
      const std::shared_ptr<PluginLinkConfig>& config);
  std::shared_ptr<MsgCenter> msg_center();

  TaskBaseDispatcher* const dispatcher_;
  std::mutex lock_;
  std::shared_ptr<MsgCenter> msg_center_;               // guarded by lock_
  std::vector<std::shared_ptr<PluginLinkInfo>> links_;  // guarded by lock_
};

}  // namespace avcore

#endif  // CORE_MICRO_CORE_H_
