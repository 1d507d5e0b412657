/*
 * Checks the logger and the timing probes that report through it, by reading back what they wrote.
 * The LoggerTest cases send lines through MARLO_LOG into temporary files, a callback or a recorder
 * of the SDK's log, then split the text into lines and compare them with the expected form. Hooks
 * and minimum level are process-wide, so the fixture resets them after each case. The profiler
 * test has no fixture: it drives a simulated clock, matches the logged reports exactly and
 * restores the level itself.
 */
#include "marlo/engine/logger.h"

#include <stdio.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/engine/profiler.h"
#include "marlo/engine/testing/test_entry.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace marlo {
namespace {

// Returns everything written so far, not just what is new. The flush pushes buffered output out
// before the rewind, and reading up to the end leaves the position there, so later log lines
// append and a test may call this repeatedly on one stream.
std::string ReadAll(FILE* f) {
  fflush(f);
  rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    text.append(buf, n);
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  // Each newline moves start just past it, so it equals the size only when the text ends in a
  // newline. For "a\nb\n" it goes 0, 2, 4, and the size is 4.
  EXPECT_EQ(text.size(), start) << "text after the last newline";
  return lines;
}

// Console, log file and callback installed for one test.
class LoggerTest : public ::testing::Test {
 protected:
  // Connects only the console. Tests that need the log file or the callback install those
  // themselves.
  void SetUp() override {
    console_ = tmpfile();
    file_ = tmpfile();
    ASSERT_TRUE(console_ && file_);
    SetLogConsole(console_);
  }
  void TearDown() override {
    // The hooks are cleared before the files are closed, because Print writes to whatever stream
    // pointers are still set.
    SetLogConsole(nullptr);
    SetLogFile(nullptr);
    SetLogCallback(nullptr);
    SetMinLogLevelForTesting(5);
    fclose(console_);
    fclose(file_);
  }
  FILE* console_ = nullptr;
  FILE* file_ = nullptr;
};

TEST_F(LoggerTest, FiltersByLevelAndFormatsOneLine) {
  MARLO_LOG(4, "quiet %d", 1);
  EXPECT_EQ("", ReadAll(console_));
  // The log call must stay on the very next line, with nothing inserted between, or the expected
  // number no longer matches.
  const int line = __LINE__ + 1;
  MARLO_LOG(5, "loud %d", 2);
  const std::vector<std::string> lines = Lines(ReadAll(console_));
  ASSERT_EQ(1u, lines.size());
  const std::regex format(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: W/MARLO \[logger_test\.cc:)" +
      std::to_string(line) + R"(\] loud 2)");
  EXPECT_TRUE(std::regex_match(lines[0], format)) << lines[0];
}

TEST_F(LoggerTest, LettersAndLongMessages) {
  SetMinLogLevelForTesting(2);
  struct Case {
    int level;
    char letter;
  };
  const Case kCases[] = {{2, 'V'}, {3, 'D'}, {4, 'I'},
                         {5, 'W'}, {6, 'E'}, {7, 'F'}};
  for (const Case& c : kCases)
    MARLO_LOG(c.level, "level");
  // 500 characters overflow the 128 that Print formats into at first, so this goes through its
  // second vsnprintf with the enlarged buffer.
  const std::string long_text(500, 'q');
  MARLO_LOG(6, "%s", long_text.c_str());
  const std::vector<std::string> lines = Lines(ReadAll(console_));
  ASSERT_EQ(7u, lines.size());
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(kCases[i].level);
    EXPECT_NE(std::string::npos,
              lines[i].find(std::string(": ") + kCases[i].letter + "/MARLO ["));
  }
  EXPECT_EQ(long_text, lines[6].substr(lines[6].size() - 500));
  // The space that ends the prefix sits right before the last 500 characters, which shows the
  // message was neither cut nor padded.
  EXPECT_EQ(' ', lines[6][lines[6].size() - 501]);
}

TEST_F(LoggerTest, EveryHookGetsTheLine) {
  std::vector<std::string> called;
  SetLogCallback([&called](int level, const char* tag, int unused,
                           const char* file, int line, const char* function,
                           const char* message) {
    // The line number is left out so that edits above do not break the expected string. The empty
    // function name shows up as the two adjacent bars.
    called.push_back(std::to_string(level) + "|" + tag + "|" +
                     std::to_string(unused) + "|" + file + "|" + function +
                     "|" + message);
  });
  SetLogFile(file_);
  MARLO_ASSERT_FAILED("must set file path");
  ASSERT_EQ(1u, called.size());
  EXPECT_EQ("5|MARLO|-1|logger_test.cc||Assert failed: must set file path",
            called[0]);
  const std::string console = ReadAll(console_);
  // Print builds the line once and writes the same bytes to both streams, so even the time stamps
  // agree.
  EXPECT_EQ(console, ReadAll(file_));
  EXPECT_EQ(1u, Lines(console).size());
}

