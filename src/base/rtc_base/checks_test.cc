/*
 * Exercises the check macros, passing and fatal. The death tests run their statement in a child
 * process and match its standard error against a regular expression, so the abort doesn't end the
 * test run.
 */
#include "base/rtc_base/checks.h"

#include <memory>

#include "gtest/gtest.h"

namespace rtc {
namespace {

TEST(ChecksTest, CheckOpStringNamesBothValues) {
  std::unique_ptr<std::string> s(MakeCheckOpString<int, int>(3, 4, "a == b"));
  EXPECT_EQ("a == b (3 vs. 4)", *s);
  std::unique_ptr<std::string> u(
      MakeCheckOpString<unsigned long, unsigned int>(7ul, 9u, "x < y"));
  EXPECT_EQ("x < y (7 vs. 9)", *u);
}

TEST(ChecksTest, PassingChecksDoNothing) {
  int evaluated = 0;
  // The count must end at 1: the condition runs once, and because it holds, no FatalMessage is
  // built.
  RTC_CHECK(++evaluated == 1) << "never printed";
  RTC_CHECK_EQ(2, 1 + 1);
  RTC_CHECK_LT(1u, 2u);
  EXPECT_EQ(1, evaluated);
}

// The errno set inside the statement has to reach the report's header.
TEST(ChecksDeathTest, FailedConditionReportsAndAborts) {
  EXPECT_DEATH(
      {
        errno = 13;
        RTC_CHECK(1 + 1 == 3) << "extra text";
      },
      "\n\n#\n# Fatal error in .*checks_test.cc, line [0-9]+\n"
      "# last system error: 13\n"
      "# Check failed: 1 \\+ 1 == 3\n# extra text\n#\n");
}

TEST(ChecksDeathTest, FailedComparisonShowsValues) {
  int a = 3;
  int b = 4;
  EXPECT_DEATH(RTC_CHECK_EQ(a, b), "# Check failed: a == b \\(3 vs. 4\\)\n");
}

TEST(ChecksDeathTest, ReportIsNotAFormatString) {
  EXPECT_DEATH(RTC_CHECK(false) << "100%s%n", "100%s%n");
}

}  // namespace
}  // namespace rtc
