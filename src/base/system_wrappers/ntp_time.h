// NTP time as carried in RTCP: seconds since 1 January 1900 in the high 32
// bits, the fraction of a second in units of 2^-32 s in the low 32 bits.
#ifndef BASE_SYSTEM_WRAPPERS_NTP_TIME_H_
#define BASE_SYSTEM_WRAPPERS_NTP_TIME_H_

#include <stdint.h>

namespace webrtc {

class NtpTime {
 public:
  static constexpr uint64_t kFractionsPerSecond = 0x100000000ull;

  constexpr NtpTime() : value_(0) {}
  constexpr explicit NtpTime(uint64_t value) : value_(value) {}
  constexpr NtpTime(uint32_t seconds, uint32_t fractions)
      : value_(seconds * kFractionsPerSecond + fractions) {}

  constexpr explicit operator uint64_t() const { return value_; }

  // 0 means invalid.
  constexpr bool Valid() const { return value_ != 0; }

  constexpr uint32_t seconds() const {
    return static_cast<uint32_t>(value_ / kFractionsPerSecond);
  }
  constexpr uint32_t fractions() const {
    return static_cast<uint32_t>(value_ % kFractionsPerSecond);
  }

  // seconds × 1000 + the fraction in ms, rounded.
  int64_t ToMs() const {
    return static_cast<int64_t>(seconds()) * 1000 +
           static_cast<int64_t>(fractions() / 4294967.296 + 0.5);
  }

  friend constexpr bool operator==(const NtpTime& a, const NtpTime& b) {
    return a.value_ == b.value_;
  }
  friend constexpr bool operator!=(const NtpTime& a, const NtpTime& b) {
    return a.value_ != b.value_;
  }

 private:
  uint64_t value_;
};

}  // namespace webrtc

#endif  // BASE_SYSTEM_WRAPPERS_NTP_TIME_H_
