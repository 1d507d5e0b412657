#include <cstdio>
#include <string>

#include "gtest/gtest.h"
#include "nexa/nexa_base.h"
#include "testing/log_recorder.h"

namespace {

void NexaMessagesToStdout(const char* text) {
  std::fputs(text, stdout);
}

// The library's tests read its messages on stdout (StdoutCapture), where
// they print them for the whole test program; the SDK's own routing is
// tested below.
const bool kNexaMessagesOnStdout =
    (nexa_set_print_sink(&NexaMessagesToStdout), true);

TEST(NexaPrintTest, MessagesAreLogLinesAndNeverReachStdout) {
  ASSERT_TRUE(kNexaMessagesOnStdout);
  nexa_set_print_sink(nullptr);
  test::LogRecorder log(rtc::LS_WARNING);
  testing::internal::CaptureStdout();
  nexa_report(nexa_message(NEXA_RET_ERR_PARA), "nexa_cg_conv.cc", 379);
  nexa_print("NEXA_ERROR: %s", "no line end");
  nexa_print("%s", "");
  const std::string out = testing::internal::GetCapturedStdout();
  nexa_set_print_sink(&NexaMessagesToStdout);
  EXPECT_EQ("", out);
  EXPECT_EQ(1, log.Count("[Nexa] Error occurred: "));
  EXPECT_EQ(1, log.Count("File:nexa_cg_conv.cc:379\n"));
  EXPECT_EQ(1, log.Count("[Nexa] NEXA_ERROR: no line end\n"));
  EXPECT_EQ(2u, log.Lines().size());
}

}  // namespace
