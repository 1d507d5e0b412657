#include "base/rtc_base/timestamp_aligner.h"

#include <limits>

#include "base/rtc_base/logging.h"

namespace rtc {
namespace {

// A difference of more than this between the new and the averaged offset
// means the capture clock jumped: restart the average.
constexpr int64_t kResetThresholdUs = 300000;
// Frames in the running mean before it turns into an exponential average.
constexpr int kWindowSize = 100;
// Smallest interval kept between two results when the system time allows.
constexpr int64_t kMinFrameIntervalUs = 1000;

// Capture times come from the application and may be arbitrary; saturate
// instead of overflowing (plain arithmetic for every realistic value).
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max()
                 : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<int64_t>::max()
                 : std::numeric_limits<int64_t>::min();
  return r;
}

}  // namespace

TimestampAligner::TimestampAligner()
    : frames_seen_(0),
      offset_us_(0),
      clip_bias_us_(0),
      prev_translated_time_us_(std::numeric_limits<int64_t>::min()),
      last_delta_us_(0) {}

TimestampAligner::~TimestampAligner() = default;

int64_t TimestampAligner::TranslateTimestamp(int64_t capturer_time_us,
                                             int64_t system_time_us) {
  const int64_t translated = ClipTimestamp(
      SatAdd(capturer_time_us, UpdateOffset(capturer_time_us, system_time_us)),
      system_time_us);
  last_delta_us_ = SatSub(translated, capturer_time_us);
  return translated;
}

int64_t TimestampAligner::UpdateOffset(int64_t capturer_time_us,
                                       int64_t system_time_us) {
  const int64_t diff_us = SatSub(system_time_us, capturer_time_us);
  const int64_t error_us = SatSub(diff_us, offset_us_);

  if (error_us > kResetThresholdUs || error_us < -kResetThresholdUs) {
    RTC_LOG(LS_INFO) << "Resetting timestamp translation after averaging "
                     << frames_seen_ << " frames. Old offset: " << offset_us_
                     << ", new offset: " << diff_us;
    frames_seen_ = 0;
    clip_bias_us_ = 0;
  }

  if (frames_seen_ < kWindowSize)
    ++frames_seen_;
  offset_us_ = SatAdd(offset_us_, error_us / frames_seen_);
  return offset_us_;
}

int64_t TimestampAligner::ClipTimestamp(int64_t filtered_time_us,
                                        int64_t system_time_us) {
  int64_t time_us = SatSub(filtered_time_us, clip_bias_us_);
  if (time_us > system_time_us) {
    // Never hand out a time in the future; remember how far we held back so
    // that later results are shifted alike and stay smooth.
    clip_bias_us_ = SatAdd(clip_bias_us_, SatSub(time_us, system_time_us));
    time_us = system_time_us;
  } else {
    const int64_t earliest_us =
        SatAdd(prev_translated_time_us_, kMinFrameIntervalUs);
    if (time_us < earliest_us) {
      time_us = earliest_us;
      if (time_us > system_time_us) {
        RTC_LOG(LS_WARNING)
            << "too short translated timestamp interval: system time (us) = "
            << system_time_us << ", interval (us) = "
            << SatSub(system_time_us, prev_translated_time_us_);
        time_us = system_time_us;
      }
    }
  }
  prev_translated_time_us_ = time_us;
  return time_us;
}

}  // namespace rtc
