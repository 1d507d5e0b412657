// NTP time stamps (seconds since 1900 in 32.32 fixed point) and the 48-byte
// SNTP packet the network clock exchanges with its time servers.
//
//   ntpTime t = ntp_time_now();
//   double s = ntpDiffSeconds(&t1, &t4);  // exact: no 64-bit float rounding
#ifndef API_PUSHER_NTP_TIME_H_
#define API_PUSHER_NTP_TIME_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include <array>
#include <optional>

#include "api/tavo_export.h"

// Seconds from 1 January 1900 to 1 January 1970.
inline constexpr uint32_t kNtpUnixEpochOffset = 2208988800u;

struct ntpTime {
  uint32_t wholeSeconds = 0;  // since 1900, modulo 2^32
  uint32_t fractSeconds = 0;  // units of 2^-32 s
  uint64_t floating() const {
    return (static_cast<uint64_t>(wholeSeconds) << 32) | fractSeconds;
  }
  friend bool operator==(const ntpTime&, const ntpTime&) = default;
};

// The current wall-clock time (the base clock, so tests can simulate it).
TAVO_EXPORT ntpTime ntp_time_now();
// `tv` as an NTP time stamp; the fraction is truncated, not rounded.
TAVO_EXPORT ntpTime unix2ntp(const struct timeval* tv);
// The current time in seconds since 1900, with fraction.
TAVO_EXPORT double getCurrentNowTime();
// wholeSeconds + fractSeconds × 2^-32.
TAVO_EXPORT double ntpSeconds(const ntpTime* time);
// stop − start in seconds: the whole seconds as a signed 32-bit difference
// (so an era wrap between the two is harmless), the fraction with a borrow.
TAVO_EXPORT double ntpDiffSeconds(const ntpTime* start, const ntpTime* stop);

inline constexpr size_t kSntpPacketSize = 48;
using SntpPacket = std::array<uint8_t, kSntpPacketSize>;

// A client request (version 4, mode 3) whose transmit time stamp is
// `transmit`.
SntpPacket SntpCreateRequest(const ntpTime& transmit);

// What a reply carries.
struct SntpReply {
  int li = 0, vn = 0, mode = 0, stratum = 0, poll = 0, prec = 0;
  int32_t refid = 0;
  double root_delay_ms = 0;
  double dispersion_ms = 0;
  ntpTime reference, originate, receive, transmit;
};

// Decodes a reply; nothing for a datagram shorter than a whole packet (its
// missing bytes would otherwise be read as time stamps).
std::optional<SntpReply> SntpDecodeReply(const uint8_t* data, size_t size);

// The offset sample a usable reply gives, or nothing when the server is
// unusable (wrong mode, unsynchronised, too dispersed, stale reference).
struct SntpSample {
  double offset = 0;       // local minus server, seconds
  double roundtrip = 0;    // seconds
  double max_diff = 0;     // half of t4 − t1, seconds
  double offset_diff = 0;  // reference − (t1 + t4) / 2, seconds
};
std::optional<SntpSample> SntpEvaluate(const SntpReply& reply,
                                       const ntpTime& t1,
                                       const ntpTime& t4);

#endif  // API_PUSHER_NTP_TIME_H_
