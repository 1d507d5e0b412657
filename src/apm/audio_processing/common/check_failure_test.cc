/*
 * Drives the check macros through small helper functions, since each death test needs an
 * expression that ends the process. The failing cases match the text on standard error against a
 * regular expression, and the passing cases show that execution carries on.
 */
#include "apm/audio_processing/common/check_failure.h"

#include "gtest/gtest.h"

namespace {

void CheckSparsity(int sparsity) {
  APM_CHECK(sparsity >= 1) << "with " << sparsity;
}

void CheckCounter(int counter) {
  APM_CHECK_NE(0, counter);
}

void CheckDivisible(int a, int b) {
  APM_CHECK(a % b == 0);
}

int Guarded(int value) {
  APM_ASSERT(value > 0);
  return value;
}

class CheckFailureDeathTest : public testing::Test {
 protected:
  // The threadsafe style runs the test binary afresh for the dying child instead of continuing
  // from a bare fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CheckFailureDeathTest, ReportHasHeaderConditionAndClosingLine) {
  EXPECT_DEATH(CheckSparsity(0),
               "\n\n#\n# Fatal error in .*check_failure_test\\.cc, line "
               "[0-9]+\n# last system error:    \n# Check failed: sparsity "
               ">= 1\n# with 0\n#\n$");
}

TEST_F(CheckFailureDeathTest, ComparisonShowsBothValues) {
  EXPECT_DEATH(CheckCounter(0), "# Check failed: 0 != counter \\(0 vs\\. 0\\)");
}

TEST_F(CheckFailureDeathTest, PercentSignsArePrintedUnchanged) {
  // The stringised condition contains a percent sign, so this would come out garbled if the report
  // were used as a printf format.
  EXPECT_DEATH(CheckDivisible(7, 2), "Check failed: a % b == 0\n");
}

TEST_F(CheckFailureDeathTest, PlatformAssertionNamesExpressionAndFunction) {
  EXPECT_EQ(3, Guarded(3));
  EXPECT_DEATH(Guarded(0),
               "check_failure_test\\.cc:[0-9]+: .*Guarded.*: "
               "Assertion `value > 0' failed");
}

TEST(CheckFailureTest, PassingChecksDoNothing) {
  CheckSparsity(2);
  CheckCounter(1);
  CheckDivisible(6, 3);
  std::string* text = vantel_apm::CheckOpMessage(5, -2, "x == y");
  EXPECT_EQ("x == y (5 vs. -2)", *text);
  delete text;
}

}  // namespace
