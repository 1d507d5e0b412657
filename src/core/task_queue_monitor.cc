#include "core/task_queue_monitor.h"

namespace avcore {

namespace {

bool IsMediaKind(int kind) {
  return kind == 0 || kind == 1;
}

bool IsAnyKind(int kind) {
  return kind >= 0 && kind <= 2;
}

}  // namespace

TaskQueueMonitor::~TaskQueueMonitor() = default;

void TaskQueueMonitor::Increment(std::atomic<int64_t>& counter) {
  // A counter that wrapped would make every later difference meaningless.
  if (counter.fetch_add(1, std::memory_order_relaxed) + 1 < 0)
    Reset();
}

int64_t TaskQueueMonitor::Checked(int64_t delta) {
  if (delta < 0) {
    Reset();
    return 0;
  }
  return delta;
}

void TaskQueueMonitor::CountQueued(int kind) {
  if (IsAnyKind(kind))
    Increment(queued_[kind]);
}

void TaskQueueMonitor::CountDone(int kind) {
  if (IsAnyKind(kind))
    Increment(done_[kind]);
}

void TaskQueueMonitor::CountSent(int kind) {
  if (IsMediaKind(kind))
    Increment(sent_[kind]);
}

void TaskQueueMonitor::Count(int kind, int index) {
  if (IsMediaKind(kind) && (index == 0 || index == 1))
    Increment(outcome_[kind][index]);
}

int64_t TaskQueueMonitor::TakeSentDelta(int kind) {
  if (!IsMediaKind(kind))
    return 0;
  int64_t now = sent_[kind].load(std::memory_order_relaxed);
  int64_t before =
      sent_snapshot_[kind].exchange(now, std::memory_order_relaxed);
  return Checked(now - before);
}

int64_t TaskQueueMonitor::TakeCountDelta(int kind, int index) {
  if (kind == kCommand) {
    int64_t now = done_[kCommand].load(std::memory_order_relaxed);
    int64_t before =
        done_command_snapshot_.exchange(now, std::memory_order_relaxed);
    return Checked(now - before);
  }
  if (!IsMediaKind(kind) || (index != 0 && index != 1))
    return 0;
  int64_t now = outcome_[kind][index].load(std::memory_order_relaxed);
  int64_t before =
      outcome_snapshot_[kind][index].exchange(now, std::memory_order_relaxed);
  return Checked(now - before);
}

int64_t TaskQueueMonitor::GetPending(int kind) {
  if (kind == kCommand) {
    return Checked(queued_[kCommand].load(std::memory_order_relaxed) -
                   done_[kCommand].load(std::memory_order_relaxed));
  }
  if (!IsMediaKind(kind))
    return 0;
  return Checked(queued_[kind].load(std::memory_order_relaxed) -
                 (outcome_[kind][0].load(std::memory_order_relaxed) +
                  outcome_[kind][1].load(std::memory_order_relaxed)));
}

void TaskQueueMonitor::Reset() {
  for (int k = 0; k < 2; ++k) {
    sent_[k].store(0, std::memory_order_relaxed);
    sent_snapshot_[k].store(0, std::memory_order_relaxed);
    for (int i = 0; i < 2; ++i) {
      outcome_[k][i].store(0, std::memory_order_relaxed);
      outcome_snapshot_[k][i].store(0, std::memory_order_relaxed);
    }
  }
  for (int k = 0; k < 3; ++k) {
    done_[k].store(0, std::memory_order_relaxed);
    queued_[k].store(0, std::memory_order_relaxed);
  }
  done_command_snapshot_.store(0, std::memory_order_relaxed);
}

int64_t TaskQueueMonitor::TakeAverageRunTime() {
  int64_t runs = runs_.load(std::memory_order_relaxed);
  int64_t total = run_time_us_.load(std::memory_order_relaxed);
  if (runs == 0)
    return total;
  // Runs recorded between the reads and the stores are lost; the figure is
  // a statistic, not an account.
  runs_.store(0, std::memory_order_relaxed);
  run_time_us_.store(0, std::memory_order_relaxed);
  return total / runs;
}

void TaskQueueMonitor::RecordRunTime(int64_t us) {
  runs_.fetch_add(1, std::memory_order_relaxed);
  run_time_us_.fetch_add(us, std::memory_order_relaxed);
}

void TaskQueueMonitor::RecordRunTimes(int64_t total_us, int64_t runs) {
  if (runs <= 0)
    return;
  runs_.fetch_add(runs, std::memory_order_relaxed);
  run_time_us_.fetch_add(total_us, std::memory_order_relaxed);
}

void TaskQueueMonitor::RecordInlineRunTime(int64_t us) {
  if (us > kMaxInlineRunTimeUs)
    return;
  RecordRunTime(us);
}

}  // namespace avcore
