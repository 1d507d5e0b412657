/*
 * Compares the rate sent over a 500 ms window with the bandwidth estimate and keeps the time at
 * which sending fell short of it. OnSent does the work and needs a positive estimate from
 * SetEstimate first; the thresholds are fixed at construction.
 */
#include "rqse/pacing/alr_detector.h"

#include <stdio.h>

#include <string>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/field_trial.h"

namespace webrtc_qos {

namespace {
constexpr int64_t kSendRateWindowMs = 500;
constexpr char kScreenshareTrial[] = "WebRTC-ProbingScreenshareBwe";
constexpr char kDogfoodSuffix[] = "_Dogfood";
}  // namespace

AlrDetector::AlrDetector() : send_rate_(kSendRateWindowMs, 8000.0f) {
  std::string value = webrtc::field_trial::FindFullName(kScreenshareTrial);
  const std::string suffix = kDogfoodSuffix;
  if (value.size() >= suffix.size() &&
      value.compare(value.size() - suffix.size(), suffix.size(), suffix) == 0) {
    value.resize(value.size() - suffix.size());
  }
  float pacing_factor = 0;
  long long max_queue_ms = 0;
  int start = 0;
  int end = 0;
  // All four fields must parse: "1.0-1000-50-65" sets the limits 50 and 65, while a shorter string
  // leaves the defaults. The first two fields are only logged.
  if (!value.empty() && sscanf(value.c_str(), "%f-%lld-%d-%d", &pacing_factor,
                               &max_queue_ms, &start, &end) == 4) {
    RTC_LOG(LS_INFO) << "Using screenshare ALR experiment settings: pacing "
                        "factor: "
                     << pacing_factor
                     << ", max pacer queue length: " << max_queue_ms
                     << ", ALR start usage percent: " << start
                     << ", ALR end usage percent: " << end;
    alr_start_usage_percent_ = start;
    alr_end_usage_percent_ = end;
  }
}

void AlrDetector::OnSent(uint64_t bytes, int64_t now_ms) {
  send_rate_.Update(static_cast<size_t>(bytes), now_ms);
  const std::optional<uint32_t> rate = send_rate_.Rate(now_ms);
  // Without an estimate the usage has no meaning: no decision either way.
  if (!rate || estimate_bps_ <= 0)
    return;
  // 64 bits: the product overflows 32 bits past 21.4 Mbit/s.
  const int64_t usage = int64_t{*rate} * 100 / estimate_bps_;
  // The gap between the limits keeps the state from flapping: with 60 and 70 at 1 Mbit/s, a region
  // starts below 600 kbit/s and ends from 710 kbit/s, since usage is a whole percent.
  if (usage < alr_start_usage_percent_ && !alr_start_ms_) {
    alr_start_ms_ = now_ms;
  } else if (usage > alr_end_usage_percent_ && alr_start_ms_) {
    alr_start_ms_.reset();
  }
}

}  // namespace webrtc_qos
