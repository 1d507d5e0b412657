#include "ulmo/core/ulmo_log.h"

#include <cstdio>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "testing/log_recorder.h"
#include "ulmo/core/interpreter.h"

namespace Ulmo {
namespace {

void UlmoMessagesToStdout(const char* text) {
  std::fputs(text, stdout);
}

// The library's tests read its messages on stdout, where they print them
// for the whole test program; the SDK's own routing is tested below.
const bool kMessagesOnStdout =
    (Messages().SetSink(&UlmoMessagesToStdout), true);

class SdkLogRouting : public ::testing::Test {
 protected:
  SdkLogRouting() { Messages().SetSink(nullptr); }
  ~SdkLogRouting() override { Messages().SetSink(&UlmoMessagesToStdout); }
};

TEST_F(SdkLogRouting, MessagesAreLogLinesAndNeverReachStdout) {
  ASSERT_TRUE(kMessagesOnStdout);
  test::LogRecorder log(rtc::LS_WARNING);
  testing::internal::CaptureStdout();
  std::unique_ptr<Interpreter> none(Interpreter::createFromFile(nullptr));
  // A message without a line end, a long one and an empty one.
  UlmoPrint("Unsupported data type!");
  UlmoPrint("%s\n", std::string(5000, 'x').c_str());
  UlmoPrint("%s", "");
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(1, log.Count("[Ulmo] NULL file for create interpreter\n"));
  EXPECT_EQ(1, log.Count("[Ulmo] Unsupported data type!\n"));
  EXPECT_EQ(1, log.Count(std::string(5000, 'x') + "\n"));
  EXPECT_EQ(3u, log.Lines().size());
}

}  // namespace
}  // namespace Ulmo
