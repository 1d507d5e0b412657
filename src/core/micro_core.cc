/*
 * Keeps the list of links and the message centre behind one mutex, and turns each change of the
 * graph into tasks for the plugins it touches. Linking and unlinking change the list under the
 * lock first and post afterwards, so a return value of 0 speaks of the list and not of the plugin
 * callbacks. SendData does not consult the list: it runs or queues an item on the target directly.
 * Message calls borrow the centre through msg_center() and use it unlocked; once UnlinkAll has
 * dropped it, they return kErrNoMsgCenter.
 */
#include "core/micro_core.h"

#include <algorithm>
#include <utility>

#include "base/rtc_base/time_utils.h"
#include "core/core_log.h"
#include "core/data_task.h"
#include "core/task_base_dispatcher.h"

#ifndef TAVO_SOURCE_REVISION
#define TAVO_SOURCE_REVISION "unknown"
#endif

namespace avcore {

namespace {

// A missing config prints as one space, so the log line reads "link conf=[ ]".
std::string ConfigText(const std::shared_ptr<PluginLinkConfig>& config) {
  return config ? config->ToString() : std::string(" ");
}

// The body should capture shared pointers to the plugin and the link, as it may run after the
// caller has returned. If no task can be created, nothing is posted.
void PostLinkTask(const std::shared_ptr<PluginInterface>& plugin,
                  const rtc::Location& location,
                  std::function<void()> body) {
  // Results of link and unlink posts are not reported: a stopped plugin
  // queue has nothing left to tell.
  if (std::shared_ptr<CoreTask> task =
          CoreTask::create(location, "link", kTaskLink, std::move(body))) {
    plugin->GetTaskQueue()->PostTask(std::move(task));
  }
}

}  // namespace

// The Start here is matched by the Stop in the destructor.
MicroCoreHandler::MicroCoreHandler(TaskBaseDispatcher* dispatcher)
    : dispatcher_(dispatcher ? dispatcher : TaskBaseDispatcher::Instance()),
      msg_center_(std::make_shared<MsgCenter>()) {
  AVCORE_LOG(LS_INFO) << "micro core git version=" << TAVO_SOURCE_REVISION;
  dispatcher_->Start();
}

MicroCoreHandler::~MicroCoreHandler() {
  dispatcher_->Stop();
  // These locals outlive the locked block, so links and centre are released after the mutex. A
  // destructor that called back into this handler under the lock would deadlock. Unlike UnlinkAll,
  // no unlink tasks are posted here.
  std::vector<std::shared_ptr<PluginLinkInfo>> links;
  std::shared_ptr<MsgCenter> center;
  {
    std::lock_guard<std::mutex> guard(lock_);
    links.swap(links_);
    center = std::move(msg_center_);
  }
}

// Returns a shared copy, so a caller's centre stays alive even if UnlinkAll drops it on another
// thread meanwhile. The result is null after UnlinkAll.
std::shared_ptr<MsgCenter> MicroCoreHandler::msg_center() {
  std::lock_guard<std::mutex> guard(lock_);
  return msg_center_;
}

// The caller must hold lock_ and keep it until it has acted on the result. Direction counts: a
// link 1 -> 2 does not match a search for 2 -> 1. A link with an end that no longer exists is
// passed over.
std::shared_ptr<PluginLinkInfo> MicroCoreHandler::FindLinkLocked(
    const PluginInterface& source,
    const PluginInterface& destination,
    const std::shared_ptr<PluginLinkConfig>& config) {
  for (const auto& link : links_) {
    std::shared_ptr<PluginInterface> src = link->source();
    std::shared_ptr<PluginInterface> dst = link->destination();
    if (!src || !dst || src->id() != source.id() ||
        dst->id() != destination.id()) {
      continue;
    }
    const auto& stored = link->config();
    // Pointer equality also covers two null configs; a null and a non-null config never match.
    // IsEqual runs under lock_, which is not recursive, so it must not call back into the handler.
    if (stored == config || (stored && config && stored->IsEqual(config)))
      return link;
  }
  return nullptr;
}

int MicroCoreHandler::LinkSourceDest(
    const std::shared_ptr<PluginInterface>& source,
    const std::shared_ptr<PluginInterface>& destination,
    const std::shared_ptr<PluginLinkConfig>& config) {
  if (!source || !destination)
    return kErrEmptyArgument;
  AVCORE_LOG(LS_INFO) << "link plugin: source=" << source->Describe()
                      << ", dest=" << destination->Describe() << ", link conf=["
                      << ConfigText(config) << "]";
  // Built before taking the lock to keep the locked part short; a duplicate simply discards it.
  auto link = std::make_shared<PluginLinkInfo>(source, destination, config);
  {
    // Check and append in one step, so two racing calls cannot both link.
    std::lock_guard<std::mutex> guard(lock_);
    if (FindLinkLocked(*source, *destination, config)) {
      AVCORE_LOG(LS_ERROR)
          << "MicroCoreHandler::LinkSourceDest, link is already exist, srcid="
          << source->id() << ", dstid=" << destination->id();
      return -1;
    }
    links_.push_back(link);
  }
  // This post comes before the source can learn of the link, so it precedes the posting of any
  // item the source sends over it.
  PostLinkTask(destination, RTC_FROM_HERE_WITH_FUNCTION("LinkSourceDest"),
               [destination, link] { destination->LinkAsDestination(link); });
  PostLinkTask(source, RTC_FROM_HERE_WITH_FUNCTION("LinkSourceDest"),
               [source, link] { source->LinkAsSource(link); });
  return 0;
}

int MicroCoreHandler::UnLinkSourceDest(
    const std::shared_ptr<PluginInterface>& source,
    const std::shared_ptr<PluginInterface>& destination,
    const std::shared_ptr<PluginLinkConfig>& config) {
  if (!source || !destination)
    return kErrEmptyArgument;
  AVCORE_LOG(LS_INFO) << "unlink plugin: source=" << source->Describe()
                      << ", dest=" << destination->Describe() << ", link conf=["
                      << ConfigText(config) << "]";
  std::shared_ptr<PluginLinkInfo> link;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Finding and erasing share one lock, so of two racing calls for the same link one posts the
    // tasks and the other gets kErrNoSuchLink.
    link = FindLinkLocked(*source, *destination, config);
    if (link)
      std::erase(links_, link);
  }
  if (!link) {
    AVCORE_LOG(LS_ERROR)
        << "MicroCoreHandler::UnLinkSourceDest, link is not exist, srcid="
        << source->id() << ", dstid=" << destination->id();
    return kErrNoSuchLink;
  }
  // The reverse of linking: the sender is posted first. Both ends receive the stored link object,
  // so a plugin can compare it by pointer with the one it was given when linked.
  PostLinkTask(source, RTC_FROM_HERE_WITH_FUNCTION("UnLinkSourceDest"),
               [source, link] { source->UnlinkAsSource(link); });
  PostLinkTask(destination, RTC_FROM_HERE_WITH_FUNCTION("UnLinkSourceDest"),
               [destination, link] { destination->UnlinkAsDestination(link); });
  return 0;
}

