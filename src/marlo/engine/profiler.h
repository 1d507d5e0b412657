// Timing probes. A CostTimeProfiler keeps the durations of one named piece
// of work and reports count, average, maximum, minimum and last at level 4;
// it records only while level 4 is enabled. An AlgTimingRecord logs the time
// from its construction to its destruction.
//
//   profiler.Begin();
//   Detect();
//   profiler.End();
//   profiler.Report(/*clear_all=*/false, /*keep=*/30);
//
// Time is read through rtc::TimeUTCMicros, so a simulated clock drives it.
#ifndef MARLO_ENGINE_PROFILER_H_
#define MARLO_ENGINE_PROFILER_H_

#include <stdint.h>

#include <deque>
#include <string>

namespace marlo {

class CostTimeProfiler {
 public:
  CostTimeProfiler(std::string name, bool report_in_microseconds)
      : name_(std::move(name)),
        report_in_microseconds_(report_in_microseconds) {}

  void Begin();
  void End();
  void AddSample(uint64_t microseconds);
  // Logs the statistics of the samples held (nothing when none), then drops
  // all samples (`clear_all`) or the oldest while `keep` or more are held.
  void Report(bool clear_all, int keep);

  size_t SampleCount() const { return samples_.size(); }

 private:
  bool enabled_ = false;
  std::deque<uint64_t> samples_;
  int64_t start_ = 0;
  std::string name_;
  bool report_in_microseconds_;
};

class AlgTimingRecord {
 public:
  AlgTimingRecord(std::string name, bool in_microseconds);
  ~AlgTimingRecord();

 private:
  int64_t start_;
  std::string name_;
  bool in_microseconds_;
};

}  // namespace marlo

#endif  // MARLO_ENGINE_PROFILER_H_
