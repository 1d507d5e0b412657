// Small counters of the media layer's statistics: periodic counters that
// turn samples into one value per process interval and aggregate those
// values (MaxCounter, RateCounter), an interval of int samples
// (SampleInterval) and a 64-value history of frame intervals
// (HistoryIntervalLog). Not thread-safe: each owner serialises its calls.
#ifndef RQSE_VIDEO_STATS_COUNTER_H_
#define RQSE_VIDEO_STATS_COUNTER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

struct AggregatedStats {
  std::string ToString() const { return ToStringWithMultiplier(1); }
  std::string ToStringWithMultiplier(int multiplier) const;

  int64_t num_samples = 0;
  int32_t min = -1;
  int32_t max = -1;
  int32_t average = -1;
};

class StatsCounterObserver {
 public:
  virtual ~StatsCounterObserver() = default;
  virtual void OnMetricUpdated(int32_t sample) = 0;
};

class StatsCounter {
 public:
  virtual ~StatsCounter();

  // Closes the intervals that ended before now, then counts the sample in
  // the current one.
  void Add(int32_t sample);
  AggregatedStats GetStats();

 protected:
  struct StreamSamples {
    int32_t max = INT32_MIN;
    int64_t num_samples = 0;
    int64_t sum = 0;
    int64_t last_sum = 0;
  };

  // `observer` is owned (may be null).
  StatsCounter(webrtc::Clock* clock,
               int64_t process_interval_ms,
               bool include_empty_intervals,
               StatsCounterObserver* observer);

  // False when the interval had no sample.
  virtual bool GetMetric(int32_t* metric) const = 0;
  virtual int32_t GetValueForEmptyInterval() const = 0;

  const StreamSamples& samples() const { return streams_.at(0); }
  bool has_samples() const { return total_count_ > 0; }

 private:
  void TryProcess();
  void ReportMetric(int32_t value);

  const bool include_empty_intervals_;
  const int64_t process_interval_ms_;
  int64_t aggregated_sum_ = 0;
  int32_t last_sample_ = 0;
  AggregatedStats aggregated_;
  int64_t total_count_ = 0;
  std::map<uint32_t, StreamSamples> streams_;
  webrtc::Clock* const clock_;
  std::unique_ptr<StatsCounterObserver> observer_;
  int64_t last_process_time_ms_ = -1;
};

// The largest sample of each interval.
class MaxCounter : public StatsCounter {
 public:
  MaxCounter(webrtc::Clock* clock,
             StatsCounterObserver* observer,
             int64_t process_interval_ms);

 private:
  bool GetMetric(int32_t* metric) const override;
  int32_t GetValueForEmptyInterval() const override { return 0; }
};

// The samples' sum per second over 2000 ms intervals, rounded half up.
class RateCounter : public StatsCounter {
 public:
  static constexpr int64_t kProcessIntervalMs = 2000;
  RateCounter(webrtc::Clock* clock,
              StatsCounterObserver* observer,
              bool include_empty_intervals);

 private:
  bool GetMetric(int32_t* metric) const override;
  int32_t GetValueForEmptyInterval() const override { return 0; }
};

class SampleInterval {
 public:
  struct Result {
    int64_t count = 0;
    int32_t min = -1;
    int32_t max = -1;
    int32_t average = -1;
  };
  virtual ~SampleInterval() = default;
  void Add(int32_t sample);
  Result Get();
  void Reset();

 private:
  int64_t count_ = 0;
  int32_t min_ = -1;
  int32_t max_ = -1;
  int32_t average_ = -1;
  int32_t sum_ = 0;
};

// The last 64 values (at least 1 each) with their average, extremes and
// counts against thresholds the owner sets.
class HistoryIntervalLog {
 public:
  static constexpr uint32_t kWindow = 64;
  static constexpr uint32_t kMaxExtraThresholds = 8;

  virtual ~HistoryIntervalLog() = default;
  // True each time a window of 64 values completes.
  bool Add(int64_t value);

  int64_t max = 0;
  int64_t min = 0;
  uint32_t index = 0;
  int64_t sum = 0;
  int64_t average = 0;
  int32_t high_count = 0;
  uint32_t high_threshold = 0;
  int32_t low_count = 0;
  int64_t low_threshold = 0;
  int64_t window[kWindow] = {};
  uint32_t num_extra_thresholds = 0;
  int64_t extra_thresholds[kMaxExtraThresholds] = {};
  int32_t extra_counts[kMaxExtraThresholds] = {};
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_STATS_COUNTER_H_
