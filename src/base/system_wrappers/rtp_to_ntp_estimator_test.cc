#include "base/system_wrappers/rtp_to_ntp_estimator.h"

#include <string>
#include <vector>

#include "base/rtc_base/logging.h"
#include "gtest/gtest.h"

namespace webrtc {
namespace {

constexpr uint32_t kOneMsInNtpFrac = 4294967;
constexpr uint32_t kHalfSecondFrac = 0x80000000u;

class NtpRecorder : public rtc::LogSink {
 public:
  NtpRecorder() { rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO); }
  ~NtpRecorder() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    lines.push_back(message);
  }
  int Count(const std::string& s) const {
    int n = 0;
    for (const auto& line : lines)
      n += line.find(s) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;
};

struct WrapCase {
  uint32_t new_ts;
  uint32_t old_ts;
  int wraps;
  int64_t compensated;  // -1: rejected
};

TEST(RtpToNtpEstimatorTest, WrapAroundCheck) {
  const WrapCase kCases[] = {
      {1, 0xFFFFFFFFu, 1, 0x100000001ll},    // forward wrap
      {300, 0xFFFFFF00u, 1, 0x10000012Cll},  // forward wrap
      {0xFFFFFFFFu, 1, -1, -1},              // backward wrap
      {0xFFFFFF00u, 300, -1, -1},            // backward wrap
      {100, 50, 0, 100},                     // plain step forward
      {50, 100, 0, 50},                      // plain step back
      {100, 100, 0, 100},
      {0x80000000u, 0, 0, 0x80000000ll},  // exactly half the range
      {0, 0x80000000u, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.new_ts << " vs " << c.old_ts);
    EXPECT_EQ(c.wraps, CheckForWrapArounds(c.new_ts, c.old_ts));
    int64_t compensated = -1;
    EXPECT_EQ(c.compensated >= 0,
              CompensateForWrapAround(c.new_ts, c.old_ts, &compensated));
    EXPECT_EQ(c.compensated, compensated);
  }
}

TEST(RtpToNtpEstimatorTest, NoEstimateWithoutTwoReports) {
  RtpToNtpEstimator estimator;
  int64_t ms = -7;
  EXPECT_FALSE(estimator.Estimate(0, &ms));
  bool new_sr = true;
  EXPECT_TRUE(estimator.UpdateMeasurements(1000, 0, 0, &new_sr));
  EXPECT_TRUE(new_sr);
  EXPECT_FALSE(estimator.params().calculated);
  EXPECT_FALSE(estimator.Estimate(0, &ms));
  EXPECT_EQ(-7, ms);
}

TEST(RtpToNtpEstimatorTest, NinetyTicksPerMillisecond) {
  RtpToNtpEstimator estimator;
  bool new_sr;
  EXPECT_TRUE(estimator.UpdateMeasurements(1000, 0, 10000, &new_sr));
  EXPECT_TRUE(new_sr);
  EXPECT_TRUE(estimator.UpdateMeasurements(1001, 0, 10000 + 90000, &new_sr));
  EXPECT_TRUE(new_sr);
  ASSERT_TRUE(estimator.params().calculated);
  EXPECT_DOUBLE_EQ(90.0, estimator.params().frequency_khz);

  int64_t ms;
  ASSERT_TRUE(estimator.Estimate(10000 + 45000, &ms));
  EXPECT_EQ(1000500, ms);  // halfway between the two NTP times
  ASSERT_TRUE(estimator.Estimate(10000, &ms));
  EXPECT_EQ(1000000, ms);
  ASSERT_TRUE(estimator.Estimate(10000 + 180000, &ms));
  EXPECT_EQ(1002000, ms);
}

TEST(RtpToNtpEstimatorTest, KnownReportChangesNothing) {
  RtpToNtpEstimator estimator;
  bool new_sr;
  estimator.UpdateMeasurements(1000, 0, 0, &new_sr);
  estimator.UpdateMeasurements(1001, 0, 90000, &new_sr);
  const auto before = estimator.params();
  // Same RTP timestamp as a held report, other NTP time.
  EXPECT_TRUE(estimator.UpdateMeasurements(1005, 0, 90000, &new_sr));
  EXPECT_FALSE(new_sr);
  // Same NTP time as a held report, other RTP timestamp.
  EXPECT_TRUE(estimator.UpdateMeasurements(1000, 0, 5, &new_sr));
  EXPECT_FALSE(new_sr);
  EXPECT_EQ(before.frequency_khz, estimator.params().frequency_khz);
  EXPECT_EQ(before.offset, estimator.params().offset);
  int64_t ms;
  ASSERT_TRUE(estimator.Estimate(45000, &ms));
  EXPECT_EQ(1000500, ms);
}

TEST(RtpToNtpEstimatorTest, ZeroNtpTimeIsRejected) {
  RtpToNtpEstimator estimator;
  bool new_sr = true;
  EXPECT_FALSE(estimator.UpdateMeasurements(0, 0, 1234, &new_sr));
  EXPECT_FALSE(new_sr);
}

TEST(RtpToNtpEstimatorTest, OlderRtpTimestampIsDroppedWithWarning) {
  NtpRecorder log;
  RtpToNtpEstimator estimator;
  bool new_sr;
  estimator.UpdateMeasurements(1000, 0, 90000, &new_sr);
  EXPECT_FALSE(estimator.UpdateMeasurements(1001, 0, 80000, &new_sr));
  EXPECT_FALSE(new_sr);
  EXPECT_EQ(1, log.Count("Newer RTCP SR report with older RTP timestamp, "
                         "dropping"));
}

TEST(RtpToNtpEstimatorTest, BackwardWrapIsRejected) {
  RtpToNtpEstimator estimator;
  bool new_sr;
  estimator.UpdateMeasurements(1000, 0, 100, &new_sr);
  EXPECT_FALSE(estimator.UpdateMeasurements(1001, 0, 0xFFFFFF00u, &new_sr));
  EXPECT_FALSE(new_sr);
}

TEST(RtpToNtpEstimatorTest, ThreeInvalidReportsClearTheHistory) {
  NtpRecorder log;
  RtpToNtpEstimator estimator;
  bool new_sr;
  estimator.UpdateMeasurements(1000, 0, 0, &new_sr);
  estimator.UpdateMeasurements(1001, 0, 90000, &new_sr);
  ASSERT_TRUE(estimator.params().calculated);
  const auto fitted = estimator.params();

  // A sender that restarted: NTP times older than the held ones.
  EXPECT_FALSE(estimator.UpdateMeasurements(500, 0, 1000, &new_sr));
  EXPECT_FALSE(new_sr);
  EXPECT_FALSE(
      estimator.UpdateMeasurements(500, kHalfSecondFrac, 2000, &new_sr));
  EXPECT_EQ(0, log.Count("Multiple consecutively invalid RTCP SR reports, "
                         "clearing measurements."));
  EXPECT_TRUE(estimator.UpdateMeasurements(501, 0, 3000, &new_sr));
  EXPECT_TRUE(new_sr);
  EXPECT_EQ(1, log.Count("Multiple consecutively invalid RTCP SR reports, "
                         "clearing measurements."));
  // Stored as the only measurement; the earlier line is kept until a second
  // valid report arrives.
  EXPECT_EQ(fitted.frequency_khz, estimator.params().frequency_khz);
  EXPECT_EQ(fitted.offset, estimator.params().offset);
  // The reports that were cleared are unknown again.
  EXPECT_FALSE(estimator.UpdateMeasurements(1000, 0, 0, &new_sr) && new_sr);

  EXPECT_TRUE(estimator.UpdateMeasurements(502, 0, 3000 + 48000, &new_sr));
  EXPECT_TRUE(new_sr);
  EXPECT_DOUBLE_EQ(48.0, estimator.params().frequency_khz);
  int64_t ms;
  ASSERT_TRUE(estimator.Estimate(3000 + 24000, &ms));
  EXPECT_EQ(501500, ms);
}

TEST(RtpToNtpEstimatorTest, ValidReportResetsTheInvalidCount) {
  RtpToNtpEstimator estimator;
  bool new_sr;
  estimator.UpdateMeasurements(1000, 0, 0, &new_sr);
  EXPECT_FALSE(estimator.UpdateMeasurements(999, 0, 10, &new_sr));
  EXPECT_FALSE(estimator.UpdateMeasurements(999, 1, 20, &new_sr));
  EXPECT_TRUE(estimator.UpdateMeasurements(1001, 0, 90000, &new_sr));
  EXPECT_TRUE(new_sr);
  // Two more invalid ones are not yet three in a row.
  EXPECT_FALSE(estimator.UpdateMeasurements(999, 2, 30, &new_sr));
  EXPECT_FALSE(estimator.UpdateMeasurements(999, 3, 40, &new_sr));
  EXPECT_DOUBLE_EQ(90.0, estimator.params().frequency_khz);
}

TEST(RtpToNtpEstimatorTest, KeepsTheTwoNewestReports) {
  RtpToNtpEstimator estimator;
  bool new_sr;
  estimator.UpdateMeasurements(1000, 0, 0, &new_sr);
  estimator.UpdateMeasurements(1001, 0, 90000, &new_sr);
  // The third report fits against the second, not the first.
  estimator.UpdateMeasurements(1002, 0, 90000 + 48000, &new_sr);
  EXPECT_DOUBLE_EQ(48.0, estimator.params().frequency_khz);
  // The first report is no longer held, so it is not "already known".
  EXPECT_FALSE(estimator.UpdateMeasurements(1000, 0, 0, &new_sr));
}

TEST(RtpToNtpEstimatorTest, ForwardWrapBetweenReports) {
  RtpToNtpEstimator estimator;
  bool new_sr;
  const uint32_t old_rtp = 0xFFFFFFFFu - 299;  // 300 ticks below 2^32
  ASSERT_TRUE(estimator.UpdateMeasurements(1000, 0, old_rtp, &new_sr));
  // 10 ms later at 90 kHz: 900 ticks on, just above 0.
  ASSERT_TRUE(estimator.UpdateMeasurements(1000, 10 * kOneMsInNtpFrac + 10, 600,
                                           &new_sr));
  ASSERT_TRUE(new_sr);
  EXPECT_NEAR(90.0, estimator.params().frequency_khz, 1e-9);

  int64_t ms;
  ASSERT_TRUE(estimator.Estimate(150, &ms));  // wrapped: 2^32 + 150
  EXPECT_EQ(1000005, ms);
  ASSERT_TRUE(estimator.Estimate(old_rtp + 90, &ms));
  EXPECT_EQ(1000001, ms);
}

TEST(RtpToNtpEstimatorTest, EstimateRejectsBackwardWrapAndNegativeTimes) {
  RtpToNtpEstimator estimator;
  bool new_sr;
  estimator.UpdateMeasurements(1, 0, 100, &new_sr);
  estimator.UpdateMeasurements(2, 0, 100 + 90000, &new_sr);
  int64_t ms;
  // Behind the oldest report across the wrap.
  EXPECT_FALSE(estimator.Estimate(0xFFFFFF00u, &ms));
  // Slightly before the oldest report: fine.
  ASSERT_TRUE(estimator.Estimate(10, &ms));
  EXPECT_EQ(999, ms);
  // Before NTP time 0: negative, rejected.
  RtpToNtpEstimator early;
  early.UpdateMeasurements(0, kOneMsInNtpFrac * 2, 900000, &new_sr);
  early.UpdateMeasurements(1, 0, 900000 + 89820, &new_sr);
  EXPECT_FALSE(early.Estimate(0, &ms));
}

TEST(RtpToNtpEstimatorTest, DegenerateLineGivesNoEstimate) {
  // Two ticks over most of an NTP era: the result does not fit int64 ms.
  RtpToNtpEstimator estimator;
  bool new_sr;
  estimator.UpdateMeasurements(1, 0, 0, &new_sr);
  estimator.UpdateMeasurements(4000000000u, 0, 2, &new_sr);
  ASSERT_TRUE(estimator.params().calculated);
  int64_t ms = -7;
  EXPECT_FALSE(estimator.Estimate(0x7FFFFFFFu, &ms));
  EXPECT_EQ(-7, ms);
}

}  // namespace
}  // namespace webrtc
