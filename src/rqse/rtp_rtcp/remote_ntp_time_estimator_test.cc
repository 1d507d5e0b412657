#include "rqse/rtp_rtcp/remote_ntp_time_estimator.h"

#include <gtest/gtest.h>

#include "base/system_wrappers/clock.h"
#include "base/testing/log_capture.h"

namespace webrtc_qos::test_remote_ntp {

constexpr char kTimingLine[] = "RTP timestamp: ";

// A sender whose NTP clock runs 1000 s ahead of its monotonic clock, with
// 90 kHz RTP timestamps from `rtp_base`.
struct FakeSender {
  int64_t ntp_ms(int64_t sender_ms) const { return sender_ms + 1'000'000; }
  uint32_t rtp(int64_t sender_ms) const {
    return static_cast<uint32_t>(rtp_base + sender_ms * 90);
  }
  uint32_t rtp_base = 4'000'000'000u;  // wraps during the test
};

int CountTimingLines(const tavo_test::ScopedLogCapture& log) {
  int n = 0;
  for (const std::string& l : log.lines)
    n += l.find(kTimingLine) != std::string::npos;
  return n;
}

TEST(RemoteNtpTimeEstimatorTest, NtpFractionRounding) {
  EXPECT_EQ(7500, RemoteNtpTimeEstimator::NtpToMs(7, 2147483648u));
  EXPECT_EQ(7001, RemoteNtpTimeEstimator::NtpToMs(7, 2147484u));  // 0.5 ms up
  EXPECT_EQ(7000, RemoteNtpTimeEstimator::NtpToMs(7, 2147483u));
}

TEST(RemoteNtpTimeEstimatorTest, EstimatesAfterTwoReports) {
  webrtc::SimulatedClock clock(50'000'000);  // receiver
  RemoteNtpTimeEstimator estimator(&clock);
  FakeSender sender;
  const int64_t kRttMs = 20;
  // Sender and receiver monotonic times coincide; the report takes rtt/2.
  auto report = [&](int64_t sender_ms) {
    const int64_t ntp_ms = sender.ntp_ms(sender_ms);
    const uint32_t secs = static_cast<uint32_t>(ntp_ms / 1000);
    const uint32_t frac =
        static_cast<uint32_t>((ntp_ms % 1000) * 4294967.296 + 0.5);
    return estimator.UpdateRtcpTimestamp(kRttMs, secs, frac,
                                         sender.rtp(sender_ms));
  };
  EXPECT_FALSE(estimator.UpdateRtcpTimestamp(kRttMs, 0, 0, 1234));
  clock.AdvanceTimeMilliseconds(kRttMs / 2);
  EXPECT_TRUE(report(clock.TimeInMilliseconds() - kRttMs / 2));
  EXPECT_EQ(-1, estimator.Estimate(sender.rtp(clock.TimeInMilliseconds())));
  EXPECT_TRUE(report(clock.TimeInMilliseconds() - kRttMs / 2));  // repeat
  EXPECT_EQ(-1, estimator.Estimate(sender.rtp(clock.TimeInMilliseconds())));

  tavo_test::ScopedLogCapture log;
  for (int i = 0; i < 5; ++i) {
    clock.AdvanceTimeMilliseconds(1000);
    EXPECT_TRUE(report(clock.TimeInMilliseconds() - kRttMs / 2));
  }
  // A frame captured 30 ms ago on the sender: its capture time on this
  // side's NTP clock is the receiver's NTP time 30 ms ago.
  const int64_t capture_ms = clock.TimeInMilliseconds() - 30;
  const int64_t expected_ntp = capture_ms + clock.CurrentNtpInMilliseconds() -
                               clock.TimeInMilliseconds();
  EXPECT_NEAR(expected_ntp, estimator.Estimate(sender.rtp(capture_ms)), 2);
  EXPECT_EQ(1, CountTimingLines(log));
  clock.AdvanceTimeMilliseconds(10000);
  estimator.Estimate(sender.rtp(capture_ms));
  EXPECT_EQ(1, CountTimingLines(log));  // 10000 ms: not yet
  clock.AdvanceTimeMilliseconds(1);
  estimator.Estimate(sender.rtp(capture_ms));
  EXPECT_EQ(2, CountTimingLines(log));
}

}  // namespace webrtc_qos::test_remote_ntp