// Does not touch links_; UnlinkAll and UnregisterPlugin take the link out of the list before
// calling it.
void MicroCoreHandler::UnlinkPluginByLinkInfo(
    const std::shared_ptr<PluginLinkInfo>& link) {
  if (!link)
    return;
  if (std::shared_ptr<PluginInterface> destination = link->destination()) {
    PostLinkTask(
        destination, RTC_FROM_HERE_WITH_FUNCTION("UnlinkPluginByLinkInfo"),
        [destination, link] { destination->UnlinkAsDestination(link); });
  }
  if (std::shared_ptr<PluginInterface> source = link->source()) {
    PostLinkTask(source, RTC_FROM_HERE_WITH_FUNCTION("UnlinkPluginByLinkInfo"),
                 [source, link] { source->UnlinkAsSource(link); });
  }
}

void MicroCoreHandler::UnlinkAll() {
  std::vector<std::shared_ptr<PluginLinkInfo>> links;
  std::shared_ptr<MsgCenter> center;  // released after the lock
  {
    std::lock_guard<std::mutex> guard(lock_);
    center = std::move(msg_center_);
    links.swap(links_);
  }
  // The posts below run without lock_, so code they reach may call the handler again.
  center.reset();
  for (const auto& link : links)
    UnlinkPluginByLinkInfo(link);
}

size_t MicroCoreHandler::LinkCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return links_.size();
}

