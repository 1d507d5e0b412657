/*
 * Exercises the debug feed through its static functions: dropping while hidden, formatting and
 * sink delivery while shown, and the line limit under concurrent writers. Flag, sink and page are
 * process-wide, so the fixture resets them before and after each test; otherwise one test's lines
 * would show up in the next.
 */
#include "api/pusher/tavo_push_debug_log.h"

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

class TavoPushDebugLogTest : public testing::Test {
 protected:
  TavoPushDebugLogTest() { Reset(); }
  ~TavoPushDebugLogTest() override { Reset(); }
  static void Reset() {
    TavoPushDebugLog::setDebugViewShown(false);
    // Sinks capture locals of a test body by reference, so none may stay installed after it.
    TavoPushDebugLog::setSink(nullptr);
    TavoPushDebugLog::clearLines();
  }
};

TEST_F(TavoPushDebugLogTest, HiddenOverlayKeepsNothing) {
  EXPECT_FALSE(TavoPushDebugLog::debugViewShown());
  int sunk = 0;
  TavoPushDebugLog::setSink([&](const std::string&) { ++sunk; });
  TavoPushDebugLog::addDebugLog("Pusher Init, Version:%s", "4.4.8");
  TavoPushDebugLog::addDebugLine("CallBack - Push Started");
  EXPECT_TRUE(TavoPushDebugLog::lines().empty());
  EXPECT_EQ(0, sunk);
}

TEST_F(TavoPushDebugLogTest, ShownOverlayKeepsFormattedLines) {
  TavoPushDebugLog::setDebugViewShown(true);
  std::vector<std::string> sunk;
  TavoPushDebugLog::setSink([&](const std::string& l) { sunk.push_back(l); });
  TavoPushDebugLog::addDebugLog("Pusher Init, Version:%s", "4.4.8");
  TavoPushDebugLog::addDebugLog(nullptr);
  TavoPushDebugLog::addDebugLog("CallBack - SDK Error:%x", 0x30020905u);
  // Long enough to show that the buffer follows the measured length; the null format above adds no
  // entry.
  const std::string long_line(5000, 'x');
  TavoPushDebugLog::addDebugLog("%s", long_line.c_str());
  const std::vector<std::string> kExpected = {
      "Pusher Init, Version:4.4.8", "CallBack - SDK Error:30020905", long_line};
  EXPECT_EQ(kExpected, TavoPushDebugLog::lines());
  EXPECT_EQ(kExpected, sunk);

  // Hiding stops the feed; lines already kept stay.
  TavoPushDebugLog::setDebugViewShown(false);
  TavoPushDebugLog::addDebugLog("late");
  EXPECT_EQ(3u, TavoPushDebugLog::lines().size());
}

TEST_F(TavoPushDebugLogTest, PageKeepsTheLatestLinesFromManyThreads) {
  TavoPushDebugLog::setDebugViewShown(true);
  std::vector<std::thread> writers;
  // 4 x 1500 = 6000 lines plus "last" make 6001, so the page must drop the oldest 1001.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 1500; ++i)
        TavoPushDebugLog::addDebugLog("w%d %d", t, i);
    });
  }
  for (auto& w : writers)
    w.join();
  // Written after the joins, so no writer can follow it.
  TavoPushDebugLog::addDebugLine("last");
  const std::vector<std::string> lines = TavoPushDebugLog::lines();
  ASSERT_EQ(TavoPushDebugLog::kMaxLines, lines.size());
  EXPECT_EQ("last", lines.back());
}

}  // namespace
