// Translates capture timestamps of an external clock (a camera, a custom
// video source) into the system's time base: the offset between
// the clocks is averaged, results stay monotonic (at least 1 ms apart when
// the system time allows) and never lie after the given system time.
#ifndef BASE_RTC_BASE_TIMESTAMP_ALIGNER_H_
#define BASE_RTC_BASE_TIMESTAMP_ALIGNER_H_

#include <stdint.h>

namespace rtc {

// Used by one thread at a time.
class TimestampAligner {
 public:
  TimestampAligner();
  ~TimestampAligner();
  TimestampAligner(const TimestampAligner&) = delete;
  TimestampAligner& operator=(const TimestampAligner&) = delete;

  // `capturer_time_us`: the frame's time on the external clock;
  // `system_time_us`: the system time (rtc::TimeMicros) at which it arrived.
  // Returns the frame's time in the system time base, in µs.
  int64_t TranslateTimestamp(int64_t capturer_time_us, int64_t system_time_us);

 private:
  // Updates and returns the averaged (system − capture) offset.
  int64_t UpdateOffset(int64_t capturer_time_us, int64_t system_time_us);
  // Keeps `filtered_time_us` out of the future and monotonic.
  int64_t ClipTimestamp(int64_t filtered_time_us, int64_t system_time_us);

  int frames_seen_;                  // samples in the running average, ≤ 100
  int64_t offset_us_;                // estimated system − capture offset
  int64_t clip_bias_us_;             // how far results have been held back
  int64_t prev_translated_time_us_;  // INT64_MIN before the first result
  int64_t last_delta_us_;            // last result − its capture time
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_TIMESTAMP_ALIGNER_H_
