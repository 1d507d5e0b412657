// Test support shared by the camera plugins' tests: a sink plugin that keeps
// every video frame it is sent, and the lines of the log front end.
#ifndef PLUGINS_TESTING_FRAME_SINK_H_
#define PLUGINS_TESTING_FRAME_SINK_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/rtc_base/location.h"
#include "base/rtc_base/logging.h"
#include "core/duv_video_frame.h"
#include "core/plugin_interface.h"
#include "core/serial_task_queue.h"

namespace avcore {
namespace testing_support {

// Lines of the printf-style log front end (channel 2 of the log core).
class FrontEndLog : public rtc::LogSink {
 public:
  FrontEndLog() : rtc::LogSink(2) {
    rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE);
  }
  ~FrontEndLog() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(message);
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& line : lines_)
      n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The end of a link: runs on the sender's thread and keeps every frame (or
// hands it to `on_frame` instead when that is set).
class FrameSink : public PluginInterface {
 public:
  FrameSink(MicroCoreHandler* core, int id)
      : PluginInterface(core,
                        id,
                        "sink",
                        "sk",
                        nullptr,
                        SerialTaskQueue::kModeNoThread) {}

  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo>) override {
    auto frame = std::dynamic_pointer_cast<duv::VideoFrame>(data);
    std::lock_guard<std::mutex> lock(mutex_);
    if (on_frame)
      on_frame(frame);
    else
      frames_.push_back(std::move(frame));
    ++count_;
    cv_.notify_all();
    return 0;
  }
  int LinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) override {
    return 0;
  }

  std::vector<std::shared_ptr<duv::VideoFrame>> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  bool WaitFor(size_t n, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return count_ >= n; });
  }

  // Set before frames flow; called under the sink's lock.
  std::function<void(const std::shared_ptr<duv::VideoFrame>&)> on_frame;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<duv::VideoFrame>> frames_;
  size_t count_ = 0;
};

// Returns once `plugin`'s queue has run the data tasks posted to it so far
// (they run in order, after any command tasks); false after 5 s.
inline bool DrainDataTasks(PluginInterface& plugin) {
  rtc::Event done(false, false);
  if (plugin.GetTaskQueue()->PostTask(CoreTask::create(
          RTC_FROM_HERE, "drain", kTaskData, [&done] { done.Set(); })) != 0) {
    return false;
  }
  return done.Wait(5000);
}

}  // namespace testing_support
}  // namespace avcore

#endif  // PLUGINS_TESTING_FRAME_SINK_H_
