/*
 * Keeps running totals of queued, sent and finished tasks by kind, and hands out pending counts,
 * deltas since the last take and an average run time. Media counts live in atomics here, while
 * command counts are summed on demand from the attached sources plus what detached ones left
 * behind. Deltas come from swapping a snapshot for the current value. When a difference turns out
 * negative the counts start again from zero; the run time figures are kept apart from that.
 */
#include "core/task_queue_monitor.h"

#include <mutex>

namespace avcore {

namespace {

// Guards the arrays that have room for kinds 0 and 1 only, so a command or unknown kind is never
// used as an index there.
bool IsMediaKind(int kind) {
  return kind == 0 || kind == 1;
}

bool IsAnyKind(int kind) {
  return kind >= 0 && kind <= 2;
}

}  // namespace

CommandCountSource::~CommandCountSource() = default;

TaskQueueMonitor::~TaskQueueMonitor() = default;

// The pointer is kept as is and read on each command total, so a source has to be detached before
// it is destroyed.
void TaskQueueMonitor::AttachCommandSource(const CommandCountSource* source) {
  std::lock_guard<std::mutex> guard(sources_lock_);
  sources_.push_back(source);
}

void TaskQueueMonitor::DetachCommandSource(const CommandCountSource* source) {
  std::lock_guard<std::mutex> guard(sources_lock_);
  for (auto it = sources_.begin(); it != sources_.end(); ++it) {
    if (*it == source) {
      // Removal and transfer happen under one lock, so no total misses the source or counts it
      // twice. With 10 queued in the source and a base of 4, the total is 6 before and after.
      sources_.erase(it);
      // Totals stay as they were: the counts move to the monitor's own.
      queued_[kCommand].fetch_add(source->CommandsQueued(),
                                  std::memory_order_relaxed);
      done_[kCommand].fetch_add(source->CommandsDone(),
                                std::memory_order_relaxed);
      return;
    }
  }
}

// Call with sources_lock_ held. The results count from the last reset, because the source counts
// seen at that time are subtracted.
void TaskQueueMonitor::CommandTotalsLocked(int64_t* queued,
                                           int64_t* done) const {
  // Done before queued: a task counted done between the two reads was
  // counted queued before it, so the difference never dips below zero.
  int64_t d = done_[kCommand].load(std::memory_order_relaxed);
  for (const CommandCountSource* source : sources_)
    d += source->CommandsDone();
  int64_t q = queued_[kCommand].load(std::memory_order_relaxed);
  for (const CommandCountSource* source : sources_)
    q += source->CommandsQueued();
  *queued = q - source_queued_base_;
  *done = d - source_done_base_;
}

// Call without sources_lock_, as Reset takes it and the mutex is not recursive. The same holds for
// Checked.
void TaskQueueMonitor::Increment(std::atomic<int64_t>& counter) {
  // A counter that wrapped would make every later difference meaningless.
  if (counter.fetch_add(1, std::memory_order_relaxed) + 1 < 0)
    Reset();
}

int64_t TaskQueueMonitor::Checked(int64_t delta) {
  // A snapshot can be ahead of the value just read when another thread took a delta in between.
  // The reset clears every kind, not just the one asked for.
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
  // The exchange gives each increase to one caller: with 12 sent and a snapshot of 9 this returns
  // 3, and a second call returns 0.
  int64_t before =
      sent_snapshot_[kind].exchange(now, std::memory_order_relaxed);
  return Checked(now - before);
}

int64_t TaskQueueMonitor::TakeCountDelta(int kind, int index) {
  // For commands `index` is ignored and the delta covers all finished ones.
  if (kind == kCommand) {
    std::lock_guard<std::mutex> guard(sources_lock_);
    int64_t queued;
    int64_t now;
    CommandTotalsLocked(&queued, &now);
    int64_t before =
        done_command_snapshot_.exchange(now, std::memory_order_relaxed);
    if (now < before) {
      // The lock is already held here, so calling Reset would deadlock.
      ResetLocked();
      return 0;
    }
    return now - before;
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
    std::lock_guard<std::mutex> guard(sources_lock_);
    int64_t queued;
    int64_t done;
    CommandTotalsLocked(&queued, &done);
    // Commands still waiting at a reset are later counted done but not queued. With bases of 10
    // queued and 7 done, finishing those three gives 0 against 3, so the counts start again.
    if (queued < done) {
      ResetLocked();
      return 0;
    }
    return queued - done;
  }
  if (!IsMediaKind(kind))
    return 0;
  // Media tasks are finished when they reach either outcome; done_ plays no part. With 10 queued
  // and outcomes of 6 and 1, 3 are pending.
  return Checked(queued_[kind].load(std::memory_order_relaxed) -
                 (outcome_[kind][0].load(std::memory_order_relaxed) +
                  outcome_[kind][1].load(std::memory_order_relaxed)));
}

void TaskQueueMonitor::Reset() {
  std::lock_guard<std::mutex> guard(sources_lock_);
  ResetLocked();
}

void TaskQueueMonitor::ResetLocked() {
  int64_t queued = 0;
  int64_t done = 0;
  for (const CommandCountSource* source : sources_) {
    queued += source->CommandsQueued();
    done += source->CommandsDone();
  }
  // Sources are read-only here and cannot be zeroed, so their present counts become the new zero
  // point. The old base is replaced, not added to, since the counts kept from detached sources are
  // cleared below.
  source_queued_base_ = queued;
  source_done_base_ = done;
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
  // Has to fall together with the totals: a snapshot left at 48 against a new total of 1 would
  // force another reset.
  done_command_snapshot_.store(0, std::memory_order_relaxed);
}

int64_t TaskQueueMonitor::TakeAverageRunTime() {
  int64_t runs = runs_.load(std::memory_order_relaxed);
  int64_t total = run_time_us_.load(std::memory_order_relaxed);
  // Avoids dividing by zero.
  if (runs == 0)
    return total;
  // Runs recorded between the reads and the stores are lost; the figure is
  // a statistic, not an account.
  runs_.store(0, std::memory_order_relaxed);
  run_time_us_.store(0, std::memory_order_relaxed);
  // Whole microseconds, rounded down: 1000 over 3 runs gives 333.
  return total / runs;
}

void TaskQueueMonitor::RecordRunTime(int64_t us) {
  runs_.fetch_add(1, std::memory_order_relaxed);
  run_time_us_.fetch_add(us, std::memory_order_relaxed);
}

void TaskQueueMonitor::RecordRunTimes(int64_t total_us, int64_t runs) {
  // The time is dropped along with the count, so it cannot weigh on an average without runs to
  // match.
  if (runs <= 0)
    return;
  runs_.fetch_add(runs, std::memory_order_relaxed);
  run_time_us_.fetch_add(total_us, std::memory_order_relaxed);
}

void TaskQueueMonitor::RecordInlineRunTime(int64_t us) {
  // A longer run is left out entirely, both count and time, so it does not shift the average; one
  // of exactly the limit is kept.
  if (us > kMaxInlineRunTimeUs)
    return;
  RecordRunTime(us);
}

}  // namespace avcore
