/*
 * Converts the wall clock to NTP stamps, packs a client request, and turns a server's answer into
 * an offset sample. A caller sends SntpCreateRequest's bytes, passes what comes back to
 * SntpDecodeReply, then gives the result to SntpEvaluate with its own send time t1 and arrival
 * time t4. Nothing here compares the originate stamp with t1, so matching a reply to its request
 * is the caller's part. The functions keep no state between calls.
 */
#include "api/pusher/ntp_time.h"

#include "base/rtc_base/time_utils.h"

namespace {

constexpr double kTwoToMinus32 = 1.0 / 4294967296.0;

uint32_t Read32(const uint8_t* p) {
  // Widening before the shift keeps a high first byte out of int's sign bit.
  return (static_cast<uint32_t>(p[0]) << 24) |
         (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void Write32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

ntpTime ReadTime(const uint8_t* p) {
  return ntpTime{Read32(p), Read32(p + 4)};
}

// Exact half-sum of two time stamps, as seconds relative to `base`, so that
// large absolute values do not lose precision in a double.
double MidpointFrom(const ntpTime& base, const ntpTime& a, const ntpTime& b) {
  return (ntpDiffSeconds(&base, &a) + ntpDiffSeconds(&base, &b)) / 2;
}

}  // namespace

ntpTime unix2ntp(const struct timeval* tv) {
  ntpTime t;
  t.wholeSeconds = static_cast<uint32_t>(tv->tv_sec) + kNtpUnixEpochOffset;
  // Integer part of usec × 2^32 / 10^6, computed exactly.
  t.fractSeconds = static_cast<uint32_t>(
      (static_cast<uint64_t>(tv->tv_usec) << 32) / 1000000u);
  return t;
}

ntpTime ntp_time_now() {
  const int64_t us = rtc::TimeUTCMicros();
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(us / rtc::kNumMicrosecsPerSec);
  tv.tv_usec = static_cast<suseconds_t>(us % rtc::kNumMicrosecsPerSec);
  return unix2ntp(&tv);
}

double getCurrentNowTime() {
  const ntpTime t = ntp_time_now();
  return ntpSeconds(&t);
}

double ntpSeconds(const ntpTime* time) {
  // Present-day values exceed 2^31, so a double resolves only about half a microsecond here;
  // subtract stamps with ntpDiffSeconds instead.
  return time->wholeSeconds + time->fractSeconds * kTwoToMinus32;
}

double ntpDiffSeconds(const ntpTime* start, const ntpTime* stop) {
  // Correct only while the stamps lie within 2^31 seconds of each other.
  int64_t whole =
      static_cast<int32_t>(stop->wholeSeconds - start->wholeSeconds);
  // From 10.75 to 12.25, whole is 2 and the fraction wraps to 0.5; the borrow makes it 1 + 0.5 =
  // 1.5.
  uint32_t fract = stop->fractSeconds - start->fractSeconds;  // modulo 2^32
  if (stop->fractSeconds < start->fractSeconds)
    --whole;  // borrow
  return static_cast<double>(whole) + fract * kTwoToMinus32;
}

SntpPacket SntpCreateRequest(const ntpTime& transmit) {
  SntpPacket p{};
  p[0] = 0x23;  // leap 0, version 4, mode 3 (client)
  p[1] = 0;
  p[2] = 4;
  p[3] = 0xFA;            // precision 2^-6
  Write32(&p[4], 65536);  // root delay 1.0 s
  Write32(&p[8], 65536);  // root dispersion 1.0 s
  Write32(&p[40], transmit.wholeSeconds);
  Write32(&p[44], transmit.fractSeconds);
  return p;
}

std::optional<SntpReply> SntpDecodeReply(const uint8_t* data, size_t size) {
  if (data == nullptr || size < kSntpPacketSize)
    return std::nullopt;
  SntpReply r;
  r.li = data[0] >> 6;
  r.vn = (data[0] >> 3) & 7;
  r.mode = data[0] & 7;
  r.stratum = data[1];
  r.poll = data[2];
  // A signed power-of-two exponent: byte 0xEC becomes -20.
  r.prec = static_cast<int8_t>(data[3]);
  constexpr double kFixedToMs = 1000.0 / 65536.0;
  r.root_delay_ms = Read32(data + 4) * kFixedToMs;
  r.dispersion_ms = Read32(data + 8) * kFixedToMs;
  r.refid = static_cast<int32_t>(Read32(data + 12));
  r.reference = ReadTime(data + 16);
  r.originate = ReadTime(data + 24);
  r.receive = ReadTime(data + 32);
  r.transmit = ReadTime(data + 40);
  return r;
}

std::optional<SntpSample> SntpEvaluate(const SntpReply& reply,
                                       const ntpTime& t1,
                                       const ntpTime& t4) {
  const ntpTime& t2 = reply.receive;
  const ntpTime& t3 = reply.transmit;
  // Both limits are exclusive: raw dispersion 6553 (99.99 ms) passes, 6554 does not.
  if (reply.mode != 4 || reply.stratum == 0 || !(reply.dispersion_ms < 100) ||
      !(ntpDiffSeconds(&reply.reference, &t3) < 3600)) {
    return std::nullopt;
  }
  SntpSample s;
  // With t1 = 0, t2 = t3 = 3.010 and t4 = 0.020, roundtrip is 0.020 and offset is (-3.010 - 2.990)
  // / 2 = -3, negative because the server is ahead.
  s.roundtrip = ntpDiffSeconds(&t1, &t4) - ntpDiffSeconds(&t2, &t3);
  s.offset = (ntpDiffSeconds(&t2, &t1) + ntpDiffSeconds(&t3, &t4)) / 2;
  s.max_diff = ntpDiffSeconds(&t1, &t4) / 2;
  s.offset_diff = -MidpointFrom(reply.reference, t1, t4);
  return s;
}
