/*
 * Moves media between pipeline plugins and gives plugins their common lifecycle. A source calls
 * SendData on a link, which resolves both ends, updates the monitors and either calls the
 * destination's DataProcess at once or posts a data task to its queue. A plugin creates its queue
 * in the constructor, registers with the core in Init, and unregisters and stops the queue in
 * UnInit.
 */
#include "core/plugin_interface.h"

#include <sstream>
#include <utility>

#include "base/rtc_base/time_utils.h"
#include "core/core_log.h"
#include "core/data_task.h"
#include "core/micro_core.h"

namespace avcore {

bool IsVideoDataType(int32_t type) {
  // Types 10 and 11 are video; any other value, even an unknown one, counts as audio.
  return type == kPluginDataEncodedVideo || type == kPluginDataRawVideo;
}

PluginData::~PluginData() = default;

PluginMsg::~PluginMsg() = default;

PluginLinkInfo::PluginLinkInfo(
    const std::shared_ptr<PluginInterface>& source,
    const std::shared_ptr<PluginInterface>& destination,
    std::shared_ptr<PluginLinkConfig> config)
    : destination_(destination), source_(source), config_(std::move(config)) {}

int PluginLinkInfo::SendData(const std::shared_ptr<PluginData>& data) {
  if (!data)
    return kErrEmptyArgument;
  // The link holds its ends weakly, so both are pinned here for the length of the call.
  std::shared_ptr<PluginInterface> destination = destination_.lock();
  std::shared_ptr<PluginInterface> source = source_.lock();
  if (!destination || !source)
    return kErrEndGone;
  const int kind = IsVideoDataType(data->type()) ? TaskQueueMonitor::kVideo
                                                 : TaskQueueMonitor::kAudio;
  const std::shared_ptr<SerialTaskQueue> queue = destination->GetTaskQueue();
  std::shared_ptr<TaskQueueMonitor> monitor = queue->monitor();
  // Counted before delivery: a dropped item stays counted as queued and sent.
  monitor->CountQueued(kind);
  source->GetTaskQueue()->monitor()->CountSent(kind);
  // The inline path creates no task, so it does the done count and run time itself. DataProcess's
  // own result is not passed on: the sender gets 0.
  if (queue->mode() == SerialTaskQueue::kModeNoThread) {
    const int64_t start_us = rtc::TimeMicros();
    destination->DataProcess(data, shared_from_this());
    monitor->CountDone(kind);
    monitor->RecordInlineRunTime(rtc::TimeMicros() - start_us);
    return 0;
  }
  std::shared_ptr<CoreTask> task = internal::DataCoreTask::Make(
      RTC_FROM_HERE_WITH_FUNCTION("SendData"), destination, data,
      shared_from_this(), std::move(monitor), kind);
  if (!task)
    return -1;
  const int r = queue->PostTask(std::move(task));
  // Only -1 is reported as refused; a stopped queue answers kErrNotValid, which goes back to the
  // sender without this callback.
  if (r == -1)
    destination->DataRefused(*data);
  return r;
}

// The id is part of the name: name "enc" with id 3 gives plugin "enc3" and queue "enc3_tid".
PluginInterface::PluginInterface(MicroCoreHandler* core,
                                 int id,
                                 const std::string& name,
                                 const std::string& short_name,
                                 std::shared_ptr<TaskQueueMonitor> monitor,
                                 int queue_mode)
    : core_(core),
      name_(name + std::to_string(id)),
      short_name_(short_name),
      id_(id),
      queue_mode_(queue_mode) {
  // No thread is passed, so a shared-thread mode falls back to running tasks on the posting
  // thread. An empty monitor makes the queue create its own.
  task_queue_ = std::make_shared<SerialTaskQueue>(queue_mode, name_ + "_tid",
                                                  nullptr, std::move(monitor));
  AVCORE_LOG(LS_INFO) << "create plugin=" << this << ", name=" << name_
                      << ", id=" << id_ << ", task.queue=" << task_queue_.get()
                      << ", task.queuue.tid=";
}

PluginInterface::~PluginInterface() {
  AVCORE_LOG(LS_INFO) << "Plugin destroy. plugin=" << this << ", name=" << name_
                      << ", id=" << id_;
}

int PluginInterface::DataProcess(std::shared_ptr<PluginData> data,
                                 std::shared_ptr<PluginLinkInfo> link) {
  return 0;
}

int PluginInterface::MsgProcess(std::shared_ptr<PluginMsg> msg) {
  return 0;
}

std::shared_ptr<void> PluginInterface::QueryInterface() {
  return nullptr;
}

int PluginInterface::Init() {
  if (!core_)
    return kErrEmptyArgument;
  // shared_from_this needs an existing shared owner, so Init cannot be called from a constructor.
  int result = core_->RegisterPlugin(shared_from_this());
  inited_ = true;
  return result;
}

int PluginInterface::UnInit() {
  if (core_)
    core_->UnregisterPlugin(shared_from_this());
  // Stop discards queued tasks and waits for the running one, except when called from a task of
  // this same queue, where it cannot wait. A plugin without a core still needs this step.
  task_queue_->Stop();
  uninited_ = true;
  AVCORE_LOG(LS_INFO) << "Plugin common UNinit success. plugin=" << this
                      << ", name=" << name_ << ", id=" << id_;
  return 0;
}

std::string PluginInterface::Describe() const {
  std::ostringstream out;
  // name_ already ends in the id, so the id shows twice: "enc3" with id 3 ends in "_enc3_3".
  out << static_cast<const void*>(this) << "_" << name_ << "_" << id_;
  return out.str();
}

}  // namespace avcore
