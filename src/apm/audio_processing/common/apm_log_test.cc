/*
 * Exercises the log formatter through a recording sink, then checks a block averager that shares
 * the file. Record appends what ApmLog_Print hands over to two global vectors, one for the text
 * and one for the reported length, and the tests read both by call order. The fixture empties the
 * vectors and installs the sink before each of its tests, then puts the default sink back.
 */
#include "apm/audio_processing/common/apm_log.h"

#include <string.h>

#include <string>
#include <vector>

#include "apm/audio_processing/aec/block_averager.h"
#include "gtest/gtest.h"
#include "testing/log_recorder.h"

namespace webrtc {

namespace {

std::vector<std::string> g_apm_log_lines;
std::vector<int> g_lengths;

// The text is copied into a string because ApmLog_Print formats into a stack buffer that is gone
// once it returns.
void Record(const char* text, int length) {
  g_apm_log_lines.emplace_back(text);
  g_lengths.push_back(length);
}

class ApmLogTest : public testing::Test {
 protected:
  void SetUp() override {
    g_apm_log_lines.clear();
    g_lengths.clear();
    ApmLog_SetCallback(&Record);
  }
  void TearDown() override { ApmLog_SetCallback(nullptr); }
};

TEST_F(ApmLogTest, PrefixThenMessageToTheSink) {
  char prefix[256] = {};
  snprintf(prefix, sizeof(prefix), "[VantelApm]: (%s: %d) ", "vantel_agc.c",
           42);
  ApmLog_Print(prefix, "gain %d%% of %s\n", 50, "target");
  ASSERT_EQ(1u, g_apm_log_lines.size());
  EXPECT_EQ("[VantelApm]: (vantel_agc.c: 42) gain 50% of target\n",
            g_apm_log_lines[0]);
  EXPECT_EQ(static_cast<int>(g_apm_log_lines[0].size()), g_lengths[0]);
  ApmLog_Print(nullptr, "bare");
  EXPECT_EQ("bare", g_apm_log_lines[1]);
}

TEST_F(ApmLogTest, LongLinesAreCutAt2047Characters) {
  const std::string prefix(100, 'p');
  const std::string body(5000, 'b');
  // The 100 prefix characters leave 1948 bytes for the message, so 1947 characters of the body and
  // the terminator fit: 100 + 1947 = 2047.
  ApmLog_Print(prefix.c_str(), "%s", body.c_str());
  ASSERT_EQ(1u, g_apm_log_lines.size());
  EXPECT_EQ(2047u, g_apm_log_lines[0].size());
  EXPECT_EQ(2047, g_lengths[0]);
  EXPECT_EQ(prefix, g_apm_log_lines[0].substr(0, 100));
  // A prefix that fills the line on its own is cut, never overrun.
  const std::string huge(3000, 'h');
  ApmLog_Print(huge.c_str(), "lost");
  EXPECT_EQ(std::string(2047, 'h'), g_apm_log_lines[1]);
}

TEST_F(ApmLogTest, NullSinkRestoresTheSdkLogNeverStdout) {
  EXPECT_EQ(0, ApmLog_SetCallback(nullptr));
  test::LogRecorder log(rtc::LS_INFO);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ApmLog_Print("[x] ", "to the log %s\n", "100%");
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  // The default sink strips the message's own newline and the log core adds one, so a single
  // newline is expected.
  EXPECT_EQ(1, log.Count("[x] to the log 100%\n"));
  EXPECT_TRUE(g_apm_log_lines.empty());
  EXPECT_EQ(1, apm_simd_enabled());
}

TEST(BlockAveragerTest, AveragesWholeBlocks) {
  BlockAverager avg;
  BlockAverager_Init(&avg, 3);
  EXPECT_TRUE(BlockAverager_IsEmpty(&avg));
  BlockAverager_Add(&avg, 1);
  BlockAverager_Add(&avg, 2);
  EXPECT_FALSE(BlockAverager_IsEmpty(&avg));
  // Two of three values leave the block unfinished, so the average still reads 0; the third gives
  // (1 + 2 + 6) / 3 = 3.
  EXPECT_EQ(0.0f, BlockAverager_Get(&avg));
  BlockAverager_Add(&avg, 6);
  EXPECT_TRUE(BlockAverager_IsEmpty(&avg));
  EXPECT_FLOAT_EQ(3.0f, BlockAverager_Get(&avg));
  BlockAverager_Add(&avg, 9);
  BlockAverager_Reset(&avg);
  EXPECT_TRUE(BlockAverager_IsEmpty(&avg));
  EXPECT_EQ(3u, avg.period);
  EXPECT_EQ(0.0f, BlockAverager_Get(&avg));

  for (uint64_t period : {1u, 0u}) {
    BlockAverager_Init(&avg, period);
    for (float x : {4.0f, -2.5f}) {
      BlockAverager_Add(&avg, x);
      EXPECT_TRUE(BlockAverager_IsEmpty(&avg));
      EXPECT_EQ(x, BlockAverager_Get(&avg));
    }
  }
}

}  // namespace

}  // namespace webrtc
