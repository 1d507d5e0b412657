// The data task that carries one media item to a plugin's queue. A class of
// its own rather than a closure, so that an item costs one pooled allocation.
#ifndef CORE_DATA_TASK_H_
#define CORE_DATA_TASK_H_

#include <memory>
#include <new>
#include <utility>

#include "base/rtc_base/location.h"
#include "base/rtc_base/task_block_pool.h"
#include "core/plugin_interface.h"
#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"

namespace avcore {
namespace internal {

class DataCoreTask final : public CoreTask {
 public:
  // Holds the destination strongly: an item already queued is delivered
  // even when its link goes meanwhile.
  DataCoreTask(const rtc::Location& location,
               std::shared_ptr<PluginInterface> destination,
               std::shared_ptr<PluginData> data,
               std::shared_ptr<PluginLinkInfo> link,
               std::shared_ptr<TaskQueueMonitor> monitor,
               int kind)
      : CoreTask(location, "data", kTaskData),
        destination_(std::move(destination)),
        data_(std::move(data)),
        link_(std::move(link)),
        monitor_(std::move(monitor)),
        kind_(kind) {}

  bool Run() override {
    destination_->DataProcess(data_, link_);
    monitor_->CountDone(kind_);
    return true;
  }

  // Null when no task can be made.
  static std::shared_ptr<CoreTask> Make(
      const rtc::Location& location,
      std::shared_ptr<PluginInterface> destination,
      std::shared_ptr<PluginData> data,
      std::shared_ptr<PluginLinkInfo> link,
      std::shared_ptr<TaskQueueMonitor> monitor,
      int kind) {
    try {
      return std::allocate_shared<DataCoreTask>(
          rtc::internal::TaskAllocator<DataCoreTask>(), location,
          std::move(destination), std::move(data), std::move(link),
          std::move(monitor), kind);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

 private:
  const std::shared_ptr<PluginInterface> destination_;
  const std::shared_ptr<PluginData> data_;
  const std::shared_ptr<PluginLinkInfo> link_;
  const std::shared_ptr<TaskQueueMonitor> monitor_;
  const int kind_;
};

}  // namespace internal
}  // namespace avcore

#endif  // CORE_DATA_TASK_H_
