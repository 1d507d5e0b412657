/*
 * Checks NTP timestamp arithmetic, the conversion from Unix time and the SNTP request and reply
 * code against fixed bytes and values. The expected seconds are sums of powers of two, so doubles
 * hold them exactly and plain equality is enough.
 */
#include "api/pusher/ntp_time.h"

#include <gtest/gtest.h>

#include "base/system_wrappers/clock.h"

namespace ntp_time_test {
namespace {

TEST(NtpTimeTest, SecondsAndExactDifferences) {
  // The second member counts units of 2^-32 s: 0x80000000 / 2^32 = 0.5, added to the whole second
  // 1.
  const ntpTime one_and_half{1, 0x80000000u};
  EXPECT_EQ(1.5, ntpSeconds(&one_and_half));

  struct Case {
    ntpTime start, stop;
    double seconds;
  };
  const Case kCases[] = {
      {{10, 0}, {12, 0x40000000u}, 2.25},
      // The fraction underflows: one second is borrowed.
      {{10, 0xC0000000u}, {12, 0x40000000u}, 1.5},
      {{12, 0x40000000u}, {10, 0xC0000000u}, -1.5},
      // Across the 2036 era wrap the whole seconds still differ by 2.
      {{0xFFFFFFFFu, 0x80000000u}, {1, 0}, 1.5},
      // Large absolute values do not lose the 2^-32 step.
      {{3900000000u, 1}, {3900000000u, 2}, 1.0 / 4294967296.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(c.seconds, ntpDiffSeconds(&c.start, &c.stop));
  }
}

TEST(NtpTimeTest, UnixConversionAgreesWithBaseClock) {
  // The microseconds take in both ends of a second and its middle. The fraction difference is
  // unsigned, so one of ours above the base clock's would wrap to a huge value and fail.
  for (long usec : {0L, 1L, 499999L, 500000L, 999999L}) {
    SCOPED_TRACE(usec);
    timeval tv{1796976000, usec};
    const ntpTime ours = unix2ntp(&tv);
    const webrtc::NtpTime base = webrtc::TimeValToNtp(tv);
    EXPECT_EQ(base.seconds(), ours.wholeSeconds);
    // Ours truncates, the base clock rounds.
    EXPECT_LE(base.fractions() - ours.fractSeconds, 1u);
  }
}

TEST(NtpTimeTest, RequestBytes) {
  // The given time lands big-endian in the last eight of the 48 bytes. The first byte 0x23 is 00
  // 100 011 in bits: version 4, mode 3 (client).
  const SntpPacket p = SntpCreateRequest(ntpTime{0x01020304u, 0x05060708u});
  const SntpPacket expected = {0x23, 0, 4, 0xFA, 0, 1, 0, 0, 0, 1, 0, 0,
                               0,    0, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0,
                               0,    0, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0,
                               0,    0, 0, 0,    1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(expected, p);
}

TEST(NtpTimeTest, DecodeRejectsShortDatagramsAndReadsFields) {
  SntpPacket p{};
  p[0] = 0x24;  // version 4, server
  p[1] = 2;
  p[3] = 0xEC;                                         // precision -20
  p[4] = 0x00, p[5] = 0x00, p[6] = 0x80, p[7] = 0x00;  // 0.5 s root delay
  p[10] = 0x01;                                        // 1/256 s
  // One byte under the packet size is already refused, before any field is read.
  EXPECT_FALSE(SntpDecodeReply(p.data(), kSntpPacketSize - 1));
  EXPECT_FALSE(SntpDecodeReply(nullptr, 0));
  const auto r = SntpDecodeReply(p.data(), p.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(4, r->vn);
  EXPECT_EQ(4, r->mode);
  EXPECT_EQ(2, r->stratum);
  EXPECT_EQ(-20, r->prec);
  // Root delay and dispersion are 16.16 fixed point: 0x00008000 / 65536 = 0.5 s, and 0x00000100 /
  // 65536 = 1/256 s.
  EXPECT_EQ(500.0, r->root_delay_ms);
  EXPECT_EQ(1000.0 / 256, r->dispersion_ms);
}

}  // namespace
}  // namespace ntp_time_test
