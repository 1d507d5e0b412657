/*
 * Checks the log core through sinks that record what they receive, and adds small tests for
 * Location and the trace stubs. Log state is process-wide, so the fixture removes the sinks
 * registered through Add and silences the console after each test. Tests that call AddLogToStream
 * directly must remove their sinks themselves. Many tests build a LogMessage as a temporary: it is
 * destroyed at the end of its statement, so the line has been delivered before the next statement
 * runs.
 */
#include "base/rtc_base/logging.h"

#include <string>
#include <vector>

#include "base/rtc_base/location.h"
#include "base/rtc_base/trace_event.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rtc {
namespace logging_test {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class RecordingSink : public LogSink {
 public:
  explicit RecordingSink(int32_t channel = 0) : LogSink(channel) {}
  void OnLogMessage(const std::string& message) override {
    // Copies the text, newline included, so expected lines end in "\n".
    lines.push_back(message);
  }
  std::vector<std::string> lines;
};

// Leaves the process-wide log state as it found it.
class LoggingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // One removal per Add call, which also balances a sink that was added twice.
    for (LogSink* s : added_)
      LogMessage::RemoveLogToStream(s);
    LogMessage::SetConsoleSeverity(LS_NONE);
  }
  void Add(LogSink* sink, LoggingSeverity min) {
    LogMessage::AddLogToStream(sink, min);
    added_.push_back(sink);
  }
  std::vector<LogSink*> added_;
};

TEST_F(LoggingTest, LowestWantedSeverityFollowsSinksAndConsole) {
  // With nothing registered the minimum is LS_NONE, so each severity from 0 to 5 is refused.
  for (int sev = LS_SENSITIVE; sev <= LS_ERROR; ++sev)
    EXPECT_FALSE(LogMessage::IsLoggable(static_cast<LoggingSeverity>(sev)));

  RecordingSink info_sink, verbose_sink;
  LogMessage::AddLogToStream(&info_sink, LS_INFO);
  LogMessage::AddLogToStream(&verbose_sink, LS_VERBOSE);
  EXPECT_TRUE(LogMessage::IsLoggable(LS_VERBOSE));
  // Removing the more talkative sink must raise the minimum from LS_VERBOSE back to LS_INFO.
  LogMessage::RemoveLogToStream(&verbose_sink);
  EXPECT_FALSE(LogMessage::IsLoggable(LS_VERBOSE));
  EXPECT_TRUE(LogMessage::IsLoggable(LS_INFO));

  // The console alone must be able to lower the minimum while the sink stays at LS_INFO.
  LogMessage::SetConsoleSeverity(LS_VERBOSE);
  EXPECT_TRUE(LogMessage::IsLoggable(LS_VERBOSE));
  LogMessage::SetConsoleSeverity(LS_NONE);
  LogMessage::RemoveLogToStream(&info_sink);
  // Removing an unknown sink changes nothing.
  LogMessage::RemoveLogToStream(&info_sink);
  EXPECT_EQ(LS_NONE, LogMessage::GetMinLogSeverity());
}

TEST_F(LoggingTest, ChannelsAndMinimumsSelectSinks) {
  RecordingSink ch0(0), ch2(2), errors_only(0);
  Add(&ch0, LS_VERBOSE);
  Add(&ch2, LS_VERBOSE);
  Add(&errors_only, LS_ERROR);

  // Channel 2 matches `ch2` alone; `ch0` is skipped because a sink on channel 0 does not listen to
  // other channels.
  LogMessage(nullptr, 0, LS_INFO, ERRCTX_NONE, 0, 2).stream() << "two";
  // Channel 0 goes to both channels, but LS_WARNING is below the minimum of `errors_only`.
  LogMessage(nullptr, 0, LS_WARNING, ERRCTX_NONE, 0, 0).stream() << "zero";

  EXPECT_EQ((std::vector<std::string>{"[W] zero\n"}), ch0.lines);
  EXPECT_EQ((std::vector<std::string>{"[I] two\n", "[W] zero\n"}), ch2.lines);
  EXPECT_TRUE(errors_only.lines.empty());
}

TEST_F(LoggingTest, LinePrefixes) {
  RecordingSink sink;
  Add(&sink, LS_SENSITIVE);
  struct Case {
    const char* file;
    const char* expected_start;
  };
  // Covers both path separators, a mix of them, a bare name, and a null file, which drops the
  // location and its line number.
  const Case kCases[] = {
      {"a/b/c", "[W] (c:12): x\n"},  {"C:\\a\\b", "[W] (b:12): x\n"},
      {"a/b\\c", "[W] (c:12): x\n"}, {"plain.cc", "[W] (plain.cc:12): x\n"},
      {nullptr, "[W] x\n"},
  };
  for (const Case& c : kCases) {
    sink.lines.clear();
    LogMessage(c.file, 12, LS_WARNING).stream() << "x";
    ASSERT_EQ(1u, sink.lines.size());
    EXPECT_EQ(c.expected_start, sink.lines[0]);
  }

  sink.lines.clear();
  // The explicit std::string and the trailing channel select the tag overload rather than the one
  // taking an error context.
  LogMessage(nullptr, 0, LS_INFO, std::string("tag"), 0).stream() << "t";
  LogMessage(nullptr, 0, LS_INFO, "tag", "label", 0).stream() << "u";
  LogMessage(nullptr, 0, LS_INFO, "tag", "", 0).stream() << "v";
  // The forwarding constructor adds no label, so the sink sees the bare text.
  LogMessage(LS_ERROR).stream() << "forwarded";
  EXPECT_EQ((std::vector<std::string>{"[I] tag: t\n", "[I] tag_label: u\n",
                                      "[I] tag: v\n", "forwarded\n"}),
            sink.lines);
}

