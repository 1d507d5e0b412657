/*
 * Counts samples in a ring of equal time buckets and turns them into samples per second.
 * AddSamples starts the clock on its first call, then moves the current bucket up to the present,
 * clearing each bucket it enters, before it adds. The rate methods change nothing: they read the
 * ring as the last AddSamples left it and allow for the time passed since.
 */
#include "base/rtc_base/rate_tracker.h"

#include <algorithm>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/time_utils.h"

namespace rtc {

static const int64_t kTimeUnset = -1;

RateTracker::RateTracker(int64_t bucket_milliseconds, size_t bucket_count)
    : bucket_milliseconds_(bucket_milliseconds),
      bucket_count_(bucket_count),
      sample_buckets_(new uint64_t[bucket_count + 1]()),
      total_sample_count_(0),
      current_bucket_(0),
      bucket_start_time_milliseconds_(kTimeUnset),
      initialization_time_milliseconds_(kTimeUnset) {
  RTC_CHECK(bucket_milliseconds > 0);
  RTC_CHECK(bucket_count > 0);
}

RateTracker::~RateTracker() = default;

double RateTracker::ComputeRateForInterval(
    int64_t interval_milliseconds) const {
  if (bucket_start_time_milliseconds_ == kTimeUnset)
    return 0.0;
  const int64_t current_time = Time();
  int64_t available_interval_milliseconds =
      std::min(interval_milliseconds,
               bucket_milliseconds_ * static_cast<int64_t>(bucket_count_));
  size_t buckets_to_skip;
  int64_t milliseconds_to_skip;
  if (current_time >
      initialization_time_milliseconds_ + available_interval_milliseconds) {
    // Time to leave out, measured from the start of the oldest bucket, the one after the current.
    // With 10 buckets of 100 ms, an interval of 250 ms and a current bucket begun 30 ms ago, it is
    // 30 + 1000 - 250 = 780: 7 buckets and 80 ms. That leaves 20 ms of one bucket, two whole
    // buckets and the current 30 ms.
    const int64_t time_to_skip =
        current_time - bucket_start_time_milliseconds_ +
        static_cast<int64_t>(bucket_count_) * bucket_milliseconds_ -
        available_interval_milliseconds;
    buckets_to_skip = static_cast<size_t>(time_to_skip / bucket_milliseconds_);
    milliseconds_to_skip = time_to_skip % bucket_milliseconds_;
  } else {
    // The ring has not wrapped yet, so this makes start_bucket 0, and the rate is taken over the
    // time since the first AddSamples.
    buckets_to_skip = bucket_count_ - current_bucket_;
    milliseconds_to_skip = 0;
    available_interval_milliseconds =
        TimeDiff(current_time, initialization_time_milliseconds_);
    if (available_interval_milliseconds < bucket_milliseconds_)
      return 0.0;
  }
  // Skipping more than bucket_count_ buckets means that even the current one ended before the
  // interval began.
  if (buckets_to_skip > bucket_count_ || available_interval_milliseconds == 0)
    return 0.0;
  size_t start_bucket = NextBucketIndex(current_bucket_ + buckets_to_skip);
  // Only the part of the first bucket that lies inside the interval counts.
  uint64_t total_samples =
      ((sample_buckets_[start_bucket] *
        static_cast<uint64_t>(bucket_milliseconds_ - milliseconds_to_skip)) +
       static_cast<uint64_t>(bucket_milliseconds_ / 2)) /
      static_cast<uint64_t>(bucket_milliseconds_);
  // Ends after the current bucket; when that is also the start bucket, nothing is added here.
  for (size_t i = NextBucketIndex(start_bucket);
       i != NextBucketIndex(current_bucket_); i = NextBucketIndex(i)) {
    total_samples += sample_buckets_[i];
  }
  return static_cast<double>(total_samples * 1000) /
         static_cast<double>(available_interval_milliseconds);
}

double RateTracker::ComputeTotalRate() const {
  if (bucket_start_time_milliseconds_ == kTimeUnset)
    return 0.0;
  const int64_t current_time = Time();
  // Keeps the divisor below above zero when no time has passed.
  if (current_time <= initialization_time_milliseconds_)
    return 0.0;
  return static_cast<double>(total_sample_count_ * 1000) /
         static_cast<double>(
             TimeDiff(current_time, initialization_time_milliseconds_));
}

void RateTracker::AddSamples(uint64_t sample_count) {
  EnsureInitialized();
  const int64_t current_time = Time();
  // Advance at most one full ring: older buckets are all zero by then.
  for (size_t i = 0;
       i <= bucket_count_ &&
       current_time >= bucket_start_time_milliseconds_ + bucket_milliseconds_;
       ++i) {
    bucket_start_time_milliseconds_ += bucket_milliseconds_;
    current_bucket_ = NextBucketIndex(current_bucket_);
    sample_buckets_[current_bucket_] = 0;
  }
  // Jump over whole buckets of silence beyond one ring.
  bucket_start_time_milliseconds_ +=
      bucket_milliseconds_ *
      ((current_time - bucket_start_time_milliseconds_) / bucket_milliseconds_);
  sample_buckets_[current_bucket_] += sample_count;
  total_sample_count_ += sample_count;
}

int64_t RateTracker::Time() const {
  return TimeMillis();
}

void RateTracker::EnsureInitialized() {
  if (bucket_start_time_milliseconds_ == kTimeUnset) {
    initialization_time_milliseconds_ = Time();
    bucket_start_time_milliseconds_ = initialization_time_milliseconds_;
    current_bucket_ = 0;
    sample_buckets_[current_bucket_] = 0;
  }
}

size_t RateTracker::NextBucketIndex(size_t bucket_index) const {
  // The ring has bucket_count_ + 1 slots. The argument may lie past its end, as the sum from
  // ComputeRateForInterval can.
  return (bucket_index + 1u) % (bucket_count_ + 1u);
}

}  // namespace rtc
