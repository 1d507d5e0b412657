// webrtc::Random: a fast xorshift64* generator for simulations and tests;
// not for anything that must be unpredictable. Not thread-safe.
#ifndef BASE_RTC_BASE_RANDOM_H_
#define BASE_RTC_BASE_RANDOM_H_

#include <cstdint>

namespace webrtc {

class Random {
 public:
  // `seed` must not be 0 (xorshift would stay at 0).
  explicit Random(uint64_t seed);
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;

  // Uniform in [low, high]; `low` <= `high`.
  uint32_t Rand(uint32_t low, uint32_t high);

 private:
  uint64_t state_;
};

}  // namespace webrtc

#endif  // BASE_RTC_BASE_RANDOM_H_
