/*
 * Checks that the detected core count is at least one, matches what sysconf reports and is stable
 * across calls, and that a raw query result is turned into a usable count with the right log
 * lines. Recorder captures those lines by registering as a log sink for as long as it lives.
 */
#include "base/system_wrappers/cpu_info.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "base/rtc_base/logging.h"
#include "gtest/gtest.h"

namespace webrtc {
namespace {

class Recorder : public rtc::LogSink {
 public:
  Recorder() { rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO); }
  ~Recorder() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    lines.push_back(message);
  }
  std::vector<std::string> lines;
};

bool Contains(const std::vector<std::string>& lines, const std::string& s) {
  for (const auto& line : lines) {
    if (line.find(s) != std::string::npos)
      return true;
  }
  return false;
}

TEST(CpuInfoTest, DetectsTheOnlineCores) {
  const uint32_t cores = CpuInfo::DetectNumberOfCores();
  EXPECT_GE(cores, 1u);
  EXPECT_EQ(static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)), cores);
  EXPECT_EQ(cores, CpuInfo::DetectNumberOfCores());
}

TEST(CpuInfoTest, QueryResultAndLogLines) {
  Recorder log;
  EXPECT_EQ(8u, internal::NumberOfCoresFromQuery(8));
  EXPECT_TRUE(Contains(log.lines, "Available number of cores: 8"));
  EXPECT_FALSE(Contains(log.lines, "Failed to get number of cores"));

  // Emptied so that the checks below see only the second call; its failed query of -1 falls back
  // to one core and logs both lines.
  log.lines.clear();
  EXPECT_EQ(1u, internal::NumberOfCoresFromQuery(-1));
  EXPECT_TRUE(Contains(log.lines, "Failed to get number of cores"));
  EXPECT_TRUE(Contains(log.lines, "Available number of cores: 1"));
}

}  // namespace
}  // namespace webrtc