TEST_F(LoggerTest, WithoutAConsoleLinesGoToTheSdkLogNeverStderr) {
  SetLogConsole(nullptr);
  test::LogRecorder sdk_log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  MARLO_LOG(6, "to the log");
  MARLO_LOG(5, "a warning");
  // Both captures end before the first check, so that failure messages gtest prints are not
  // swallowed.
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ("", out);
  EXPECT_EQ("", err);
  ASSERT_EQ(2u, sdk_log.Lines().size());
  EXPECT_NE(std::string::npos, sdk_log.Lines()[0].find("[E] "));
  EXPECT_NE(std::string::npos, sdk_log.Lines()[0].find("[MARLO]to the log\n"));
  EXPECT_NE(std::string::npos, sdk_log.Lines()[1].find("[W] "));
  EXPECT_NE(std::string::npos, sdk_log.Lines()[1].find("[MARLO]a warning\n"));
}

// Lines from several threads stay whole (and the time stamps come from
// localtime_r: TSan sees no race).
TEST_F(LoggerTest, ThreadsWriteWholeLines) {
  SetLogFile(file_);
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter and length, from 40 times 'a' for thread 0 to 110 times 'h'
      // for thread 7.
      const std::string body(40 + t * 10, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        MARLO_LOG(5, "t%d %s", t, body.c_str());
    });
  }
  for (auto& th : threads)
    th.join();
  const std::vector<std::string> lines = Lines(ReadAll(file_));
  ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
  // One digit and the letters a to h cover exactly eight threads; raising kThreads means widening
  // this pattern.
  const std::regex whole(R"(.*W/MARLO \[logger_test\.cc:\d+\] t(\d) ([a-h]+))");
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
    const int t = std::stoi(m[1]);
    // The body is rebuilt from the thread number in the line, so a fragment of another thread's
    // line gives a wrong letter or length.
    EXPECT_EQ(std::string(40 + t * 10, static_cast<char>('a' + t)), m[2].str());
  }
}

// The timing probes read the simulated clock: no sleeps.
TEST(ProfilerTest, ReportsAndTrimsItsWindow) {
  rtc::ScopedSimulatedClock clock(1000);
  MarloLogCapture log;
  // The reports are logged at level 4, which the default minimum of 5 would drop.
  const int before = SetMinLogLevelForTesting(4);
  CostTimeProfiler profiler("detect", /*report_in_microseconds=*/true);
  for (int i = 1; i <= 30; ++i) {
    profiler.Begin();
    clock.AdvanceUs(i);
    profiler.End();
  }
  // The samples 1 to 30 add up to 465, and 465 / 30 = 15.5 is reported as 15. With 30 held and a
  // limit of 30, the oldest sample is then expected to go, leaving 29.
  profiler.Report(false, 30);
  EXPECT_EQ(1, log.Count(4,
                         "detect cost time(microseconds):count 30 "
                         "Average 15, Max 30, Min 1, last 30"));
  EXPECT_EQ(29u, profiler.SampleCount());
  // 2 ... 30 stayed; with 100 that is 30 samples averaging 564 / 30.
  profiler.Begin();
  clock.AdvanceUs(100);
  profiler.End();
  profiler.Report(false, 30);
  EXPECT_EQ(1, log.Count(4,
                         "detect cost time(microseconds):count 30 "
                         "Average 18, Max 100, Min 2, last 100"));

  CostTimeProfiler ms("render", /*report_in_microseconds=*/false);
  ms.AddSample(1999);
  // With true the report also empties the window, and 1999 microseconds count as 1 millisecond
  // because the fraction is cut off.
  ms.Report(true, 30);
  EXPECT_EQ(1, log.Count(4,
                         "render cost time(milliseconds):count 1 "
                         "Average 1, Max 1, Min 1, last 1"));
  EXPECT_EQ(0u, ms.SampleCount());
  ms.Report(false, 30);  // nothing held: no report, no division by 0

  CostTimeProfiler avg("avg", true);
  avg.AddSample(1);
  avg.AddSample(2);
  avg.Report(false, 30);
  EXPECT_EQ(1, log.Count(4,
                         "avg cost time(microseconds):count 2 Average 1, "
                         "Max 2, Min 1, last 2"));
  {
    // The record reports when it goes out of scope, hence the inner block; 2500 microseconds come
    // out as 2 milliseconds.
    AlgTimingRecord record("scope", false);
    clock.AdvanceUs(2500);
  }
  EXPECT_EQ(1, log.Count(4, "scope cost time(milliseconds):2"));

  // A wall clock set back between Begin and End gives 0, not 2^64 - 5.
  CostTimeProfiler back("back", true);
  back.Begin();
  {
    // The nested clock starts at 10, behind the outer one, which began at 1000 and has only moved
    // forward, so End reads an earlier time than Begin did.
    rtc::ScopedSimulatedClock earlier(10);
    back.End();
  }
  back.Report(false, 30);
  EXPECT_EQ(1, log.Count(4,
                         "back cost time(microseconds):count 1 Average "
                         "0, Max 0, Min 0, last 0"));

  // At the engine's own level 5 the probes stay idle.
  SetMinLogLevelForTesting(5);
  CostTimeProfiler idle("idle", true);
  idle.Begin();
  idle.End();
  idle.AddSample(5);
  idle.Report(false, 30);
  EXPECT_EQ(0u, idle.SampleCount());
  SetMinLogLevelForTesting(before);
}

}  // namespace
}  // namespace marlo
