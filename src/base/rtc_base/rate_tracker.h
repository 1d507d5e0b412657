// rtc::RateTracker: samples per second over recent intervals, from a ring
// of fixed-length buckets. Not thread-safe.
#ifndef BASE_RTC_BASE_RATE_TRACKER_H_
#define BASE_RTC_BASE_RATE_TRACKER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rtc {

class RateTracker {
 public:
  // Both must be positive.
  RateTracker(int64_t bucket_milliseconds, size_t bucket_count);
  virtual ~RateTracker();
  RateTracker(const RateTracker&) = delete;
  RateTracker& operator=(const RateTracker&) = delete;

  // Samples per second over the last `interval_milliseconds` (at most the
  // bucket count times the bucket length); 0 until one bucket has passed.
  double ComputeRateForInterval(int64_t interval_milliseconds) const;
  double ComputeRate() const {
    return ComputeRateForInterval(bucket_milliseconds_ *
                                  static_cast<int64_t>(bucket_count_));
  }
  // Samples per second since the first sample.
  double ComputeTotalRate() const;
  uint64_t TotalSampleCount() const { return total_sample_count_; }
  void AddSamples(uint64_t sample_count);

 protected:
  // The current time in ms; overridable for tests.
  virtual int64_t Time() const;

 private:
  void EnsureInitialized();
  size_t NextBucketIndex(size_t bucket_index) const;

  const int64_t bucket_milliseconds_;
  const size_t bucket_count_;
  // One spare bucket, so the ring holds the full interval plus the bucket
  // being filled.
  std::unique_ptr<uint64_t[]> sample_buckets_;
  uint64_t total_sample_count_;
  size_t current_bucket_;
  int64_t bucket_start_time_milliseconds_;
  int64_t initialization_time_milliseconds_;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_RATE_TRACKER_H_
