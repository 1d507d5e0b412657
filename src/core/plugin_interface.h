// Plugins of the push pipeline and the links between them. Each plugin owns
// a serial task queue named after it and is touched only by tasks on that
// queue; media reaches it as data tasks through a link from a source plugin,
// messages as command tasks through the message centre.
#ifndef CORE_PLUGIN_INTERFACE_H_
#define CORE_PLUGIN_INTERFACE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"

namespace avcore {

class MicroCoreHandler;
class PluginInterface;

// Data types of the media items handed between plugins.
enum PluginDataType : int32_t {
  kPluginDataEncodedAudio = 1,
  kPluginDataRawAudio = 2,
  kPluginDataEncodedVideo = 10,
  kPluginDataRawVideo = 11,
};

// Whether an item counts as video (kind 1) or audio (kind 0) in the
// task-queue monitors.
bool IsVideoDataType(int32_t type);

// Base of every media item passed to a plugin; held by shared pointers.
class PluginData {
 public:
  explicit PluginData(int32_t type) : type_(type) {}
  virtual ~PluginData();
  int32_t type() const { return type_; }

 private:
  const int32_t type_;
};

// Message types between plugins and the engine.
enum PluginMsgType : uint64_t {
  kPluginMsgEvent = 9,
  kPluginMsgExEvent = 10,
  kPluginMsgEventNotifyReq = 11,
  kPluginMsgCaptureEventNotifyReq = 12,
  kPluginMsgAudioEncoderStateRsp = 13,
  kPluginMsgVideoEncoderStateRsp = 14,
  kPluginMsgNuboQosBitrateUpdate = 15,
  kPluginMsgBgmOutputSwitch = 17,
  kPluginMsgAudioPlayBGMReq = 18,
  kPluginMsgRenderRequest = ~uint64_t{0},
};

// Base of every message; held by shared pointers.
class PluginMsg {
 public:
  explicit PluginMsg(uint64_t type) : type_(type) {}
  virtual ~PluginMsg();
  uint64_t type() const { return type_; }

 protected:
  // For messages whose constructor refines the base type.
  void set_type(uint64_t type) { type_ = type; }

 private:
  uint64_t type_;
};

// Optional description of a link; links with equal configurations between
// the same plugins are the same link.
class PluginLinkConfig {
 public:
  virtual ~PluginLinkConfig() = default;
  virtual bool IsEqual(const std::shared_ptr<PluginLinkConfig>& other) = 0;
  virtual std::string ToString() = 0;
};

// One link from a source plugin to a destination plugin. It never keeps a
// plugin alive.
class PluginLinkInfo : public std::enable_shared_from_this<PluginLinkInfo> {
 public:
  static constexpr int kErrEmptyArgument = static_cast<int>(0x80000066);
  static constexpr int kErrEndGone = static_cast<int>(0x800003e9);

  PluginLinkInfo(const std::shared_ptr<PluginInterface>& source,
                 const std::shared_ptr<PluginInterface>& destination,
                 std::shared_ptr<PluginLinkConfig> config);

  // Called by the source for each item it outputs, on the source's thread:
  // queues the item as a data task on the destination's queue (or hands it
  // over at once when that queue has no thread). 0, or the post's result
  // (-1 when the destination's backlog is full); kErrEndGone when either end
  // is gone.
  int SendData(const std::shared_ptr<PluginData>& data);

  std::shared_ptr<PluginInterface> source() const { return source_.lock(); }
  std::shared_ptr<PluginInterface> destination() const {
    return destination_.lock();
  }
  const std::shared_ptr<PluginLinkConfig>& config() const { return config_; }

 private:
  const std::weak_ptr<PluginInterface> destination_;
  const std::weak_ptr<PluginInterface> source_;
  const std::shared_ptr<PluginLinkConfig> config_;
};

// A pipeline stage. Always created with shared ownership (Init and UnInit
// hand the core a shared pointer to the plugin itself).
class PluginInterface : public std::enable_shared_from_this<PluginInterface> {
 public:
  static constexpr int kErrEmptyArgument = static_cast<int>(0x80000066);

  // The plugin is named `name` followed by the decimal id; its queue (mode
  // `queue_mode`) is that name followed by "_tid" and starts at once.
  PluginInterface(MicroCoreHandler* core,
                  int id,
                  const std::string& name,
                  const std::string& short_name,
                  std::shared_ptr<TaskQueueMonitor> monitor,
                  int queue_mode);
  // Releases the queue (its owner's UnInit stops it).
  virtual ~PluginInterface();
  PluginInterface(const PluginInterface&) = delete;
  PluginInterface& operator=(const PluginInterface&) = delete;

  // Media for this plugin; `link` is the link it came on, empty when it was
  // sent straight to the plugin.
  virtual int DataProcess(std::shared_ptr<PluginData> data,
                          std::shared_ptr<PluginLinkInfo> link);
  virtual int MsgProcess(std::shared_ptr<PluginMsg> msg);
  // Media the plugin's queue refused (full): it never reaches DataProcess.
  // Called on the sending thread, so that a plugin can count what it lost.
  virtual void DataRefused(const PluginData& data) {}
  // Not used by the core; every plugin returns an empty handle.
  virtual std::shared_ptr<void> QueryInterface();
  // The plugin becomes the source of `link`: it keeps the link as its output.
  virtual int LinkAsSource(std::shared_ptr<PluginLinkInfo> link) = 0;
  virtual int UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) = 0;
  virtual int LinkAsDestination(std::shared_ptr<PluginLinkInfo> link) = 0;
  virtual int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo> link) = 0;
  // Registers with the message centre under the plugin's id.
  virtual int Init();
  // Unlinks every link of the plugin's id, unregisters and stops the queue.
  virtual int UnInit();

  std::shared_ptr<SerialTaskQueue> GetTaskQueue() const { return task_queue_; }
  MicroCoreHandler* core() const { return core_; }
  int id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& short_name() const { return short_name_; }
  int queue_mode() const { return queue_mode_; }
  bool inited() const { return inited_.load(); }
  bool uninited() const { return uninited_.load(); }

  // "<address>_<name>_<id>", as link logs describe a plugin.
  std::string Describe() const;

 private:
  MicroCoreHandler* const core_;
  const std::string name_;
  const std::string short_name_;
  const int id_;
  std::shared_ptr<SerialTaskQueue> task_queue_;
  const int queue_mode_;
  std::atomic<bool> inited_{false};
  std::atomic<bool> uninited_{false};
};

}  // namespace avcore

#endif  // CORE_PLUGIN_INTERFACE_H_
