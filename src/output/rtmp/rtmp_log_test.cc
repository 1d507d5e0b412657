#include "output/rtmp/rtmp_log.h"

#include <string>

#include "gtest/gtest.h"
#include "testing/log_recorder.h"

namespace avcore {
namespace {

// Without a callback the library's lines are the SDK's log lines, at the
// library's level, and never reach the application's stdout or stderr.
TEST(RtmpLogTest, DefaultCallbackWritesToTheSdkLogOnly) {
  RTMP_SetLogCallback(nullptr);
  const int old_level = RTMP_GetLogLevel();
  RTMP_SetLogLevel(RTMP_LOGINFO);
  test::LogRecorder log(rtc::LS_VERBOSE);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  RTMP_Log(RTMP_LOGERROR, "connect failed %d", 7);
  RTMP_Log(RTMP_LOGINFO, "handshake %s", "done");
  RTMP_Log(RTMP_LOGDEBUG, "below the level");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  RTMP_SetLogLevel(old_level);
  EXPECT_EQ("", err);
  EXPECT_EQ("", out);
  ASSERT_EQ(2u, log.Lines().size());
  EXPECT_NE(std::string::npos, log.Lines()[0].find("[E] "));
  EXPECT_EQ(1, log.Count("ERROR: connect failed 7\n"));
  EXPECT_NE(std::string::npos, log.Lines()[1].find("[I] "));
  EXPECT_EQ(1, log.Count("INFO: handshake done\n"));
  EXPECT_EQ(0, log.Count("below the level"));
}

}  // namespace
}  // namespace avcore
