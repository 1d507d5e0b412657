#include "pose/pose_log.h"

#include <cstdio>
#include <string>

#include "gtest/gtest.h"
#include "pose/one_euro_filter.h"
#include "testing/log_recorder.h"
#include "ulmo/core/ulmo_log.h"

namespace {

void PoseMessagesToStdout(const char* text) {
  std::fputs(text, stdout);
}

// The library's tests (and the inference library's under it) read their
// messages on stdout, where they print them for the whole test program;
// the SDK's own routing is tested below.
const bool kPoseMessagesOnStdout =
    (PoseMessages().SetSink(&PoseMessagesToStdout),
     Ulmo::Messages().SetSink(&PoseMessagesToStdout),
     true);

TEST(PoseLogTest, MessagesAreLogLinesAndNeverReachStdout) {
  ASSERT_TRUE(kPoseMessagesOnStdout);
  PoseMessages().SetSink(nullptr);
  test::LogRecorder log(rtc::LS_WARNING);
  testing::internal::CaptureStdout();
  // Each refused setting is one message, without a line end of its own.
  { OneEuroFilter refused(0, 0.0f, 0.0f, 2.0f, 0.0f); }
  const std::string out = testing::internal::GetCapturedStdout();
  PoseMessages().SetSink(&PoseMessagesToStdout);
  EXPECT_EQ("", out);
  for (const char* line : {"num", "freq", "mincutoff", "dcutoff"})
    EXPECT_EQ(1, log.Count(std::string("[Pose] ") + line + " should be > 0\n"))
        << line;
}

}  // namespace
