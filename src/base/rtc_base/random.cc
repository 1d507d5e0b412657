#include "base/rtc_base/random.h"

#include "base/rtc_base/checks.h"

namespace webrtc {

Random::Random(uint64_t seed) : state_(seed) {
  RTC_CHECK(seed != 0);
}

uint32_t Random::Rand(uint32_t low, uint32_t high) {
  RTC_DCHECK(low <= high);
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  // The low 32 bits of the xorshift64* output (state * 2685821657736338717):
  // only the multiplier's low word reaches them.
  const uint32_t x =
      static_cast<uint32_t>(state_) * static_cast<uint32_t>(1332534557u);
  const uint64_t range = static_cast<uint64_t>(high) - low + 1;
  return low + static_cast<uint32_t>((x * range) >> 32);
}

}  // namespace webrtc
