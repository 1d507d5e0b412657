/*
 * Checks the text that front-end log calls produce and which sinks receive it. Two recording
 * sinks, one on channel 2 and one on channel 0, are registered before each test; the tests log
 * through LogPrintf or the macros and compare the recorded lines. LogMessage is given pointers to
 * sinks the fixture owns, so they are removed again before the fixture is destroyed.
 */
#include "core/duv_log.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace avbase {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

class RecordingSink : public rtc::LogSink {
 public:
  explicit RecordingSink(int32_t channel) : rtc::LogSink(channel) {}
  void OnLogMessage(const std::string& message) override {
    lines.push_back(message);
  }
  std::vector<std::string> lines;
};

class LogPrintfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rtc::LogMessage::AddLogToStream(&file_channel_, rtc::LS_VERBOSE);
    rtc::LogMessage::AddLogToStream(&other_channel_, rtc::LS_VERBOSE);
  }
  void TearDown() override {
    rtc::LogMessage::RemoveLogToStream(&file_channel_);
    rtc::LogMessage::RemoveLogToStream(&other_channel_);
  }
  RecordingSink file_channel_{2};
  RecordingSink other_channel_{0};
};

TEST_F(LogPrintfTest, TagThenTextOnChannelTwo) {
  LogPrintf(LogLevel::kInfo, "X", "a/b/file.cc", 12, "hello %d", 7);
  EXPECT_THAT(file_channel_.lines,
              ElementsAre("[I] (file.cc:12): [X]hello 7\n"));
  // Front-end lines stay off sinks of other channels.
  EXPECT_TRUE(other_channel_.lines.empty());
}

TEST_F(LogPrintfTest, MacrosNameTheFileWithoutExtension) {
  DUV_LOGE("T", "boom");
  ASSERT_EQ(1u, file_channel_.lines.size());
  // The line number is left out of the match, so edits higher up do not break the test.
  EXPECT_THAT(file_channel_.lines[0], HasSubstr("[E] (duv_log_test:"));
  EXPECT_THAT(file_channel_.lines[0], EndsWith("): [T]boom\n"));
}

// The limit covers tag and text together. "[tag]" uses 5 of the 2047 characters and leaves 2042
// for the text; a tag of 3000 fills the space after "[" with 2046, so its closing bracket and the
// text are lost.
TEST_F(LogPrintfTest, LongTextIsCutAt2047Characters) {
  const std::string text(5000, 'a');
  LogPrintf(LogLevel::kWarning, "tag", nullptr, 0, "%s", text.c_str());
  const std::string long_tag(3000, 't');
  LogPrintf(LogLevel::kWarning, long_tag.c_str(), nullptr, 0, "%s", "lost");
  LogPrintf(LogLevel::kWarning, nullptr, nullptr, 0, "no tag");
  ASSERT_EQ(3u, file_channel_.lines.size());
  // "[W] " + 2047 characters + "\n".
  EXPECT_EQ("[W] [tag]" + std::string(2047 - 5, 'a') + "\n",
            file_channel_.lines[0]);
  EXPECT_EQ("[W] [" + std::string(2046, 't') + "\n", file_channel_.lines[1]);
  EXPECT_EQ("[W] []no tag\n", file_channel_.lines[2]);
}

TEST_F(LogPrintfTest, FilteredLinesEvaluateNothing) {
  // Leaves a single sink with a minimum of warning, so the information macro has no taker and must
  // skip its arguments. TearDown later removes both sinks again, so removal has to accept one that
  // is not registered.
  rtc::LogMessage::RemoveLogToStream(&file_channel_);
  rtc::LogMessage::RemoveLogToStream(&other_channel_);
  rtc::LogMessage::AddLogToStream(&file_channel_, rtc::LS_WARNING);
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  DUV_LOGI("T", "%d", count());
  DUV_LOGW("T", "%d", count());
  EXPECT_EQ(1, evaluated);
  EXPECT_EQ(1u, file_channel_.lines.size());
  // A level past the enumerators is clamped, so 9 logs as "NONE".
  LogPrintf(static_cast<LogLevel>(9), "T", nullptr, 0, "x");
  EXPECT_EQ("[NONE] [T]x\n", file_channel_.lines.back());
}

}  // namespace
}  // namespace avbase
