/*
 * Keeps time-stamped RTT reports in a list and reduces them to an average and a maximum on a timed
 * pass. Reports arrive through the nested RtcpObserver, which forwards them to OnRttUpdate;
 * Process drops the old ones, blends the mean of the rest into the running average and calls the
 * observers. One mutex guards the list, the results and the observers, and -1 stands for no RTT.
 */
#include "rqse/video/call_stats.h"

#include <algorithm>

#include "base/system_wrappers/clock.h"

namespace webrtc_qos {

class CallStats::RtcpObserver : public RtcpRttStats {
 public:
  explicit RtcpObserver(CallStats* owner) : owner_(owner) {}
  void OnRttUpdate(int64_t rtt_ms) override { owner_->OnRttUpdate(rtt_ms); }
  int64_t LastProcessedRtt() const override { return owner_->avg_rtt_ms(); }

 private:
  CallStats* const owner_;
};

CallStats::CallStats(webrtc::Clock* clock)
    : clock_(clock),
      rtcp_observer_(std::make_unique<RtcpObserver>(this)),
      last_process_time_ms_(clock->TimeInMilliseconds()) {}

CallStats::~CallStats() = default;

void CallStats::RegisterStatsObserver(CallStatsObserver* observer) {
  std::lock_guard<std::mutex> lock(lock_);
  if (std::find(observers_.begin(), observers_.end(), observer) ==
      observers_.end()) {
    observers_.push_back(observer);
  }
}

void CallStats::DeregisterStatsObserver(CallStatsObserver* observer) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it != observers_.end())
    observers_.erase(it);
}

int64_t CallStats::TimeUntilNextProcess() {
  std::lock_guard<std::mutex> lock(lock_);
  // Goes to zero or below once a pass is due; 999 ms after the last pass it gives 1.
  return last_process_time_ms_ + kUpdateIntervalMs -
         clock_->TimeInMilliseconds();
}

void CallStats::Process() {
  std::lock_guard<std::mutex> lock(lock_);
  const int64_t now = clock_->TimeInMilliseconds();
  if (now < last_process_time_ms_ + kUpdateIntervalMs)
    return;
  // The next pass is counted from this one, so a late pass shifts the schedule and missed passes
  // are not made up.
  last_process_time_ms_ = now;

  // Reports are appended in time order, so the loop can stop at the first one still young enough.
  while (!reports_.empty() && now - reports_.front().second > kRttTimeoutMs)
    reports_.pop_front();
  if (reports_.empty()) {
    // Forgetting the average here lets the next report start it afresh instead of being blended
    // with an outdated value.
    max_rtt_ms_ = -1;
    avg_rtt_ms_ = -1;
    return;
  }
  int64_t max_rtt = 0;
  int64_t sum = 0;
  for (const auto& r : reports_) {
    max_rtt = std::max(max_rtt, r.first);
    sum += r.first;
  }
  max_rtt_ms_ = max_rtt;
  // The plain mean of the live reports: 80 and 180 give 130, while the maximum passed on is 180,
  // unsmoothed.
  const int64_t current = sum / static_cast<int64_t>(reports_.size());
  if (avg_rtt_ms_ == -1) {
    avg_rtt_ms_ = current;
  } else {
    // Single precision, truncated: 80 then 130 gives 95.
    avg_rtt_ms_ = static_cast<int64_t>(static_cast<float>(avg_rtt_ms_) * 0.7f +
                                       static_cast<float>(current) * 0.3f);
  }
  if (max_rtt_ms_ >= 0) {
    for (CallStatsObserver* o : observers_)
      o->OnRttUpdate(avg_rtt_ms_, max_rtt_ms_);
    sum_avg_rtt_ms_ += avg_rtt_ms_;
    ++num_avg_rtt_;
  }
}

void CallStats::OnRttUpdate(int64_t rtt_ms) {
  std::lock_guard<std::mutex> lock(lock_);
  const int64_t now = clock_->TimeInMilliseconds();
  reports_.emplace_back(rtt_ms, now);
  if (time_of_first_rtt_ms_ == -1)
    time_of_first_rtt_ms_ = now;
}

int64_t CallStats::avg_rtt_ms() const {
  std::lock_guard<std::mutex> lock(lock_);
  return avg_rtt_ms_;
}

}  // namespace webrtc_qos