TEST_F(LoggingTest, ErrorContextEndsTheLine) {
  RecordingSink sink;
  Add(&sink, LS_SENSITIVE);
  // Context 2 has no name in the enum: the code is printed in hex, but no errno text follows.
  LogMessage(nullptr, 0, LS_ERROR, static_cast<LogErrorContext>(2), 255)
          .stream()
      << "code";
  // -1 is printed as its 32-bit pattern, ffffffff.
  LogMessage(nullptr, 0, LS_ERROR, static_cast<LogErrorContext>(2), -1).stream()
      << "neg";
  // Set right before the macro, which reads errno when it builds the line.
  errno = ENOENT;
  RTC_LOG_ERRNO(LS_ERROR) << "open";
  ASSERT_EQ(3u, sink.lines.size());
  EXPECT_EQ("[E] code : [0x000000ff]\n", sink.lines[0]);
  EXPECT_EQ("[E] neg : [0xffffffff]\n", sink.lines[1]);
  // The leading ".*" skips the label and location, because the macro passes this file's name and
  // line number.
  EXPECT_THAT(sink.lines[2],
              MatchesRegex(".*open : \\[0x00000002\\] No such file or "
                           "directory\n"));
}

TEST_F(LoggingTest, ThreadPrefixNamesProcessAndThread) {
  RecordingSink sink;
  Add(&sink, LS_INFO);
  LogMessage::SetThreadPrefix(true);
  LogMessage("f", 1, LS_INFO).stream() << "x";
  // Switched off here because TearDown does not reset the prefix.
  LogMessage::SetThreadPrefix(false);
  ASSERT_EQ(1u, sink.lines.size());
  EXPECT_THAT(sink.lines[0], MatchesRegex("\\[[0-9]+:[0-9]+\\] \\[I\\] "
                                          "\\(f:1\\): x\n"));
}

TEST_F(LoggingTest, SinkAddedTwiceReceivesTwiceUntilRemoved) {
  RecordingSink sink;
  LogMessage::AddLogToStream(&sink, LS_INFO);
  LogMessage::AddLogToStream(&sink, LS_INFO);
  RTC_LOG(LS_INFO) << "a";
  // Drops one of the two registrations, so "b" still arrives once.
  LogMessage::RemoveLogToStream(&sink);
  RTC_LOG(LS_INFO) << "b";
  LogMessage::RemoveLogToStream(&sink);
  RTC_LOG(LS_INFO) << "c";
  // Two copies of "a", one of "b" and none of "c".
  ASSERT_EQ(3u, sink.lines.size());
  EXPECT_THAT(sink.lines[2], HasSubstr("b\n"));
}

TEST_F(LoggingTest, SinkMayLogFromItsCallback) {
  struct EchoSink : LogSink {
    void OnLogMessage(const std::string& m) override {
      lines.push_back(m);
      // Only the first line triggers an echo; without this test each echo would log another one
      // without end.
      if (lines.size() == 1)
        RTC_LOG(LS_INFO) << "echo";
    }
    std::vector<std::string> lines;
  } sink;
  Add(&sink, LS_INFO);
  // The echo is emitted while the outer line's delivery still holds the log lock, so this would
  // hang if the lock were not recursive.
  RTC_LOG(LS_INFO) << "first";
  EXPECT_EQ(2u, sink.lines.size());
}

TEST_F(LoggingTest, ConsoleLineCarriesLocalTimeStamp) {
  LogMessage::SetConsoleSeverity(LS_WARNING);
  ::testing::internal::CaptureStderr();
  LogMessage(nullptr, 0, LS_WARNING).stream() << "shown";
  LogMessage(nullptr, 0, LS_INFO).stream() << "hidden";
  LogMessage::SetConsoleSeverity(LS_NONE);
  // The console is back at LS_NONE, so even an error stays out of the captured text.
  LogMessage(nullptr, 0, LS_ERROR).stream() << "silenced";
  const std::string out = ::testing::internal::GetCapturedStderr();
  // MatchesRegex must match the whole output, which also proves that neither "hidden" nor
  // "silenced" was written.
  EXPECT_THAT(out, MatchesRegex("\\[[0-9]{4}-[0-9]{2}-[0-9]{2} "
                                "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\] "
                                "\\[W\\] shown\n"));
}

TEST(LocationTest, PrintsFunctionAndFileLine) {
  EXPECT_EQ("Unknown@Unknown", Location().ToString());

  const Location here = RTC_FROM_HERE;
  EXPECT_STREQ("TestBody", here.function_name());
  // The directories and the ".cc" extension are gone from the text.
  EXPECT_THAT(here.file_and_line(), MatchesRegex("logging_test:[0-9]+"));

  const std::string long_name(300, 'f');
  // 300 characters plus "@x:1" make 304, cut to the 255 that fit beside the terminator.
  EXPECT_EQ(255u, Location(long_name.c_str(), "x:1").ToString().size());
}

TEST(TraceEventTest, EveryCategoryIsDisabled) {
  // The call returns a pointer to the category's flag, hence the dereference.
  EXPECT_EQ(0, *webrtc::EventTracer::GetCategoryEnabled("webrtc"));
  EXPECT_EQ(0, *webrtc::EventTracer::GetCategoryEnabled("anything"));
  // Passes if construction and destruction go through with the category disabled.
  webrtc::ScopedTraceEvent scoped("webrtc", "Run", "name", "t");
}

}  // namespace logging_test
}  // namespace rtc
