// How a plugin's DataProcess tells its queue's monitor what became of one
// media item: armed as not handed on (ConsumeState 1), set to 0 once the
// item went on, reported once, at the latest when it goes out of scope.
#ifndef CORE_CONSUME_REPORT_H_
#define CORE_CONSUME_REPORT_H_

#include <cstdint>
#include <memory>
#include <utility>

#include "core/plugin_interface.h"
#include "core/task_queue_monitor.h"

namespace avcore {

enum ConsumeState : int {
  kConsumeHandedOn = 0,
  kConsumeDropped = 1,
};

class ConsumeReport {
 public:
  ConsumeReport(std::shared_ptr<TaskQueueMonitor> monitor, int32_t data_type)
      : monitor_(std::move(monitor)),
        kind_(IsVideoDataType(data_type) ? TaskQueueMonitor::kVideo
                                         : TaskQueueMonitor::kAudio) {}
  ~ConsumeReport() { Report(); }
  ConsumeReport(const ConsumeReport&) = delete;
  ConsumeReport& operator=(const ConsumeReport&) = delete;

  void set_state(ConsumeState state) { state_ = state; }
  // Reports now with `state`; later calls and the destructor do nothing.
  void ReportNow(ConsumeState state) {
    state_ = state;
    Report();
  }

 private:
  void Report() {
    if (reported_)
      return;
    reported_ = true;
    if (monitor_)
      monitor_->Count(kind_, state_);
  }

  const std::shared_ptr<TaskQueueMonitor> monitor_;
  const int kind_;
  ConsumeState state_ = kConsumeDropped;
  bool reported_ = false;
};

}  // namespace avcore

#endif  // CORE_CONSUME_REPORT_H_
