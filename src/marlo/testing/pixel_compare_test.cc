// The pixel comparison helper: tolerance, and the three pictures it leaves
// behind when pictures differ.
#include "marlo/testing/pixel_compare.h"

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace marlo {
namespace {

// One value differs by 2, so a tolerance of 2 passes and 1 fails.
TEST(MarloPixelCompareTest, ToleranceAndFailurePictures) {
  const std::vector<uint8_t> expected(4 * 2 * 4, 100);
  std::vector<uint8_t> actual = expected;
  actual[5] = 102;
  EXPECT_TRUE(ComparePixels("near", actual, expected, 4, 2, 4, 2));
  // Two values against 32 fail the size check, which returns before writing pictures.
  EXPECT_FALSE(ComparePixels("short", {1, 2}, expected, 4, 2, 4, 2));

  const ::testing::AssertionResult result =
      ComparePixels("far", actual, expected, 4, 2, 4, 1);
  ASSERT_FALSE(result);
  const std::string message = result.message();
  EXPECT_NE(std::string::npos, message.find("worst 2 at pixel 1 channel 1"))
      << message;
  for (const char* suffix : {"actual", "expected", "diff"}) {
    const std::string needle = std::string(suffix) + ": ";
    const size_t at = message.find(needle);
    ASSERT_NE(std::string::npos, at) << message;
    // A path ends at the next line break. The last one has none: find returns npos, the count
    // exceeds what remains, and substr stops at the end of the message.
    const std::string path = message.substr(
        at + needle.size(), message.find('\n', at) - at - needle.size());
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(".png", std::filesystem::path(path).extension());
    // Removed so that a leftover file cannot satisfy the check in a later run.
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace marlo
