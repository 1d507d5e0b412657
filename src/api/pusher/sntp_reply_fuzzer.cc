// Any datagram, decoded as an SNTP reply and evaluated against fixed client
// time stamps: no crash, no undefined behaviour, and an accepted sample is
// always finite.
#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <cstdlib>

#include "api/pusher/ntp_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<SntpReply> reply = SntpDecodeReply(data, size);
  if (size < kSntpPacketSize) {
    if (reply)
      abort();
    return 0;
  }
  if (!reply)
    abort();
  const ntpTime t1 = reply->originate;
  const ntpTime t4{t1.wholeSeconds + 1, t1.fractSeconds};
  if (const std::optional<SntpSample> s = SntpEvaluate(*reply, t1, t4)) {
    if (!std::isfinite(s->offset) || !std::isfinite(s->roundtrip) ||
        !std::isfinite(s->max_diff) || !std::isfinite(s->offset_diff))
      abort();
  }
  return 0;
}
