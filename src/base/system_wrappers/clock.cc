/*
 * Converts wall-clock readings to NTP time and supplies the real and simulated clocks built on
 * that conversion. Microseconds since the Unix epoch become a timeval, Adjust splits it into NTP
 * seconds and a fraction, and the two TimeValToNtp functions scale that fraction to their own
 * unit. The real clock takes elapsed time and wall time from separate sources, while the simulated
 * one derives every reading from a single atomic counter.
 */
#include "base/system_wrappers/clock.h"

namespace webrtc {
namespace {

// NTP seconds and the fraction of a second (in [0, 1)) of a wall-clock
// reading. The microseconds are normalised first: that gives the usual result
// for every gettimeofday reading and keeps odd inputs defined.
void Adjust(const timeval& tv, uint32_t* ntp_seconds, double* fraction) {
  int64_t seconds = tv.tv_sec;
  int64_t micros = tv.tv_usec;
  seconds += micros / rtc::kNumMicrosecsPerSec;
  micros %= rtc::kNumMicrosecsPerSec;
  // C++ division truncates towards zero, so a negative remainder borrows one second: 0 s and
  // -500000 us become -1 s and 500000 us.
  if (micros < 0) {
    micros += rtc::kNumMicrosecsPerSec;
    --seconds;
  }
  // NTP seconds wrap modulo 2^32 (the NTP era).
  *ntp_seconds =
      static_cast<uint32_t>(static_cast<uint64_t>(seconds) + kNtpJan1970);
  *fraction = micros / 1e6;
}

}  // namespace

NtpTime TimeValToNtp(const timeval& tv) {
  uint32_t seconds;
  double fraction;
  Adjust(tv, &seconds, &fraction);
  // Adding 0.5 rounds to nearest. The largest fraction, 0.999999, gives 4294963001, which still
  // fits 32 bits.
  return NtpTime(seconds, static_cast<uint32_t>(
                              fraction * NtpTime::kFractionsPerSecond + 0.5));
}

int64_t TimeValToNtpMs(const timeval& tv) {
  uint32_t seconds;
  double fraction;
  Adjust(tv, &seconds, &fraction);
  // Widening before the multiplication keeps the product from wrapping at 32 bits. Rounding may
  // reach a full second: 999999 us adds 1000 ms.
  return static_cast<int64_t>(seconds) * 1000 +
         static_cast<int64_t>(fraction * 1000.0 + 0.5);
}

timeval MicrosToTimeVal(int64_t micros) {
  int64_t seconds = micros / rtc::kNumMicrosecsPerSec;
  int64_t rest = micros % rtc::kNumMicrosecsPerSec;
  // Borrowing a second keeps tv_usec in [0, 1e6) for times before 1970: -1 becomes -1 s and 999999
  // us.
  if (rest < 0) {
    rest += rtc::kNumMicrosecsPerSec;
    --seconds;
  }
  timeval tv;
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>(rest);
  return tv;
}

Clock* Clock::GetRealTimeClock() {
  // Never destroyed: threads may read it while the process exits.
  static Clock* const clock = new UnixRealTimeClock();
  return clock;
}

int64_t RealTimeClock::TimeInMilliseconds() const {
  return rtc::TimeMillis();
}

int64_t RealTimeClock::TimeInMicroseconds() const {
  return rtc::TimeMicros();
}

NtpTime RealTimeClock::CurrentNtpTime() const {
  return TimeValToNtp(CurrentTimeVal());
}

int64_t RealTimeClock::CurrentNtpInMilliseconds() const {
  return TimeValToNtpMs(CurrentTimeVal());
}

timeval UnixRealTimeClock::CurrentTimeVal() const {
  return MicrosToTimeVal(rtc::TimeUTCMicros());
}

SimulatedClock::SimulatedClock(int64_t initial_time_us)
    : time_us_(initial_time_us) {}

SimulatedClock::~SimulatedClock() = default;

int64_t SimulatedClock::TimeInMilliseconds() const {
  // Relaxed order is enough because the counter stands alone and publishes no other data.
  return time_us_.load(std::memory_order_relaxed) /
         rtc::kNumMicrosecsPerMillisec;
}

int64_t SimulatedClock::TimeInMicroseconds() const {
  return time_us_.load(std::memory_order_relaxed);
}

NtpTime SimulatedClock::CurrentNtpTime() const {
  return TimeValToNtp(MicrosToTimeVal(TimeInMicroseconds()));
}

int64_t SimulatedClock::CurrentNtpInMilliseconds() const {
  return TimeValToNtpMs(MicrosToTimeVal(TimeInMicroseconds()));
}

int64_t SimulatedClock::TimeNanos() const {
  return TimeInMicroseconds() * rtc::kNumNanosecsPerMicrosec;
}

void SimulatedClock::AdvanceTimeMilliseconds(int64_t milliseconds) {
  AdvanceTimeMicroseconds(milliseconds * rtc::kNumMicrosecsPerMillisec);
}

void SimulatedClock::AdvanceTimeMicroseconds(int64_t microseconds) {
  // The atomic addition keeps concurrent advances from losing one another.
  time_us_.fetch_add(microseconds, std::memory_order_relaxed);
}

}  // namespace webrtc