int MicroCoreHandler::SendData(const std::shared_ptr<PluginInterface>& plugin,
                               const std::shared_ptr<PluginData>& data) {
  if (!plugin || !data)
    return kErrEmptyArgument;
  const int kind = IsVideoDataType(data->type()) ? TaskQueueMonitor::kVideo
                                                 : TaskQueueMonitor::kAudio;
  const std::shared_ptr<SerialTaskQueue> queue = plugin->GetTaskQueue();
  std::shared_ptr<TaskQueueMonitor> monitor = queue->monitor();
  // Counted before the item is run or posted, so a completion counted on another thread cannot
  // come ahead of it.
  monitor->CountQueued(kind);
  // Without a thread the item is processed on the caller's thread before this returns. The link is
  // null because the item came over none, and the result of DataProcess is dropped.
  if (queue->mode() == SerialTaskQueue::kModeNoThread) {
    const int64_t start_us = rtc::TimeMicros();
    plugin->DataProcess(data, nullptr);
    monitor->CountDone(kind);
    monitor->RecordInlineRunTime(rtc::TimeMicros() - start_us);
    return 0;
  }
  std::shared_ptr<CoreTask> task = internal::DataCoreTask::Make(
      RTC_FROM_HERE_WITH_FUNCTION("SendData"), plugin, data, nullptr,
      std::move(monitor), kind);
  if (!task)
    return -1;
  const int r = queue->PostTask(std::move(task));
  // The queue did not take the item, so the plugin is told on the calling thread. The caller's
  // reference keeps the data readable although the task was moved away. Other results are passed
  // on unchanged.
  if (r == -1)
    plugin->DataRefused(*data);
  return r;
}

int MicroCoreHandler::SendMsg(int target_id,
                              const std::shared_ptr<PluginMsg>& msg) {
  if (target_id == 0 || !msg)
    return kErrEmptyArgument;
  std::shared_ptr<MsgCenter> center = msg_center();
  if (!center) {
    AVCORE_LOG(LS_ERROR) << "msg center must registe first";
    return kErrNoMsgCenter;
  }
  return center->SendMsg(target_id, msg);
}

int MicroCoreHandler::NotifyMsg(const std::shared_ptr<PluginMsg>& msg) {
  std::shared_ptr<MsgCenter> center = msg_center();
  if (!center) {
    AVCORE_LOG(LS_ERROR) << "msg center must registe first";
    return kErrNoMsgCenter;
  }
  return center->Notify(msg);
}

// The handler is stored in the centre, so after UnlinkAll this call has no effect.
void MicroCoreHandler::SetNotifyHandler(PluginMsgHandler handler) {
  if (std::shared_ptr<MsgCenter> center = msg_center()) {
    center->SetNotifyHandler(std::move(handler));
    AVCORE_LOG(LS_INFO) << "msg center register extern msg.handler";
  }
}

int MicroCoreHandler::RegisterPlugin(
    const std::shared_ptr<PluginInterface>& plugin) {
  if (!plugin)
    return kErrEmptyArgument;
  if (std::shared_ptr<MsgCenter> center = msg_center())
    center->RegisterPlugin(plugin);
  return 0;
}

int MicroCoreHandler::UnregisterPlugin(
    const std::shared_ptr<PluginInterface>& plugin) {
  if (!plugin)
    return kErrEmptyArgument;
  std::vector<std::shared_ptr<PluginLinkInfo>> removed;
  std::shared_ptr<MsgCenter> center;
  {
    std::lock_guard<std::mutex> guard(lock_);
    center = msg_center_;
    // Matches by id at either end, so a link whose other end is already gone is still found.
    auto touches = [&plugin](const std::shared_ptr<PluginLinkInfo>& link) {
      std::shared_ptr<PluginInterface> src = link->source();
      std::shared_ptr<PluginInterface> dst = link->destination();
      return (src && src->id() == plugin->id()) ||
             (dst && dst->id() == plugin->id());
    };
    for (auto it = links_.begin(); it != links_.end();) {
      if (touches(*it)) {
        // Moved out before erase, which would otherwise drop this reference. With links 1 -> 2, 2
        // -> 3 and 1 -> 3, unregistering 2 removes the first two and keeps the last.
        removed.push_back(std::move(*it));
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& link : removed)
    UnlinkPluginByLinkInfo(link);
  if (center)
    center->UnregisterPlugin(plugin);
  return 0;
}

}  // namespace avcore
