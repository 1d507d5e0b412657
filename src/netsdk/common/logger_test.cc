/*
 * Checks the logger's line format, level filtering and choice of destination. Most tests install a
 * ScopedNetsdkLog, call Print with a fixed file, line and function so that the text is
 * predictable, and compare the captured lines. The tests without a callback record the RTC log and
 * capture the standard streams instead. Since Logger is one instance for the whole process, those
 * tests set its parameters back before asserting.
 */
#include "netsdk/common/logger.h"

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "netsdk/common/framework_utils.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace zephnet {
namespace {

using zephnet_test::ScopedNetsdkLog;

TEST(NetsdkLoggerTest, PrefixesByTagAndTimeStamps) {
  struct Case {
    const char* tag;
    bool time;
    const char* expected;  // a regular expression for the whole line
  };
  const char* const kStamp =
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\])";
  // A null tag and an empty one must look the same: the tag's brackets vanish altogether instead
  // of staying empty.
  const Case kCases[] = {
      {"tr1", false, R"(\[INFO\]<NETSDK>\[tr1\]\[file\.cc->Func:42\] hello 7)"},
      {nullptr, false, R"(\[INFO\]<NETSDK>\[file\.cc->Func:42\] hello 7)"},
      {"", false, R"(\[INFO\]<NETSDK>\[file\.cc->Func:42\] hello 7)"},
      {"tr1", true, R"(\[INFO\]<NETSDK>\[tr1\]\[file\.cc->Func:42\] hello 7)"},
      {nullptr, true, R"(\[INFO\]<NETSDK>\[file\.cc->Func:42\] hello 7)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.tag ? c.tag : "(null)") +
                 (c.time ? " with time" : ""));
    ScopedNetsdkLog log(kLogDebug, c.time);
    Logger::Instance().Print("/src/netsdk/file.cc", 42, "Func", kLogInfo, c.tag,
                             "hello %d", 7);
    ASSERT_EQ(1u, log.Lines().size());
    const std::string pattern =
        (c.time ? std::string(kStamp) : std::string()) + c.expected;
    // No line terminator is appended.
    EXPECT_TRUE(std::regex_match(log.Lines()[0], std::regex(pattern)))
        << log.Lines()[0];
  }
}

TEST(NetsdkLoggerTest, TimeStampComesFromTheProcessClock) {
  // Drives both clocks read in this test, the wall clock behind the time stamp and the monotonic
  // one behind ZephnetNowMillis.
  rtc::ScopedSimulatedClock clock(/*start_ms=*/1234);
  ScopedNetsdkLog log(kLogDebug, /*enable_time=*/true);
  Logger::Instance().Print("f.cc", 1, "F", kLogError, nullptr, "x");
  ASSERT_EQ(1u, log.Lines().size());
  // 1234 ms after the epoch, in local time: the milliseconds are 234.
  EXPECT_THAT(log.Lines()[0],
              testing::MatchesRegex(R"(\[.*:01\.234\]\[ERROR\].*)"));
  EXPECT_EQ(1234, ZephnetNowMillis());
}

TEST(NetsdkLoggerTest, FileWithoutSlashIsKeptWhole) {
  ScopedNetsdkLog log;
  Logger::Instance().Print("plain.cc", 3, "F", kLogWarn, nullptr, "m");
  EXPECT_EQ("[WARN]<NETSDK>[plain.cc->F:3] m", log.Lines().at(0));
}

TEST(NetsdkLoggerTest, SetLogParamAnnouncesInTheSdkLogNeverOnStdout) {
  test::LogRecorder sdk_log(rtc::LS_INFO);
  testing::internal::CaptureStdout();
  int user_data = 0;
  Logger::Instance().SetLogParam(&user_data, nullptr, 3, false);
  const std::string out = testing::internal::GetCapturedStdout();
  // Restores the defaults before the checks, so a failed assertion cannot leave minimum level 3
  // behind for later tests. It announces itself too, which is why the first recorded line is
  // examined.
  Logger::Instance().SetLogParam(nullptr, nullptr, kLogDebug, true);
  EXPECT_EQ("", out);
  ASSERT_FALSE(sdk_log.Lines().empty());
  EXPECT_THAT(
      sdk_log.Lines()[0],
      testing::ContainsRegex("<NETSDK> set log param, user data=0x[0-9a-f]+, "
                             "callback=.*, min level=3, enable time=0\n$"));
}

