// CPU use and resident memory of this process, read from /proc. The one
// implementation behind the hardware-info tools, the reports and the
// screen-share extension.
#ifndef API_PUSHER_TAVO_PROCESS_FIGURES_H_
#define API_PUSHER_TAVO_PROCESS_FIGURES_H_

#include <stdint.h>

#include <mutex>
#include <string>

class TavoProcessFigures {
 public:
  // `proc` is the proc file system's root (tests hand a folder of their
  // own files).
  explicit TavoProcessFigures(std::string proc = "/proc");

  // Percent of one core used by all threads since the last reading (may
  // exceed 100): the sum over <proc>/self/task/*/stat of the change of
  // utime + stime, divided by the wall time between readings. The first
  // reading covers the time since the process started; a reading within
  // 500 ms of the last one repeats it. 0 when nothing can be read.
  // `now_us` is the caller's monotonic clock.
  float CpuPercent(int64_t now_us);

  // VmRSS of <proc>/self/status in KiB; 0 when it cannot be read.
  int64_t ResidentKiB() const;

  static constexpr int64_t kMinIntervalUs = 500000;

 private:
  // Clock ticks of all threads; -1 when the task folder cannot be read.
  int64_t ThreadTicks() const;
  // Seconds since the process started; -1 when unknown.
  double SecondsSinceStart() const;

  const std::string proc_;
  const long ticks_per_second_;
  std::mutex mutex_;
  bool has_last_ = false;   // guarded by mutex_
  int64_t last_us_ = 0;     // guarded by mutex_
  int64_t last_ticks_ = 0;  // guarded by mutex_
  float last_value_ = 0;    // guarded by mutex_
};

#endif  // API_PUSHER_TAVO_PROCESS_FIGURES_H_
