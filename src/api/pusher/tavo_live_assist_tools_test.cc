#include "api/pusher/tavo_live_assist_tools.h"

#include <string>

#include "gtest/gtest.h"
#include "testing/simulated_clock.h"

namespace {

TEST(TavoLiveAssistToolsTest, StringLengthCountsNonZeroUtf16Bytes) {
  struct Case {
    const char* utf8;
    int32_t length;
  };
  const Case kCases[] = {
      {"", 0},
      {"ab", 2},
      {"a\u4e2d", 3},
      // U+4E00's code unit has a zero low byte.
      {"\u4e00", 1},
      {"\u00e9", 1},  // 0x00e9
      {"\u0100", 1},  // 0x0100
      {"\u0101", 2},
      // A surrogate pair: 0xd83d 0xde00 (one zero byte).
      {"\U0001f600", 3},
      // Ill-formed bytes count as U+FFFD each.
      {"\xff", 2},
      {"\xe4\xb8", 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(c.length, TavoLiveAssistTools::getStringlength(c.utf8));
  }
  EXPECT_EQ(1, TavoLiveAssistTools::getStringlength(std::string("\0a", 2)));
}

TEST(TavoLiveAssistToolsTest, Md5AsLowerCaseHex) {
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e",
            TavoLiveAssistTools::stringMD5(""));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72",
            TavoLiveAssistTools::stringMD5("abc"));
}

TEST(TavoLiveAssistToolsTest, ClocksFollowTheBaseClock) {
  rtc::ScopedSimulatedClock clock(1796976000123);
  EXPECT_EQ(1796976000123u, TavoLiveAssistTools::getCurrentTime());
  EXPECT_EQ(1796976000123000, TavoLiveAssistTools::getCurrentTimeUs());
  clock.AdvanceUs(1500);
  EXPECT_EQ(1796976000124u, TavoLiveAssistTools::getCurrentTime());
  EXPECT_EQ(1796976000124500, TavoLiveAssistTools::getCurrentTimeUs());
}

}  // namespace
