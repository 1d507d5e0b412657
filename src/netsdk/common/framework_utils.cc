#include "netsdk/common/framework_utils.h"

#include "base/rtc_base/time_utils.h"
#include "netsdk/common/logger.h"

namespace zephnet {

uint64_t ZephnetNowNanos() {
  const int64_t now = rtc::TimeNanos();
  if (now < 0) {
    // The clock cannot run backwards past its origin; a negative reading
    // means it could not be read.
    ZLOGE("failed to got clock");
    return 0;
  }
  return static_cast<uint64_t>(now);
}

int64_t ZephnetNowMillis() {
  return static_cast<int64_t>(ZephnetNowNanos() / 1000000);
}

}  // namespace zephnet