TEST(NetsdkLoggerTest, SetLogParamIsSilentWhenACallbackTakesTheLog) {
  testing::internal::CaptureStdout();
  // Built on the heap so that installing the callback falls inside the stdout capture while the
  // object can still be removed after it.
  auto log = std::make_unique<ScopedNetsdkLog>();
  const std::string out = testing::internal::GetCapturedStdout();
  // The announcement must not reach the new callback either.
  EXPECT_TRUE(log->Lines().empty());
  log.reset();
  EXPECT_EQ("", out);
}

TEST(NetsdkLoggerTest, MinimumLevelRules) {
  ScopedNetsdkLog log(3);
  Logger& logger = Logger::Instance();
  EXPECT_FALSE(logger.IsEnabled(2));
  EXPECT_TRUE(logger.IsEnabled(4));
  EXPECT_FALSE(logger.IsEnabled(5));

  // Out of range: the previous minimum stays.
  logger.SetLogParam(&log, nullptr, 7, false);
  EXPECT_EQ(3, logger.min_level());

  ScopedNetsdkLog all(kLogSensitive);
  EXPECT_TRUE(logger.IsEnabled(0));
  // With minimum 0, level 5 would pass a plain comparison; the separate upper limit stops it.
  EXPECT_FALSE(logger.IsEnabled(5));
}

TEST(NetsdkLoggerTest, MinusOneSilencesEvenDirectPrints) {
  ScopedNetsdkLog log(-1);
  EXPECT_FALSE(Logger::Instance().IsEnabled(kLogError));
  // Print does not ask IsEnabled, so this line is dropped by the callback branch's own test for
  // -1. The macro below stops earlier, at IsEnabled.
  Logger::Instance().Print("f.cc", 1, "F", kLogError, nullptr, "dropped");
  ZLOGE("dropped too");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(NetsdkLoggerTest, LevelZeroReachesTheCallbackOnlyAtMinimumZero) {
  {
    ScopedNetsdkLog log(kLogDebug);
    // Minimum 1 is above level 0, so the callback branch drops the line.
    Logger::Instance().Print("f.cc", 1, "F", kLogSensitive, nullptr, "s");
    EXPECT_TRUE(log.Lines().empty());
  }
  ScopedNetsdkLog log(kLogSensitive);
  Logger::Instance().Print("f.cc", 1, "F", kLogSensitive, nullptr, "s");
  // Level 0 has no name.
  EXPECT_EQ("[]<NETSDK>[f.cc->F:1] s", log.Lines().at(0));
}

TEST(NetsdkLoggerTest, WithoutCallbackLinesGoToTheSdkLogOnly) {
  // Set before the recorder exists, so the announcement is not among the two lines counted below.
  Logger::Instance().SetLogParam(nullptr, nullptr, kLogError, false);
  test::LogRecorder sdk_log(rtc::LS_VERBOSE);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The level test belongs to the call sites; Print itself writes.
  Logger::Instance().Print("f.cc", 9, "F", kLogDebug, "t", "to the log");
  // The trailing newline is stripped and the log core adds its own, so the recorded line ends in
  // exactly one.
  Logger::Instance().Print("f.cc", 10, "F", kLogError, nullptr, "bad\n");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::vector<std::string> lines = sdk_log.Lines();
  Logger::Instance().SetLogParam(nullptr, nullptr, kLogDebug, true);
  EXPECT_EQ("", out);
  EXPECT_EQ("", err);
  ASSERT_EQ(2u, lines.size());
  EXPECT_THAT(lines[0], testing::HasSubstr("[D] "));
  EXPECT_THAT(lines[0],
              testing::EndsWith("[DEBUG]<NETSDK>[t][f.cc->F:9] to the log\n"));
  EXPECT_THAT(lines[1], testing::HasSubstr("[E] "));
  EXPECT_THAT(lines[1], testing::EndsWith("[ERROR]<NETSDK>[f.cc->F:10] bad\n"));
}

TEST(NetsdkLoggerTest, MacrosFormatOnlyEnabledLevels) {
  ScopedNetsdkLog log(kLogWarn);
  int formatted = 0;
  // Counts how often a log argument is evaluated. ZLOGI is below the minimum, so its argument is
  // never touched; ZLOGW_T evaluates it once and prints "once 1".
  auto count = [&] { return ++formatted; };
  ZLOGI("never %d", count());
  ZLOGW_T("tag", "once %d", count());
  EXPECT_EQ(1, formatted);
  ASSERT_EQ(1u, log.Lines().size());
  EXPECT_THAT(log.Lines()[0], testing::HasSubstr("[WARN]<NETSDK>[tag]["));
  EXPECT_THAT(log.Lines()[0], testing::EndsWith("] once 1"));
}

}  // namespace
}  // namespace zephnet
