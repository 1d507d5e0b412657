#include "base/rtc_base/timestamp_aligner.h"

#include <limits>
#include <string>
#include <vector>

#include "base/rtc_base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rtc {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Collects the lines logged while it exists.
class ScopedLogRecorder : public LogSink {
 public:
  ScopedLogRecorder() { LogMessage::AddLogToStream(this, LS_INFO); }
  ~ScopedLogRecorder() override { LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    lines.push_back(message);
  }
  bool Has(const std::string& text) const {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos)
        return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

constexpr int64_t kSecondUs = 1000000;

TEST(TimestampAlignerTest, CaptureClockOneSecondBehind) {
  TimestampAligner aligner;
  int64_t previous = std::numeric_limits<int64_t>::min();
  for (int i = 0; i < 300; ++i) {
    const int64_t capture_us = 5 * kSecondUs + i * 33333;
    const int64_t system_us = capture_us + kSecondUs;
    const int64_t result = aligner.TranslateTimestamp(capture_us, system_us);
    SCOPED_TRACE(i);
    EXPECT_EQ(capture_us + kSecondUs, result);
    EXPECT_LE(result, system_us);
    if (i > 0) {
      EXPECT_GE(result, previous + 1000);
    }
    previous = result;
  }
}

TEST(TimestampAlignerTest, JitteryArrivalStaysMonotonicAndNotInFuture) {
  TimestampAligner aligner;
  uint32_t noise = 12345;
  int64_t previous = std::numeric_limits<int64_t>::min();
  for (int i = 0; i < 1000; ++i) {
    noise = noise * 1103515245u + 12345u;
    const int64_t jitter_us = (noise >> 16) % 20000;  // 0..20 ms late
    const int64_t capture_us = i * 33333;
    const int64_t system_us = capture_us + kSecondUs + jitter_us;
    const int64_t result = aligner.TranslateTimestamp(capture_us, system_us);
    SCOPED_TRACE(i);
    EXPECT_LE(result, system_us);
    if (i > 0) {
      EXPECT_GE(result, previous + 1000);
    }
    previous = result;
  }
  // The clip bias holds results back to the shortest delay seen, so a frame
  // that arrives 20 ms late is placed close to capture + 1 s.
  const int64_t capture_us = 1000 * 33333;
  const int64_t result =
      aligner.TranslateTimestamp(capture_us, capture_us + kSecondUs + 20000);
  EXPECT_NEAR(capture_us + kSecondUs, result, 5000);
}

TEST(TimestampAlignerTest, FastCaptureClockIsHeldBackToSystemTime) {
  TimestampAligner aligner;
  int64_t previous = std::numeric_limits<int64_t>::min();
  for (int i = 0; i < 2000; ++i) {
    const int64_t system_us = 10 * kSecondUs + i * 10000;
    const int64_t capture_us = i * 10010;  // 0.1 % fast
    const int64_t result = aligner.TranslateTimestamp(capture_us, system_us);
    SCOPED_TRACE(i);
    EXPECT_LE(result, system_us);
    if (i > 0) {
      EXPECT_GE(result, previous + 1000);
    }
    previous = result;
  }
}

TEST(TimestampAlignerTest, JumpResetsFilterAndClipBias) {
  ScopedLogRecorder log;
  TimestampAligner aligner;
  // Frame 1 sets the offset to 1 s (the reset from the empty filter).
  EXPECT_EQ(1000000, aligner.TranslateTimestamp(0, 1000000));
  log.lines.clear();
  // Frame 2 arrives 200 ms early on the capture clock: the filtered time lies
  // 100 ms in the future and is held back (clip bias 100 ms).
  EXPECT_EQ(1033000, aligner.TranslateTimestamp(233000, 1033000));
  // Frame 3: offset 933333; 999333 − 100000 is too early, so previous + 1 ms.
  EXPECT_EQ(1034000, aligner.TranslateTimestamp(66000, 1066000));
  EXPECT_FALSE(log.Has("Resetting timestamp translation"));

  // The capture clock jumps ahead by 0.5 s: reset; without the clip bias the
  // result is exactly capture + new offset.
  EXPECT_EQ(1099000, aligner.TranslateTimestamp(599000, 1099000));
  EXPECT_TRUE(
      log.Has("Resetting timestamp translation after averaging 3 "
              "frames. Old offset: 933333, new offset: 500000"));
}

TEST(TimestampAlignerTest, FirstTranslationResetsFromEmptyFilter) {
  ScopedLogRecorder log;
  TimestampAligner aligner;
  EXPECT_EQ(2 * kSecondUs, aligner.TranslateTimestamp(0, 2 * kSecondUs));
  EXPECT_TRUE(
      log.Has("Resetting timestamp translation after averaging 0 "
              "frames. Old offset: 0, new offset: 2000000"));
}

TEST(TimestampAlignerTest, SameSystemTimeTwiceWarnsAndReturnsSystemTime) {
  ScopedLogRecorder log;
  TimestampAligner aligner;
  EXPECT_EQ(5000000, aligner.TranslateTimestamp(4000000, 5000000));
  EXPECT_FALSE(log.Has("too short translated timestamp interval"));
  EXPECT_EQ(5000000, aligner.TranslateTimestamp(4000000, 5000000));
  EXPECT_TRUE(
      log.Has("too short translated timestamp interval: system time "
              "(us) = 5000000, interval (us) = 0"));
}

TEST(TimestampAlignerTest, ExtremeInputsStayDefined) {
  // Application-supplied capture times may be garbage; results stay at or
  // before the system time and nothing overflows (UBSan).
  TimestampAligner aligner;
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t system_us = kSecondUs;
  for (int64_t capture :
       {kMax, kMin, int64_t{0}, kMax - 1, kMin + 1, int64_t{-5}, kMax}) {
    system_us += 10000;
    EXPECT_LE(aligner.TranslateTimestamp(capture, system_us), system_us);
  }
  TimestampAligner aligner2;
  EXPECT_EQ(kMin, aligner2.TranslateTimestamp(0, kMin));
  EXPECT_EQ(kMin, aligner2.TranslateTimestamp(kMax, kMin));
  const int64_t result = aligner2.TranslateTimestamp(kMin, kMax);
  EXPECT_GT(result, kMin);
  EXPECT_LE(result, kMax);
}

}  // namespace
}  // namespace rtc
