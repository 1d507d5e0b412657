// Lock-free counters of what passes through one serial task queue, by kind
// (0 audio data, 1 video data, 2 command tasks), and the average run time of
// its tasks. Counted from any thread; read once a second by the statistics
// pass. Nothing here blocks.
#ifndef CORE_TASK_QUEUE_MONITOR_H_
#define CORE_TASK_QUEUE_MONITOR_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace avcore {

// Command counts a queue keeps on its own cache lines, so that a post does
// not write a line that every queue of the monitor shares; the monitor adds
// them in when it is read.
class CommandCountSource {
 public:
  virtual ~CommandCountSource();
  virtual int64_t CommandsQueued() const = 0;
  virtual int64_t CommandsDone() const = 0;
};

class TaskQueueMonitor {
 public:
  enum Kind { kAudio = 0, kVideo = 1, kCommand = 2 };

  // Inline runs longer than this are taken to be stalls of the calling
  // thread, not task cost, and are left out of the average.
  static constexpr int64_t kMaxInlineRunTimeUs = 1000000;

  TaskQueueMonitor() = default;
  virtual ~TaskQueueMonitor();
  TaskQueueMonitor(const TaskQueueMonitor&) = delete;
  TaskQueueMonitor& operator=(const TaskQueueMonitor&) = delete;

  // queued[kind] − done[kind] for commands; for media, queued minus the
  // outcomes that the handling plugin reported.
  virtual int64_t GetPending(int kind);
  // Every counter and snapshot back to 0; the run-time average is kept.
  virtual void Reset();

  // Kinds outside the documented ranges are ignored (and read as 0).
  void CountQueued(int kind);       // 0, 1 or 2
  void CountDone(int kind);         // 0, 1 or 2
  void CountSent(int kind);         // 0 or 1
  void Count(int kind, int index);  // kind 0 or 1, index 0 or 1

  // Growth since the previous call of the same counter.
  int64_t TakeSentDelta(int kind);
  // Kind 0/1: outcome[kind][index]; kind 2: done commands (index ignored).
  int64_t TakeCountDelta(int kind, int index);

  // Mean of the runs recorded since the previous call, in µs; restarts the
  // average. With no runs, returns the accumulated time and changes nothing.
  int64_t TakeAverageRunTime();
  void RecordRunTime(int64_t us);
  // `runs` consecutive task runs that took `total_us` together.
  void RecordRunTimes(int64_t total_us, int64_t runs);
  void RecordInlineRunTime(int64_t us);

  // `source`'s counts are read with the monitor's own until it is detached;
  // detaching keeps what it counted.
  void AttachCommandSource(const CommandCountSource* source);
  void DetachCommandSource(const CommandCountSource* source);

 private:
  // Commands queued and done: the monitor's own counts, the sources' and
  // the offsets a Reset left (guarded by sources_lock_).
  void CommandTotalsLocked(int64_t* queued, int64_t* done) const;
  void ResetLocked();

  void Increment(std::atomic<int64_t>& counter);
  // Difference that resets the monitor when a racing Reset made it negative.
  int64_t Checked(int64_t delta);

  // Counters written by posting threads and by the queue's own thread sit on
  // separate cache lines, so that counting does not make them contend.
  alignas(64) std::atomic<int64_t> queued_[3] = {};
  std::atomic<int64_t> sent_[2] = {};
  alignas(64) std::atomic<int64_t> done_[3] = {};
  std::atomic<int64_t> outcome_[2][2] = {};
  std::atomic<int64_t> runs_{0};
  std::atomic<int64_t> run_time_us_{0};
  alignas(64) std::atomic<int64_t> sent_snapshot_[2] = {};
  std::atomic<int64_t> outcome_snapshot_[2][2] = {};
  std::atomic<int64_t> done_command_snapshot_{0};

  mutable std::mutex sources_lock_;
  std::vector<const CommandCountSource*> sources_;  // guarded by sources_lock_
  int64_t source_queued_base_ = 0;                  // guarded by sources_lock_
  int64_t source_done_base_ = 0;                    // guarded by sources_lock_
};

}  // namespace avcore

#endif  // CORE_TASK_QUEUE_MONITOR_H_
